// The lock that serialises the store's transactions, with two waiting lines: small,
// urgent calls (settings, credentials, suspension, journal, deletions on acknowledgement)
// and bulk calls (event intake, queue reads, pruning, scans). A waiting urgent caller is
// admitted before every waiting bulk caller, so it waits for at most the one transaction
// in progress; within a line callers are admitted in arrival order.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace edge::store {

enum class Lane { Urgent = 0, Bulk = 1 };

class LaneLock {
 public:
  LaneLock() = default;
  LaneLock(const LaneLock&) = delete;
  LaneLock& operator=(const LaneLock&) = delete;

  void lock(Lane lane) {
    const int l = static_cast<int>(lane);
    std::unique_lock lk(m_);
    const uint64_t ticket = issued_[l]++;
    cv_.wait(lk, [&] {
      if (held_ || admitted_[l] != ticket) return false;
      // Bulk goes only while no urgent caller waits.
      return lane == Lane::Urgent || admitted_[0] == issued_[0];
    });
    held_ = true;
    ++admitted_[l];
  }

  void unlock() {
    {
      std::lock_guard lk(m_);
      held_ = false;
    }
    cv_.notify_all();
  }

  // Callers of a line waiting for the lock (not counting the holder).
  int waiting(Lane lane) const {
    const int l = static_cast<int>(lane);
    std::lock_guard lk(m_);
    return static_cast<int>(issued_[l] - admitted_[l]);
  }

  class Guard {
   public:
    Guard(LaneLock& l, Lane lane) : l_(l) { l_.lock(lane); }
    ~Guard() { l_.unlock(); }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

   private:
    LaneLock& l_;
  };

 private:
  mutable std::mutex m_;
  std::condition_variable cv_;
  bool held_ = false;
  uint64_t issued_[2] = {0, 0};    // tickets handed out per line
  uint64_t admitted_[2] = {0, 0};  // tickets that got the lock per line
};

}  // namespace edge::store
