// The SSH client against a real sshd on 127.0.0.1.
#include "ssh/client.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <thread>

#include "fixture.h"
#include "support/sshd.h"

namespace vorl::ssh {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST_F(SshClient, ConnectRunAndExitStatusAsValue) {
  Client c = connect();
  Closer closer{c};
  EXPECT_EQ(c.Host(), "127.0.0.1");
  EXPECT_EQ(c.Port(), sshd_->port());
  // MatchesRegex has to match the whole string, so nothing may follow the 16 lowercase hex digits.
  EXPECT_THAT(c.ControlPath(), ::testing::MatchesRegex(tmp_->path() + "/vorl-ssh-[0-9a-f]{16}"));
  EXPECT_TRUE(std::filesystem::is_socket(c.ControlPath()));
  // Every command carries the port too.
  EXPECT_THAT(c.Args(), ::testing::Contains(std::to_string(sshd_->port())));

  auto r = c.Run("echo out; echo err >&2; exit 3");
  // A remote exit status of 3 is a result, not a failure: r holds a value, and the status is read
  // from ExitCode. The error side is for commands that could not be carried out or were cancelled.
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Stdout, "out\n");
  EXPECT_EQ(r->Stderr, "err\n");
  EXPECT_EQ(r->ExitCode, 3);

  // The host key was accepted into our own known-hosts file, mode 0600.
  auto known = sshtest::ReadText(c.KnownHosts());
  ASSERT_TRUE(known);
  // Cuts the trailing comment field off the public key, since known-hosts lines need not carry it:
  // "ssh-ed25519 AAAA note" becomes "ssh-ed25519 AAAA". This relies on the key having such a
  // field; without one, the key body itself would be cut.
  std::string hostKeyBody = sshd_->hostPublicKey().substr(0, sshd_->hostPublicKey().rfind(' '));
  EXPECT_THAT(*known, HasSubstr(hostKeyBody));
  EXPECT_EQ(sshtest::FileMode(c.KnownHosts()), 0600);
}

// The agent is forwarded to every command of a client connected with
// forwarding (a shared connection forwards it only to sessions that ask), and
// to none of a client connected without it.
TEST_F(SshClient, AgentForwardingReachesEveryCommand) {
  // Prints "agent" only if the variable names a socket and ssh-add can list at least one key
  // through it. The quotes matter: with the variable unset, test -S gets an empty argument and
  // fails, giving "none".
  const std::string probe = "test -S \"$SSH_AUTH_SOCK\" && ssh-add -L >/dev/null && echo agent || echo none";
  for (bool forward : {true, false}) {
    auto c = Client::Connect(sshd_->host(), sshd_->port(), sshd_->user(), forward);
    ASSERT_TRUE(c) << c.error().message();
    Closer closer{*c};
    // The second run shows that forwarding is asked for by each session and not just by the first
    // one over the shared connection.
    for (int i = 0; i < 2; ++i) {
      auto r = c->Run(probe);
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->Stdout, forward ? "agent\n" : "none\n") << "forward=" << forward << " run " << i;
    }
  }
}

// Both clients have the same host, port and user, so the control path must differ by something
// besides the destination; otherwise closing one would end the other's master.
TEST_F(SshClient, TwoConnectsNeverShareASocketAndCloseRemovesIt) {
  Client a = connect();
  Client b = connect();
  EXPECT_NE(a.ControlPath(), b.ControlPath());
  EXPECT_TRUE(a.Close());
  EXPECT_FALSE(std::filesystem::exists(a.ControlPath()));
  // b's master is untouched by a's Close.
  auto r = b.Run("echo still");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Stdout, "still\n");
  EXPECT_TRUE(b.Close());
  EXPECT_FALSE(std::filesystem::exists(b.ControlPath()));
}

TEST_F(SshClient, CloseRemovesSocketWhenMasterIsGone) {
  Client c = connect();
  // Killing the master hard leaves the socket file behind.
  ASSERT_TRUE(killMaster(c));
  // Without this precondition the last check could pass although Close had removed nothing.
  ASSERT_TRUE(std::filesystem::exists(c.ControlPath()));

  // Close reports failure and still has to unlink the socket file, so a false result does not mean
  // that the file is still there.
  auto closed = c.Close(std::chrono::milliseconds(5000));
  EXPECT_FALSE(closed) << "the exit request cannot succeed without a master";
  EXPECT_FALSE(std::filesystem::exists(c.ControlPath()));
}

TEST_F(SshClient, CloseIsBoundedWhenTheSocketHangs) {
  // A listening Unix socket that never answers stands in for a hung master.
  std::string path = tmp_->path() + "/vorl-ssh-hung";
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // The kernel completes connections to a listening socket even if accept is never called. The ssh
  // process therefore connects and then waits for a reply, which is the hang wanted here; without
  // listen it would be refused at once.
  ASSERT_EQ(::listen(fd, 4), 0);
  // Built directly instead of through Connect, so no master is started and the control path is
  // simply the silent socket above.
  Client c(*core::LookPath("ssh"), sshd_->host(), sshd_->port(), sshd_->user(), path,
           home_->configDir() + "/ssh_known_hosts");
  // The elapsed time is not measured. If the 300 ms limit were ignored, the test would hang on
  // this call, as nothing ever answers.
  auto closed = c.Close(std::chrono::milliseconds(300));
  ::close(fd);
  EXPECT_FALSE(closed);
  // Closing a bound Unix socket leaves its file in place, so its absence is the work of Close and
  // not of the ::close above.
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(SshClient, RunCancellation) {
  Client c = connect();
  Closer closer{c};
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  std::thread t([&cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    cancel();
  });
  auto r = c.Run(ctx, "sleep 30");
  // Join before the first ASSERT: a failing ASSERT returns from the test, and destroying a thread
  // that is still joinable terminates the whole program.
  t.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(core::ErrCanceled())) << r.error().message();

  // A context that is already over starts nothing.
  auto r2 = c.Run(ctx, "echo no");
  ASSERT_FALSE(r2);
  EXPECT_TRUE(r2.error().Is(core::ErrCanceled()));
  // And the client still works afterwards.
  EXPECT_EQ(c.Run("echo yes")->Stdout, "yes\n");
}

TEST_F(SshClient, RunWithStdinFeedsTheCommandAndCollectsItsOutput) {
  Client c = connect();
  Closer closer{c};
  auto r = c.RunWithStdin("read -r secret; echo \"got $secret\"; cat >&2; exit 7", "s3cret\nrest\n");
  ASSERT_TRUE(r) << r.error().message();
  // The shell's read takes just the first line and leaves "rest" for cat, which copies it to
  // standard error. The fields compared are output, error output and exit code.
  EXPECT_EQ(*r, (CommandOutput{"got s3cret\n", "rest\n", 7}));
  // Empty input is an end of input at once, not a wait.
  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), std::chrono::seconds(20));
  // The timeout turns a missing end of input into a failed assertion instead of a test that never
  // ends.
  auto e = c.RunWithStdin(ctx, "cat; echo end", "");
  cancel();
  ASSERT_TRUE(e) << e.error().message();
  EXPECT_EQ(e->Stdout, "end\n");
}

TEST_F(SshClient, StreamingLinesFromBothStreams) {
  Client c = connect();
  Closer closer{c};
  // Each list is filled by its own callback alone, so the two reading threads need no lock. The
  // test looks at the lists after RunStream has returned.
  std::vector<std::string> out, err;
  std::thread::id outThread, errThread;
  auto code = c.RunStream(
      "printf 'a\\r\\nb\\n'; echo e1 >&2; head -c 200000 /dev/zero | tr '\\0' x; echo; echo e2 >&2; printf "
      "tail; "
      "exit 5",
      [&](std::string_view l) {
        outThread = std::this_thread::get_id();
        out.emplace_back(l);
      },
      [&](std::string_view l) {
        errThread = std::this_thread::get_id();
        err.emplace_back(l);
      });
  ASSERT_TRUE(code) << code.error().message();
  EXPECT_EQ(*code, 5);
  // "a\r\n" arrives as "a", the 200000-byte line comes in one piece, and "tail" is delivered
  // although no newline ends it.
  EXPECT_THAT(out, ElementsAre("a", "b", std::string(200000, 'x'), "tail"));
  EXPECT_THAT(err, ElementsAre("e1", "e2"));
  EXPECT_NE(outThread, errThread);
}

TEST_F(SshClient, StreamingStopsAtOverlongLineButCommandFinishes) {
  Client c = connect();
  Closer closer{c};
  std::vector<std::string> out;
  auto code = c.RunStream(
      "echo first; head -c 1200000 /dev/zero | tr '\\0' y; echo; echo after; exit 4",
      [&](std::string_view l) { out.emplace_back(l); }, [](std::string_view) {});
  // An overlong line is not an error. The 1200000-byte line and the later "after" are both dropped
  // without notice, while exit code 4 shows that the command ran to its last statement.
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 4);
  EXPECT_THAT(out, ElementsAre("first"));
}

TEST_F(SshClient, StreamingWithStdin) {
  Client c = connect();
  Closer closer{c};
  std::string big(300000, 'z');
  std::istringstream in("l1\r\nl2\n" + big);
  std::vector<std::string> out, err;
  auto code = c.RunStreamWithStdin(
      "cat; echo done >&2", in, [&](std::string_view l) { out.emplace_back(l); },
      [&](std::string_view l) { err.emplace_back(l); });
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 0);
  EXPECT_THAT(out, ElementsAre("l1", "l2", big));
  EXPECT_THAT(err, ElementsAre("done"));

  // A command that ignores its input does not hang or kill us.
  std::istringstream lots(std::string(4 << 20, 'q'));
  // 4 << 20 is 4194304 bytes, enough that the command can exit while input is still waiting to be
  // sent. The broken write must not hide the exit code.
  auto code2 = c.RunStreamWithStdin(
      "exit 2", lots, [](std::string_view) {}, [](std::string_view) {});
  ASSERT_TRUE(code2);
  EXPECT_EQ(*code2, 2);
}

// sshd started by a normal user cannot hand out terminals: it must give the
// pty to the tty group, which only root may do, and ends the session.
#define SKIP_PTY_UNLESS_ROOT() \
  if (::geteuid() != 0)        \
  GTEST_SKIP() << "sshd run by a normal user cannot set up a terminal (chown to the tty group)"

TEST_F(SshClient, PtyMergesStreams) {
  SKIP_PTY_UNLESS_ROOT();
  Client c = connect();
  Closer closer{c};
  std::vector<std::string> lines;
  // seen starts as the id of no thread, so the last check also fails if the callback never ran.
  std::thread::id caller = std::this_thread::get_id(), seen;
  auto code = c.RunStreamPty("echo hi; echo oops >&2; exit 6", [&](std::string_view l) {
    seen = std::this_thread::get_id();
    lines.emplace_back(l);
  });
  ASSERT_TRUE(code) << code.error().message();
  EXPECT_EQ(*code, 6);
  EXPECT_THAT(lines, ::testing::IsSupersetOf({"hi", "oops"}));  // "\r\n" from the terminal became plain lines
  // With a terminal there is one merged stream, read on the calling thread; RunStream in contrast
  // calls back from two different threads.
  EXPECT_EQ(seen, caller);
}

TEST_F(SshClient, PtyContextCancellation) {
  SKIP_PTY_UNLESS_ROOT();
  Client c = connect();
  Closer closer{c};
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  std::vector<std::string> lines;
  std::atomic<bool> started{false}, returned{false};
  std::thread t([&] {
    // Also gives up when the command ended without printing anything.
    while (!started && !returned) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    cancel();
  });
  auto code = c.RunStreamPty(ctx, "echo begin; sleep 30", [&](std::string_view l) {
    lines.emplace_back(l);
    started = true;
  });
  // Must be set before the join: if no line was printed, this flag is the only thing that ends the
  // other thread's wait.
  returned = true;
  t.join();
  ASSERT_FALSE(code);
  EXPECT_TRUE(code.error().Is(core::ErrCanceled())) << code.error().message();
  EXPECT_THAT(lines, ElementsAre("begin"));
}

TEST_F(SshClient, WriteAndReadFilesRoundTrip) {
  Client c = connect();
  Closer closer{c};
  std::string content;
  // Every byte value occurs 16 times, including NUL, carriage return and newline, so any text
  // conversion or stop at a NUL shows up.
  for (int i = 0; i < 4096; ++i) content += static_cast<char>(i % 256);
  struct Case {
    std::string name;
    mode_t mode;
  };
  // The names hold a space, a single quote and a command substitution. Each must reach the remote
  // shell as literal text; if the last were expanded, the file read back under its literal name
  // would not be found.
  for (const Case& k : {Case{"plain.bin", 0600}, Case{"it's here.bin", 0644}, Case{"$(touch pwned)", 0640}}) {
    std::string path = work_->file(k.name);
    auto w = c.WriteFile(path, content, k.mode);
    ASSERT_TRUE(w) << w.error().message();
    // Reads the file directly and not through the client, so matching mistakes in WriteFile and
    // ReadFile cannot cancel each other out.
    EXPECT_EQ(sshtest::ReadText(path), content) << k.name;
    EXPECT_EQ(sshtest::FileMode(path), static_cast<int>(k.mode)) << k.name;
    auto r = c.ReadFile(path);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, content) << k.name;
  }
  EXPECT_FALSE(std::filesystem::exists(work_->file("pwned")));
  EXPECT_TRUE(c.WriteFile(work_->file("empty"), "", 0600));
  EXPECT_EQ(sshtest::ReadText(work_->file("empty")), "");
}

TEST_F(SshClient, FileErrors) {
  Client c = connect();
  Closer closer{c};
  std::string missing = work_->file("missing");
  auto r = c.ReadFile(missing);
  ASSERT_FALSE(r);
  // Reading says "exit code 1" where writing and uploading say "exit status 1"; these texts are
  // compared literally, so changing either wording breaks this test.
  EXPECT_EQ(r.error().message(),
            "reading file " + missing + ": exit code 1: cat: " + missing + ": No such file or directory\n");

  std::string noDir = work_->file("nodir/x");
  auto w = c.WriteFile(noDir, "x", 0600);
  ASSERT_FALSE(w);
  EXPECT_THAT(w.error().message(), StartsWith("writing file " + noDir + ": exit status 1: "));
  EXPECT_THAT(w.error().message(), HasSubstr("No such file or directory"));

  std::istringstream in("data");
  auto u = c.UploadReader(noDir, in);
  ASSERT_FALSE(u);
  EXPECT_THAT(u.error().message(), StartsWith("uploading to " + noDir + ": exit status 1: "));
  EXPECT_THAT(u.error().message(), HasSubstr("No such file or directory"));
}

TEST_F(SshClient, UploadReaderStreamsLargeInput) {
  Client c = connect();
  Closer closer{c};
  std::string data;
  // The pattern repeats every 251 bytes, which does not line up with power-of-two buffer sizes, so
  // a lost, doubled or swapped block changes the content.
  for (int i = 0; i < (3 << 20); ++i) data += static_cast<char>((i * 7) % 251);
  std::istringstream in(data);
  std::string path = work_->file("up load's.bin");
  auto u = c.UploadReader(path, in);
  ASSERT_TRUE(u) << u.error().message();
  EXPECT_EQ(sshtest::ReadText(path), data);
}

TEST_F(SshClient, CommandContextWithASocketAsStdinAndStdout) {
  Client c = connect();
  Closer closer{c};
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  auto bound = c.CommandContext(core::Context::Background(), "tr a-z A-Z");
  EXPECT_EQ(bound.command.argv.back(), "tr a-z A-Z");
  bound.command.in = core::Stdio::Fd(sv[1]);
  bound.command.out = core::Stdio::Fd(sv[1]);
  auto proc = core::Process::Start(bound.command);
  ASSERT_TRUE(proc) << proc.error().message();
  ::close(sv[1]);  // the child (and the master it hands it to) hold their copies
  std::string msg = "hello tunnel\n";
  ASSERT_EQ(::send(sv[0], msg.data(), msg.size(), MSG_NOSIGNAL), static_cast<ssize_t>(msg.size()));
  ::shutdown(sv[0], SHUT_WR);
  // The half-close above gives tr its end of input but leaves sv[0] readable. The loop below ends
  // once the last copy of sv[1] is closed, so keeping our own copy open would block it forever.
  std::string got;
  char buf[256];
  ssize_t n;
  while ((n = ::read(sv[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  auto st = proc->Wait(bound.context);
  ::close(sv[0]);
  EXPECT_EQ(got, "HELLO TUNNEL\n");
  ASSERT_TRUE(st);
  EXPECT_EQ(st->code, 0);
}

TEST_F(SshClient, CommandContextIsKilledWhenContextEnds) {
  Client c = connect();
  Closer closer{c};
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  auto bound = c.CommandContext(ctx, "sleep 30");
  std::thread t([&cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    cancel();
  });
  auto st = bound.Run();
  t.join();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(core::ErrCanceled()));
}

TEST_F(SshClient, ManyThreadsShareOneClient) {
  Client c = connect();
  Closer closer{c};
  constexpr int kThreads = 8;
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&c, &good, i] {
      // Each thread expects its own number both as output and as exit code, so replies mixed up
      // between sessions would be noticed. i is captured by value because the loop goes on
      // changing it.
      auto r = c.Run("echo " + std::to_string(i) + "; exit " + std::to_string(i));
      if (r && r->Stdout == std::to_string(i) + "\n" && r->ExitCode == i) ++good;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), kThreads);
}

TEST_F(SshClient, LongTmpdirFallsBackToTmp) {
  // A Unix socket path must fit in sun_path, 108 bytes on Linux. The 100-letter directory plus the
  // 25-character socket name already exceeds that, while the name under /tmp takes 30.
  std::string longDir = tmp_->path() + "/" + std::string(100, 'l');
  ASSERT_TRUE(std::filesystem::create_directories(longDir));
  sshtest::ScopedEnv env{{"TMPDIR", longDir}};
  Client c = connect();
  Closer closer{c};
  EXPECT_THAT(c.ControlPath(), ::testing::MatchesRegex("/tmp/vorl-ssh-[0-9a-f]{16}"));
  auto r = c.Run("echo ok");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Stdout, "ok\n");
}

TEST_F(SshClient, UnreachablePortNamesHostPortsAndOpenSshMessage) {
  // A port nothing listens on: take one from a socket we close again.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // The port was left at zero, so bind picked a free one; getsockname is how the test learns
  // which.
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  int port = ntohs(a.sin_port);
  ::close(fd);

  auto c = Client::Connect("127.0.0.1", port, sshd_->user());
  ASSERT_FALSE(c);
  std::string p = std::to_string(port);
  EXPECT_EQ(c.error().message(), "connecting to 127.0.0.1 (tried ports [" + p + "]): port " + p +
                                     ": ssh: connect to host 127.0.0.1 port " + p + ": Connection refused");
}

TEST_F(SshClient, ChangedHostKeyIsRefusedWithOpenSshWords) {
  // Remember a different key for this host:port in our known-hosts file.
  auto other = sshtest::GenerateKey(work_->file("other"), "other");
  ASSERT_TRUE(other);
  auto known = KnownHostsPath();
  ASSERT_TRUE(known);
  std::string saved = sshtest::ReadText(*known).value_or("");
  // OpenSSH writes hosts on ports other than 22 as "[host]:port", so the planted key has to use
  // that form to be found.
  sshtest::WriteText(*known, "[127.0.0.1]:" + std::to_string(sshd_->port()) + " " + *other + "\n");
  auto c = Client::Connect(sshd_->host(), sshd_->port(), sshd_->user());
  // Restored before any ASSERT, since a failing one would return and leave the wrong key in place.
  sshtest::WriteText(*known, saved);
  ASSERT_FALSE(c);
  EXPECT_THAT(c.error().message(), HasSubstr("REMOTE HOST IDENTIFICATION HAS CHANGED"));
  EXPECT_THAT(c.error().message(), HasSubstr("Host key verification failed"));
}

TEST_F(SshClient, BadUserOrHostStartsNothing) {
  // A leading dash would make ssh read the host as an option. The other two cases put a space in
  // the user and a newline at the end of the host; all three are refused with the same message.
  for (auto [host, user] : {std::pair{"-oProxyCommand=touch x", "u"}, std::pair{"127.0.0.1", "a b"},
                            std::pair{"127.0.0.1\n", "u"}}) {
    auto c = Client::Connect(host, sshd_->port(), user);
    ASSERT_FALSE(c);
    EXPECT_THAT(c.error().message(), HasSubstr("must not begin with"));
  }
}

TEST_F(SshClient, MissingSshBinary) {
  sshtest::ScopedEnv env{{"PATH", work_->path()}};
  auto c = Client::Connect(sshd_->host(), sshd_->port(), sshd_->user());
  ASSERT_FALSE(c);
  EXPECT_THAT(c.error().message(), StartsWith("ssh binary not found in PATH: "));
}

}  // namespace
}  // namespace vorl::ssh
