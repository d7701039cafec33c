// Pushed configuration: mapping validation, storage before acknowledgement, statuses
// pruned, and resuming from a suspension.
#include "agent/agent_fixture.h"

namespace edge::agent {
namespace {

// The pushed configuration, driven against the fake cloud.
class PushedConfigTest : public AgentTest {};

// Each of the first three mappings breaks one rule: port 0, a host name where an address belongs,
// and device id 0. The fourth is valid and shows that an IPv6 address is accepted, so exactly one
// device must remain.
TEST_F(PushedConfigTest, InvalidMappingsAreDroppedLoggedAndTheRestStoredAndAcknowledged) {
  SaveCreds("t1");
  Start();
  auto hello = cloud.WaitForFrame("hello", 5s);
  ASSERT_TRUE(hello);
  ASSERT_TRUE(cloud.SendFrame("config", R"({"config_version":9,"state":"active","devices":[
      {"device_id":7,"ip":"10.0.0.5","port":0},
      {"device_id":8,"ip":"door.local","port":80},
      {"device_id":0,"ip":"10.0.0.6","port":80},
      {"device_id":9,"ip":"fd00::9","port":8080}]})"));
  // A frame's index serves as a cursor: searching from one past the hello means only a later frame
  // can satisfy the wait. The other waits chain the same way.
  auto ack = cloud.WaitForFrame("config_ack", 5s, hello->index + 1);
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->DataInt("config_version"), 9);
  EXPECT_EQ(log.matching("[配置] 忽略不合法的设备映射 {DeviceID:7 IP:10.0.0.5 Port:0}").size(), 1u);
  EXPECT_EQ(log.matching("[配置] 忽略不合法的设备映射 {DeviceID:8 IP:door.local Port:80}").size(),
            1u);
  EXPECT_EQ(log.matching("[配置] 忽略不合法的设备映射 {DeviceID:0 IP:10.0.0.6 Port:80}").size(),
            1u);
  EXPECT_EQ(log.matching("[配置] 版本 9,状态 active,设备 1 台").size(), 1u);
  // The store is read straight after the acknowledgement, with no wait, so an agent that
  // acknowledged first and saved later could fail here.
  auto stored = st().Config();
  // Two layers: the outer check says the read succeeded, the inner one that a configuration is
  // present.
  ASSERT_TRUE(stored && *stored);
  ASSERT_EQ((*stored)->Devices.size(), 1u);
  EXPECT_EQ((*stored)->Devices[0].DeviceID, 9u);
  // The next heartbeat reports the version in force.
  auto hb = cloud.WaitForFrame("heartbeat", 5s, ack->index + 1);
  ASSERT_TRUE(hb);
  EXPECT_EQ(hb->DataInt("config_version"), 9);
}

TEST_F(PushedConfigTest, NullConfigIsAppliedAsEmpty) {
  SaveCreds("t1");
  Start();
  auto hello = cloud.WaitForFrame("hello", 5s);
  ASSERT_TRUE(hello);
  // With null data there is no version, state or device list to read, so the expected values are
  // 0, an empty state (the gap before the comma in the log line) and no devices.
  ASSERT_TRUE(cloud.SendText(R"({"type":"config","data":null})"));
  auto ack = cloud.WaitForFrame("config_ack", 5s, hello->index + 1);
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->DataInt("config_version"), 0);
  EXPECT_TRUE(log.waitFor("[配置] 版本 0,状态 ,设备 0 台"));
}

TEST_F(PushedConfigTest, DroppedDeviceLosesItsStatus) {
  SaveCreds("t1");
  Start();
  auto hello = cloud.WaitForFrame("hello", 5s);
  ASSERT_TRUE(hello);
  ASSERT_TRUE(cloud.SendFrame("config", R"({"config_version":1,"state":"active","devices":[
      {"device_id":7,"ip":"10.0.0.7","port":80},{"device_id":8,"ip":"10.0.0.8","port":80}]})"));
  auto ack1 = cloud.WaitForFrame("config_ack", 5s, hello->index + 1);
  ASSERT_TRUE(ack1);
  {
    // The agent is already running, so its status map is only touched under its mutex; the block
    // releases it before the test waits for heartbeats.
    std::lock_guard l(agent().mu);
    agent().statuses[7] = proto::DeviceStatus{7, true, 1, ""};
    agent().statuses[8] = proto::DeviceStatus{8, false, 1, "timeout"};
  }
  // The devices a heartbeat reports (none when the member is left out).
  auto devicesOf = [](const fake::Frame& f) {
    std::vector<int64_t> ids;
    // The named value keeps the parsed JSON alive while the pointers below refer into it.
    const boost::json::value d = f.Data();
    if (const auto* o = d.if_object()) {
      if (const auto* arr = o->if_contains("devices"); arr && arr->is_array()) {
        for (const auto& dev : arr->as_array())
          ids.push_back(dev.at("device_id").to_number<int64_t>());
      }
    }
    return ids;
  };
  // A heartbeat built before the statuses were set may still be on its way: wait for the
  // first that carries them.
  const size_t from = ack1->index + 1;
  auto withBoth = cloud.WaitForFrames(
      [&](const fake::Frame& f) {
        return f.index >= from && f.type == "heartbeat" && devicesOf(f).size() == 2;
      },
      1, 10s);
  ASSERT_EQ(withBoth.size(), 1u);
  // The vectors compare in order, so device 7 must be reported before device 8.
  EXPECT_EQ(devicesOf(withBoth[0]), (std::vector<int64_t>{7, 8}));
  ASSERT_TRUE(cloud.SendFrame("config", R"({"config_version":2,"state":"active","devices":[
      {"device_id":8,"ip":"10.0.0.8","port":80}]})"));
  auto ack2 = cloud.WaitForFrame("config_ack", 10s, withBoth[0].index + 1);
  ASSERT_TRUE(ack2);
  // Heartbeats after the acknowledgement were built after the new mapping took effect.
  auto hb2 = cloud.WaitForFrame("heartbeat", 10s, ack2->index + 1);
  ASSERT_TRUE(hb2);
  // Device 8 is still mapped, so its status must survive the pruning that removes device 7.
  EXPECT_EQ(devicesOf(*hb2), std::vector<int64_t>{8});
}

TEST_F(PushedConfigTest, OnlyTheActiveStateEndsASuspension) {
  SaveCreds("t1");
  // Suspended in the store before the agent starts, so the suspension has to be picked up from
  // there.
  ASSERT_TRUE(st().Suspend("server: revoked", RealNow()));
  Start();
  auto hello = cloud.WaitForFrame("hello", 5s);
  ASSERT_TRUE(hello);
  ASSERT_TRUE(cloud.SendFrame("config", R"({"config_version":3,"state":"disabled","devices":[]})"));
  auto ack = cloud.WaitForFrame("config_ack", 5s, hello->index + 1);
  ASSERT_TRUE(ack);
  EXPECT_TRUE(agent().isSuspended());
  auto hb = cloud.WaitForFrame("heartbeat", 5s, ack->index + 1);
  ASSERT_TRUE(hb);
  EXPECT_TRUE(hb->DataBool("suspended"));

  // The version is still 3 and only the state differs, so a repeated version must not be skipped
  // as already applied.
  ASSERT_TRUE(cloud.SendFrame("config", R"({"config_version":3,"state":"active","devices":[]})"));
  auto ack2 = cloud.WaitForFrame("config_ack", 5s, hb->index + 1);
  ASSERT_TRUE(ack2);
  EXPECT_FALSE(agent().isSuspended());
  EXPECT_EQ(log.matching("[暂停] 解除,恢复执行命令与事件上行").size(), 1u);
  // The suspension must be gone from the store as well as from memory, or a restart could bring it
  // back.
  auto s = st().Suspension();
  ASSERT_TRUE(s);
  EXPECT_FALSE(*s);
  auto hb2 = cloud.WaitForFrame("heartbeat", 5s, ack2->index + 1);
  ASSERT_TRUE(hb2);
  EXPECT_FALSE(hb2->DataBool("suspended"));

  // Active again while active: nothing more is logged.
  ASSERT_TRUE(cloud.SendFrame("config", R"({"config_version":4,"state":"active","devices":[]})"));
  ASSERT_TRUE(cloud.WaitForFrame("config_ack", 5s, hb2->index + 1));
  // The count covers the whole log, so the single match is the line from the earlier release.
  EXPECT_EQ(log.matching("[暂停] 解除").size(), 1u);
}

TEST_F(PushedConfigTest, StoredConfigurationIsRestoredAtStart) {
  proto::Config c;
  c.ConfigVersion = 12;
  c.State = "active";
  c.Devices.push_back({5, "10.1.1.5", 80});
  // Saved before the start, and the test pushes no configuration, so the 12 in the hello comes
  // from the store.
  ASSERT_TRUE(st().SaveConfig(c));
  SaveCreds("t1");
  Start();
  auto hello = cloud.WaitForFrame("hello", 5s);
  ASSERT_TRUE(hello);
  EXPECT_EQ(hello->DataInt("config_version"), 12);
}

}  // namespace
}  // namespace edge::agent
