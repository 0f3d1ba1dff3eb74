// The step printer for long multi-step operations (server install, update,
// CI-runner install): one line per step, animated on a terminal.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/output.h"

namespace vorl::ui {

/// The step animator's ten frames, one every 1/12 s.
inline constexpr std::string_view kStepFrames[10] = {"⠋", "⠙", "⠹", "⠸", "⠼", "⠴", "⠦", "⠧", "⠇", "⠏"};
inline constexpr std::chrono::nanoseconds kStepFrameInterval{83'333'333};

/// Error texts longer than this many bytes are shortened on a failed step's line.
inline constexpr size_t kMaxStepErrorBytes = 80;

/// A non-negative duration as a step line shows it: "999ms" under a second,
/// "1.5s" under a minute, "2m5s" from then on (all truncated, but seconds
/// rounded to one decimal).
std::string fmtDur(std::chrono::nanoseconds d);

/// An error text shortened for a step line: texts up to 80 bytes whole,
/// longer ones cut to their first 77 bytes plus "..." (moved back to the start
/// of a UTF-8 sequence rather than splitting one).
std::string shortenStepError(std::string_view text);

class Progress {
 public:
  using Action = std::function<core::Status()>;

  /// A printer writing to `out`. `isTTY` (a terminal that can redraw a line)
  /// selects animated steps (unless `verbose`); `logPath` is shown after a
  /// failed step when non-empty.
  Progress(std::string logPath, bool verbose, core::Output& out, bool isTTY);

  /// Prints "\n  <title in bold>\n\n".
  void StartGroup(std::string_view title);

  /// Runs `action` and reports it on one line: "  ✓ name  1.2s" or
  /// "  ✗ name  <short error>" (then the log hint). Plain mode prints
  /// "  · name...\n" first; animated mode (a terminal and not verbose) shows a
  /// spinner line until the action ends. Returns the action's error unchanged.
  /// The action must not print to the same output while animated.
  core::Status RunStep(std::string_view name, const Action& action);

  /// Prints "  · name  (reason)" all muted.
  void SkipStep(std::string_view name, std::string_view reason);

  bool isTTY() const { return isTTY_; }
  bool verbose() const { return verbose_; }
  const std::string& logPath() const { return logPath_; }

  /// The animator's frame interval (1/12 s unless a test shortens it).
  void SetFrameInterval(std::chrono::nanoseconds d) { frameInterval_ = d; }

 private:
  void printResult(std::string_view prefix, std::string_view name, const core::Status& result,
                   std::chrono::steady_clock::time_point start);

  core::Output* out_;
  bool isTTY_;
  bool verbose_;
  std::string logPath_;
  std::chrono::nanoseconds frameInterval_ = kStepFrameInterval;
};

/// A printer on standard output, probed once for being a terminal.
Progress NewProgress(std::string logPath, bool verbose);
/// A printer on `out`, animated when `out`'s standard stream is a terminal
/// that takes cursor movement (plain lines on TERM=dumb).
Progress NewProgress(std::string logPath, bool verbose, core::Output& out);

}  // namespace vorl::ui
