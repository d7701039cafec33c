// One-slot signals (statusDirty, eventSignal, probeNow): Notify never blocks, and a
// pending signal absorbs later ones until a waiter takes it.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <memory>

namespace edge {

class Signal {
 public:
  explicit Signal(boost::asio::any_io_executor ex);

  // Sets the signal; a no-op when it is already pending. Safe from any thread.
  void Notify();
  // Takes a pending signal without waiting; true when there was one.
  bool TryTake();
  // Waits for the signal and takes it. Cancellable (usable in `co_await (a || b)`): a
  // cancelled wait ends with an exception and takes nothing, so a signal arriving at
  // that moment stays pending for the next taker. Run the waiting coroutine on a strand
  // (as every task is), so that the end of a `||` is decided on it.
  boost::asio::awaitable<void> Wait();
  // Drops the pending signal and fails every waiter; Wait() then never completes normally.
  void Close();

 private:
  // The waiters stand in a WaiterList (base/waiters.h).
  struct State;
  static boost::asio::awaitable<void> WaitOn(std::shared_ptr<State> s);
  std::shared_ptr<State> s_;
};

}  // namespace edge
