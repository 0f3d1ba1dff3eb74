// The fixture of the SSH client tests: one real sshd on 127.0.0.1 per test
// suite, a private HOME and TMPDIR, the agent holding the client key, and a
// scratch directory per test. Suites that need an sshd of their own alias it
// (`using SshOther = SshClient;`), or derive and call startSuite with their
// sshd options.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "ssh/client.h"
#include "support/sshd.h"

namespace vorl::ssh {

class SshClient : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { startSuite({}); }
  /// For suites that need their sshd configured otherwise.
  static void startSuite(const sshtest::Sshd::Options& opts) {
    home_ = new sshtest::TempHome();
    tmp_ = new sshtest::TempDir("vst-");
    auto d = sshtest::Sshd::Start(opts);
    ASSERT_TRUE(d) << d.error().message();
    sshd_ = d->release();
    home_->Set("SSH_AUTH_SOCK", sshd_->agentSocket());
    home_->Set("TMPDIR", tmp_->path());
  }
  static void TearDownTestSuite() {
    delete sshd_;
    delete tmp_;
    delete home_;
    sshd_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(sshd_, nullptr);
    work_ = std::make_unique<sshtest::TempDir>("vsw-");
  }
  void TearDown() override {
    if (::testing::Test::HasFailure() && sshd_) std::cerr << "sshd log:\n" << sshd_->log();
  }

  Client connect() {
    auto c = Client::Connect(sshd_->host(), sshd_->port(), sshd_->user());
    EXPECT_TRUE(c) << c.error().message();
    if (!c) throw std::runtime_error("connect failed");
    return *c;
  }

  /// The master's process id as OpenSSH reports it ("-O check"), or -1.
  static pid_t masterPid(const Client& c) {
    auto check =
        sshtest::RunProgram({"ssh", "-o", "ControlPath=" + c.ControlPath(), "-O", "check", "x@127.0.0.1"});
    if (!check) return -1;
    std::string text = check->err + check->out;
    auto pos = text.find("pid=");
    return pos == std::string::npos ? -1 : std::stoi(text.substr(pos + 4));
  }

  /// Whether something listens on the Unix socket at `path`.
  static bool socketAccepts(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool ok = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    if (fd >= 0) ::close(fd);
    return ok;
  }

  /// Kills the master hard (its socket file stays behind) and waits until
  /// its socket refuses connections; false when it could not be found.
  static bool killMaster(const Client& c) {
    pid_t pid = masterPid(c);
    if (pid <= 0 || ::kill(pid, SIGKILL) != 0) return false;
    for (int i = 0; i < 500 && socketAccepts(c.ControlPath()); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return !socketAccepts(c.ControlPath());
  }

  static inline sshtest::TempHome* home_ = nullptr;
  static inline sshtest::TempDir* tmp_ = nullptr;
  static inline sshtest::Sshd* sshd_ = nullptr;
  std::unique_ptr<sshtest::TempDir> work_;
};

// Closes a Client at the end of a test, on every way out.
struct Closer {
  const Client& c;
  ~Closer() { (void)c.Close(); }
};

}  // namespace vorl::ssh
