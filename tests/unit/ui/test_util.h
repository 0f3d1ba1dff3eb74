// Helpers for the ui tests: a pseudo-terminal pair, scoped environment
// variables and colour mode, and a thread-safe capturing Output.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>

#include "core/output.h"
#include "ui/style.h"

namespace vorl::ui::testutil {

/// A pseudo-terminal: `slave` is a terminal fd, `master` reads what was written.
struct Pty {
  int master = -1, slave = -1;
  Pty() {
    master = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return;
    const char* name = ::ptsname(master);
    if (name) slave = ::open(name, O_RDWR | O_NOCTTY);
  }
  ~Pty() {
    if (slave >= 0) ::close(slave);
    if (master >= 0) ::close(master);
  }
  bool ok() const { return master >= 0 && slave >= 0; }
  /// Everything readable from the master side now (waits briefly for data).
  std::string Drain() {
    std::string out;
    char buf[4096];
    while (true) {
      pollfd p{master, POLLIN, 0};
      if (::poll(&p, 1, out.empty() ? 1000 : 50) <= 0) break;
      ssize_t n = ::read(master, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }
};

/// Sets (or with nullopt unsets) an environment variable for a scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

/// Forces a colour mode for a scope and goes back to plain text afterwards.
class ScopedColorMode {
 public:
  explicit ScopedColorMode(ColorMode m) { SetColorMode(m); }
  ~ScopedColorMode() { SetColorMode(ColorMode::None); }
};

/// An Output whose standard stream is captured (safe against the animator
/// thread writing concurrently).
class Capture {
 public:
  explicit Capture(bool isTerminal = false)
      : out_([this](std::string_view s) { Append(s); }, [this](std::string_view s) { AppendErr(s); },
             isTerminal, isTerminal) {}
  /// Streams with exactly these properties (TERM=dumb, a width, input).
  explicit Capture(const core::Output::Streams& streams)
      : out_([this](std::string_view s) { Append(s); }, [this](std::string_view s) { AppendErr(s); },
             streams) {}
  core::Output& out() { return out_; }
  std::string text() {
    std::lock_guard l(mu_);
    return text_;
  }
  std::string err() {
    std::lock_guard l(mu_);
    return err_;
  }
  size_t writes() {
    std::lock_guard l(mu_);
    return writes_;
  }

 private:
  void Append(std::string_view s) {
    std::lock_guard l(mu_);
    text_ += s;
    ++writes_;
  }
  void AppendErr(std::string_view s) {
    std::lock_guard l(mu_);
    err_ += s;
  }
  std::mutex mu_;
  std::string text_, err_;
  size_t writes_ = 0;
  core::Output out_;
};

}  // namespace vorl::ui::testutil
