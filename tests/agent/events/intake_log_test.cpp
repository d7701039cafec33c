// The lines a LAN host can cause at will: a flood of refused pushes with long paths
// writes a few short lines per source, and the count of the rest.
#include <gtest/gtest.h>

#include "agent/events/events_fixture.h"

namespace edge::agent {
namespace {

class IntakeLogFloodTest : public EventsTest {};

TEST_F(IntakeLogFloodTest, RefusalsAreCappedAndRateLimitedPerSource) {
  opts.timings.peerLogWindow = 1h;  // the whole flood falls in one window
  SaveCreds("t1");
  InstallConfig();
  cloud.SetUpgradePolicy(
      [](const fake::UpgradeAttempt&) { return fake::UpgradeDecision::Refuse(503); });
  StartListening();
  auto flooder = Device("127.0.0.2");
  const std::string path = "/edge/isapi/event/" + std::string(32768, '9');
  constexpr int kFlood = 300;
  for (int i = 0; i < kFlood; ++i) {
    auto r = flooder->Push(path, "x");
    ASSERT_EQ(r.status, 403) << i;
  }
  // Another source still has its own lines.
  auto other = Device("127.0.0.3");
  EXPECT_EQ(other->Push("/edge/isapi/event/99", "x").status, 403);
  ASSERT_TRUE(log.waitFor("[事件] 拒收:来源 127.0.0.3 路径 /edge/isapi/event/99:"));

  const auto flooded = log.matching("[事件] 拒收:来源 127.0.0.2 ");
  EXPECT_EQ(flooded.size(), static_cast<size_t>(opts.timings.peerLogLines));
  for (const auto& l : flooded) {
    EXPECT_LT(l.size(), 512u);
    EXPECT_NE(l.find("…(截断,共 32786 字节)"), std::string::npos) << l;
  }
  EXPECT_EQ(agent().peerLog.heldBack(), static_cast<uint64_t>(kFlood - opts.timings.peerLogLines));
  size_t bytes = 0;
  for (const auto& l : log.lines()) bytes += l.size();
  EXPECT_LT(bytes, 64u * 1024) << "the flood grew the log by " << bytes << " bytes";
}

TEST_F(IntakeLogFloodTest, TheCountHeldBackIsWrittenOnceTheWindowEnds) {
  opts.timings.peerLogLines = 2;
  opts.timings.peerLogWindow = 300ms;
  opts.timings.housekeepingPeriod = 100ms;  // the sweep reports a flood that stopped
  SaveCreds("t1");
  InstallConfig();
  cloud.SetUpgradePolicy(
      [](const fake::UpgradeAttempt&) { return fake::UpgradeDecision::Refuse(503); });
  StartListening();
  auto flooder = Device("127.0.0.2");
  for (int i = 0; i < 20; ++i) ASSERT_EQ(flooder->Push("/edge/isapi/event/99", "x").status, 403);
  ASSERT_TRUE(log.waitFor("[事件] 来源 127.0.0.2 另有 ", 1, 10s));
  // Every refusal is either written or counted in a count line (the last count comes
  // with the sweep after the flood's last window).
  size_t written = 0, counted = 0;
  const auto end = std::chrono::steady_clock::now() + 10s;
  do {
    written = log.matching("[事件] 拒收:来源 127.0.0.2 ").size();
    counted = 0;
    for (const auto& l : log.matching("[事件] 来源 127.0.0.2 另有 ")) {
      const size_t at = l.find("另有 ") + std::string("另有 ").size();
      counted += std::stoul(l.substr(at));
    }
    if (written + counted >= 20) break;
    std::this_thread::sleep_for(20ms);
  } while (std::chrono::steady_clock::now() < end);
  EXPECT_EQ(written + counted, 20u);
  EXPECT_LT(written, 20u);
}

}  // namespace
}  // namespace edge::agent
