// The one HTTP transport of the release client and the update notice: a
// single request (http::Perform) with a whole-request time limit, peer verification
// always on, and a cap on how much of a body is kept.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace vorl::releases {

struct HttpRequest {
  std::string method = "GET";  // "GET" or "POST" (a POST carries no body)
  std::string url;
  std::vector<std::string> headers;          // "Name: value"
  std::chrono::milliseconds timeout{15000};  // connection, headers and body together
  /// Body bytes kept; the transfer stops quietly once this many arrived.
  std::size_t maxBody = 209715200;
  /// Discard the body instead of keeping it (usage events).
  bool discardBody = false;
};

struct HttpResult {
  /// The transfer finished, or stopped because the body reached maxBody.
  bool ok = false;
  /// Transport failure text when !ok.
  std::string error;
  /// The final response's status line and headers arrived before any failure,
  /// so a failure happened while the body was being read.
  bool gotHeaders = false;
  long status = 0;
  std::string body;
  /// The body was cut at maxBody.
  bool truncated = false;
};

/// Performs one request. Never throws; never retries. Redirects are followed
/// (at most 10, never from https to plain http); the client does not send a
/// custom Authorization header on to another host.
HttpResult Perform(const HttpRequest& req);

/// "Authorization: Bearer <token>".
std::string BearerHeader(const std::string& token);

}  // namespace vorl::releases
