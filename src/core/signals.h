// Signal subscriptions: receive SIGINT, SIGTERM, SIGHUP... one by one, from
// any number of independent subscribers. Delivery goes through a handler
// that writes to a self-pipe and a dispatcher thread; no signal is blocked
// process-wide, so child processes inherit a clean mask.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace vorl::core {

namespace detail {
struct SignalSubscriber;
}

/// A queue of received signals. While any subscription for a signal exists,
/// the signal no longer has its previous effect (e.g. SIGINT no longer ends
/// the process); when the last one goes, the previous disposition returns.
class SignalSubscription {
 public:
  /// Starts receiving `signals`. Fails for signals that cannot be caught
  /// (SIGKILL, SIGSTOP) or are out of range.
  static Result<SignalSubscription> Subscribe(std::vector<int> signals);

  SignalSubscription() = default;
  SignalSubscription(SignalSubscription&&) noexcept = default;
  SignalSubscription& operator=(SignalSubscription&& other) noexcept;
  SignalSubscription(const SignalSubscription&) = delete;
  SignalSubscription& operator=(const SignalSubscription&) = delete;
  ~SignalSubscription() { Close(); }

  /// The next signal received, in arrival order; nullopt when `ctx` ends
  /// first (or the subscription is closed).
  std::optional<int> Next(const Context& ctx) const;
  /// Like Next, giving up after `timeout`.
  std::optional<int> NextFor(std::chrono::nanoseconds timeout) const;
  /// A signal already received, without waiting.
  std::optional<int> TryNext() const;
  /// Unsubscribes now; waiting Next calls return nullopt.
  void Close();

 private:
  friend class SignalWatcher;
  std::shared_ptr<detail::SignalSubscriber> sub_;
};

/// Calls `fn` on its own thread for every signal received until destroyed.
class SignalWatcher {
 public:
  static Result<std::unique_ptr<SignalWatcher>> Start(std::vector<int> signals, std::function<void(int)> fn);
  /// Unsubscribes and waits for a running callback (unless called from it).
  ~SignalWatcher();
  SignalWatcher(const SignalWatcher&) = delete;
  SignalWatcher& operator=(const SignalWatcher&) = delete;

 private:
  SignalWatcher() = default;
  SignalSubscription sub_;
  CancelFunc stop_;
  std::thread thread_;
};

/// Removes the file at `path` when SIGINT, SIGTERM, SIGHUP or SIGQUIT ends
/// the process: for a short-lived secret that must not outlive a program that is
/// interrupted or whose terminal closes. While a subscription takes the
/// signal the program ends in order and cleans up itself; a signal that is
/// ignored or handled elsewhere is left alone. At most 8 files at a time;
/// false when `path` could not be taken.
bool RemoveFileOnFatalSignal(const std::string& path);
/// Stops removing `path` (the program has removed it, or keeps it).
void KeepFileOnFatalSignal(const std::string& path);
/// Removes every file registered with RemoveFileOnFatalSignal now: for a
/// program about to end at once (a second Ctrl+C) without unwinding.
void RemoveFatalSignalFilesNow();

/// The context of the running command that an interrupt ends (Background
/// when the command takes no interrupt): long waits that are not handed a
/// context of their own, such as a question on the terminal, watch it.
Context InterruptContext();
void SetInterruptContext(Context ctx);

/// For an interruptible command: a context that the first SIGINT, SIGTERM
/// or SIGHUP cancels (becoming the InterruptContext too), and after which a
/// second one ends the process at once with status 1, removing the files
/// registered with RemoveFileOnFatalSignal first. Holds the signals until
/// destroyed.
class InterruptScope {
 public:
  static Result<std::unique_ptr<InterruptScope>> Start(std::function<void()> onForcedExit = {});
  ~InterruptScope();
  InterruptScope(const InterruptScope&) = delete;
  InterruptScope& operator=(const InterruptScope&) = delete;
  const Context& ctx() const { return ctx_; }

 private:
  InterruptScope() = default;
  Context ctx_;
  CancelFunc cancel_;
  std::unique_ptr<SignalWatcher> watcher_;
};

}  // namespace vorl::core
