#include "base/signal.h"

#include <boost/asio/use_awaitable.hpp>

namespace edge {

Signal::Signal(boost::asio::any_io_executor ex) : ch_(std::move(ex), 1) {}

void Signal::Notify() { ch_.try_send(boost::system::error_code()); }

bool Signal::TryTake() {
  return ch_.try_receive([](boost::system::error_code) {});
}

boost::asio::awaitable<void> Signal::Wait() {
  // Throws when the wait is cancelled or the signal closed.
  co_await ch_.async_receive(boost::asio::use_awaitable);
}

void Signal::Close() { ch_.close(); }

}  // namespace edge
