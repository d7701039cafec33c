// Store calls leave the network threads through OnPool: the work runs on the pool, and
// the caller resumes on its own strand with the result or the exception.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "base/async.h"

namespace edge::agent {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

struct Seen {
  std::thread::id worker;  // where f ran
  bool onStrand = false;   // the caller resumed inside its strand
  std::string value;
  std::string error;  // what f threw, as the caller caught it
};

// Runs one OnPool call from a coroutine on a strand of ioc, with no other work to keep
// ioc.run() going: run() returns only once the coroutine is done.
template <class Pool>
Seen runOnce(Pool& pool, bool fail, std::chrono::milliseconds workTime) {
  asio::io_context ioc;
  auto strand = asio::make_strand(ioc);
  Seen seen;
  std::atomic<bool> finished{false};
  asio::co_spawn(
      strand,
      [&]() -> asio::awaitable<void> {
        try {
          seen.value = co_await OnPool(pool, [&] {
            seen.worker = std::this_thread::get_id();
            std::this_thread::sleep_for(workTime);
            if (fail) throw std::runtime_error("disk gone");
            return std::string("stored");
          });
        } catch (const std::exception& e) {
          seen.error = e.what();
        }
        seen.onStrand = strand.running_in_this_thread();
        finished = true;
      },
      asio::detached);
  ioc.run();
  EXPECT_TRUE(finished) << "the io_context ran out of work while the call was on the pool";
  return seen;
}

TEST(OnPoolTest, ResultAndExceptionComeBackOnTheCallersStrand) {
  struct Case {
    const char* name;
    bool fail;
    std::chrono::milliseconds workTime;
  };
  for (const Case& c : {Case{"quick result", false, 0ms}, Case{"slow result", false, 100ms},
                        Case{"exception", true, 20ms}}) {
    SCOPED_TRACE(c.name);
    asio::thread_pool plain(2);
    WantedWork wanted(0ms);
    wanted.Begin();
    WarmPool warm(2, 5ms, wanted);
    // Twice on the warm pool: the second call finds a thread still looking.
    for (const Seen& s : {runOnce(plain, c.fail, c.workTime), runOnce(warm, c.fail, c.workTime),
                          runOnce(warm, c.fail, c.workTime)}) {
      EXPECT_NE(s.worker, std::thread::id());
      EXPECT_NE(s.worker, std::this_thread::get_id()) << "f ran on the network thread";
      EXPECT_TRUE(s.onStrand);
      EXPECT_EQ(s.value, c.fail ? "" : "stored");
      EXPECT_EQ(s.error, c.fail ? "disk gone" : "");
    }
    plain.join();
  }
}

TEST(WarmPoolTest, ALookingThreadDoesNotHoldUpTheEnd) {
  const auto t0 = std::chrono::steady_clock::now();
  std::atomic<bool> ran{false};
  WantedWork wanted(0ms);
  wanted.Begin();
  {
    WarmPool pool(2, std::chrono::hours(1), wanted);
    asio::post(pool.get_executor(), [&] { ran = true; });
    while (!ran) std::this_thread::sleep_for(1ms);
  }  // one thread is looking for an hour from now: the end stops it
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
}

// Threads look for more work only while it is wanted (and a moment after); otherwise,
// and as soon as it stops being wanted, they sleep.
TEST(WarmPoolTest, ThreadsLookOnlyWhileWorkIsWanted) {
  auto eventually = [](const std::function<bool()>& pred) {
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (!pred() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
    return pred();
  };
  WantedWork wanted(1s);  // a moment no stall of this test reaches
  EXPECT_FALSE(wanted.Wanted());
  WarmPool pool(2, std::chrono::hours(1), wanted);
  auto runOne = [&] {
    std::atomic<bool> ran{false};
    asio::post(pool.get_executor(), [&] { ran = true; });
    while (!ran) std::this_thread::sleep_for(1ms);
  };
  runOne();
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(pool.Looking()) << "a thread looked for work nobody wanted";
  EXPECT_TRUE(wanted.Begin());
  EXPECT_FALSE(wanted.Begin());
  runOne();
  EXPECT_TRUE(eventually([&] { return pool.Looking(); })) << "no thread looked for the next call";
  wanted.End(2);
  EXPECT_TRUE(wanted.Wanted()) << "the moment after the last one";
  // The looking thread stops once the moment is over, though its hour is not.
  EXPECT_TRUE(eventually([&] { return !wanted.Wanted() && !pool.Looking(); }));
}

}  // namespace
}  // namespace edge::agent
