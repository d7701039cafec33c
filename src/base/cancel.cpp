// Cancellation state: a mutex-guarded list of callbacks run once by the first Cancel.
//
// Callbacks run one at a time on the cancelling thread, outside the lock, so a callback
// may call Cancel, OnCancel or Reset on any context (its own included) without
// deadlocking. Registration::Reset guarantees that once it returns the callback is not
// running and will never run; when the callback is running on another thread, Reset waits
// for it to finish (a callback resetting its own registration returns at once).
#include "base/cancel.h"

#include <algorithm>
#include <atomic>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <map>
#include <thread>

#include "base/mutex.h"

namespace edge {

namespace asio = boost::asio;

struct Cancellation::State {
  Mutex mu;
  CondVar cv;  // WaitFor waiters, and Reset waiting for a running callback
  std::atomic<bool> cancelled{false};
  uint64_t next_id GUARDED_BY(mu) = 1;
  std::map<uint64_t, std::function<void()>> callbacks GUARDED_BY(mu);  // in registration order
  uint64_t running GUARDED_BY(mu) = 0;                                 // id of the running callback
  std::thread::id running_thread GUARDED_BY(mu);
  // A child's registration in its parent; dropping the child's last handle unregisters it,
  // so a long-lived parent does not collect the callbacks of children long gone.
  Registration parent;

  ~State() { parent.Reset(); }
};

namespace {

// Longer waits are cut to this, so that adding them to the clock cannot overflow.
constexpr std::chrono::nanoseconds kLongest = std::chrono::hours(24 * 365 * 100);

void RunGuarded(std::function<void()>& f) {
  try {
    f();
  } catch (...) {
    // A callback must not throw; one that does must not stop the others.
  }
}

}  // namespace

Cancellation::Cancellation() : s_(std::make_shared<State>()) {}

Cancellation Cancellation::Child() const {
  auto child = std::make_shared<State>();
  std::weak_ptr<State> weak = child;
  child->parent = OnCancel([weak] {
    if (auto c = weak.lock()) Cancellation(std::move(c)).Cancel();
  });
  return Cancellation(std::move(child));
}

void Cancellation::Cancel() const {
  State& s = *s_;
  s.mu.lock();
  if (s.cancelled.load(std::memory_order_relaxed)) {
    s.mu.unlock();
    return;
  }
  s.cancelled.store(true, std::memory_order_release);
  s.cv.NotifyAll();
  while (!s.callbacks.empty()) {
    auto node = s.callbacks.extract(s.callbacks.begin());
    s.running = node.key();
    s.running_thread = std::this_thread::get_id();
    s.mu.unlock();
    RunGuarded(node.mapped());  // it catches everything: the lock is always taken back
    node = {};                  // destroy what the callback holds outside the lock
    s.mu.lock();
    s.running = 0;
    s.cv.NotifyAll();
  }
  s.mu.unlock();
}

bool Cancellation::Cancelled() const { return s_->cancelled.load(std::memory_order_acquire); }

Cancellation::Registration::Registration(Registration&& o) noexcept
    : state_(std::move(o.state_)), id_(o.id_) {
  o.state_.reset();
  o.id_ = 0;
}

Cancellation::Registration& Cancellation::Registration::operator=(Registration&& o) noexcept {
  if (this != &o) {
    Reset();
    state_ = std::move(o.state_);
    id_ = o.id_;
    o.state_.reset();
    o.id_ = 0;
  }
  return *this;
}

Cancellation::Registration::~Registration() { Reset(); }

void Cancellation::Registration::Reset() {
  std::shared_ptr<void> held = state_.lock();
  const uint64_t id = id_;
  state_.reset();
  id_ = 0;
  if (!held) return;
  State& s = *static_cast<State*>(held.get());
  std::map<uint64_t, std::function<void()>>::node_type node;
  {
    MutexLock lk(s.mu);
    node = s.callbacks.extract(id);
    if (node.empty() && s.running == id && s.running_thread != std::this_thread::get_id()) {
      while (s.running == id) s.cv.Wait(s.mu);
    }
  }
  // node (a callback that never ran) is destroyed here, outside the lock.
}

Cancellation::Registration Cancellation::OnCancel(std::function<void()> f) const {
  Registration reg;
  {
    MutexLock lk(s_->mu);
    if (!s_->cancelled.load(std::memory_order_relaxed)) {
      const uint64_t id = s_->next_id++;
      s_->callbacks.emplace(id, std::move(f));
      reg.state_ = s_;
      reg.id_ = id;
      return reg;
    }
  }
  RunGuarded(f);
  return reg;
}

// Wait and SleepFor copy the context into the coroutine frame when they are called, not
// when the coroutine first runs: `co_spawn(ex, ctx.Child().Wait(), ...)` starts the body
// after the temporary is gone.
asio::awaitable<void> Cancellation::Wait() const { return WaitOn(*this); }

asio::awaitable<void> Cancellation::WaitOn(Cancellation self) {
  if (self.Cancelled()) co_return;
  auto ex = co_await asio::this_coro::executor;
  // A one-slot channel: try_send is safe from any thread, and a pending receive supports
  // per-operation cancellation (it can lose a `||`).
  using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  auto ch = std::make_shared<Channel>(ex, 1);
  Registration reg = self.OnCancel([ch] { ch->try_send(boost::system::error_code()); });
  co_await ch->async_receive(asio::use_awaitable);
}

bool Cancellation::WaitFor(std::chrono::nanoseconds d) const {
  d = std::min(d, kLongest);
  const auto until = std::chrono::steady_clock::now() + d;
  MutexLock lk(s_->mu);
  while (!s_->cancelled.load(std::memory_order_relaxed)) {
    if (!s_->cv.WaitUntil(s_->mu, until)) return s_->cancelled.load(std::memory_order_relaxed);
  }
  return true;
}

namespace {

asio::awaitable<bool> Sleep(Cancellation c, std::chrono::nanoseconds d) {
  if (c.Cancelled()) co_return false;
  if (d <= std::chrono::nanoseconds::zero()) co_return true;
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex);
  timer.expires_after(std::min(d, kLongest));
  using namespace asio::experimental::awaitable_operators;
  auto r = co_await (timer.async_wait(asio::use_awaitable) || c.Wait());
  co_return r.index() == 0;
}

}  // namespace

asio::awaitable<bool> SleepFor(const Cancellation& ctx, std::chrono::nanoseconds d) {
  return Sleep(ctx, d);
}

}  // namespace edge
