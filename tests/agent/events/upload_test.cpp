// The uploader and acknowledgements: the window of eight, the re-send after a minute,
// the pause after an acknowledgement that is not understood, the upload conditions,
// deletion on "accepted", "duplicate" and "rejected", orphans, and the road from a push
// while the channel is down to an empty queue.
#include <sqlite3.h>

#include "agent/events/events_fixture.h"
#include "base/base64.h"

namespace edge::agent {
namespace {

// The real clock plus an offset that a test moves forward; the rest of the agent keeps
// running in real time (the lease is made long enough for the jumps).
struct JumpClock {
  std::shared_ptr<std::atomic<int64_t>> ns = std::make_shared<std::atomic<int64_t>>(0);
  NowFn fn() const {
    return [ns = ns] { return RealNow() + std::chrono::nanoseconds(ns->load()); };
  }
  void Jump(std::chrono::seconds s) { *ns += std::chrono::nanoseconds(s).count(); }
};

bool IsEvent(const fake::Frame& f) { return f.type == "event"; }

std::vector<std::string> Ids(const std::vector<fake::Frame>& frames) {
  std::vector<std::string> out;
  for (const auto& f : frames) out.push_back(f.DataString("event_id"));
  return out;
}

class UploadTest : public EventsTest {
 protected:
  void SetUp() override {
    EventsTest::SetUp();
    opts.now = clock.fn();
    SaveCreds("t1");
    // A lease of many hours at the tests' protocol second, so clock jumps keep it.
    cloud.SetWelcome({.lease_sec = 1000000, .heartbeat_sec = 10});
    cloud.SetHeartbeat({.lease_sec = 1000000});
  }
  // Queues n events of agent-1 named e01, e02, ...
  std::vector<std::string> EnqueueMine(int n, int from = 1) {
    std::vector<std::string> ids;
    for (int i = from; i < from + n; ++i) {
      char id[16];
      std::snprintf(id, sizeof id, "e%02d", i);
      Enqueue("agent-1", id, fake::JsonEvent(i));
      ids.push_back(id);
    }
    return ids;
  }
  std::vector<fake::Frame> EventFrames() {
    std::vector<fake::Frame> out;
    for (auto& f : cloud.Frames()) {
      if (IsEvent(f)) out.push_back(f);
    }
    return out;
  }
  std::vector<fake::Frame> WaitEvents(size_t n, std::chrono::milliseconds t = 10s) {
    return cloud.WaitForFrames(IsEvent, n, t);
  }
  // Lets several upload ticks pass (nothing is expected to happen meanwhile).
  void LetTicksPass() { std::this_thread::sleep_for(400ms); }
  size_t InFlight() {
    std::lock_guard l(agent().mu);
    return agent().evInflight.size();
  }
  bool WaitQueueCount(int64_t n, std::chrono::milliseconds t = 10s) {
    auto end = std::chrono::steady_clock::now() + t;
    while (std::chrono::steady_clock::now() < end) {
      if (QueueCount() == n) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  void Ack(const std::string& id, const std::string& status, const std::string& reason = "") {
    std::string data = "{\"event_id\":\"" + id + "\",\"status\":\"" + status + "\"";
    if (!reason.empty()) data += ",\"reason\":\"" + reason + "\"";
    ASSERT_TRUE(cloud.SendFrame("event_ack", data + "}"));
  }

  JumpClock clock;
};

TEST_F(UploadTest, KeepsEightInFlightAndSendsThemAgainAfterAMinute) {
  InstallConfig();
  const auto ids = EnqueueMine(20);
  StartListening();
  auto first = WaitEvents(8);
  ASSERT_EQ(first.size(), 8u);
  EXPECT_EQ(Ids(first), std::vector<std::string>(ids.begin(), ids.begin() + 8));
  EXPECT_FALSE(first[0].binary);
  // The frame carries the event as queued.
  EXPECT_EQ(first[0].DataInt("device_id"), 7);
  EXPECT_EQ(first[0].DataString("body"), Base64Encode(fake::JsonEvent(1)));
  LetTicksPass();
  EXPECT_EQ(EventFrames().size(), 8u) << "the window is full";
  EXPECT_EQ(InFlight(), 8u);
  clock.Jump(59s);
  LetTicksPass();
  EXPECT_EQ(EventFrames().size(), 8u) << "not yet a minute";
  clock.Jump(2s);
  auto again = WaitEvents(16);
  ASSERT_EQ(again.size(), 16u);
  EXPECT_EQ(Ids(std::vector<fake::Frame>(again.begin() + 8, again.end())), Ids(first));
  LetTicksPass();
  EXPECT_EQ(EventFrames().size(), 16u) << "a re-send does not grow the window";
  EXPECT_EQ(InFlight(), 8u);
  EXPECT_EQ(QueueCount(), 20);
}

TEST_F(UploadTest, SettlingAcknowledgementsDeleteAndRefillTheWindowAtOnce) {
  // Passes come only from signals here: an hour-long tick.
  opts.timings.uploadTick = 1h;
  InstallConfig();
  const auto ids = EnqueueMine(12);
  StartListening();
  ASSERT_TRUE(cloud.WaitForFrame("hello", 10s));
  // A pushed configuration signals the uploader.
  ASSERT_TRUE(cloud.SendFrame(
      "config",
      R"({"config_version":3,"state":"active","devices":[{"device_id":7,"ip":"127.0.0.1","port":8000}]})"));
  ASSERT_EQ(WaitEvents(8).size(), 8u);
  struct Step {
    const char* status;
    const char* reason;
  };
  const Step steps[] = {{"accepted", ""}, {"duplicate", ""}, {"rejected", "unknown card"}};
  size_t sent = 8;
  for (size_t i = 0; i < std::size(steps); ++i) {
    Ack(ids[i], steps[i].status, steps[i].reason);
    auto frames = WaitEvents(sent + 1);
    ASSERT_EQ(frames.size(), sent + 1) << steps[i].status;
    EXPECT_EQ(frames.back().DataString("event_id"), ids[sent]) << steps[i].status;
    ++sent;
    // The next event goes at the acknowledgement; the deletion follows.
    EXPECT_TRUE(WaitQueueCount(static_cast<int64_t>(12 - i - 1))) << steps[i].status;
  }
  EXPECT_TRUE(log.waitFor("[事件] 服务端拒收 e03: unknown card"));
  EXPECT_EQ(log.matching("服务端拒收").size(), 1u);
  // The figures follow the store once the deletion is settled.
  auto figures = [&] {
    std::lock_guard l(agent().mu);
    return std::pair(agent().queueCount, agent().queueBytes);
  };
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (figures().first != 9 && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(figures().first, 9);
  EXPECT_EQ(figures().second, st().EventStats().value().Bytes);
  // An acknowledgement for an id that is not queued changes nothing in the queue.
  const auto before = st().EventStats().value();
  Ack("never-queued", "accepted");
  Ack(ids[0], "accepted");  // already deleted
  LetTicksPass();
  EXPECT_EQ(st().EventStats().value().Count, before.Count);
  EXPECT_EQ(st().EventStats().value().Bytes, before.Bytes);
}

// A settled event leaves the window at its acknowledgement: the next one goes while the
// deletion still waits for the database, and the settled one is not sent again.
TEST_F(UploadTest, TheWindowRefillsWhileADeletionWaitsForTheDatabase) {
  InstallConfig();
  const auto ids = EnqueueMine(10);
  StartListening();
  ASSERT_EQ(WaitEvents(8).size(), 8u);
  // Another connection holds the database's write lock, so the deletion waits (the
  // store's busy wait is 5 s).
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open((cfg.DataDir + "/state.db").c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  Ack(ids[0], "accepted");
  auto frames = WaitEvents(9, 3s);
  const int64_t queuedMeanwhile = QueueCount();
  EXPECT_EQ(sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(other);
  ASSERT_EQ(frames.size(), 9u) << "the window waited for the deletion";
  EXPECT_EQ(frames[8].DataString("event_id"), ids[8]);
  EXPECT_EQ(queuedMeanwhile, 10) << "the deletion did not wait";
  ASSERT_TRUE(WaitQueueCount(9));
  Ack(ids[1], "accepted");
  ASSERT_EQ(WaitEvents(10).size(), 10u);
  LetTicksPass();
  int sentAgain = 0;
  for (const auto& f : EventFrames()) sentAgain += f.DataString("event_id") == ids[0] ? 1 : 0;
  EXPECT_EQ(sentAgain, 1) << "the settled event went again";
  EXPECT_EQ(InFlight(), 8u);
}

TEST_F(UploadTest, AnAcknowledgementNotUnderstoodPausesEveryUploadForHalfAMinute) {
  InstallConfig();
  const auto ids = EnqueueMine(10);
  StartListening();
  ASSERT_EQ(WaitEvents(8).size(), 8u);
  Ack(ids[0], "ACCEPTED");  // the letter case matters
  Ack(ids[1], "accepted");  // deletes and signals, but the pause holds
  ASSERT_TRUE(WaitQueueCount(9));
  LetTicksPass();
  EXPECT_EQ(EventFrames().size(), 8u) << "nothing is sent during the pause";
  EXPECT_EQ(InFlight(), 6u) << "both acknowledged events left the window";
  // The clock also runs in real time (the waits above take about a second, more on a
  // loaded machine), so the jump leaves a few seconds of the pause in hand.
  clock.Jump(25s);
  LetTicksPass();
  EXPECT_EQ(EventFrames().size(), 8u);
  clock.Jump(6s);
  // After the pause the kept event goes again first, then the window fills up.
  auto frames = WaitEvents(10);
  ASSERT_EQ(frames.size(), 10u);
  EXPECT_EQ(frames[8].DataString("event_id"), ids[0]);
  EXPECT_EQ(frames[9].DataString("event_id"), ids[8]);
}

TEST_F(UploadTest, EventsOfAnEarlierAgentKeyAreNeverSent) {
  InstallConfig();
  Enqueue("old-key", "orphan-1", fake::JsonEvent(1));
  Enqueue("", "orphan-2", fake::JsonEvent(2));
  const auto mine = EnqueueMine(2, 3);
  cloud.SetAutoReply(fake::AckEvents());
  StartListening();
  ASSERT_TRUE(WaitQueueCount(2));
  LetTicksPass();
  EXPECT_EQ(Ids(EventFrames()), mine);
  auto q = Queued();
  ASSERT_EQ(q.size(), 2u);
  EXPECT_EQ(q[0].Event.EventID, "orphan-1");
  EXPECT_EQ(q[1].Event.EventID, "orphan-2");
}

TEST_F(UploadTest, EventsInFlightAtTheEndOfASessionGoAgainInTheNext) {
  InstallConfig();
  const auto ids = EnqueueMine(5);
  StartListening();
  ASSERT_EQ(WaitEvents(5).size(), 5u);
  const int first = cloud.latest_connection();
  cloud.SetAutoReply(fake::ScriptedEventAcks([](const fake::Frame&) {
    return fake::EventAckDecision{"duplicate", ""};
  }));
  ASSERT_TRUE(cloud.Abort(first));
  ASSERT_TRUE(cloud.WaitForConnection(2, 10s));
  auto frames = WaitEvents(10);
  ASSERT_EQ(frames.size(), 10u);
  std::vector<fake::Frame> second(frames.begin() + 5, frames.end());
  EXPECT_EQ(Ids(second), ids);
  for (const auto& f : second) EXPECT_NE(f.connection, first);
  EXPECT_TRUE(WaitQueueCount(0));
}

TEST_F(UploadTest, PushedWhileTheChannelIsDownUploadedInOrderOnceItIsUp) {
  InstallConfig();
  std::atomic<bool> up{false};
  cloud.SetUpgradePolicy([&up](const fake::UpgradeAttempt&) {
    return up ? fake::UpgradeDecision::Accept() : fake::UpgradeDecision::Refuse(503);
  });
  cloud.SetAutoReply(fake::AckEvents());
  StartListening();
  auto dev = Device();
  for (int i = 1; i <= 5; ++i) {
    ASSERT_EQ(dev->Push("/edge/isapi/event", fake::JsonEvent(i)).status, 200) << i;
  }
  EXPECT_EQ(QueueCount(), 5);
  EXPECT_TRUE(EventFrames().empty());
  up = true;
  auto frames = WaitEvents(5);
  ASSERT_EQ(frames.size(), 5u);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(Base64Decode(frames[i].DataString("body")).value(), fake::JsonEvent(i + 1));
    EXPECT_EQ(frames[i].DataString("source_ip"), "127.0.0.1");
  }
  auto queued = Ids(frames);
  ASSERT_TRUE(WaitQueueCount(0));
  // Acknowledged events are gone from state.db, and the figures follow.
  EXPECT_TRUE(Queued().empty());
  EXPECT_TRUE(st().Verify());
  auto end = std::chrono::steady_clock::now() + 10s;
  int64_t count = -1;
  while (std::chrono::steady_clock::now() < end) {
    {
      std::lock_guard l(agent().mu);
      count = agent().queueCount;
    }
    if (count == 0) break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(count, 0);
  // In the order of their push: ids are stamped from the clock, so they sort.
  EXPECT_TRUE(std::is_sorted(queued.begin(), queued.end()));
}

struct PauseCase {
  const char* name;
  std::string state;
  bool suspended;
  bool welcome;
};

class UploadPause : public UploadTest, public ::testing::WithParamInterface<PauseCase> {};

TEST_P(UploadPause, NothingIsSentUntilUploadingIsAllowed) {
  const PauseCase& c = GetParam();
  InstallConfig(c.state);
  if (c.suspended) {
    ASSERT_TRUE(st().Suspend("server: revoked", RealNow()));
  }
  if (!c.welcome) cloud.SetWelcome({.auto_send = false, .lease_sec = 1000000, .heartbeat_sec = 10});
  EnqueueMine(3);
  StartListening();
  ASSERT_TRUE(cloud.WaitForConnection(1, 10s));
  auto dev = Device();
  ASSERT_EQ(dev->Push("/edge/isapi/event", fake::JsonEvent(9)).status, 200);  // a signal
  LetTicksPass();
  EXPECT_TRUE(EventFrames().empty()) << c.name;
  EXPECT_EQ(QueueCount(), 4) << c.name;
  if (!c.welcome) {
    ASSERT_TRUE(cloud.SendWelcome({.lease_sec = 1000000, .heartbeat_sec = 10}));
  } else {
    ASSERT_TRUE(cloud.SendFrame(
        "config",
        R"({"config_version":4,"state":"active","devices":[{"device_id":7,"ip":"127.0.0.1","port":8000}]})"));
  }
  EXPECT_EQ(WaitEvents(4).size(), 4u) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Conditions, UploadPause,
                         ::testing::Values(PauseCase{"state not active", "standby", false, true},
                                           PauseCase{"state empty", "", false, true},
                                           PauseCase{"suspended", "active", true, true},
                                           PauseCase{"no session yet", "active", false, false}),
                         [](const auto& p) {
                           std::string n = p.param.name;
                           for (char& ch : n) {
                             if (ch == ' ') ch = '_';
                           }
                           return n;
                         });

}  // namespace
}  // namespace edge::agent
