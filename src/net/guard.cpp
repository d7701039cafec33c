/*
 * Three things can end a step: the overall timer, the step timer and the cancellation. Each sets
 * its own flag in a shared State and runs the current stop action on the executor; Check and
 * StepExpired set the same flags from the clock and the context. Queued handlers can outlive the
 * guard, so they test done before they act.
 */
#include "net/guard.h"

#include <boost/asio/post.hpp>

namespace edge::net {

StepGuard::StepGuard(boost::asio::any_io_executor ex, const Cancellation& ctx, Deadline deadline)
    : st_(std::make_shared<State>()), ctx_(ctx), deadline_(deadline), timer_(ex), step_timer_(ex) {
  if (deadline != kNoDeadline) {
    timer_.expires_at(deadline);
    timer_.async_wait([st = st_](boost::system::error_code ec) {
      if (ec || st->done) return;
      st->timed_out = true;
      st->Fire();
    });
  }
  // The callback may run on any thread: carry it over to the executor first.
  reg_ = ctx.OnCancel([ex, w = std::weak_ptr<State>(st_)] {
    boost::asio::post(ex, [w] {
      auto st = w.lock();
      if (!st || st->done) return;
      st->canceled = true;
      st->Fire();
    });
  });
}

StepGuard::StepGuard(boost::asio::any_io_executor ex)
    : st_(std::make_shared<State>()), deadline_(kNoDeadline), timer_(ex), step_timer_(ex) {}

StepGuard::~StepGuard() {
  reg_.Reset();
  // Cancelling a timer cannot recall a handler already queued; done makes such a handler return,
  // and clearing stop releases whatever the action captured.
  st_->done = true;
  st_->stop = nullptr;
  timer_.cancel();
  step_timer_.cancel();
}

void StepGuard::OnStop(std::function<void()> stop) { st_->stop = std::move(stop); }

void StepGuard::StepUntil(Deadline limit) {
  // A handler of the previous limit already queued sees another generation and does nothing.
  const uint64_t gen = ++st_->step_gen;
  st_->step_expired = false;
  step_limit_ = limit;
  step_timer_.cancel();
  if (limit == kNoDeadline) return;
  step_timer_.expires_at(limit);
  step_timer_.async_wait([st = st_, gen](boost::system::error_code ec) {
    if (ec || st->done || gen != st->step_gen) return;
    st->step_expired = true;
    st->Fire();
  });
}

Error StepGuard::Reason() const {
  // Cancellation wins when both flags are set.
  if (st_->canceled) return ErrCanceled;
  if (st_->timed_out) return ErrTimeout;
  return Error();
}

Error StepGuard::Check() {
  if (ctx_.Cancelled()) st_->canceled = true;
  if (deadline_ != kNoDeadline && std::chrono::steady_clock::now() >= deadline_) {
    st_->timed_out = true;
  }
  return Reason();
}

bool StepGuard::Canceled() const { return st_->canceled; }

bool StepGuard::StepExpired() {
  if (step_limit_ != kNoDeadline && std::chrono::steady_clock::now() >= step_limit_) {
    st_->step_expired = true;
  }
  return st_->step_expired;
}

bool StepGuard::Expired() {
  const bool step = StepExpired();
  // Check runs even when the step has already expired, so Reason() is up to date afterwards.
  return static_cast<bool>(Check()) || step;
}

}  // namespace edge::net
