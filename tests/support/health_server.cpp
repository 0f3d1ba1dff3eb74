/*
 * Builds the health endpoint's possible outcomes for tests: a fixed answer or a hang through
 * ReleaseStandin, a refused connection through a port that was bound but never listened on, and
 * the JSON body of a healthy reply.
 */
#include "support/health_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

namespace vorl::testsupport {

HealthServer::HealthServer(int status, std::string body, bool hang) {
  srv_.Set("/api/v1/health", std::move(body), status);
  if (hang) srv_.SetMode("/api/v1/health", ReleaseStandin::Mode::Hang);
}

std::string DownURL() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  // Port 0 in the zeroed address lets the kernel pick a free one, which getsockname reads back.
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  if (fd >= 0) ::close(fd);
  return "http://127.0.0.1:" + std::to_string(port);
}

std::string HealthOK(const std::string& version) {
  return nlohmann::json{{"data", {{"status", "ok"}, {"version", version}}}}.dump();
}

}  // namespace vorl::testsupport
