// The HTTP client of every request vorl makes: the platform API, the release
// service and GitHub. One HTTP/1.1 request at a time over a connection that
// a Session keeps open between requests to the same origin; TLS through
// OpenSSL with the peer's certificate and host name always verified against
// the system's trust store. A plain HTTP proxy named by https_proxy
// (HTTPS_PROXY) or http_proxy is used as the usual command-line clients use
// it, no_proxy excepted.
//
// Limits: a whole-request deadline, or for transfers a low-speed limit
// instead (fewer than N bytes moved in either direction over a window ends
// the request); and a cancellation context that ends a request in flight at
// once, whatever it waits for.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.h"

namespace vorl::http {

/// Header names as the server sent them (compare case-insensitively).
using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method = "GET";
  /// An absolute http:// or https:// URL; the path and query are sent as
  /// given (escape them beforehand).
  std::string url;
  Headers headers;
  /// Sent with a Content-Length when set (an empty body too); must outlive
  /// the request.
  const std::string* body = nullptr;

  /// Whole-request limit: connecting, sending and the complete answer.
  /// Zero: none (use the low-speed limit instead).
  std::chrono::milliseconds timeout{0};
  /// Limit of connecting alone (TCP and TLS), when shorter than `timeout` or
  /// when there is no whole-request limit.
  std::chrono::milliseconds connectTimeout{0};
  /// Low-speed limit: the request fails as stalled when fewer than
  /// minBytesPerSecond * lowSpeedWindow bytes moved over any window.
  long minBytesPerSecond = 0;
  std::chrono::seconds lowSpeedWindow{0};

  /// Redirects followed (0: an answer with Location is returned as it is).
  /// Never from https to plain http; the Authorization header is not sent on
  /// to another host.
  int maxRedirects = 0;

  /// Ends the request early; Outcome::failure is then Cancelled.
  core::Context ctx;

  /// The final answer's status and headers, before its body; false ends the
  /// request (Failure::Aborted).
  std::function<bool(int status, const Headers& headers)> onHeaders;
  /// The body piece by piece as it arrives; false ends the request
  /// (Failure::Aborted). Without it the body is collected in Outcome::body.
  std::function<bool(std::string_view piece)> onBody;
};

enum class Failure {
  None,
  Connect,    // name resolution, TCP connection
  Tls,        // handshake or certificate verification
  Timeout,    // the whole-request limit passed
  Stalled,    // the low-speed limit ended it
  Cancelled,  // the request's context ended
  Aborted,    // onHeaders or onBody said stop
  Transport,  // the connection broke while sending or reading
  Protocol,   // an answer that is not HTTP/1.x, or a refused redirect
};

struct Outcome {
  Failure failure = Failure::None;
  /// What went wrong, for people; empty on success.
  std::string error;
  /// The final answer's status line and headers arrived (before a failure,
  /// if there was one).
  bool gotHeaders = false;
  int status = 0;
  Headers headers;
  /// The body, when the request had no onBody.
  std::string body;

  bool ok() const { return failure == Failure::None; }
  /// First value of a header, name case-insensitive; empty when absent.
  std::string Header(std::string_view name) const;
};

/// Keeps one connection open between requests to the same scheme, host and
/// port (a request to another origin replaces it). Not thread-safe: one
/// request at a time.
class Session {
 public:
  Session();
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  Outcome Perform(const Request& req);

  struct Conn;  // the open connection (client.cpp)

 private:
  std::unique_ptr<Conn> conn_;
};

/// "Name: value" lines as headers (a line without a colon is left out).
Headers HeaderLines(const std::vector<std::string>& lines);

/// One request on a connection of its own, closed afterwards.
Outcome Perform(const Request& req);

}  // namespace vorl::http
