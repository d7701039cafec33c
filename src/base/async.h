// Small concurrency helpers of the agent: a wait group for its tasks, and running blocking
// work (store calls) on a separate thread pool while the calling coroutine waits on its
// own strand, on a thread_pool or on a WarmPool, whose threads look for the next task for
// a moment before they sleep.
#pragma once

#include <atomic>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <vector>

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

// Whether threads should look for their next task a moment before they sleep: while
// some work of a kind is under way, and for `linger` after the last of it ended, so
// that a run of such work one after the other (a batch of device requests) keeps them
// looking between its items.
class WantedWork {
 public:
  explicit WantedWork(std::chrono::nanoseconds linger) : linger_(linger) {}
  // One more under way; true when it is the only one.
  bool Begin(int n = 1) { return running_.fetch_add(n, std::memory_order_relaxed) == 0; }
  void End(int n = 1) {
    lastEnd_.store(std::chrono::steady_clock::now().time_since_epoch().count(),
                   std::memory_order_relaxed);
    running_.fetch_sub(n, std::memory_order_relaxed);
  }
  bool Wanted() const {
    if (running_.load(std::memory_order_relaxed) > 0) return true;
    const auto last = std::chrono::steady_clock::duration(lastEnd_.load(std::memory_order_relaxed));
    return std::chrono::steady_clock::now().time_since_epoch() - last < linger_;
  }

 private:
  const std::chrono::nanoseconds linger_;
  std::atomic<int> running_{0};
  std::atomic<std::chrono::steady_clock::rep> lastEnd_{
      std::numeric_limits<std::chrono::steady_clock::rep>::min() / 2};
};

// Threads for blocking work, like asio::thread_pool, except that while work is wanted
// (WantedWork), a thread done with a task keeps looking for the next one for `warm` (yielding)
// before it sleeps, one thread at a time: a call that soon follows another (a journal
// step after the one before it) starts at once, not after a sleeping thread's wake-up.
// Otherwise, and once the moment is over, it sleeps, so a pool without such work costs
// nothing. Destroying it drops the tasks not yet started, lets the running ones finish
// and joins the threads.
class WarmPool {
 public:
  // wanted outlives the pool.
  WarmPool(int threads, std::chrono::nanoseconds warm, const WantedWork& wanted)
      : warm_(warm), wanted_(wanted) {
    threads_.reserve(threads);
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { run(); });
  }
  ~WarmPool() {
    work_.reset();
    ctx_.stop();
    for (auto& t : threads_) t.join();
  }
  WarmPool(const WarmPool&) = delete;
  WarmPool& operator=(const WarmPool&) = delete;

  using executor_type = asio::io_context::executor_type;
  executor_type get_executor() { return ctx_.get_executor(); }
  // A thread is looking for the next task at this moment (diagnostics and tests).
  bool Looking() const { return looking_.load(); }

 private:
  void run() {
    using Clock = std::chrono::steady_clock;
    while (ctx_.run_one() > 0) {
      if (!wanted_.Wanted()) continue;
      if (looking_.exchange(true)) continue;  // another thread is looking already
      auto until = Clock::now() + warm_;
      while (!ctx_.stopped() && Clock::now() < until && wanted_.Wanted()) {
        if (ctx_.poll_one() > 0) {
          until = Clock::now() + warm_;
        } else {
          std::this_thread::yield();
        }
      }
      looking_.store(false);
    }
  }

  asio::io_context ctx_;
  asio::executor_work_guard<executor_type> work_ = asio::make_work_guard(ctx_);
  const std::chrono::nanoseconds warm_;
  const WantedWork& wanted_;
  std::atomic<bool> looking_{false};
  std::vector<std::thread> threads_;
};

// Runs f() on pool (an asio::thread_pool or a WarmPool) and resumes the caller on its own
// executor with the result (or the exception f threw). The pool thread that ran f hands
// the result straight to the caller's executor: at most one wake-up there and one back,
// on the road of every store call.
template <class Pool, class F>
asio::awaitable<std::invoke_result_t<F>> OnPool(Pool& pool, F f) {
  using R = std::invoke_result_t<F>;
  using Done = void(std::exception_ptr, std::optional<R>);
  std::optional<R> r = co_await asio::async_initiate<decltype(asio::use_awaitable), Done>(
      [&pool](auto handler, F fn) {
        // The caller's executor keeps work counted while f runs elsewhere.
        auto home = asio::prefer(asio::get_associated_executor(handler),
                                 asio::execution::outstanding_work.tracked);
        asio::post(pool.get_executor(),
                   [h = std::move(handler), fn = std::move(fn), home]() mutable {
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
