// Cancellation: one small shared type (the run's runCtx). Cancelling it wakes every
// waiter, runs every registered callback once, and cancels every child. Network
// operations and timers under it register a callback that closes or cancels them, so
// they finish promptly.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>

#include "base/format.h"

namespace edge {

class Cancellation {
 public:
  // A fresh, not yet cancelled context.
  Cancellation();

  // A context that is cancelled when this one is (and may be cancelled on its own).
  Cancellation Child() const;

  // Idempotent; safe from any thread, including from inside a callback.
  void Cancel() const;
  bool Cancelled() const;

  // Keeps a callback registered; unregisters it when destroyed. Once Reset (or the
  // destructor) returns, the callback is not running and will never run: if it is running
  // on another thread at that moment, Reset waits for it to return. A callback may reset
  // its own registration; that returns at once.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&&) noexcept;
    Registration& operator=(Registration&&) noexcept;
    ~Registration();
    void Reset();

   private:
    friend class Cancellation;
    std::weak_ptr<void> state_;
    uint64_t id_ = 0;
  };
  // Runs f once on cancellation, on the cancelling thread; at once when already
  // cancelled. f must not block.
  [[nodiscard]] Registration OnCancel(std::function<void()> f) const;

  // Completes when cancelled (at once if already). Usable in `co_await (a || b)`: when
  // the wait itself is cancelled it ends with an exception (channel_cancelled), which the
  // losing side of `||` discards. The context is copied at the call, so
  // `co_spawn(ex, ctx.Child().Wait(), ...)` is safe.
  boost::asio::awaitable<void> Wait() const;
  // Waits up to d; true when the context was cancelled (false on time-out).
  // Blocks the calling thread: not for I/O threads.
  bool WaitFor(std::chrono::nanoseconds d) const;

 private:
  struct State;
  explicit Cancellation(std::shared_ptr<State> s) : s_(std::move(s)) {}
  static boost::asio::awaitable<void> WaitOn(Cancellation self);
  std::shared_ptr<State> s_;
};

// Sleeps for d or until ctx is cancelled; true when the full time passed (false at once
// when ctx is already cancelled). ctx is copied at the call.
boost::asio::awaitable<bool> SleepFor(const Cancellation& ctx, std::chrono::nanoseconds d);

}  // namespace edge
