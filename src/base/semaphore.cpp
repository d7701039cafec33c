#include "base/semaphore.h"

#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "base/mutex.h"
#include "base/waiters.h"

namespace edge::agent {

namespace asio = boost::asio;

struct AsyncSemaphore::State {
  explicit State(std::size_t n) : free(n) {}

  // Gives one slot back: to the oldest waiter not yet served (its channel, to be woken
  // once mu is let go), or to the free count (null).
  std::shared_ptr<WaiterList::Channel> Give() REQUIRES(mu) {
    auto ch = waiters.Choose();
    if (!ch) ++free;
    return ch;
  }

  mutable Mutex mu;
  std::size_t free GUARDED_BY(mu);
  WaiterList waiters GUARDED_BY(mu);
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
  std::shared_ptr<WaiterList::Channel> ch;
  {
    MutexLock lk(s->mu);
    ch = s->Give();
  }
  WaiterList::Wake(ch);
}

std::optional<AsyncSemaphore::Permit> AsyncSemaphore::TryAcquire() {
  MutexLock lk(s_->mu);
  if (s_->free == 0) return std::nullopt;
  --s_->free;
  return Permit(s_);
}

std::size_t AsyncSemaphore::Available() const {
  MutexLock lk(s_->mu);
  return s_->free;
}

std::size_t AsyncSemaphore::Waiting() const {
  MutexLock lk(s_->mu);
  return s_->waiters.Unchosen();
}

asio::awaitable<AsyncSemaphore::Permit> AsyncSemaphore::Acquire() { return AcquireOn(s_); }

// The state is copied into the coroutine frame at the call.
asio::awaitable<AsyncSemaphore::Permit> AsyncSemaphore::AcquireOn(std::shared_ptr<State> s) {
  auto ex = co_await asio::this_coro::executor;
  WaiterList::Ticket me;
  std::shared_ptr<WaiterList::Channel> mine;
  {
    MutexLock lk(s->mu);
    if (s->free > 0) {
      --s->free;
      co_return Permit(s);
    }
    me = s->waiters.Join(ex);
    mine = me->ch;
  }
  const boost::system::error_code ec = co_await WaiterList::Park(mine);
  std::shared_ptr<WaiterList::Channel> next;
  {
    MutexLock lk(s->mu);
    const bool granted = s->waiters.Leave(me);
    // Cancelled. A slot handed to us meanwhile goes to the next waiter.
    if (ec && granted) next = s->Give();
  }
  if (!ec) co_return Permit(s);
  WaiterList::Wake(next);
  throw boost::system::system_error(ec);
}

}  // namespace edge::agent
