// The channel's send buffer against simulated links: a kernel buffer of twice the size
// asked for, drained at the link's rate, and a writer handing it 64 KiB pieces as a
// WebSocket writer does. The buffer must never be sized for more than the link carries
// (or a heartbeat would queue behind seconds of an event), and on a fast link it must
// grow so that the link is not left idle between frames.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "net/write_meter.h"

namespace edge::net {
namespace {

using Clock = SendBufferFit::Clock;
using Seconds = std::chrono::duration<double>;

constexpr double kPiece = 64 * 1024;

class SimulatedLink {
 public:
  explicit SimulatedLink(double rate) : rate_(rate) {}

  void setRate(double rate) { rate_ = rate; }
  Clock::time_point now() const { return now_; }
  int size() const { return fit_.size(); }

  // Time passes with nothing written.
  void idle(Seconds d) { pass(d); }

  // One write of up to kPiece bytes, as the kernel takes it: at once while the buffer
  // has room, else once it has drained to a quarter free. The bytes it took.
  double write(double want = kPiece) {
    const Clock::time_point start = now_;
    const double cap = 2.0 * fit_.size();
    if (cap - queued_ < std::min(want, cap / 4)) {
      pass(Seconds((queued_ - (cap - std::min(want, cap / 4))) / rate_));
    }
    const double took = std::min(want, cap - queued_);
    queued_ += took;
    pass(Seconds(5e-6));  // the copy
    fit_.Add(static_cast<std::size_t>(took), start, now_);
    return took;
  }

  // A frame of `bytes` written whole, piece by piece.
  void frame(double bytes) {
    while (bytes > 0) bytes -= write(std::min(kPiece, bytes));
  }

 private:
  void pass(Seconds d) {
    queued_ = std::max(0.0, queued_ - rate_ * d.count());
    now_ += std::chrono::duration_cast<Clock::duration>(d);
  }

  double rate_;
  double queued_ = 0;
  Clock::time_point now_{};
  SendBufferFit fit_;
};

TEST(SendBufferFitTest, ASteadyWriterGetsABufferOfAboutATenthOfASecondOfTheLink) {
  struct Case {
    double rate;  // bytes/s
  };
  for (const Case c : {Case{100e3}, Case{1e6}, Case{3e6}, Case{12e6}, Case{80e6}, Case{1e9}}) {
    SCOPED_TRACE("link at " + std::to_string(c.rate) + " bytes/s");
    SimulatedLink link(c.rate);
    const Clock::time_point end = link.now() + std::chrono::seconds(3);
    while (link.now() < end) {
      link.write();
      ASSERT_LE(link.size(), SendBufferFit::For(c.rate)) << "sized for a faster link";
    }
    EXPECT_GE(link.size(), SendBufferFit::For(c.rate / 2)) << "left the link idle";
  }
  EXPECT_EQ(SendBufferFit::For(0), SendBufferFit::kMin);
  EXPECT_EQ(SendBufferFit::For(1e12), SendBufferFit::kMax);
}

TEST(SendBufferFitTest, FramesTheBufferTakesAtOnceDoNotMakeTheLinkLookFaster) {
  // Large frames with pauses between them, each mostly taken at once by the buffer.
  for (const double rate : {300e3, 3e6, 20e6}) {
    SCOPED_TRACE("link at " + std::to_string(rate) + " bytes/s");
    SimulatedLink link(rate);
    for (int i = 0; i < 200; ++i) {
      link.frame(350e3);
      ASSERT_LE(link.size(), SendBufferFit::For(rate));
      link.idle(Seconds(350e3 / rate * 0.7));  // the link is busy 60 % of the time
    }
  }
}

TEST(SendBufferFitTest, ALinkThatSlowsDownGetsTheSmallestBufferBack) {
  SimulatedLink link(1e9);
  const Clock::time_point fast = link.now() + std::chrono::seconds(1);
  while (link.now() < fast) link.write();
  ASSERT_EQ(link.size(), SendBufferFit::kMax);

  link.setRate(200e3);  // the full buffer now holds seconds of the link
  const Clock::time_point slowed = link.now();
  while (link.size() != SendBufferFit::kMin && link.now() - slowed < std::chrono::seconds(30)) {
    link.write();
  }
  EXPECT_EQ(link.size(), SendBufferFit::kMin);
  // Within the time the buffer it had takes to drain, and a write more.
  EXPECT_LT(Seconds(link.now() - slowed).count(), 2.0 * SendBufferFit::kMax / 200e3 + 1.0);
}

}  // namespace
}  // namespace edge::net
