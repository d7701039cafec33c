// StepGuard: puts a sequence of asynchronous steps under one deadline, a Cancellation and,
// for each step, a time limit of its own. Each step says what stopping it means (close a
// socket, cancel a read); when the deadline or the step's limit passes or the context is
// cancelled, that is done on the guard's executor and the step fails. Because a limit can
// pass between two reads, when there is nothing to stop, the guard also remembers it:
// Expired() (or Reason() and StepExpired()) checked before and after each read tells.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdint>
#include <functional>
#include <memory>

#include "base/cancel.h"
#include "base/error.h"
#include "net/connect.h"

namespace edge::net {

class StepGuard {
 public:
  StepGuard(boost::asio::any_io_executor ex, const Cancellation& ctx, Deadline deadline);
  // Steps with limits of their own only: no deadline over all, no cancellation.
  explicit StepGuard(boost::asio::any_io_executor ex);
  ~StepGuard();
  StepGuard(const StepGuard&) = delete;
  StepGuard& operator=(const StepGuard&) = delete;

  // What stopping the current step means; replaces the previous action. Runs on the
  // guard's executor. Pass nullptr once the guarded objects are gone or handed over.
  void OnStop(std::function<void()> stop);
  // The current step's own limit, replacing the previous step's (kNoDeadline: none).
  void StepUntil(Deadline limit);
  // ErrTimeout or ErrCanceled when the guard has fired (the deadline over all, or the
  // cancellation); nil otherwise. A step's own limit is not included: see StepExpired.
  Error Reason() const;
  // The same, checked before starting a step (the deadline may already have passed).
  Error Check();
  bool Canceled() const;
  // Whether the current step's limit has passed, by its timer or by the clock.
  bool StepExpired();
  // Whether anything has ended the steps: the step's limit, the deadline or the
  // cancellation, the clock checked too.
  bool Expired();

 private:
  struct State {
    std::function<void()> stop;
    bool timed_out = false;
    bool canceled = false;
    bool step_expired = false;
    bool done = false;
    uint64_t step_gen = 0;
    void Fire() {
      if (done) return;
      if (stop) stop();
    }
  };
  std::shared_ptr<State> st_;
  Cancellation ctx_;
  Deadline deadline_;
  Deadline step_limit_ = kNoDeadline;
  boost::asio::steady_timer timer_;
  boost::asio::steady_timer step_timer_;
  Cancellation::Registration reg_;
};

}  // namespace edge::net
