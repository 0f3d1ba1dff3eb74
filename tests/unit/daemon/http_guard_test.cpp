// The limits in front of the daemon's HTTP server, over real loopback
// connections with raw requests: what is refused and how, what still passes
// through to the routes, and that slow or idle clients neither hold a worker
// nor keep a connection beyond their deadline.
#include "daemon/http_guard.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace vorl::daemon {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

RequestLimits smallLimits() {
  RequestLimits l;
  l.maxHeadBytes = 1024;
  l.maxRequestLine = 256;
  l.maxHeaderFields = 8;
  l.maxBodyBytes = 64;
  l.requestDeadline = 400ms;
  l.keepAlive = 300ms;
  l.maxConnections = 4;
  l.workers = 2;
  return l;
}

class Guarded {
 public:
  explicit Guarded(RequestLimits limits = smallLimits()) : svr_(limits) {
    svr_.Get("/hello",
             [](const httplib::Request&, httplib::Response& res) { res.set_content("hi", "text/plain"); });
    svr_.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content("[" + req.body + "]", "text/plain");
    });
    port_ = svr_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { svr_.listen_after_bind(); });
    while (!svr_.is_running()) std::this_thread::sleep_for(1ms);
  }
  ~Guarded() {
    svr_.stop();
    thread_.join();
  }
  int port() const { return port_; }
  GuardedServer& server() { return svr_; }

 private:
  GuardedServer svr_;
  int port_ = 0;
  std::thread thread_;
};

int connectTo(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  return fd;
}

void sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    data.remove_prefix(static_cast<size_t>(n));
  }
}

// Everything the server sends until it closes, or until `limit`.
std::string readUntilClosed(int fd, std::chrono::milliseconds limit = 3s) {
  std::string got;
  const auto deadline = Clock::now() + limit;
  char buf[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) break;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

// Reads until `text` has arrived (or `limit`).
std::string readUntil(int fd, std::string_view text, std::chrono::milliseconds limit = 3s) {
  std::string got;
  const auto deadline = Clock::now() + limit;
  char c;
  while (got.find(text) == std::string::npos && Clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    if (::recv(fd, &c, 1, 0) != 1) break;
    got += c;
  }
  return got;
}

std::string exchange(int port, const std::string& request) {
  const int fd = connectTo(port);
  sendAll(fd, request);
  std::string answer = readUntilClosed(fd);
  ::close(fd);
  return answer;
}

std::string bodyOf(const std::string& answer) {
  const auto at = answer.find("\r\n\r\n");
  return at == std::string::npos ? "" : answer.substr(at + 4);
}

TEST(HttpGuard, RefusesOversizedMalformedAndEncodedRequests) {
  Guarded g;
  std::string nineFields = "GET /hello HTTP/1.1\r\n";
  for (int i = 0; i < 9; ++i) nineFields += "X-F" + std::to_string(i) + ": 1\r\n";
  struct Case {
    std::string what, request;
    int status;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"too many fields", nineFields + "\r\n", 431, "request header fields too large"},
      {"head too large", "GET /hello HTTP/1.1\r\nX-Big: " + std::string(1100, 'b') + "\r\n\r\n", 431,
       "request header fields too large"},
      {"head never ends", "GET /hello HTTP/1.1\r\nX-Big: " + std::string(1100, 'b'), 431,
       "request header fields too large"},
      {"request line too long", "GET /" + std::string(300, 'a') + " HTTP/1.1\r\n\r\n", 414,
       "request line too long"},
      {"chunked body", "POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
       411, "a request body needs a Content-Length"},
      {"gzip body", "POST /echo HTTP/1.1\r\nContent-Encoding: gzip\r\nContent-Length: 3\r\n\r\nabc", 415,
       "compressed request bodies are not accepted"},
      {"body too large", "POST /echo HTTP/1.1\r\nContent-Length: 65\r\n\r\n" + std::string(65, 'x'), 413,
       "request body too large"},
      {"length not a number", "POST /echo HTTP/1.1\r\nContent-Length: 5x\r\n\r\nhello", 400,
       "invalid Content-Length"},
      {"two different lengths", "POST /echo HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello!",
       400, "invalid Content-Length"},
      {"bare line feed", "GET /hello HTTP/1.1\r\nX-A: 1\nX-B: 2\r\n\r\n", 400, "malformed request head"},
      {"field without colon", "GET /hello HTTP/1.1\r\nNoColon\r\n\r\n", 400, "malformed header field"},
      {"unknown expectation", "POST /echo HTTP/1.1\r\nExpect: 200-ok\r\nContent-Length: 1\r\n\r\n", 417,
       "unsupported expectation"},
  };
  for (const auto& c : cases) {
    const std::string answer = exchange(g.port(), c.request);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 " + std::to_string(c.status) + " ")) << c.what << "\n" << answer;
    EXPECT_NE(answer.find("\r\nConnection: close\r\n"), std::string::npos) << c.what;
    EXPECT_EQ(bodyOf(answer), "{\"error\":\"" + c.error + "\"}\n") << c.what;
  }
  // Refused connections are closed once their clients are gone.
  for (int i = 0; i < 200 && g.server().OpenConnections() > 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(g.server().OpenConnections(), 0u);
}

TEST(HttpGuard, PassesWellFormedRequestsToTheRoutes) {
  Guarded g;
  struct Case {
    std::string what, request, body;
  };
  const std::vector<Case> cases = {
      {"get", "GET /hello HTTP/1.1\r\nConnection: close\r\n\r\n", "hi"},
      {"body", "POST /echo HTTP/1.1\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello", "[hello]"},
      {"no length is no body", "POST /echo HTTP/1.1\r\nConnection: close\r\n\r\n", "[]"},
      {"identity encoding",
       "POST /echo HTTP/1.1\r\nContent-Encoding: identity\r\nContent-Length: 2\r\n"
       "Connection: close\r\n\r\nok",
       "[ok]"},
      {"exactly at the limits",
       "POST /echo HTTP/1.1\r\nContent-Length: 64\r\nConnection: close\r\n\r\n" + std::string(64, 'x'),
       "[" + std::string(64, 'x') + "]"},
  };
  for (const auto& c : cases) {
    const auto start = Clock::now();
    const std::string answer = exchange(g.port(), c.request);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 ")) << c.what << "\n" << answer;
    EXPECT_EQ(bodyOf(answer), c.body) << c.what;
    EXPECT_LT(Clock::now() - start, 300ms) << c.what << ": answered at once, not after a deadline";
  }

  // Two requests in one write: both answered, in order.
  const std::string two = exchange(
      g.port(),
      "GET /hello HTTP/1.1\r\n\r\nPOST /echo HTTP/1.1\r\nContent-Length: 1\r\nConnection: close\r\n\r\nz");
  EXPECT_EQ(two.find("HTTP/1.1 200 "), 0u) << two;
  EXPECT_NE(two.find("\r\n\r\nhiHTTP/1.1 200 "), std::string::npos) << two;
  EXPECT_TRUE(two.ends_with("[z]")) << two;

  // Expect: 100-continue is answered before the body is sent, once.
  const int fd = connectTo(g.port());
  sendAll(fd,
          "POST /echo HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 4\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(readUntil(fd, "\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
  sendAll(fd, "data");
  const std::string answer = readUntilClosed(fd);
  ::close(fd);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 ")) << answer;
  EXPECT_EQ(bodyOf(answer), "[data]");
}

// Clients that send a header line now and then: each gets 408 at its
// deadline, and meanwhile the two workers serve everyone else at once.
TEST(HttpGuard, SlowClientsHoldNoWorkerAndEndAtTheDeadline) {
  RequestLimits limits = smallLimits();
  limits.maxConnections = 16;
  Guarded g(limits);
  std::vector<int> slow;
  for (int i = 0; i < 3; ++i) {
    slow.push_back(connectTo(g.port()));
    sendAll(slow.back(), "GET /hello HTTP/1.1\r\n");
  }
  const auto start = Clock::now();
  std::vector<std::string> answers(slow.size());
  std::thread trickle([&] {
    for (int round = 0; round < 8; ++round) {
      for (int fd : slow) sendAll(fd, "X-Slow: 1\r\n");
      std::this_thread::sleep_for(100ms);
    }
  });
  for (int i = 0; i < 3; ++i) {
    const auto asked = Clock::now();
    const std::string answer = exchange(g.port(), "GET /hello HTTP/1.1\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 ")) << answer;
    EXPECT_LT(Clock::now() - asked, 200ms);
  }
  for (size_t i = 0; i < slow.size(); ++i) answers[i] = readUntilClosed(slow[i]);
  const auto ended = Clock::now() - start;
  trickle.join();
  for (int fd : slow) ::close(fd);
  for (const auto& a : answers) {
    EXPECT_TRUE(a.starts_with("HTTP/1.1 408 ")) << a;
    EXPECT_EQ(bodyOf(a), "{\"error\":\"request not received in time\"}\n");
  }
  EXPECT_LT(ended, 2s) << "the deadline is 400 ms for the whole request";
}

TEST(HttpGuard, IdleConnectionsAreClosedSilently) {
  Guarded g;
  // A connection that never sends: closed at the request deadline, nothing said.
  int fd = connectTo(g.port());
  auto start = Clock::now();
  EXPECT_EQ(readUntilClosed(fd), "");
  EXPECT_LT(Clock::now() - start, 2s);
  ::close(fd);

  // A keep-alive connection after its answer: closed after the keep-alive wait.
  fd = connectTo(g.port());
  sendAll(fd, "GET /hello HTTP/1.1\r\n\r\n");
  start = Clock::now();
  const std::string answer = readUntilClosed(fd);
  ::close(fd);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 ")) << answer;
  EXPECT_TRUE(answer.ends_with("hi")) << answer;
  EXPECT_GE(Clock::now() - start, 250ms);
  EXPECT_LT(Clock::now() - start, 2s);
}

TEST(HttpGuard, OneConnectionOverTheCapIsRefusedAtOnce) {
  RequestLimits limits = smallLimits();
  limits.requestDeadline = 5s;
  Guarded g(limits);
  std::vector<int> idle;
  for (int i = 0; i < 4; ++i) idle.push_back(connectTo(g.port()));
  for (int i = 0; i < 200 && g.server().OpenConnections() < 4; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(g.server().OpenConnections(), 4u);

  const auto start = Clock::now();
  const std::string refused = exchange(g.port(), "GET /hello HTTP/1.1\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(refused.starts_with("HTTP/1.1 503 ")) << refused;
  EXPECT_EQ(bodyOf(refused), "{\"error\":\"too many connections\"}\n");
  EXPECT_LT(Clock::now() - start, 1s);

  ::close(idle.back());
  idle.pop_back();
  for (int i = 0; i < 200 && g.server().OpenConnections() > 3; ++i) std::this_thread::sleep_for(5ms);
  const std::string served = exchange(g.port(), "GET /hello HTTP/1.1\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(served.starts_with("HTTP/1.1 200 ")) << served;
  for (int fd : idle) ::close(fd);
}

}  // namespace
}  // namespace vorl::daemon
