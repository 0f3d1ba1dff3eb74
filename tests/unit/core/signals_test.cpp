/*
 * Sends real signals to the test process and reads them back through subscriptions and a watcher.
 * An expected signal is awaited with the long kPatience, while an expected absence is checked with
 * TryNext, which costs no waiting. Signal dispositions belong to the whole process and outlive a
 * test, so the test that installs its own handlers puts them back, and a later one counts on
 * SIGUSR1 being at its default.
 */
#include "core/signals.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <future>
#include <mutex>
#include <vector>

namespace vorl::core {
namespace {

using namespace std::chrono_literals;

// Long enough never to expire on a loaded machine; a received signal
// returns at once.
constexpr auto kPatience = 30s;

std::atomic<int> g_custom_calls = 0;
void CustomHandler(int) { ++g_custom_calls; }

TEST(Signals, ReceivesRaisedSignalsInOrder) {
  auto sub = SignalSubscription::Subscribe({SIGUSR1, SIGUSR2});
  ASSERT_TRUE(sub) << sub.error().message();
  EXPECT_FALSE(sub->TryNext());
  raise(SIGUSR1);
  EXPECT_EQ(sub->NextFor(kPatience), SIGUSR1);
  kill(getpid(), SIGUSR2);
  EXPECT_EQ(sub->NextFor(kPatience), SIGUSR2);
  // Raised with the higher signal number first: pending signals kept as a bare set and read lowest
  // first would come out in the wrong order here.
  raise(SIGUSR2);
  raise(SIGUSR1);
  EXPECT_EQ(sub->NextFor(kPatience), SIGUSR2);
  EXPECT_EQ(sub->NextFor(kPatience), SIGUSR1);
}

TEST(Signals, EverySubscriberOfASignalGetsIt) {
  auto both = SignalSubscription::Subscribe({SIGUSR1, SIGUSR2}).value();
  auto first = SignalSubscription::Subscribe({SIGUSR1}).value();
  auto second = SignalSubscription::Subscribe({SIGUSR2}).value();
  raise(SIGUSR2);
  EXPECT_EQ(both.NextFor(kPatience), SIGUSR2);
  EXPECT_EQ(second.NextFor(kPatience), SIGUSR2);
  raise(SIGUSR1);
  EXPECT_EQ(first.NextFor(kPatience), SIGUSR1);
  EXPECT_EQ(both.NextFor(kPatience), SIGUSR1);
  // `second` never sees SIGUSR1.
  EXPECT_FALSE(second.TryNext());
}

TEST(Signals, WaitEndsWithContextOrTimeoutOrClose) {
  auto sub = SignalSubscription::Subscribe({SIGUSR1}).value();
  EXPECT_FALSE(sub.NextFor(1ms));
  auto [ctx, cancel] = WithCancel(Context());
  // Cancels from a second thread so that Next may already be blocked when it happens; if the
  // cancel wins the race, the expected result is the same.
  std::thread t([c = cancel] { c(); });
  EXPECT_FALSE(sub.Next(ctx));
  t.join();
  auto [timed, c2] = WithTimeout(Context(), 2ms);
  EXPECT_FALSE(sub.Next(timed));
  sub.Close();
  EXPECT_FALSE(sub.Next(Context()));  // closed: returns at once
}

TEST(Signals, LastUnsubscribeRestoresPreviousDisposition) {
  struct sigaction custom {
  }, old{};
  custom.sa_handler = CustomHandler;
  sigemptyset(&custom.sa_mask);
  ASSERT_EQ(sigaction(SIGUSR1, &custom, &old), 0);
  // The counter is global, so a repeated run in the same process would otherwise start from the
  // old count.
  g_custom_calls = 0;
  {
    auto a = SignalSubscription::Subscribe({SIGUSR1}).value();
    {
      auto b = SignalSubscription::Subscribe({SIGUSR1}).value();
      raise(SIGUSR1);
      EXPECT_EQ(b.NextFor(kPatience), SIGUSR1);
    }
    // One subscriber is left: the signal still comes to us.
    raise(SIGUSR1);
    EXPECT_EQ(a.NextFor(kPatience), SIGUSR1);
    EXPECT_EQ(g_custom_calls.load(), 0);
  }
  // raise returns only after the handler has run in this thread, so the count can be checked at
  // once.
  raise(SIGUSR1);
  EXPECT_EQ(g_custom_calls.load(), 1);
  sigaction(SIGUSR1, &old, nullptr);

  // An ignored signal is ignored again afterwards (raising it is harmless).
  signal(SIGUSR2, SIG_IGN);
  { auto s = SignalSubscription::Subscribe({SIGUSR2}).value(); }
  struct sigaction now {};
  sigaction(SIGUSR2, nullptr, &now);
  EXPECT_EQ(now.sa_handler, SIG_IGN);
  signal(SIGUSR2, SIG_DFL);
}

TEST(Signals, TerminatingSignalsAreCaughtWhileSubscribed) {
  // Default SIGINT/SIGTERM/SIGHUP would end this test binary.
  auto sub = SignalSubscription::Subscribe({SIGINT, SIGTERM, SIGHUP}).value();
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    raise(sig);
    EXPECT_EQ(sub.NextFor(kPatience), sig);
  }
  // The thread mask is left alone: nothing is blocked for children.
  sigset_t mask;
  pthread_sigmask(SIG_BLOCK, nullptr, &mask);
  EXPECT_FALSE(sigismember(&mask, SIGINT));
  EXPECT_FALSE(sigismember(&mask, SIGTERM));
}

TEST(Signals, RejectsUncatchableSignals) {
  // SIGUSR1 is valid and comes first in each list, so the check after the loop would notice a
  // handler installed for it before the bad entry was refused. 0, -1 and NSIG lie outside the
  // valid numbers 1 to NSIG-1.
  for (int sig : {SIGKILL, SIGSTOP, 0, -1, NSIG}) {
    auto r = SignalSubscription::Subscribe({SIGUSR1, sig});
    EXPECT_FALSE(r) << sig;
  }
  // A failed subscription left SIGUSR1 as it was.
  struct sigaction now {};
  sigaction(SIGUSR1, nullptr, &now);
  EXPECT_EQ(now.sa_handler, SIG_DFL);
}

TEST(Signals, WatcherCallsBackOnItsThread) {
  std::promise<int> got;
  std::mutex mu;
  std::vector<int> seen;
  auto w = SignalWatcher::Start({SIGUSR1, SIGUSR2}, [&](int sig) {
    std::lock_guard l(mu);
    seen.push_back(sig);
    // Fires at exactly the second signal, because a second set_value on the same promise would
    // throw.
    if (seen.size() == 2) got.set_value(sig);
  });
  ASSERT_TRUE(w);
  raise(SIGUSR1);
  raise(SIGUSR2);
  auto f = got.get_future();
  ASSERT_EQ(f.wait_for(kPatience), std::future_status::ready);
  // The callback holds references to this test's locals, so the watcher is ended before the final
  // look at `seen`.
  w->reset();
  std::lock_guard l(mu);
  EXPECT_EQ(seen, (std::vector<int>{SIGUSR1, SIGUSR2}));
}

}  // namespace
}  // namespace vorl::core
