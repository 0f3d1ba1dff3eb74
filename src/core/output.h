// Where command output goes, and where questions are answered. Command code
// never writes to std::cout or probes a file descriptor itself: it gets an
// Output that knows whether each stream is a terminal, so tests can capture
// output, widgets can fall back to plain lines and questions are only asked
// where someone can answer them.
#pragma once

#include <fmt/format.h>

#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace vorl::core {

class Output {
 public:
  using Sink = std::function<void(std::string_view)>;

  /// What a capturing Output reports about its streams (tests).
  struct Streams {
    bool inIsTerminal = false;
    bool outIsTerminal = false;
    bool errIsTerminal = false;
    /// Where keys are read from (a pipe or pseudo-terminal); -1 for none.
    int inFd = -1;
    /// Columns of the output terminal; 0 when unknown.
    int outWidth = 0;
    /// The terminal takes no cursor movement (TERM=dumb).
    bool dumb = false;
  };

  /// Reads from `inFd` and writes to `outFd` and `errFd`; whether each is a
  /// terminal, and TERM, are probed once.
  Output(int inFd, int outFd, int errFd);
  /// The same without an input stream: no question can be asked.
  Output(int outFd, int errFd) : Output(-1, outFd, errFd) {}
  /// Captures into sinks (tests); terminal-ness is as given, and there is no
  /// input.
  Output(Sink out, Sink err, bool outIsTerminal = false, bool errIsTerminal = false);
  /// Captures into sinks, with every stream property as given.
  Output(Sink out, Sink err, const Streams& streams);

  /// The process's standard input, output and error.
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

  bool InIsTerminal() const { return inTTY_; }
  bool OutIsTerminal() const { return outTTY_; }
  bool ErrIsTerminal() const { return errTTY_; }
  /// A question can be asked: both input and output are terminals. With
  /// either redirected a picker would be drawn into a file or wait for keys
  /// nobody types, so callers fail at once and name what to pass instead.
  bool CanAsk() const { return inTTY_ && outTTY_; }
  /// Output is a terminal that takes cursor movement, so spinners may
  /// animate and views redraw in place. False for TERM=dumb, where progress
  /// is shown as plain lines instead.
  bool OutCanRedraw() const { return outTTY_ && !dumb_; }
  /// Columns of the output terminal now (it can be resized); 0 when output
  /// is not a terminal or its size is unknown.
  int OutWidth() const;

  int InFd() const { return inFd_; }    // -1 when there is no input
  int OutFd() const { return outFd_; }  // -1 when capturing
  int ErrFd() const { return errFd_; }

 private:
  Sink out_, err_;
  int inFd_ = -1, outFd_ = -1, errFd_ = -1;
  bool inTTY_ = false, outTTY_ = false, errTTY_ = false;
  bool dumb_ = false;
  int fixedWidth_ = 0;  // capturing only
  std::mutex mu_;
};

/// Writes all of `s` to `fd`, retrying on EINTR and short writes; errors are
/// ignored (output errors never fail a command).
void WriteAll(int fd, std::string_view s);

}  // namespace vorl::core
