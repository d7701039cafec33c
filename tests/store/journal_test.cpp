// The execution journal: at most one execution per request id, recovery after a crash,
// and pruning by age.
#include <latch>
#include <thread>

#include "base/clock.h"
#include "store/store.h"
#include "store_fixture.h"

namespace edge::store::testing {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;

// Runs the store's exec methods with invented timestamps and checks the outcome both through the
// store and as the raw bytes kept under the "exec" table. An entry starts as "executing";
// ExecFinish turns it into "completed", and RecoverExecuting turns one left over into "unknown".
// PruneExec removes entries in those two settled states once they are old enough. The fixture's
// helpers drive these steps on the shared handle st_. Raw access happens between closing that
// handle and opening a new one, so nothing taken from the old store may be used afterwards.
class JournalTest : public StoreTest {
 protected:
  // The fixed device 7 and the operation id derived from the request id let later checks tell that
  // an entry kept its own fields. A failed ASSERT here returns from this helper alone; the calling
  // test carries on.
  void Begin(const std::string& id, int64_t atMs) {
    auto r = st_->ExecBegin({.RequestID = id, .OperationID = "op-" + id, .DeviceID = 7},
                            FromUnixMillis(atMs));
    ASSERT_TRUE(r.has_value()) << r.error().message();
  }
  void Finish(const std::string& id, int64_t atMs) {
    auto r = st_->ExecFinish(id, Reply(id), FromUnixMillis(atMs));
    ASSERT_TRUE(r.has_value()) << r.error().message();
  }
  // The body is binary on purpose: five characters of text, a zero byte and 0xff. The explicit
  // length 7 keeps the zero byte from ending the string early.
  static proto::HTTPResponse Reply(const std::string& id) {
    return {.RequestID = id,
            .SessionID = "s1",
            .Status = 200,
            .Header = {{"Content-Type", {"application/xml"}}},
            .Body = Bytes(std::string("<ok/>\0\xff", 7))};
  }
  // Returns nothing both for a missing entry and for a failed read, but a failed read also fails
  // the test. EXPECT is used because ASSERT cannot return from a function that yields a value.
  // Tests that expect a read error call ExecGet directly.
  std::optional<ExecRecord> Get(const std::string& id) {
    auto r = st_->ExecGet(id);
    EXPECT_TRUE(r.has_value()) << r.error().message();
    return r ? *r : std::nullopt;
  }
  // Closes the store and hands a raw connection to f, then reopens.
  void Raw(const std::function<void(RawDB&)>& f) {
    ASSERT_TRUE(st_->Close().has_value());
    st_.reset();
    {
      // The inner scope destroys the raw connection before the store is opened again.
      RawDB raw(path_);
      f(raw);
    }
    st_ = MustOpen();
    ASSERT_NE(st_, nullptr);
  }
};

// After the finish, the state, time and reply must have changed while the operation and device
// from the begin remain. The reopening in between means the entry is read back by a fresh store.
TEST_F(JournalTest, BeginStoresExecutingAndFinishStoresTheReply) {
  Begin("r1", 1000);
  auto rec = Get("r1");
  ASSERT_TRUE(rec.has_value());
  EXPECT_EQ(rec->State, "executing");
  EXPECT_EQ(rec->UpdatedAt, 1000);
  EXPECT_FALSE(rec->Result.has_value());

  Finish("r1", 2500);
  Reopen();
  rec = Get("r1");
  ASSERT_TRUE(rec.has_value());
  EXPECT_EQ(rec->State, "completed");
  EXPECT_EQ(rec->OperationID, "op-r1");
  EXPECT_EQ(rec->DeviceID, 7u);
  EXPECT_EQ(rec->UpdatedAt, 2500);
  ASSERT_TRUE(rec->Result.has_value());
  EXPECT_EQ(rec->Result->Status, 200);
  EXPECT_EQ(rec->Result->Body, Reply("r1").Body);
  EXPECT_EQ(rec->Result->Header, Reply("r1").Header);
}

TEST_F(JournalTest, ExecutingEntryIsStoredWithoutResult) {
  Begin("r1", 1000);
  Raw([](RawDB& raw) {
    // The comparison is byte for byte, so it pins member order and spacing as well as the absence
    // of a "result" member while the call is executing.
    EXPECT_EQ(raw.Get("exec", "r1"), R"({"request_id":"r1","operation_id":"op-r1","device_id":7,)"
                                     R"("state":"executing","updated_at":1000})");
  });
}

TEST_F(JournalTest, MissingEntryIsNothing) { EXPECT_FALSE(Get("nope").has_value()); }

TEST_F(JournalTest, BeginOnAnyExistingValueFailsAndKeepsIt) {
  Begin("unknown", 1);
  // Recovery has to run before the other entries are begun, or "executing" would become unknown
  // too and that case would be lost.
  ASSERT_TRUE(st_->RecoverExecuting(FromUnixMillis(2)).has_value());
  Begin("completed", 1);
  Finish("completed", 2);
  Begin("executing", 1);
  Raw([](RawDB& raw) { raw.Put("exec", "damaged", "\x01garbage"); });

  for (const std::string id : {"unknown", "completed", "executing", "damaged"}) {
    SCOPED_TRACE(id);
    ASSERT_TRUE(st_->Close().has_value());
    std::optional<std::string> before;
    {
      RawDB raw(path_);
      before = raw.Get("exec", id);
    }
    st_ = MustOpen();
    // The attempt carries a different operation id, so an overwrite of the existing entry would
    // show in the bytes compared below.
    auto r = st_->ExecBegin({.RequestID = id, .OperationID = "other"}, FromUnixMillis(99));
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(Is(r.error(), ErrRecordExists));
    EXPECT_EQ(r.error().message(), "store: record exists");
    ASSERT_TRUE(st_->Close().has_value());
    {
      RawDB raw(path_);
      EXPECT_EQ(raw.Get("exec", id), before);
    }
    st_ = MustOpen();
  }
}

TEST_F(JournalTest, FinishWithoutBeginCreatesNothing) {
  auto r = st_->ExecFinish("ghost", Reply("ghost"), FromUnixMillis(5));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "store: exec ghost not begun");
  // Get also requires the lookup itself to succeed, so the refused finish must leave a plain
  // absence and not an unreadable entry.
  EXPECT_FALSE(Get("ghost").has_value());
}

TEST_F(JournalTest, EmptyRequestIDIsRefused) {
  auto r = st_->ExecBegin({.RequestID = ""}, FromUnixMillis(5));
  ASSERT_FALSE(r.has_value());
  // An empty id must not look like a duplicate: ErrRecordExists is reserved for a request that
  // already has a value.
  EXPECT_FALSE(Is(r.error(), ErrRecordExists));
  EXPECT_FALSE(Get("").has_value());
}

TEST_F(JournalTest, DamagedValueIsReportedAndNeverTouched) {
  Begin("ok", 1);
  // The value contains the word "executing" but lacks its closing brace and has text where the
  // time belongs, so it cannot be decoded.
  Raw([](RawDB& raw) { raw.Put("exec", "bad", R"({"state":"executing","updated_at":"x")"); });

  EXPECT_FALSE(st_->ExecGet("bad").has_value());
  auto fin = st_->ExecFinish("bad", Reply("bad"), FromUnixMillis(9));
  ASSERT_FALSE(fin.has_value());
  // The entry exists though it is unreadable, so the error must differ from the one for a request
  // that was never begun.
  EXPECT_EQ(fin.error().message().find("not begun"), std::string::npos);
  // One unreadable entry must not stop recovery of the others: the call succeeds and returns just
  // "ok".
  auto rec = st_->RecoverExecuting(FromUnixMillis(10));
  ASSERT_TRUE(rec.has_value()) << rec.error().message();
  ASSERT_EQ(rec->size(), 1u);
  EXPECT_EQ((*rec)[0].RequestID, "ok");
  auto pruned = st_->PruneExec(FromUnixMillis(1) + hours(1000));
  ASSERT_TRUE(pruned.has_value());
  EXPECT_EQ(*pruned, 1);  // "ok", now unknown; the damaged value stays
  Raw([](RawDB& raw) {
    EXPECT_EQ(raw.Get("exec", "bad"), R"({"state":"executing","updated_at":"x")");
  });
}

// Recovery judges every entry by what it decodes to, however the value is spelled: an
// entry reads "executing" through escapes or a differently cased member name, and the
// word elsewhere in a settled entry (a reply header) changes nothing.
TEST_F(JournalTest, RecoveryFindsExecutingEntriesHoweverTheyAreWritten) {
  // The state member is pasted in verbatim, so each case controls the exact spelling of both its
  // name and its value.
  auto entry = [](const std::string& id, const std::string& stateMember) {
    return R"({"request_id":")" + id + R"(","operation_id":"op","device_id":3,)" + stateMember +
           R"(,"updated_at":5})";
  };
  struct Case {
    std::string id;
    std::string value;
    bool settled;  // comes back from RecoverExecuting as "unknown"
  };
  // The length is a multiple of four, so this is valid base64 without padding; it decodes to
  // 225000 bytes.
  const std::string bigBody(300000, 'A');  // base64 text of a large reply
  // The letter prefixes make the list order equal the key order, which the comparison with the
  // recovered ids relies on. The escapes sit in raw strings, so the backslashes reach the database
  // for the JSON decoder to resolve. Member names match in any case, but the state value does not:
  // "Executing" is left alone.
  const std::vector<Case> cases = {
      {"a-plain", entry("a-plain", R"("state":"executing")"), true},
      {"b-escaped-letter", entry("b-escaped-letter", R"("state":"\u0065xecuting")"), true},
      {"c-escaped-all", entry("c-escaped-all", R"("state":"\u0065\u0078\u0065cuting")"), true},
      {"d-upper-name", entry("d-upper-name", R"("STATE":"executing")"), true},
      {"e-other-case-word", entry("e-other-case-word", R"("state":"Executing")"), false},
      {"f-word-in-reply",
       entry("f-word-in-reply",
             R"("state":"completed","result":{"request_id":"f","session_id":"s","status":200,)"
             R"("header":{"X-Note":["executing"]}})"),
       false},
      {"g-large-reply",
       entry("g-large-reply", R"("state":"completed","result":{"request_id":"g","session_id":"s",)"
                              R"("status":200,"body":")" +
                                  bigBody + R"("})"),
       false},
      {"h-unknown", entry("h-unknown", R"("state":"unknown")"), false},
      {"i-damaged", R"({"request_id":"i","state":"executing","device_id":-1})", false},
  };
  Raw([&](RawDB& raw) {  // stored against key order: the result still comes in key order
    for (auto c = cases.rbegin(); c != cases.rend(); ++c) raw.Put("exec", c->id, c->value);
  });

  auto rec = st_->RecoverExecuting(FromUnixMillis(900));
  ASSERT_TRUE(rec.has_value()) << rec.error().message();
  std::vector<std::string> got;
  for (const auto& r : *rec) got.push_back(r.RequestID);
  std::vector<std::string> want;
  for (const auto& c : cases) {
    if (c.settled) want.push_back(c.id);
  }
  EXPECT_EQ(got, want);  // in key order
  for (const auto& c : cases) {
    if (!c.settled) continue;
    auto e = Get(c.id);
    ASSERT_TRUE(e.has_value()) << c.id;
    EXPECT_EQ(e->State, "unknown") << c.id;
    EXPECT_EQ(e->UpdatedAt, 900) << c.id;
  }
  Raw([&](RawDB& raw) {
    for (const auto& c : cases) {
      if (!c.settled) {
        // Comparing the raw text catches an entry that was decoded and written back with the same
        // meaning but another spelling.
        EXPECT_EQ(raw.Get("exec", c.id), c.value) << c.id << " was rewritten";
      }
    }
  });
}

TEST_F(JournalTest, EmptyJournal) {
  auto rec = st_->RecoverExecuting(FromUnixMillis(1));
  ASSERT_TRUE(rec.has_value());
  EXPECT_TRUE(rec->empty());
  auto n = st_->PruneExec(FromUnixMillis(1) + hours(1));
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 0);
}

// The entries lie at the cutoff and one millisecond to either side, plus an executing one stamped
// 1 that must survive despite its age.
TEST_F(JournalTest, PruneDeletesSettledEntriesStrictlyOlderThanTheCutoff) {
  const int64_t cut = 10'000'000;
  struct Case {
    std::string id;
    std::string state;  // "executing", "completed" or "unknown"
    int64_t updatedAt;
    bool kept;
  };
  const std::vector<Case> cases = {
      {"completed-at-cutoff", "completed", cut, true},
      {"completed-1ms-older", "completed", cut - 1, false},
      {"unknown-at-cutoff", "unknown", cut, true},
      {"unknown-1ms-older", "unknown", cut - 1, false},
      {"executing-ancient", "executing", 1, true},
      {"completed-newer", "completed", cut + 1, true},
  };
  for (const auto& c : cases) {
    // Just the future unknown entries exist when recovery runs; the executing and completed ones
    // are created later so that it cannot change them.
    if (c.state == "unknown") Begin(c.id, 0);
  }
  ASSERT_TRUE(st_->RecoverExecuting(FromUnixMillis(cut)).has_value());
  // RecoverExecuting stamped the unknown ones at the cutoff; move the older one back.
  for (const auto& c : cases) {
    if (c.state == "unknown" && c.updatedAt != cut) {
      Raw([&](RawDB& raw) {
        raw.Put("exec", c.id,
                R"({"request_id":")" + c.id + R"(","operation_id":"","device_id":0,)" +
                    R"("state":"unknown","updated_at":)" + std::to_string(c.updatedAt) + "}");
      });
    }
    if (c.state == "executing") Begin(c.id, c.updatedAt);
    if (c.state == "completed") {
      Begin(c.id, 0);
      Finish(c.id, c.updatedAt);
    }
  }
  for (int pass = 0; pass < 3; ++pass) {
    auto n = st_->PruneExec(FromUnixMillis(cut));
    ASSERT_TRUE(n.has_value()) << n.error().message();
    // The first pass removes the two entries stamped one millisecond before the cutoff; the
    // repeats must find nothing more.
    EXPECT_EQ(*n, pass == 0 ? 2 : 0);
  }
  for (const auto& c : cases) {
    EXPECT_EQ(Get(c.id).has_value(), c.kept) << c.id;
  }
}

TEST_F(JournalTest, InterruptedCallBecomesUnknownAtRestartAndAgesFromThere) {
  Begin("a", 1000);
  Begin("b", 1000);
  Begin("done", 1000);
  Finish("done", 1500);
  // The cutoff is 86401000, well past all three entries, so age alone would have removed "a" and
  // "b" as well.
  auto early = st_->PruneExec(FromUnixMillis(1000) + hours(24));
  ASSERT_TRUE(early.has_value());
  EXPECT_EQ(*early, 1);  // only "done"; calls in progress are never pruned
  Reopen();

  const int64_t restart = 50'000'000;
  auto rec = st_->RecoverExecuting(FromUnixMillis(restart));
  ASSERT_TRUE(rec.has_value()) << rec.error().message();
  ASSERT_EQ(rec->size(), 2u);
  EXPECT_EQ((*rec)[0].RequestID, "a");  // key order
  EXPECT_EQ((*rec)[1].RequestID, "b");
  for (const auto& r : *rec) {
    EXPECT_EQ(r.State, "unknown");
    EXPECT_EQ(r.UpdatedAt, restart);
    EXPECT_EQ(r.OperationID, "op-" + r.RequestID);
  }
  // A second recovery must neither return the entries again nor restamp them: with restart + 5 as
  // their time, the last prune below would delete nothing.
  auto again = st_->RecoverExecuting(FromUnixMillis(restart + 5));
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(again->empty());

  // Housekeeping prunes with "now minus one hour".
  auto n = st_->PruneExec(FromUnixMillis(restart + 3'600'000) - hours(1));
  ASSERT_TRUE(n.has_value());
  // The cutoff equals the restart time exactly, and entries at the cutoff stay. One millisecond
  // later both are older than it and go.
  EXPECT_EQ(*n, 0);
  n = st_->PruneExec(FromUnixMillis(restart + 3'600'001) - hours(1));
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 2);
  // The request can run again.
  Begin("a", restart + 3'600'002);
}

TEST_F(JournalTest, TwoWorkersBeginningTheSameRequestExactlyOneWins) {
  constexpr int kRounds = 40;
  for (int i = 0; i < kRounds; ++i) {
    const std::string id = "race-" + std::to_string(i);
    // Both threads wait here until the other has arrived, so the two begins overlap as closely as
    // possible. Each round uses a new id, since an earlier winner's entry would make both fail.
    std::latch start(2);
    Result<void> results[2];
    std::thread workers[2];
    for (int w = 0; w < 2; ++w) {
      workers[w] = std::thread([&, w] {
        start.arrive_and_wait();
        // Each worker writes its own slot of results, and the slots are read after both joins, so
        // no lock is needed. The device id, 1 or 2, marks whose entry was stored.
        results[w] = st_->ExecBegin({.RequestID = id, .DeviceID = static_cast<uint64_t>(w + 1)},
                                    FromUnixMillis(i));
      });
    }
    for (auto& t : workers) t.join();
    const int wins = results[0].has_value() + results[1].has_value();
    // This must stop the test on failure, because the next lines read an error from the loser,
    // which exists only if exactly one begin failed.
    ASSERT_EQ(wins, 1) << id;
    const int loser = results[0].has_value() ? 1 : 0;
    EXPECT_TRUE(Is(results[loser].error(), ErrRecordExists));
    auto rec = Get(id);
    ASSERT_TRUE(rec.has_value());
    // If worker 1 lost, worker 0 won with device 2 - 1 = 1; if worker 0 lost, the entry must hold
    // device 2.
    EXPECT_EQ(rec->DeviceID, static_cast<uint64_t>(2 - loser));  // the winner's entry
  }
}

}  // namespace
}  // namespace edge::store::testing
