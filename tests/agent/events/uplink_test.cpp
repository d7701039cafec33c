// A slow uplink: between the agent and the cloud a relay carries 100 KB/s toward the
// cloud. Large events must not hold the channel past the lease: one with pictures goes
// without them once the rate is known, one that cannot be made smaller waits behind the
// rest, and the session, small events and requests carry on.
#include <gtest/gtest.h>

#include <iostream>

#include "agent/events/events_fixture.h"
#include "base/base64.h"
#include "proto/frame.h"
#include "support/throttle_relay.h"

namespace edge::agent {
namespace {

class UplinkThrottleTest : public EventsTest {
 protected:
  void TearDown() override {
    if (HasFailure()) {
      for (const auto& l : log.lines()) std::cerr << "agent: " << l;
      for (const auto& f : cloud.Frames()) {
        if (f.type != "heartbeat") {
          std::cerr << "cloud got " << f.type << " " << f.DataString("event_id") << " on "
                    << f.connection << ", " << f.text.size() << " bytes\n";
        }
      }
    }
    EventsTest::TearDown();
  }
  void Queue(const std::string& id, const std::string& contentType, const std::string& body) {
    proto::Event ev;
    ev.EventID = id;
    ev.DeviceID = 7;
    ev.ConfigVersion = 3;
    ev.ReceivedAt = UnixMillis(RealNow());
    ev.SourceIP = "127.0.0.1";
    ev.ContentType = contentType;
    ev.Body = Bytes(body);
    ASSERT_TRUE(st().EnqueueEvent("agent-1", 0, ev));
  }
  // The "event" frames the cloud received for the id.
  std::vector<fake::Frame> Received(const std::string& id) {
    std::vector<fake::Frame> out;
    for (const auto& f : cloud.Frames()) {
      if (f.type == "event" && f.DataString("event_id") == id) out.push_back(f);
    }
    return out;
  }
};

TEST_F(UplinkThrottleTest, LargeEventsDoNotEndEverySession) {
  testing::ThrottleRelay relay(cloud.port(), 100 * 1024);
  cfg.ServerURL = relay.URL();
  // A protocol second is 100 ms here: a lease of 6 s, a heartbeat every 200 ms.
  fake::WelcomeOptions wo;
  wo.lease_sec = 60;
  wo.heartbeat_sec = 2;
  cloud.SetWelcome(wo);
  fake::HeartbeatOptions hb;
  hb.lease_sec = 60;
  cloud.SetHeartbeat(hb);
  cloud.SetAutoReply(fake::AckEvents());
  opts.timings.eventDeferFirst = 300ms;
  opts.timings.eventDeferCap = 1s;
  SaveCreds("t1");
  InstallConfig();
  // Oldest first: an event with a 600 KB picture, a 600 KB event without any, then small
  // ones. At 100 KB/s either large frame (800 KB in base64) holds the channel for 8 s,
  // longer than the lease.
  const auto pic = fake::MultipartEvent(fake::JsonEvent(1), {fake::FakeJpeg(600000)});
  Queue("big-pic", pic.content_type, pic.body);
  Queue("big-json", "application/json", fake::JsonEvent(2, 600000));
  std::vector<std::string> small;
  for (int i = 0; i < 5; ++i) {
    small.push_back("small-" + std::to_string(i));
    Queue(small.back(), "application/json", fake::JsonEvent(10 + i));
  }
  Start();

  // The small events and the picture event (without its picture) reach the cloud.
  for (const auto& id : small) {
    auto got = cloud.WaitForFrames(
        [&](const fake::Frame& f) { return f.type == "event" && f.DataString("event_id") == id; },
        1, 60s);
    ASSERT_FALSE(got.empty()) << id;
  }
  auto light = cloud.WaitForFrames(
      [&](const fake::Frame& f) {
        return f.type == "event" && f.DataString("event_id") == "big-pic" &&
               f.DataString("body").size() < 64 * 1024;
      },
      1, 60s);
  ASSERT_FALSE(light.empty()) << "the picture event never went without its picture";
  auto body = Base64Decode(light.front().DataString("body"));
  ASSERT_TRUE(body);
  EXPECT_NE(body->find("\"serial\":1"), std::string::npos);
  EXPECT_TRUE(log.waitFor("[事件] 事件 big-pic 去掉图片后上传"));

  // From now on the session holds while the large event keeps waiting behind the rest.
  const size_t endsBefore = log.matching("[连接] 会话结束").size();
  const int conn = cloud.latest_connection();
  proto::HTTPRequest r;
  r.RequestID = "during";
  r.OperationID = "op-during";
  r.SessionID = cloud.Connection(conn)->session_id;
  r.ConfigVersion = 3;
  r.DeviceID = 99;
  r.Method = "GET";
  r.Path = "/ISAPI/System/deviceInfo";
  r.DeadlineMs = UnixMillis(RealNow()) + 30000;
  const size_t from = cloud.frame_count();
  auto text = proto::Encode(proto::kTypeHTTPRequest, r);
  ASSERT_TRUE(text);
  ASSERT_TRUE(cloud.SendText(*text, conn));
  auto reply = cloud.WaitForFrames(
      [&](const fake::Frame& f) {
        return f.index >= from && f.type == "http_response" &&
               f.DataString("request_id") == "during";
      },
      1, 10s);
  ASSERT_FALSE(reply.empty()) << "a request got no reply";
  EXPECT_EQ(reply.front().DataString("error_message"), "device not in mapping");
  // Two leases' time with the large event held back again and again.
  ASSERT_TRUE(log.waitFor("[事件] 事件 big-json 约 ", 2, 20s));
  std::this_thread::sleep_for(6s);
  EXPECT_EQ(log.matching("[连接] 会话结束").size(), endsBefore) << "a session ended";
  EXPECT_EQ(cloud.latest_connection(), conn);
  // The first session, before any rate was known, is the only one a large event ended.
  EXPECT_LE(endsBefore, 1u);
  // The large event is still queued, not lost; it never went out whole after the first
  // session.
  EXPECT_EQ(QueueCount(), 1);
  for (const auto& f : Received("big-json")) EXPECT_EQ(f.connection, 1) << "sent whole again";
}

}  // namespace
}  // namespace edge::agent
