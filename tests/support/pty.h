// Running a command under a pseudo-terminal, for tests of interactive
// screens: spawn with a given window size and environment, type keys, wait
// for text to appear, collect the exit status.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorl::testsupport {

/// `s` without terminal escape sequences (CSI, OSC, two-byte ESC) and
/// without carriage returns.
std::string StripEscapes(std::string_view s);

/// The current environment with `overrides` applied (an empty value
/// removes the variable), as "NAME=value" strings.
std::vector<std::string> EnvWith(const std::map<std::string, std::string>& overrides);

struct PtyOptions {
  std::vector<std::string> argv;  ///< argv[0] is the program (path or looked up on PATH)
  std::vector<std::string> env;   ///< the whole environment; empty = inherit
  int rows = 24, cols = 80;
  std::string cwd;  ///< empty = inherit
};

/// A child process on the slave side of a new pseudo-terminal (its
/// controlling terminal, stdin, stdout and stderr). The destructor kills it
/// (SIGKILL) when still running and reaps it.
class PtyProcess {
 public:
  /// Starts the command; throws std::runtime_error when it cannot.
  explicit PtyProcess(const PtyOptions& opts);
  ~PtyProcess();
  PtyProcess(const PtyProcess&) = delete;
  PtyProcess& operator=(const PtyProcess&) = delete;

  /// Types `bytes` (keys as a terminal sends them: "\r" Enter, "\x1b[B" down,
  /// "\x03" Ctrl+C).
  void Write(std::string_view bytes);
  /// Reads until `text` appears in the escape-stripped output received so
  /// far (from the start of the output, or after `Mark()` when set), or
  /// until the timeout or end of output. True when it appeared.
  bool WaitFor(std::string_view text, std::chrono::milliseconds timeout = std::chrono::seconds(20));
  /// Later WaitFor calls only look at output received after this point.
  void Mark();
  /// Everything received so far, raw.
  const std::string& Output() const { return out_; }
  /// Everything received so far without escapes.
  std::string Text() const { return StripEscapes(out_); }
  /// Changes the window size (the child gets SIGWINCH).
  void Resize(int rows, int cols);
  /// Sends a signal to the child.
  void Signal(int sig);
  /// Waits for the child to end, reading its remaining output. The exit
  /// status, 128 + signal number when killed by a signal, or nullopt on
  /// timeout.
  std::optional<int> Wait(std::chrono::milliseconds timeout = std::chrono::seconds(20));

  pid_t Pid() const { return pid_; }
  int MasterFd() const { return master_; }

 private:
  /// Reads what is available within `timeout`; false at end of output.
  bool ReadSome(std::chrono::milliseconds timeout);
  pid_t pid_ = -1;
  int master_ = -1;
  std::string out_;
  size_t mark_ = 0;
  bool eof_ = false;
  std::optional<int> status_;
};

}  // namespace vorl::testsupport
