/*
 * Turns asynchronous signals into queue entries that ordinary threads can wait for. The handler
 * writes the signal number as one byte to a pipe; a single dispatcher thread reads it and appends
 * it to the queue of each subscriber that asked for it, where waiting threads wake up. A
 * process-wide registry counts the subscriptions per signal, installing the handler for the first
 * and restoring the old disposition after the last. A separate handler for fatal signals unlinks
 * registered files and lets the process die. Locks nest in one order: slot mutex, registry mutex,
 * subscriber mutex.
 */
#include "core/signals.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>

namespace vorl::core {

namespace detail {

// Shared between the registry, the subscription and watcher threads, so it lives until the last of
// them lets go. mu guards queue and closed.
struct SignalSubscriber {
  std::set<int> signals;  // immutable after creation
  std::mutex mu;
  std::condition_variable cv;
  std::deque<int> queue;
  bool closed = false;
};

}  // namespace detail

namespace {

using detail::SignalSubscriber;

constexpr size_t kMaxQueued = 256;  // beyond this a flood of signals is dropped

// Stays -1 until StartLocked has made the pipe; atomic because the handler reads it without a
// lock.
std::atomic<int> g_pipe_write{-1};

void OnSignal(int sig) {
  // The handler can interrupt code between a failed call and its look at errno, so write must not
  // leave its own value there.
  int saved = errno;
  unsigned char b = static_cast<unsigned char>(sig);
  int fd = g_pipe_write.load(std::memory_order_relaxed);
  if (fd >= 0) [[maybe_unused]]
    auto n = ::write(fd, &b, 1);
  errno = saved;
}

// Files to remove when a signal ends the process (see RemoveFileOnFatalSignal).
// Plain arrays: the handler may only read memory and call unlink.
constexpr int kFatalSlots = 8;
constexpr size_t kFatalPathMax = 4096;
char g_fatal_paths[kFatalSlots][kFatalPathMax];
// The flag publishes the slot: it is set with release after the path is copied, so a handler that
// loads it with acquire sees the complete path.
std::atomic<bool> g_fatal_used[kFatalSlots];
// SIGQUIT too: by default it ends the process just the same (and would dump core).
constexpr int kFatalSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

void OnFatalSignal(int sig) {
  for (int i = 0; i < kFatalSlots; ++i)
    if (g_fatal_used[i].load(std::memory_order_acquire)) ::unlink(g_fatal_paths[i]);
  // SA_RESETHAND has restored the default action; the signal, blocked while
  // this handler runs, ends the process as soon as it returns.
  ::raise(sig);
}

// Process-wide state; never destroyed so that handlers and the dispatcher
// stay valid during exit.
class Registry {
 public:
  static Registry& Get() {
    static Registry* r = new Registry();
    return *r;
  }

  Status Add(const std::shared_ptr<SignalSubscriber>& sub) {
    std::lock_guard l(mu_);
    // The pipe has to exist before a handler goes in, or OnSignal would find -1 and drop the
    // signal.
    VORL_CHECK(StartLocked());
    std::vector<int> installed;
    for (int sig : sub->signals) {
      // Only the first subscription saves the old disposition; a second save would store OnSignal
      // itself and lose the original.
      if (counts_[sig]++ > 0) continue;
      struct sigaction sa {};
      sa.sa_handler = OnSignal;
      sigemptyset(&sa.sa_mask);
      sa.sa_flags = SA_RESTART;
      if (::sigaction(sig, &sa, &saved_[sig]) != 0) {
        int e = errno;
        --counts_[sig];
        for (int s : installed)
          if (--counts_[s] == 0) ::sigaction(s, &saved_[s], nullptr);
        return Fail(NewError("signal {}: {}", sig, std::strerror(e)));
      }
      installed.push_back(sig);
    }
    // Signals caught since the handlers went in still arrive: Dispatch needs mu_ before it walks
    // subs_, so it waits until this subscriber is listed.
    subs_.insert(sub);
    return Ok();
  }

  // Puts OnFatalSignal in place of the default action of the fatal signals:
  // now when nothing subscribes to one, else as the disposition the last
  // subscription restores. Ignored or otherwise handled signals stay so.
  void CoverFatalSignals() {
    std::lock_guard l(mu_);
    for (int sig : kFatalSignals) {
      struct sigaction current {};
      // While subscribed, the live disposition is OnSignal; the one that counts is what the last
      // Remove will put back.
      if (counts_[sig] > 0)
        current = saved_[sig];
      else if (::sigaction(sig, nullptr, &current) != 0)
        continue;
      // SA_SIGINFO means the other handler member is in use, so it is tested first. A repeated
      // call stops here too, as OnFatalSignal is not SIG_DFL.
      if ((current.sa_flags & SA_SIGINFO) || current.sa_handler != SIG_DFL) continue;
      struct sigaction sa {};
      sa.sa_handler = OnFatalSignal;
      sigemptyset(&sa.sa_mask);
      sa.sa_flags = SA_RESETHAND;
      if (counts_[sig] > 0)
        saved_[sig] = sa;
      else
        ::sigaction(sig, &sa, nullptr);
    }
  }

  void Remove(const std::shared_ptr<SignalSubscriber>& sub) {
    std::lock_guard l(mu_);
    // Removing a subscriber that is not listed changes nothing, so its counts cannot drop twice.
    if (!subs_.erase(sub)) return;
    for (int sig : sub->signals)
      if (--counts_[sig] == 0) ::sigaction(sig, &saved_[sig], nullptr);
  }

 private:
  Status StartLocked() {
    if (started_) return Ok();
    int fds[2];
    // Non-blocking, so that a full pipe loses a signal instead of hanging the handler;
    // close-on-exec keeps both ends out of programs the process starts.
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0)
      return Fail(NewError("signal pipe: {}", std::strerror(errno)));
    read_fd_ = fds[0];
    g_pipe_write.store(fds[1]);
    std::thread([this] { Dispatch(); }).detach();
    started_ = true;
    return Ok();
  }

  void Dispatch() {
    for (;;) {
      struct pollfd pfd {
        read_fd_, POLLIN, 0
      };
      // Waits without a timeout; an interrupted poll simply starts over.
      if (::poll(&pfd, 1, -1) < 0) continue;
      unsigned char buf[64];
      ssize_t n = ::read(read_fd_, buf, sizeof buf);
      if (n <= 0) continue;
      std::lock_guard l(mu_);
      // Each byte is one signal, so a single read can carry up to 64 of them, handled in arrival
      // order.
      for (ssize_t i = 0; i < n; ++i) {
        for (const auto& sub : subs_) {
          if (!sub->signals.count(buf[i])) continue;
          {
            std::lock_guard sl(sub->mu);
            if (sub->queue.size() < kMaxQueued) sub->queue.push_back(buf[i]);
          }
          sub->cv.notify_all();
        }
      }
    }
  }

  // Guards the members below, except that Dispatch reads read_fd_ without it: that is set before
  // the thread starts and stays fixed.
  std::mutex mu_;
  bool started_ = false;
  int read_fd_ = -1;
  // Live subscriptions per signal number; saved_ holds a disposition to restore only while the
  // count is above zero.
  int counts_[NSIG] = {};
  struct sigaction saved_[NSIG] = {};
  std::set<std::shared_ptr<SignalSubscriber>> subs_;
};

}  // namespace

Result<SignalSubscription> SignalSubscription::Subscribe(std::vector<int> signals) {
  auto sub = std::make_shared<SignalSubscriber>();
  for (int sig : signals) {
    if (sig <= 0 || sig >= NSIG || sig == SIGKILL || sig == SIGSTOP)
      return Fail(NewError("signal {}: cannot be caught", sig));
    // The set merges duplicates, so {SIGINT, SIGINT} counts once in Add and once in Remove.
    sub->signals.insert(sig);
  }
  VORL_CHECK(Registry::Get().Add(sub));
  SignalSubscription s;
  s.sub_ = std::move(sub);
  return s;
}

SignalSubscription& SignalSubscription::operator=(SignalSubscription&& other) noexcept {
  if (this != &other) {
    // The old subscription must be given up first, or its counts would keep the handlers installed
    // with nobody left to remove them.
    Close();
    sub_ = std::move(other.sub_);
  }
  return *this;
}

void SignalSubscription::Close() {
  if (!sub_) return;
  // Unlisting comes first: once Remove returns, Dispatch can add nothing more to this queue.
  Registry::Get().Remove(sub_);
  {
    std::lock_guard l(sub_->mu);
    sub_->closed = true;
  }
  sub_->cv.notify_all();
  sub_.reset();
}

std::optional<int> SignalSubscription::TryNext() const {
  if (!sub_) return std::nullopt;
  std::lock_guard l(sub_->mu);
  if (sub_->queue.empty()) return std::nullopt;
  int sig = sub_->queue.front();
  sub_->queue.pop_front();
  return sig;
}

namespace {

// Waits for the next queued signal, the subscription closing or `ctx`
// ending. The predicate must not call ctx.Done(): that may end the context
// and run the callback below, which takes the lock already held here.
std::optional<int> WaitNext(const std::shared_ptr<SignalSubscriber>& sub, const Context& ctx) {
  // Held by both the waiter and the callback, so the flag exists for as long as either can touch
  // it.
  auto ended = std::make_shared<bool>(false);  // guarded by sub->mu
  auto reg = ctx.OnDone([sub, ended] {
    {
      std::lock_guard l(sub->mu);
      *ended = true;
    }
    sub->cv.notify_all();
  });
  std::unique_lock l(sub->mu);
  sub->cv.wait(l, [&] { return !sub->queue.empty() || sub->closed || *ended; });
  // A queued signal wins over closing or ending: nullopt is returned only when the queue is empty,
  // so signals received earlier are still handed out.
  if (sub->queue.empty()) return std::nullopt;
  int sig = sub->queue.front();
  sub->queue.pop_front();
  return sig;
}

}  // namespace

std::optional<int> SignalSubscription::Next(const Context& ctx) const {
  if (!sub_) return std::nullopt;
  return WaitNext(sub_, ctx);
}

std::optional<int> SignalSubscription::NextFor(std::chrono::nanoseconds timeout) const {
  // The timeout becomes a context deadline, so the wait itself is the same as in Next.
  auto [ctx, cancel] = WithTimeout(Context(), timeout);
  auto sig = Next(ctx);
  cancel();
  return sig;
}

namespace {
std::mutex g_fatal_mu;  // serialises changes to the slots
}  // namespace

bool RemoveFileOnFatalSignal(const std::string& path) {
  // The terminating NUL must fit as well, so the longest accepted path has 4095 bytes.
  if (path.empty() || path.size() >= kFatalPathMax) return false;
  std::lock_guard l(g_fatal_mu);
  for (int i = 0; i < kFatalSlots; ++i) {
    if (g_fatal_used[i].load(std::memory_order_relaxed)) continue;
    std::memcpy(g_fatal_paths[i], path.c_str(), path.size() + 1);
    g_fatal_used[i].store(true, std::memory_order_release);
    // Called after the slot is published, so a fatal signal caught by the new handler already
    // finds this path.
    Registry::Get().CoverFatalSignals();
    return true;
  }
  return false;
}

void KeepFileOnFatalSignal(const std::string& path) {
  std::lock_guard l(g_fatal_mu);
  // A path registered twice occupies two slots, and both are released. The handler stays
  // installed; with no slot in use it only re-raises the signal.
  for (int i = 0; i < kFatalSlots; ++i)
    if (g_fatal_used[i].load(std::memory_order_acquire) && path == g_fatal_paths[i])
      g_fatal_used[i].store(false, std::memory_order_release);
}

// Takes no lock, so it cannot stall behind a thread that is changing the slots. The slots stay
// marked as used.
void RemoveFatalSignalFilesNow() {
  for (int i = 0; i < kFatalSlots; ++i)
    if (g_fatal_used[i].load(std::memory_order_acquire)) ::unlink(g_fatal_paths[i]);
}

namespace {
std::mutex g_interrupt_mu;
Context g_interrupt;  // guarded by g_interrupt_mu
}  // namespace

Context InterruptContext() {
  std::lock_guard l(g_interrupt_mu);
  return g_interrupt;
}

void SetInterruptContext(Context ctx) {
  std::lock_guard l(g_interrupt_mu);
  g_interrupt = std::move(ctx);
}

Result<std::unique_ptr<InterruptScope>> InterruptScope::Start(std::function<void()> onForcedExit) {
  std::unique_ptr<InterruptScope> s(new InterruptScope());
  auto [ctx, cancel] = WithCancel(Context::Background());
  s->ctx_ = ctx;
  s->cancel_ = cancel;
  // std::function needs a copyable callable and an atomic cannot be copied, hence the shared
  // pointer.
  auto count = std::make_shared<std::atomic<int>>(0);
  s->watcher_ = VORL_TRY(SignalWatcher::Start({SIGINT, SIGTERM, SIGHUP},
                                              [cancel, count, onForcedExit = std::move(onForcedExit)](int) {
                                                // Runs on the watcher's thread, not in a signal
                                                // handler, so it may lock and allocate. With Ctrl+C
                                                // pressed twice, the first call sees 0 and cancels;
                                                // the second sees 1 and exits.
                                                if (count->fetch_add(1) == 0) {
                                                  cancel();
                                                  return;
                                                }
                                                if (onForcedExit) onForcedExit();
                                                RemoveFatalSignalFilesNow();
                                                // _Exit skips destructors and atexit functions,
                                                // which is why the files are removed explicitly just
                                                // before.
                                                std::_Exit(1);
                                              }));
  // Published only once the watcher runs, so a failed start leaves the previous context in place.
  SetInterruptContext(ctx);
  return s;
}

InterruptScope::~InterruptScope() {
  // Stopping the watcher first joins its thread when called from another one, so no callback is
  // running when the context is replaced.
  watcher_.reset();
  SetInterruptContext(Context::Background());
}

Result<std::unique_ptr<SignalWatcher>> SignalWatcher::Start(std::vector<int> signals,
                                                            std::function<void(int)> fn) {
  auto sub = VORL_TRY(SignalSubscription::Subscribe(std::move(signals)));
  std::unique_ptr<SignalWatcher> w(new SignalWatcher());
  w->sub_ = std::move(sub);
  auto [ctx, cancel] = WithCancel(Context());
  w->stop_ = cancel;
  // The thread captures its own copies and never touches the watcher object, which may be
  // destroyed while a callback runs.
  w->thread_ = std::thread([sub = w->sub_.sub_, ctx = ctx, fn = std::move(fn)] {
    while (auto sig = WaitNext(sub, ctx)) fn(*sig);
  });
  return w;
}

SignalWatcher::~SignalWatcher() {
  // Closing wakes the thread, but signals already queued still reach fn before the loop ends and
  // the join returns.
  sub_.Close();
  if (stop_) stop_();
  if (thread_.joinable()) {
    // A callback may destroy its own watcher; a thread cannot join itself, so it is detached and
    // finishes alone.
    if (thread_.get_id() == std::this_thread::get_id())
      thread_.detach();
    else
      thread_.join();
  }
}

}  // namespace vorl::core
