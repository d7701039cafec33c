#include "base/signal.h"

#include <boost/asio/error.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <list>
#include <mutex>
#include <vector>

namespace edge {

namespace asio = boost::asio;
using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

struct Signal::State {
  struct Waiter {
    std::shared_ptr<Channel> ch;
    bool chosen = false;  // a Notify picked this waiter
  };

  explicit State(asio::any_io_executor e) : ex(std::move(e)) {}

  // Hands the signal to the first waiter not yet chosen, or leaves it pending.
  void Deliver(std::unique_lock<std::mutex>& lk) {
    if (closed) return;
    for (auto& w : waiters) {
      if (!w.chosen) {
        w.chosen = true;
        auto ch = w.ch;
        lk.unlock();
        ch->try_send(boost::system::error_code());
        return;
      }
    }
    pending = true;
  }

  asio::any_io_executor ex;
  std::mutex mu;
  bool pending = false;       // guarded by mu
  bool closed = false;        // guarded by mu
  std::list<Waiter> waiters;  // guarded by mu; oldest first
};

Signal::Signal(asio::any_io_executor ex) : s_(std::make_shared<State>(std::move(ex))) {}

void Signal::Notify() {
  std::unique_lock<std::mutex> lk(s_->mu);
  if (s_->pending) return;
  s_->Deliver(lk);
}

bool Signal::TryTake() {
  std::lock_guard<std::mutex> lk(s_->mu);
  const bool had = s_->pending;
  s_->pending = false;
  return had;
}

asio::awaitable<void> Signal::Wait() { return WaitOn(s_); }

// The state is copied into the coroutine frame at the call.
asio::awaitable<void> Signal::WaitOn(std::shared_ptr<State> s) {
  auto ex = co_await asio::this_coro::executor;
  std::list<State::Waiter>::iterator me;
  {
    std::lock_guard<std::mutex> lk(s->mu);
    if (s->closed) {
      throw boost::system::system_error(asio::experimental::error::channel_closed);
    }
    if (s->pending) {
      s->pending = false;
      co_return;
    }
    me = s->waiters.insert(s->waiters.end(), State::Waiter{std::make_shared<Channel>(ex, 1)});
  }
  const std::shared_ptr<Channel> ch = me->ch;
  const asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
  boost::system::error_code ec;
  co_await ch->async_receive(asio::redirect_error(asio::use_awaitable, ec));
  // A wait that got its signal but was cancelled meanwhile (it lost a `||` whose winner
  // completed first) gives the signal back: `||` drops the loser's result.
  if (!ec && cs.cancelled() != asio::cancellation_type::none) ec = asio::error::operation_aborted;
  std::unique_lock<std::mutex> lk(s->mu);
  const bool chosen = me->chosen;
  s->waiters.erase(me);
  if (!ec) co_return;
  // Cancelled (or closed). A signal handed to us meanwhile goes to the next taker.
  if (chosen) s->Deliver(lk);
  throw boost::system::system_error(ec);
}

void Signal::Close() {
  std::vector<std::shared_ptr<Channel>> chs;
  {
    std::lock_guard<std::mutex> lk(s_->mu);
    s_->closed = true;
    s_->pending = false;
    for (auto& w : s_->waiters) chs.push_back(w.ch);
  }
  for (auto& ch : chs) ch->close();
}

}  // namespace edge
