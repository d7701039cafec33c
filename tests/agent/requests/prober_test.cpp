// Reachability probing: statuses of mapped devices from bare TCP connections, as the
// heartbeats report them.
#include <gtest/gtest.h>

#include "agent/requests/requests_fixture.h"

namespace edge::agent {
namespace {

using fake::FakeDevice;

class ProberTest : public RequestsTest {
 protected:
  void SetUp() override {
    RequestsTest::SetUp();
    opts.timings.probeInterval = 200ms;
  }

  // Waits (bounded) until the device's status satisfies pred.
  std::optional<proto::DeviceStatus> WaitStatus(
      uint64_t id, const std::function<bool(const proto::DeviceStatus&)>& pred,
      std::chrono::milliseconds timeout = 10s) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      auto s = RequestsPeer::statuses(agent());
      if (auto it = s.find(id); it != s.end() && pred(it->second)) return it->second;
      std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
  }
};

TEST_F(ProberTest, OfflineWithItsErrorThenOnlineWithTheErrorGone) {
  // An address of its own on the loopback network: while nothing listens on the port,
  // another test's outgoing connection may take the same port number as its local port
  // on 127.0.0.1, which would keep the device from listening there again.
  FakeDevice dev(FakeDevice::Options{.ip = "127.0.0.77"});
  dev.Stop();  // the port is known; nothing listens there
  Establish({Mapping(1, dev)});
  auto off = WaitStatus(1, [](const auto& s) { return !s.Online; });
  ASSERT_TRUE(off);
  EXPECT_NE(off->Error.find("dial tcp 127.0.0.77:" + std::to_string(dev.port())), std::string::npos)
      << off->Error;
  EXPECT_NE(off->Error.find("connection refused"), std::string::npos) << off->Error;
  // checked_at is on the server's clock.
  EXPECT_LE(std::abs(off->CheckedAt - ServerNowMs()), 5000);
  // The heartbeat carries it, error included.
  auto beatOff = cloud.WaitForFrames(
      [](const fake::Frame& f) {
        return f.type == "heartbeat" && f.data.find("\"online\":false") != std::string::npos;
      },
      1, 10s);
  ASSERT_EQ(beatOff.size(), 1u);
  EXPECT_NE(beatOff[0].data.find("connection refused"), std::string::npos) << beatOff[0].data;

  ASSERT_TRUE(dev.Start());
  auto on = WaitStatus(1, [](const auto& s) { return s.Online; });
  ASSERT_TRUE(on);
  EXPECT_EQ(on->Error, "");
  const size_t from = cloud.frame_count();
  auto beatOn = cloud.WaitForFrames(
      [&](const fake::Frame& f) {
        return f.index >= from && f.type == "heartbeat" &&
               f.data.find("\"online\":true") != std::string::npos;
      },
      1, 10s);
  ASSERT_EQ(beatOn.size(), 1u);
  EXPECT_EQ(beatOn[0].data.find("\"error\""), std::string::npos) << beatOn[0].data;
  // Probing opens and closes connections and never sends a request.
  EXPECT_GE(dev.Connections().size(), 1u);
  EXPECT_EQ(dev.Requests().size(), 0u);
}

TEST_F(ProberTest, ConfigurationPushTriggersAPass) {
  opts.timings.probeInterval = 1h;  // only the start and the pushes probe
  FakeDevice dev;
  Establish({Mapping(1, dev)});
  ASSERT_TRUE(dev.WaitForConnections(1, 10s));
  ASSERT_TRUE(WaitStatus(1, [](const auto& s) { return s.Online; }));
  const size_t seen = dev.Connections().size();
  PushConfig({Mapping(1, dev)}, 2);
  ASSERT_TRUE(dev.WaitForConnections(seen + 1, 10s));
  EXPECT_EQ(dev.Requests().size(), 0u);
}

TEST_F(ProberTest, OnlyMappedDevicesGetAStatus) {
  opts.timings.probeInterval = 1h;
  FakeDevice one, two;
  Establish({Mapping(1, one), Mapping(2, two)});
  ASSERT_TRUE(WaitStatus(2, [](const auto& s) { return s.Online; }));
  agent().markDevice(99, true, "");
  EXPECT_FALSE(RequestsPeer::statuses(agent()).contains(99));
  // A device that leaves the mapping loses its status.
  PushConfig({Mapping(1, one)}, 2);
  auto s = RequestsPeer::statuses(agent());
  EXPECT_FALSE(s.contains(2));
  agent().markDevice(2, false, "late result of an old pass");
  EXPECT_FALSE(RequestsPeer::statuses(agent()).contains(2));
}

TEST_F(ProberTest, WithoutAConfigurationNothingIsProbed) {
  // No credentials: no session, no configuration; the prober runs and finds nothing.
  Start();
  ASSERT_TRUE(log.waitFor("尚未激活", 2));
  EXPECT_TRUE(RequestsPeer::statuses(agent()).empty());
}

TEST_F(ProberTest, Ipv6DeviceIsDialledInBrackets) {
  fake::FakeDevice::Options o;
  o.ip = "::1";
  o.start = false;
  FakeDevice dev(o);
  if (!dev.Start()) GTEST_SKIP() << "no IPv6 loopback here";
  const uint16_t port = dev.port();
  dev.Stop();
  Establish({Mapping(1, dev)});
  auto off = WaitStatus(1, [](const auto& s) { return !s.Online; });
  ASSERT_TRUE(off);
  EXPECT_NE(off->Error.find("dial tcp [::1]:" + std::to_string(port)), std::string::npos)
      << off->Error;
  ASSERT_TRUE(dev.Start());
  EXPECT_TRUE(WaitStatus(1, [](const auto& s) { return s.Online; }));
}

}  // namespace
}  // namespace edge::agent
