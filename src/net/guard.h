// StepGuard: puts a sequence of asynchronous steps under one deadline and a Cancellation.
// Each step says what stopping it means (close a socket, cancel a resolver); when the
// deadline passes or the context is cancelled, that is done on the guard's executor, the
// step fails, and Reason() tells why.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <functional>
#include <memory>

#include "base/cancel.h"
#include "base/error.h"
#include "net/connect.h"

namespace edge::net {

class StepGuard {
 public:
  StepGuard(boost::asio::any_io_executor ex, const Cancellation& ctx, Deadline deadline);
  ~StepGuard();
  StepGuard(const StepGuard&) = delete;
  StepGuard& operator=(const StepGuard&) = delete;

  // What stopping the current step means; replaces the previous action. Runs on the
  // guard's executor. Pass nullptr once the guarded objects are gone or handed over.
  void OnStop(std::function<void()> stop);
  // ErrTimeout or ErrCanceled when the guard has fired; nil otherwise.
  Error Reason() const;
  // The same, checked before starting a step (the deadline may already have passed).
  Error Check();

 private:
  struct State {
    std::function<void()> stop;
    bool timed_out = false;
    bool canceled = false;
    bool done = false;
    void Fire() {
      if (done) return;
      if (stop) stop();
    }
  };
  std::shared_ptr<State> st_;
  Cancellation ctx_;
  Deadline deadline_;
  boost::asio::steady_timer timer_;
  Cancellation::Registration reg_;
};

}  // namespace edge::net
