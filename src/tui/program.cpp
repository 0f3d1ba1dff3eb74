/*
 * Runs a model as an event loop on the calling thread: Run picks the streams and starts the
 * terminal session, then Loop alternates between delivering messages, drawing and waiting in poll.
 * Keys, resizes, timer results and worker results go through Deliver, which passes them to Update
 * and hands the returned commands to Process. Worker threads reach the loop only through the
 * Mailbox, whose queue sits behind a mutex and whose pipe wakes poll; timers and renderer stay on
 * the loop thread and need no lock. Quitting is a flag checked between steps, after which Run
 * draws the last view and restores the terminal.
 */
#include "tui/program.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>

#include "core/output.h"
#include "core/signals.h"
#include "tui/render.h"
#include "tui/terminal.h"

namespace vorl::tui {

struct CmdAccess {
  static Cmd::Kind KindOf(const Cmd& c) { return c.kind_; }
  static std::function<Msg()>& Fn(Cmd& c) { return c.fn_; }
  static std::chrono::nanoseconds Delay(const Cmd& c) { return c.delay_; }
  using Kind = Cmd::Kind;
};

Cmd Quit() {
  Cmd c;
  c.kind_ = Cmd::Kind::Quit;
  return c;
}

const core::Error& ErrNoTerminal() {
  static const core::Error e = core::Error::Sentinel("cannot ask a question without a terminal");
  return e;
}

namespace {

core::Error NoTerminalError(std::string_view hint) {
  if (hint.empty()) return ErrNoTerminal();
  return core::Error(fmt::format("{}; pass {}", ErrNoTerminal().message(), hint), ErrNoTerminal());
}

// A worker's command threw: the program ends with this as its error.
struct CommandFailedMsg {
  std::string what;
};

// The queue between worker threads and the loop. Shared with every worker,
// so it outlives the program when a worker is still running.
class Mailbox final : public Sender {
 public:
  Mailbox() {
    int fds[2];
    // Both ends are non-blocking: Send writes while holding mu and must not stall on a full pipe,
    // and Drain reads until the pipe is empty, where a blocking read would hang the loop.
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
      wakeRead = fds[0];
      wakeWrite = fds[1];
    }
  }
  ~Mailbox() override {
    if (wakeRead >= 0) close(wakeRead);
    if (wakeWrite >= 0) close(wakeWrite);
  }
  void Send(Msg m) override {
    std::lock_guard lk(mu);
    if (closed || m.empty()) return;
    q.push_back(std::move(m));
    if (wakeWrite >= 0) {
      char c = 'm';
      ssize_t r = write(wakeWrite, &c, 1);  // a full pipe already means "wake up"
      (void)r;
    }
  }
  /// Wakes the loop without a message.
  void Wake() {
    std::lock_guard lk(mu);
    if (closed || wakeWrite < 0) return;
    char c = 'w';
    ssize_t r = write(wakeWrite, &c, 1);
    (void)r;
  }
  std::deque<Msg> Take() {
    std::lock_guard lk(mu);
    std::deque<Msg> out;
    // The swap lets the loop deliver after mu is released, so an Update that calls Send does not
    // deadlock.
    out.swap(q);
    return out;
  }
  void Close() {
    std::lock_guard lk(mu);
    closed = true;
    q.clear();
  }
  // The loop drains first and takes the queue afterwards. Send queues before it writes, so a
  // message that comes after the drain leaves a byte behind and the next poll returns at once;
  // taking first could swallow the wake-up of a message still queued.
  void Drain() const {
    char buf[256];
    while (wakeRead >= 0 && read(wakeRead, buf, sizeof buf) > 0) {
    }
  }

  int wakeRead = -1, wakeWrite = -1;

 private:
  std::mutex mu;
  std::deque<Msg> q;
  bool closed = false;
};

}  // namespace

core::Status RequireTerminal(std::string_view hint, const core::Output& io) {
  if (io.CanAsk()) return core::Ok();
  return core::Fail(NoTerminalError(hint));
}

struct Program::Impl {
  Model& model;
  ProgramOptions opts;
  std::shared_ptr<Mailbox> mailbox = std::make_shared<Mailbox>();
  bool started = false;

  // Loop state.
  using Clock = std::chrono::steady_clock;
  struct Timer {
    Clock::time_point due;
    std::function<Msg()> fn;
  };
  std::vector<Timer> timers;
  bool quit = false;
  std::optional<core::Error> failure;
  InlineRenderer renderer;
  KeyDecoder decoder;
  std::optional<Clock::time_point> escDue;
  std::function<void(std::string_view)> write;
  int outFd = -1;  // the terminal whose size the view gets; -1 = none

  Impl(Model& m, ProgramOptions o) : model(m), opts(std::move(o)) {}

  // Starts commands in list order and stops at a quit, so for {Quit(), Tick(...)} the timer is
  // never set.
  void Process(Cmds cmds) {
    for (auto& c : cmds) {
      if (quit) return;
      using K = CmdAccess::Kind;
      switch (CmdAccess::KindOf(c)) {
        case K::None:
          break;
        case K::Quit:
          quit = true;
          break;
        case K::Tick:
          timers.push_back({Clock::now() + CmdAccess::Delay(c), std::move(CmdAccess::Fn(c))});
          break;
        case K::Run: {
          // The thread is detached and may outlive the Impl, so it holds its own share of the
          // mailbox and the moved function instead of capturing this.
          std::thread([mb = mailbox, fn = std::move(CmdAccess::Fn(c))]() mutable {
            Msg m;
            // An exception leaving a thread's function would end the whole process, so it is
            // turned into a message that Deliver makes the run's error.
            try {
              m = fn();
            } catch (const std::exception& e) {
              m = CommandFailedMsg{e.what()};
            } catch (...) {
              m = CommandFailedMsg{"unknown exception"};
            }
            // What the command captured (an API client and its connections,
            // say) is released before the message is handed over: once the
            // loop has the message, nothing of the command is still running,
            // even while the process exits after Run.
            fn = nullptr;
            mb->Send(std::move(m));
          }).detach();
          break;
        }
      }
    }
  }

  void Deliver(const Msg& m) {
    if (quit) return;
    if (auto* f = m.As<CommandFailedMsg>()) {
      failure = core::NewError("terminal program command failed: {}", f->what);
      quit = true;
      return;
    }
    Process(model.Update(m));
  }

  void Draw() {
    std::string out = renderer.Render(model.View());
    if (!out.empty()) write(out);
  }

  void FireTimers() {
    auto now = Clock::now();
    // Timers due now, in the order they were set.
    std::vector<Timer> due;
    // Due timers leave the list before any of them runs, because Deliver may add timers and
    // invalidate the iterators. A zero-delay timer set by one of them therefore waits for the next
    // pass, and input gets its turn in between.
    for (auto it = timers.begin(); it != timers.end();) {
      if (it->due <= now) {
        due.push_back(std::move(*it));
        it = timers.erase(it);
      } else {
        ++it;
      }
    }
    for (auto& t : due) {
      Msg m = t.fn();
      if (!m.empty()) Deliver(m);
    }
  }

  int PollTimeoutMs() const {
    std::optional<Clock::time_point> next = escDue;
    for (auto& t : timers)
      if (!next || t.due < *next) next = t.due;
    if (!next) return -1;
    // Rounds up so that poll does not wake just before the deadline and spin: 1.2 ms becomes 2. An
    // overdue timer gives 0, and one ten minutes away gives 60000, after which the loop works out
    // the wait again.
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(*next - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(ms, 0, 60'000));
  }

  void HandleKeys(const std::vector<Key>& keys) {
    for (const auto& k : keys) Deliver(KeyMsg{k});
  }

  core::Status Loop(int inFd, int sigFd) {
    Process(model.Init());
    auto [w, h] = std::pair{opts.width, opts.height};
    // With a writer the size comes from the options, otherwise from the output, or from the input
    // when the output reports none. The renderer needs the width before the first frame, since it
    // counts wrapped rows with it.
    if (!opts.writer) std::tie(w, h) = TerminalSize(outFd);
    if (w == 0 && !opts.writer && inFd >= 0) std::tie(w, h) = TerminalSize(inFd);
    renderer.SetWidth(w);
    if (w > 0) Deliver(WindowSizeMsg{w, h});
    if (!quit) Draw();  // the first frame appears before any input
    bool inputOpen = inFd >= 0;
    // An interrupt of the running command (a termination request, or Ctrl+C
    // between two questions) ends the program as Ctrl+C in it would.
    const core::Context interrupt = core::InterruptContext();
    auto onInterrupt = interrupt.OnDone([mb = mailbox] { mb->Wake(); });
    while (true) {
      if (interrupt.Done() && !opts.writer) return core::Fail("interrupted");
      // Messages that gathered during the wait are delivered before a single Draw, so a burst
      // costs one frame.
      for (auto& m : mailbox->Take()) Deliver(m);
      if (quit) break;
      Draw();

      pollfd fds[3];
      nfds_t n = 0;
      fds[n++] = {mailbox->wakeRead, POLLIN, 0};
      int inIdx = -1, sigIdx = -1;
      if (inputOpen) {
        inIdx = static_cast<int>(n);
        fds[n++] = {inFd, POLLIN, 0};
      }
      if (sigFd >= 0) {
        sigIdx = static_cast<int>(n);
        fds[n++] = {sigFd, POLLIN, 0};
      }
      int r = poll(fds, n, PollTimeoutMs());
      if (r < 0 && errno != EINTR)
        return core::Fail(core::NewError("waiting for input: {}", std::strerror(errno)));
      if (r > 0 && (fds[0].revents & POLLIN)) mailbox->Drain();
      if (r > 0 && sigIdx >= 0 && fds[sigIdx].revents) {
        char buf[64];
        ssize_t got;
        bool resized = false, interrupted = false;
        // Empties the pipe, so several resizes since the last pass become one WindowSizeMsg with
        // the latest size.
        while ((got = read(sigFd, buf, sizeof buf)) > 0)
          for (ssize_t i = 0; i < got; ++i) (buf[i] == 'w' ? resized : interrupted) = true;
        if (interrupted) return core::Fail("interrupted");
        if (resized) {
          auto [cw, ch] = TerminalSize(outFd);
          if (cw == 0 && inFd >= 0) std::tie(cw, ch) = TerminalSize(inFd);
          renderer.SetWidth(cw);
          Deliver(WindowSizeMsg{cw, ch});
        }
      }
      if (r > 0 && inIdx >= 0 && fds[inIdx].revents) {
        char buf[1024];
        ssize_t got = read(inFd, buf, sizeof buf);
        if (got < 0 && errno != EINTR && errno != EAGAIN)
          return core::Fail(core::NewError("reading terminal input: {}", std::strerror(errno)));
        // Zero bytes means end of input. A hang-up without POLLIN counts as well, since poll would
        // keep reporting it at once and the loop would spin.
        if (got == 0 ||
            (got < 0 && (fds[inIdx].revents & (POLLHUP | POLLERR)) && !(fds[inIdx].revents & POLLIN))) {
          // No more keys can come, so nothing can end the program.
          HandleKeys(decoder.Flush());
          // The flush may have delivered a held-back key that made the model quit; only without
          // that is closed input an error.
          if (!quit) return core::Fail("terminal input closed");
          inputOpen = false;
        } else if (got > 0) {
          HandleKeys(decoder.Feed(std::string_view(buf, static_cast<size_t>(got))));
          // New bytes cancel the old deadline; one is set again, counted from now, only while the
          // decoder still holds an unfinished sequence.
          escDue.reset();
          if (decoder.Pending()) escDue = Clock::now() + opts.escTimeout;
        }
      }
      if (escDue && Clock::now() >= *escDue) {
        escDue.reset();
        HandleKeys(decoder.Flush());
      }
      FireTimers();
      if (quit) break;
    }
    if (failure) return core::Fail(*failure);
    return core::Ok();
  }
};

Program::Program(Model& model, ProgramOptions opts) : impl_(std::make_unique<Impl>(model, std::move(opts))) {}

core::Status RunHeadless(Model& model) {
  ProgramOptions opts;
  opts.readInput = false;
  // A set writer makes Run skip the terminal check and the session. Width stays 0, so the model
  // gets no WindowSizeMsg at the start.
  opts.writer = [](std::string_view) {};
  return Program(model, std::move(opts)).Run();
}
// Also covers a program that never ran. Handles from GetSender keep the mailbox alive, but what
// they send from now on is dropped.
Program::~Program() { impl_->mailbox->Close(); }

void Program::Send(Msg m) { impl_->mailbox->Send(std::move(m)); }
std::shared_ptr<Sender> Program::GetSender() const { return impl_->mailbox; }

core::Status Program::Run() {
  Impl& d = *impl_;
  if (d.started) return core::Fail("terminal program already ran");
  d.started = true;
  std::unique_ptr<TerminalSession> session;
  int inFd = -1;
  if (d.opts.writer) {
    d.write = d.opts.writer;
    if (d.opts.readInput) inFd = d.opts.testInputFd;
  } else {
    core::Output& io = d.opts.io ? *d.opts.io : core::Output::Std();
    if (d.opts.readInput) {
      if (!io.CanAsk()) {
        d.mailbox->Close();
        return core::Fail(NoTerminalError(d.opts.terminalHint));
      }
      inFd = io.InFd();
    }
    // Without cursor movement the cursor is neither hidden nor moved.
    const bool redraw = io.OutCanRedraw();
    d.renderer.SetAppendOnly(!redraw);
    auto s = TerminalSession::Start(inFd, redraw ? io.OutFd() : -1, d.opts.readInput);
    if (!s) {
      d.mailbox->Close();
      return core::Fail(s.error());
    }
    session = std::move(*s);
    d.outFd = io.OutIsTerminal() ? io.OutFd() : -1;
    d.write = [&io](std::string_view b) { io.Print(b); };
  }

  core::Status st;
  try {
    st = d.Loop(inFd, session ? session->SignalFd() : -1);
  } catch (const std::exception& e) {
    st = core::Fail(core::NewError("terminal program failed: {}", e.what()));
  } catch (...) {
    st = core::Fail("terminal program failed");
  }
  d.mailbox->Close();
  // Loop leaves without drawing once quit is set, so this shows what the last update changed; an
  // unchanged view writes nothing.
  try {
    d.Draw();
  } catch (...) {
    // The view already failed once; leave what is on screen.
  }
  d.write(d.renderer.Finish());
  if (session) session->Restore();
  return st;
}

}  // namespace vorl::tui
