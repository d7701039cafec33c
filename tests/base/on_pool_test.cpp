// Store calls leave the network threads through OnPool: the work runs on the pool, and
// the caller resumes on its own strand with the result or the exception.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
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
Seen runOnce(bool fail, std::chrono::milliseconds workTime) {
  asio::io_context ioc;
  asio::thread_pool pool(2);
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
  pool.join();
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
    const Seen s = runOnce(c.fail, c.workTime);
    EXPECT_NE(s.worker, std::thread::id());
    EXPECT_NE(s.worker, std::this_thread::get_id()) << "f ran on the network thread";
    EXPECT_TRUE(s.onStrand);
    EXPECT_EQ(s.value, c.fail ? "" : "stored");
    EXPECT_EQ(s.error, c.fail ? "disk gone" : "");
  }
}

}  // namespace
}  // namespace edge::agent
