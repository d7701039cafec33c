// One-slot signals (statusDirty, eventSignal, probeNow): Notify never blocks, and a
// pending signal absorbs later ones until a waiter takes it.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

namespace edge {

class Signal {
 public:
  explicit Signal(boost::asio::any_io_executor ex);

  // Sets the signal; a no-op when it is already pending. Safe from any thread.
  void Notify();
  // Takes a pending signal without waiting; true when there was one.
  bool TryTake();
  // Waits for the signal and takes it. Cancellable (usable in `co_await (a || b)`).
  boost::asio::awaitable<void> Wait();
  // Drops the pending signal and fails every waiter; Wait() then never completes normally.
  void Close();

 private:
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> ch_;
};

}  // namespace edge
