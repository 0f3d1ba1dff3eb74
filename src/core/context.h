// Cancellation contexts in the manner of Go's context package: a cheap,
// copyable handle that ends once (cancelled, or its deadline passed), ends
// all contexts derived from it, and lets waiters and callbacks react at once.
// All operations are thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "core/error.h"

namespace vorl::core {

namespace detail {
struct ContextState;
}

/// Sentinel: the context was cancelled ("context canceled").
const Error& ErrCanceled();
/// Sentinel: the context's deadline passed ("context deadline exceeded").
const Error& ErrDeadlineExceeded();

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  /// A context that never ends; same as Background().
  Context() = default;
  static Context Background() { return Context(); }

  /// Whether the context has ended (checks the deadline too).
  bool Done() const;
  /// Whether the context can end at all (Background never does).
  bool CanEnd() const { return s_ != nullptr; }
  /// ErrCanceled or ErrDeadlineExceeded once ended; an empty Error before.
  Error Err() const;
  /// The time at which the context ends by itself, if any (inherited from
  /// the parent when earlier).
  std::optional<Clock::time_point> Deadline() const;

  /// Sleeps for `d` but returns early when the context ends. True when the
  /// whole time passed, false when the context ended (also if it already had).
  bool WaitFor(std::chrono::nanoseconds d) const;
  /// Blocks until the context ends; never returns for Background().
  void Wait() const;

  /// Keeps an OnDone callback registered; unregisters when destroyed or
  /// Reset(). Unregistering while the callback runs on another thread waits
  /// for it to finish, so the callback may use what the owner destroys next.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&&) noexcept = default;
    Registration& operator=(Registration&& other) noexcept;
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration() { Reset(); }
    void Reset();

   private:
    friend class Context;
    Registration(std::weak_ptr<detail::ContextState> s, uint64_t id) : s_(std::move(s)), id_(id) {}
    std::weak_ptr<detail::ContextState> s_;
    uint64_t id_ = 0;
  };

  /// Runs `fn` once when the context ends: on the thread that cancels it (or
  /// the deadline timer thread), or right now on this thread when it already
  /// has. `fn` must be quick and must not block on the owner of the context.
  [[nodiscard]] Registration OnDone(std::function<void()> fn) const;

 private:
  friend struct detail::ContextState;
  explicit Context(std::shared_ptr<detail::ContextState> s) : s_(std::move(s)) {}
  std::shared_ptr<detail::ContextState> s_;
};

/// Ends the context it belongs to with ErrCanceled; harmless when repeated or
/// after the context ended. Copyable; call from any thread.
using CancelFunc = std::function<void()>;

/// A child of `parent` that ends when `cancel` is called or the parent ends.
std::pair<Context, CancelFunc> WithCancel(const Context& parent);
/// A child that also ends by itself, with ErrDeadlineExceeded, at `deadline`.
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Context::Clock::time_point deadline);
/// A child that also ends by itself `timeout` from now.
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, std::chrono::nanoseconds timeout);

}  // namespace vorl::core
