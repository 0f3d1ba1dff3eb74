/*
 * Starts real programs to test the process layer from bottom to top. LookPath finds an executable,
 * Process::Start launches it with chosen streams, environment, directory and process group, and
 * Wait reaps it or ends it when a context ends. Run and CommandOutput build a whole exchange out
 * of this, feeding input and collecting output. PATH, signal settings and the working directory
 * are shared by the whole test process, so tests that change them put them back or leave a
 * harmless value.
 */
#include "core/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "core/strings.h"

namespace vorl::core {
namespace {

using namespace std::chrono_literals;

// The shell is named by absolute path, so scripts start even while a test has altered PATH.
Command Sh(std::string script) { return Command{.argv = {"/bin/sh", "-c", std::move(script)}}; }

class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vorl-core-process-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // Tests overwrite PATH for the whole process; TearDown restores this copy.
    if (const char* p = getenv("PATH")) path_ = p;
  }
  void TearDown() override {
    setenv("PATH", path_.c_str(), 1);
    std::filesystem::remove_all(dir_);
  }
  std::string WriteFile(const std::string& name, const std::string& body, mode_t mode) {
    std::string p = dir_ + "/" + name;
    // The temporary stream is closed at the end of this statement. Linux refuses to execute a file
    // that is still open for writing.
    std::ofstream(p) << body;
    chmod(p.c_str(), mode);
    return p;
  }
  std::string dir_, path_;
};

TEST_F(ProcessTest, LookPathSearchesAbsolutePathEntries) {
  std::string tool = WriteFile("vorl-test-tool", "#!/bin/sh\necho from-tool\n", 0755);
  WriteFile("vorl-not-exec", "#!/bin/sh\n", 0644);
  std::filesystem::create_directory(dir_ + "/vorl-dir-tool");
  // A relative and an empty entry stand in front of the real directory and must be passed over.
  // The old PATH stays at the end so that sh is still found.
  setenv("PATH", ("relative/bin::" + dir_ + ":" + path_).c_str(), 1);
  EXPECT_EQ(LookPath("vorl-test-tool").value(), tool);
  // The directory of sh differs between systems, so only the last letter is compared.
  EXPECT_EQ(LookPath("sh").value().back(), 'h');
  EXPECT_EQ(CommandOutput(Context(), Command{.argv = {"vorl-test-tool"}}).value(), "from-tool\n");

  // These fail for different reasons, such as no file at all, no execute permission or a directory
  // in place of a program, yet give the same sentinel and wording.
  for (std::string missing : {"vorl-no-such-program", "vorl-not-exec", "vorl-dir-tool", ""}) {
    auto r = LookPath(missing);
    ASSERT_FALSE(r) << missing;
    EXPECT_TRUE(r.error().Is(ErrNotFound()));
    EXPECT_EQ(r.error().message(), "exec: \"" + missing + "\": executable file not found in $PATH");
  }
  // The current directory (empty entry) is never searched.
  ASSERT_EQ(chdir(dir_.c_str()), 0);
  // The working directory holds the tool at this point, so a search that honoured the empty entry
  // would find it.
  setenv("PATH", ":/nonexistent", 1);
  EXPECT_FALSE(LookPath("vorl-test-tool"));
  // Steps out of the scratch directory before TearDown deletes it.
  ASSERT_EQ(chdir("/"), 0);

  // A name containing a slash bypasses PATH, and its error tells what stat said about that one
  // path.
  auto slash = LookPath(dir_ + "/vorl-missing");
  ASSERT_FALSE(slash);
  EXPECT_EQ(slash.error().message(),
            "exec: \"" + dir_ + "/vorl-missing\": stat " + dir_ + "/vorl-missing: no such file or directory");
}

TEST_F(ProcessTest, StartFailuresCarryErrnoText) {
  // The execute bit is set but the content is no known program format, so the failure arises in
  // exec itself and still has to reach the parent.
  std::string garbage = WriteFile("garbage", std::string("\x7f\x01\x02\x03 not a program"), 0755);
  auto r = Process::Start(Command{.argv = {garbage}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "fork/exec " + garbage + ": exec format error");

  auto r2 = Process::Start(Command{.argv = {"/bin/true"}, .dir = dir_ + "/missing"});
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().message(), "chdir " + dir_ + "/missing: no such file or directory");

  EXPECT_FALSE(Process::Start(Command{}));
}

TEST_F(ProcessTest, RunCapturesStatusAndBothStreams) {
  // The core:: prefix is needed because the fixture inherits a member called Run from
  // ::testing::Test, which unqualified lookup would find first.
  auto r = core::Run(Context(), Sh("echo out; echo err >&2; exit 3"));
  ASSERT_TRUE(r) << r.error().message();
  // Run treats a non-zero exit as a result, not as an error; CommandOutput turns it into one.
  EXPECT_EQ(r->status.code, 3);
  EXPECT_FALSE(r->status.Success());
  EXPECT_EQ(r->status.String(), "exit status 3");
  EXPECT_EQ(r->out, "out\n");
  EXPECT_EQ(r->err, "err\n");

  Command merged = Sh("echo a; echo b >&2; echo c");
  // Both streams then share one pipe, which keeps the order of the writes: a, b, c.
  merged.err = Stdio::Stdout();
  auto m = core::Run(Context(), merged);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->out, "a\nb\nc\n");
  EXPECT_EQ(m->err, "");
}

TEST_F(ProcessTest, LargeOutputOnBothStreamsAndLargeInput) {
  // Each stream exceeds a pipe buffer many times over; sequential reading
  // would deadlock.
  auto r = core::Run(
      Context(), Sh("head -c 3000000 /dev/zero >&2; head -c 3000000 /dev/zero; head -c 1000 /dev/zero >&2"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out.size(), 3000000u);
  EXPECT_EQ(r->err.size(), 3001000u);

  std::string input(5 * 1024 * 1024, 'x');
  // Marks the start of each 4096-byte block with the next letter from a to z, so a lost or swapped
  // block shows up in the comparison.
  for (size_t i = 0; i < input.size(); i += 4096) input[i] = static_cast<char>('a' + (i / 4096) % 26);
  // cat writes while it is still being fed, so input and output must be served together; writing
  // all the input first would block once both pipes are full.
  auto echoed = CommandOutput(Context(), Command{.argv = {"cat"}}, input);
  ASSERT_TRUE(echoed);
  EXPECT_EQ(*echoed, input);

  // A child that never reads its input must not kill us with SIGPIPE.
  auto ignored = core::Run(Context(), Command{.argv = {"true"}}, std::string(4 * 1024 * 1024, 'y'));
  ASSERT_TRUE(ignored);
  EXPECT_TRUE(ignored->status.Success());
  EXPECT_EQ(CommandOutput(Context(), Command{.argv = {"cat"}}, std::string()).value(), "");
}

TEST_F(ProcessTest, OutputFailsOnNonZeroExitWithStderr) {
  auto r = CommandOutput(Context(), Sh("echo partial; echo 'boom' >&2; exit 2"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "exit status 2");
  const ExitError* e = r.error().As<ExitError>();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->status.code, 2);
  // The child's stderr travels inside the error, since a failed call returns no output to the
  // caller.
  EXPECT_EQ(e->stderr_text, "boom\n");
}

TEST_F(ProcessTest, EnvironmentOverridesAndReplacement) {
  setenv("VORL_TEST_KEEP", "kept", 1);
  setenv("VORL_TEST_DROP", "dropped", 1);
  // The form with a dash prints its fallback only if the variable is absent, which tells removed
  // apart from set to nothing.
  Command c = Sh("echo \"$VORL_TEST_KEEP|${VORL_TEST_DROP-unset}|$VORL_TEST_NEW\"");
  c.set_env = {{"VORL_TEST_NEW", "a=b"}, {"VORL_TEST_KEEP", "overridden"}};
  c.unset_env = {"VORL_TEST_DROP"};
  EXPECT_EQ(CommandOutput(Context(), c).value(), "overridden|unset|a=b\n");
  unsetenv("VORL_TEST_KEEP");
  unsetenv("VORL_TEST_DROP");

  // Setting env replaces the inherited environment completely, and set_env is then applied on top.
  Command whole{.argv = {"/usr/bin/env"}, .env = std::vector<std::string>{"ONLY=1"}};
  whole.set_env = {{"TWO", "2"}};
  EXPECT_EQ(CommandOutput(Context(), whole).value(), "ONLY=1\nTWO=2\n");
}

TEST_F(ProcessTest, WorkingDirectory) {
  Command c{.argv = {"pwd"}, .dir = dir_};
  // The temporary directory may be reached through a symlink, so the expected path is resolved
  // first.
  auto canonical = std::filesystem::canonical(dir_).string();
  EXPECT_EQ(CommandOutput(Context(), c).value(), canonical + "\n");
}

TEST_F(ProcessTest, PipesAndSignal) {
  auto p = Process::Start(Command{.argv = {"cat"}, .in = Stdio::Pipe(), .out = Stdio::Pipe()});
  ASSERT_TRUE(p);
  EXPECT_GT(p->Pid(), 0);
  ASSERT_EQ(write(p->Stdin().get(), "ping", 4), 4);
  // Closing the write end gives cat its end of file; without it the read loop below would wait
  // forever.
  p->Stdin().reset();
  std::string got;
  char buf[16];
  ssize_t n;
  while ((n = read(p->Stdout().get(), buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  EXPECT_EQ(got, "ping");
  EXPECT_TRUE(p->Wait().value().Success());
  // Once reaped, the pid may belong to another process, so sending a signal has to fail here and
  // not reach the system.
  EXPECT_FALSE(p->Signal(SIGTERM));  // already reaped
  EXPECT_FALSE(p->Wait());

  auto s = Process::Start(Command{.argv = {"sleep", "30"}});
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->Signal(SIGTERM));
  auto st = s->Wait().value();
  EXPECT_EQ(st.signal, SIGTERM);
  // A child killed by a signal has no exit code, and -1 stands in for it.
  EXPECT_EQ(st.code, -1);
  EXPECT_EQ(st.String(), "signal: terminated");
}

TEST_F(ProcessTest, SocketHandedToChildAsStdinAndStdout) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  auto p = Process::Start(Command{.argv = {"cat"}, .in = Stdio::Fd(sv[1]), .out = Stdio::Fd(sv[1])});
  ASSERT_TRUE(p);
  // The parent's copy of the child's end must go, or the read loop would never see end of file
  // after cat exits.
  close(sv[1]);
  ASSERT_EQ(write(sv[0], "through the socket", 18), 18);
  // Closes only the sending direction: cat sees its input end, while its answer can still be read.
  shutdown(sv[0], SHUT_WR);
  std::string got;
  char buf[64];
  ssize_t n;
  while ((n = read(sv[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  close(sv[0]);
  EXPECT_EQ(got, "through the socket");
  EXPECT_TRUE(p->Wait().value().Success());
}

TEST_F(ProcessTest, ChildGetsNoStrayDescriptorsAndCleanSignalState) {
  int leaked = open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  // Numbers 0 to 2 are the standard streams, which a child has anyway, so the probe needs a higher
  // one.
  ASSERT_GE(leaked, 3);
  auto fds = CommandOutput(
      Context(), Sh("test -e /proc/$$/fd/" + std::to_string(leaked) + " && echo leaked || echo clean"));
  close(leaked);
  EXPECT_EQ(fds.value(), "clean\n");

  // An ignored SIGINT and a blocked SIGTERM in the parent must not reach
  // the child: a non-interactive shell could not undo either.
  struct sigaction ign {
  }, old{};
  // Ignored signals and the blocked mask are both kept across exec, so they have to be reset in
  // the child before the program starts.
  ign.sa_handler = SIG_IGN;
  sigaction(SIGINT, &ign, &old);
  sigset_t term, oldmask;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &term, &oldmask);
  auto intr = core::Run(Context(), Sh("kill -INT $$; echo survived"));
  auto termd = core::Run(Context(), Sh("kill -TERM $$; echo survived"));
  // Mask and handler are restored ahead of the assertions, since a failing one leaves the test
  // early.
  pthread_sigmask(SIG_SETMASK, &oldmask, nullptr);
  sigaction(SIGINT, &old, nullptr);
  ASSERT_TRUE(intr);
  EXPECT_EQ(intr->status.signal, SIGINT);
  EXPECT_EQ(intr->out, "");
  ASSERT_TRUE(termd);
  EXPECT_EQ(termd->status.signal, SIGTERM);
}

TEST_F(ProcessTest, NewProcessGroupAndSession) {
  // /proc/<pid>/stat: "pid (comm) state ppid pgrp session ...".
  struct Ids {
    long pid, pgrp, sid;
  };
  auto ids = [](Command c) {
    auto out = CommandOutput(Context(), c).value();
    // The command name may itself contain blanks or brackets, so the split starts after the last
    // closing bracket. Skipping it and the blank leaves state at index 0, parent pid at 1, group
    // at 2 and session at 3.
    auto fields = Fields(out.substr(out.rfind(')') + 2));
    return Ids{std::stol(out), std::stol(fields[2]), std::stol(fields[3])};
  };
  Command plain = Sh("cat /proc/$$/stat");
  Ids p = ids(plain);
  EXPECT_EQ(p.pgrp, getpgrp());
  EXPECT_EQ(p.sid, getsid(0));

  Command grp = plain;
  grp.new_process_group = true;
  Ids g = ids(grp);
  EXPECT_EQ(g.pgrp, g.pid);
  // A new group stays within the caller's session, whereas a new session below makes the child
  // leader of both.
  EXPECT_EQ(g.sid, getsid(0));

  Command sess = plain;
  sess.new_session = true;
  Ids s = ids(sess);
  EXPECT_EQ(s.sid, s.pid);
  EXPECT_EQ(s.pgrp, s.pid);
}

TEST_F(ProcessTest, ContextEndKillsChild) {
  auto [ctx, cancel] = WithTimeout(Context(), 20ms);
  auto p = Process::Start(Command{.argv = {"sleep", "60"}});
  ASSERT_TRUE(p);
  auto r = p->Wait(ctx);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrDeadlineExceeded()));
  // Signal 0 only tests whether the pid exists. It would succeed for a zombie, so the failure
  // shows that Wait also reaped the child.
  EXPECT_NE(kill(p->Pid(), 0), 0);  // gone and reaped

  // A child that finishes first keeps its own status.
  auto [ctx2, cancel2] = WithCancel(Context());
  auto q = Process::Start(Sh("exit 4"));
  ASSERT_TRUE(q);
  auto st = q->Wait(ctx2);
  cancel2();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->code, 4);

  // Already cancelled: Run does not start the program at all.
  auto ran = core::Run(ctx, Sh("echo started"));
  ASSERT_FALSE(ran);
  EXPECT_TRUE(ran.error().Is(ErrDeadlineExceeded()));
}

TEST_F(ProcessTest, CancelSignalThenKillAfterGrace) {
  // The shell and its sleep ignore SIGTERM, so only the SIGKILL that follows
  // the grace period ends them; the whole group gets both signals.
  Command c = Sh("trap '' TERM; echo ready; sleep 60; echo not-reached");
  c.cancel_signal = SIGTERM;
  c.kill_grace = 50ms;
  c.new_process_group = true;
  c.out = Stdio::Pipe();
  auto p = Process::Start(c);
  ASSERT_TRUE(p);
  char buf[6];
  // Six bytes are the word ready and its newline. The script prints them after setting the trap,
  // so a SIGTERM sent from now on can't arrive too early.
  ASSERT_EQ(read(p->Stdout().get(), buf, 6), 6);  // the trap is in place
  auto [ctx, cancel] = WithCancel(Context());
  cancel();
  auto r = p->Wait(ctx);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrCanceled()));
  // End of file comes only when no process holds the write end any more, so a surviving sleep
  // would make this read block.
  EXPECT_EQ(read(p->Stdout().get(), buf, 6), 0);  // the sleep died too
}

TEST_F(ProcessTest, RunReturnsOnCancelEvenIfGrandchildHoldsPipes) {
  // The background sleep keeps stdout open after the shell is killed; Run
  // must return on cancellation instead of waiting for end of file.
  auto [ctx, cancel] = WithCancel(Context());
  std::string pidFile = dir_ + "/grandchild.pid";
  std::thread canceller([&, c = cancel] {
    // The shell creates the file before echo fills it, so existence alone isn't enough; the size
    // must be above zero as well.
    while (!std::filesystem::exists(pidFile) || std::filesystem::file_size(pidFile) == 0)
      std::this_thread::sleep_for(1ms);
    c();
  });
  auto r = core::Run(ctx, Sh("sleep 30 & echo $! > " + pidFile + "; wait"));
  // Joined before the assertions, because destroying a thread that is still joinable ends the
  // program.
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrCanceled()));
  pid_t grandchild = 0;
  std::ifstream(pidFile) >> grandchild;
  ASSERT_GT(grandchild, 0);
  EXPECT_EQ(kill(grandchild, 0), 0);  // still holding the pipe when Run returned
  // Cancelling ended the shell but not its background sleep, so the test removes that process
  // itself.
  kill(grandchild, SIGKILL);
}

}  // namespace
}  // namespace vorl::core
