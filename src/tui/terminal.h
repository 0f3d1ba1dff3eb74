// The terminal while a program runs: raw mode, hidden cursor, and the
// signals that must restore it.
#pragma once

#include <memory>
#include <utility>

#include "core/error.h"

namespace vorl::tui {

/// The size of the terminal on `fd` as (columns, rows); (0, 0) when unknown.
std::pair<int, int> TerminalSize(int fd);

/// Holds the terminal for one running program and gives it back on
/// destruction. While it lives:
/// - with raw set, inFd is in raw mode (no echo, no line buffering, no
///   signal keys: Ctrl+C arrives as a key); output processing stays on;
/// - the cursor is hidden on outFd (nothing is written when it is -1: a
///   terminal that takes no cursor movement);
/// - SIGINT, SIGTERM, SIGHUP and SIGQUIT restore the terminal and then get
///   their previous disposition, re-raised (the default ends the process);
/// - SIGWINCH and those signals are reported on SignalFd() as one byte each
///   ('w' for a resize, 'q' for a termination signal the process survived);
/// - std::terminate restores the terminal before aborting.
/// Only one session can live at a time.
class TerminalSession {
 public:
  static core::Result<std::unique_ptr<TerminalSession>> Start(int inFd, int outFd, bool raw);
  ~TerminalSession();
  TerminalSession(const TerminalSession&) = delete;
  TerminalSession& operator=(const TerminalSession&) = delete;

  /// Readable when a signal arrived; read bytes to learn which.
  int SignalFd() const { return sigRead_; }
  /// Gives the terminal back now (idempotent; the destructor calls it).
  void Restore();

 private:
  TerminalSession() = default;
  int sigRead_ = -1;
  bool restored_ = false;
};

}  // namespace vorl::tui
