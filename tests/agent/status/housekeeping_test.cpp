// Housekeeping: the first pass a period after start, settled journal entries pruned an
// hour after their last change (never "executing" ones), queued events pruned by
// calendar days on the server-aligned clock, orphans by age like any other, the queue
// figures refreshed, and the file's free pages given back after pruning and after a
// drained backlog.
#include "agent/status/housekeeping.h"

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <thread>

#include "agent/agent_fixture.h"
#include "agent/status/status_watch.h"
#include "base/format.h"
#include "base/ticker.h"
#include "store/store.h"

namespace edge::agent {
namespace {

namespace fs = std::filesystem;
using Days = std::chrono::duration<int64_t, std::ratio<86400>>;

class HousekeepingTest : public AgentTest {
 protected:
  void SetUp() override {
    AgentTest::SetUp();
    opts.timings.housekeepingPeriod = kPeriod;
    opts.timings.statusPeriod = 1h;
    opts.timings.statusCoalesce = 20ms;
    opts.timings.vacuumPause = 1ms;
    opts.onHousekeepingPass = passes.hook();
    opts.onStatusWritten = writes.hook();
  }
  void Enqueue(const std::string& agentKey, const std::string& id, SystemTime receivedAt,
               size_t body = 10) {
    proto::Event ev;
    ev.EventID = id;
    ev.DeviceID = 7;
    ev.ReceivedAt = UnixMillis(receivedAt);
    ev.ContentType = "image/jpeg";
    ev.Body = Bytes(std::string(body, 'j'));
    auto r = st().EnqueueEvent(agentKey, 0, ev);
    ASSERT_TRUE(r) << r.error().message();
  }
  std::vector<std::string> QueuedIDs() {
    std::vector<std::string> ids;
    auto q = st().PeekEvents("", 100);
    EXPECT_TRUE(q);
    if (q) {
      for (const auto& e : *q) ids.push_back(e.Event.EventID);
    }
    return ids;
  }
  std::string dbPath() { return (fs::path(cfg.DataDir) / "state.db").string(); }

  static constexpr auto kPeriod = 300ms;
  CallLog passes;
  CallLog writes;
};

TEST_F(HousekeepingTest, ExpiredEventsGoAtTheFirstPassAfterAPeriodOrphansIncluded) {
  // No credentials: the current agent key is empty, events of "old-key" are orphans.
  const SystemTime now = RealNow();
  Enqueue("old-key", "orphan-31d", now - Days(31));
  Enqueue("", "own-31d", now - Days(31) + 1min);
  Enqueue("old-key", "orphan-29d", now - Days(29));
  Enqueue("", "own-29d", now - Days(29));
  const auto started = std::chrono::steady_clock::now();
  Start();
  auto initial = WaitStatus(writes, cfg.DataDir, [](const StatusSnapshot&) { return true; });
  ASSERT_TRUE(initial);

  ASSERT_TRUE(log.waitFor("[事件] 2 条超过保留期 30 天,已丢弃"));
  EXPECT_GE(std::chrono::steady_clock::now() - started, kPeriod);  // not at start
  EXPECT_EQ(QueuedIDs(), (std::vector<std::string>{"orphan-29d", "own-29d"}));
  auto after =
      WaitStatus(writes, cfg.DataDir, [](const StatusSnapshot& s) { return s.QueuedEvents == 2; });
  ASSERT_TRUE(after);
  EXPECT_EQ(after->OrphanEvents, 1);
  auto stats = st().EventStats();
  ASSERT_TRUE(stats);
  EXPECT_EQ(after->QueueBytes, stats->Bytes);

  // Later passes find nothing more and log nothing.
  const size_t n = passes.count();
  ASSERT_TRUE(passes.waitFor(n + 2));
  EXPECT_EQ(log.matching("超过保留期").size(), 1u);
}

TEST_F(HousekeepingTest, EventAgesCountOnTheServerAlignedClock) {
  SaveCreds("t1");
  // The server's clock is two days ahead of ours.
  fake::WelcomeOptions w;
  w.server_time_offset_ms = 2 * 86400 * 1000LL;
  cloud.SetWelcome(w);
  const SystemTime now = RealNow();
  Enqueue("old-key", "local-29d", now - Days(29));  // 31 days by the server's clock
  Enqueue("old-key", "local-27d", now - Days(27));  // 29 days by the server's clock
  Start();
  ASSERT_TRUE(log.waitFor("[事件] 1 条超过保留期 30 天,已丢弃"));
  EXPECT_EQ(QueuedIDs(), (std::vector<std::string>{"local-27d"}));
}

TEST_F(HousekeepingTest, JournalKeepsExecutingEntriesAndDropsSettledOnesAfterAnHour) {
  const SystemTime now = RealNow();
  auto begin = [&](const std::string& id, SystemTime at) {
    store::ExecRecord rec;
    rec.RequestID = id;
    rec.OperationID = "op-" + id;
    rec.DeviceID = 7;
    ASSERT_TRUE(st().ExecBegin(rec, at));
  };
  auto finish = [&](const std::string& id, SystemTime at) {
    proto::HTTPResponse res;
    res.RequestID = id;
    res.Status = 200;
    ASSERT_TRUE(st().ExecFinish(id, res, at));
  };
  begin("done-61m", now - 62min);
  finish("done-61m", now - 61min);
  begin("done-59m", now - 60min);
  finish("done-59m", now - 59min);
  begin("crashed", now - 3h);  // settled as "unknown" at start, so an hour from then
  Start();
  ASSERT_TRUE(log.waitFor("[恢复] 请求 crashed"));
  // A call in progress whose entry is old: never pruned while it runs.
  ASSERT_TRUE(writes.waitFor(1));
  begin("live", now - 2h);
  const size_t n = passes.count();
  ASSERT_TRUE(passes.waitFor(n + 2));

  auto state = [&](const std::string& id) -> std::string {
    auto r = st().ExecGet(id);
    EXPECT_TRUE(r);
    return r && *r ? (*r)->State : "gone";
  };
  EXPECT_EQ(state("done-61m"), "gone");
  EXPECT_EQ(state("done-59m"), "completed");
  EXPECT_EQ(state("crashed"), "unknown");
  EXPECT_EQ(state("live"), "executing");
}

// Young events are kept, and the log they were written to is copied back into the file
// at the pass, not left for a later commit to copy.
TEST_F(HousekeepingTest, APassCopiesTheLogBackIntoTheFile) {
  const SystemTime now = RealNow();
  for (int i = 0; i < 8; ++i) Enqueue("", "young-" + std::to_string(i), now, 1 << 20);
  const auto logged = fs::file_size(dbPath() + "-wal");
  ASSERT_GT(logged, 8u << 20);
  Start();
  // A pass that finds another call waiting for the store leaves the copy to a later one.
  // What the agent wrote since (status, its own records) is small.
  auto wal = [&] { return fs::file_size(dbPath() + "-wal"); };
  for (size_t n = 1; n <= 5 && (n == 1 || wal() >= (1u << 20)); ++n) {
    ASSERT_TRUE(passes.waitFor(n, 60s));
  }
  EXPECT_LT(wal(), 1u << 20) << "from " << logged;
  EXPECT_EQ(QueuedIDs().size(), 8u);
}

TEST_F(HousekeepingTest, PrunedEventsGiveTheirSpaceBack) {
  const SystemTime now = RealNow();
  // More than one prune transaction's worth: the log line counts them all.
  constexpr int kOld = kPruneBatch + 8;
  for (int i = 0; i < kOld; ++i) {
    Enqueue("", "old-" + std::to_string(i), now - Days(40), i < 8 ? 2 << 20 : 10);
  }
  Enqueue("", "young", now);
  ASSERT_TRUE(st().Checkpoint());
  ASSERT_GT(fs::file_size(dbPath()), 16u << 20);
  Start();
  ASSERT_TRUE(log.waitFor(Sprintf("[事件] %d 条超过保留期 30 天,已丢弃", kOld)));
  ASSERT_TRUE(passes.waitFor(1, 60s));
  EXPECT_LT(fs::file_size(dbPath()), 2u << 20);
  EXPECT_EQ(QueuedIDs(), (std::vector<std::string>{"young"}));
  EXPECT_EQ(log.matching("超过保留期").size(), 1u);
}

// The space test of the issue: a 200 MiB backlog, acknowledged (deleted) in full while the
// agent was down, comes back as disk space at the first pass, while intake goes on.
TEST_F(HousekeepingTest, ADrainedBacklogGivesItsSpaceBack) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  // Under a sanitizer the point is the concurrency and the memory handling, not the
  // volume, which would take minutes to encode under ThreadSanitizer and half a minute
  // under AddressSanitizer on a loaded 2-core machine.
  constexpr int kEvents = 64;
#else
  constexpr int kEvents = 200;
#endif
  constexpr size_t kBody = 1 << 20;  // a little more than 1 MiB each as stored
  const SystemTime now = RealNow();
  for (int i = 0; i < kEvents; ++i) Enqueue("", "e" + std::to_string(i), now, kBody);
  for (int i = 0; i < kEvents; ++i) {
    auto r = st().DeleteEventByID("e" + std::to_string(i));
    ASSERT_TRUE(r && *r);
  }
  ASSERT_TRUE(st().Checkpoint());
  const auto full = fs::file_size(dbPath());
  ASSERT_GT(full, static_cast<uintmax_t>(kEvents) << 20);

  Start();
  // Intake meanwhile: every event is stored, none waits behind the whole vacuum.
  std::thread intake([&] {
    for (int i = 0; i < 20; ++i) {
      Enqueue("", "n" + std::to_string(i), RealNow(), 4096);
      std::this_thread::sleep_for(5ms);
    }
  });
  ASSERT_TRUE(passes.waitFor(1, 200s));
  intake.join();
  const auto shrunk = fs::file_size(dbPath());
  EXPECT_LT(shrunk, 4u << 20) << "from " << full;
  EXPECT_LT(fs::file_size(dbPath() + "-wal"), 16u << 20);
  auto stats = st().EventStats();
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->Count, 20);
  auto ok = st().Verify();
  EXPECT_TRUE(ok) << ok.error().message();
}

TEST_F(HousekeepingTest, SmallFreeListsAreLeftForReuse) {
  const SystemTime now = RealNow();
  for (int i = 0; i < 4; ++i) Enqueue("", "e" + std::to_string(i), now, 64 << 10);
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(st().DeleteEventByID("e" + std::to_string(i)));
  auto before = st().Space();
  ASSERT_TRUE(before);
  ASSERT_GT(before->FreePages, 0);
  Start();
  ASSERT_TRUE(passes.waitFor(2));
  auto after = st().Space();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->FreePages, before->FreePages);
}

// Calendar days in the local zone: across a daylight-saving change a day is 23 or 25
// hours; the time of day and the fraction of the second stay.
class ZoneGuard {
 public:
  explicit ZoneGuard(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ZoneGuard() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::optional<std::string> old_;
};

TEST(MoveBackDays, CountsCalendarDaysInTheLocalZone) {
  struct Case {
    const char* tz;
    int64_t atUnix;  // seconds
    int64_t days;
    std::chrono::hours back;
  };
  const Case cases[] = {
      {"UTC", 1766404800, 30, std::chrono::hours(30 * 24)},
      // Berlin, 2026-03-29 12:00 CEST: a day earlier is 12:00 CET, 23 hours back.
      {"Europe/Berlin", 1774778400, 1, std::chrono::hours(23)},
      // Berlin, 2026-10-25 12:00 CET: a day earlier is 12:00 CEST, 25 hours back.
      {"Europe/Berlin", 1792926000, 1, std::chrono::hours(25)},
      // Thirty days across the spring change.
      {"Europe/Berlin", 1776074400, 30, std::chrono::hours(30 * 24 - 1)},
  };
  for (const auto& c : cases) {
    ZoneGuard zone(c.tz);
    const SystemTime t = FromUnixMillis(c.atUnix * 1000 + 250);
    EXPECT_EQ(t - MoveBackDays(t, c.days), c.back) << c.tz << " " << c.atUnix;
  }
  EXPECT_EQ(MoveBackDays(RealNow(), 1LL << 40), SystemTime::min());
}

TEST(Ticker, TicksAtWholePeriodsAndDropsThoseMissedWhileBusy) {
  using TickClock = Ticker::Clock;
  const TickClock::time_point t0{};
  Ticker t(100ms, t0);
  EXPECT_EQ(t.untilNext(t0), 100ms);
  EXPECT_EQ(t.untilNext(t0 + 30ms), 70ms);
  t.taken(t0 + 100ms);
  EXPECT_EQ(t.untilNext(t0 + 110ms), 90ms);
  // A pass ran from 200 ms to 450 ms: the tick due at 200 is taken at once, those at 300
  // and 400 are dropped, and the next is at 500.
  EXPECT_EQ(t.untilNext(t0 + 450ms), 0ms);
  t.taken(t0 + 450ms);
  EXPECT_EQ(t.untilNext(t0 + 450ms), 50ms);
}

}  // namespace
}  // namespace edge::agent
