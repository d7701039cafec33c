// The intake's byte budget: bytes are handed out in arrival order, a waiter that does not
// fit holds up those behind it, what is given back (all or part) goes on at once, and a
// cancelled wait holds nothing.
#include "agent/events/intake_budget.h"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <thread>

#include "../../base/async_util.h"

namespace edge::agent {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using edge::testing::Ready;
using edge::testing::ThreadedIo;

// Waits for the bytes and reports how many it holds, keeping them until release is set.
asio::awaitable<size_t> Take(ByteBudget& b, size_t n, std::shared_future<void> release) {
  ByteBudget::Hold h = co_await b.Acquire(n);
  const size_t got = h.bytes();
  while (release.wait_for(0s) != std::future_status::ready) {
    asio::steady_timer t(co_await asio::this_coro::executor, 1ms);
    co_await t.async_wait(asio::use_awaitable);
  }
  co_return got;
}

bool WaitFor(const std::function<bool()>& cond) {
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(IntakeBudget, BytesGoInArrivalOrderAndComeBackInPart) {
  ThreadedIo io;
  ByteBudget b(100);
  auto first = b.TryAcquire(70);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(b.Available(), 30u);
  std::promise<void> go;
  std::shared_future<void> release = go.get_future().share();
  // 50 does not fit; 10 would, but stands behind it.
  auto big = io.Spawn(Take(b, 50, release));
  ASSERT_TRUE(WaitFor([&] { return b.Waiting() == 1; }));
  auto small = io.Spawn(Take(b, 10, release));
  ASSERT_TRUE(WaitFor([&] { return b.Waiting() == 2; }));
  EXPECT_FALSE(b.TryAcquire(1).has_value()) << "a caller went before the waiters";
  // 20 back: 50 fit, then 10 does not (0 left).
  first->Shrink(50);
  ASSERT_TRUE(WaitFor([&] { return b.Waiting() == 1; }));
  EXPECT_EQ(b.Available(), 0u);
  first->Shrink(40);
  ASSERT_TRUE(WaitFor([&] { return b.Waiting() == 0; }));
  EXPECT_EQ(b.Available(), 0u);
  go.set_value();
  ASSERT_TRUE(Ready(big));
  ASSERT_TRUE(Ready(small));
  EXPECT_EQ(big.get(), 50u);
  EXPECT_EQ(small.get(), 10u);
  first.reset();
  EXPECT_EQ(b.Available(), 100u);
  // A want beyond the budget is the whole budget; none is at least one byte.
  auto all = b.TryAcquire(1000);
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->bytes(), 100u);
  all.reset();
  auto none = b.TryAcquire(0);
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->bytes(), 1u);
}

// A wait that loses a `||` holds nothing, and the one behind it moves up.
TEST(IntakeBudget, ACancelledWaitHoldsNothing) {
  using namespace asio::experimental::awaitable_operators;
  ThreadedIo io;
  ByteBudget b(10);
  auto held = b.TryAcquire(10);
  ASSERT_TRUE(held.has_value());
  auto gaveUp = io.Spawn([](ByteBudget& bb) -> asio::awaitable<bool> {
    asio::steady_timer t(co_await asio::this_coro::executor, 20ms);
    auto r = co_await (bb.Acquire(8) || t.async_wait(asio::use_awaitable));
    co_return r.index() == 1;
  }(b));
  std::promise<void> go;
  std::shared_future<void> release = go.get_future().share();
  ASSERT_TRUE(WaitFor([&] { return b.Waiting() == 1; }));
  auto next = io.Spawn(Take(b, 5, release));
  ASSERT_TRUE(Ready(gaveUp));
  EXPECT_TRUE(gaveUp.get()) << "the timer should have won";
  ASSERT_TRUE(WaitFor([&] { return b.Waiting() == 1; }));
  held->Shrink(5);
  go.set_value();
  ASSERT_TRUE(Ready(next));
  EXPECT_EQ(next.get(), 5u);
  held.reset();
  EXPECT_EQ(b.Available(), 10u);
}

}  // namespace
}  // namespace edge::agent
