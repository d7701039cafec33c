// Fixture of the device request tests: an agent in session with the fake cloud, a pushed
// device mapping, and helpers to send "http_request" frames and wait for their replies.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <string>
#include <vector>

#include "agent/agent_fixture.h"
#include "proto/frame.h"
#include "support/fake_device.h"

namespace edge::agent {

// Reaches the request queues and statuses from the tests.
struct RequestsPeer {
  static size_t pendingCount(Agent& a) {
    std::lock_guard l(a.mu);
    return a.pending.size();
  }
  static std::map<std::string, PendingRequest> pending(Agent& a) {
    std::lock_guard l(a.mu);
    return a.pending;
  }
  static bool pendingHas(Agent& a, const std::string& id) {
    std::lock_guard l(a.mu);
    return a.pending.contains(id);
  }
  static std::vector<std::string> workerKeys(Agent& a) {
    std::lock_guard l(a.mu);
    std::vector<std::string> keys;
    for (const auto& [k, q] : a.workers) keys.push_back(k);
    return keys;
  }
  static std::map<uint64_t, proto::DeviceStatus> statuses(Agent& a) {
    std::lock_guard l(a.mu);
    return a.statuses;
  }
  static std::string workerKey(const proto::HTTPRequest& r) { return Agent::workerKey(r); }
};

inline proto::DeviceMapping Mapping(uint64_t id, const fake::FakeDevice& dev) {
  return proto::DeviceMapping{id, dev.ip(), dev.port()};
}

class RequestsTest : public AgentTest {
 protected:
  void TearDown() override {
    AgentTest::TearDown();
    if (HasFailure()) {
      for (const auto& l : log.lines()) std::cerr << "agent: " << l;
    }
  }

  // Starts the agent with credentials, waits for its hello and pushes a configuration.
  void Establish(const std::vector<proto::DeviceMapping>& devices, int64_t version = 1,
                 const std::string& state = "active") {
    SaveCreds("t1");
    Start();
    auto hello = cloud.WaitForFrame("hello", 10s);
    ASSERT_TRUE(hello) << "no hello";
    PushConfig(devices, version, state);
  }

  void PushConfig(const std::vector<proto::DeviceMapping>& devices, int64_t version,
                  const std::string& state = "active") {
    proto::Config c;
    c.ConfigVersion = version;
    c.State = state;
    c.Devices = devices;
    const size_t from = cloud.frame_count();
    auto text = proto::Encode(proto::kTypeConfig, c);
    ASSERT_TRUE(text);
    ASSERT_TRUE(cloud.SendText(*text));
    auto ack = cloud.WaitForFrames(
        [&](const fake::Frame& f) {
          return f.index >= from && f.type == "config_ack" &&
                 f.DataInt("config_version") == version;
        },
        1, 10s);
    ASSERT_EQ(ack.size(), 1u) << "config not acknowledged";
    configVersion_ = version;
  }

  // The session id of the latest connection (as the cloud's welcome named it).
  std::string Session() {
    auto c = cloud.Connection(cloud.latest_connection());
    return c ? c->session_id : "";
  }

  // The server's clock as the test sees it. The agent's estimate trails it by the welcome's
  // delivery time (milliseconds), so deadlines meant to have passed lie a second back.
  int64_t ServerNowMs() { return UnixMillis(RealNow()) + serverOffsetMs; }

  // A request for the device in the current session and configuration, 30 s deadline.
  proto::HTTPRequest Req(const std::string& id, uint64_t device,
                         const std::string& path = "/ISAPI/System/deviceInfo",
                         const std::string& method = "GET") {
    proto::HTTPRequest r;
    r.RequestID = id;
    r.OperationID = "op-" + id;
    r.SessionID = Session();
    r.ConfigVersion = configVersion_;
    r.DeviceID = device;
    r.Method = method;
    r.Path = path;
    r.DeadlineMs = ServerNowMs() + 30000;
    return r;
  }

  void Send(const proto::HTTPRequest& r) {
    auto text = proto::Encode(proto::kTypeHTTPRequest, r);
    ASSERT_TRUE(text);
    ASSERT_TRUE(cloud.SendText(*text));
  }

  // The first reply for the request id from frame index `from` on.
  std::optional<proto::HTTPResponse> WaitReply(const std::string& id, size_t from = 0,
                                               std::chrono::milliseconds timeout = 15s) {
    auto frames = cloud.WaitForFrames(
        [&](const fake::Frame& f) {
          return f.index >= from && f.type == "http_response" && f.DataString("request_id") == id;
        },
        1, timeout);
    if (frames.empty()) return std::nullopt;
    auto env = proto::Decode(frames.front().text);
    if (!env) return std::nullopt;
    auto r = proto::ReadData<proto::HTTPResponse>(*env);
    if (!r) return std::nullopt;
    return *r;
  }
  // The raw frame of the first reply for the id (for checks of the JSON itself).
  std::optional<fake::Frame> ReplyFrame(const std::string& id) {
    for (const auto& f : cloud.Frames()) {
      if (f.type == "http_response" && f.DataString("request_id") == id) return f;
    }
    return std::nullopt;
  }
  // Sends and waits for the reply.
  proto::HTTPResponse Call(const proto::HTTPRequest& r, std::chrono::milliseconds timeout = 15s) {
    const size_t from = cloud.frame_count();
    Send(r);
    auto reply = WaitReply(r.RequestID, from, timeout);
    EXPECT_TRUE(reply) << "no reply for " << r.RequestID;
    return reply.value_or(proto::HTTPResponse{});
  }

  std::optional<store::ExecRecord> Journal(const std::string& id) {
    auto r = st().ExecGet(id);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : std::nullopt;
  }

  int64_t serverOffsetMs = 0;
  int64_t configVersion_ = 0;
};

}  // namespace edge::agent
