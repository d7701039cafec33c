#include "base/signal.h"

#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <vector>

#include "base/mutex.h"
#include "base/waiters.h"

namespace edge {

namespace asio = boost::asio;

struct Signal::State {
  explicit State(asio::any_io_executor e) : ex(std::move(e)) {}

  // Chooses the first waiter not yet chosen for the signal (its channel, to be woken once
  // mu is let go), or leaves the signal pending (null).
  std::shared_ptr<WaiterList::Channel> Deliver() REQUIRES(mu) {
    if (closed) return nullptr;
    auto ch = waiters.Choose();
    if (!ch) pending = true;
    return ch;
  }

  asio::any_io_executor ex;
  Mutex mu;
  bool pending GUARDED_BY(mu) = false;
  bool closed GUARDED_BY(mu) = false;
  WaiterList waiters GUARDED_BY(mu);
};

Signal::Signal(asio::any_io_executor ex) : s_(std::make_shared<State>(std::move(ex))) {}

void Signal::Notify() {
  std::shared_ptr<WaiterList::Channel> ch;
  {
    MutexLock lk(s_->mu);
    if (s_->pending) return;
    ch = s_->Deliver();
  }
  WaiterList::Wake(ch);
}

bool Signal::TryTake() {
  MutexLock lk(s_->mu);
  const bool had = s_->pending;
  s_->pending = false;
  return had;
}

asio::awaitable<void> Signal::Wait() { return WaitOn(s_); }

// The state is copied into the coroutine frame at the call.
asio::awaitable<void> Signal::WaitOn(std::shared_ptr<State> s) {
  auto ex = co_await asio::this_coro::executor;
  WaiterList::Ticket me;
  std::shared_ptr<WaiterList::Channel> mine;
  {
    MutexLock lk(s->mu);
    if (s->closed) {
      throw boost::system::system_error(asio::experimental::error::channel_closed);
    }
    if (s->pending) {
      s->pending = false;
      co_return;
    }
    me = s->waiters.Join(ex);
    mine = me->ch;
  }
  const boost::system::error_code ec = co_await WaiterList::Park(mine);
  std::shared_ptr<WaiterList::Channel> next;
  {
    MutexLock lk(s->mu);
    const bool chosen = s->waiters.Leave(me);
    if (!ec) co_return;
    // Cancelled (or closed). A signal handed to us meanwhile goes to the next taker.
    if (chosen) next = s->Deliver();
  }
  WaiterList::Wake(next);
  throw boost::system::system_error(ec);
}

void Signal::Close() {
  std::vector<std::shared_ptr<WaiterList::Channel>> chs;
  {
    MutexLock lk(s_->mu);
    s_->closed = true;
    s_->pending = false;
    chs = s_->waiters.Channels();
  }
  for (auto& ch : chs) ch->close();
}

}  // namespace edge
