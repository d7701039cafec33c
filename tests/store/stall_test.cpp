// The store's slow bulk work never stalls a small urgent call for long: the journal's
// prune reads only the state and time of each entry and runs in short batches that end
// when an urgent call waits, and reads (the uploader's walk past orphans among them) use
// a connection of their own, reading only the first bytes of events of other agent keys.
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/clock.h"
#include "powercut_vfs.h"
#include "store/store.h"
#include "store_fixture.h"

namespace edge::store::testing {
namespace {

using namespace std::chrono_literals;

bool IsWAL(const char* path) {
  const std::string p = path;
  return p.size() > 4 && p.compare(p.size() - 4, 4, "-wal") == 0;
}

// Holds the matching file operations of one thread until released.
class ThreadGate {
 public:
  ThreadGate(PowerCutVFS& vfs, PowerCutVFS::Op op, bool walOnly) : vfs_(vfs) {
    vfs_.SetHook([this, op, walOnly](PowerCutVFS::Op o, const char* path) {
      if (o != op || (walOnly && !IsWAL(path))) return SQLITE_OK;
      std::unique_lock l(m_);
      if (!armed_ || std::this_thread::get_id() != thread_) return SQLITE_OK;
      ++held_;
      cv_.notify_all();
      // Bounded: a test that fails to release must not hang.
      cv_.wait_for(l, 30s, [&] { return passes_ > 0 || !armed_; });
      if (passes_ > 0) --passes_;
      return SQLITE_OK;
    });
  }
  ~ThreadGate() {
    Open();
    vfs_.SetHook(nullptr);
  }
  // Holds every matching operation of thread t from now on.
  void Arm(std::thread::id t) {
    std::lock_guard l(m_);
    thread_ = t;
    armed_ = true;
  }
  // Waits until n operations in all have been held.
  bool WaitHeld(int n) {
    std::unique_lock l(m_);
    return cv_.wait_for(l, 30s, [&] { return held_ >= n; });
  }
  // Lets one held operation go on; later ones are held again.
  void PassOne() {
    std::lock_guard l(m_);
    ++passes_;
    cv_.notify_all();
  }
  // Holds nothing more.
  void Open() {
    std::lock_guard l(m_);
    armed_ = false;
    cv_.notify_all();
  }

 private:
  PowerCutVFS& vfs_;
  std::mutex m_;
  std::condition_variable cv_;
  std::thread::id thread_;
  bool armed_ = false;
  int held_ = 0, passes_ = 0;
};

class StallTest : public StoreTest {
 protected:
  void Raw(const std::function<void(RawDB&)>& f) {
    ASSERT_TRUE(st_->Close().has_value());
    st_.reset();
    {
      RawDB raw(path_);
      f(raw);
    }
    st_ = MustOpen();
    ASSERT_NE(st_, nullptr);
  }
  // An entry in the journal's own form.
  static std::string Entry(const std::string& id, std::string_view state, std::string_view result,
                           int64_t at) {
    std::string v = R"({"request_id":")" + id + R"(","operation_id":"op","device_id":3,"state":")" +
                    std::string(state) + "\"";
    if (!result.empty()) v += R"(,"result":)" + std::string(result);
    return v + R"(,"updated_at":)" + std::to_string(at) + "}";
  }

  PowerCutVFS vfs_;  // before the fixture opens the store
};

// The prune judges an entry by its state and time alone: a reply that would not even
// decode is never read, and its entry goes when it is old enough. Entries whose state
// or time do not read stay, as does every "executing" one.
TEST_F(StallTest, PruneReadsOnlyStateAndTime) {
  const std::string unreadable = "[" + std::string(200000, '\x01') + "]";
  struct Case {
    std::string id, value;
    bool kept;
  };
  const std::vector<Case> cases = {
      {"a-old-reply-unreadable", Entry("a-old-reply-unreadable", "completed", unreadable, 5),
       false},
      {"b-young", Entry("b-young", "completed", unreadable, 50), true},
      {"c-executing", Entry("c-executing", "executing", unreadable, 5), true},
      {"d-unknown-small", Entry("d-unknown-small", "unknown", "", 5), false},
      // Not in the journal's own form: read whole and judged by the decoder.
      {"e-time-unreadable", Entry("e-time-unreadable", "completed", "", 5) + "x", true},
      {"f-state-escaped", Entry("f-state-escaped", "\\u0065xecuting", "{}", 5), true},
  };
  Raw([&](RawDB& raw) {
    for (const auto& c : cases) raw.Put("exec", c.id, c.value);
  });
  const uint64_t before = vfs_.stats().readBytes;
  auto n = st_->PruneExec(FromUnixMillis(10));
  ASSERT_TRUE(n.has_value()) << n.error().message();
  EXPECT_EQ(*n, 2);
  // Every reply is 200 KB; reading even one of them whole would show.
  EXPECT_LT(vfs_.stats().readBytes - before, 150000u) << "the prune read replies";
  Raw([&](RawDB& raw) {
    for (const auto& c : cases) EXPECT_EQ(raw.Get("exec", c.id).has_value(), c.kept) << c.id;
  });
}

// A prune of many entries is a series of short transactions: an urgent call that comes
// while the first one commits runs next, before the prune's next batch, not after the
// whole prune.
TEST_F(StallTest, PruneGivesWayToAnUrgentCallBetweenBatches) {
  Raw([&](RawDB& raw) {
    raw.Exec("BEGIN");
    for (int i = 0; i < 1500; ++i) {
      const std::string id = "rq-" + std::to_string(10000 + i);
      raw.Put("exec", id, Entry(id, "completed", R"({"status":200})", 5));
    }
    raw.Exec("COMMIT");
  });
  // A commit first: the log's header is written and synced with the first one after it
  // was emptied, and the gate is to meet commit syncs only.
  ASSERT_TRUE(st_->ExecBegin({.RequestID = "first"}, FromUnixMillis(20)).has_value());
  ThreadGate gate(vfs_, PowerCutVFS::Op::Sync, true);
  std::atomic<bool> pruneDone{false};
  std::thread prune([&] {
    auto n = st_->PruneExec(FromUnixMillis(10));
    EXPECT_TRUE(n.has_value() && *n == 1500);
    pruneDone = true;
  });
  gate.Arm(prune.get_id());
  ASSERT_TRUE(gate.WaitHeld(1)) << "the prune never committed";
  // The prune's commit is under way; an urgent write lines up behind it.
  std::atomic<bool> urgentDone{false};
  std::thread urgent([&] {
    EXPECT_TRUE(st_->ExecBegin({.RequestID = "door"}, FromUnixMillis(20)).has_value());
    urgentDone = true;
  });
  ASSERT_TRUE(Eventually([&] { return st_->Waiting(Lane::kUrgent) == 1; }));
  gate.PassOne();
  // The prune's next commit is held: the urgent call must get through before it.
  EXPECT_TRUE(Eventually([&] { return urgentDone.load(); }, 20000ms))
      << "the urgent call waited for the whole prune";
  EXPECT_FALSE(pruneDone.load()) << "the prune ran as one transaction";
  gate.Open();
  urgent.join();
  prune.join();
  EXPECT_TRUE(pruneDone.load());
  auto left = st_->ExecGet("rq-10000");
  ASSERT_TRUE(left.has_value());
  EXPECT_FALSE(left->has_value());
}

// A read under way (here the uploader's walk, held in the middle) holds up no write.
TEST_F(StallTest, ReadsDoNotHoldUpWrites) {
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(st_->EnqueueEvent("A", 0,
                                  proto::Event{.EventID = "e" + std::to_string(i),
                                               .Body = Bytes(std::string(64 << 10, 'b'))}));
  }
  ASSERT_TRUE(st_->Checkpoint());
  ThreadGate gate(vfs_, PowerCutVFS::Op::Read, false);
  std::atomic<bool> peeked{false}, armed{false};
  std::thread reader([&] {
    // The walk begins only once the gate holds this thread's reads.
    while (!armed.load()) std::this_thread::yield();
    auto got = st_->PeekEvents("A", 16);
    // It reads the queue as it stood when it began, or as it stands after the late
    // intake: either way, in full.
    EXPECT_TRUE(got.has_value() && (got->size() == 4 || got->size() == 5));
    peeked = true;
  });
  gate.Arm(reader.get_id());
  armed = true;
  ASSERT_TRUE(gate.WaitHeld(1)) << "the walk never read";
  EXPECT_TRUE(st_->ExecBegin({.RequestID = "door"}, FromUnixMillis(20)).has_value());
  EXPECT_TRUE(st_->EnqueueEvent("A", 0, proto::Event{.EventID = "late"}).has_value());
  EXPECT_TRUE(st_->SaveConfig(proto::Config{.ConfigVersion = 4}).has_value());
  EXPECT_FALSE(peeked.load()) << "the walk was not held";
  gate.Open();
  reader.join();
  EXPECT_EQ(st_->EventStats()->Count, 5);
  EXPECT_EQ((*st_->Config())->ConfigVersion, 4);
}

// The uploader's walk passes over events of other agent keys by their first bytes: a
// backlog of large orphans costs it next to nothing, and what it returns is unchanged.
TEST_F(StallTest, PeekReadsOnlyTheHeadOfOtherKeysEvents) {
  const std::string body(256 << 10, 'o');
  for (int i = 0; i < 40; ++i) {
    ASSERT_TRUE(st_->EnqueueEvent(
        i % 2 ? "old-2" : "older", 0,
        proto::Event{.EventID = "orphan" + std::to_string(i), .Body = Bytes(body)}));
  }
  // A key that needs escapes is read whole and judged by the decoder.
  ASSERT_TRUE(st_->EnqueueEvent("A\"", 0, proto::Event{.EventID = "quoted", .Body = Bytes("q")}));
  ASSERT_TRUE(st_->EnqueueEvent("A", 0, proto::Event{.EventID = "mine1", .Body = Bytes("x")}));
  ASSERT_TRUE(st_->EnqueueEvent("A", 0, proto::Event{.EventID = "mine2", .Body = Bytes("y")}));
  Reopen();  // a cold cache: every page the walk needs is read through the VFS
  const uint64_t before = vfs_.stats().readBytes;
  auto got = st_->PeekEvents("A", 16);
  const uint64_t read = vfs_.stats().readBytes - before;
  ASSERT_TRUE(got.has_value()) << got.error().message();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].Event.EventID, "mine1");
  EXPECT_EQ((*got)[1].Event.Body, Bytes("y"));
  EXPECT_LT(read, 2u << 20) << "the walk read the orphans' bodies (" << read << " bytes)";
  auto others = st_->PeekEvents("old-2", 100);
  ASSERT_TRUE(others.has_value());
  ASSERT_EQ(others->size(), 20u);
  EXPECT_EQ((*others)[0].Event.Body, Bytes(body));
}

}  // namespace
}  // namespace edge::store::testing
