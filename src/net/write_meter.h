// The write throughput of a connection, as its writes show it: the bytes the socket took
// and the time spent waiting for it to take them. A write the socket buffer takes at once
// adds its bytes and next to no time, so on a fast link the rate stays high; on a slow one
// the waits add up and the rate falls to the link's. Safe to read from any thread.
//
// And the size of the socket's send buffer that fits the link (SendBufferFit).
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

// The send buffer a connection's socket should have, from what its writes show of the
// link. The kernel takes a write only while what it holds is below its buffer, so when a
// write ends it holds at most the buffer and that write; whatever else it took since a
// moment before has gone on. So (bytes taken - what it may hold) / time never overstates
// how fast the link carries bytes away, however large the buffer. That rate is judged
// over runs of writes with no pause between them, and the buffer holds about kHold of it:
// the smallest size on a slow link, so that a heartbeat never queues behind seconds of an
// event in the kernel and the write waits keep showing how slow the link is, and more on
// a fast one, where a small buffer leaves the link idle whenever the writer is between
// two frames. A write that waits kHold or more drops the buffer back to the smallest
// size at once. Used on the connection's strand only.
class SendBufferFit {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr int kMin = 128 * 1024;
  static constexpr int kMax = 1024 * 1024;
  static constexpr double kHold = 0.1;  // seconds of the link's rate
  // A pause between two writes this long ends a run.
  static constexpr auto kGap = std::chrono::milliseconds(5);
  // A run is judged once it has lasted this long and taken more than twice what the
  // kernel may hold.
  static constexpr auto kRunMin = std::chrono::milliseconds(50);

  // The largest power-of-two size from kMin to kMax that holds at most kHold of `rate`
  // bytes/s.
  static int For(double rate) {
    int size = kMin;
    while (size < kMax && 2.0 * size <= rate * kHold) size *= 2;
    return size;
  }

  // One data write that began at `start`, ended at `end` and took `bytes`; the size the
  // buffer should have now.
  int Add(std::size_t bytes, Clock::time_point start, Clock::time_point end) {
    if (end - start >= std::chrono::duration<double>(kHold)) {
      size_ = kMin;  // the link is slower than the buffer was sized for
      running_ = false;
      return size_;
    }
    if (!running_ || start - last_ >= kGap) {
      running_ = true;
      runStart_ = start;
      runBytes_ = 0;
    }
    runBytes_ += static_cast<double>(bytes);
    last_ = end;
    // What the kernel may hold now: its buffer, which is twice the size asked for on
    // Linux, and this write.
    const double held = 2.0 * size_ + static_cast<double>(bytes);
    const std::chrono::duration<double> took = end - runStart_;
    if (took >= kRunMin && runBytes_ > 2 * held) {
      size_ = For((runBytes_ - held) / took.count());
      runStart_ = end;
      runBytes_ = 0;
    }
    return size_;
  }
  int size() const { return size_; }

 private:
  int size_ = kMin;
  bool running_ = false;
  Clock::time_point runStart_{}, last_{};
  double runBytes_ = 0;
};

}  // namespace edge::net
