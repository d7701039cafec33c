// Retention and a clock offset learnt late: with the PC clock 40 days slow and the link
// down at start, events answered 200 before the first welcome are stamped on the local
// clock; the offset the welcome brings must not age them past the retention period.
#include <gtest/gtest.h>

#include <atomic>

#include "agent/events/events_fixture.h"

namespace edge::agent {
namespace {

class RetentionClockTest : public EventsTest {};

TEST_F(RetentionClockTest, AnOffsetLearntAfterTheEventsDoesNotPruneThem) {
  constexpr auto kSlow = std::chrono::hours(24 * 40);
  opts.now = [kSlow] { return RealNow() - kSlow; };
  opts.timings.housekeepingPeriod = 50ms;
  std::atomic<int> passes{0};
  opts.onHousekeepingPass = [&passes] { ++passes; };
  cfg.EventRetentionDays = 30;
  SaveCreds("t1");
  InstallConfig();
  std::atomic<bool> linkUp{false};
  cloud.SetUpgradePolicy([&linkUp](const fake::UpgradeAttempt&) {
    return linkUp ? fake::UpgradeDecision::Accept() : fake::UpgradeDecision::Refuse(503);
  });
  StartListening();
  auto dev = Device();
  for (int i = 0; i < 5; ++i)
    ASSERT_EQ(dev->Push("/edge/isapi/event", fake::JsonEvent(i)).status, 200);
  ASSERT_EQ(QueueCount(), 5);

  // The link comes up: the welcome's server time puts the offset at +40 days.
  linkUp = true;
  ASSERT_TRUE(log.waitFor("[会话] 已建立", 1, 20s));
  ASSERT_TRUE(cloud.WaitForFrame("event", 10s)) << "no upload";
  // Several housekeeping passes on the server-aligned clock.
  const int from = passes.load();
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (passes.load() < from + 5 && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_GE(passes.load(), from + 5);
  EXPECT_TRUE(log.matching("超过保留期").empty()) << log.matching("超过保留期").front();
  EXPECT_EQ(QueueCount(), 5) << "events answered 200 were dropped unacknowledged";
}

}  // namespace
}  // namespace edge::agent
