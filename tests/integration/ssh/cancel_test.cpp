// Cancelling the client's operations from another thread: each returns within
// a second with the context's error, and the remote command goes away too
// (the master closes its channel, so the command meets end of input or a
// closed output).
#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <istream>
#include <optional>
#include <streambuf>
#include <string>
#include <thread>

#include "fixture.h"

namespace vorl::ssh {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

using SshCancel = SshClient;

// An input stream that never ends and never blocks.
class EndlessBuf : public std::streambuf {
 public:
  EndlessBuf() { std::memset(buf_, 'e', sizeof buf_); }

 protected:
  int_type underflow() override {
    setg(buf_, buf_, buf_ + sizeof buf_);
    return traits_type::to_int_type(buf_[0]);
  }

 private:
  char buf_[64 * 1024];
};

// Polls `fn` every 10 ms until it returns a value or `limit` passes.
template <class F>
auto pollFor(std::chrono::milliseconds limit, F fn) -> decltype(fn()) {
  auto until = Clock::now() + limit;
  while (true) {
    if (auto v = fn()) return v;
    if (Clock::now() >= until) return {};
    std::this_thread::sleep_for(10ms);
  }
}

// The process whose standard output is `path` (a remote `cat > path`; the
// test's sshd runs on this machine), if any.
std::optional<pid_t> processWritingTo(const std::string& path) {
  std::optional<pid_t> found;
  DIR* proc = ::opendir("/proc");
  if (!proc) return found;
  while (dirent* e = ::readdir(proc)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (*end != '\0' || pid <= 0) continue;
    char target[4096];
    std::string link = std::string("/proc/") + e->d_name + "/fd/1";
    ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    if (n > 0 && std::string(target, static_cast<size_t>(n)) == path) found = static_cast<pid_t>(pid);
  }
  ::closedir(proc);
  return found;
}

bool gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

TEST_F(SshCancel, EveryLongOperationReturnsWithinASecondAndTheRemoteCommandEnds) {
  Client c = connect();
  Closer closer{c};
  const std::string pidFile = work_->file("pid");
  const std::string uploadPath = work_->file("upload target");
  // Writes its pid, then prints forever: it dies on its first write after
  // the channel is gone.
  const std::string talker = "echo $$ > '" + pidFile + "'; while :; do echo tick; sleep 0.05; done";
  const LineFunc none = [](std::string_view) {};
  using Op = std::function<core::Status(const core::Context&)>;
  auto status = [](auto r) -> core::Status {
    if (!r) return core::Fail(r.error());
    return core::Ok();
  };
  struct Case {
    const char* name;
    Op op;
    bool needsPty = false;
  };
  const std::vector<Case> cases = {
      {"Run", [&](auto& ctx) { return status(c.Run(ctx, talker)); }},
      {"RunWithStdin", [&](auto& ctx) { return status(c.RunWithStdin(ctx, talker, "input")); }},
      {"RunStream", [&](auto& ctx) { return status(c.RunStream(ctx, talker, none, none)); }},
      {"RunStreamWithStdin",
       [&](auto& ctx) {
         EndlessBuf buf;
         std::istream in(&buf);
         return status(c.RunStreamWithStdin(ctx, "echo $$ > '" + pidFile + "'; cat", in, none, none));
       }},
      {"RunStreamPty", [&](auto& ctx) { return status(c.RunStreamPty(ctx, talker, none)); }, true},
      {"UploadReader",
       [&](auto& ctx) {
         EndlessBuf buf;
         std::istream in(&buf);
         return c.UploadReader(ctx, uploadPath, in);
       }},
  };

  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    if (k.needsPty && ::geteuid() != 0) continue;  // sshd as a normal user cannot hand out terminals
    ::unlink(pidFile.c_str());
    ::unlink(uploadPath.c_str());
    auto [ctx, cancel] = core::WithCancel(core::Context::Background());
    std::atomic<bool> returned{false};
    std::optional<core::Status> result;
    Clock::time_point returnedAt;
    std::thread t([&, ctx = ctx] {
      result = k.op(ctx);
      returnedAt = Clock::now();
      returned = true;
    });

    // Cancel once the remote command is known to run.
    auto remotePid = pollFor(10s, [&]() -> std::optional<pid_t> {
      if (returned) return std::nullopt;
      if (std::string(k.name) == "UploadReader") return processWritingTo(uploadPath);
      auto text = sshtest::ReadText(pidFile);
      if (!text || text->empty() || text->back() != '\n') return std::nullopt;
      return static_cast<pid_t>(std::stoi(*text));
    });
    EXPECT_TRUE(remotePid) << "the remote command did not start";
    std::this_thread::sleep_for(100ms);  // let output or input flow
    EXPECT_FALSE(returned) << "returned before it was cancelled";
    const auto cancelledAt = Clock::now();
    cancel();
    bool inTime = pollFor(3s, [&] { return returned.load(); });
    if (!inTime) {
      // Unblock the thread by ending the remote side, so the test can fail
      // instead of hanging.
      (void)killMaster(c);
    }
    t.join();
    EXPECT_TRUE(inTime);
    EXPECT_LT(returnedAt - cancelledAt, 1s);
    ASSERT_TRUE(result.has_value());
    ASSERT_FALSE(*result);
    EXPECT_TRUE(result->error().Is(core::ErrCanceled())) << result->error().message();
    if (remotePid) {
      EXPECT_TRUE(pollFor(3s, [&] { return gone(*remotePid); })) << "remote pid " << *remotePid;
    }
  }
  // The master served every command and is still in use.
  auto r = c.Run("echo still");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Stdout, "still\n");
}

}  // namespace
}  // namespace vorl::ssh
