// vorl tunnel end to end, in a private network namespace: a real sshd on
// 127.0.0.1:22 (the vorl's platform gateway), the platform stand-in naming
// 127.0.0.1 as platform host, and an echo server as the service inside the
// vorl.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>

#include "support/config_files.h"
#include "support/echo_server.h"
#include "support/gateway.h"
#include "support/live_process.h"
#include "support/netns.h"
#include "support/sshd.h"
#include "support/standin.h"
#include "support/vorl_runner.h"

namespace vorl {
namespace {

// Before any thread exists.
const bool g_inNamespace = netns::EnterPrivateNetwork();

// Pids of SSH masters whose command line mentions `dir` (their control
// socket lives there).
std::vector<pid_t> mastersUnder(const std::string& dir) {
  std::vector<pid_t> out;
  for (pid_t pid : test::ProcessesMentioning(dir)) {
    // A process that ended after being listed leaves nothing to read, so its command line is empty
    // and it is not counted.
    std::ifstream f("/proc/" + std::to_string(pid) + "/cmdline");
    // The arguments in cmdline are separated by NUL bytes. Building the string from iterators
    // keeps them all, so the search below reaches past the first argument.
    std::string cmd((std::istreambuf_iterator<char>(f)), {});
    if (cmd.find("ControlMaster=yes") != std::string::npos) out.push_back(pid);
  }
  return out;
}

// Each test gets its own gateway, home and temporary directory. startTunnel runs the real binary
// against them, and mastersUnder(tmp.path()) then finds the SSH masters of that test alone, which
// is what the counts of exactly one or none rely on.
class Tunnel : public ::testing::Test, protected test::VorlGateway {
 protected:
  void SetUp() override {
    // Skipping in SetUp also keeps the test body from running, so no test touches the gateway
    // members before they are started.
    if (!g_inNamespace) GTEST_SKIP() << "no private network namespace: " << netns::PrivateNetworkError();
    auto started = StartGateway();
    ASSERT_TRUE(started) << started.error().message();
    testsupport::WriteConfig(home, testsupport::LoggedInConfig(*standin));
  }

  std::vector<std::string> env() const {
    // TMPDIR places the control sockets under tmp, where mastersUnder looks for them. The agent
    // socket is the one of the test sshd, so the user's own agent plays no part.
    return home.Env({{"SSH_AUTH_SOCK", sshd->agentSocket()}, {"TMPDIR", tmp.path()}});
  }
  // portArg has the form local:remote, so "18080:" plus the echo port listens on 18080 and
  // forwards to the echo server.
  std::unique_ptr<test::LiveProcess> startTunnel(const std::string& portArg) {
    return std::make_unique<test::LiveProcess>(
        std::vector<std::string>{VORL_BIN, "tunnel", sshd->user(), portArg}, env());
  }

  testsupport::TempHome home;
  sshtest::TempDir tmp{"vt-"};
};

TEST_F(Tunnel, TwoSimultaneousConnectionsThenCtrlC) {
  auto t = startTunnel("18080:" + std::to_string(echo->Port()));
  // This line comes after the messages checked below, so they can be searched for without waiting
  // again.
  ASSERT_TRUE(t->WaitOut("Press Ctrl+C to stop")) << t->out() << t->err();
  EXPECT_NE(t->out().find("Establishing SSH connection to " + sshd->user() + "@127.0.0.1...\n"),
            std::string::npos);
  EXPECT_NE(
      t->out().find("✓ Tunnel open: localhost:18080 → " + sshd->user() + ":" + std::to_string(echo->Port())),
      std::string::npos)
      << t->out();
  EXPECT_NE(t->out().find("↳ http://localhost:18080\n"), std::string::npos);

  int a = test::ConnectLoopback(18080);
  int b = test::ConnectLoopback(18080);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  // Both connections are open at once; each carries its own bytes both ways.
  EXPECT_EQ(test::SendAndReceive(a, "first\n", 6), "first\n");
  EXPECT_EQ(test::SendAndReceive(b, "second\n", 7), "second\n");
  const std::string big(256 * 1024, 'x');
  // 262144 bytes cannot pass in a single small read, so this exercises sustained copying in both
  // directions. Only the length is compared.
  EXPECT_EQ(test::SendAndReceive(a, big, big.size()).size(), big.size());
  EXPECT_TRUE(t->WaitOut("[1] Connection from 127.0.0.1:"));
  EXPECT_TRUE(t->WaitOut("[2] Connection from 127.0.0.1:"));
  // One master serves both.
  EXPECT_EQ(mastersUnder(tmp.path()).size(), 1u);

  t->Signal(SIGINT);
  auto code = t->Wait();
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 0) << t->out() << t->err();
  EXPECT_NE(t->out().find("! Shutting down tunnel..."), std::string::npos);
  EXPECT_NE(t->out().find("[1] Closed"), std::string::npos);
  EXPECT_NE(t->out().find("[2] Closed"), std::string::npos);
  EXPECT_NE(t->out().find("✓ Tunnel closed"), std::string::npos) << t->out();
  // The open connections were ended and the master told to exit.
  char c;
  // recv gives 0 after an orderly close and -1 after a reset, and either means the connection has
  // ended. A positive count would mean stray data.
  EXPECT_LE(::recv(a, &c, 1, 0), 0);
  ::close(a);
  ::close(b);
  EXPECT_FALSE(test::PortAccepts(18080));
  // The master may outlive the command for a moment, so this polls for up to 200 × 10 ms, about
  // two seconds, before the check below decides.
  for (int i = 0; i < 200 && !mastersUnder(tmp.path()).empty(); ++i) usleep(10000);
  EXPECT_TRUE(mastersUnder(tmp.path()).empty());
}

TEST_F(Tunnel, BusyLocalPortFailsAndClosesTheMaster) {
  // Takes the port before the tunnel starts, so the command's own bind must fail.
  test::EchoServer busy(18081);
  ASSERT_TRUE(busy.ok());
  auto t = startTunnel("18081:" + std::to_string(echo->Port()));
  auto code = t->Wait();
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 1);
  EXPECT_NE(
      t->err().find("Error: failed to listen on localhost:18081: listen tcp 127.0.0.1:18081: bind: address "
                    "already in use\n"),
      std::string::npos)
      << t->err();
  EXPECT_EQ(t->out().find("Tunnel open"), std::string::npos);
  for (int i = 0; i < 200 && !mastersUnder(tmp.path()).empty(); ++i) usleep(10000);
  EXPECT_TRUE(mastersUnder(tmp.path()).empty());
}

TEST_F(Tunnel, SecondSignalForcesExit) {
  // The local port is the echo port plus one, because both listen in the same namespace: an echo
  // server on 40000 gives "40001:40000".
  auto t = startTunnel(std::to_string(echo->Port() + 1) + ":" + std::to_string(echo->Port()));
  ASSERT_TRUE(t->WaitOut("Press Ctrl+C to stop")) << t->out() << t->err();
  // A master that does not answer keeps the orderly shutdown waiting in its
  // final step, so the second signal arrives while it is still running.
  auto masters = mastersUnder(tmp.path());
  // masters[0] is signalled next, so the list must not be empty, and a second master would be left
  // running and could answer.
  ASSERT_EQ(masters.size(), 1u);
  ::kill(masters[0], SIGSTOP);
  t->Signal(SIGINT);
  // Waiting here proves that the first signal was handled. Two SIGINTs sent back to back could
  // merge into one pending signal, and the forced exit would never be triggered.
  ASSERT_TRUE(t->WaitOut("Tunnel closed")) << t->out();
  t->Signal(SIGINT);
  auto code = t->Wait();
  ::kill(masters[0], SIGKILL);
  ::kill(masters[0], SIGCONT);
  ASSERT_TRUE(code);
  // An orderly shutdown ends with 0, so 1 sets the forced exit apart.
  EXPECT_EQ(*code, 1);
  EXPECT_NE(t->err().find("! Force exit\n"), std::string::npos) << t->err();
}

TEST_F(Tunnel, DroppedMasterIsReconnectedOnce) {
  const int local = echo->Port() + 2;
  auto t = startTunnel(std::to_string(local) + ":" + std::to_string(echo->Port()));
  ASSERT_TRUE(t->WaitOut("Press Ctrl+C to stop")) << t->out() << t->err();
  int a = test::ConnectLoopback(local);
  // Shows that the first master carried traffic, so the later success must come from a recovery.
  EXPECT_EQ(test::SendAndReceive(a, "before\n", 7), "before\n");
  ::close(a);

  auto masters = mastersUnder(tmp.path());
  ASSERT_EQ(masters.size(), 1u);
  ::kill(masters[0], SIGKILL);
  // Waits until the killed master is gone, so that the next connection meets a missing master and
  // not one still dying.
  for (int i = 0; i < 200 && !mastersUnder(tmp.path()).empty(); ++i) usleep(10000);

  // The local listener must outlive the master: the same port is dialled again without restarting
  // the command.
  int b = test::ConnectLoopback(local);
  EXPECT_EQ(test::SendAndReceive(b, "after\n", 6), "after\n");
  int c = test::ConnectLoopback(local);
  EXPECT_EQ(test::SendAndReceive(c, "again\n", 6), "again\n");
  ::close(b);
  ::close(c);
  EXPECT_TRUE(t->WaitOut("was gone; reconnected")) << t->out();
  // Exactly one new master, shared by the later connections.
  EXPECT_EQ(mastersUnder(tmp.path()).size(), 1u);
  // If the message were absent, first would be npos and first + 1 would wrap to 0, so the search
  // would find nothing and pass. The WaitOut above is what catches that case.
  size_t first = t->out().find("reconnected");
  EXPECT_EQ(t->out().find("reconnected", first + 1), std::string::npos);
  t->Signal(SIGINT);
  EXPECT_EQ(t->Wait(), 0);
}

// One running vorl with one listening port: neither the vorl nor the port is
// asked for (without a terminal a question would fail the command).
TEST_F(Tunnel, SingleCandidateIsTakenWithoutAsking) {
  // Nothing needs to listen on 18090 inside the vorl, since the test opens no connection. With no
  // port argument, the detected port is used on both sides.
  ASSERT_TRUE((*standin)->SetPorts(vorlID, {{18090, "node"}}));
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, std::vector<std::string>{sshd->user()}}) {
    std::vector<std::string> argv = {VORL_BIN, "tunnel"};
    argv.insert(argv.end(), args.begin(), args.end());
    test::LiveProcess t(argv, env());
    ASSERT_TRUE(t.WaitOut("Press Ctrl+C to stop")) << t.out() << t.err();
    EXPECT_NE(t.out().find("Tunnel open: localhost:18090 → " + sshd->user() + ":18090"), std::string::npos)
        << t.out();
    t.Signal(SIGINT);
    // The first run must have ended before the next pass, which listens on the same local port
    // 18090.
    EXPECT_EQ(t.Wait(), 0) << t.err();
  }
}

TEST_F(Tunnel, PortDetectionFailures) {
  const std::string name = sshd->user();
  const std::string portsRoute = "GET /api/v1/vorls/{id}/ports";
  struct Case {
    std::string what;
    std::function<void()> setup;
    std::vector<std::string> args;
    std::string errTail;  // the end of standard error
  };
  const std::string apiErr = "API error (500): injected failure";
  const std::vector<Case> cases = {
      {"lookup fails, no arguments",
       [&] { (*standin)->SetFailure(portsRoute, 500); },
       {},
       "\n! Port detection failed for 1 vorl(s):\n  " + name + ": " + apiErr +
           "\n\nhint: You can bypass port detection: vorl tunnel <vorl-name> <port>\n\n"
           "Error: no running vorls have open ports\n"},
      {"lookup fails, vorl given",
       [&] { (*standin)->SetFailure(portsRoute, 500); },
       {name},
       "Error: detecting ports in " + name + ": " + apiErr +
           "\n\nhint: you can specify the port directly: vorl tunnel " + name + " <port>\n"},
      {"no ports, vorl given",
       [&] { (*standin)->SetPorts(vorlID, {}); },
       {name},
       "Error: no open ports detected in " + name + "\n"},
      {"no ports, no arguments",
       [&] { (*standin)->SetPorts(vorlID, {}); },
       {},
       "Error: no running vorls have open ports\n"},
      {"nothing running",
       [&] { (*standin)->SetVorlStatus(vorlID, "stopped"); },
       {},
       "Error: no running vorls found\n"},
  };
  for (const auto& c : cases) {
    (*standin)->ClearFailures();
    (*standin)->SetPorts(vorlID, {{echo->Port(), "node"}});
    (*standin)->SetVorlStatus(vorlID, "running");
    c.setup();
    std::vector<std::string> argv = {VORL_BIN, "tunnel"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    test::LiveProcess t(argv, env());
    EXPECT_EQ(t.Wait(), 1) << c.what;
    // Only the end of standard error is compared, so text before it passes unnoticed here.
    EXPECT_TRUE(t.err().ends_with(c.errTail)) << c.what << "\n" << t.err();
    // The first case and "no ports, no arguments" end with the same error line. Without this
    // check, a detection failure reported in the latter would still match its tail.
    if (c.errTail.find("Port detection failed") == std::string::npos) {
      EXPECT_EQ(t.err().find("Port detection failed"), std::string::npos) << c.what;
    }
  }
}

}  // namespace
}  // namespace vorl
