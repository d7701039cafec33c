// Test helpers for the status file and housekeeping: a recorder of hook calls (status
// writes, housekeeping passes) with bounded waits, and a wait for a status snapshot that
// satisfies a condition.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/status/status_file.h"

namespace edge::agent {

// Records when a hook was called.
class CallLog {
 public:
  using Clock = std::chrono::steady_clock;
  std::function<void()> hook() {
    return [this] {
      std::lock_guard l(mu_);
      times_.push_back(Clock::now());
      cv_.notify_all();
    };
  }
  size_t count() {
    std::lock_guard l(mu_);
    return times_.size();
  }
  std::vector<Clock::time_point> times() {
    std::lock_guard l(mu_);
    return times_;
  }
  // Waits until the hook has been called n times in all.
  bool waitFor(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, timeout, [&] { return times_.size() >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Clock::time_point> times_;
};

// Waits (bounded) for a status write after which status.json in dataDir satisfies pred.
inline std::optional<StatusSnapshot> WaitStatus(
    CallLog& writes, const std::string& dataDir,
    const std::function<bool(const StatusSnapshot&)>& pred,
    std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  const auto deadline = CallLog::Clock::now() + timeout;
  size_t seen = 0;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - CallLog::Clock::now());
    if (left.count() <= 0 || !writes.waitFor(seen + 1, left)) return std::nullopt;
    seen = writes.count();
    auto s = ReadStatus(dataDir);
    if (s && pred(*s)) return *s;
  }
}

}  // namespace edge::agent
