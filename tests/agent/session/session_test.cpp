// The session: welcome and hello, heartbeats and their numbering, the lease, the end
// reasons, oversized messages and writes between sessions.
#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <thread>

#include "agent/agent_fixture.h"

namespace edge::agent {
namespace {

// The session, driven against the fake cloud.
class SessionTest : public AgentTest {};

SystemTime At(int64_t s) {
  return SystemTime{} + std::chrono::hours(24 * 365 * 50) + std::chrono::seconds(s);
}

// A fixed, settable clock for the lease rules.
struct FixedClock {
  std::shared_ptr<std::atomic<int64_t>> s = std::make_shared<std::atomic<int64_t>>(0);
  NowFn fn() {
    return [s = s] { return At(s->load()); };
  }
};

class LeaseRules : public AgentTest {
 protected:
  void SetUp() override {
    AgentTest::SetUp();
    opts.now = clock.fn();
    opts.timings.protocolSecond = 1s;
  }
  FixedClock clock;
};

TEST_F(LeaseRules, AckRenewsFromItsSendTimeAndClearsEarlierNumbers) {
  Agent& a = agent();
  clock.s->store(100);
  a.leaseUntil = At(130);
  a.hbSent = std::map<int64_t, SystemTime>{{1, At(90)}, {2, At(95)}, {3, At(98)}, {4, At(100)}};
  AgentPeer::renewLease(a, 3, 30);
  EXPECT_EQ(a.leaseUntil, At(128));  // send time of number 3 plus 30 s
  ASSERT_TRUE(a.hbSent);
  EXPECT_EQ(a.hbSent->size(), 1u);
  EXPECT_TRUE(a.hbSent->contains(4));
  // A late acknowledgement for number 2 changes nothing.
  AgentPeer::renewLease(a, 2, 300);
  EXPECT_EQ(a.leaseUntil, At(128));
  EXPECT_EQ(a.hbSent->size(), 1u);
}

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
    a.hbSent = std::map<int64_t, SystemTime>{{1, At(99)}};
    AgentPeer::renewLease(a, 1, 30);
    EXPECT_EQ(a.leaseUntil, c.lease) << c.name;
    EXPECT_FALSE(a.hbSent) << c.name << ": later heartbeats are no longer recorded";
  }
}

TEST_F(SessionTest, SendBetweenSessionsFailsWithoutTouchingTheNetwork) {
  auto r = AgentPeer::sendBetweenSessions(agent());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "websocket: close sent");
  EXPECT_TRUE(Is(r.error(), ErrNoChannel));
}

TEST_F(SessionTest, WelcomeGetsHelloAndHeartbeatsAreNumberedFromOne) {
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
  for (size_t i = 0; i < beats.size(); ++i) {
    EXPECT_EQ(beats[i].DataInt("seq"), static_cast<int64_t>(i + 1));
    EXPECT_GT(beats[i].index, hello->index);
  }
  EXPECT_TRUE(log.waitFor("[会话] 已建立 session=sess-A 时钟偏差="));
  // The server clock runs 5 s ahead; serverNow follows it (a loaded machine may take a
  // while between the welcome's stamp and its reading).
  auto skew = agent().serverNow() - RealNow();
  EXPECT_GT(skew, 2500ms);
  EXPECT_LT(skew, 7500ms);
  // The attempt carried the four headers.
  auto at = cloud.Attempts().at(0);
  EXPECT_EQ(at.Authorization(), "Bearer t1");
  EXPECT_EQ(at.AgentKey(), "agent-1");
  EXPECT_EQ(at.Protocol(), "1");
  EXPECT_EQ(at.AgentVersion(), "0.3.1");
  EXPECT_EQ(at.target, "/api/edge_agent/channel");
}

TEST_F(SessionTest, RealCadenceHeartbeatsFollowTheWelcomeInterval) {
  // Real one-second tick and protocol second, a heartbeat interval of 2 s: the first
  // heartbeat within a tick of the welcome, then one every 2 to 3 s (a tick decides).
  opts.timings.tick = 1s;
  opts.timings.protocolSecond = 1s;
  SaveCreds("t1");
  cloud.SetWelcome({.lease_sec = 30, .heartbeat_sec = 2});
  Start();
  auto beats =
      cloud.WaitForFrames([](const fake::Frame& f) { return f.type == "heartbeat"; }, 3, 15s);
  ASSERT_EQ(beats.size(), 3u);
  const auto sent = cloud.SentFrames();
  ASSERT_FALSE(sent.empty());
  ASSERT_EQ(sent[0].type, "welcome");
  // Margins for a loaded machine; the cadence itself would break them.
  EXPECT_LT(beats[0].at - sent[0].at, 1500ms);
  for (size_t i = 1; i < beats.size(); ++i) {
    const auto gap = beats[i].at - beats[i - 1].at;
    EXPECT_GT(gap, 1800ms) << i;
    EXPECT_LT(gap, 3600ms) << i;
    EXPECT_EQ(beats[i].DataInt("seq"), static_cast<int64_t>(i + 1));
  }
  EXPECT_FALSE(beats[0].binary);
  EXPECT_TRUE(log.matching("会话结束").empty());
}

TEST_F(SessionTest, UnacknowledgedHeartbeatsLoseTheLease) {
  SaveCreds("t1");
  // A lease of 1 s and a heartbeat every 0.1 s.
  cloud.SetWelcome({.lease_sec = 10, .heartbeat_sec = 1});
  cloud.SetHeartbeat({.auto_ack = false});
  Start();
  ASSERT_TRUE(log.waitFor(EndReasonLine("lease_lost")));
  // Heartbeats went out while the lease lasted.
  EXPECT_GE(cloud.Frames(1).size(), 2u);
}

TEST_F(SessionTest, AcknowledgedHeartbeatsKeepTheSessionBeyondTheFirstLease) {
  SaveCreds("t1");
  // A first lease of 1 s and a heartbeat every 0.1 s, each acknowledged with 1 s more.
  cloud.SetWelcome({.lease_sec = 10, .heartbeat_sec = 1});
  cloud.SetHeartbeat({.lease_sec = 10});
  Start();
  // Well past the first lease the session still stands.
  auto beats =
      cloud.WaitForFrames([](const fake::Frame& f) { return f.type == "heartbeat"; }, 15, 10s);
  ASSERT_EQ(beats.size(), 15u);
  EXPECT_EQ(cloud.Connections().size(), 1u);
  EXPECT_TRUE(log.matching("lease_lost").empty());
}

TEST_F(SessionTest, AckBeforeWelcomeLeavesTheLeaseUnrenewable) {
  SaveCreds("t1");
  cloud.SetWelcome({.auto_send = false, .lease_sec = 3, .heartbeat_sec = 1});
  Start();
  ASSERT_TRUE(cloud.WaitForConnection(1, 5s));
  ASSERT_TRUE(cloud.SendFrame("heartbeat_ack", R"({"seq":1,"server_time":0,"lease_sec":30})"));
  ASSERT_TRUE(cloud.SendWelcome());
  // Heartbeats are acknowledged, but none was recorded: the first lease runs out.
  ASSERT_TRUE(log.waitFor(EndReasonLine("lease_lost")));
  EXPECT_EQ(log.matching("会话结束").size(), 1u);
}

TEST_F(SessionTest, ProtocolMismatchEndsWithoutHello) {
  SaveCreds("t1");
  cloud.SetWelcome({.protocol_version = 2});
  Start();
  ASSERT_TRUE(log.waitFor(EndReasonLine("protocol mismatch")));
  for (const auto& f : cloud.Frames(1)) EXPECT_NE(f.type, "hello");
}

TEST_F(SessionTest, BadWelcomeEndsTheSession) {
  SaveCreds("t1");
  cloud.SetWelcome({.auto_send = false});
  Start();
  ASSERT_TRUE(cloud.WaitForConnection(1, 5s));
  ASSERT_TRUE(cloud.SendFrame("welcome", R"({"session_id":7})"));
  ASSERT_TRUE(log.waitFor(EndReasonLine("bad welcome")));
}

TEST_F(SessionTest, SecondWelcomeRestartsTheLeaseFromTheDial) {
  SaveCreds("t1");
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
  auto second = cloud.WaitForFrame("hello", 5s, first->index + 1);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->connection, first->connection);
  EXPECT_TRUE(log.waitFor("[会话] 已建立 session=two"));
  ASSERT_TRUE(log.waitFor(EndReasonLine("lease_lost"))) << [&] {
    std::string s;
    for (auto& f : cloud.Frames()) s += f.text + "\n";
    return s;
  }();
}

TEST_F(SessionTest, UnknownAndUndecodableFramesAreSkipped) {
  SaveCreds("t1");
  Start();
  auto hello = cloud.WaitForFrame("hello", 5s);
  ASSERT_TRUE(hello);
  ASSERT_TRUE(cloud.SendText("not json"));
  ASSERT_TRUE(cloud.SendFrame("surprise", R"({"x":1})"));
  ASSERT_TRUE(cloud.SendFrame("config", R"({"config_version":4,"state":"active","devices":[]})"));
  auto ack = cloud.WaitForFrame("config_ack", 5s, hello->index + 1);
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->DataInt("config_version"), 4);
  EXPECT_TRUE(log.waitFor("[会话] 无法解析的帧: "));
  EXPECT_EQ(cloud.Connections().size(), 1u);
}

TEST_F(SessionTest, CloseReasonsEndTheSessionAndSomeSuspend) {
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
    from = hello->index + 1;
    ASSERT_TRUE(cloud.SendFrame("close", c.data));
    ASSERT_TRUE(log.waitFor(EndReasonLine(c.end))) << c.end;
    auto s = st().Suspension();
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

TEST_F(SessionTest, MessageOverTheReadLimitEndsTheSessionWithTooBig) {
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
  ASSERT_TRUE(cloud.WaitForDisconnect(1, 5s));
  auto info = cloud.Connection(1);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->agent_close_code, 1009);
}

TEST_F(SessionTest, CutConnectionEndsWithReadError) {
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

TEST_F(SessionTest, ServerCloseFrameIsAnsweredWithItsCodeAndEndsTheSession) {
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

namespace edge::agent {
namespace {

// A text frame of about `bytes` bytes that the fake cloud records with its marker.
std::string BigFrame(const std::string& marker, size_t bytes) {
  std::string s = R"({"type":"bulk","data":{"marker":")" + marker + R"(","pad":")";
  s.append(bytes > s.size() + 4 ? bytes - s.size() - 4 : 0, 'p');
  s += R"("}})";
  return s;
}

std::string Marked(const std::string& marker) {
  return R"({"type":"urgent","data":{"marker":")" + marker + R"("}})";
}

using Clock = std::chrono::steady_clock;

TEST_F(SessionTest, CloseFrameOnAConnectionTheServerKeepsOpenEndsTheSessionWithinASecond) {
  SaveCreds("t1");
  Start();
  // After the welcome, then on a connection whose welcome never came.
  for (int conn : {1, 2}) {
    ASSERT_TRUE(cloud.WaitForConnection(conn, 10s)) << conn;
    if (conn == 1) {
      ASSERT_TRUE(cloud.WaitForFrame("hello", 10s));
      cloud.SetWelcome({.auto_send = false});  // the next connection gets none
    }
    const auto start = Clock::now();
    ASSERT_TRUE(cloud.SendCloseKeepOpen(4000, "going away", conn)) << conn;
    ASSERT_TRUE(log.waitFor("[连接] 会话结束: read: ", conn, 10s)) << conn;
    // One second for the close handshake, then the agent closes; generous for load.
    EXPECT_LT(Clock::now() - start, 5s) << conn;
    ASSERT_TRUE(cloud.WaitForDisconnect(conn, 5s)) << conn;
    EXPECT_TRUE(cloud.Connection(conn)->agent_sent_close)
        << conn << ": " << cloud.Connection(conn)->read_error;  // it answered the close
  }
  ASSERT_TRUE(cloud.WaitForConnection(3, 10s));  // and it dials again
  const auto start = Clock::now();
  Stop();
  EXPECT_LT(Clock::now() - start, 3s);
}

TEST_F(SessionTest, StopReturnsPromptlyAndEndsWithShutdownWhileThePeerStopsReading) {
  opts.timings.writeTimeout = 120s;
  SaveCreds("t1");
  cloud.SetWelcome({.lease_sec = 600, .heartbeat_sec = 1});
  Start();
  ASSERT_TRUE(cloud.WaitForFrame("hello", 10s));
  ASSERT_TRUE(cloud.StopReading());
  // More than the socket buffers take: the write blocks, and the heartbeats queue behind it.
  auto bulk = AgentPeer::sendAll(agent(), {{BigFrame("b1", 24u << 20), Lane::kBulk}});
  // The session loop is stuck in a heartbeat once the recorded heartbeats stop growing.
  size_t seen = 0;
  auto stableSince = Clock::now();
  const auto limit = Clock::now() + 20s;
  while (Clock::now() < limit && Clock::now() - stableSince < 500ms) {
    const size_t n = AgentPeer::heartbeatsRecorded(agent());
    if (n != seen) seen = n, stableSince = Clock::now();
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_GE(seen, 1u);
  ASSERT_EQ(bulk[0].wait_for(0s), std::future_status::timeout) << "the write did not block";
  const auto start = Clock::now();
  EXPECT_TRUE(Stop());
  EXPECT_LT(Clock::now() - start, 3s);
  EXPECT_EQ(log.matching(EndReasonLine("shutdown")).size(), 1u);
  EXPECT_TRUE(log.matching("read: ").empty());
  ASSERT_EQ(bulk[0].wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(bulk[0].get());
}

TEST_F(SessionTest, ALapsedLeaseEndsTheSessionWhileAWriteIsStalled) {
  // A stalled link with a large frame under way: the heartbeats wait behind it and the
  // cloud acknowledges none. The lease (6 s here), not the write's deadline, ends the
  // session.
  opts.timings.writeTimeout = 120s;
  SaveCreds("t1");
  cloud.SetWelcome({.lease_sec = 60, .heartbeat_sec = 1});
  cloud.SetHeartbeat({.lease_sec = 60});
  Start();
  ASSERT_TRUE(cloud.WaitForFrame("hello", 10s));
  ASSERT_TRUE(cloud.StopReading(1));
  // The server stops reading once its write loop gets to it: until no frame has arrived
  // for several heartbeat intervals, the big frame could still be read whole.
  auto framesOf1 = [&] { return cloud.Connection(1)->frames; };
  size_t seen = framesOf1();
  auto stableSince = Clock::now();
  for (const auto limit = Clock::now() + 10s;
       Clock::now() < limit && Clock::now() - stableSince < 500ms;) {
    if (const size_t n = framesOf1(); n != seen) seen = n, stableSince = Clock::now();
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_GE(Clock::now() - stableSince, 500ms) << "the server kept reading";
  const auto start = Clock::now();
  auto bulk = AgentPeer::sendAll(agent(), {{BigFrame("b1", 24u << 20), Lane::kBulk}});
  ASSERT_TRUE(log.waitFor(EndReasonLine("lease_lost"), 1, 30s));
  EXPECT_LT(Clock::now() - start, 20s) << "the lease waited for the stalled write";
  ASSERT_EQ(bulk[0].wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(bulk[0].get()) << "the write was not stalled";
  ASSERT_TRUE(cloud.WaitForConnection(2, 10s));  // and it dials again
}

TEST_F(SessionTest, WriteStalledPastItsDeadlineClosesTheChannel) {
  opts.timings.writeTimeout = 500ms;
  SaveCreds("t1");
  cloud.SetWelcome({.lease_sec = 600, .heartbeat_sec = 100});
  cloud.SetHeartbeat({.lease_sec = 600});  // one minute, whatever the heartbeats do
  Start();
  ASSERT_TRUE(cloud.WaitForFrame("hello", 10s));
  ASSERT_TRUE(cloud.StopReading());
  const auto start = Clock::now();
  auto bulk = AgentPeer::sendAll(agent(), {{BigFrame("b1", 24u << 20), Lane::kBulk}});
  ASSERT_EQ(bulk[0].wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(bulk[0].get());
  EXPECT_GE(Clock::now() - start, 400ms);
  ASSERT_TRUE(log.waitFor("[连接] 会话结束: read: "));
  ASSERT_TRUE(cloud.WaitForConnection(2, 10s));  // a fresh connection
}

TEST_F(SessionTest, UrgentFramesOvertakeQueuedBulkFrames) {
  // 36 MiB to an instrumented fake cloud that parses every frame: no write deadline here.
  opts.timings.writeTimeout = 300s;
  SaveCreds("t1");
  cloud.SetWelcome({.lease_sec = 600, .heartbeat_sec = 100});
  cloud.SetHeartbeat({.lease_sec = 600});  // one minute, whatever the heartbeats do
  Start();
  ASSERT_TRUE(cloud.WaitForFrame("hello", 10s));
  // Six bulk frames, then an urgent one, queued in that order without waiting.
  constexpr int kBulk = 6;
  std::vector<std::pair<std::string, Lane>> frames;
  for (int i = 1; i <= kBulk; ++i) {
    frames.emplace_back(BigFrame("b" + std::to_string(i), 6u << 20), Lane::kBulk);
  }
  frames.emplace_back(Marked("u"), Lane::kUrgent);
  auto results = AgentPeer::sendAll(agent(), std::move(frames));
  for (auto& r : results) {
    ASSERT_EQ(r.wait_for(60s), std::future_status::ready);
    EXPECT_TRUE(r.get());
  }
  auto got = cloud.WaitForFrames(
      [](const fake::Frame& f) { return f.type == "bulk" || f.type == "urgent"; }, kBulk + 1, 30s);
  ASSERT_EQ(got.size(), static_cast<size_t>(kBulk + 1));
  std::vector<std::string> order;
  for (const auto& f : got) order.push_back(f.DataString("marker"));
  // It waits behind the bulk frame being written when it is queued, not behind the line
  // of them (one first-in-first-out line would put it last). The margin of one more
  // frame allows for the writer finishing a frame before the urgent one is queued.
  const auto u = std::find(order.begin(), order.end(), "u") - order.begin();
  EXPECT_LE(u, 2) << ::testing::PrintToString(order);
  // The bulk frames keep their own order.
  order.erase(order.begin() + u);
  std::vector<std::string> bulk;
  for (int i = 1; i <= kBulk; ++i) bulk.push_back("b" + std::to_string(i));
  EXPECT_EQ(order, bulk);
}

TEST_F(SessionTest, GivingUpOnASendNeverCutsTheFrame) {
  SaveCreds("t1");
  cloud.SetWelcome({.lease_sec = 600, .heartbeat_sec = 100});
  cloud.SetHeartbeat({.lease_sec = 600});  // one minute, whatever the heartbeats do
  Start();
  ASSERT_TRUE(cloud.WaitForFrame("hello", 10s));
  // A 1 ms wait gives up on an 8 MiB write nearly always, but a fast write can still
  // finish first; that is right too, and then the next attempt tries again. Every frame,
  // given up on or not, must arrive whole.
  constexpr int kAttempts = 8;
  bool gaveUpOnce = false;
  for (int i = 0; i < kAttempts && !gaveUpOnce; ++i) {
    const std::string marker = "big" + std::to_string(i);
    const std::string big = BigFrame(marker, 8u << 20);
    const size_t from = cloud.frame_count();
    auto gaveUp = AgentPeer::sendAndGiveUp(agent(), big, 1ms);
    ASSERT_EQ(gaveUp.wait_for(10s), std::future_status::ready);
    gaveUpOnce = gaveUp.get();
    auto whole = cloud.WaitForFrame("bulk", 30s, from);
    ASSERT_TRUE(whole) << marker;
    EXPECT_EQ(whole->DataString("marker"), marker);
    EXPECT_EQ(whole->text.size(), big.size()) << marker;
  }
  ASSERT_TRUE(gaveUpOnce) << "every one of " << kAttempts << " writes beat a 1 ms wait";
  // The channel is still good after the frame whose caller gave up.
  const size_t from = cloud.frame_count();
  auto after = AgentPeer::sendAll(agent(), {{Marked("after"), Lane::kUrgent}});
  ASSERT_EQ(after[0].wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(after[0].get());
  ASSERT_TRUE(cloud.WaitForFrame("urgent", 10s, from));
  EXPECT_EQ(cloud.Connections().size(), 1u);
  EXPECT_TRUE(log.matching("会话结束").empty());
}

TEST_F(SessionTest, ExceptionInTheSessionLoopIsLoggedAndTheAgentGoesOn) {
  auto fail = std::make_shared<std::atomic<bool>>(false);
  opts.now = [fail] {
    if (fail->exchange(false)) throw std::runtime_error("clock broke");
    return RealNow();
  };
  SaveCreds("t1");
  cloud.SetWelcome({.lease_sec = 600, .heartbeat_sec = 1});
  Start();
  ASSERT_TRUE(cloud.WaitForFrame("hello", 10s));
  fail->store(true);  // the next tick's clock reading throws inside the session loop
  ASSERT_TRUE(log.waitFor("[会话] 会话循环异常结束: clock broke"));
  ASSERT_TRUE(log.waitFor(EndReasonLine("error: clock broke")));
  ASSERT_TRUE(cloud.WaitForDisconnect(1, 10s));
  ASSERT_TRUE(cloud.WaitForConnection(2, 10s));  // the next session
  ASSERT_TRUE(cloud.WaitForFrame("hello", 10s, 1));
  const auto start = Clock::now();
  EXPECT_TRUE(Stop());
  EXPECT_LT(Clock::now() - start, 3s);
}

}  // namespace
}  // namespace edge::agent
