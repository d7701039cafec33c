#include "base/semaphore.h"

#include <boost/asio/error.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <list>
#include <mutex>

namespace edge::agent {

namespace asio = boost::asio;
using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

struct AsyncSemaphore::State {
  struct Waiter {
    std::shared_ptr<Channel> ch;
    bool granted = false;  // a released slot was handed to this waiter
  };

  explicit State(std::size_t n) : free(n) {}

  // Gives one slot back: to the oldest waiter not yet served, or to the free count.
  void Give(std::unique_lock<std::mutex>& lk) {
    for (auto& w : waiters) {
      if (!w.granted) {
        w.granted = true;
        auto ch = w.ch;
        lk.unlock();
        ch->try_send(boost::system::error_code());
        return;
      }
    }
    ++free;
  }

  mutable std::mutex mu;
  std::size_t free;           // guarded by mu
  std::list<Waiter> waiters;  // guarded by mu; oldest first
};

AsyncSemaphore::AsyncSemaphore(std::size_t slots) : s_(std::make_shared<State>(slots)) {}

AsyncSemaphore::Permit::Permit(Permit&& o) noexcept : s_(std::move(o.s_)) {}

AsyncSemaphore::Permit& AsyncSemaphore::Permit::operator=(Permit&& o) noexcept {
  if (this != &o) {
    Release();
    s_ = std::move(o.s_);
  }
  return *this;
}

void AsyncSemaphore::Permit::Release() {
  if (!s_) return;
  std::shared_ptr<State> s = std::move(s_);
  std::unique_lock lk(s->mu);
  s->Give(lk);
}

std::optional<AsyncSemaphore::Permit> AsyncSemaphore::TryAcquire() {
  std::lock_guard lk(s_->mu);
  if (s_->free == 0) return std::nullopt;
  --s_->free;
  return Permit(s_);
}

std::size_t AsyncSemaphore::Available() const {
  std::lock_guard lk(s_->mu);
  return s_->free;
}

std::size_t AsyncSemaphore::Waiting() const {
  std::lock_guard lk(s_->mu);
  std::size_t n = 0;
  for (const auto& w : s_->waiters) n += w.granted ? 0 : 1;
  return n;
}

asio::awaitable<AsyncSemaphore::Permit> AsyncSemaphore::Acquire() { return AcquireOn(s_); }

// The state is copied into the coroutine frame at the call.
asio::awaitable<AsyncSemaphore::Permit> AsyncSemaphore::AcquireOn(std::shared_ptr<State> s) {
  auto ex = co_await asio::this_coro::executor;
  std::list<State::Waiter>::iterator me;
  {
    std::lock_guard lk(s->mu);
    if (s->free > 0) {
      --s->free;
      co_return Permit(s);
    }
    me = s->waiters.insert(s->waiters.end(), State::Waiter{std::make_shared<Channel>(ex, 1)});
  }
  const std::shared_ptr<Channel> ch = me->ch;
  const asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
  boost::system::error_code ec;
  co_await ch->async_receive(asio::redirect_error(asio::use_awaitable, ec));
  // A wait that got its slot but was cancelled meanwhile (it lost a `||` whose winner
  // completed first) gives the slot back: `||` drops the loser's result.
  if (!ec && cs.cancelled() != asio::cancellation_type::none) ec = asio::error::operation_aborted;
  std::unique_lock lk(s->mu);
  const bool granted = me->granted;
  s->waiters.erase(me);
  if (!ec) {
    lk.unlock();
    co_return Permit(s);
  }
  if (granted) s->Give(lk);
  throw boost::system::system_error(ec);
}

}  // namespace edge::agent
