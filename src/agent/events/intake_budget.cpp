#include "agent/events/intake_budget.h"

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <vector>

#include "base/mutex.h"
#include "base/waiters.h"

namespace edge::agent {

namespace asio = boost::asio;

struct ByteBudget::State {
  explicit State(std::size_t n) : capacity(std::max<std::size_t>(n, 1)), free(capacity) {}

  // Adds n to the free bytes and hands them on to the waiters, oldest first, as long as
  // the oldest one not yet served fits: the channels to wake once mu is let go. The
  // waiters' wants stand in want, in the line's order.
  std::vector<std::shared_ptr<WaiterList::Channel>> Give(std::size_t n) REQUIRES(mu) {
    free += n;
    std::vector<std::shared_ptr<WaiterList::Channel>> wake;
    for (auto& w : want) {
      if (w.ticket->chosen) continue;
      if (w.bytes > free) break;
      free -= w.bytes;
      wake.push_back(waiters.Choose());  // the oldest not chosen: this one
    }
    return wake;
  }
  static void Wake(const std::vector<std::shared_ptr<WaiterList::Channel>>& chs) {
    for (const auto& ch : chs) WaiterList::Wake(ch);
  }
  std::size_t Clamp(std::size_t n) const { return std::clamp<std::size_t>(n, 1, capacity); }

  struct Want {
    std::size_t bytes;
    WaiterList::Ticket ticket;
  };

  const std::size_t capacity;
  mutable Mutex mu;
  std::size_t free GUARDED_BY(mu);
  WaiterList waiters GUARDED_BY(mu);
  std::list<Want> want GUARDED_BY(mu);
};

ByteBudget::ByteBudget(std::size_t bytes) : s_(std::make_shared<State>(bytes)) {}

ByteBudget::Hold::Hold(Hold&& o) noexcept : s_(std::move(o.s_)), n_(o.n_) { o.n_ = 0; }

ByteBudget::Hold& ByteBudget::Hold::operator=(Hold&& o) noexcept {
  if (this != &o) {
    Release();
    s_ = std::move(o.s_);
    n_ = o.n_;
    o.n_ = 0;
  }
  return *this;
}

void ByteBudget::Hold::Shrink(std::size_t n) {
  if (!s_ || n >= n_) return;
  const std::size_t back = n_ - n;
  n_ = n;
  std::vector<std::shared_ptr<WaiterList::Channel>> wake;
  {
    MutexLock lk(s_->mu);
    wake = s_->Give(back);
  }
  State::Wake(wake);
}

void ByteBudget::Hold::Release() {
  if (!s_) return;
  std::shared_ptr<State> s = std::move(s_);
  const std::size_t back = n_;
  n_ = 0;
  std::vector<std::shared_ptr<WaiterList::Channel>> wake;
  {
    MutexLock lk(s->mu);
    wake = s->Give(back);
  }
  State::Wake(wake);
}

std::optional<ByteBudget::Hold> ByteBudget::TryAcquire(std::size_t n) {
  n = s_->Clamp(n);
  MutexLock lk(s_->mu);
  if (s_->waiters.Unchosen() > 0 || s_->free < n) return std::nullopt;
  s_->free -= n;
  return Hold(s_, n);
}

std::size_t ByteBudget::Capacity() const { return s_->capacity; }

std::size_t ByteBudget::Available() const {
  MutexLock lk(s_->mu);
  return s_->free;
}

std::size_t ByteBudget::Waiting() const {
  MutexLock lk(s_->mu);
  return s_->waiters.Unchosen();
}

asio::awaitable<ByteBudget::Hold> ByteBudget::Acquire(std::size_t n) {
  return AcquireOn(s_, s_->Clamp(n));
}

// The state is copied into the coroutine frame at the call.
asio::awaitable<ByteBudget::Hold> ByteBudget::AcquireOn(std::shared_ptr<State> s, std::size_t n) {
  auto ex = co_await asio::this_coro::executor;
  std::list<State::Want>::iterator me;
  std::shared_ptr<WaiterList::Channel> mine;
  {
    MutexLock lk(s->mu);
    if (s->waiters.Unchosen() == 0 && s->free >= n) {
      s->free -= n;
      co_return Hold(s, n);
    }
    me = s->want.insert(s->want.end(), State::Want{n, s->waiters.Join(ex)});
    mine = me->ticket->ch;
  }
  const boost::system::error_code ec = co_await WaiterList::Park(mine);
  std::vector<std::shared_ptr<WaiterList::Channel>> next;
  {
    MutexLock lk(s->mu);
    const bool granted = s->waiters.Leave(me->ticket);
    s->want.erase(me);
    // Cancelled: bytes handed to us meanwhile go on; a waiter that stood behind us may
    // fit now in any case.
    if (ec) next = s->Give(granted ? n : 0);
  }
  if (!ec) co_return Hold(s, n);
  State::Wake(next);
  throw boost::system::system_error(ec);
}

}  // namespace edge::agent
