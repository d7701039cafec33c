/*
 * Keeps the line as a list of waiters, each with its own channel and a chosen flag. A waiter
 * joins, parks on its channel and leaves; in between, an owner may choose it under the lock and
 * wake it afterwards.
 */
#include "base/waiters.h"

#include <boost/asio/error.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace edge {

namespace asio = boost::asio;

WaiterList::Ticket WaiterList::Join(asio::any_io_executor ex) {
  // The buffer of one holds a wake sent before the waiter has begun to receive.
  return waiters_.insert(waiters_.end(), Waiter{std::make_shared<Channel>(std::move(ex), 1)});
}

std::shared_ptr<WaiterList::Channel> WaiterList::Choose() {
  for (auto& w : waiters_) {
    if (!w.chosen) {
      // The waiter stays listed until Leave, so the flag keeps a second hand-over from picking it
      // again.
      w.chosen = true;
      return w.ch;
    }
  }
  return nullptr;
}

void WaiterList::Wake(const std::shared_ptr<Channel>& ch) {
  if (ch) ch->try_send(boost::system::error_code());
}

bool WaiterList::Leave(Ticket me) {
  // Read before the erase, which destroys the waiter.
  const bool chosen = me->chosen;
  waiters_.erase(me);
  return chosen;
}

std::size_t WaiterList::Unchosen() const {
  std::size_t n = 0;
  for (const auto& w : waiters_) n += w.chosen ? 0 : 1;
  return n;
}

std::vector<std::shared_ptr<WaiterList::Channel>> WaiterList::Channels() const {
  std::vector<std::shared_ptr<Channel>> chs;
  chs.reserve(waiters_.size());
  for (const auto& w : waiters_) chs.push_back(w.ch);
  return chs;
}

// The channel is copied into the coroutine frame at the call.
asio::awaitable<boost::system::error_code> WaiterList::Park(std::shared_ptr<Channel> ch) {
  const asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
  boost::system::error_code ec;
  co_await ch->async_receive(asio::redirect_error(asio::use_awaitable, ec));
  if (!ec && cs.cancelled() != asio::cancellation_type::none) ec = asio::error::operation_aborted;
  co_return ec;
}

}  // namespace edge
