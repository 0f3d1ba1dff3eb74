// `vorl daemon` as a program under hostile local clients, in a private
// network namespace (the daemon's fixed port): slow clients must not starve
// its API, and oversized requests must not grow it. Memory is the daemon
// process's own, read from /proc.
#include <gtest/gtest.h>
#include <httplib.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "daemon/server.h"
#include "support/config_files.h"
#include "support/echo_server.h"
#include "support/live_process.h"
#include "support/netns.h"
#include "support/standin.h"
#include "support/vorl_runner.h"

namespace vorl {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const bool g_inNamespace = netns::EnterPrivateNetwork();
const std::string kHost = "Host: 127.0.0.1:" + std::to_string(daemon::kDaemonPort) + "\r\n";

class DaemonLimits : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!g_inNamespace) GTEST_SKIP() << "no private network namespace: " << netns::PrivateNetworkError();
    testsupport::WriteConfig(home, testsupport::LoggedInConfig(standin));
    daemon = std::make_unique<test::LiveProcess>(std::vector<std::string>{VORL_BIN, "daemon"},
                                                 home.Env({{"SHELL", "/bin/true"}, {"SSH_AUTH_SOCK", ""}}));
    ASSERT_TRUE(daemon->WaitOut("• " + standin.HostPort() + "\n\n")) << daemon->out() << daemon->err();
    for (int i = 0; i < 500 && !healthy(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(healthy());
  }
  void TearDown() override {
    if (!daemon) return;
    daemon->Signal(SIGINT);
    EXPECT_EQ(daemon->Wait(), 0) << daemon->err();
  }

  bool healthy(std::chrono::milliseconds limit = 2s) {
    httplib::Client c("127.0.0.1", daemon::kDaemonPort);
    c.set_connection_timeout(limit);
    c.set_read_timeout(limit);
    auto r = c.Get("/health");
    return r && r->status == 200;
  }

  // A field of /proc/<daemon>/status in KiB (VmRSS, VmHWM).
  long statusKiB(const std::string& field) {
    std::ifstream in("/proc/" + std::to_string(daemon->pid()) + "/status");
    for (std::string line; std::getline(in, line);)
      if (line.starts_with(field + ":")) return std::stol(line.substr(field.size() + 1));
    ADD_FAILURE() << field << " not found";
    return 0;
  }

  testsupport::TempHome home;
  test::PlatformStandin standin;
  std::unique_ptr<test::LiveProcess> daemon;
};

// Twenty connections each send a header line every second, as if their
// request would never end. /health still answers at once, every time.
TEST_F(DaemonLimits, HealthAnswersWhileSlowClientsHoldConnections) {
  std::vector<int> slow;
  for (int i = 0; i < 20; ++i) {
    slow.push_back(test::ConnectLoopback(daemon::kDaemonPort));
    ASSERT_GE(slow.back(), 0);
    (void)::send(slow.back(), "GET /health HTTP/1.1\r\n", 22, MSG_NOSIGNAL);
  }
  std::atomic<bool> stop{false};
  std::thread trickle([&] {
    while (!stop) {
      for (int fd : slow) (void)::send(fd, "X-Slow: 1\r\n", 11, MSG_NOSIGNAL);
      for (int i = 0; i < 10 && !stop; ++i) std::this_thread::sleep_for(100ms);
    }
  });
  for (int round = 0; round < 3; ++round) {
    std::this_thread::sleep_for(700ms);
    const auto asked = Clock::now();
    EXPECT_TRUE(healthy(3s)) << "round " << round;
    EXPECT_LT(Clock::now() - asked, 1s) << "round " << round;
  }
  stop = true;
  trickle.join();
  for (int fd : slow) ::close(fd);
}

// Sends `head` and then `bodySize` bytes from `body` (repeated), reading at
// the same time; stops sending once an answer arrives or the daemon closes.
// Returns what the daemon answered.
std::string attack(const std::string& head, const std::string& body, size_t bodySize) {
  const int fd = test::ConnectLoopback(daemon::kDaemonPort);
  if (fd < 0) return "";
  std::string answer;
  size_t headSent = 0, bodySent = 0;
  const auto deadline = Clock::now() + 60s;
  bool sending = true;
  char buf[4096];
  while (Clock::now() < deadline) {
    pollfd p{fd, static_cast<short>(POLLIN | (sending ? POLLOUT : 0)), 0};
    if (::poll(&p, 1, 1000) <= 0) continue;
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n <= 0 && !(n < 0 && errno == EAGAIN)) break;
      if (n > 0) answer.append(buf, static_cast<size_t>(n));
      sending = false;
      continue;
    }
    if (!(p.revents & POLLOUT)) continue;
    ssize_t n;
    if (headSent < head.size()) {
      n = ::send(fd, head.data() + headSent, head.size() - headSent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) headSent += static_cast<size_t>(n);
    } else if (bodySent < bodySize) {
      const size_t at = bodySent % body.size();
      n = ::send(fd, body.data() + at, std::min(body.size() - at, bodySize - bodySent),
                 MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) bodySent += static_cast<size_t>(n);
    } else {
      sending = false;
      continue;
    }
    if (n < 0 && errno != EAGAIN) sending = false;
  }
  ::close(fd);
  return answer;
}

std::string gzipOfZeros(size_t size) {
  z_stream z{};
  if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16 /* gzip */, 9, Z_DEFAULT_STRATEGY) != Z_OK)
    return "";
  const std::string zeros(1 << 20, '\0');
  std::string out;
  char buf[1 << 16];
  for (size_t done = 0; done < size; done += zeros.size()) {
    const bool last = done + zeros.size() >= size;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
    z.avail_in = static_cast<uInt>(zeros.size());
    do {
      z.next_out = reinterpret_cast<Bytef*>(buf);
      z.avail_out = sizeof buf;
      deflate(&z, last ? Z_FINISH : Z_NO_FLUSH);
      out.append(buf, sizeof buf - z.avail_out);
    } while (z.avail_out == 0);
  }
  deflateEnd(&z);
  return out;
}

// A 300 MB body, a gzip body of 200 KB that inflates to 200 MB, and 300,000
// header lines: each is refused, and the daemon's peak resident memory
// hardly moves.
TEST_F(DaemonLimits, MemoryStaysFlatUnderOversizedRequests) {
  const std::string bomb = gzipOfZeros(size_t{200} << 20);
  ASSERT_LT(bomb.size(), size_t{300} << 10);
  std::string manyLines = "GET /health HTTP/1.1\r\n" + kHost;
  for (int i = 0; i < 300'000; ++i) manyLines += "X-Filler: 0\r\n";
  manyLines += "\r\n";
  const std::string tunnel = "POST /vorls/x/ports/3000/tunnel HTTP/1.1\r\n" + kHost;
  struct Attack {
    std::string what, head, body;
    size_t bodySize;
    std::string status;
  };
  const std::vector<Attack> attacks = {
      {"300 MB body", tunnel + "Content-Length: 314572800\r\n\r\n", std::string(1 << 20, 'x'),
       size_t{300} << 20, "HTTP/1.1 413 "},
      {"gzip bomb",
       tunnel + "Content-Encoding: gzip\r\nContent-Length: " + std::to_string(bomb.size()) + "\r\n\r\n", bomb,
       bomb.size(), "HTTP/1.1 415 "},
      {"300,000 header lines", manyLines, "", 0, "HTTP/1.1 431 "},
  };
  const long start = statusKiB("VmRSS");
  for (const auto& a : attacks) {
    // The peak starts again from the current size (Linux 4.0 and later).
    std::ofstream("/proc/" + std::to_string(daemon->pid()) + "/clear_refs") << "5";
    const long before = statusKiB("VmHWM");
    const std::string answer = attack(a.head, a.body, a.bodySize);
    EXPECT_TRUE(answer.starts_with(a.status)) << a.what << "\n" << answer.substr(0, 200);
    const long peak = statusKiB("VmHWM");
    EXPECT_LT(peak - before, 16 * 1024)
        << a.what << ": peak resident memory grew from " << before << " KiB to " << peak << " KiB";
    EXPECT_TRUE(healthy()) << a.what;
  }
  EXPECT_LT(statusKiB("VmRSS") - start, 16 * 1024);
}

}  // namespace
}  // namespace vorl
