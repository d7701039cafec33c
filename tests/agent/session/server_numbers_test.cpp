// Numbers at the ends of their range from the server: a lease, an interval or a clock of
// the largest or smallest 64-bit value must not overflow the agent's clocks. A lease
// beyond a century counts as a century, one below minus a century as over.
#include <limits>

#include "agent/agent_fixture.h"

namespace edge::agent {
// A namespace of its own, so that a unity build joining test files sees no clash.
namespace server_numbers {
namespace {

// Numbers from the server at their extremes, driven against the fake cloud.
class ServerNumbersTest : public AgentTest {};

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kCenturySeconds = 100LL * 365 * 24 * 3600;

SystemTime At(int64_t s) {
  return SystemTime{} + std::chrono::hours(24 * 365 * 50) + std::chrono::seconds(s);
}

class ExtremeLeases : public AgentTest {
 protected:
  void SetUp() override {
    AgentTest::SetUp();
    opts.now = [] { return At(100); };
    opts.timings.protocolSecond = 1s;
  }
};

TEST_F(ExtremeLeases, AckLeaseIsHeldWithinACentury) {
  const auto century =
      std::chrono::duration_cast<SystemTime::duration>(std::chrono::seconds(kCenturySeconds));
  struct Case {
    const char* name;
    int64_t lease;
    SystemTime want;
  };
  for (const Case& c : {Case{"largest", kMax, At(98) + century},
                        Case{"a century and a second", kCenturySeconds + 1, At(98) + century},
                        Case{"smallest", kMin, At(98) - century}}) {
    Agent& a = agent();
    a.leaseUntil = At(130);
    a.hbSent = std::map<int64_t, SystemTime>{{1, At(98)}};
    AgentPeer::renewLease(a, 1, c.lease);
    EXPECT_EQ(a.leaseUntil, c.want) << c.name;
  }
}

TEST_F(ServerNumbersTest, WelcomeWithTheLargestNumbersKeepsTheSession) {
  SaveCreds("t1");
  cloud.SetWelcome({.auto_send = false});
  Start();
  ASSERT_TRUE(cloud.WaitForConnection(1, 5s));
  const std::string big = std::to_string(kMax);
  ASSERT_TRUE(cloud.SendFrame("welcome", R"({"session_id":"far","protocol_version":1,)"
                                         R"("server_time":)" +
                                             big + R"(,"lease_sec":)" + big +
                                             R"(,"heartbeat_sec":)" + big + "}"));
  ASSERT_TRUE(cloud.WaitForFrame("hello", 5s));
  // A request is still judged on the session's clock: the session stands, the call's
  // version is wrong.
  ASSERT_TRUE(
      cloud.SendFrame("http_request", R"({"request_id":"r1","session_id":"far",)"
                                      R"("config_version":9,"device_id":7,"method":"GET",)"
                                      R"("path":"/ISAPI/System/deviceInfo","deadline_ms":)" +
                                          big + "}"));
  auto reply = cloud.WaitForFrame("http_response", 5s);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->DataString("error_message"), "config version mismatch");
  // Thirty ticks later (0.6 s) the lease still holds: the session has not ended.
  std::this_thread::sleep_for(600ms);
  EXPECT_TRUE(log.matching("会话结束").empty());
  EXPECT_EQ(cloud.Connections().size(), 1u);
  // The clock offset was taken as a century (less the part of a millisecond the local
  // clock stood past its last whole one).
  EXPECT_EQ(
      log.matching("时钟偏差=876000h0m0s").size() + log.matching("时钟偏差=875999h59m59.99").size(),
      1u);
}

TEST_F(ServerNumbersTest, WelcomeWithTheSmallestNumbersLosesTheLease) {
  SaveCreds("t1");
  cloud.SetWelcome({.auto_send = false});
  Start();
  ASSERT_TRUE(cloud.WaitForConnection(1, 5s));
  const std::string small = std::to_string(kMin);
  ASSERT_TRUE(cloud.SendFrame("welcome", R"({"session_id":"past","protocol_version":1,)"
                                         R"("server_time":)" +
                                             small + R"(,"lease_sec":)" + small +
                                             R"(,"heartbeat_sec":)" + small + "}"));
  ASSERT_TRUE(log.waitFor(EndReasonLine("lease_lost")));
  EXPECT_EQ(log.matching("时钟偏差=-876000h0m0").size(), 1u);
}

}  // namespace
}  // namespace server_numbers
}  // namespace edge::agent
