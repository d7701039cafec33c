// A mutex the thread-safety analysis knows (std::mutex of libstdc++ carries no
// annotations), and its scoped lock. MutexLock may be let go early (Unlock) and is then
// not let go again.
#pragma once

#include <condition_variable>
#include <mutex>

#include "base/thread_annotations.h"

namespace edge {

class CAPABILITY("mutex") Mutex {
 public:
  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }

 private:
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

}  // namespace edge
