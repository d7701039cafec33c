// Device requests through the whole agent: the fake cloud sends "http_request" frames,
// the agent queues, admits and journals them, calls a fake device and replies.
#include <gtest/gtest.h>

#include <limits>
#include <set>

#include "agent/requests/requests_fixture.h"

namespace edge::agent {
namespace {

using fake::DeviceReply;
using fake::FakeDevice;

TEST(WorkerKey, ProbesShareOneQueueAndDevicesHaveTheirOwn) {
  proto::HTTPRequest r;
  r.DeviceID = 0;
  EXPECT_EQ(RequestsPeer::workerKey(r), "device:0");
  r.DeviceID = 18446744073709551615ull;
  EXPECT_EQ(RequestsPeer::workerKey(r), "device:18446744073709551615");
  r.DeviceID = 7;
  EXPECT_EQ(RequestsPeer::workerKey(r), "device:7");
  r.Probe = proto::ProbeTarget{"10.0.0.5", 80};
  EXPECT_EQ(RequestsPeer::workerKey(r), "probe");
}

TEST_F(RequestsTest, RequestReachesTheDeviceAndItsAnswerComesBack) {
  FakeDevice dev;
  DeviceReply ok = DeviceReply::Ok("<DeviceInfo/>");
  dev.SetReply(ok);
  Establish({Mapping(1, dev)});
  auto reply = Call(Req("r1", 1));
  EXPECT_EQ(reply.Status, 200);
  EXPECT_EQ(reply.Body, "<DeviceInfo/>");
  EXPECT_EQ(reply.ErrorKind, "");
  EXPECT_FALSE(reply.NotSent);
  EXPECT_EQ(reply.SessionID, Session());
  EXPECT_EQ(reply.Header["Content-Type"], std::vector<std::string>{"application/xml"});
  ASSERT_EQ(dev.Requests().size(), 1u);
  EXPECT_EQ(dev.Requests()[0].target, "/ISAPI/System/deviceInfo");
  // The journal holds the exact reply, completed.
  auto j = Journal("r1");
  ASSERT_TRUE(j);
  EXPECT_EQ(j->State, "completed");
  EXPECT_EQ(j->OperationID, "op-r1");
  EXPECT_EQ(j->DeviceID, 1u);
  ASSERT_TRUE(j->Result);
  EXPECT_EQ(j->Result->Body, "<DeviceInfo/>");
  EXPECT_EQ(j->Result->SessionID, Session());
  // Nothing waits any more.
  EXPECT_EQ(RequestsPeer::pendingCount(agent()), 0u);
  // A deadline at the end of time is just a distant one.
  auto far = Req("far", 1);
  far.DeadlineMs = std::numeric_limits<int64_t>::max();
  EXPECT_EQ(Call(far).Status, 200);
}

TEST_F(RequestsTest, RepeatAfterReconnectIsAnsweredFromTheJournalWithTheNewSession) {
  FakeDevice dev;
  dev.SetReply(DeviceReply::Status(201, "created"));
  Establish({Mapping(1, dev)});
  const std::string first = Session();
  auto reply = Call(Req("r1", 1, "/ISAPI/AccessControl/UserInfo/Record", "POST"));
  ASSERT_EQ(reply.Status, 201);
  auto before = Journal("r1");
  ASSERT_TRUE(before);

  // A new session: the server repeats the request there.
  const size_t from = cloud.frame_count();
  ASSERT_TRUE(cloud.Abort());
  ASSERT_TRUE(cloud.WaitForFrame("hello", 10s, from));
  ASSERT_NE(Session(), first);
  auto again = Call(Req("r1", 1, "/ISAPI/AccessControl/UserInfo/Record", "POST"));
  EXPECT_EQ(again.Status, 201);
  EXPECT_EQ(again.Body, "created");
  EXPECT_EQ(again.SessionID, Session());
  // No second device call, and the entry is untouched.
  EXPECT_EQ(dev.Requests().size(), 1u);
  auto after = Journal("r1");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->UpdatedAt, before->UpdatedAt);
  EXPECT_EQ(after->Result->SessionID, first);
}

TEST_F(RequestsTest, SameIdInTwoQueuesReachesADeviceOnce) {
  // Two workers carry one request id at once; the journal lets exactly one call.
  FakeDevice a, b;
  DeviceReply slow = DeviceReply::Ok("x");
  slow.delay = 1000ms;
  a.SetReply(slow);
  b.SetReply(slow);
  Establish({Mapping(1, a), Mapping(2, b)});
  for (int round = 0; round < 3; ++round) {
    const std::string id = "dup-" + std::to_string(round);
    const size_t from = cloud.frame_count();
    Send(Req(id, 1));
    Send(Req(id, 2));
    auto replies = cloud.WaitForFrames(
        [&](const fake::Frame& f) {
          return f.index >= from && f.type == "http_response" && f.DataString("request_id") == id;
        },
        2, 15s);
    ASSERT_EQ(replies.size(), 2u);
    // One of them ran. The other found the entry under way: "duplicate request" (a late
    // one, on a very slow machine, finds it completed and gets a copy of the reply).
    int ok = 0;
    for (const auto& f : replies) {
      if (f.DataInt("status") == 200) {
        ++ok;
        continue;
      }
      EXPECT_EQ(f.DataString("error_kind"), "result_unknown");
      const std::string msg = f.DataString("error_message");
      EXPECT_EQ(msg, "duplicate request");
      EXPECT_FALSE(f.DataBool("not_sent"));
    }
    EXPECT_GE(ok, 1);
    EXPECT_EQ(a.Requests().size() + b.Requests().size(), static_cast<size_t>(round + 1));
  }
}

TEST_F(RequestsTest, OneDeviceRunsInOrderAndDevicesRunInParallel) {
  FakeDevice one, two;
  DeviceReply slow = DeviceReply::Ok("x");
  slow.delay = 800ms;
  one.SetReply(slow);
  two.SetReply(slow);
  Establish({Mapping(1, one), Mapping(2, two)});
  Send(Req("a1", 1, "/ISAPI/seq/1"));
  Send(Req("a2", 1, "/ISAPI/seq/2"));
  Send(Req("a3", 1, "/ISAPI/seq/3"));
  Send(Req("b1", 2, "/ISAPI/seq/1"));
  for (const char* id : {"a1", "a2", "a3", "b1"}) ASSERT_TRUE(WaitReply(id)) << id;
  auto r1 = one.Requests();
  auto r2 = two.Requests();
  ASSERT_EQ(r1.size(), 3u);
  ASSERT_EQ(r2.size(), 1u);
  for (size_t i = 0; i < r1.size(); ++i) {
    EXPECT_EQ(r1[i].target, "/ISAPI/seq/" + std::to_string(i + 1));
    ASSERT_TRUE(r1[i].ended);
    // Never overlapping: the next one arrives after the previous answer was written.
    if (i > 0) {
      EXPECT_GE(r1[i].arrived, *r1[i - 1].ended);
    }
  }
  // Device 2 did not wait for device 1's queue.
  ASSERT_TRUE(r2[0].ended);
  EXPECT_LT(r2[0].arrived, *r1[0].ended);
  EXPECT_LT(r1[0].arrived, *r2[0].ended);
}

TEST_F(RequestsTest, SixtyFifthWaitingRequestIsRefusedAtOnce) {
  FakeDevice dev;
  DeviceReply hold;
  hold.never_answer = true;
  dev.SetReply(hold);
  Establish({Mapping(1, dev)});
  // The first one is executing (held by the device) and does not count.
  Send(Req("busy", 1));
  ASSERT_TRUE(dev.WaitForRequests(1, 10s));
  for (int i = 0; i < 64; ++i) Send(Req("w" + std::to_string(i), 1));
  const size_t from = cloud.frame_count();
  Send(Req("over", 1));
  auto reply = WaitReply("over", from);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->ErrorKind, "agent_unavailable");
  EXPECT_EQ(reply->ErrorMessage, "device queue full");
  EXPECT_TRUE(reply->NotSent);
  EXPECT_EQ(reply->SessionID, Session());
  EXPECT_EQ(RequestsPeer::pendingCount(agent()), 64u);
  EXPECT_FALSE(RequestsPeer::pendingHas(agent(), "over"));
  EXPECT_TRUE(RequestsPeer::pendingHas(agent(), "w63"));
  EXPECT_FALSE(Journal("over"));
  // The refusal JSON carries not_sent and no status.
  auto f = ReplyFrame("over");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->data.find("\"status\""), std::string::npos) << f->data;
  EXPECT_NE(f->data.find("\"not_sent\":true"), std::string::npos) << f->data;
  // Only the executing one reached the device.
  EXPECT_EQ(dev.Requests().size(), 1u);
  // Stopping cuts the held call short; its outcome is recorded as unknown, so a repeat
  // after a restart is never sent again, and the waiting ones leave no trace.
  ASSERT_TRUE(Stop());
  auto busy = Journal("busy");
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->State, "completed");
  ASSERT_TRUE(busy->Result);
  EXPECT_EQ(busy->Result->ErrorKind, "result_unknown");
  EXPECT_NE(busy->Result->ErrorMessage.find("context canceled"), std::string::npos)
      << busy->Result->ErrorMessage;
  EXPECT_FALSE(Journal("w0"));
}

TEST_F(RequestsTest, DuplicateWaitingIdsLeaveOnePendingEntryThatGoesWithTheFirst) {
  FakeDevice dev;
  dev.SetHandler([](const fake::DeviceRequest& r) {
    DeviceReply rep = DeviceReply::Ok("done " + r.target);
    if (r.target == "/ISAPI/busy") rep.delay = 1000ms;
    return rep;
  });
  Establish({Mapping(1, dev)});
  Send(Req("busy", 1, "/ISAPI/busy"));
  ASSERT_TRUE(dev.WaitForRequests(1, 10s));
  auto first = Req("same", 1, "/ISAPI/first");
  first.OperationID = "op-first";
  auto later = Req("same", 1, "/ISAPI/later");
  later.OperationID = "op-later";
  const size_t from = cloud.frame_count();
  Send(first);
  Send(later);
  // Both wait behind "busy"; the later one's entry replaced the first one's.
  std::map<std::string, PendingRequest> waiting;
  for (int i = 0; i < 500; ++i) {
    waiting = RequestsPeer::pending(agent());
    if (waiting.contains("same") && waiting["same"].OperationID == "op-later") break;
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(waiting.size(), 1u);
  EXPECT_EQ(waiting["same"].OperationID, "op-later");
  EXPECT_EQ(waiting["same"].SessionID, Session());
  EXPECT_EQ(waiting["same"].DeviceID, 1u);
  // RFC 3339 with the local offset (or Z).
  const std::string& at = waiting["same"].QueuedAt;
  EXPECT_EQ(at.size() >= 20 && at[4] == '-' && at[10] == 'T', true) << at;
  EXPECT_TRUE(at.back() == 'Z' || at[at.size() - 3] == ':') << at;
  // The first runs; the later one is answered from the journal; neither waits any more.
  auto replies = cloud.WaitForFrames(
      [&](const fake::Frame& f) {
        return f.index >= from && f.type == "http_response" && f.DataString("request_id") == "same";
      },
      2, 15s);
  ASSERT_EQ(replies.size(), 2u);
  for (const auto& f : replies) EXPECT_EQ(f.DataInt("status"), 200);
  auto reqs = dev.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].target, "/ISAPI/first");
  EXPECT_EQ(RequestsPeer::pendingCount(agent()), 0u);
}

TEST_F(RequestsTest, WaitingRequestOfAnEndedSessionIsRefusedWithoutADeviceCall) {
  FakeDevice dev;
  DeviceReply slow = DeviceReply::Ok("x");
  slow.delay = 2500ms;
  dev.SetReply(slow);
  Establish({Mapping(1, dev)});
  const int conn = cloud.latest_connection();
  Send(Req("running", 1));
  ASSERT_TRUE(dev.WaitForRequests(1, 10s));
  Send(Req("waiting", 1));
  // The channel drops while "waiting" waits; its refusal goes out on the next channel.
  for (int i = 0; i < 500 && !RequestsPeer::pendingHas(agent(), "waiting"); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(RequestsPeer::pendingHas(agent(), "waiting"));
  ASSERT_TRUE(cloud.Abort());
  ASSERT_TRUE(cloud.WaitForConnection(conn + 1, 10s));
  auto reply = WaitReply("waiting");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->ErrorKind, "auth_failed");
  EXPECT_EQ(reply->ErrorMessage, "stale session");
  EXPECT_TRUE(reply->NotSent);
  EXPECT_EQ(dev.Requests().size(), 1u);
  EXPECT_FALSE(Journal("waiting"));
}

// Admission: each refusal carries not_sent, leaves no journal entry and calls nothing.
TEST_F(RequestsTest, AdmissionRefusalsInTheirOrder) {
  FakeDevice dev;
  Establish({Mapping(1, dev), Mapping(3, dev)}, 7);
  struct Case {
    std::string name;
    std::function<void(proto::HTTPRequest&)> change;
    std::string kind, message;
  };
  const std::vector<Case> cases = {
      {"stale", [](auto& r) { r.SessionID = "old-session"; }, "auth_failed", "stale session"},
      {"emptysession", [](auto& r) { r.SessionID = ""; }, "auth_failed", "stale session"},
      {"version", [](auto& r) { r.ConfigVersion = 6; }, "auth_failed", "config version mismatch"},
      {"nodeadline", [](auto& r) { r.DeadlineMs = 0; }, "deadline_exceeded", "deadline passed"},
      {"pastdeadline", [this](auto& r) { r.DeadlineMs = ServerNowMs() - 1000; },
       "deadline_exceeded", "deadline passed"},
      {"head", [](auto& r) { r.Method = "HEAD"; }, "auth_failed", "method/path not allowed"},
      {"lowerget", [](auto& r) { r.Method = "get"; }, "auth_failed", "method/path not allowed"},
      {"path", [](auto& r) { r.Path = "/isapi/System/deviceInfo"; }, "auth_failed",
       "method/path not allowed"},
      {"dotdot", [](auto& r) { r.Path = "/ISAPI/a..b"; }, "auth_failed", "method/path not allowed"},
      {"query", [](auto& r) { r.Path = "/ISAPI/x?a=1"; }, "auth_failed", "method/path not allowed"},
      {"unmapped", [](auto& r) { r.DeviceID = 2; }, "auth_failed", "device not in mapping"},
      {"probepost",
       [](auto& r) {
         r.DeviceID = 0;
         r.Method = "POST";
         r.Probe = proto::ProbeTarget{"10.1.2.3", 80};
       },
       "auth_failed", "probe only allows GET /ISAPI/System/deviceInfo"},
      {"probedevice",
       [](auto& r) {
         r.DeviceID = 1;
         r.Probe = proto::ProbeTarget{"10.1.2.3", 80};
       },
       "auth_failed", "probe only allows GET /ISAPI/System/deviceInfo"},
      {"probepath",
       [](auto& r) {
         r.DeviceID = 0;
         r.Path = "/ISAPI/System/deviceInfo/x";
         r.Probe = proto::ProbeTarget{"10.1.2.3", 80};
       },
       "auth_failed", "probe only allows GET /ISAPI/System/deviceInfo"},
  };
  std::vector<std::pair<std::string, proto::ProbeTarget>> badTargets = {
      {"loop4", {"127.0.0.1", 80}},
      {"loop6", {"::1", 80}},
      {"mapped", {"::ffff:127.0.0.2", 80}},
      {"any4", {"0.0.0.0", 80}},
      {"any6", {"::", 80}},
      {"name", {"device.local", 80}},
      {"zone", {"fe80::1%eth0", 80}},
      {"port0", {"10.1.2.3", 0}},
      {"port65536", {"10.1.2.3", 65536}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Req(c.name, 1);
    c.change(r);
    auto reply = Call(r);
    EXPECT_EQ(reply.ErrorKind, c.kind);
    EXPECT_EQ(reply.ErrorMessage, c.message);
    EXPECT_TRUE(reply.NotSent);
    EXPECT_EQ(reply.RequestID, c.name);
    EXPECT_EQ(reply.SessionID, r.SessionID);
    EXPECT_FALSE(Journal(c.name));
  }
  for (const auto& [name, target] : badTargets) {
    SCOPED_TRACE(name);
    auto r = Req(name, 0);
    r.Probe = target;
    auto reply = Call(r);
    EXPECT_EQ(reply.ErrorKind, "auth_failed");
    EXPECT_EQ(reply.ErrorMessage, "invalid probe target");
    EXPECT_TRUE(reply.NotSent);
    EXPECT_FALSE(Journal(name));
  }
  EXPECT_EQ(dev.Requests().size(), 0u);
  // A refused request runs once its cause is gone; "/ISAPI/" alone and DELETE pass.
  auto fixed = Req("version", 1, "/ISAPI/", "DELETE");
  EXPECT_EQ(Call(fixed).Status, 200);
  EXPECT_EQ(dev.Requests().size(), 1u);
}

TEST_F(RequestsTest, ConfigurationStateAndVersionGateEveryRequest) {
  FakeDevice dev;
  Establish({Mapping(1, dev)}, 3, "Active");
  auto r = Call(Req("case", 1));
  EXPECT_EQ(r.ErrorKind, "agent_unavailable");
  EXPECT_EQ(r.ErrorMessage, "agent Active");
  EXPECT_TRUE(r.NotSent);
  PushConfig({Mapping(1, dev)}, 4, "disabled");
  r = Call(Req("disabled", 1));
  EXPECT_EQ(r.ErrorMessage, "agent disabled");
  // Two entries for one id: the first one is used.
  FakeDevice other;
  PushConfig({Mapping(1, other), Mapping(1, dev)}, 5);
  EXPECT_EQ(Call(Req("first", 1)).Status, 200);
  EXPECT_EQ(other.Requests().size(), 1u);
  EXPECT_EQ(dev.Requests().size(), 0u);
}

TEST_F(RequestsTest, WithoutAConfigurationEveryRequestIsAVersionMismatch) {
  SaveCreds("t1");
  Start();
  ASSERT_TRUE(cloud.WaitForFrame("hello", 10s));
  auto r = Req("r0", 1);
  r.ConfigVersion = 0;
  auto reply = Call(r);
  EXPECT_EQ(reply.ErrorKind, "auth_failed");
  EXPECT_EQ(reply.ErrorMessage, "config version mismatch");
}

TEST_F(RequestsTest, SuspensionRefusesBeforeAnyOtherCheck) {
  FakeDevice dev;
  ASSERT_TRUE(st().Suspend("server: revoked", RealNow()));
  Establish({Mapping(1, dev)}, 1, "disabled");
  auto r = Req("s1", 1);
  r.SessionID = "not-this-one";
  r.DeadlineMs = 0;
  auto reply = Call(r);
  EXPECT_EQ(reply.ErrorKind, "agent_unavailable");
  EXPECT_EQ(reply.ErrorMessage, "agent suspended: server: revoked");
  EXPECT_TRUE(reply.NotSent);
}

}  // namespace
}  // namespace edge::agent
