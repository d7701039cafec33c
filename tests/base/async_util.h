// Test helpers: an io_context run by several threads, and a bounded wait for a coroutine.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <optional>
#include <thread>
#include <vector>

namespace edge::testing {

class ThreadedIo {
 public:
  explicit ThreadedIo(int threads = 4) : work_(io_.get_executor()) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~ThreadedIo() {
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  boost::asio::io_context& io() { return io_; }
  // A fresh strand, as each task of the agent gets.
  boost::asio::any_io_executor strand() { return boost::asio::make_strand(io_); }

  // Starts a on its own strand; the future reports its result or exception.
  template <class T>
  std::future<T> Spawn(boost::asio::awaitable<T> a) {
    return boost::asio::co_spawn(strand(), std::move(a), boost::asio::use_future);
  }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

// Waits up to five seconds; true when the future is ready.
template <class T>
bool Ready(std::future<T>& f, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  return f.wait_for(limit) == std::future_status::ready;
}

}  // namespace edge::testing
