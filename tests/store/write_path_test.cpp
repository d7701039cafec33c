// The short cuts of the write path: the journal's lookup and entry in one transaction,
// acknowledgements deleted together with the counters read in the same transaction and
// committed without waiting for the disk, the uploader's walk passing over events in
// flight, the credentials kept in memory, and the log copied back into the file beside
// the commits.
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "base/clock.h"
#include "powercut_vfs.h"
#include "store/store.h"
#include "store_fixture.h"

namespace edge::store::testing {
namespace {

class WritePathTest : public StoreTest {
 protected:
  PowerCutVFS vfs_;  // before the fixture opens the store
};

TEST_F(WritePathTest, BeginOrGetEntersOnceAndReturnsWhatIsStored) {
  const ExecRecord rec{.RequestID = "rq", .OperationID = "op", .DeviceID = 3};
  auto first = st_->ExecBeginOrGet(rec, FromUnixMillis(10));
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_FALSE(first->has_value()) << "a new id was found";
  auto again = st_->ExecBeginOrGet(rec, FromUnixMillis(20));
  ASSERT_TRUE(again.has_value());
  ASSERT_TRUE(again->has_value());
  EXPECT_EQ((*again)->State, kExecExecuting);
  EXPECT_EQ((*again)->UpdatedAt, 10) << "the entry was written again";
  ASSERT_TRUE(st_->ExecFinish("rq", proto::HTTPResponse{.RequestID = "rq", .Status = 204},
                              FromUnixMillis(30)));
  auto done = st_->ExecBeginOrGet(rec, FromUnixMillis(40));
  ASSERT_TRUE(done.has_value() && done->has_value());
  EXPECT_EQ((*done)->State, kExecCompleted);
  ASSERT_TRUE((*done)->Result.has_value());
  EXPECT_EQ((*done)->Result->Status, 204);
  EXPECT_FALSE(st_->ExecBeginOrGet(ExecRecord{}, FromUnixMillis(1)).has_value())
      << "an empty id was entered";
}

TEST_F(WritePathTest, AcknowledgementsAreDeletedTogetherWithTheCounters) {
  for (const char* id : {"e1", "e2", "e3"}) {
    ASSERT_TRUE(st_->EnqueueEvent("A", 0, proto::Event{.EventID = id, .Body = Bytes("body")}));
  }
  const int64_t commits = st_->Writes().Commits;
  auto d = st_->DeleteEventsByID({"e3", "nope", "e1"});
  ASSERT_TRUE(d.has_value()) << d.error().message();
  EXPECT_EQ(d->Found, (std::vector<bool>{true, false, true}));
  EXPECT_EQ(st_->Writes().Commits, commits + 1);
  auto stats = st_->EventStats();
  ASSERT_TRUE(stats.has_value());
  EXPECT_EQ(d->Stats.Count, 1);
  EXPECT_EQ(d->Stats.Count, stats->Count);
  EXPECT_EQ(d->Stats.Bytes, stats->Bytes);
  auto left = st_->PeekEvents("", 10);
  ASSERT_TRUE(left.has_value() && left->size() == 1);
  EXPECT_EQ((*left)[0].Event.EventID, "e2");
  EXPECT_TRUE(st_->Verify().has_value());
}

// An acknowledgement's deletion commits without waiting for the disk; the log is synced
// soon after by the store's own thread, and a power cut after that leaves it deleted.
// Every other write still syncs before it returns.
TEST_F(WritePathTest, AcknowledgementsCommitWithoutASyncAndAreOnDiskSoonAfter) {
  std::mutex m;
  std::map<std::thread::id, int> walSyncs;  // by the thread that made them
  vfs_.SetHook([&](PowerCutVFS::Op op, const char* path) {
    if (op == PowerCutVFS::Op::Sync && std::string_view(path).ends_with("-wal")) {
      std::lock_guard l(m);
      ++walSyncs[std::this_thread::get_id()];
    }
    return SQLITE_OK;
  });
  auto mine = [&] {
    std::lock_guard l(m);
    return walSyncs[std::this_thread::get_id()];
  };
  auto others = [&] {
    std::lock_guard l(m);
    int n = 0;
    for (const auto& [id, k] : walSyncs) n += id == std::this_thread::get_id() ? 0 : k;
    return n;
  };
  for (const char* id : {"e1", "e2", "e3"}) {
    const int before = mine();
    ASSERT_TRUE(st_->EnqueueEvent("A", 0, proto::Event{.EventID = id, .Body = Bytes("body")}));
    EXPECT_GT(mine(), before) << "an intake returned before its sync";
  }
  const int before = mine(), background = others();
  const WriteStats w0 = st_->Writes();
  auto d = st_->DeleteEventsByID({"e1", "e3"});
  ASSERT_TRUE(d.has_value()) << d.error().message();
  EXPECT_EQ(mine(), before) << "the acknowledgements' commit waited for a sync";
  EXPECT_EQ(st_->Writes().LazyCommits, w0.LazyCommits + 1);
  EXPECT_EQ(d->Stats.Count, 1);
  ASSERT_TRUE(Eventually([&] { return st_->Writes().LazySyncs > w0.LazySyncs; },
                         std::chrono::milliseconds(10000)))
      << "the deletions were never synced";
  EXPECT_GT(others(), background);
  // The next write syncs again.
  const int beforeBegin = mine();
  ASSERT_TRUE(
      st_->ExecBegin(ExecRecord{.RequestID = "rq", .OperationID = "op"}, FromUnixMillis(1)));
  EXPECT_GT(mine(), beforeBegin);
  vfs_.SetHook(nullptr);

  vfs_.CutNow();
  st_.reset();
  vfs_.Reboot();
  st_ = MustOpen();
  auto left = st_->PeekEvents("", 10);
  ASSERT_TRUE(left.has_value());
  ASSERT_EQ(left->size(), 1u) << "acknowledged events came back after the cut";
  EXPECT_EQ((*left)[0].Event.EventID, "e2");
  auto rq = st_->ExecGet("rq");
  ASSERT_TRUE(rq.has_value() && rq->has_value());
  EXPECT_TRUE(st_->Verify().has_value());
}

// Events in flight are passed over by their first bytes (never decoded again) and do not
// count against the limit.
TEST_F(WritePathTest, PeekPassesOverEventsInFlight) {
  const std::string big(512 << 10, 'f');
  for (int i = 1; i <= 4; ++i) {
    ASSERT_TRUE(st_->EnqueueEvent(
        "A", 0, proto::Event{.EventID = "e" + std::to_string(i), .Body = Bytes(big)}));
  }
  Reopen();  // a cold cache
  const uint64_t before = vfs_.stats().readBytes;
  auto got = st_->PeekEvents("A", 1, {"e1", "e2", "e3"});
  const uint64_t read = vfs_.stats().readBytes - before;
  ASSERT_TRUE(got.has_value()) << got.error().message();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].Event.EventID, "e4");
  EXPECT_EQ((*got)[0].Event.Body, Bytes(big));
  EXPECT_LT(read, 2 * big.size()) << "the events in flight were read";
  auto all = st_->PeekEvents("", 10, {"e2"});
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->size(), 3u);
}

// The credentials are read from the file once and then kept, replaced by every save.
TEST_F(WritePathTest, CredentialsAreKeptInMemoryAndFollowEverySave) {
  const Credentials a{.ServerURL = "https://a", .AgentKey = "A", .Token = "t", .CredVersion = 1};
  ASSERT_TRUE(st_->SaveCredentials(a));
  Reopen();
  auto read = st_->Credentials();
  ASSERT_TRUE(read.has_value() && read->has_value());
  EXPECT_EQ((*read)->AgentKey, "A");
  {
    // Another writer (which the lock file keeps out in use) changes the file: the store
    // answers from memory.
    RawDB raw(path_);
    raw.Put("meta", "credentials",
            R"({"server_url":"x","agent_key":"B","token":"u",)"
            R"("cred_version":2,"not_after":0})");
  }
  read = st_->Credentials();
  ASSERT_TRUE(read.has_value() && read->has_value());
  EXPECT_EQ((*read)->AgentKey, "A") << "the credentials were read from the file again";
  Credentials c = a;
  c.AgentKey = "C";
  ASSERT_TRUE(st_->SaveCredentials(c));
  read = st_->Credentials();
  ASSERT_TRUE(read.has_value() && read->has_value());
  EXPECT_EQ((*read)->AgentKey, "C");
}

// While the checkpointing thread's copy of the log is held in the sync of the file, commits
// of either line go through: none waits for the copy.
TEST_F(WritePathTest, CommitsDoNotWaitForTheCopyOfTheLog) {
  std::mutex m;
  std::condition_variable cv;
  bool held = false, released = false, inside = false;
  vfs_.SetHook([&](PowerCutVFS::Op op, const char* path) {
    const std::string p = path;
    const bool file = !p.ends_with("-wal") && !p.ends_with("-shm") && !p.ends_with("-journal");
    if (op != PowerCutVFS::Op::Sync || !file) return SQLITE_OK;
    std::unique_lock l(m);
    held = inside = true;
    cv.notify_all();
    cv.wait_for(l, std::chrono::seconds(60), [&] { return released; });
    inside = false;
    return SQLITE_OK;
  });
  auto release = [&] {
    std::lock_guard l(m);
    released = true;
    cv.notify_all();
  };
  // 17 events of 2 MiB: the log passes its mark of 32 MiB.
  const std::string body(2 << 20, 'c');
  for (int i = 0; i < 17; ++i) {
    ASSERT_TRUE(st_->EnqueueEvent(
        "A", 0, proto::Event{.EventID = "big" + std::to_string(i), .Body = Bytes(body)}));
  }
  {
    std::unique_lock l(m);
    ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(30), [&] { return held; }))
        << "no copy of the log began";
    // Had a commit made the copy, the appends above would have waited for its end.
    ASSERT_TRUE(inside) << "the copy ended before the appends that set it off returned";
  }
  auto writes = std::async(std::launch::async, [&] {
    return st_->EnqueueEvent("A", 0, proto::Event{.EventID = "small", .Body = Bytes("s")})
               .has_value() &&
           st_->ExecBegin(ExecRecord{.RequestID = "rq", .OperationID = "op", .DeviceID = 1},
                          FromUnixMillis(10))
               .has_value();
  });
  const bool answered = writes.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  // The copy held is not done yet (an earlier pass may have found nothing to copy).
  const int64_t copiesBefore = st_->Writes().Checkpoints;
  release();
  ASSERT_TRUE(answered) << "a commit waited for the copy of the log";
  EXPECT_TRUE(writes.get());
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (st_->Writes().Checkpoints == copiesBefore && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_GT(st_->Writes().Checkpoints, copiesBefore) << "the held copy never ended";
  vfs_.SetHook(nullptr);
  EXPECT_TRUE(st_->Verify().has_value());
  EXPECT_EQ(st_->EventStats()->Count, 18);
}

}  // namespace
}  // namespace edge::store::testing
