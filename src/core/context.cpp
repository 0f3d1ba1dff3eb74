/*
 * Implements a tree of cancellable contexts whose handles share one state. Cancel is the single
 * point where a state ends, reached from a cancel function, a passed deadline or the parent's
 * callback; it records the first error, wakes waiters and runs the registered callbacks. Deadlines
 * are noticed in two ways: Done and WaitFor compare the clock themselves, and a background timer
 * thread acts when nobody asks. Each state has its own mutex, released before callbacks run or
 * another state is ended, so callbacks may use contexts themselves.
 */
#include "core/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace vorl::core {

const Error& ErrCanceled() {
  static const Error e = Error::Sentinel("context canceled");
  return e;
}

const Error& ErrDeadlineExceeded() {
  static const Error e = Error::Sentinel("context deadline exceeded");
  return e;
}

namespace detail {

struct ContextState {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;                                   // guarded by mu
  Error err;                                           // set once with done
  std::optional<Context::Clock::time_point> deadline;  // immutable after creation
  uint64_t next_id = 1;
  std::map<uint64_t, std::function<void()>> callbacks;
  bool running = false;  // callbacks are being run by `runner`
  std::thread::id runner;
  Context::Registration parent_reg;  // our callback on the parent

  // Ends the context once; runs the callbacks outside the lock.
  static void Cancel(const std::shared_ptr<ContextState>& s, const Error& err) {
    std::map<uint64_t, std::function<void()>> cbs;
    {
      std::lock_guard l(s->mu);
      if (s->done) return;
      s->done = true;
      s->err = err;
      // Taken under the lock, so a callback is either erased by Unregister before this point and
      // never runs, or runs exactly once below.
      cbs.swap(s->callbacks);
      s->running = true;
      s->runner = std::this_thread::get_id();
    }
    s->cv.notify_all();
    for (auto& [id, fn] : cbs) fn();
    Context::Registration parent;
    {
      std::lock_guard l(s->mu);
      s->running = false;
      // Moved out because unregistering may wait for the parent's callbacks, and one of those may
      // need this very lock to cancel us.
      parent = std::move(s->parent_reg);
    }
    s->cv.notify_all();
    // `parent` unregisters here, outside our lock.
  }

  bool CheckDone(const std::shared_ptr<ContextState>& self) {
    {
      std::lock_guard l(mu);
      if (done) return true;
    }
    if (deadline && Context::Clock::now() >= *deadline) {
      Cancel(self, ErrDeadlineExceeded());
      return true;
    }
    return false;
  }

  static std::pair<Context, CancelFunc> MakeChild(const Context& parent,
                                                  std::optional<Context::Clock::time_point> deadline);

  // Once this returns on another thread, the callback is neither running nor going to start, so
  // what it captured may be destroyed. If the batch was already taken, it waits for the whole
  // batch to finish. A callback that unregisters itself is on the runner thread and returns at
  // once, since waiting there would never end.
  void Unregister(uint64_t id) {
    std::unique_lock l(mu);
    if (callbacks.erase(id)) return;
    if (running && runner != std::this_thread::get_id()) cv.wait(l, [&] { return !running; });
  }
};

}  // namespace detail

namespace {

using detail::ContextState;

// One thread ends contexts whose deadline passed, so that OnDone callbacks
// and waiters react on time even when nobody polls Done(). Never destroyed:
// it must outlive every context, including those in static objects.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static DeadlineTimer* t = new DeadlineTimer();
    return *t;
  }

  void Add(Context::Clock::time_point when, std::weak_ptr<ContextState> s) {
    {
      std::lock_guard l(mu_);
      queue_.emplace(when, std::move(s));
      if (!started_) {
        started_ = true;
        std::thread([this] { Loop(); }).detach();
      }
    }
    // The new entry may be due before the one the loop is sleeping toward.
    cv_.notify_one();
  }

 private:
  void Loop() {
    std::unique_lock l(mu_);
    for (;;) {
      if (queue_.empty()) {
        cv_.wait(l);
        continue;
      }
      auto it = queue_.begin();
      if (it->first > Context::Clock::now()) {
        cv_.wait_until(l, it->first);
        continue;
      }
      auto weak = std::move(it->second);
      queue_.erase(it);
      // Cancel runs callbacks, and one that creates a context with a deadline would call Add and
      // block on mu_ forever.
      l.unlock();
      if (auto s = weak.lock()) ContextState::Cancel(s, ErrDeadlineExceeded());
      l.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<Context::Clock::time_point, std::weak_ptr<ContextState>> queue_;
  bool started_ = false;
};

}  // namespace

Context::Registration& Context::Registration::operator=(Registration&& other) noexcept {
  if (this != &other) {
    Reset();
    s_ = std::move(other.s_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

void Context::Registration::Reset() {
  if (auto s = s_.lock()) s->Unregister(id_);
  s_.reset();
  id_ = 0;
}

bool Context::Done() const { return s_ && s_->CheckDone(s_); }

Error Context::Err() const {
  if (!Done()) return Error();
  std::lock_guard l(s_->mu);
  return s_->err;
}

std::optional<Context::Clock::time_point> Context::Deadline() const {
  if (!s_) return std::nullopt;
  return s_->deadline;
}

// Returns true when d passed with the context still live, false once it has ended. The context's
// deadline is tested before the end of the wait, so it wins when both are due.
bool Context::WaitFor(std::chrono::nanoseconds d) const {
  if (!s_) {
    std::this_thread::sleep_for(d);
    return true;
  }
  auto now = Clock::now();
  auto until = d >= Clock::time_point::max() - now ? Clock::time_point::max()
                                                   : now + std::chrono::duration_cast<Clock::duration>(d);
  std::unique_lock l(s_->mu);
  while (!s_->done) {
    now = Clock::now();
    if (s_->deadline && now >= *s_->deadline) {
      l.unlock();
      ContextState::Cancel(s_, ErrDeadlineExceeded());
      return false;
    }
    if (now >= until) return true;
    auto wake = until;
    if (s_->deadline && *s_->deadline < wake) wake = *s_->deadline;
    s_->cv.wait_until(l, wake);
  }
  return false;
}

void Context::Wait() const {
  while (WaitFor(std::chrono::hours(24))) {
  }
}

Context::Registration Context::OnDone(std::function<void()> fn) const {
  if (!s_) return Registration();
  if (!s_->CheckDone(s_)) {
    // Cancel may have run since CheckDone, and a callback added after its swap would never be
    // called.
    std::lock_guard l(s_->mu);
    if (!s_->done) {
      uint64_t id = s_->next_id++;
      s_->callbacks.emplace(id, std::move(fn));
      return Registration(s_, id);
    }
  }
  fn();
  return Registration();
}

namespace detail {

std::pair<Context, CancelFunc> ContextState::MakeChild(const Context& parent,
                                                       std::optional<Context::Clock::time_point> deadline) {
  auto s = std::make_shared<ContextState>();
  auto parentDeadline = parent.Deadline();
  bool own_timer = deadline.has_value();
  // With a parent due in 10 s, a child asking for 30 s gets 10 s and no timer entry; one asking
  // for 5 s keeps 5 s and gets its own.
  if (parentDeadline && (!deadline || *parentDeadline <= *deadline)) {
    deadline = parentDeadline;  // the parent ends first and ends us with it
    own_timer = false;
  }
  s->deadline = deadline;
  std::weak_ptr<ContextState> weak = s;
  if (parent.s_) {
    // Weak on both sides: the parent's callback must not keep either alive.
    // The registration lives in the child's state, so a child that ends or
    // dies first leaves nothing behind in a long-lived parent.
    std::weak_ptr<ContextState> pweak = parent.s_;
    auto reg = parent.OnDone([weak, pweak] {
      auto c = weak.lock();
      auto p = pweak.lock();
      if (!c || !p) return;
      Error err;
      {
        std::lock_guard l(p->mu);
        err = p->err;
      }
      Cancel(c, err);
    });
    std::lock_guard l(s->mu);
    // If the parent had already ended, OnDone ran the callback at once and the child is done. An
    // unstored reg, declared before the lock, unregisters after the lock is released.
    if (!s->done) s->parent_reg = std::move(reg);
  }
  if (own_timer) DeadlineTimer::Get().Add(*deadline, weak);
  CancelFunc cancel = [s] { Cancel(s, ErrCanceled()); };
  return {Context(s), std::move(cancel)};
}

}  // namespace detail

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  return detail::ContextState::MakeChild(parent, std::nullopt);
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Context::Clock::time_point deadline) {
  return detail::ContextState::MakeChild(parent, deadline);
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, std::chrono::nanoseconds timeout) {
  auto now = Context::Clock::now();
  // A timeout beyond the clock's range would overflow the addition below, so it sets no deadline
  // of its own; the parent's still applies.
  if (timeout >= Context::Clock::time_point::max() - now) return WithCancel(parent);
  return WithDeadline(parent, now + std::chrono::duration_cast<Context::Clock::duration>(timeout));
}

}  // namespace vorl::core
