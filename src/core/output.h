// Where command output goes. Command code never writes to std::cout directly:
// it gets an Output that knows whether each stream is a terminal, so tests can
// capture output and widgets can fall back to plain lines.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace vorl::core {

class Output {
 public:
  using Sink = std::function<void(std::string_view)>;

  /// Writes to the given file descriptors; terminal-ness is probed once.
  Output(int outFd, int errFd);
  /// Captures into sinks (tests); terminal-ness is as given.
  Output(Sink out, Sink err, bool outIsTerminal = false, bool errIsTerminal = false);

  /// The process's standard output and standard error.
  static Output& Std();

  void Print(std::string_view s);
  void Error(std::string_view s);
  template <class... Args>
  void Printf(fmt::format_string<Args...> f, Args&&... args) {
    Print(fmt::format(f, std::forward<Args>(args)...));
  }
  template <class... Args>
  void Errorf(fmt::format_string<Args...> f, Args&&... args) {
    Error(fmt::format(f, std::forward<Args>(args)...));
  }

  bool OutIsTerminal() const { return outTTY_; }
  bool ErrIsTerminal() const { return errTTY_; }
  int OutFd() const { return outFd_; }  // -1 when capturing
  int ErrFd() const { return errFd_; }

 private:
  Sink out_, err_;
  int outFd_ = -1, errFd_ = -1;
  bool outTTY_ = false, errTTY_ = false;
  std::mutex mu_;
};

/// Writes all of `s` to `fd`, retrying on EINTR and short writes; errors are
/// ignored (output errors never fail a command).
void WriteAll(int fd, std::string_view s);

}  // namespace vorl::core
