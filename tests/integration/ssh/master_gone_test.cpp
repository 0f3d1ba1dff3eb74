// A Client whose master has gone: every operation fails at once with an
// error naming the host, and nothing connects or authenticates afresh,
// although the agent in the environment would let a new connection in.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "fixture.h"

namespace vorl::ssh {
namespace {

using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

using SshMasterGone = SshClient;

const std::string kGone = "connection to 127.0.0.1 closed: the SSH master is gone";

// How many connections sshd has seen and let in so far; read after a pause,
// so that an attempt still in flight has been logged.
std::pair<int, int> connectionsAndLogins(const sshtest::Sshd& sshd) {
  std::this_thread::sleep_for(200ms);
  const std::string log = sshd.log();
  auto count = [&](const std::string& needle) {
    int n = 0;
    for (size_t pos = log.find(needle); pos != std::string::npos; pos = log.find(needle, pos + 1)) ++n;
    return n;
  };
  return {count("Connection from "), count("Accepted publickey")};
}

TEST_F(SshMasterGone, EveryOperationFailsAtOnceNamingTheHost) {
  Client c = connect();
  Closer closer{c};
  ASSERT_EQ(c.Run("true")->ExitCode, 0);
  const auto before = connectionsAndLogins(*sshd_);
  ASSERT_TRUE(killMaster(c));

  const std::string path = work_->file("f");
  const LineFunc none = [](std::string_view) {};
  auto status = [](auto r) -> core::Status {
    if (!r) return core::Fail(r.error());
    return core::Ok();
  };
  struct Case {
    const char* name;
    std::function<core::Status()> op;
    std::string message;
  };
  std::istringstream in1("x"), in2("x");
  const std::vector<Case> cases = {
      {"Run", [&] { return status(c.Run("echo fallback")); }, "running command: " + kGone},
      {"RunWithStdin", [&] { return status(c.RunWithStdin("cat", "secret")); }, "running command: " + kGone},
      {"RunStream", [&] { return status(c.RunStream("echo fallback", none, none)); },
       "running command: " + kGone},
      {"RunStreamWithStdin", [&] { return status(c.RunStreamWithStdin("cat", in1, none, none)); },
       "running command: " + kGone},
      {"RunStreamPty", [&] { return status(c.RunStreamPty("echo fallback", none)); },
       "running command: " + kGone},
      {"UploadReader", [&] { return c.UploadReader(path, in2); }, "uploading to " + path + ": " + kGone},
      {"WriteFile", [&] { return c.WriteFile(path, "secret", 0600); }, "writing file " + path + ": " + kGone},
      {"ReadFile", [&] { return status(c.ReadFile(path)); },
       "reading file " + path + ": running command: " + kGone},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const auto start = Clock::now();
    auto r = k.op();
    EXPECT_LT(Clock::now() - start, 1s);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrMasterGone()));
    EXPECT_EQ(r.error().message(), k.message);
  }
  EXPECT_EQ(connectionsAndLogins(*sshd_), before);
}

// The probe above runs before `ssh` starts; a command process that starts
// just after the master went away must not connect by itself either.
TEST_F(SshMasterGone, CommandProcessNeverFallsBackToItsOwnConnection) {
  Client c = connect();
  Closer closer{c};
  const auto before = connectionsAndLogins(*sshd_);
  ASSERT_TRUE(killMaster(c));

  std::vector<std::string> argv = {"ssh"};
  for (auto& a : c.Args()) argv.push_back(a);
  argv.push_back("echo fallback");
  const auto start = Clock::now();
  auto r = sshtest::RunProgram(argv);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_LT(Clock::now() - start, 2s);
  EXPECT_EQ(r->status.code, 255) << r->err;
  EXPECT_EQ(r->out, "");
  EXPECT_EQ(connectionsAndLogins(*sshd_), before);

  // So does a command bound for a tunnel, which is started without a check.
  auto bound = c.CommandContext(core::Context::Background(), "echo fallback");
  bound.command.out = core::Stdio::Null();
  bound.command.err = core::Stdio::Null();
  auto st = bound.Run();
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(st->code, 255);
  EXPECT_EQ(connectionsAndLogins(*sshd_), before);
}

TEST_F(SshMasterGone, MasterLostWhileACommandRuns) {
  Client c = connect();
  Closer closer{c};
  const std::string pidFile = work_->file("pid");
  std::optional<core::Result<CommandOutput>> result;
  std::atomic<bool> returned{false};
  std::thread t([&] {
    result = c.Run("echo $$ > '" + pidFile + "'; sleep 30");
    returned = true;
  });
  for (int i = 0; i < 1000 && !returned && !sshtest::ReadText(pidFile).value_or("").ends_with("\n"); ++i)
    std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(killMaster(c));
  const auto killedAt = Clock::now();
  for (int i = 0; i < 300 && !returned; ++i) std::this_thread::sleep_for(10ms);
  const auto waited = Clock::now() - killedAt;
  t.join();  // the remote sleep ends by itself at the latest
  EXPECT_LT(waited, 1s) << std::chrono::duration_cast<std::chrono::milliseconds>(waited).count() << " ms";
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(*result) << "exit code " << (*result)->ExitCode << ", stderr: " << (*result)->Stderr;
  EXPECT_TRUE(result->error().Is(ErrMasterGone())) << result->error().message();
  EXPECT_EQ(result->error().message(), "running command: " + kGone);
}

}  // namespace
}  // namespace vorl::ssh
