// Small concurrency helpers of the agent: a wait group for its tasks, and running blocking
// work (store calls) on a separate thread pool while the calling coroutine waits on its
// own strand.
#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <type_traits>

namespace edge::agent {

namespace asio = boost::asio;

// Counts running tasks; Wait blocks a thread that is not an I/O thread until none is left.
class WaitGroup {
 public:
  void Add(int n = 1) {
    std::lock_guard l(mu_);
    n_ += n;
  }
  void Done() {
    std::lock_guard l(mu_);
    if (--n_ == 0) cv_.notify_all();
  }
  void Wait() {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return n_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int n_ = 0;
};

// Runs f() on pool and resumes the caller on its own executor with the result (or the
// exception f threw). The pool thread that ran f hands the result straight to the
// caller's executor: one wake-up there and one back, on the road of every store call.
template <class F>
asio::awaitable<std::invoke_result_t<F>> OnPool(asio::thread_pool& pool, F f) {
  using R = std::invoke_result_t<F>;
  using Done = void(std::exception_ptr, std::optional<R>);
  std::optional<R> r = co_await asio::async_initiate<decltype(asio::use_awaitable), Done>(
      [&pool](auto handler, F fn) {
        // The caller's executor keeps work counted while f runs elsewhere.
        auto home = asio::prefer(asio::get_associated_executor(handler),
                                 asio::execution::outstanding_work.tracked);
        asio::post(pool, [h = std::move(handler), fn = std::move(fn), home]() mutable {
          std::exception_ptr e;
          std::optional<R> out;
          try {
            out.emplace(fn());
          } catch (...) {
            e = std::current_exception();
          }
          asio::post(home, [h = std::move(h), e, out = std::move(out)]() mutable {
            std::move(h)(e, std::move(out));
          });
        });
      },
      asio::use_awaitable, std::move(f));
  co_return std::move(*r);
}

}  // namespace edge::agent
