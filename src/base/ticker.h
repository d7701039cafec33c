// A ticker for the background loops: ticks at every whole period after its start. A tick
// that falls due while the loop is busy is taken as soon as the loop waits again; further
// ticks missed meanwhile are dropped, so a slow pass never causes a burst of passes.
#pragma once

#include <chrono>

#include "base/format.h"

namespace edge::agent {

class Ticker {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Ticker(Duration period, Clock::time_point start = Clock::now())
      : period_(period > Duration(0) ? period : Duration(1)), next_(start + period_) {}

  // Time left until the next tick (zero when it is due).
  Duration untilNext(Clock::time_point now = Clock::now()) const {
    return next_ > now ? std::chrono::duration_cast<Duration>(next_ - now) : Duration(0);
  }
  // The tick was taken: the next one is the first whole period after now.
  void taken(Clock::time_point now = Clock::now()) {
    next_ += period_;
    if (next_ <= now) next_ += ((now - next_) / period_ + 1) * period_;
  }

 private:
  Duration period_;
  Clock::time_point next_;
};

}  // namespace edge::agent
