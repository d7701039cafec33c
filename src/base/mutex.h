// A mutex the thread-safety analysis knows (std::mutex of libstdc++ carries no
// annotations), its scoped lock, and a condition variable waited on under it. MutexLock
// may be let go early (Unlock) and is then not let go again. CondVar's waits take the
// mutex the caller holds and hold it again when they return; a waiter tests its condition
// itself, in a loop (`while (!ready) cv.Wait(mu);`), where the analysis sees it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "base/thread_annotations.h"

namespace edge {

class CAPABILITY("mutex") Mutex {
 public:
  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mu_.try_lock(); }

 private:
  friend class CondVar;
  std::mutex mu_;
};

class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(&mu) { mu.lock(); }
  ~MutexLock() RELEASE() {
    if (mu_) mu_->unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;
  // Lets go of the mutex before the end of the scope.
  void Unlock() RELEASE() {
    mu_->unlock();
    mu_ = nullptr;
  }

 private:
  Mutex* mu_;
};

class CondVar {
 public:
  // Lets go of mu until notified (or woken spuriously), then takes it again.
  void Wait(Mutex& mu) REQUIRES(mu) {
    std::unique_lock<std::mutex> lk(mu.mu_, std::adopt_lock);
    cv_.wait(lk);
    lk.release();
  }
  // The same, waking at `until` at the latest; false when it woke by the time.
  template <class Clock, class D>
  bool WaitUntil(Mutex& mu, std::chrono::time_point<Clock, D> until) REQUIRES(mu) {
    std::unique_lock<std::mutex> lk(mu.mu_, std::adopt_lock);
    const bool woken = cv_.wait_until(lk, until) == std::cv_status::no_timeout;
    lk.release();
    return woken;
  }
  void NotifyOne() { cv_.notify_one(); }
  void NotifyAll() { cv_.notify_all(); }

 private:
  std::condition_variable cv_;
};

}  // namespace edge
