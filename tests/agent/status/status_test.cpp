// The status file: what the snapshot holds, when it is written (at start, on every tick,
// a second after a change, with changes in that second written together, never at stop),
// and that a failed write leaves the previous file and the agent running.
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "agent/agent_fixture.h"
#include "agent/status/status_watch.h"
#include "base/fs.h"
#include "store/store.h"

namespace edge::agent {
namespace {

namespace fs = std::filesystem;

class StatusTest : public AgentTest {
 protected:
  void SetUp() override {
    AgentTest::SetUp();
    opts.timings.statusPeriod = 1h;  // only the write at start and signalled ones
    opts.timings.statusCoalesce = 50ms;
    opts.onStatusWritten = writes.hook();
  }
  std::string Text() {
    auto t = ReadFile(StatusPath(cfg.DataDir));
    EXPECT_TRUE(t) << t.error().message();
    return t ? *t : "";
  }
  std::optional<StatusSnapshot> Wait(const std::function<bool(const StatusSnapshot&)>& pred) {
    return WaitStatus(writes, cfg.DataDir, pred);
  }
  void Enqueue(const std::string& agentKey, const std::string& id, size_t body = 10) {
    proto::Event ev;
    ev.EventID = id;
    ev.DeviceID = 7;
    ev.ReceivedAt = UnixMillis(RealNow());
    ev.Body = Bytes(std::string(body, 'x'));
    auto r = st().EnqueueEvent(agentKey, 0, ev);
    ASSERT_TRUE(r) << r.error().message();
  }
  CallLog writes;
};

TEST_F(StatusTest, FirstSnapshotIsWrittenAtStartWithTheEmptyFieldsLeftOut) {
  const auto before = std::chrono::floor<std::chrono::seconds>(RealNow());
  Start();
  ASSERT_TRUE(writes.waitFor(1));
  const auto after = RealNow();
  const std::string text = Text();
  auto s = ReadStatus(cfg.DataDir);
  ASSERT_TRUE(s) << s.error().message();
  // The clock's time of the snapshot, in whole seconds with the zone offset.
  bool known = false;
  for (auto t = before; t <= after; t += std::chrono::seconds(1))
    known |= s->UpdatedAt == RFC3339(t);
  EXPECT_TRUE(known) << s->UpdatedAt;
  const std::string expected =
      "{\n"
      "  \"version\": \"0.3.1\",\n"
      "  \"platform\": \"windows/amd64\",\n"
      "  \"connected\": false,\n"
      "  \"config_version\": 0,\n"
      "  \"devices\": null,\n"
      "  \"device_count\": 0,\n"
      "  \"queued_events\": 0,\n"
      "  \"queue_bytes\": 0,\n"
      "  \"event_listen\": \"" +
      agent().eventListenAddr() +
      "\",\n"
      "  \"updated_at\": \"" +
      s->UpdatedAt + "\"\n}";
  EXPECT_EQ(text, expected);
  struct stat info {};
  ASSERT_EQ(::stat(StatusPath(cfg.DataDir).c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0644u);
  EXPECT_FALSE(fs::exists(StatusPath(cfg.DataDir) + ".tmp"));
}

// At the real wait of one second: ten changes within half a second.
TEST_F(StatusTest, ChangesWithinTheWaitAreWrittenTogether) {
  const Duration kCoalesce = Timings{}.statusCoalesce;
  opts.timings.statusCoalesce = kCoalesce;
  Start();
  ASSERT_TRUE(writes.waitFor(1));
  const auto first = CallLog::Clock::now();
  for (int i = 0; i < 10; ++i) {
    agent().markStatus();
    std::this_thread::sleep_for(kCoalesce / 25);
  }
  // One write a second after the first signal, one more for those that came during that
  // second, and then nothing until the next change.
  ASSERT_TRUE(writes.waitFor(3));
  std::this_thread::sleep_for(2 * kCoalesce);
  const auto t = writes.times();
  ASSERT_EQ(t.size(), 3u);
  EXPECT_GE(t[1] - first, kCoalesce);
  EXPECT_LT(t[1] - first, kCoalesce + 3s);
  EXPECT_GE(t[2] - t[1], kCoalesce);
  EXPECT_LT(t[2] - t[1], kCoalesce + 3s);

  agent().markStatus();
  ASSERT_TRUE(writes.waitFor(4));
}

TEST_F(StatusTest, TicksRewriteTheFile) {
  opts.timings.statusPeriod = 150ms;
  const auto started = CallLog::Clock::now();
  Start();
  ASSERT_TRUE(writes.waitFor(4));
  const auto t = writes.times();
  // The first write at the start, then ticks at whole periods after the loop's start
  // (which is after `started`): the third tick comes three periods after it at the
  // earliest, even when a slow first write took the first tick's place.
  EXPECT_GE(t[3] - started, 450ms);
}

TEST_F(StatusTest, NoWriteIsMadeAtStopAndTheFileStays) {
  Start();
  ASSERT_TRUE(writes.waitFor(1));
  const std::string last = Text();
  ASSERT_TRUE(Stop());
  EXPECT_EQ(writes.count(), 1u);
  EXPECT_EQ(Text(), last);
}

TEST_F(StatusTest, PendingRequestsAreSortedByQueueTime) {
  {
    std::lock_guard l(agent().mu);
    // Keyed by request id, so the map's own order is a, b, c.
    agent().pending["a"] = {"a", "op-a", 7, "s1", "2026-12-22T10:00:01+08:00"};
    agent().pending["b"] = {"b", "op-b", 8, "s1", "2026-12-22T10:00:00.5+08:00"};
    agent().pending["c"] = {"c", "op-c", 9, "s1", "2026-12-22T10:00:00.25+08:00"};
  }
  Start();
  auto s = Wait([](const StatusSnapshot& snap) { return snap.PendingRequests.size() == 3; });
  ASSERT_TRUE(s);
  std::vector<std::string> order;
  for (const auto& p : s->PendingRequests) order.push_back(p.RequestID);
  EXPECT_EQ(order, (std::vector<std::string>{"c", "b", "a"}));
  EXPECT_EQ(s->PendingRequests[0].OperationID, "op-c");
  EXPECT_EQ(s->PendingRequests[0].DeviceID, 9u);
  EXPECT_EQ(s->PendingRequests[0].SessionID, "s1");

  {
    std::lock_guard l(agent().mu);
    agent().pending.clear();
  }
  agent().markStatus();
  ASSERT_TRUE(Wait([](const StatusSnapshot& snap) { return snap.PendingRequests.empty(); }));
  EXPECT_EQ(Text().find("pending_requests"), std::string::npos);
}

TEST_F(StatusTest, AFailedWriteLeavesThePreviousFileAndTheAgentRunsOn) {
  Start();
  ASSERT_TRUE(writes.waitFor(1));
  const std::string previous = Text();
  // The temporary file cannot be created: a directory stands in its place. (Tests run
  // as root here, for whom a read-only directory is still writable.)
  const std::string tmp = StatusPath(cfg.DataDir) + ".tmp";
  fs::create_directory(tmp);
  {
    std::lock_guard l(agent().mu);
    agent().queueCount = 7;
  }
  agent().markStatus();
  ASSERT_TRUE(writes.waitFor(2));
  EXPECT_EQ(Text(), previous);
  // Nothing is logged about it.
  for (const auto& line : log.lines()) {
    EXPECT_EQ(line.find("status.json"), std::string::npos) << line;
  }

  fs::remove(tmp);
  agent().markStatus();
  auto s = Wait([](const StatusSnapshot& snap) { return snap.QueuedEvents == 7; });
  ASSERT_TRUE(s);
  EXPECT_TRUE(Stop());
}

TEST_F(StatusTest, SessionSuspensionAndConfigurationAreShownAndCleared) {
  SaveCreds("t1");
  const int64_t since = 1766400000123;
  ASSERT_TRUE(st().Suspend("auth_failed", FromUnixMillis(since)));
  Start();
  auto suspended = Wait([](const StatusSnapshot& snap) { return snap.Suspended.has_value(); });
  ASSERT_TRUE(suspended);
  EXPECT_EQ(suspended->Suspended->Reason, "auth_failed");
  EXPECT_EQ(suspended->Suspended->Since, since);

  ASSERT_TRUE(cloud.WaitForFrame("hello", 5s));
  auto connected =
      Wait([](const StatusSnapshot& snap) { return snap.Connected && !snap.Session.empty(); });
  ASSERT_TRUE(connected);
  EXPECT_EQ(connected->Session, "s1");

  ASSERT_TRUE(cloud.SendFrame("config", R"({"config_version":9,"state":"active","devices":[
      {"device_id":7,"ip":"127.0.0.1","port":9},{"device_id":8,"ip":"127.0.0.1","port":10}]})"));
  auto active = Wait([](const StatusSnapshot& snap) { return snap.ConfigVersion == 9; });
  ASSERT_TRUE(active);
  EXPECT_EQ(active->State, "active");
  EXPECT_EQ(active->DeviceCount, 2);
  // Resumed by the active state: the suspension key is gone.
  auto resumed = Wait([](const StatusSnapshot& snap) { return !snap.Suspended.has_value(); });
  ASSERT_TRUE(resumed);
  EXPECT_EQ(Text().find("\"suspended\""), std::string::npos);

  {
    std::lock_guard l(agent().mu);
    agent().statuses[7] = proto::DeviceStatus{7, true, 11, ""};
  }
  agent().markStatus();
  // (The prober may add records of its own meanwhile.)
  auto probed = Wait([](const StatusSnapshot& s) {
    if (!s.Devices) return false;
    for (const auto& d : *s.Devices) {
      if (d.DeviceID == 7) return true;
    }
    return false;
  });
  ASSERT_TRUE(probed);
  for (const auto& d : *probed->Devices) EXPECT_TRUE(d.DeviceID == 7 || d.DeviceID == 8);

  // The session ends and no new one can start: not connected, no session id.
  cloud.SetUpgradePolicy([](const fake::UpgradeAttempt&) {
    return fake::UpgradeDecision::Refuse(503, "maintenance");
  });
  ASSERT_TRUE(cloud.Abort());
  auto down = Wait([](const StatusSnapshot& snap) { return !snap.Connected; });
  ASSERT_TRUE(down);
  EXPECT_TRUE(down->Session.empty());
  EXPECT_EQ(Text().find("\"session\""), std::string::npos);
  EXPECT_EQ(down->ConfigVersion, 9);  // the configuration stays in force
}

TEST_F(StatusTest, OrphanEventsAreCountedAndIncludedInTheQueueFigures) {
  SaveCreds("t1");  // agent key "agent-1"
  Enqueue("agent-0", "old-1");
  Enqueue("agent-0", "old-2");
  Enqueue("agent-1", "new-1");
  auto stats = st().EventStats();
  ASSERT_TRUE(stats);
  Start();
  ASSERT_TRUE(writes.waitFor(1));
  auto s = ReadStatus(cfg.DataDir);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->QueuedEvents, 3);
  EXPECT_EQ(s->OrphanEvents, 2);
  EXPECT_EQ(s->QueueBytes, stats->Bytes);
}

}  // namespace
}  // namespace edge::agent
