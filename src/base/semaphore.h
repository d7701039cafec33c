// An asynchronous counting semaphore: a fixed number of slots, handed out as permits
// that give their slot back when destroyed. A coroutine waiting for a slot suspends,
// never its thread; waiters get slots in arrival order. The event intake uses one to
// bound how many pushes read a body and write it to the store at once.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <memory>
#include <optional>

namespace edge::agent {

class AsyncSemaphore {
 public:
  explicit AsyncSemaphore(std::size_t slots);
  AsyncSemaphore(const AsyncSemaphore&) = delete;
  AsyncSemaphore& operator=(const AsyncSemaphore&) = delete;

  struct State;

  // A slot held; destroying (or Release-ing) it hands the slot to the next waiter.
  class Permit {
   public:
    Permit() = default;
    Permit(Permit&& o) noexcept;
    Permit& operator=(Permit&& o) noexcept;
    ~Permit() { Release(); }
    void Release();
    explicit operator bool() const { return s_ != nullptr; }

   private:
    friend class AsyncSemaphore;
    explicit Permit(std::shared_ptr<State> s) : s_(std::move(s)) {}
    std::shared_ptr<State> s_;
  };

  // Waits for a free slot. Cancellable (usable in `co_await (a || b)`): a cancelled wait
  // ends with an exception and holds no slot; a slot handed to it at that moment goes to
  // the next waiter. Run the waiting coroutine on a strand, as every task is.
  boost::asio::awaitable<Permit> Acquire();
  // A slot when one is free now; nothing otherwise (waiters keep their turn).
  std::optional<Permit> TryAcquire();
  // Free slots at this moment.
  std::size_t Available() const;
  // Coroutines waiting for a slot at this moment.
  std::size_t Waiting() const;

 private:
  static boost::asio::awaitable<Permit> AcquireOn(std::shared_ptr<State> s);
  std::shared_ptr<State> s_;
};

}  // namespace edge::agent
