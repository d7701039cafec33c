// The intake's byte budget: how many bytes of device pushes may be held in memory at once,
// from the moment a push's body is about to be read until its event is stored (or
// refused). A push asks for the bytes it may hold (its declared length, or the body limit
// when it declares none) and gives back what it did not need once the body is read; a
// push that does not fit waits, in arrival order, without holding a thread.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <list>
#include <memory>
#include <optional>

namespace edge::agent {

class ByteBudget {
 public:
  explicit ByteBudget(std::size_t bytes);
  ByteBudget(const ByteBudget&) = delete;
  ByteBudget& operator=(const ByteBudget&) = delete;

  struct State;

  // Bytes held; destroying (or Release-ing) it gives them back to the waiters in line.
  class Hold {
   public:
    Hold() = default;
    Hold(Hold&& o) noexcept;
    Hold& operator=(Hold&& o) noexcept;
    ~Hold() { Release(); }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    // Keeps at most n of the bytes held and gives the rest back.
    void Shrink(std::size_t n);
    void Release();
    std::size_t bytes() const { return n_; }
    explicit operator bool() const { return s_ != nullptr; }

   private:
    friend class ByteBudget;
    Hold(std::shared_ptr<State> s, std::size_t n) : s_(std::move(s)), n_(n) {}
    std::shared_ptr<State> s_;
    std::size_t n_ = 0;
  };

  // Waits until n bytes (at least 1, at most the whole budget) are free and no earlier
  // caller waits. Cancellable (usable in `co_await (a || b)`): a cancelled wait ends with
  // an exception and holds nothing; bytes handed to it at that moment go on to the next
  // waiter. Run the waiting coroutine on a strand, as every task is.
  boost::asio::awaitable<Hold> Acquire(std::size_t n);
  // The bytes when they are free now and nobody waits; nothing otherwise.
  std::optional<Hold> TryAcquire(std::size_t n);
  std::size_t Capacity() const;
  // Free bytes at this moment.
  std::size_t Available() const;
  // Coroutines waiting for bytes at this moment.
  std::size_t Waiting() const;

 private:
  static boost::asio::awaitable<Hold> AcquireOn(std::shared_ptr<State> s, std::size_t n);
  std::shared_ptr<State> s_;
};

}  // namespace edge::agent
