/*
 * Exercises the cancellation context as a tree: a background root, children made by WithCancel,
 * WithTimeout and WithDeadline, and callbacks hung on them by OnDone. An end, whether by a cancel
 * call or a deadline, travels down to descendants but not up to the parent, and the first error
 * recorded stays. The later tests deal with threads: a callback may run on the thread that cancels
 * or without any caller polling, and its registration object decides how long it may still fire.
 * Objects a callback captures must therefore outlive that registration.
 */
#include "core/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <thread>
#include <vector>

namespace vorl::core {
namespace {

using namespace std::chrono_literals;

TEST(Context, BackgroundNeverEnds) {
  Context bg = Context::Background();
  EXPECT_FALSE(bg.Done());
  EXPECT_TRUE(bg.Err().empty());
  EXPECT_FALSE(bg.Deadline());
  EXPECT_TRUE(bg.WaitFor(1ms));
  bool called = false;
  auto reg = bg.OnDone([&] { called = true; });
  EXPECT_FALSE(called);
}

TEST(Context, CancelEndsContextAndDescendantsOnly) {
  auto [parent, cancelParent] = WithCancel(Context::Background());
  auto [child, cancelChild] = WithCancel(parent);
  auto [grandchild, cancelGrandchild] = WithCancel(child);
  // The tree is parent over child and sibling, with grandchild under child, so cancelling child
  // must reach one branch and leave the other alone.
  auto [sibling, cancelSibling] = WithCancel(parent);

  cancelChild();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_TRUE(grandchild.Err().Is(ErrCanceled()));
  EXPECT_FALSE(parent.Done());
  EXPECT_FALSE(sibling.Done());

  cancelParent();
  cancelParent();  // repeated cancel is harmless
  EXPECT_TRUE(sibling.Done());
  EXPECT_EQ(parent.Err().message(), "context canceled");
  // WaitFor returns false when the context ends and true when the full time passes, so an ended
  // context has to answer at once here and not after an hour.
  EXPECT_FALSE(parent.WaitFor(1h));

  // A child of an ended context is born ended.
  auto [late, cancelLate] = WithCancel(parent);
  EXPECT_TRUE(late.Done());
  EXPECT_TRUE(late.Err().Is(ErrCanceled()));
}

TEST(Context, DeadlineEndsContextWithDeadlineError) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 5ms);
  ASSERT_TRUE(ctx.Deadline());
  EXPECT_FALSE(ctx.WaitFor(1h));  // wakes at the deadline, not after an hour
  EXPECT_TRUE(ctx.Done());
  EXPECT_TRUE(ctx.Err().Is(ErrDeadlineExceeded()));
  EXPECT_EQ(ctx.Err().message(), "context deadline exceeded");
  cancel();  // after the deadline the error stays
  EXPECT_TRUE(ctx.Err().Is(ErrDeadlineExceeded()));

  // A deadline one second in the past ends the context during construction, with no wait for a
  // timer.
  auto [past, cancelPast] = WithDeadline(Context::Background(), Context::Clock::now() - 1s);
  EXPECT_TRUE(past.Done());
  EXPECT_TRUE(past.Err().Is(ErrDeadlineExceeded()));
}

TEST(Context, ChildInheritsEarlierParentDeadline) {
  auto [parent, cancelParent] = WithTimeout(Context::Background(), 5ms);
  auto [child, cancelChild] = WithTimeout(parent, 1h);
  // The child asked for one hour but the parent ends in 5ms, so the earlier of the two deadlines
  // is the one reported.
  EXPECT_EQ(child.Deadline(), parent.Deadline());
  EXPECT_FALSE(child.WaitFor(1h));
  EXPECT_TRUE(child.Err().Is(ErrDeadlineExceeded()));

  auto [p2, c2] = WithTimeout(Context::Background(), 1h);
  auto [shorter, cs] = WithTimeout(p2, 1ms);
  EXPECT_LT(*shorter.Deadline(), *p2.Deadline());
  EXPECT_FALSE(shorter.WaitFor(1h));
  EXPECT_FALSE(p2.Done());
  // Adding the largest nanosecond count to the current time would overflow the clock; a wrapped
  // result would lie in the past and end the context at once.
  auto [huge, ch] = WithTimeout(Context::Background(), std::chrono::nanoseconds::max());
  EXPECT_FALSE(huge.Done());
}

TEST(Context, OnDoneFiresOnceFromCancelAndTimer) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<int> calls = 0;
  auto reg = ctx.OnDone([&] { ++calls; });
  std::thread t([c = cancel] { c(); });
  t.join();
  cancel();
  EXPECT_EQ(calls.load(), 1);

  // Fires without anyone polling the context: the deadline timer ends it.
  auto [timed, cancelTimed] = WithTimeout(Context::Background(), 2ms);
  // Declared before reg2, so it is destroyed after it and the timer's callback can't reach a dead
  // promise.
  std::promise<void> fired;
  auto reg2 = timed.OnDone([&] { fired.set_value(); });
  EXPECT_EQ(fired.get_future().wait_for(60s), std::future_status::ready);

  // Already ended: runs at once on this thread.
  bool now = false;
  auto reg3 = ctx.OnDone([&] { now = true; });
  EXPECT_TRUE(now);
}

TEST(Context, DestroyedRegistrationDoesNotFire) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  int calls = 0;
  {
    auto reg = ctx.OnDone([&] { ++calls; });
  }
  // The weights 1, 10 and 100 make the sum show which callbacks ran: 10 means only this one did.
  auto kept = ctx.OnDone([&] { calls += 10; });
  auto reset = ctx.OnDone([&] { calls += 100; });
  reset.Reset();
  cancel();
  EXPECT_EQ(calls, 10);
}

TEST(Context, UnregisterWaitsForRunningCallback) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::latch entered(1);
  std::atomic<bool> finished = false;
  auto reg = ctx.OnDone([&] {
    entered.count_down();
    std::this_thread::sleep_for(20ms);
    finished = true;
  });
  std::thread t([c = cancel] { c(); });
  // Waits until the callback has begun, so Reset meets it while it sleeps and has to block until
  // finished is set.
  entered.wait();
  reg.Reset();
  EXPECT_TRUE(finished.load());
  t.join();
}

TEST(Context, CallbackMayDropItsOwnRegistration) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  Context::Registration reg;
  bool ran = false;
  reg = ctx.OnDone([&] {
    // Reset waits for a running callback, but here the caller is that callback, so waiting would
    // never end.
    reg.Reset();  // must not deadlock
    ran = true;
  });
  cancel();
  EXPECT_TRUE(ran);
}

TEST(Context, ConcurrentUseIsSafe) {
  for (int round = 0; round < 20; ++round) {
    auto [root, cancelRoot] = WithCancel(Context::Background());
    std::atomic<int> fired = 0;
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
      threads.emplace_back([&, r = root] {
        for (int j = 0; j < 50; ++j) {
          auto [c, cc] = WithCancel(r);
          auto reg = c.OnDone([&] { ++fired; });
          // Odd j occurs 25 times in 50, and four threads give 4 * 25 = 100 certain calls. Even
          // children add to that only if the root's cancel reaches them while registered, hence a
          // lower bound.
          if (j % 2) cc();
          c.WaitFor(0ns);
        }
      });
    }
    threads.emplace_back([c = cancelRoot] { c(); });
    for (auto& t : threads) t.join();
    EXPECT_TRUE(root.Done());
    EXPECT_GE(fired.load(), 100);  // every odd child cancelled itself
  }
}

TEST(Context, ChildrenDoNotAccumulateInParent) {
  // A long-lived parent with many short-lived children: each child's
  // registration goes away with it, so cancelling the parent runs nothing.
  auto [parent, cancel] = WithCancel(Context::Background());
  std::atomic<int> fired = 0;
  for (int i = 0; i < 1000; ++i) {
    auto [c, cc] = WithCancel(parent);
    auto reg = c.OnDone([&] { ++fired; });
    cc();
  }
  EXPECT_EQ(fired.load(), 1000);
  cancel();
  EXPECT_EQ(fired.load(), 1000);
}

}  // namespace
}  // namespace vorl::core
