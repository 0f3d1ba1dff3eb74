// The per-host install and update logs on the workstation: one new file per
// run under <log dir>/servers/<host>/, in which every step, command result
// and streamed output line is written with the local time of day.
//
// Logging never fails a step: write errors are ignored, and a Logger without
// a file (default-constructed, or after Close) writes nothing. Each line is
// produced by one Write(2) to a file opened for appending, so lines written
// from several threads (the two output streams of a command), or by two
// loggers sharing a file, interleave only at line boundaries; the Logger
// itself holds no lock.
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>

#include "core/error.h"
#include "remote/run_step.h"

namespace vorl::remote {

/// <log dir>/servers/<host>, the host text exactly as given (an address with
/// a colon makes a directory with a colon).
core::Result<std::string> ServerLogDir(const std::string& host);

class Logger {
 public:
  /// A logger without a file: every write is skipped.
  Logger() = default;
  /// Takes ownership of `fd` (opened for appending); `path` is what Path()
  /// reports. Used by NewInstallLogger / NewUpdateLogger and tests.
  Logger(int fd, std::string path, bool verbose);
  Logger(Logger&& other) noexcept;
  Logger& operator=(Logger&& other) noexcept;
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;
  /// Closes as Close() does, so a run that fails still gets its trailer.
  ~Logger();

  /// "[STEP] <title>"
  void Step(std::string_view title) const;
  /// "[INFO] " and the formatted text.
  template <class... Args>
  void Info(fmt::format_string<Args...> f, Args&&... args) const {
    Write("[INFO] " + fmt::format(f, std::forward<Args>(args)...));
  }
  /// "  <line>"; with verbose also "  <line>\n" on the echo descriptor
  /// (standard output). Safe to call from several threads at once.
  void Output(std::string_view line) const;
  /// "[DONE] name (duration)" for a result that succeeded; otherwise
  /// "[FAIL] name (duration) exit=N", then "[STDERR] <whole stderr>" when
  /// there is any and "[ERROR] <error>" when there was a transport error.
  void StepResult(const remote::StepResult& r) const;
  /// The log file's path (empty without a file).
  const std::string& Path() const { return path_; }
  /// Writes an empty line and "Finished: <RFC 3339 time>", then closes the
  /// file; harmless when there is none.
  void Close();

  /// Where verbose output lines are echoed (default: standard output).
  void SetEchoFd(int fd) { echoFd_ = fd; }

  /// One line: "HH:MM:SS <text>\n" in local time, in a single write.
  void Write(std::string_view text) const;

 private:
  int fd_ = -1;
  std::string path_;
  bool verbose_ = false;
  int echoFd_ = 1;
};

/// Creates the log directory (0700, with parents) and a new install log
/// "install-YYYY-MM-DDTHHMMSS.log" (0600, appended to when a log of the same
/// second exists), and writes its header. Errors: "creating log directory
/// <dir>: ..." and "creating log file <path>: ...".
core::Result<Logger> NewInstallLogger(const std::string& host, bool verbose);
/// The same for an update log ("update-...", header "=== Vorl Server Update Log ===").
core::Result<Logger> NewUpdateLogger(const std::string& host, bool verbose);

}  // namespace vorl::remote
