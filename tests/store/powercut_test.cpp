// Power cuts: the store runs on a VFS that throws away every write not yet synced at a
// random moment (sometimes leaving a torn prefix of the write under way), and the file
// is then opened again, as after the machine came back. Every operation that returned
// success before the cut must be there, the in-flight one wholly or not at all, the
// counters must equal a full scan and SQLite's integrity check must pass. The one
// allowance: the deletion of an acknowledged event, which commits without a sync, may
// be undone until a later synced write of the same caller has been answered.
//
// EDGE_POWERCUT_CUTS sets the number of cuts: 30 by default, 200 for the full campaign
// (EDGE_POWERCUT_CUTS=200 build/tests/store_test --gtest_filter='PowerCut*');
// EDGE_POWERCUT_SEED varies the workload and the moments of the cuts.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "powercut_vfs.h"
#include "store/store.h"

namespace edge::store::testing {
namespace {

constexpr int64_t kT0 = 1766400000000;  // Unix milliseconds of the simulated clock's start

// Contents derived from the id, so a stored copy can be checked byte for byte.
std::string BodyFor(const std::string& id, size_t n) {
  std::string b;
  b.reserve(n);
  uint32_t x = static_cast<uint32_t>(std::hash<std::string>{}(id));
  while (b.size() < n) {
    x = x * 1664525u + 1013904223u;
    b.push_back(static_cast<char>(x >> 24));
  }
  return b;
}

// What the acknowledged operations say the store holds.
struct Model {
  struct Ev {
    std::string id;
    std::string agent;
    int64_t at = 0;
    size_t len = 0;
    // Deleted by an acknowledgement, whose commit does not wait for the disk: a cut may
    // bring it back until a later synced write of the same caller has been answered.
    bool gone = false;
  };
  struct Exec {
    std::string state;
    int64_t at = 0;
    size_t replyLen = 0;  // body length of the completed reply
  };
  std::vector<Ev> queue;  // in queue order
  std::map<std::string, Exec> journal;
};

// One operation: what it does on the store, and what it does to the model. Both give a
// number to compare (found or not, how many were pruned, 0 otherwise).
struct Op {
  std::string what;
  std::function<Result<int64_t>(Store&)> run;
  std::function<int64_t(Model&)> apply;
  // Whether its commit syncs the log, and so puts the deletions of acknowledgements
  // before it on disk: never (acknowledgements, or not known), always, or when the
  // number is above 0 (something was written).
  enum Syncs { kNever, kAlways, kIfAny } syncs = kNever;
};

// After an answered operation: what its sync made durable.
void Answered(Model& m, const Op& op, int64_t result) {
  if (op.syncs == Op::kAlways || (op.syncs == Op::kIfAny && result > 0)) {
    std::erase_if(m.queue, [](const Model::Ev& e) { return e.gone; });
  }
}

SystemTime At(int64_t ms) { return FromUnixMillis(ms); }

proto::HTTPResponse ReplyFor(const std::string& id, size_t n) {
  return {.RequestID = id, .SessionID = "s", .Status = 200, .Body = Bytes(BodyFor(id, n))};
}

class Workload {
 public:
  explicit Workload(uint32_t seed) : rng_(seed) {}
  // A workload of one of several concurrent callers: its ids begin with prefix and it
  // touches only its own entries (no pruning, which would reach those of others).
  Workload(uint32_t seed, std::string prefix) : rng_(seed), prefix_(std::move(prefix)) {}

  // The next operation at simulated time now, chosen against the model.
  Op Next(const Model& m, int64_t now) {
    const uint32_t pick = rng_() % 100;
    if (pick < 35) return enqueue(now);
    if (pick < 45) return remove(m);
    if (pick < 55) return acknowledge(m);
    if (pick < 70) return begin(now);
    if (pick < 82) {
      std::vector<std::string> open;
      for (const auto& [id, e] : m.journal) {
        if (e.state == kExecExecuting) open.push_back(id);
      }
      if (!open.empty()) return finish(open[rng_() % open.size()], now);
      return begin(now);
    }
    if (!prefix_.empty()) {
      if (pick < 97) return enqueue(now);
      return maintenance();
    }
    if (pick < 88) return pruneEvents(now);
    if (pick < 93) return pruneExec(now);
    return maintenance();
  }

  // The agent's first step after a start: "executing" entries become "unknown".
  static Op Recover(int64_t now) {
    return Op{"recover",
              [now](Store& st) -> Result<int64_t> {
                auto r = st.RecoverExecuting(At(now));
                if (!r) return Fail(r.error());
                return static_cast<int64_t>(r->size());
              },
              [now](Model& m) {
                int64_t n = 0;
                for (auto& [id, e] : m.journal) {
                  if (e.state == kExecExecuting) {
                    e.state = kExecUnknown;
                    e.at = now;
                    ++n;
                  }
                }
                return n;
              },
              Op::kIfAny};
  }

  const std::set<std::string>& begun() const { return begun_; }

 private:
  Op enqueue(int64_t now) {
    const std::string id = prefix_ + "ev" + std::to_string(++serial_);
    const std::string agent = rng_() % 3 == 0 ? "B" : "A";
    const size_t len = rng_() % 4 == 0 ? 5000 + rng_() % 35000 : rng_() % 1500;
    const int64_t at = now - static_cast<int64_t>(rng_() % 5000);
    return Op{"enqueue " + id,
              [=](Store& st) -> Result<int64_t> {
                proto::Event ev{.EventID = id,
                                .DeviceID = 7,
                                .ReceivedAt = at,
                                .SourceIP = "10.0.0.5",
                                .ContentType = "image/jpeg",
                                .Body = Bytes(BodyFor(id, len))};
                auto r = st.EnqueueEvent(agent, 0, ev);
                if (!r) return Fail(r.error());
                return int64_t{0};
              },
              [=](Model& m) {
                m.queue.push_back({id, agent, at, len});
                return int64_t{0};
              },
              Op::kAlways};
  }

  Op remove(const Model& m) {
    std::string id = prefix_ + "ev-none";
    if (!m.queue.empty() && rng_() % 10 != 0) id = m.queue[rng_() % m.queue.size()].id;
    return Op{
        "delete " + id,
        [=](Store& st) -> Result<int64_t> {
          auto r = st.DeleteEventByID(id);
          if (!r) return Fail(r.error());
          return int64_t{*r ? 1 : 0};
        },
        [=](Model& model) {
          return int64_t{
              std::erase_if(model.queue, [&](const auto& e) { return e.id == id && !e.gone; }) > 0
                  ? 1
                  : 0};
        },
        Op::kIfAny};
  }

  // The uploader's deletion of acknowledged events, a few at once (some already gone).
  Op acknowledge(const Model& m) {
    std::vector<std::string> ids;
    const size_t n = 1 + rng_() % 3;
    for (size_t i = 0; i < n; ++i) {
      ids.push_back(!m.queue.empty() && rng_() % 8 != 0 ? m.queue[rng_() % m.queue.size()].id
                                                        : prefix_ + "ev-none");
    }
    std::string what = "acknowledge";
    for (const auto& id : ids) what += " " + id;
    return Op{what,
              [=](Store& st) -> Result<int64_t> {
                auto r = st.DeleteEventsByID(ids);
                if (!r) return Fail(r.error());
                return static_cast<int64_t>(std::ranges::count(r->Found, true));
              },
              [=](Model& model) {
                int64_t found = 0;
                for (const auto& id : ids) {
                  for (auto& e : model.queue) {
                    if (e.id == id && !e.gone) {
                      e.gone = true;
                      ++found;
                    }
                  }
                }
                return found;
              }};
  }

  Op begin(int64_t now) {
    const std::string id = prefix_ + "rq" + std::to_string(++serial_);
    begun_.insert(id);
    return Op{"begin " + id,
              [=](Store& st) -> Result<int64_t> {
                ExecRecord rec{.RequestID = id, .OperationID = "op-" + id, .DeviceID = 7};
                auto r = st.ExecBegin(rec, At(now));
                if (!r) return Fail(r.error());
                return int64_t{0};
              },
              [=](Model& m) {
                m.journal[id] = Model::Exec{std::string(kExecExecuting), now, 0};
                return int64_t{0};
              },
              Op::kAlways};
  }

  Op finish(const std::string& id, int64_t now) {
    const size_t len = rng_() % 3 == 0 ? 6000 + rng_() % 20000 : rng_() % 800;
    return Op{"finish " + id,
              [=](Store& st) -> Result<int64_t> {
                auto r = st.ExecFinish(id, ReplyFor(id, len), At(now));
                if (!r) return Fail(r.error());
                return int64_t{0};
              },
              [=](Model& m) {
                m.journal[id] = Model::Exec{std::string(kExecCompleted), now, len};
                return int64_t{0};
              },
              Op::kAlways};
  }

  Op pruneEvents(int64_t now) {
    const int64_t cut = now - 20000 - static_cast<int64_t>(rng_() % 200000);
    const int64_t limit = rng_() % 2 == 0 ? 0 : 1 + rng_() % 6;
    return Op{"prune-events before " + std::to_string(cut) + " limit " + std::to_string(limit),
              [=](Store& st) -> Result<int64_t> { return st.PruneEvents(At(cut), limit); },
              [=](Model& m) {
                // From the oldest on while older than the cutoff, at most limit of them;
                // the acknowledged ones are not there to count.
                int64_t n = 0;
                std::set<size_t> doomed;
                for (size_t i = 0; i < m.queue.size(); ++i) {
                  if (m.queue[i].gone) continue;
                  if (m.queue[i].at >= cut || (limit > 0 && n >= limit)) break;
                  doomed.insert(i);
                  ++n;
                }
                size_t i = 0;
                std::erase_if(m.queue, [&](const Model::Ev&) { return doomed.contains(i++); });
                return n;
              },
              Op::kIfAny};
  }

  Op pruneExec(int64_t now) {
    const int64_t cut = now - static_cast<int64_t>(rng_() % 100000);
    return Op{"prune-journal before " + std::to_string(cut),
              [=](Store& st) -> Result<int64_t> { return st.PruneExec(At(cut)); },
              [=](Model& m) {
                return static_cast<int64_t>(std::erase_if(m.journal, [&](const auto& kv) {
                  return kv.second.state != kExecExecuting && kv.second.at < cut;
                }));
              },
              Op::kIfAny};
  }

  // Moves pages in the file itself (checkpoints, vacuum steps), which changes nothing a
  // caller can see, so tears also hit the database file and not only its log.
  Op maintenance() {
    if (rng_() % 2 == 0) {
      return Op{"checkpoint",
                [](Store& st) -> Result<int64_t> {
                  auto r = st.Checkpoint();
                  if (!r) return Fail(r.error());
                  return int64_t{0};
                },
                [](Model&) { return int64_t{0}; }};
    }
    return Op{"vacuum step",
              [](Store& st) -> Result<int64_t> {
                auto r = st.IncrementalVacuumStep(8);
                if (!r) return Fail(r.error());
                return int64_t{0};
              },
              [](Model&) { return int64_t{0}; }};
  }

  std::mt19937 rng_;
  std::string prefix_;
  uint64_t serial_ = 0;
  std::set<std::string> begun_;
};

// What the reopened store holds.
struct Seen {
  std::vector<QueuedEvent> events;
  std::map<std::string, std::optional<ExecRecord>> journal;  // every id ever begun
  int64_t count = 0;
};

Result<Seen> Look(Store& st, const std::set<std::string>& begun) {
  Seen s;
  auto ev = st.PeekEvents("", 1 << 30);
  if (!ev) return Fail(ev.error());
  s.events = std::move(*ev);
  for (const auto& id : begun) {
    auto e = st.ExecGet(id);
    if (!e) return Fail(e.error());
    s.journal[id] = std::move(*e);
  }
  auto stats = st.EventStats();
  if (!stats) return Fail(stats.error());
  s.count = stats->Count;
  return s;
}

// Entries in which the store differs from the model; each is described in `why`.
int Differences(const Model& m, const Seen& s, std::vector<std::string>* why) {
  int bad = 0;
  auto note = [&](std::string w) {
    ++bad;
    if (why != nullptr) why->push_back(std::move(w));
  };
  std::map<std::string, const QueuedEvent*> byID;
  std::vector<std::string> seenOrder;
  for (const auto& q : s.events) {
    byID[q.Event.EventID] = &q;
    seenOrder.push_back(q.Event.EventID);
  }
  std::vector<std::string> modelOrder;
  std::set<std::string> inModel;
  for (const auto& e : m.queue) {
    inModel.insert(e.id);
    auto it = byID.find(e.id);
    if (it == byID.end()) {
      if (!e.gone) note("event " + e.id + " missing");
      continue;
    }
    modelOrder.push_back(e.id);
    const QueuedEvent& q = *it->second;
    if (q.AgentKey != e.agent || q.Event.ReceivedAt != e.at ||
        q.Event.Body != BodyFor(e.id, e.len)) {
      note("event " + e.id + " differs");
    }
  }
  for (const auto& id : seenOrder) {
    if (!inModel.contains(id)) note("event " + id + " present but deleted");
  }
  if (bad == 0 && seenOrder != modelOrder) note("queue order differs");
  if (s.count != static_cast<int64_t>(modelOrder.size())) {
    note("count " + std::to_string(s.count) + " != " + std::to_string(modelOrder.size()));
  }
  for (const auto& [id, rec] : s.journal) {
    auto it = m.journal.find(id);
    if (it == m.journal.end()) {
      if (rec) note("journal " + id + " present but never begun or pruned");
      continue;
    }
    if (!rec) {
      note("journal " + id + " missing");
      continue;
    }
    const Model::Exec& e = it->second;
    bool same = rec->State == e.state && rec->UpdatedAt == e.at && rec->OperationID == "op-" + id;
    if (e.state == kExecCompleted) {
      same = same && rec->Result && rec->Result->Body == BodyFor(id, e.replyLen);
    }
    if (!same) note("journal " + id + " differs (state " + rec->State + ")");
  }
  return bad;
}

// Once the model matches what the reopened store holds: an acknowledged event that came
// back is queued again (the uploader sends it once more); one that did not is gone.
// Returns how many came back.
int64_t Reconcile(Model& m, const Seen& s) {
  std::set<std::string> present;
  for (const auto& q : s.events) present.insert(q.Event.EventID);
  std::erase_if(m.queue, [&](const Model::Ev& e) { return e.gone && !present.contains(e.id); });
  int64_t back = 0;
  for (auto& e : m.queue) {
    back += e.gone ? 1 : 0;
    e.gone = false;
  }
  return back;
}

// SQLite's full integrity check on a connection of its own. It leaves the log in place
// (no checkpoint at close), so the store then recovers from the same files.
std::string IntegrityCheck(const std::string& path) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    std::string e = db != nullptr ? sqlite3_errmsg(db) : "open failed";
    sqlite3_close(db);
    return e;
  }
  sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  std::string out;
  sqlite3_exec(db, "PRAGMA locking_mode=EXCLUSIVE", nullptr, nullptr, nullptr);
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &s, nullptr) == SQLITE_OK) {
    while (sqlite3_step(s) == SQLITE_ROW) {
      if (!out.empty()) out += "; ";
      out += reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
    }
  } else {
    out = sqlite3_errmsg(db);
  }
  sqlite3_finalize(s);
  sqlite3_close(db);
  return out;
}

// EDGE_POWERCUT_CUTS sets the number of cuts; without it, `byDefault`.
int CutsWanted(int byDefault = 30) {
  const char* v = std::getenv("EDGE_POWERCUT_CUTS");
  if (v == nullptr || *v == '\0') return byDefault;
  return std::max(1, std::atoi(v));
}

// Cuts the concurrent-callers test makes by default. Sixteen callers under ThreadSanitizer
// cost some 2 s of CPU a cut (25 times the plain build), under AddressSanitizer 0.7 s: the
// sanitizer builds look for races and memory faults in the shared commits with fewer
// cuts, and the plain build makes the full 30 that check what survives them.
#if defined(__SANITIZE_THREAD__)
constexpr int kConcurrentCuts = 10;
#elif defined(__SANITIZE_ADDRESS__)
constexpr int kConcurrentCuts = 15;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr int kConcurrentCuts = 10;
#elif __has_feature(address_sanitizer)
constexpr int kConcurrentCuts = 15;
#else
constexpr int kConcurrentCuts = 30;
#endif
#else
constexpr int kConcurrentCuts = 30;
#endif

// EDGE_POWERCUT_SEED picks another workload and other cut points (the same ones every
// run by default, so that a failure repeats).
uint32_t Seed() {
  const char* v = std::getenv("EDGE_POWERCUT_SEED");
  if (v == nullptr || *v == '\0') return 20261222;
  return static_cast<uint32_t>(std::strtoul(v, nullptr, 10));
}

class PowerCut : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("edge-powercut-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

TEST_F(PowerCut, EveryAcknowledgedOperationSurvives) {
  const int cuts = CutsWanted();
  const std::string path = (dir_ / "state.db").string();
  PowerCutVFS vfs;
  const uint32_t seed = Seed();
  Workload work(seed);
  std::mt19937 rng(seed ^ 0x9e3779b9u);
  Model model;
  int64_t now = kT0;
  int64_t acknowledged = 0, compared = 0, landed = 0, lost = 0, returned = 0;
  std::map<std::string, int> cutIn;  // kind of operation under way at each cut

  auto st = Open(path);
  ASSERT_TRUE(st.has_value()) << st.error().message();
  for (int cut = 0; cut < cuts; ++cut) {
    const bool tear = rng() % 2 == 0;
    vfs.ArmCut(1 + rng() % 1200, tear, rng());
    // Operations until the power goes. The one under way then usually fails; it may also
    // succeed, when its commit was on disk before the cut (an automatic checkpoint after
    // the commit meets the cut), and then it counts as acknowledged.
    std::optional<Op> inflight;
    std::string during;
    for (int i = 0; i < 20000 && !vfs.Dead(); ++i) {
      now += 1000;
      Op op = work.Next(model, now);
      auto r = op.run(**st);
      during = op.what;
      if (!r) {
        ASSERT_TRUE(vfs.Dead()) << op.what << " failed with power on: " << r.error().message();
        inflight = std::move(op);
        break;
      }
      const int64_t want = op.apply(model);
      ASSERT_EQ(*r, want) << op.what;
      Answered(model, op, want);
      ++acknowledged;
    }
    ASSERT_TRUE(vfs.Dead()) << "the cut never came";
    ++cutIn[during.substr(0, during.find(' '))];

    // The machine comes back.
    st->reset();
    vfs.Reboot();
    const std::string integrity = IntegrityCheck(path);
    ASSERT_EQ(integrity, "ok") << "after cut " << cut << " during " << during;
    st = Open(path);
    ASSERT_TRUE(st.has_value()) << "after cut " << cut << ": " << st.error().message();
    auto verified = (*st)->Verify();
    ASSERT_TRUE(verified.has_value())
        << "after cut " << cut << " during " << during << ": " << verified.error().message();

    auto seen = Look(**st, work.begun());
    ASSERT_TRUE(seen.has_value()) << seen.error().message();
    compared += static_cast<int64_t>(model.queue.size() + seen->journal.size());
    Model with = model;
    if (inflight) (void)inflight->apply(with);
    if (Differences(model, *seen, nullptr) == 0) {
      // The operation under way did not land.
    } else if (Differences(with, *seen, nullptr) == 0) {
      model = std::move(with);
      ++landed;
    } else {
      std::vector<std::string> why;
      lost += Differences(model, *seen, &why);
      std::string text;
      for (const auto& w : why) text += "\n  " + w;
      FAIL() << "after cut " << cut << " during " << during
             << ", the store differs from what was acknowledged:" << text;
    }
    returned += Reconcile(model, *seen);

    now += 1000;
    Op recover = Workload::Recover(now);
    auto r = recover.run(**st);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    ASSERT_EQ(*r, recover.apply(model));
    ++acknowledged;
  }
  ASSERT_TRUE((*st)->Verify().has_value());
  st->reset();

  const auto s = vfs.stats();
  std::string kinds;
  for (const auto& [kind, n] : cutIn) kinds += " " + kind + "=" + std::to_string(n);
  std::printf(
      "power cuts: %d (seed %u, torn writes %lld)\n"
      "cut during:%s\n"
      "operations acknowledged before a cut: %lld, in-flight operations that landed: %lld\n"
      "entries compared after reopening: %lld, operations lost: %lld\n"
      "acknowledged events queued again by a cut before their sync: %lld\n"
      "writes %llu, syncs %llu, unsynced changes discarded %llu\n",
      cuts, seed, static_cast<long long>(s.tornWrites), kinds.c_str(),
      static_cast<long long>(acknowledged), static_cast<long long>(landed),
      static_cast<long long>(compared), static_cast<long long>(lost),
      static_cast<long long>(returned), static_cast<unsigned long long>(s.writes),
      static_cast<unsigned long long>(s.syncs), static_cast<unsigned long long>(s.lostChanges));
  EXPECT_EQ(lost, 0);
  EXPECT_EQ(static_cast<int>(s.cuts), cuts);
}

// The part of what the reopened store holds that belongs to the caller with this prefix.
Seen Only(const Seen& all, const std::string& prefix) {
  Seen s;
  for (const auto& q : all.events) {
    if (q.Event.EventID.starts_with(prefix)) s.events.push_back(q);
  }
  for (const auto& [id, rec] : all.journal) {
    if (id.starts_with(prefix)) s.journal[id] = rec;
  }
  s.count = static_cast<int64_t>(s.events.size());
  return s;
}

// Many callers at once, so that their writes share commits: each caller works on its
// own entries and keeps its own model; a cut may catch each one with an operation under
// way, and every answered one must be found after the reopen.
TEST_F(PowerCut, ConcurrentCallersInSharedCommitsLoseNothingAnswered) {
  constexpr int kCallers = 16;
  const int cuts = CutsWanted(kConcurrentCuts);
  const std::string path = (dir_ / "state.db").string();
  PowerCutVFS vfs;
  const uint32_t seed = Seed();
  std::mt19937 rng(seed ^ 0x5bd1e995u);
  struct Caller {
    std::string prefix;
    Workload work;
    Model model;
    int64_t now = kT0;
    std::optional<Op> inflight{};
    std::string failure{};  // an error with the power on, or a wrong result
    int64_t acknowledged = 0;
  };
  std::vector<std::unique_ptr<Caller>> callers;
  for (int i = 0; i < kCallers; ++i) {
    const std::string prefix = "c" + std::to_string(i) + "-";
    callers.push_back(std::make_unique<Caller>(Caller{prefix, Workload(seed + i, prefix), {}}));
  }
  int64_t acknowledged = 0, landed = 0, lost = 0, compared = 0;
  int64_t commits = 0, calls = 0, largest = 0;
  auto addWrites = [&](const Store& st) {
    const WriteStats w = st.Writes();
    commits += w.Commits;
    calls += w.Calls;
    largest = std::max(largest, w.LargestGroup);
  };

  auto st = Open(path);
  ASSERT_TRUE(st.has_value()) << st.error().message();
  for (int cut = 0; cut < cuts; ++cut) {
    vfs.ArmCut(1 + rng() % 3000, rng() % 2 == 0, rng());
    std::vector<std::thread> threads;
    for (auto& c : callers) {
      threads.emplace_back([&vfs, &store = **st, &c = *c] {
        c.inflight.reset();
        for (int i = 0; i < 4000 && !vfs.Dead(); ++i) {
          c.now += 1000;
          Op op = c.work.Next(c.model, c.now);
          auto r = op.run(store);
          if (!r) {
            if (!vfs.Dead()) c.failure = op.what + " failed with power on: " + r.error().message();
            c.inflight = std::move(op);
            return;
          }
          const int64_t want = op.apply(c.model);
          if (*r != want) {
            c.failure = op.what + " gave " + std::to_string(*r);
            return;
          }
          Answered(c.model, op, want);
          ++c.acknowledged;
        }
      });
    }
    for (auto& t : threads) t.join();
    for (auto& c : callers) ASSERT_EQ(c->failure, "") << c->prefix;
    ASSERT_TRUE(vfs.Dead()) << "the cut never came";
    addWrites(**st);

    st->reset();
    vfs.Reboot();
    const std::string integrity = IntegrityCheck(path);
    ASSERT_EQ(integrity, "ok") << "after cut " << cut;
    st = Open(path);
    ASSERT_TRUE(st.has_value()) << "after cut " << cut << ": " << st.error().message();
    auto verified = (*st)->Verify();
    ASSERT_TRUE(verified.has_value()) << "after cut " << cut << ": " << verified.error().message();

    std::set<std::string> begun;
    for (auto& c : callers) begun.insert(c->work.begun().begin(), c->work.begun().end());
    auto seen = Look(**st, begun);
    ASSERT_TRUE(seen.has_value()) << seen.error().message();
    int64_t queued = 0;
    for (auto& c : callers) {
      const Seen mine = Only(*seen, c->prefix);
      compared += static_cast<int64_t>(mine.events.size() + mine.journal.size());
      Model with = c->model;
      if (c->inflight) (void)c->inflight->apply(with);
      if (Differences(c->model, mine, nullptr) == 0) {
        // Its operation under way did not land.
      } else if (Differences(with, mine, nullptr) == 0) {
        c->model = std::move(with);
        ++landed;
      } else {
        std::vector<std::string> why;
        lost += Differences(c->model, mine, &why);
        std::string text;
        for (const auto& w : why) text += "\n  " + w;
        ADD_FAILURE() << "after cut " << cut << ", " << c->prefix
                      << " differs from what it was answered:" << text;
      }
      Reconcile(c->model, mine);
      queued += static_cast<int64_t>(c->model.queue.size());
    }
    ASSERT_EQ(lost, 0);
    ASSERT_EQ(seen->count, queued);

    // The agent's first step after a start, applied to every caller's model.
    int64_t now = kT0;
    for (auto& c : callers) now = std::max(now, c->now);
    now += 1000;
    auto recovered = (*st)->RecoverExecuting(At(now));
    ASSERT_TRUE(recovered.has_value()) << recovered.error().message();
    int64_t want = 0;
    for (auto& c : callers) want += Workload::Recover(now).apply(c->model);
    ASSERT_EQ(static_cast<int64_t>(recovered->size()), want);
  }
  ASSERT_TRUE((*st)->Verify().has_value());
  addWrites(**st);
  st->reset();
  for (auto& c : callers) acknowledged += c->acknowledged;

  std::printf(
      "power cuts with %d concurrent callers: %d (seed %u)\n"
      "operations answered before a cut: %lld, in-flight operations that landed: %lld\n"
      "entries compared after reopening: %lld, operations lost: %lld\n"
      "shared commits: %lld carrying %lld calls (%.1f per commit, largest %lld)\n",
      kCallers, cuts, seed, static_cast<long long>(acknowledged), static_cast<long long>(landed),
      static_cast<long long>(compared), static_cast<long long>(lost),
      static_cast<long long>(commits), static_cast<long long>(calls),
      commits > 0 ? static_cast<double>(calls) / static_cast<double>(commits) : 0.0,
      static_cast<long long>(largest));
  EXPECT_EQ(lost, 0);
  EXPECT_EQ(static_cast<int>(vfs.stats().cuts), cuts);
  // The campaign is about shared commits: most of them must carry several calls.
  EXPECT_GE(largest, 4);
  EXPECT_GT(calls, commits * 3 / 2) << "too few calls shared a commit to test anything";
}

// The model itself: what was synced survives a cut, what was not is gone, and a torn
// write leaves a prefix of itself over the old bytes.
TEST_F(PowerCut, TheVFSKeepsOnlyWhatWasSynced) {
  PowerCutVFS vfs;
  sqlite3_vfs* v = sqlite3_vfs_find(nullptr);
  ASSERT_STREQ(v->zName, "edge-powercut");
  const std::string path = (dir_ / "plain.bin").string();
  std::vector<char> mem(v->szOsFile);
  auto* f = reinterpret_cast<sqlite3_file*>(mem.data());
  auto openFile = [&] {
    int out = 0;
    ASSERT_EQ(v->xOpen(v, path.c_str(), f,
                       SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_MAIN_DB, &out),
              SQLITE_OK);
  };
  auto readAll = [&](sqlite3_int64 n) {
    std::string b(n, '?');
    (void)f->pMethods->xRead(f, b.data(), static_cast<int>(n), 0);
    return b;
  };
  auto size = [&] {
    sqlite3_int64 n = -1;
    f->pMethods->xFileSize(f, &n);
    return n;
  };

  openFile();
  const std::string a(4096, 'a'), b(4096, 'b');
  ASSERT_EQ(f->pMethods->xWrite(f, a.data(), 4096, 0), SQLITE_OK);
  ASSERT_EQ(f->pMethods->xSync(f, SQLITE_SYNC_FULL), SQLITE_OK);
  ASSERT_EQ(f->pMethods->xWrite(f, b.data(), 4096, 0), SQLITE_OK);
  ASSERT_EQ(f->pMethods->xWrite(f, b.data(), 4096, 4096), SQLITE_OK);
  EXPECT_EQ(size(), 8192);
  EXPECT_EQ(readAll(8192), b + b) << "the process sees its unsynced writes";
  vfs.CutNow();
  EXPECT_EQ(f->pMethods->xWrite(f, b.data(), 1, 0), SQLITE_IOERR_WRITE);
  EXPECT_EQ(f->pMethods->xSync(f, 0), SQLITE_IOERR_FSYNC);
  f->pMethods->xClose(f);
  vfs.Reboot();
  openFile();
  EXPECT_EQ(size(), 4096);
  EXPECT_EQ(readAll(4096), a);

  vfs.ArmCut(1, true, 7);
  EXPECT_EQ(f->pMethods->xWrite(f, b.data(), 4096, 0), SQLITE_IOERR_WRITE);
  f->pMethods->xClose(f);
  vfs.Reboot();
  openFile();
  const std::string after = readAll(4096);
  const size_t prefix = after.find('a');
  ASSERT_NE(prefix, std::string::npos) << "the whole write landed";
  EXPECT_GT(prefix, 0u) << "nothing of the torn write landed";
  EXPECT_EQ(after, std::string(prefix, 'b') + std::string(4096 - prefix, 'a'));
  EXPECT_EQ(vfs.stats().tornWrites, 1u);
  f->pMethods->xClose(f);
}

}  // namespace
}  // namespace edge::store::testing
