// The write throughput of a connection, as its writes show it: the bytes the socket took
// and the time spent waiting for it to take them. A write the socket buffer takes at once
// adds its bytes and next to no time, so on a fast link the rate stays high; on a slow one
// the waits add up and the rate falls to the link's. Safe to read from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>

namespace edge::net {

class WriteMeter {
 public:
  // Time spent waiting before a rate is given: until then nothing says the link is slow.
  static constexpr double kMinBusySeconds = 0.25;
  // The sums are halved whenever this much waiting has been summed, so that the rate
  // follows the last minute or so of writing.
  static constexpr double kWindowSeconds = 30;

  // One write: `bytes` taken by the socket, after `busy` from its start.
  void Add(std::size_t bytes, std::chrono::steady_clock::duration busy) {
    std::lock_guard l(mu_);
    bytes_ += static_cast<double>(bytes);
    busy_ += std::chrono::duration<double>(busy).count();
    if (busy_ > kWindowSeconds) {
      bytes_ /= 2;
      busy_ /= 2;
    }
  }
  // Bytes per second, or 0 while the writes have not waited long enough to tell.
  double Rate() const {
    std::lock_guard l(mu_);
    if (busy_ < kMinBusySeconds) return 0;
    return bytes_ / busy_;
  }

 private:
  mutable std::mutex mu_;
  double bytes_ = 0;
  double busy_ = 0;
};

}  // namespace edge::net
