// The session: welcome and hello, heartbeats and their numbering, the lease, the end
// reasons, oversized messages and writes between sessions.
#include "agent_fixture.h"

namespace edge::agent {
namespace {

// The base of 24 * 365 * 50 hours keeps At values far from SystemTime{}, which the lease cases use
// for a lease that was never set. At(0) is therefore a real moment, not the zero time.
SystemTime At(int64_t s) {
  return SystemTime{} + std::chrono::hours(24 * 365 * 50) + std::chrono::seconds(s);
}

// A fixed, settable clock for the lease rules.
struct FixedClock {
  // The function from fn() holds its own copy of this pointer, so a store through clock.s reaches
  // functions handed out earlier, and the counter outlives the FixedClock if they do. It is atomic
  // so that a test may set it while another thread reads the time.
  std::shared_ptr<std::atomic<int64_t>> s = std::make_shared<std::atomic<int64_t>>(0);
  NowFn fn() {
    return [s = s] { return At(s->load()); };
  }
};

class LeaseRules : public AgentTest {
 protected:
  // The base SetUp runs first and the options are changed after it. With a protocol second of 1 s,
  // the 30 passed to renewLease means 30 s of the fixed clock, which gives whole numbers to
  // compare.
  void SetUp() override {
    AgentTest::SetUp();
    opts.now = clock.fn();
    opts.timings.protocolSecond = 1s;
  }
  FixedClock clock;
};

// Renewal counts from the moment the acknowledged heartbeat was sent, not from when the answer
// came. Number 3 went out at 98, so the new end is 98 + 30 = 128. That is earlier than the old end
// of 130: the computed end replaces the old one even when it shortens the lease.
TEST_F(LeaseRules, AckRenewsFromItsSendTimeAndClearsEarlierNumbers) {
  Agent& a = agent();
  clock.s->store(100);
  a.leaseUntil = At(130);
  a.hbSent = std::map<int64_t, SystemTime>{{1, At(90)}, {2, At(95)}, {3, At(98)}, {4, At(100)}};
  AgentPeer::renewLease(a, 3, 30);
  EXPECT_EQ(a.leaseUntil, At(128));  // send time of number 3 plus 30 s
  ASSERT_TRUE(a.hbSent);
  // Numbers 1 to 3 are dropped with the acknowledged one; number 4 stays because its own answer
  // may still come.
  EXPECT_EQ(a.hbSent->size(), 1u);
  EXPECT_TRUE(a.hbSent->contains(4));
  // A late acknowledgement for number 2 changes nothing.
  AgentPeer::renewLease(a, 2, 300);
  // Had number 2 still counted, the end would have moved to 95 + 300 = At(395).
  EXPECT_EQ(a.leaseUntil, At(128));
  EXPECT_EQ(a.hbSent->size(), 1u);
}

// With the clock at 100, an end of 99 is over, and so is an end of exactly 100: a lease must reach
// past the present moment to be renewed. A wrong renewal would show as 99 + 30 = At(129).
TEST_F(LeaseRules, LapsedOrMissingLeaseIsNeverRenewed) {
  struct Case {
    const char* name;
    SystemTime lease;
  };
  for (const Case& c : {Case{"lapsed", At(99)}, Case{"exactly over", At(100)},
                        Case{"before welcome", SystemTime{}}}) {
    Agent& a = agent();
    clock.s->store(100);
    a.leaseUntil = c.lease;
    // The record is set anew for each case, since the renewal before it emptied the optional.
    a.hbSent = std::map<int64_t, SystemTime>{{1, At(99)}};
    AgentPeer::renewLease(a, 1, 30);
    EXPECT_EQ(a.leaseUntil, c.lease) << c.name;
    EXPECT_FALSE(a.hbSent) << c.name << ": later heartbeats are no longer recorded";
  }
}

// The agent is not started, so there is no session to send on. Both the message text and the match
// with ErrNoChannel are checked, because callers can tell the case by either.
TEST_F(AgentTest, SendBetweenSessionsFailsWithoutTouchingTheNetwork) {
  auto r = AgentPeer::sendBetweenSessions(agent());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "websocket: close sent");
  EXPECT_TRUE(Is(r.error(), ErrNoChannel));
}

TEST_F(AgentTest, WelcomeGetsHelloAndHeartbeatsAreNumberedFromOne) {
  SaveCreds("t1");
  cloud.SetWelcome(
      {.session_id = "sess-A", .server_time_offset_ms = 5000, .lease_sec = 30, .heartbeat_sec = 2});
  Start();
  auto hello = cloud.WaitForFrame("hello", 5s);
  ASSERT_TRUE(hello);
  EXPECT_EQ(hello->DataString("agent_version"), "0.3.1");
  EXPECT_EQ(hello->DataString("platform"), "windows/amd64");
  EXPECT_EQ(hello->DataString("lan_ip"), "127.0.0.1");
  EXPECT_EQ(hello->DataString("event_listen"), "127.0.0.1:0");
  EXPECT_EQ(hello->DataInt("config_version"), 0);
  auto beats =
      cloud.WaitForFrames([](const fake::Frame& f) { return f.type == "heartbeat"; }, 3, 5s);
  ASSERT_EQ(beats.size(), 3u);
  // Numbers run 1, 2, 3 with no gap, and the frame index, which grows over the received frames,
  // shows that hello went out before the first heartbeat.
  for (size_t i = 0; i < beats.size(); ++i) {
    EXPECT_EQ(beats[i].DataInt("seq"), static_cast<int64_t>(i + 1));
    EXPECT_GT(beats[i].index, hello->index);
  }
  EXPECT_TRUE(log.waitFor("[会话] 已建立 session=sess-A 时钟偏差="));
  // The server clock runs 5 s ahead; serverNow follows it.
  auto skew = agent().serverNow() - RealNow();
  // One second of slack on each side of the 5 s offset covers the welcome's travel time and the
  // gap between the two clock reads.
  EXPECT_GT(skew, 4s);
  EXPECT_LT(skew, 6s);
  // The attempt carried the four headers.
  auto at = cloud.Attempts().at(0);
  EXPECT_EQ(at.Authorization(), "Bearer t1");
  EXPECT_EQ(at.AgentKey(), "agent-1");
  EXPECT_EQ(at.Protocol(), "1");
  EXPECT_EQ(at.AgentVersion(), "0.3.1");
  EXPECT_EQ(at.target, "/api/edge_agent/channel");
}

TEST_F(AgentTest, RealCadenceHeartbeatsFollowTheWelcomeInterval) {
  // Real one-second tick and protocol second: the interval from the welcome is honoured.
  opts.timings.tick = 1s;
  // Both timings must be set before Start. With a real second, the second heartbeat is due after
  // about two seconds, well inside the 5 s wait.
  opts.timings.protocolSecond = 1s;
  SaveCreds("t1");
  cloud.SetWelcome({.lease_sec = 30, .heartbeat_sec = 1});
  Start();
  auto beats =
      cloud.WaitForFrames([](const fake::Frame& f) { return f.type == "heartbeat"; }, 2, 5s);
  ASSERT_EQ(beats.size(), 2u);
  EXPECT_EQ(beats[0].DataInt("seq"), 1);
  EXPECT_EQ(beats[1].DataInt("seq"), 2);
  EXPECT_FALSE(beats[0].binary);
  // The 30 s lease cannot run out during this wait, so a session end in the log would have another
  // cause.
  EXPECT_TRUE(log.matching("会话结束").empty());
}

// The lease lasts three heartbeat intervals and nothing acknowledges the heartbeats, so it runs
// out at its first end. The frame count at the bottom includes hello, so two frames mean at least
// one heartbeat was sent.
TEST_F(AgentTest, UnacknowledgedHeartbeatsLoseTheLease) {
  SaveCreds("t1");
  cloud.SetWelcome({.lease_sec = 3, .heartbeat_sec = 1});
  cloud.SetHeartbeat({.auto_ack = false});
  Start();
  ASSERT_TRUE(log.waitFor(EndReasonLine("lease_lost")));
  // Heartbeats went out while the lease lasted.
  EXPECT_GE(cloud.Frames(1).size(), 2u);
}

TEST_F(AgentTest, AcknowledgedHeartbeatsKeepTheSessionBeyondTheFirstLease) {
  SaveCreds("t1");
  // A first lease of 1 s and a heartbeat every 0.1 s, each acknowledged with 1 s more.
  cloud.SetWelcome({.lease_sec = 10, .heartbeat_sec = 1});
  cloud.SetHeartbeat({.lease_sec = 10});
  Start();
  // Well past the first lease the session still stands.
  auto beats =
      cloud.WaitForFrames([](const fake::Frame& f) { return f.type == "heartbeat"; }, 15, 10s);
  // Fifteen heartbeats at 0.1 s take about 1.5 s, beyond the first lease of 1 s, so some
  // acknowledgement must have extended it. A single connection rules out a lost session followed
  // by a reconnect.
  ASSERT_EQ(beats.size(), 15u);
  EXPECT_EQ(cloud.Connections().size(), 1u);
  EXPECT_TRUE(log.matching("lease_lost").empty());
}

// The order of the two sends is the point. An acknowledgement that meets an unset lease drops the
// record of sent heartbeats, as in the "before welcome" case above, and the welcome that follows
// does not bring it back. Later acknowledgements then find no send time to renew from.
TEST_F(AgentTest, AckBeforeWelcomeLeavesTheLeaseUnrenewable) {
  SaveCreds("t1");
  cloud.SetWelcome({.auto_send = false, .lease_sec = 3, .heartbeat_sec = 1});
  Start();
  ASSERT_TRUE(cloud.WaitForConnection(1, 5s));
  ASSERT_TRUE(cloud.SendFrame("heartbeat_ack", R"({"seq":1,"server_time":0,"lease_sec":30})"));
  ASSERT_TRUE(cloud.SendWelcome());
  // Heartbeats are acknowledged, but none was recorded: the first lease runs out.
  ASSERT_TRUE(log.waitFor(EndReasonLine("lease_lost")));
  // Exactly one end line: the session ran through to its lease end and was not cut short earlier
  // by the early acknowledgement.
  EXPECT_EQ(log.matching("会话结束").size(), 1u);
}

TEST_F(AgentTest, ProtocolMismatchEndsWithoutHello) {
  SaveCreds("t1");
  cloud.SetWelcome({.protocol_version = 2});
  Start();
  ASSERT_TRUE(log.waitFor(EndReasonLine("protocol mismatch")));
  // The frames are read after the end was logged, so the session had its whole life in which to
  // send a hello.
  for (const auto& f : cloud.Frames(1)) EXPECT_NE(f.type, "hello");
}

TEST_F(AgentTest, BadWelcomeEndsTheSession) {
  SaveCreds("t1");
  cloud.SetWelcome({.auto_send = false});
  Start();
  ASSERT_TRUE(cloud.WaitForConnection(1, 5s));
  // The session_id is a number where a string is expected, so decoding the welcome fails as a
  // whole.
  ASSERT_TRUE(cloud.SendFrame("welcome", R"({"session_id":7})"));
  ASSERT_TRUE(log.waitFor(EndReasonLine("bad welcome")));
}

TEST_F(AgentTest, SecondWelcomeRestartsTheLeaseFromTheDial) {
  SaveCreds("t1");
  // The first lease is long (300 protocol seconds), so the loss at the end can come from the
  // second welcome alone.
  cloud.SetWelcome({.session_id = "one", .lease_sec = 300, .heartbeat_sec = 1});
  Start();
  auto first = cloud.WaitForFrame("hello", 5s);
  ASSERT_TRUE(first);
  // Three heartbeats later (0.3 s), a new identity and a lease of 0.1 s counted from the
  // dial: already over.
  ASSERT_EQ(
      cloud.WaitForFrames([](const fake::Frame& f) { return f.type == "heartbeat"; }, 3, 5s).size(),
      3u);
  ASSERT_TRUE(cloud.SendFrame("welcome",
                              R"({"session_id":"two","protocol_version":1,"server_time":0,)"
                              R"("lease_sec":1,"heartbeat_sec":1})"));
  // The search starts behind the first hello, otherwise it would return that one again. A second
  // hello on the same connection shows that the new welcome was taken up before the lease check
  // ended the session.
  auto second = cloud.WaitForFrame("hello", 5s, first->index + 1);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->connection, first->connection);
  EXPECT_TRUE(log.waitFor("[会话] 已建立 session=two"));
  // The lambda runs only when the assertion fails and then lists the received frames.
  ASSERT_TRUE(log.waitFor(EndReasonLine("lease_lost"))) << [&] {
    std::string s;
    for (auto& f : cloud.Frames()) s += f.text + "\n";
    return s;
  }();
}

TEST_F(AgentTest, UnknownAndUndecodableFramesAreSkipped) {
  SaveCreds("t1");
  Start();
  auto hello = cloud.WaitForFrame("hello", 5s);
  ASSERT_TRUE(hello);
  ASSERT_TRUE(cloud.SendText("not json"));
  ASSERT_TRUE(cloud.SendFrame("surprise", R"({"x":1})"));
  // This valid config acts as a marker: frames are handled in order, so its acknowledgement proves
  // that the two before it were passed over and the session still works.
  ASSERT_TRUE(cloud.SendFrame("config", R"({"config_version":4,"state":"active","devices":[]})"));
  auto ack = cloud.WaitForFrame("config_ack", 5s, hello->index + 1);
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->DataInt("config_version"), 4);
  EXPECT_TRUE(log.waitFor("[会话] 无法解析的帧: "));
  EXPECT_EQ(cloud.Connections().size(), 1u);
}

// Each case ends one session and the next case uses the connection the agent opens afterwards. The
// two reasons that do not suspend must come first, because a suspension is stored and outlasts the
// reconnect. A suspended agent still connects and says hello, which the last case depends on.
TEST_F(AgentTest, CloseReasonsEndTheSessionAndSomeSuspend) {
  struct Case {
    std::string data;  // the close frame's data
    std::string end;   // the end reason
    std::string suspension;
  };
  const std::vector<Case> cases = {
      {R"({"reason":7})", "server closed: ", ""},  // unreadable: the reason stays empty
      {R"({"reason":"maintenance"})", "server closed: maintenance", ""},
      {R"({"reason":"revoked"})", "server closed: revoked", "server: revoked"},
      {R"({"reason":"reactivated"})", "server closed: reactivated", "server: reactivated"},
  };
  SaveCreds("t1");
  Start();
  size_t from = 0;
  for (const auto& c : cases) {
    auto hello = cloud.WaitForFrame("hello", 5s, from);
    ASSERT_TRUE(hello) << c.end;
    // Moving past this hello makes the next round wait for the one of the new connection.
    from = hello->index + 1;
    ASSERT_TRUE(cloud.SendFrame("close", c.data));
    ASSERT_TRUE(log.waitFor(EndReasonLine(c.end))) << c.end;
    auto s = st().Suspension();
    // The outer check is that the store could be read; the inner optional tells whether a
    // suspension is stored.
    ASSERT_TRUE(s);
    if (c.suspension.empty()) {
      EXPECT_FALSE(*s) << c.end;
      EXPECT_FALSE(agent().isSuspended());
    } else {
      ASSERT_TRUE(*s) << c.end;
      EXPECT_EQ((*s)->Reason, c.suspension);
      EXPECT_TRUE(agent().isSuspended());
    }
  }
  // Suspended twice: the second suspension replaced the reason without a new log line.
  EXPECT_EQ(log.matching("停止执行命令").size(), 1u);
}

// The limit is inclusive. The config acknowledgement after the first large message proves that it
// was read to its end and did not stop the session.
TEST_F(AgentTest, MessageOverTheReadLimitEndsTheSessionWithTooBig) {
  SaveCreds("t1");
  Start();
  auto hello = cloud.WaitForFrame("hello", 5s);
  ASSERT_TRUE(hello);
  // Exactly the limit is read (and ignored as an unknown type).
  ASSERT_TRUE(cloud.SendOversized(kReadLimit));
  ASSERT_TRUE(cloud.SendFrame("config", R"({"config_version":2,"state":"active","devices":[]})"));
  ASSERT_TRUE(cloud.WaitForFrame("config_ack", 10s, hello->index + 1));
  // One byte more ends it.
  cloud.SendOversized(kReadLimit + 1, 65536);
  ASSERT_TRUE(log.waitFor("[连接] 会话结束: read: "));
  // The close code is looked up after the disconnect, when the agent's close frame has had its
  // chance to arrive; 1009 is the WebSocket code for a message that is too big.
  ASSERT_TRUE(cloud.WaitForDisconnect(1, 5s));
  auto info = cloud.Connection(1);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->agent_close_code, 1009);
}

// Here the connection goes away without a close frame, and the session ends with the same "read: "
// prefix as for an orderly close.
TEST_F(AgentTest, CutConnectionEndsWithReadError) {
  SaveCreds("t1");
  Start();
  ASSERT_TRUE(cloud.WaitForFrame("hello", 5s));
  ASSERT_TRUE(cloud.Abort());
  ASSERT_TRUE(log.waitFor("[连接] 会话结束: read: "));
  ASSERT_TRUE(cloud.WaitForConnection(2, 5s));  // and it reconnects
}

}  // namespace
}  // namespace edge::agent

namespace edge::agent {
namespace {

// The ping comes first to show that a control frame alone leaves the session standing. The agent
// then echoes the server's own code 4001 in its answering close frame rather than a fixed code.
TEST_F(AgentTest, ServerCloseFrameIsAnsweredWithItsCodeAndEndsTheSession) {
  SaveCreds("t1");
  Start();
  ASSERT_TRUE(cloud.WaitForFrame("hello", 5s));
  ASSERT_TRUE(cloud.SendPing("are you there"));
  ASSERT_TRUE(cloud.SendClose(4001, "bye"));
  ASSERT_TRUE(log.waitFor("[连接] 会话结束: read: "));
  ASSERT_TRUE(cloud.WaitForDisconnect(1, 5s));
  auto info = cloud.Connection(1);
  ASSERT_TRUE(info);
  EXPECT_TRUE(info->agent_sent_close);
  EXPECT_EQ(info->agent_close_code, 4001);
}

}  // namespace
}  // namespace edge::agent
