// Group commit: writes that arrive while a commit is under way share the next
// transaction, each succeeds or fails as it would alone, nobody is answered before the
// shared commit is on disk, and a failed commit fails everyone in it. The commit of the
// write-ahead log is held or failed through the power-cut VFS, so groups form exactly.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "base/clock.h"
#include "powercut_vfs.h"
#include "store/lane_lock.h"
#include "store/store.h"
#include "store_fixture.h"

namespace edge::store::testing {
namespace {

using std::chrono::milliseconds;
using namespace std::chrono_literals;

constexpr int64_t kT0 = 1766400000000;

bool IsWAL(const char* path) {
  const std::string p = path;
  return p.size() > 4 && p.compare(p.size() - 4, 4, "-wal") == 0;
}

// Holds or fails the next sync of the write-ahead log, which is where a commit becomes
// durable.
class CommitGate {
 public:
  explicit CommitGate(PowerCutVFS& vfs) : vfs_(vfs) {
    vfs_.SetHook([this](PowerCutVFS::Op op, const char* path) {
      if (op != PowerCutVFS::Op::Sync || !IsWAL(path)) return SQLITE_OK;
      return onSync();
    });
  }
  ~CommitGate() {
    Release();
    vfs_.SetHook(nullptr);
  }

  void HoldNext() {
    std::lock_guard l(m_);
    hold_ = true;
    held_ = false;
  }
  void FailNext() {
    std::lock_guard l(m_);
    fail_ = true;
  }
  // The held sync has begun (its commit waits).
  bool WaitHeld() {
    std::unique_lock l(m_);
    return cv_.wait_for(l, 30s, [&] { return held_; });
  }
  void Release() {
    std::lock_guard l(m_);
    released_ = true;
    cv_.notify_all();
  }
  int failed() {
    std::lock_guard l(m_);
    return failed_;
  }

 private:
  int onSync() {
    std::unique_lock l(m_);
    if (fail_) {
      fail_ = false;
      ++failed_;
      return SQLITE_IOERR_FSYNC;
    }
    if (!hold_) return SQLITE_OK;
    hold_ = false;
    held_ = true;
    released_ = false;
    cv_.notify_all();
    cv_.wait_for(l, 60s, [&] { return released_; });
    return SQLITE_OK;
  }

  PowerCutVFS& vfs_;
  std::mutex m_;
  std::condition_variable cv_;
  bool hold_ = false, held_ = false, released_ = false, fail_ = false;
  int failed_ = 0;
};

proto::Event Ev(const std::string& id, size_t size = 200) {
  return proto::Event{.EventID = id,
                      .DeviceID = 3,
                      .ReceivedAt = kT0,
                      .ContentType = "application/json",
                      .Body = Bytes(std::string(size, 'e'))};
}

ExecRecord Rec(const std::string& id) {
  return ExecRecord{.RequestID = id, .OperationID = "op-" + id, .DeviceID = 3};
}

// The store runs on the power-cut VFS (created before the fixture opens the store).
class GroupTest : public StoreTest {
 protected:
  // Callers started one by one, each once it waits in its line: the order of arrival is
  // the order of the calls.
  struct Caller {
    std::string what;
    std::function<Error()> call;  // nil error: success
    Error err{};
    std::atomic<bool> done{false};
  };

  void Start(Caller& c, Lane lane) {
    const int before = st_->Waiting(lane);
    threads_.emplace_back([&c] {
      c.err = c.call();
      c.done = true;
    });
    ASSERT_TRUE(Eventually([&] { return st_->Waiting(lane) == before + 1; })) << c.what;
  }
  void JoinAll() {
    for (auto& t : threads_) t.join();
    threads_.clear();
  }
  // A first intake whose commit the gate holds: everything started meanwhile waits.
  void StartHeldLeader(CommitGate& gate, Caller& lead) {
    // A commit first: the log's header is written and synced with the first one after it
    // was started or emptied, and the gate is to meet the leader's one commit sync only.
    ASSERT_TRUE(st_->ExecBegin(Rec("warm-up"), FromUnixMillis(kT0)).has_value());
    gate.HoldNext();
    threads_.emplace_back([&lead] {
      lead.err = lead.call();
      lead.done = true;
    });
    ASSERT_TRUE(gate.WaitHeld());
  }

  static Error Of(Result<void> r) { return r ? Error() : r.error(); }

  PowerCutVFS vfs_;
  std::vector<std::thread> threads_;
};

// One group holds a duplicate journal id and queue-full refusals among successes; each
// call gets the answer it would get alone, and the urgent calls ran first: the deletion
// made room before the intakes counted the queue.
TEST_F(GroupTest, EachCallSucceedsOrFailsOnItsOwn) {
  ASSERT_TRUE(st_->EnqueueEvent("A", 0, Ev("e0")).has_value());
  ASSERT_TRUE(st_->ExecBegin(Rec("rq-dup"), FromUnixMillis(kT0)).has_value());
  CommitGate gate(vfs_);
  Caller lead{"lead", [&] { return Of(st_->EnqueueEvent("A", 0, Ev("lead"))); }};
  StartHeldLeader(gate, lead);
  const int64_t commitsBefore = st_->Writes().Commits;

  bool found = false, foundNone = true;
  struct Case {
    Lane lane;
    std::string what;
    std::function<Error()> call;
    Error want;
  };
  auto enqueue = [&](std::string id, int64_t limit) {
    return [this, id, limit] { return Of(st_->EnqueueEvent("A", limit, Ev(id))); };
  };
  // The queue holds e0 and lead (2) when the group starts; the deletion of e0 runs first.
  std::vector<Case> cases = {
      {Lane::kBulk, "e1 limit 2", enqueue("e1", 2), Error()},  // 1 queued: fits
      {Lane::kBulk, "e2 limit 2", enqueue("e2", 2), ErrEventQueueFull},
      {Lane::kUrgent, "begin rq-dup",
       [&] { return Of(st_->ExecBegin(Rec("rq-dup"), FromUnixMillis(kT0 + 1))); }, ErrRecordExists},
      {Lane::kBulk, "e3 no limit", enqueue("e3", 0), Error()},
      {Lane::kUrgent, "delete e0",
       [&] {
         auto r = st_->DeleteEventByID("e0");
         if (r) found = *r;
         return r ? Error() : r.error();
       },
       Error()},
      {Lane::kUrgent, "begin rq-new",
       [&] { return Of(st_->ExecBegin(Rec("rq-new"), FromUnixMillis(kT0 + 2))); }, Error()},
      {Lane::kBulk, "e4 limit 4", enqueue("e4", 4), Error()},
      {Lane::kBulk, "e5 limit 4", enqueue("e5", 4), ErrEventQueueFull},
      {Lane::kUrgent, "finish rq-none",
       [&] {
         return Of(st_->ExecFinish("rq-none", proto::HTTPResponse{.Status = 200},
                                   FromUnixMillis(kT0 + 3)));
       },
       Error()},  // checked by text below
      {Lane::kUrgent, "delete none",
       [&] {
         auto r = st_->DeleteEventByID("none");
         if (r) foundNone = *r;
         return r ? Error() : r.error();
       },
       Error()},
      {Lane::kUrgent, "save config",
       [&] {
         proto::Config c;
         c.ConfigVersion = 12;
         return Of(st_->SaveConfig(c));
       },
       Error()},
  };
  std::vector<std::unique_ptr<Caller>> callers;
  for (auto& c : cases) {
    callers.push_back(std::make_unique<Caller>());
    callers.back()->what = c.what;
    callers.back()->call = c.call;
    Start(*callers.back(), c.lane);
  }
  for (auto& c : callers) EXPECT_FALSE(c->done) << c->what << " answered before its commit";
  gate.Release();
  JoinAll();

  EXPECT_FALSE(lead.err) << lead.err.message();
  for (size_t i = 0; i < cases.size(); ++i) {
    const Error& got = callers[i]->err;
    if (cases[i].what == "finish rq-none") {
      EXPECT_EQ(got.message(), "store: exec rq-none not begun");
    } else if (cases[i].want) {
      EXPECT_TRUE(Is(got, cases[i].want)) << cases[i].what << ": " << got.message();
    } else {
      EXPECT_FALSE(got) << cases[i].what << ": " << got.message();
    }
  }
  EXPECT_TRUE(found);
  EXPECT_FALSE(foundNone);
  const WriteStats w = st_->Writes();
  EXPECT_EQ(w.Commits - commitsBefore, 2) << "the lead's commit and one for the whole group";
  EXPECT_EQ(w.LargestGroup, static_cast<int64_t>(cases.size()));

  // What is on disk after a reopen is what the answers said.
  Reopen();
  ASSERT_TRUE(st_->Verify().has_value());
  auto events = st_->PeekEvents("", 100);
  ASSERT_TRUE(events.has_value());
  std::vector<std::string> ids;
  for (const auto& q : *events) ids.push_back(q.Event.EventID);
  EXPECT_EQ(ids, (std::vector<std::string>{"lead", "e1", "e3", "e4"}));
  auto dup = st_->ExecGet("rq-dup");
  ASSERT_TRUE(dup.has_value() && dup->has_value());
  EXPECT_EQ((*dup)->UpdatedAt, kT0) << "the duplicate begin overwrote the entry";
  auto fresh = st_->ExecGet("rq-new");
  ASSERT_TRUE(fresh.has_value() && fresh->has_value());
  EXPECT_EQ((*fresh)->State, kExecExecuting);
  EXPECT_EQ((*st_->Config())->ConfigVersion, 12);
}

// Callers wait while their shared commit's sync is under way; once answered, a power cut
// takes nothing of theirs.
TEST_F(GroupTest, AnswersComeOnlyAfterTheSharedCommitIsDurable) {
  CommitGate gate(vfs_);
  Caller lead{"lead", [&] { return Of(st_->EnqueueEvent("A", 0, Ev("lead"))); }};
  StartHeldLeader(gate, lead);
  constexpr int kCallers = 12;
  std::vector<std::unique_ptr<Caller>> callers;
  for (int i = 0; i < kCallers; ++i) {
    callers.push_back(std::make_unique<Caller>());
    Caller& c = *callers.back();
    const bool journal = i % 3 == 0;
    c.what = (journal ? "rq" : "ev") + std::to_string(i);
    c.call = [this, journal, id = c.what] {
      return journal ? Of(st_->ExecBegin(Rec(id), FromUnixMillis(kT0)))
                     : Of(st_->EnqueueEvent("A", 0, Ev(id, 3000)));
    };
    Start(c, journal ? Lane::kUrgent : Lane::kBulk);
  }
  // The group's own commit is held too: it has run every call, but its sync is not done.
  gate.HoldNext();
  gate.Release();
  ASSERT_TRUE(Eventually([&] { return lead.done.load(); }));
  ASSERT_TRUE(gate.WaitHeld());
  for (auto& c : callers) EXPECT_FALSE(c->done) << c->what << " answered before the sync";
  gate.Release();
  JoinAll();
  for (auto& c : callers) ASSERT_FALSE(c->err) << c->what << ": " << c->err.message();
  EXPECT_EQ(st_->Writes().LargestGroup, kCallers);

  // The power goes right after the answers.
  vfs_.CutNow();
  st_.reset();
  vfs_.Reboot();
  st_ = MustOpen();
  ASSERT_NE(st_, nullptr);
  ASSERT_TRUE(st_->Verify().has_value());
  EXPECT_EQ(st_->EventStats()->Count, 1 + kCallers - (kCallers + 2) / 3);
  for (auto& c : callers) {
    if (c->what.starts_with("rq")) {
      auto e = st_->ExecGet(c->what);
      EXPECT_TRUE(e.has_value() && e->has_value()) << c->what << " lost";
    } else {
      auto peek = st_->PeekEvents("", 100);
      ASSERT_TRUE(peek.has_value());
      EXPECT_TRUE(std::ranges::any_of(
          *peek, [&](const QueuedEvent& q) { return q.Event.EventID == c->what; }))
          << c->what << " lost";
    }
  }
}

// A commit that fails fails every call in it, also one that had failed on its own (what
// it found is not on disk); the store goes on working.
TEST_F(GroupTest, AFailedCommitFailsTheWholeGroup) {
  CommitGate gate(vfs_);
  Caller lead{"lead", [&] { return Of(st_->EnqueueEvent("A", 0, Ev("lead"))); }};
  StartHeldLeader(gate, lead);
  std::vector<std::unique_ptr<Caller>> callers;
  auto add = [&](std::string what, Lane lane, std::function<Error()> call) {
    callers.push_back(std::make_unique<Caller>());
    callers.back()->what = std::move(what);
    callers.back()->call = std::move(call);
    Start(*callers.back(), lane);
  };
  add("ev1", Lane::kBulk, [&] { return Of(st_->EnqueueEvent("A", 0, Ev("ev1"))); });
  add("rq1", Lane::kUrgent, [&] { return Of(st_->ExecBegin(Rec("rq1"), FromUnixMillis(kT0))); });
  add("ev2", Lane::kBulk, [&] { return Of(st_->EnqueueEvent("A", 0, Ev("ev2"))); });
  add("rq1 again", Lane::kUrgent,
      [&] { return Of(st_->ExecBegin(Rec("rq1"), FromUnixMillis(kT0))); });
  add("suspend", Lane::kUrgent, [&] { return Of(st_->Suspend("test", FromUnixMillis(kT0))); });
  gate.FailNext();
  gate.Release();
  JoinAll();

  EXPECT_FALSE(lead.err) << lead.err.message();
  EXPECT_EQ(gate.failed(), 1);
  for (auto& c : callers) {
    EXPECT_TRUE(c->err) << c->what << " succeeded in a failed commit";
    EXPECT_FALSE(Is(c->err, ErrRecordExists)) << c->what << ": the entry it found is gone";
  }
  EXPECT_EQ(st_->EventStats()->Count, 1);
  EXPECT_FALSE(*st_->ExecGet("rq1"));
  EXPECT_FALSE(*st_->Suspension());
  // The next writes go through.
  ASSERT_TRUE(st_->ExecBegin(Rec("rq1"), FromUnixMillis(kT0)).has_value());
  ASSERT_TRUE(st_->EnqueueEvent("A", 0, Ev("ev3")).has_value());
  EXPECT_EQ(st_->EventStats()->Count, 2);
  ASSERT_TRUE(st_->Verify().has_value());
}

// The disk fills up while a group writes a large event that no longer fits the page
// cache. The intake that met the full disk fails; the calls before it in the group are not
// answered from a transaction that may be gone: they are on disk or run again.
TEST_F(GroupTest, AFullDiskFailsOnlyTheCallThatMetIt) {
  CommitGate gate(vfs_);
  Caller lead{"lead", [&] { return Of(st_->EnqueueEvent("A", 0, Ev("lead"))); }};
  StartHeldLeader(gate, lead);
  std::atomic<bool> full{false};
  std::vector<std::unique_ptr<Caller>> callers;
  auto add = [&](std::string id, size_t size) {
    callers.push_back(std::make_unique<Caller>());
    callers.back()->what = id;
    callers.back()->call = [this, id, size, &full] {
      if (size > 100000) full = true;  // from now on the log cannot grow
      return Of(st_->EnqueueEvent("A", 0, Ev(id, size)));
    };
  };
  // Three events of ~1.3 MiB stored: together more than the page cache holds, so the
  // third one's pages spill into the log before the commit.
  add("small1", 100);
  add("mid1", 1000000);
  add("mid2", 1000000);
  add("small2", 100);
  // full is set by the first large caller's thread before it queues; the log refuses
  // writes only while the group runs, that is after the gate's release.
  std::atomic<bool> groupRuns{false};
  vfs_.SetHook([&](PowerCutVFS::Op op, const char* path) {
    if (!IsWAL(path)) return SQLITE_OK;
    if (op == PowerCutVFS::Op::Write && groupRuns && full.exchange(false)) return SQLITE_FULL;
    return SQLITE_OK;
  });
  // The gate's hook is replaced; the held lead commit is released by the gate object.
  for (auto& c : callers) Start(*c, Lane::kBulk);
  groupRuns = true;
  gate.Release();
  JoinAll();

  EXPECT_FALSE(lead.err);
  int failed = 0;
  for (auto& c : callers) {
    if (c->err) {
      ++failed;
      EXPECT_NE(c->err.message().find("full"), std::string::npos)
          << c->what << ": " << c->err.message();
    }
  }
  EXPECT_EQ(failed, 1) << "exactly the call that met the full disk fails";
  // A failed spill makes SQLite give up the whole transaction: the calls before the
  // failing one ran again in a fresh one.
  EXPECT_EQ(st_->Writes().Restarts, 1);
  vfs_.SetHook(nullptr);
  Reopen();
  ASSERT_TRUE(st_->Verify().has_value());
  auto peek = st_->PeekEvents("", 100);
  ASSERT_TRUE(peek.has_value());
  std::vector<std::string> present;
  for (const auto& q : *peek) present.push_back(q.Event.EventID);
  std::vector<std::string> want = {"lead"};
  for (auto& c : callers) {
    if (!c->err) want.push_back(c->what);
  }
  std::ranges::sort(present);
  std::ranges::sort(want);
  EXPECT_EQ(present, want) << "answered calls lost or failed ones stored";
}

// An urgent call that arrives behind a long line of intakes waits for the commit under
// way and its own, not for the line: it goes first into the next group, and that group
// takes little bulk data.
TEST_F(GroupTest, UrgentCallIsNotHeldBehindALineOfIntakes) {
  CommitGate gate(vfs_);
  Caller lead{"lead", [&] { return Of(st_->EnqueueEvent("A", 0, Ev("lead"))); }};
  StartHeldLeader(gate, lead);
  // More than two full groups: a group is bounded by its bytes.
  constexpr int kIntakes = 48;
  constexpr size_t kBody = 200000;
  std::atomic<int> intakesDone{0};
  std::vector<std::unique_ptr<Caller>> callers;
  for (int i = 0; i < kIntakes; ++i) {
    callers.push_back(std::make_unique<Caller>());
    callers.back()->what = "ev" + std::to_string(i);
    callers.back()->call = [this, &intakesDone, id = callers.back()->what] {
      auto r = st_->EnqueueEvent("A", 0, Ev(id, kBody));
      intakesDone.fetch_add(1);
      return Of(r);
    };
    Start(*callers.back(), Lane::kBulk);
  }
  Caller urgent{"save config", [&] {
                  proto::Config c;
                  c.ConfigVersion = 5;
                  return Of(st_->SaveConfig(c));
                }};
  Start(urgent, Lane::kUrgent);
  // The commit after the lead's is the urgent call's group: hold it and look.
  gate.HoldNext();
  gate.Release();
  ASSERT_TRUE(gate.WaitHeld());
  // The lead was answered when its commit ended; its thread may take a moment to say so.
  EXPECT_TRUE(Eventually([&] { return lead.done.load(); }));
  EXPECT_EQ(st_->Waiting(Lane::kUrgent), 0) << "the urgent call is not in the commit under way";
  EXPECT_EQ(intakesDone.load(), 0) << "intakes were answered before the urgent call's group";
  // Its group takes at most 64 KiB of intakes: none of these.
  EXPECT_EQ(st_->Waiting(Lane::kBulk), kIntakes) << "intakes ride along";
  EXPECT_FALSE(urgent.done);
  gate.Release();
  JoinAll();

  ASSERT_FALSE(urgent.err) << urgent.err.message();
  for (auto& c : callers) EXPECT_FALSE(c->err) << c->what << ": " << c->err.message();
  EXPECT_EQ(st_->EventStats()->Count, kIntakes + 1);
  EXPECT_LE(st_->Writes().LargestGroup, static_cast<int64_t>(GroupLimits{}.bytes / kBody));
  EXPECT_GE(st_->Writes().LargestGroup, 2) << "the intakes did not share commits";
}

// The events of one EnqueueEvents call stand in line together: they share the next
// commit with each other and with the writes waiting beside them, keep their order, and
// each is counted against the limit on its own.
TEST_F(GroupTest, EventsOfOneCallShareTheNextCommit) {
  CommitGate gate(vfs_);
  Caller lead{"lead", [&] { return Of(st_->EnqueueEvent("A", 0, Ev("lead"))); }};
  StartHeldLeader(gate, lead);
  const int64_t commitsBefore = st_->Writes().Commits;
  const std::vector<proto::Event> evs = {Ev("b1"), Ev("b2"), Ev(""), Ev("b3"), Ev("b4")};
  // lead is queued (1) when the group runs: b1 and b2 fit a limit of 3, b3 does not, b4
  // has none.
  const std::vector<Store::NewEvent> batch = {
      {&evs[0], 3, 11}, {&evs[1], 3, 12}, {&evs[2], 0, 13}, {&evs[3], 3, 14}, {&evs[4], 0, 15}};
  std::vector<Result<void>> out;
  std::atomic<bool> batchDone{false};
  threads_.emplace_back([&] {
    out = st_->EnqueueEvents("B", batch);
    batchDone = true;
  });
  ASSERT_TRUE(Eventually([&] { return st_->Waiting(Lane::kBulk) == 4; }));
  Caller after{"after", [&] { return Of(st_->EnqueueEvent("A", 0, Ev("after"))); }};
  Start(after, Lane::kBulk);
  EXPECT_FALSE(batchDone);
  gate.Release();
  JoinAll();

  ASSERT_FALSE(lead.err);
  ASSERT_FALSE(after.err) << after.err.message();
  ASSERT_EQ(out.size(), batch.size());
  EXPECT_TRUE(out[0].has_value());
  EXPECT_TRUE(out[1].has_value());
  EXPECT_EQ(out[2].error().message(), "store: empty event id");
  EXPECT_TRUE(!out[3].has_value() && Is(out[3].error(), ErrEventQueueFull));
  EXPECT_TRUE(out[4].has_value());
  const WriteStats w = st_->Writes();
  EXPECT_EQ(w.Commits - commitsBefore, 2) << "the lead's commit and one for the rest";
  EXPECT_EQ(w.LargestGroup, 5);
  auto q = st_->PeekEvents("", 100);
  ASSERT_TRUE(q.has_value());
  std::vector<std::string> ids;
  for (const auto& e : *q) ids.push_back(e.Event.EventID + "/" + e.AgentKey);
  EXPECT_EQ(ids, (std::vector<std::string>{"lead/A", "b1/B", "b2/B", "b4/B", "after/A"}));
  EXPECT_EQ(st_->OrphanEvents("B").value(), 2);
  ASSERT_TRUE(st_->Verify().has_value());
}

// The lock's grouping: urgent tickets first, each line in order up to the first ticket
// that does not fit, tickets that run alone stay in line for their own turn.
TEST(LaneLockGroups, CollectsUrgentFirstWithinBounds) {
  struct Case {
    std::string name;
    GroupLimits limits;
    // Tickets in arrival order while the lock is held: lane, joinable, bytes.
    std::vector<std::tuple<std::string, Lane, bool, size_t>> line;
    // The groups run, in order (a ticket that runs alone forms a group of its own).
    std::vector<std::vector<std::string>> groups;
  };
  const GroupLimits small{.calls = 3, .bytes = 100, .bulkBytesWithUrgent = 30};
  const std::vector<Case> cases = {
      {"urgent first, read stays in line",
       small,
       {{"b1", Lane::kBulk, true, 10},
        {"u1", Lane::kUrgent, true, 5},
        {"r", Lane::kUrgent, false, 0},
        {"u2", Lane::kUrgent, true, 5},
        {"b2", Lane::kBulk, true, 10}},
       {{"u1", "u2", "b1"}, {"r"}, {"b2"}}},
      {"bulk bounded by bytes, order kept",
       small,
       {{"b1", Lane::kBulk, true, 60},
        {"b2", Lane::kBulk, true, 50},
        {"b3", Lane::kBulk, true, 10}},
       {{"b1"}, {"b2", "b3"}}},
      {"little bulk beside urgent calls",
       small,
       {{"u1", Lane::kUrgent, true, 1},
        {"b1", Lane::kBulk, true, 20},
        {"b2", Lane::kBulk, true, 20}},
       {{"u1", "b1"}, {"b2"}}},
      {"count bound",
       small,
       {{"b1", Lane::kBulk, true, 1},
        {"b2", Lane::kBulk, true, 1},
        {"b3", Lane::kBulk, true, 1},
        {"b4", Lane::kBulk, true, 1}},
       {{"b1", "b2", "b3"}, {"b4"}}},
      {"a large call alone",
       small,
       {{"big", Lane::kBulk, true, 500}, {"b1", Lane::kBulk, true, 1}},
       {{"big"}, {"b1"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LaneLock lock;
    lock.lock(Lane::kBulk);  // the transaction in progress
    std::mutex mu;
    std::vector<std::vector<std::string>> groups;
    std::vector<std::thread> threads;
    std::map<const LaneLock::Ticket*, std::string> names;
    for (const auto& [name, lane, joinable, bytes] : c.line) {
      const int before = lock.waiting(lane);
      threads.emplace_back([&, name = name, lane = lane, joinable = joinable, bytes = bytes] {
        if (!joinable) {
          LaneLock::Guard g(lock, lane);
          std::lock_guard l(mu);
          groups.push_back({name});
          return;
        }
        LaneLock::Ticket t(lane, true, bytes);
        {
          std::lock_guard l(mu);
          names[&t] = name;
        }
        std::vector<LaneLock::Ticket*> group;
        if (!lock.join(t, group, c.limits)) return;
        {
          std::lock_guard l(mu);
          std::vector<std::string> g;
          for (auto* x : group) g.push_back(names.at(x));
          groups.push_back(g);
        }
        lock.finish(group);
      });
      ASSERT_TRUE(Eventually([&] { return lock.waiting(lane) == before + 1; })) << name;
    }
    lock.unlock();
    for (auto& t : threads) t.join();
    EXPECT_EQ(groups, c.groups);
    EXPECT_EQ(lock.waiting(Lane::kUrgent) + lock.waiting(Lane::kBulk), 0);
  }
}

// A holder that sees an urgent caller mid-group puts the bulk calls it has not run back
// at the head of their line (ahead of later intakes, order kept), takes the urgent writes
// waiting by then into its commit, and leaves an urgent read to go right after it.
TEST(LaneLockGroups, HolderYieldsToUrgentCallersMidGroup) {
  LaneLock lock;
  lock.lock(Lane::kBulk);  // the transaction before the holder's
  std::mutex mu;
  std::vector<std::vector<std::string>> groups;
  std::map<const LaneLock::Ticket*, std::string> names;
  auto record = [&](const std::vector<LaneLock::Ticket*>& group) {
    std::lock_guard l(mu);
    std::vector<std::string> g;
    for (auto* x : group) g.push_back(names.at(x));
    groups.push_back(g);
  };
  std::atomic<bool> collected{false}, proceed{false};
  std::vector<std::string> back;
  std::vector<std::thread> threads;
  auto joiner = [&](std::string name, Lane lane, bool joinable) {
    const int before = lock.waiting(lane);
    threads.emplace_back([&, name, lane, joinable] {
      if (!joinable) {
        LaneLock::Guard g(lock, lane);
        std::lock_guard l(mu);
        groups.push_back({name});
        return;
      }
      LaneLock::Ticket t(lane, true, 10);
      {
        std::lock_guard l(mu);
        names[&t] = name;
      }
      std::vector<LaneLock::Ticket*> group;
      if (!lock.join(t, group, GroupLimits{})) return;
      if (name == "h") {
        collected = true;
        ASSERT_TRUE(Eventually([&] { return proceed.load(); }));
        // About to run b1: an urgent caller waits, so b1 and b2 go back.
        EXPECT_TRUE(lock.urgentWaiting());
        const std::vector<LaneLock::Ticket*> rest(group.begin() + 1, group.end());
        for (auto* x : lock.giveBack(group, rest)) back.push_back(names.at(x));
        EXPECT_EQ(lock.joinLate(group, GroupLimits{}), 1u) << "u1 joins, the read does not";
        EXPECT_EQ(lock.joinLate(group, GroupLimits{}), 0u);
      }
      record(group);
      lock.finish(group);
    });
    ASSERT_TRUE(Eventually([&] { return lock.waiting(lane) == before + 1; })) << name;
  };
  joiner("h", Lane::kBulk, true);
  joiner("b1", Lane::kBulk, true);
  joiner("b2", Lane::kBulk, true);
  lock.unlock();
  ASSERT_TRUE(Eventually([&] { return collected.load(); }));
  EXPECT_EQ(lock.waiting(Lane::kBulk), 0) << "the holder took b1 and b2";
  EXPECT_FALSE(lock.urgentWaiting());
  joiner("b3", Lane::kBulk, true);
  joiner("r", Lane::kUrgent, false);
  joiner("u1", Lane::kUrgent, true);
  proceed = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(back, (std::vector<std::string>{"b1", "b2"}));
  const std::vector<std::vector<std::string>> want = {{"h", "u1"}, {"r"}, {"b1", "b2", "b3"}};
  EXPECT_EQ(groups, want);
  EXPECT_EQ(lock.waiting(Lane::kUrgent) + lock.waiting(Lane::kBulk), 0);
}

}  // namespace
}  // namespace edge::store::testing
