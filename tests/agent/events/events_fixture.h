// Fixture of the device event tests: an agent whose listener is on a known loopback
// port, a stored device configuration, fake pushing devices and a look into the queue.
#pragma once

#include <thread>

#include "agent/agent_fixture.h"
#include "support/fake_pusher.h"
#include "support/free_port.h"

namespace edge::agent {

using edge::testing::FreePort;

class EventsTest : public AgentTest {
 protected:
  void SetUp() override {
    AgentTest::SetUp();
    port_ = FreePort();
    cfg.EventListen = "127.0.0.1:" + std::to_string(port_);
    opts.timings.uploadTick = 50ms;
  }

  // Stores a pushed configuration before the agent starts: device 7 at 127.0.0.1 unless
  // other mappings are given.
  void InstallConfig(std::string state = "active", std::vector<proto::DeviceMapping> devices = {},
                     int64_t version = 3) {
    proto::Config c;
    c.ConfigVersion = version;
    c.State = std::move(state);
    c.Devices = devices.empty() ? std::vector<proto::DeviceMapping>{{7, "127.0.0.1", 8000}}
                                : std::move(devices);
    ASSERT_TRUE(st().SaveConfig(c));
  }

  // Starts the agent and waits (bounded) until its listener answers.
  void StartListening() {
    Start();
    auto end = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < end) {
      fake::FakePusher probe("127.0.0.1", port_);
      if (probe.Connect()) return;
      std::this_thread::sleep_for(10ms);
    }
    FAIL() << "the listener never came up";
  }

  std::unique_ptr<fake::FakePusher> Device(std::string sourceIP = "") {
    return std::make_unique<fake::FakePusher>("127.0.0.1", port_, std::move(sourceIP));
  }

  // Every valid queued event, oldest first.
  std::vector<store::QueuedEvent> Queued() {
    auto q = st().PeekEvents("", 100000);
    EXPECT_TRUE(q);
    return q ? *q : std::vector<store::QueuedEvent>{};
  }
  int64_t QueueCount() {
    auto s = st().EventStats();
    return s ? s->Count : -1;
  }

  // Queues an event straight into the store (as an earlier run would have).
  void Enqueue(const std::string& agentKey, const std::string& id, const std::string& body) {
    proto::Event ev;
    ev.EventID = id;
    ev.DeviceID = 7;
    ev.ConfigVersion = 3;
    ev.ReceivedAt = UnixMillis(RealNow());
    ev.SourceIP = "127.0.0.1";
    ev.ContentType = "application/json";
    ev.Body = Bytes(body);
    ASSERT_TRUE(st().EnqueueEvent(agentKey, 0, ev));
  }

  uint16_t port_ = 0;
};

}  // namespace edge::agent
