// A TCP echo server on 127.0.0.1 for tunnel tests: every connection gets
// back what it sends, until the peer closes.
#pragma once

#include <atomic>
#include <string>
#include <thread>

namespace vorl::test {

class EchoServer {
 public:
  /// Listens on `port` (0: any free port).
  explicit EchoServer(int port = 0);
  ~EchoServer();
  EchoServer(const EchoServer&) = delete;
  EchoServer& operator=(const EchoServer&) = delete;
  int Port() const { return port_; }
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

/// Connects to 127.0.0.1:port; -1 on failure.
int ConnectLoopback(int port);
/// Writes all of `data`, then reads until `want` bytes arrived (or EOF or
/// the 10-second limit); returns what was read.
std::string SendAndReceive(int fd, const std::string& data, size_t want);
/// Whether something accepts on 127.0.0.1:port.
bool PortAccepts(int port);

}  // namespace vorl::test
