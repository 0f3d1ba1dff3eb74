// Inline terminal programs: a model that updates on messages and renders a
// view, driven by a loop that reads keys, runs commands on worker threads and
// redraws only its own lines (no alternate screen).
//
//   class Counter : public tui::Model {
//     int n = 0;
//     tui::Cmds Update(const tui::Msg& m) override {
//       if (auto* k = m.As<tui::KeyMsg>()) {
//         if (k->key.type == tui::KeyType::Enter) return {tui::Quit()};
//         ++n;
//       }
//       return {};
//     }
//     std::string View() const override { return fmt::format("pressed {} keys", n); }
//   };
//   Counter c;
//   VORL_CHECK(tui::Program(c).Run());
#pragma once

#include <any>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/output.h"
#include "tui/keys.h"

namespace vorl::tui {

/// A message: any copyable value. Models look at it with As<T>().
class Msg {
 public:
  Msg() = default;
  template <class T, class = std::enable_if_t<!std::is_same_v<std::decay_t<T>, Msg>>>
  Msg(T&& v) : v_(std::forward<T>(v)) {}  // NOLINT: implicit by design

  template <class T>
  const T* As() const {
    return std::any_cast<T>(&v_);
  }
  template <class T>
  bool Is() const {
    return As<T>() != nullptr;
  }
  bool empty() const { return !v_.has_value(); }

 private:
  std::any v_;
};

/// A key press.
struct KeyMsg {
  Key key;
};
/// The terminal's size: sent once at start and after every resize.
struct WindowSizeMsg {
  int width = 0;
  int height = 0;
};

/// A unit of work the program runs for the model: either a function run on a
/// worker thread that yields exactly one message (an empty Msg is dropped), a
/// timer that yields a message after a delay, or the request to quit.
///
/// A command's function may still be running when the program ends (the
/// program never waits for workers); its message is then dropped. It must
/// therefore capture what it needs by value, never a reference to the model.
class Cmd {
 public:
  Cmd() = default;
  Cmd(std::function<Msg()> fn) : kind_(Kind::Run), fn_(std::move(fn)) {}  // NOLINT: implicit

  bool empty() const { return kind_ == Kind::None; }
  explicit operator bool() const { return !empty(); }

 private:
  friend struct CmdAccess;
  friend Cmd Quit();
  template <class F>
  friend Cmd Tick(std::chrono::nanoseconds d, F fn);
  enum class Kind { None, Run, Tick, Quit };
  Kind kind_ = Kind::None;
  std::function<Msg()> fn_;
  std::chrono::nanoseconds delay_{0};
};
using Cmds = std::vector<Cmd>;

/// Ends the program after the current update (its view is drawn once more).
Cmd Quit();

/// After `d`, delivers fn(time point of the tick). Timers run on the program's
/// loop, so they cost no thread.
template <class F>
Cmd Tick(std::chrono::nanoseconds d, F fn) {
  Cmd c;
  c.kind_ = Cmd::Kind::Tick;
  c.delay_ = d;
  c.fn_ = [fn = std::move(fn)]() -> Msg { return Msg(fn(std::chrono::steady_clock::now())); };
  return c;
}

/// A screen: state, a message handler and a pure view.
class Model {
 public:
  virtual ~Model() = default;
  /// Commands to run at start.
  virtual Cmds Init() { return {}; }
  virtual Cmds Update(const Msg& msg) = 0;
  /// The current screen. Must not change the model; may be called any time
  /// between updates. A trailing newline is ignored.
  virtual std::string View() const = 0;
};

/// The sentinel for "a question needs a terminal"; RequireTerminal's error
/// and Run's error wrap it.
const core::Error& ErrNoTerminal();

/// Fails with "cannot ask a question without a terminal; pass <hint>" (or
/// without the "; pass" part when hint is empty) unless `io` can ask a
/// question: both its input and its output are terminals. Callers name the
/// flag or argument that avoids the question.
core::Status RequireTerminal(std::string_view hint, const core::Output& io = core::Output::Std());

/// Where a running program delivers messages from other threads. Holding one
/// is always safe: after the program ended, Send drops the message.
class Sender {
 public:
  virtual ~Sender() = default;
  virtual void Send(Msg m) = 0;
};

struct ProgramOptions {
  /// The streams the program runs on: keys come from its input, the view is
  /// drawn on its output, and a program that reads keys runs only where
  /// `io` can ask (input and output both terminals). On an output that takes
  /// no cursor movement (TERM=dumb) each changed view is printed below the
  /// last instead of redrawn. Null: the process's standard streams.
  core::Output* io = nullptr;
  /// Read keys. When false (a spinner), the terminal's mode is not changed
  /// and Ctrl+C keeps its usual meaning.
  bool readInput = true;
  /// Named in the no-terminal error: "...; pass <hint>".
  std::string terminalHint;
  /// Tests: when set, the view is written here instead of io and no
  /// terminal is touched (no raw mode, no signal handlers, no tty check).
  /// Keys then come from Send, or are read from testInputFd (a pipe) when it
  /// is >= 0.
  std::function<void(std::string_view)> writer;
  int testInputFd = -1;
  /// The size reported when there is no terminal (writer set); 0 = unknown.
  int width = 0, height = 0;
  /// How long a lone ESC waits for the rest of an escape sequence.
  std::chrono::milliseconds escTimeout = kEscTimeout;
};

/// Runs one model until it quits. Not reusable: construct one per run.
class Program {
 public:
  explicit Program(Model& model, ProgramOptions opts = {});
  ~Program();
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  /// Runs the loop on the calling thread. Fails at once (nothing drawn) when
  /// input is wanted and the streams cannot ask a question. The terminal is
  /// restored on every way out, including SIGINT/SIGTERM/SIGHUP/SIGQUIT (restore, then the
  /// signal's previous disposition is re-raised), an exception from the model
  /// or a command (returned as an error). The last view stays on screen,
  /// followed by a newline when it is not empty.
  core::Status Run();

  /// Delivers a message from any thread, before or during Run; dropped after.
  void Send(Msg m);
  /// A handle for worker threads that may outlive the program.
  std::shared_ptr<Sender> GetSender() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

/// Runs a model without a terminal: no keys are read and its view is
/// discarded. For plain-output paths whose model prints through its own
/// output while driving the same commands and messages as the screen.
core::Status RunHeadless(Model& model);

}  // namespace vorl::tui
