// Housekeeping's store calls in bounded pieces: a prune with a limit, and giving free
// pages back in steps (each returns at most its pages, the file shrinks once the log is
// copied back, other calls run between steps, and a file made without incremental
// auto-vacuum says it cannot give pages back).
#include <sqlite3.h>

#include <atomic>
#include <thread>

#include "store/store.h"
#include "store_fixture.h"

namespace edge::store::testing {
namespace {

namespace fs = std::filesystem;

proto::Event Big(const std::string& id, size_t size) {
  proto::Event ev;
  ev.EventID = id;
  ev.DeviceID = 7;
  ev.ReceivedAt = 1000;
  ev.ContentType = "image/jpeg";
  ev.Body = Bytes(std::string(size, 'j'));
  return ev;
}

class VacuumTest : public StoreTest {
 protected:
  // n events of `size` body bytes, enqueued and then deleted as acknowledgements do.
  void FillAndDrain(int n, size_t size) {
    for (int i = 0; i < n; ++i) {
      auto r = st_->EnqueueEvent("A", 0, Big("e" + std::to_string(i), size));
      ASSERT_TRUE(r) << r.error().message();
    }
    for (int i = 0; i < n; ++i) {
      auto r = st_->DeleteEventByID("e" + std::to_string(i));
      ASSERT_TRUE(r && *r);
    }
  }
  SpaceStats Space() {
    auto s = st_->Space();
    EXPECT_TRUE(s) << s.error().message();
    return s ? *s : SpaceStats{};
  }
};

TEST_F(VacuumTest, APruneWithALimitDeletesTheOldestAndLeavesTheRestForTheNext) {
  // Received at 1..10 ms, then one at 100 ms; the cut-off lies between.
  for (int i = 1; i <= 10; ++i) {
    proto::Event ev = Big("old" + std::to_string(i), 10);
    ev.ReceivedAt = i;
    ASSERT_TRUE(st_->EnqueueEvent(i % 2 ? "A" : "B", 0, ev));
  }
  proto::Event young = Big("young", 10);
  young.ReceivedAt = 100;
  ASSERT_TRUE(st_->EnqueueEvent("A", 0, young));

  std::vector<int64_t> batches;
  for (;;) {
    auto r = st_->PruneEvents(FromUnixMillis(50), 4);
    ASSERT_TRUE(r) << r.error().message();
    batches.push_back(*r);
    if (*r < 4) break;
    ASSERT_LT(batches.size(), 10u);
  }
  EXPECT_EQ(batches, (std::vector<int64_t>{4, 4, 2}));
  auto left = st_->PeekEvents("", 100);
  ASSERT_TRUE(left);
  ASSERT_EQ(left->size(), 1u);
  EXPECT_EQ(left->at(0).Event.EventID, "young");
  auto ok = st_->Verify();
  EXPECT_TRUE(ok) << ok.error().message();
  // Without a limit, as before: everything older in one go.
  auto none = st_->PruneEvents(FromUnixMillis(50));
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0);
}

TEST_F(VacuumTest, StepsAreBoundedAndTheFileShrinksAfterTheCheckpoint) {
  FillAndDrain(44, 256 << 10);  // about 11 MiB stored
  ASSERT_TRUE(st_->Checkpoint());
  const auto full = fs::file_size(path_);
  const SpaceStats before = Space();
  EXPECT_TRUE(before.Reclaimable);
  EXPECT_EQ(before.PageSize * before.Pages, static_cast<int64_t>(full));
  ASSERT_GT(before.FreePages * before.PageSize, 10 << 20);

  constexpr int64_t kStep = 128;
  int64_t left = before.FreePages;
  int steps = 0;
  while (left > 0) {
    const SpaceStats was = Space();
    auto r = st_->IncrementalVacuumStep(kStep);
    ASSERT_TRUE(r) << r.error().message();
    const SpaceStats now = Space();
    EXPECT_EQ(*r, now.FreePages);
    EXPECT_LT(now.FreePages, was.FreePages);
    EXPECT_LE(was.FreePages - now.FreePages, kStep);
    // Pointer-map pages may go with them, but never more than a few per step.
    EXPECT_LE(was.Pages - now.Pages, kStep + 2);
    left = *r;
    ASSERT_LT(++steps, 1000);
  }
  EXPECT_GE(steps, before.FreePages / kStep);
  ASSERT_TRUE(st_->Checkpoint());
  EXPECT_LT(fs::file_size(path_), full / 20);
  EXPECT_EQ(fs::file_size(path_ + "-wal"), 0u);
  auto ok = st_->Verify();
  EXPECT_TRUE(ok) << ok.error().message();

  // Nothing left to give back: a step is harmless.
  auto again = st_->IncrementalVacuumStep(kStep);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, 0);
}

TEST_F(VacuumTest, AStepNeedsAPositivePageCount) {
  FillAndDrain(4, 64 << 10);
  const int64_t free = Space().FreePages;
  ASSERT_GT(free, 0);
  for (int64_t n : {0, -1}) {
    EXPECT_FALSE(st_->IncrementalVacuumStep(n)) << n;
    EXPECT_EQ(Space().FreePages, free) << "a step of " << n << " returned every page";
  }
}

TEST_F(VacuumTest, IntakeRunsBetweenSteps) {
  FillAndDrain(16, 256 << 10);
  std::atomic<bool> stop{false};
  std::atomic<int> added{0};
  std::thread intake([&] {
    for (int i = 0; i < 200 && !stop; ++i) {
      auto r = st_->EnqueueEvent("A", 0, Big("n" + std::to_string(i), 1024));
      ASSERT_TRUE(r) << r.error().message();
      ++added;
    }
  });
  for (int i = 0; i < 10000; ++i) {
    auto r = st_->IncrementalVacuumStep(16);
    ASSERT_TRUE(r) << r.error().message();
    if (*r == 0) break;
  }
  stop = true;
  intake.join();
  ASSERT_TRUE(st_->Checkpoint());
  auto stats = st_->EventStats();
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->Count, added.load());
  auto ok = st_->Verify();
  EXPECT_TRUE(ok) << ok.error().message();
}

TEST_F(VacuumTest, AFileWithoutIncrementalVacuumIsNotReclaimable) {
  ASSERT_TRUE(st_->Close());
  st_.reset();
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(path_ + suffix);
  {
    // A file that already has a table when the store first opens it keeps SQLite's
    // default of no auto-vacuum.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE other(x)", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
  }
  st_ = MustOpen();
  FillAndDrain(4, 64 << 10);
  const SpaceStats s = Space();
  EXPECT_FALSE(s.Reclaimable);
  EXPECT_GT(s.FreePages, 0);
}

}  // namespace
}  // namespace edge::store::testing
