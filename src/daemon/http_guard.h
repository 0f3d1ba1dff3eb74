// The daemon's HTTP server with limits in front of the HTTP library.
//
// The library gives every accepted connection a worker thread that reads the
// request itself, with a read timeout per received piece rather than per
// request, no bound on the number of header fields, and request bodies read
// (and decompressed) into memory whatever their size. Any local program could
// then starve the workers with connections that send a header line every few
// seconds, or grow the daemon by hundreds of megabytes with one request.
//
// GuardedServer takes every accepted connection away from the library. One
// reader thread collects each request, head and body, on all connections at
// once (poll), under these limits:
//   - a whole request must arrive within RequestLimits::requestDeadline of
//     its first byte (408 otherwise); an idle keep-alive connection is closed
//     after keepAlive;
//   - the request line and header fields are bounded in bytes and in number
//     (414, 431), and must be well-formed lines (400);
//   - a body must declare its Content-Length (411 for any Transfer-Encoding)
//     and be small (413); compressed bodies are refused (415);
//   - at most maxConnections are open; one more is answered 503 at once.
// Only a complete, checked request reaches a worker, which runs the library's
// own request processing (routing, handlers, response) on it from memory, so
// handlers and routes are registered on this server as on any other.
#pragma once

#include <httplib.h>

#include <chrono>
#include <cstddef>
#include <memory>

namespace vorl::daemon {

struct RequestLimits {
  /// The request line and the header fields together, line ends included.
  std::size_t maxHeadBytes = 32 * 1024;
  std::size_t maxRequestLine = 8 * 1024;
  std::size_t maxHeaderFields = 100;
  /// The API's request bodies are small JSON objects at most.
  std::size_t maxBodyBytes = 16 * 1024;
  /// From the first byte of a request (or from the accept, for a new
  /// connection) to its last.
  std::chrono::milliseconds requestDeadline{10'000};
  /// An idle keep-alive connection waits this long for its next request.
  std::chrono::milliseconds keepAlive{2'000};
  /// Writing one response.
  std::chrono::milliseconds writeDeadline{10'000};
  std::size_t maxConnections = 64;
  /// Threads running handlers; they only ever see complete requests.
  std::size_t workers = 16;
  std::size_t maxRequestsPerConnection = 100;
};

class GuardedServer : public httplib::Server {
 public:
  explicit GuardedServer(RequestLimits limits = {});
  ~GuardedServer() override;
  GuardedServer(const GuardedServer&) = delete;
  GuardedServer& operator=(const GuardedServer&) = delete;

  const RequestLimits& limits() const;
  /// Connections accepted and not yet closed.
  std::size_t OpenConnections() const;

 private:
  // Called by the library's accept loop for every accepted socket.
  bool process_and_close_socket(socket_t sock) override;

  struct Front;
  std::unique_ptr<Front> front_;
};

}  // namespace vorl::daemon
