/*
 * Tests a signal that holds at most one pending notification, which either TryTake or a waiting
 * coroutine consumes. Most tests spawn Wait on a multi-threaded context and notify from plain
 * threads, so that notification, cancellation and closing meet in varying orders. The rule checked
 * throughout is that a notification is taken once: neither lost to a cancelled waiter nor seen
 * twice.
 */
#include "base/signal.h"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <thread>

#include "base/async_util.h"

namespace edge {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::Ready;
using testing::ThreadedIo;

TEST(Signal, CoalescesAndTakes) {
  asio::io_context io;
  Signal s(io.get_executor());
  EXPECT_FALSE(s.TryTake());
  s.Notify();
  s.Notify();
  s.Notify();
  EXPECT_TRUE(s.TryTake());
  EXPECT_FALSE(s.TryTake());
}

TEST(Signal, WaitWakesOnNotifyFromAnotherThread) {
  ThreadedIo io(4);
  Signal s(io.strand());
  for (int round = 0; round < 50; ++round) {
    auto w = io.Spawn(s.Wait());
    // The notification may come before the coroutine starts waiting or after; both orders must
    // wake it, and repeating the round gives each a chance to occur.
    std::thread t([&] { s.Notify(); });
    ASSERT_TRUE(Ready(w));
    EXPECT_NO_THROW(w.get());
    t.join();
    EXPECT_FALSE(s.TryTake());  // the waiter took it
  }
  // A pending signal satisfies the next Wait at once, once.
  s.Notify();
  s.Notify();
  auto w = io.Spawn(s.Wait());
  ASSERT_TRUE(Ready(w));
  EXPECT_FALSE(s.TryTake());
}

asio::awaitable<int> WaitOrTimer(Signal& s, std::chrono::milliseconds d) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  // The operator cancels whichever side loses. Index 0 means the signal came first and 1 means the
  // timer did.
  auto r = co_await (s.Wait() || timer.async_wait(asio::use_awaitable));
  co_return static_cast<int>(r.index());
}

TEST(Signal, WaitCanLoseAnOr) {
  ThreadedIo io(4);
  Signal s(io.strand());
  auto lost = io.Spawn(WaitOrTimer(s, 5ms));
  ASSERT_TRUE(Ready(lost));
  EXPECT_EQ(lost.get(), 1);
  // The cancelled waiter is gone: a later signal stays pending for the next taker.
  s.Notify();
  EXPECT_TRUE(s.TryTake());
  s.Notify();
  // With an hour on the timer, only the pending signal can end this wait in time.
  auto won = io.Spawn(WaitOrTimer(s, std::chrono::milliseconds(std::chrono::hours(1))));
  ASSERT_TRUE(Ready(won));
  EXPECT_EQ(won.get(), 0);
}

TEST(Signal, ASignalRacingACancelledWaitIsNeverLost) {
  ThreadedIo io(4);
  Signal s(io.strand());
  for (int round = 0; round < 200; ++round) {
    auto w = io.Spawn(WaitOrTimer(s, 1ms));
    std::thread t([&] { s.Notify(); });
    ASSERT_TRUE(Ready(w));
    // Joining first guarantees that Notify has happened before the outcome is judged.
    t.join();
    // If both the waiter and TryTake succeeded the signal was doubled; if neither did, it was
    // lost. Either way nothing stays pending for the next round.
    const bool took = w.get() == 0;
    // Exactly one taker: the waiter, or whoever comes next.
    EXPECT_NE(took, s.TryTake()) << round;
  }
}

TEST(Signal, CloseFailsWaiters) {
  ThreadedIo io(2);
  Signal s(io.strand());
  auto w = io.Spawn(s.Wait());
  EXPECT_FALSE(Ready(w, 10ms));
  s.Close();
  ASSERT_TRUE(Ready(w));
  EXPECT_ANY_THROW(w.get());
  s.Notify();
  EXPECT_FALSE(s.TryTake());
  // A wait that begins after Close must fail as well, rather than hang.
  auto after = io.Spawn(s.Wait());
  ASSERT_TRUE(Ready(after));
  EXPECT_ANY_THROW(after.get());
}

TEST(Signal, ManyNotifiersOneWaiter) {
  ThreadedIo io(4);
  Signal s(io.strand());
  std::atomic<bool> stop{false};
  std::vector<std::thread> notifiers;
  for (int i = 0; i < 4; ++i) {
    notifiers.emplace_back([&] {
      while (!stop) s.Notify();
    });
  }
  for (int i = 0; i < 200; ++i) {
    auto w = io.Spawn(s.Wait());
    ASSERT_TRUE(Ready(w));
    // Rethrows if the wait failed, so waking up with an error does not pass for success.
    w.get();
  }
  // Must be set before the joins, as the notifier loops end only on this flag.
  stop = true;
  for (auto& t : notifiers) t.join();
}

}  // namespace
}  // namespace edge
