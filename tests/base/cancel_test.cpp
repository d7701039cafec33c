/*
 * Pins down the contract of Cancellation: a shared state that is cancelled once, runs its
 * registered callbacks, passes the cancellation down to children and wakes blocked threads and
 * suspended coroutines. A Registration ties a callback to a scope, and resetting or destroying it
 * takes the callback out. Several tests provoke races with real threads, and the coroutine tests
 * run on ThreadedIo with four threads. Waits on futures are bounded, so a lost wake-up is reported
 * as a failure.
 */
#include "base/cancel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/async_util.h"

namespace edge {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::Ready;
using testing::ThreadedIo;

// The second Cancel must not run the callbacks again, so the order stays 1, 2.
TEST(Cancellation, CallbacksRunOnceInOrder) {
  Cancellation ctx;
  std::vector<int> order;
  auto r1 = ctx.OnCancel([&] { order.push_back(1); });
  auto r2 = ctx.OnCancel([&] { order.push_back(2); });
  EXPECT_FALSE(ctx.Cancelled());
  EXPECT_TRUE(order.empty());
  ctx.Cancel();
  ctx.Cancel();
  EXPECT_TRUE(ctx.Cancelled());
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  // Registered after cancellation: runs at once, on this thread.
  auto r3 = ctx.OnCancel([&] { order.push_back(3); });
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  // A copy shares the state.
  Cancellation copy = ctx;
  EXPECT_TRUE(copy.Cancelled());
}

// The callbacks add 100, 10 and 1, so the sum tells which of them ran. Only 1 is expected: the
// first registration went out of scope, the second was reset, and the third survived being moved
// twice.
TEST(Cancellation, RegistrationUnregisters) {
  Cancellation ctx;
  int ran = 0;
  {
    auto gone = ctx.OnCancel([&] { ran += 100; });
  }
  auto reset = ctx.OnCancel([&] { ran += 10; });
  reset.Reset();
  reset.Reset();  // twice is harmless
  auto kept = ctx.OnCancel([&] { ran += 1; });
  Cancellation::Registration moved = std::move(kept);
  Cancellation::Registration assigned;
  assigned = std::move(moved);
  ctx.Cancel();
  EXPECT_EQ(ran, 1);
  assigned.Reset();  // after the callback ran: no effect
}

TEST(Cancellation, ReentrantCallbacks) {
  Cancellation ctx;
  Cancellation other;
  int ran = 0;
  // Declared before the callback is registered, because the callback resets it through a
  // reference.
  Cancellation::Registration self;
  // A callback may cancel again, cancel another context, register more callbacks and
  // reset its own registration, all without deadlock.
  self = ctx.OnCancel([&] {
    ++ran;
    ctx.Cancel();
    other.Cancel();
    auto late = ctx.OnCancel([&] { ran += 10; });
    self.Reset();
  });
  auto second = ctx.OnCancel([&] { ran += 100; });
  ctx.Cancel();
  // 1 from the first callback, 10 from the one registered inside it, which runs at once because
  // ctx is already cancelled, and 100 from the second. The nested Cancel adds nothing. Resetting
  // self from inside its own callback must not wait for that callback to end, or it would wait
  // forever.
  EXPECT_EQ(ran, 111);
  EXPECT_TRUE(other.Cancelled());
}

// Once Reset has returned, the owner may destroy what the callback uses. So a Reset on another
// thread has to block while the callback is running. The callback is held open by a promise, and
// its wait is limited to 5 seconds so that a failed test still ends.
TEST(Cancellation, ResetWaitsForARunningCallback) {
  Cancellation ctx;
  std::promise<void> started;
  std::promise<void> release;
  std::shared_future<void> release_f = release.get_future().share();
  std::atomic<bool> finished{false};
  auto reg = ctx.OnCancel([&] {
    started.set_value();
    release_f.wait_for(5s);
    finished = true;
  });
  std::thread canceller([&] { ctx.Cancel(); });
  ASSERT_EQ(started.get_future().wait_for(5s), std::future_status::ready);
  std::atomic<bool> reset_returned{false};
  bool finished_when_reset_returned = false;
  std::thread resetter([&] {
    reg.Reset();
    // Read right after Reset returns and before anything else, so it records whether the callback
    // had finished at that moment.
    finished_when_reset_returned = finished.load();
    reset_returned = true;
  });
  // Give a wrong Reset the chance to return early.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(reset_returned.load());
  release.set_value();
  resetter.join();
  canceller.join();
  EXPECT_TRUE(finished_when_reset_returned);
}

// Cancellation travels down only: cancelling root reaches the grandchild through child, while
// cancelling sibling leaves root and child alone.
TEST(Cancellation, Children) {
  Cancellation root;
  Cancellation child = root.Child();
  Cancellation grandchild = child.Child();
  Cancellation sibling = root.Child();
  int ran = 0;
  auto r = grandchild.OnCancel([&] { ++ran; });

  sibling.Cancel();  // a child's cancellation does not reach its parent
  EXPECT_FALSE(root.Cancelled());
  EXPECT_FALSE(child.Cancelled());

  root.Cancel();
  EXPECT_TRUE(child.Cancelled());
  EXPECT_TRUE(grandchild.Cancelled());
  EXPECT_EQ(ran, 1);
  EXPECT_TRUE(root.Child().Cancelled());  // a child of a cancelled context starts cancelled
}

TEST(Cancellation, DroppedChildrenAreReleased) {
  Cancellation root;
  auto sentinel = std::make_shared<int>(0);
  std::weak_ptr<int> watch = sentinel;
  Cancellation::Registration outlives;
  {
    Cancellation child = root.Child();
    // The sentinel is moved into the callback, which makes the callback its only owner. The weak
    // pointer therefore expires exactly when the callback is destroyed.
    outlives = child.OnCancel([s = std::move(sentinel)] { ++*s; });
  }
  // The child's last handle is gone: its state, and the callback holding the sentinel,
  // went with it (the parent keeps no strong reference to its children).
  EXPECT_TRUE(watch.expired());
  outlives.Reset();  // its context is gone: a no-op
  // Many short-lived children must neither leak nor crash when the parent is cancelled.
  for (int i = 0; i < 10000; ++i) {
    Cancellation c = root.Child();
    if (i % 2) c.Cancel();
  }
  Cancellation kept = root.Child();
  root.Cancel();
  EXPECT_TRUE(kept.Cancelled());
}

// Six threads register callbacks while another one cancels. A callback may run through Cancel, run
// at once inside OnCancel because the cancellation came first, or be reset before it runs. Twenty
// rounds give the threads a chance to meet in different orders.
TEST(Cancellation, ConcurrentRegisterResetAndCancel) {
  for (int round = 0; round < 20; ++round) {
    Cancellation root;
    constexpr int kThreads = 6;
    constexpr int kPer = 200;
    // One slot per callback, numbered t * kPer + i, so thread 1 with i = 3 uses slot 203.
    std::vector<std::atomic<int>> runs(kThreads * kPer);
    std::vector<std::atomic<bool>> reset_done(kThreads * kPer);
    std::vector<std::atomic<bool>> ran_after_reset(kThreads * kPer);
    std::vector<std::thread> threads;
    std::atomic<bool> go{false};
    // Registrations kept until the cancellation is over.
    std::vector<std::vector<Cancellation::Registration>> kept(kThreads);
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        while (!go) std::this_thread::yield();
        // Each thread appends to its own inner vector, and the outer one is sized beforehand, so
        // no lock is needed.
        auto& keep = kept[t];
        for (int i = 0; i < kPer; ++i) {
          const int k = t * kPer + i;
          auto reg = root.OnCancel([&, k] {
            if (reset_done[k]) ran_after_reset[k] = true;
            ++runs[k];
          });
          if (i % 3 == 0) {
            reg.Reset();
            // Set only after Reset has returned. A callback that sees the flag has therefore run
            // too late.
            reset_done[k] = true;
          } else {
            keep.push_back(std::move(reg));
          }
          // Children are created and dropped during the race, so the parent's record of them
          // changes while it is being cancelled.
          if (i % 50 == 0) (void)root.Child();
        }
      });
    }
    // Holds the threads back until they have been started, so that they overlap with the
    // canceller.
    go = true;
    std::thread canceller([&] { root.Cancel(); });
    for (auto& th : threads) th.join();
    canceller.join();
    for (int k = 0; k < kThreads * kPer; ++k) {
      EXPECT_FALSE(ran_after_reset[k]) << k;
      // k % kPer gives back i, so slot 203 has i = 3 and was reset. A kept callback must run
      // exactly once; a reset one may have run before the reset or not at all.
      if (k % kPer % 3 != 0) {
        EXPECT_EQ(runs[k], 1) << k;
      } else {
        EXPECT_LE(runs[k], 1) << k;
      }
    }
  }
}

TEST(Cancellation, WaitForBlocksUntilCancelledOrTimeout) {
  Cancellation ctx;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(ctx.WaitFor(10ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 10ms);  // it did wait
  std::thread t([&] { ctx.Cancel(); });
  EXPECT_TRUE(ctx.WaitFor(5s));
  t.join();
  EXPECT_TRUE(ctx.WaitFor(0ns));
  // The longest possible duration cannot be added to the current time without overflow, yet the
  // call must still return true for a cancelled context.
  EXPECT_TRUE(Cancellation(ctx).WaitFor(std::chrono::nanoseconds::max()));
}

TEST(Cancellation, WaitWakesEveryWaiter) {
  ThreadedIo io(4);
  Cancellation ctx;
  std::vector<std::future<void>> waits;
  // The child handle is a temporary that is gone before Cancel is called, so the pending wait
  // itself has to keep the child's state alive.
  for (int i = 0; i < 32; ++i) waits.push_back(io.Spawn(ctx.Child().Wait()));
  for (int i = 0; i < 32; ++i) waits.push_back(io.Spawn(ctx.Wait()));
  for (auto& w : waits) EXPECT_FALSE(Ready(w, 0ms));
  std::thread t([&] { ctx.Cancel(); });
  for (auto& w : waits) {
    ASSERT_TRUE(Ready(w));
    EXPECT_NO_THROW(w.get());
  }
  t.join();
  // Already cancelled: completes at once.
  auto late = io.Spawn(ctx.Wait());
  ASSERT_TRUE(Ready(late));
}

// Returns 0 when the cancellation finished first and 1 when the timer did. The || operator cancels
// the loser and resumes only when both sides have ended. ctx is taken by value, so the coroutine
// holds its own handle.
asio::awaitable<int> WaitOrTimer(Cancellation ctx, std::chrono::milliseconds d) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  auto r = co_await (ctx.Wait() || timer.async_wait(asio::use_awaitable));
  co_return static_cast<int>(r.index());
}

TEST(Cancellation, WaitCanLoseAnOr) {
  ThreadedIo io(4);
  Cancellation ctx;
  std::vector<std::future<int>> rs;
  for (int i = 0; i < 16; ++i) rs.push_back(io.Spawn(WaitOrTimer(ctx, 5ms)));
  for (auto& r : rs) {
    ASSERT_TRUE(Ready(r));
    EXPECT_EQ(r.get(), 1);  // the timer won; the wait was cancelled
  }
  EXPECT_FALSE(ctx.Cancelled());
  // The 16 waits that lost to their timers must have unregistered themselves; cancelling now must
  // not resume any of them.
  ctx.Cancel();  // nothing left registered by the losers
  auto won = io.Spawn(WaitOrTimer(ctx, std::chrono::milliseconds(std::chrono::hours(1))));
  ASSERT_TRUE(Ready(won));
  EXPECT_EQ(won.get(), 0);
}

// SleepFor yields true after the full time and false when it was cut short. Sleeps of an hour make
// the second case certain: they can only be ready within the limit if the cancellation woke them.
TEST(Cancellation, SleepFor) {
  ThreadedIo io(4);
  Cancellation ctx;
  auto full = io.Spawn(SleepFor(ctx, 20ms));
  ASSERT_TRUE(Ready(full));
  EXPECT_TRUE(full.get());

  std::vector<std::future<bool>> long_sleeps;
  for (int i = 0; i < 16; ++i) long_sleeps.push_back(io.Spawn(SleepFor(ctx, 1h)));
  auto child_sleep = io.Spawn(SleepFor(ctx.Child(), 1h));
  EXPECT_FALSE(Ready(child_sleep, 20ms));
  ctx.Cancel();
  for (auto& s : long_sleeps) {
    ASSERT_TRUE(Ready(s));
    EXPECT_FALSE(s.get());
  }
  ASSERT_TRUE(Ready(child_sleep));
  EXPECT_FALSE(child_sleep.get());

  auto at_once = io.Spawn(SleepFor(ctx, 1h));
  ASSERT_TRUE(Ready(at_once));
  EXPECT_FALSE(at_once.get());
}

}  // namespace
}  // namespace edge
