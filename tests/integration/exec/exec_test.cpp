// `vorl exec` against a real sshd and the platform stand-in. The gateway is
// reached on the default port 22, so this test executable moves itself (and
// everything it starts) into a private network namespace with only a
// loopback interface, where the test sshd listens on port 22. Where no
// namespace can be had, the suite is skipped.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <random>

#include "integration/enter/enter_env.h"
#include "support/netns.h"
#include "support/pty.h"

namespace vorl::entertest {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Before any thread exists.
const bool g_inNamespace = netns::EnterPrivateNetwork();

// The pids of processes whose command line is exactly `argv`.
std::vector<pid_t> processesRunning(const std::vector<std::string>& argv) {
  std::string want;
  for (const auto& a : argv) want += a + '\0';
  std::vector<pid_t> found;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    auto cmdline = sshtest::ReadText(e.path().string() + "/cmdline");
    if (cmdline && *cmdline == want) found.push_back(std::stoi(name));
  }
  return found;
}

// Waits until `done` holds, up to `limit`; the test fails when it never does.
template <class F>
bool eventually(F done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

class Exec : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!g_inNamespace) GTEST_SKIP() << "no private network namespace: " << netns::PrivateNetworkError();
    env = std::make_unique<EnterEnv>("127.0.0.1");
    auto d = sshtest::Sshd::Start({.extraConfig = {"Port 22"}});
    ASSERT_TRUE(d) << d.error().message();
    sshd = std::move(*d);
    // The gateway maps the SSH user to the vorl: the vorl carries the name
    // of the account the test sshd admits.
    vorlID = env->standin->AddVorl({.name = sshd->user(), .repo = "app"});
    auto f = core::Fields(sshd->clientPublicKey());
    env->github.Set("demo", f[0] + " " + f[1] + " from-github\n");
  }

  std::map<std::string, std::string> vars() const { return {{"SSH_AUTH_SOCK", sshd->agentSocket()}}; }

  RunResult RunExec(const std::vector<std::string>& command, std::optional<std::string> input = std::nullopt,
                    const std::vector<std::string>& flags = {}) {
    std::vector<std::string> args = {"exec"};
    args.insert(args.end(), flags.begin(), flags.end());
    args.push_back(sshd->user());
    args.push_back("--");
    args.insert(args.end(), command.begin(), command.end());
    return env->Run(args, vars(), std::move(input));
  }

  std::unique_ptr<EnterEnv> env;
  std::unique_ptr<sshtest::Sshd> sshd;
  std::string vorlID;
};

TEST_F(Exec, ExitStatusIsTheCommands) {
  struct Case {
    std::vector<std::string> command;
    int want;
  };
  const Case cases[] = {
      {{"true"}, 0},
      {{"false"}, 1},
      {{"sh", "-c", "exit 3"}, 3},
      {{"sh", "-c", "exit 255"}, 255},
      {{"sh", "-c", "kill -TERM $$"}, 128 + SIGTERM},  // ended by a signal
      {{"sh", "-c", "kill -KILL $$"}, 128 + SIGKILL},
  };
  for (const auto& c : cases) {
    auto r = RunExec(c.command);
    EXPECT_EQ(r.status, c.want) << ::testing::PrintToString(c.command) << "\n" << r.err << sshd->log();
    // Nothing of vorl's own or of ssh's: no "Error:", no host-key notice.
    EXPECT_EQ(r.err, "") << ::testing::PrintToString(c.command);
    EXPECT_EQ(r.out, "") << ::testing::PrintToString(c.command);
  }
  EXPECT_TRUE(env->TempFiles("vorl-identity-").empty());
  // The session used the pinned agent key and the CLI's own known-hosts file.
  EXPECT_THAT(sshd->log(), HasSubstr("Accepted publickey"));
  auto known = sshtest::ReadText(env->home.ConfigHome() + "/vorl/ssh_known_hosts");
  ASSERT_TRUE(known);
  EXPECT_THAT(*known, HasSubstr(core::Fields(sshd->hostPublicKey())[1]));
}

TEST_F(Exec, AFailedConnectionIs255WithSshsReason) {
  sshd->Stop();
  auto r = RunExec({"true"});
  EXPECT_EQ(r.status, 255);
  EXPECT_THAT(r.err, HasSubstr("Connection refused"));
  EXPECT_THAT(r.err, Not(HasSubstr("Error:")));
  EXPECT_TRUE(env->TempFiles("vorl-identity-").empty());
}

TEST_F(Exec, StandardStreamsPassThroughByteExact) {
  // 10 MiB and a bit of every byte value, with escape-like "~." at line
  // starts and NULs, through `cat` and back.
  std::string input(10 * 1024 * 1024 + 12345, '\0');
  std::mt19937 rng(42);
  for (auto& c : input) c = static_cast<char>(rng() & 0xff);
  input.replace(1000, 4, "\n~.\n");
  auto r = RunExec({"cat"}, input);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.size(), input.size());
  EXPECT_TRUE(r.out == input) << "the bytes differ";

  // Standard error is the command's own, apart from standard output.
  auto e = RunExec({"sh", "-c", "printf 'to\\000err' >&2; printf 'to-out'"});
  ASSERT_EQ(e.status, 0) << e.err;
  EXPECT_EQ(e.out, "to-out");
  EXPECT_EQ(e.err, std::string("to\0err", 6));
}

TEST_F(Exec, ArgumentsReachTheCommandExactly) {
  const std::vector<std::string> words = {
      "two words",   "it's", "\"double\"",  "$HOME", "${X:-y}", "a;b",   "a && b", "`id`",     "$(id)",
      "line\nbreak", "",     "back\\slash", "*",     "~",       "#hash", "-n",     "tab\there"};
  std::vector<std::string> command = {"printf", "[%s]\\n"};
  command.insert(command.end(), words.begin(), words.end());
  std::string want;
  for (const auto& w : words) want += "[" + w + "]\n";
  auto r = RunExec(command);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, want);
}

TEST_F(Exec, TerminalOnlyWhenAskedForWithoutOne) {
  const std::vector<std::string> probe = {"sh", "-c", "if test -t 0; then echo tty; else echo no-tty; fi"};
  auto piped = RunExec(probe, "input\n");
  ASSERT_EQ(piped.status, 0) << piped.err;
  EXPECT_EQ(piped.out, "no-tty\n");

  auto forced = RunExec(probe, "", {"-t"});
  ASSERT_EQ(forced.status, 0) << forced.err;
  EXPECT_EQ(forced.out, "tty\r\n");  // through the remote terminal's line discipline

  auto both = env->Run({"exec", "-t", "-T", sshd->user(), "--", "true"}, vars());
  EXPECT_EQ(both.status, 1);
  EXPECT_THAT(both.err, HasSubstr("[tty no-tty] were all set"));
}

TEST_F(Exec, CtrlCOnATerminalEndsTheRemoteCommand) {
  // A duration no other process on the machine is sleeping for.
  const std::vector<std::string> sleeper = {"sleep", std::to_string(4'000'000 + ::getpid())};
  testsupport::PtyOptions o;
  o.argv = {VORL_BIN, "exec", sshd->user(), "--"};
  o.argv.insert(o.argv.end(), sleeper.begin(), sleeper.end());
  o.env = env->home.Env(env->Env(vars()));
  testsupport::PtyProcess p(o);
  ASSERT_TRUE(eventually([&] { return !processesRunning(sleeper).empty(); })) << p.Text() << "\n"
                                                                              << sshd->log();
  // The remote command has a terminal of its own: ^C is sent to it as a key.
  p.Write("\x03");
  auto status = p.Wait();
  ASSERT_TRUE(status.has_value()) << p.Text();
  EXPECT_EQ(*status, 128 + SIGINT) << p.Text();
  EXPECT_TRUE(eventually([&] { return processesRunning(sleeper).empty(); }));
}

TEST_F(Exec, OnATerminalThePickerChoosesTheVorl) {
  env->standin->AddVorl({.name = "other-0001", .repo = "other"});
  testsupport::PtyOptions o;
  o.argv = {VORL_BIN, "exec", "--", "sh", "-c", "echo picked-$((6*7))"};
  o.env = env->home.Env(env->Env(vars()));
  testsupport::PtyProcess p(o);
  ASSERT_TRUE(p.WaitFor("Select a vorl")) << p.Text();
  ASSERT_TRUE(p.WaitFor("other-0001")) << p.Text();
  p.Write("\r");  // the first, the test sshd's vorl
  ASSERT_TRUE(p.WaitFor("picked-42")) << p.Text() << "\n" << sshd->log();
  EXPECT_EQ(p.Wait(), 0) << p.Text();
}

TEST_F(Exec, AStoppedVorlIsStartedFirst) {
  ASSERT_TRUE(env->standin->SetVorlStatus(vorlID, "stopped"));
  auto r = RunExec({"echo", "ran"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "ran\n");
  auto start = env->standin->LastRequest("POST", "/api/v1/vorls/" + vorlID + "/action");
  ASSERT_TRUE(start);
  EXPECT_EQ(start->Json()["action"], "start");
}

TEST_F(Exec, BadCommandLinesFailBeforeConnecting) {
  struct Case {
    std::vector<std::string> args;
    std::string wantErr;
  };
  const Case cases[] = {
      {{"exec", "--", "true"},
       "Error: no vorl given and no terminal to pick one: pass the vorl name before \"--\" (vorl exec NAME "
       "-- "
       "COMMAND [ARGS...])\n"},
      {{"exec", "somevorl"}, "Error: no command given: vorl exec NAME -- COMMAND [ARGS...]\n"},
      {{"exec", "somevorl", "--"}, "Error: no command given: vorl exec NAME -- COMMAND [ARGS...]\n"},
      {{"exec", "a", "b", "--", "true"},
       "Error: only the vorl name goes before \"--\", the command and its arguments after it: vorl exec NAME "
       "-- COMMAND [ARGS...]\n"},
  };
  for (const auto& c : cases) {
    env->standin->ClearRequests();
    auto r = env->Run(c.args, vars(), "");
    EXPECT_EQ(r.status, 1) << ::testing::PrintToString(c.args);
    EXPECT_EQ(r.err, c.wantErr) << ::testing::PrintToString(c.args);
    EXPECT_EQ(r.out, "");
    for (const auto& req : env->standin->Requests())
      EXPECT_THAT(req.path, Not(HasSubstr("/vorls"))) << ::testing::PrintToString(c.args);
  }
  EXPECT_THAT(sshd->log(), Not(HasSubstr("Accepted publickey")));
}

}  // namespace
}  // namespace vorl::entertest
