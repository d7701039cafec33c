// The event queue: order, the count limit, the index and counters, pruning, damaged
// records and the one-time rebuild.
#include <algorithm>
#include <filesystem>
#include <limits>
#include <map>
#include <thread>
#include <tuple>

#include "base/clock.h"
#include "base/json.h"
#include "store/store.h"
#include "store_fixture.h"

namespace edge::store::testing {
namespace {

proto::Event Ev(const std::string& id, int64_t receivedAt = 1000, std::string body = "b") {
  return {.EventID = id,
          .DeviceID = 7,
          .ConfigVersion = 3,
          .ReceivedAt = receivedAt,
          .SourceIP = "10.0.0.5",
          .ContentType = "application/json",
          .Body = Bytes(std::move(body))};
}

// What a record adds to the byte counter: the length of its JSON form.
int64_t JsonLength(const std::string& agent, const proto::Event& ev) {
  auto json = json::Marshal(storedEvent{.AgentKey = agent, .Event = ev});
  EXPECT_TRUE(json.has_value());
  return json ? static_cast<int64_t>(json->size()) : -1;
}

class QueueTest : public StoreTest {
 protected:
  void Enqueue(const std::string& agent, const proto::Event& ev, int64_t limit = 0) {
    auto r = st_->EnqueueEvent(agent, limit, ev);
    ASSERT_TRUE(r.has_value()) << r.error().message();
  }
  std::vector<QueuedEvent> Peek(const std::string& agent, int64_t limit) {
    auto r = st_->PeekEvents(agent, limit);
    EXPECT_TRUE(r.has_value()) << r.error().message();
    return r ? *r : std::vector<QueuedEvent>();
  }
  std::vector<std::string> Ids(const std::string& agent = "", int64_t limit = 1000) {
    std::vector<std::string> out;
    for (const auto& q : Peek(agent, limit)) out.push_back(q.Event.EventID);
    return out;
  }
  QueueStats Stats() {
    auto r = st_->EventStats();
    EXPECT_TRUE(r.has_value()) << r.error().message();
    return r ? *r : QueueStats{-1, -1};
  }
  int64_t Orphans(const std::string& agent) {
    auto r = st_->OrphanEvents(agent);
    EXPECT_TRUE(r.has_value()) << r.error().message();
    return r ? *r : -1;
  }
  void ExpectConsistent() {
    auto r = st_->Verify();
    EXPECT_TRUE(r.has_value()) << r.error().message();
  }
  // Closes the store and hands a raw connection to f, then reopens.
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
};

TEST_F(QueueTest, EmptyQueue) {
  EXPECT_EQ(Stats().Count, 0);
  EXPECT_EQ(Stats().Bytes, 0);
  EXPECT_EQ(Orphans("A"), 0);
  EXPECT_TRUE(Peek("", 16).empty());
  Raw([](RawDB& raw) { EXPECT_TRUE(raw.All("event_stat").empty()); });
}

TEST_F(QueueTest, RecordKeyAndCountersAreStoredAsSpecified) {
  Enqueue("A", Ev("e1", 1000, "x"));
  // The byte counter measures the record's JSON form, as when records were stored so: a
  // one-byte body adds the length of the whole record.
  const std::string json =
      R"({"agent_key":"A","event":{"event_id":"e1","device_id":7,"config_version":3,)"
      R"("received_at":1000,"source_ip":"10.0.0.5","content_type":"application/json",)"
      R"("body":"eA=="}})";
  Raw([&](RawDB& raw) {
    // The binary form: 00 02, then the agent key, the id, the numbers, the address, the
    // content type (strings after their 4-byte length), and the body's own bytes.
    auto str = [](std::string_view t) { return BE(t.size()).substr(4) + std::string(t); };
    const std::string stored = std::string("\0\2", 2) + str("A") + str("e1") + BE(7) + BE(3) +
                               BE(1000) + BE(0) + str("10.0.0.5") + str("application/json") + "x";
    EXPECT_EQ(raw.All("events"),
              (std::vector<std::pair<std::string, std::string>>{{BE(1), stored}}));
    EXPECT_EQ(raw.Get("event_idx", "e1"), BE(1));
    EXPECT_EQ(
        raw.All("event_stat"),
        (std::vector<std::pair<std::string, std::string>>{
            {"agent:A", BE(1)}, {"bytes", BE(json.size())}, {"count", BE(1)}, {"seq", BE(1)}}));
  });
  EXPECT_EQ(Stats().Bytes, static_cast<int64_t>(json.size()));
}

// The byte counter, whatever the body's length (every base64 padding, none at all), is
// the length of the record's JSON form, and a deletion takes back exactly what the
// append added.
TEST_F(QueueTest, TheByteCounterMeasuresTheJsonFormOfEveryRecord) {
  int64_t total = 0;
  for (size_t n : {0, 1, 2, 3, 4, 1000, 262144}) {
    const proto::Event ev = Ev("n" + std::to_string(n), 1000, std::string(n, 'q'));
    const int64_t before = Stats().Bytes;
    ASSERT_TRUE(st_->EnqueueEvent("key\"with\\escapes", 0, ev, n % 2 ? 1234 : 0));
    auto json = json::Marshal(
        storedEvent{.AgentKey = "key\"with\\escapes", .Event = ev, .LocalAt = n % 2 ? 1234 : 0});
    ASSERT_TRUE(json.has_value());
    EXPECT_EQ(Stats().Bytes - before, static_cast<int64_t>(json->size())) << n;
    total += static_cast<int64_t>(json->size());
  }
  EXPECT_EQ(Stats().Bytes, total);
  ExpectConsistent();
  auto gone = st_->DeleteEventByID("n1000");
  ASSERT_TRUE(gone.has_value() && *gone);
  auto pruned = st_->PruneEvents(FromUnixMillis(2000));
  ASSERT_TRUE(pruned.has_value());
  EXPECT_EQ(*pruned, 6);
  EXPECT_EQ(Stats().Bytes, 0);
  EXPECT_EQ(Stats().Count, 0);
}

TEST_F(QueueTest, PeekReturnsOldestFirstAndFiltersByAgentKey) {
  Enqueue("A", Ev("a1"));
  Enqueue("B", Ev("b1"));
  Enqueue("A", Ev("a2"));
  Enqueue("", Ev("n1"));

  struct Case {
    std::string agent;
    int64_t limit;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"A", 16, {"a1", "a2"}}, {"A", 1, {"a1"}},  // skipped records do not count toward the limit
      {"B", 16, {"b1"}},       {"", 16, {"a1", "b1", "a2", "n1"}},
      {"", 2, {"a1", "b1"}},   {"A", 0, {}},
      {"A", -1, {}},           {"C", 16, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Ids(c.agent, c.limit), c.want) << c.agent << " limit " << c.limit;
  }
  auto q = Peek("A", 16);
  ASSERT_EQ(q.size(), 2u);
  EXPECT_EQ(q[0].Key, BE(1));
  EXPECT_EQ(q[1].Key, BE(3));
  EXPECT_EQ(q[1].AgentKey, "A");
  EXPECT_EQ(q[1].Event.Body, Bytes("b"));
  EXPECT_EQ(q[1].Event.SourceIP, "10.0.0.5");

  EXPECT_EQ(Orphans("A"), 2);
  EXPECT_EQ(Orphans("B"), 3);
  EXPECT_EQ(Orphans(""), 3);
  EXPECT_EQ(Orphans("C"), 4);
  Raw([](RawDB& raw) {
    EXPECT_EQ(raw.Get("event_stat", "agent:A"), BE(2));
    EXPECT_EQ(raw.Get("event_stat", "agent:"), BE(1));
  });
  ExpectConsistent();
}

TEST_F(QueueTest, FullQueueWritesNothingAndUsesNoSequenceNumber) {
  for (int i = 1; i <= 3; ++i) Enqueue("A", Ev("e" + std::to_string(i)), 3);
  const QueueStats before = Stats();
  auto r = st_->EnqueueEvent("B", 3, Ev("e4"));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), ErrEventQueueFull));
  EXPECT_EQ(r.error().message(), "store: event queue full");
  EXPECT_EQ(Stats().Count, before.Count);
  EXPECT_EQ(Stats().Bytes, before.Bytes);
  // Orphans count toward the limit too: a queue of B's events is full for A.
  EXPECT_FALSE(st_->EnqueueEvent("A", 2, Ev("e5")).has_value());

  Enqueue("B", Ev("e6"), 0);  // no limit
  auto q = Peek("B", 16);
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(q[0].Key, BE(4));
  ExpectConsistent();
}

TEST_F(QueueTest, DeleteRestoresCountersAndSequenceKeepsGrowing) {
  Enqueue("A", Ev("e1"));
  auto found = st_->DeleteEventByID("e1");
  ASSERT_TRUE(found.has_value());
  EXPECT_TRUE(*found);
  found = st_->DeleteEventByID("e1");
  ASSERT_TRUE(found.has_value());
  EXPECT_FALSE(*found);
  Raw([](RawDB& raw) {
    // Only the sequence stays beside the counters.
    EXPECT_EQ(raw.All("event_stat"),
              (std::vector<std::pair<std::string, std::string>>{{"seq", BE(1)}}));
    EXPECT_TRUE(raw.All("event_idx").empty());
    EXPECT_TRUE(raw.All("events").empty());
  });
  Enqueue("A", Ev("e2"));
  auto q = Peek("", 16);
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(q[0].Key, BE(2));  // never reused, also across a reopen
}

TEST_F(QueueTest, DeleteOfUnknownIDChangesNothing) {
  Enqueue("A", Ev("e1"));
  const QueueStats before = Stats();
  auto found = st_->DeleteEventByID("nope");
  ASSERT_TRUE(found.has_value());
  EXPECT_FALSE(*found);
  EXPECT_EQ(Stats().Count, before.Count);
  EXPECT_EQ(Stats().Bytes, before.Bytes);
  EXPECT_EQ(Ids(), std::vector<std::string>{"e1"});
}

TEST_F(QueueTest, DeleteThroughADanglingIndexEntryIsFound) {
  Enqueue("A", Ev("e1"));
  Raw([](RawDB& raw) { raw.Put("event_idx", "ghost", BE(77)); });
  auto found = st_->DeleteEventByID("ghost");
  ASSERT_TRUE(found.has_value());
  EXPECT_TRUE(*found);
  EXPECT_EQ(Stats().Count, 1);
}

TEST_F(QueueTest, PruneStopsAtTheFirstYoungEnoughEvent) {
  struct Case {
    std::vector<int64_t> receivedAt;
    int64_t removed;
    std::vector<std::string> left;
  };
  const std::vector<Case> cases = {
      {{10, 20, 30}, 2, {"e2"}},
      {{10, 30, 20}, 1, {"e1", "e2"}},
      {{25, 10}, 0, {"e0", "e1"}},  // exactly at the cutoff is young enough
      {{}, 0, {}},
  };
  for (size_t n = 0; n < cases.size(); ++n) {
    const auto& c = cases[n];
    SCOPED_TRACE(n);
    for (const auto& q : Peek("", 100)) ASSERT_TRUE(st_->DeleteEventByID(q.Event.EventID));
    for (size_t i = 0; i < c.receivedAt.size(); ++i) {
      Enqueue("A", Ev("e" + std::to_string(i), c.receivedAt[i]));
    }
    auto removed = st_->PruneEvents(FromUnixMillis(25));
    ASSERT_TRUE(removed.has_value()) << removed.error().message();
    EXPECT_EQ(*removed, c.removed);
    EXPECT_EQ(Ids(), c.left);
    EXPECT_EQ(Stats().Count, static_cast<int64_t>(c.left.size()));
    ExpectConsistent();
  }
}

TEST_F(QueueTest, DamagedRecordsAreSkippedByPeekAndRemovedByPrune) {
  Enqueue("A", Ev("e1", 10));
  Enqueue("A", Ev("e2", 20));
  Enqueue("A", Ev("e3", 100));
  Enqueue("B", Ev("e4", 200));
  Enqueue("A", Ev("e5", 5));
  std::map<std::string, size_t> sizes;  // by queue key
  Raw([&](RawDB& raw) {
    // e2's source address claims more bytes than the record holds: the record does not
    // decode, but its id and agent key still read. e3 is in no form at all (same length,
    // so the byte counter stays exact).
    std::string v = *raw.Get("events", BE(2));
    v.replace(v.find("10.0.0.5") - 4, 4, "\xff\xff\xff\xff");
    raw.Put("events", BE(2), v);
    raw.Put("events", BE(3), std::string(raw.Get("events", BE(3))->size(), '\xff'));
    for (const auto& [k, val] : raw.All("events")) sizes[k] = val.size();
  });
  // A readable record counts the length of its JSON form; one the store cannot read
  // counts its stored length when it goes.
  const int64_t before = Stats().Bytes;
  EXPECT_EQ(Ids("A"), (std::vector<std::string>{"e1", "e5"}));
  EXPECT_EQ(Ids(""), (std::vector<std::string>{"e1", "e4", "e5"}));

  // e1 (old), e2 and e3 (damaged, whatever their age) go; e4 is young enough and stops
  // the walk, so e5 stays although it is older.
  auto removed = st_->PruneEvents(FromUnixMillis(150));
  ASSERT_TRUE(removed.has_value()) << removed.error().message();
  EXPECT_EQ(*removed, 3);
  EXPECT_EQ(Ids(""), (std::vector<std::string>{"e4", "e5"}));
  EXPECT_EQ(Stats().Count, 2);
  EXPECT_EQ(Stats().Bytes, before - JsonLength("A", Ev("e1", 10)) -
                               static_cast<int64_t>(sizes[BE(2)] + sizes[BE(3)]));
  auto e2 = st_->DeleteEventByID("e2");
  ASSERT_TRUE(e2.has_value());
  EXPECT_FALSE(*e2);  // its index entry went with it
  // e3's id could not be read, so its index entry is left pointing at nothing.
  auto e3 = st_->DeleteEventByID("e3");
  ASSERT_TRUE(e3.has_value());
  EXPECT_TRUE(*e3);
  EXPECT_EQ(Stats().Count, 2);
}

// An event's fields as one comparable value.
auto Fields(const proto::Event& e) {
  return std::tuple(e.EventID, e.DeviceID, e.ConfigVersion, e.ReceivedAt, e.SourceIP, e.ContentType,
                    std::string(e.Body));
}

// Whatever an event holds comes back as it went in, and its body is stored as its own
// bytes at the end of the record: text that needs escapes, text outside ASCII, bodies of
// every length, the extremes of the numbers.
TEST_F(QueueTest, StoredEventsReadBackExactly) {
  std::string binary;
  for (int c = 0; c < 256; ++c) binary.push_back(static_cast<char>(c));
  const struct {
    std::string agent;
    proto::Event ev;
  } cases[] = {
      {"A", Ev("plain")},
      {"", {.EventID = "e-empty"}},
      {"A", {.EventID = "e1", .Body = Bytes("1")}},
      {"A", {.EventID = "e2", .Body = Bytes("12")}},
      {"A", {.EventID = "e3", .Body = Bytes("123")}},
      {"A", {.EventID = "e-bin", .Body = Bytes(binary + binary + binary)}},
      {"key \"q\" <&> \\", {.EventID = "e \"quoted\" \\ <tag>&", .ContentType = "a\tb\nc"}},
      {"钥匙", {.EventID = "事件-1", .SourceIP = "fe80::1%eth0", .ContentType = "text/plain; 字"}},
      {"A",
       {.EventID = "e-max",
        .DeviceID = std::numeric_limits<uint64_t>::max(),
        .ConfigVersion = std::numeric_limits<int64_t>::min(),
        .ReceivedAt = std::numeric_limits<int64_t>::max()}},
      {"A", {.EventID = "e-neg", .DeviceID = 0, .ConfigVersion = -1, .ReceivedAt = -1}},
      {"A", {.EventID = "e-large", .Body = Bytes(std::string(3 << 20, '\x9c'))}},
  };
  for (const auto& c : cases) Enqueue(c.agent, c.ev);
  const auto got = Peek("", 100);
  ASSERT_EQ(got.size(), std::size(cases));
  std::vector<std::string> stored;
  Raw([&](RawDB& raw) {
    for (const auto& [k, v] : raw.All("events")) stored.push_back(v);
  });
  ASSERT_EQ(stored.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(got[i].AgentKey, cases[i].agent) << cases[i].ev.EventID;
    EXPECT_EQ(Fields(got[i].Event), Fields(cases[i].ev)) << cases[i].ev.EventID;
    const proto::Event& e = cases[i].ev;
    EXPECT_TRUE(stored[i].starts_with(std::string("\0\2", 2))) << e.EventID;
    EXPECT_TRUE(stored[i].ends_with(e.Body)) << e.EventID;
    // Besides the body: the form's two bytes, four lengths and four numbers.
    EXPECT_EQ(stored[i].size(), 2 + 4 * 4 + 8 * 4 + cases[i].agent.size() + e.EventID.size() +
                                    e.SourceIP.size() + e.ContentType.size() + e.Body.size())
        << e.EventID;
  }
}

// A stored value in any other JSON form (written by hand, or by an earlier version) is
// read exactly as the JSON reader reads it: taken when the reader takes it, with the
// same fields, and skipped when the reader refuses it.
TEST_F(QueueTest, StoredTextInAnyFormReadsAsTheJSONReaderReadsIt) {
  const std::string canonical =
      R"({"agent_key":"A","event":{"event_id":"x","device_id":7,"config_version":3,)"
      R"("received_at":1000,"source_ip":"10.0.0.5","content_type":"t","body":"YWJj"}})";
  auto with = [&](std::string_view from, std::string_view to) {
    std::string s = canonical;
    const size_t at = s.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) s.replace(at, from.size(), to);
    return s;
  };
  const std::string texts[] = {
      canonical,
      " " + canonical + "\n",
      with(R"("agent_key":"A")", R"("agent_key" : "A")"),
      with(R"("event_id":"x")", R"("EVENT_ID":"x")"),
      with(R"("event_id":"x")", R"("event_id":"\u0078\"")"),
      with(R"("source_ip":"10.0.0.5")", R"("source_ip":"10.0.0.5","extra":[1,{"b":null}])"),
      with(R"({"agent_key":"A","event":)", R"({"event":)") + "",
      with(R"("device_id":7)", R"("device_id":07)"),
      with(R"("device_id":7)", R"("device_id":-7)"),
      with(R"("device_id":7)", R"("device_id":18446744073709551616)"),
      with(R"("config_version":3)", R"("config_version":-0)"),
      with(R"("config_version":3)", R"("config_version":3.0)"),
      with(R"("config_version":3)", R"("config_version":3e0)"),
      with(R"("received_at":1000)", R"("received_at":9223372036854775808)"),
      with(R"("body":"YWJj")", R"("body":null)"),
      with(R"("body":"YWJj")", R"("body":"YWJ")"),
      with(R"("body":"YWJj")", R"("body":"YW\u004aj")"),
      with(R"("content_type":"t")", "\"content_type\":\"\xff\""),
      with(R"("event_id":"x")", R"("event_id":"")"),
      canonical.substr(0, canonical.size() - 1),
      canonical + "}",
      with("\"body\"", "\"body\":\"YWJj\",\"body\""),
  };
  Raw([&](RawDB& raw) {
    for (size_t i = 0; i < std::size(texts); ++i) raw.Put("events", BE(100 + i), texts[i]);
  });
  std::vector<std::tuple<std::string, std::string, std::string>> want;  // key, agent, fields
  for (size_t i = 0; i < std::size(texts); ++i) {
    storedEvent ref;
    if (json::Unmarshal(texts[i], ref) && !ref.Event.EventID.empty()) {
      want.emplace_back(BE(100 + i), ref.AgentKey, ::testing::PrintToString(Fields(ref.Event)));
    }
  }
  // The table holds forms the reader takes and forms it refuses.
  ASSERT_GT(want.size(), 4u);
  ASSERT_LT(want.size(), std::size(texts) - 4);
  std::vector<std::tuple<std::string, std::string, std::string>> got;
  for (const auto& q : Peek("", 100)) {
    got.emplace_back(q.Key, q.AgentKey, ::testing::PrintToString(Fields(q.Event)));
  }
  EXPECT_EQ(got, want);
}

// Large events do not set off a checkpoint at every commit, and the log stays bounded:
// it is copied back into the file once it holds 32 MiB and never grows far beyond.
TEST_F(QueueTest, TheLogIsCopiedBackAtItsMarkAndNoSooner) {
  const std::string wal = path_ + "-wal";
  const std::string body(2 << 20, 'w');  // 2 MiB and a little as stored
  uintmax_t largest = 0;
  constexpr int kEvents = 40;
  for (int i = 0; i < kEvents; ++i) {
    Enqueue("A", Ev("e" + std::to_string(i), 1000, body));
    largest = std::max(largest, std::filesystem::file_size(wal));
  }
  // 40 events make about 80 MiB; the old mark of 4 MiB never let the log pass 8 MiB. The
  // store's checkpointing thread copies the log from 32 MiB on, beside the commits; should
  // it not get through before the log holds 64 MiB, the commit that crosses that waits for
  // it and copies the rest.
  EXPECT_GT(largest, 24u << 20);
  EXPECT_LT(largest, (64u + 4u) << 20);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (st_->Writes().Checkpoints == 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_GE(st_->Writes().Checkpoints, 1) << "the checkpointing thread never copied the log";
  EXPECT_EQ(Stats().Count, kEvents);
  ExpectConsistent();
}

// Under a steady stream of commits past the mark, the thread copies the log once and the
// next commit copies what came meanwhile, so the log starts over and is written again in
// place: a copy per pass through the log, not one after nearly every commit.
TEST_F(QueueTest, AStreamOfCommitsPastTheMarkStartsTheLogOverAfterOneCopy) {
  const std::string wal = path_ + "-wal";
  const std::string body(64 << 10, 'w');
  uintmax_t largest = 0;
  // About 3.5 passes through a 32 MiB log: each commit logs the event's pages and the
  // deletion of the one before.
  constexpr int kEvents = 900;
  for (int i = 0; i < kEvents; ++i) {
    const std::string id = "e" + std::to_string(i);
    Enqueue("A", Ev(id, 1000, body));
    if (i > 0) {
      ASSERT_TRUE(st_->DeleteEventByID("e" + std::to_string(i - 1)).has_value());
    }
    largest = std::max(largest, std::filesystem::file_size(wal));
  }
  const WriteStats w = st_->Writes();
  EXPECT_GE(w.TailCopies, 2) << "the log never started over";
  // A pass may need a second copy at most (a read holding frames back, the hard mark).
  EXPECT_LE(w.Checkpoints + w.TailCopies, 20) << w.Checkpoints << " copies by the thread";
  EXPECT_LT(largest, (64u + 4u) << 20);
  EXPECT_EQ(Stats().Count, 1);
  ExpectConsistent();
}

TEST_F(QueueTest, EmptyEventIDIsRefused) {
  auto r = st_->EnqueueEvent("A", 0, Ev(""));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(Stats().Count, 0);
}

TEST_F(QueueTest, MissingMarkerRebuildsIndexAndCountersOnce) {
  Enqueue("A", Ev("e1"));
  Enqueue("B", Ev("e2"));
  Enqueue("A", Ev("e3"));
  // e1 and e3 count their JSON form, the unreadable value its own length.
  const int64_t total = JsonLength("A", Ev("e1")) + JsonLength("A", Ev("e3")) + 8;
  Raw([&](RawDB& raw) {
    raw.Put("events", BE(2), "not json");  // counted under the empty agent key
    raw.Exec("DELETE FROM event_idx");
    raw.Put("event_idx", "stale", BE(9));
    raw.Exec("DELETE FROM event_stat");
    raw.Put("event_stat", "count", BE(1000));
    raw.Delete("meta", "event_index_v1");
  });
  EXPECT_EQ(Stats().Count, 3);
  EXPECT_EQ(Stats().Bytes, total);
  EXPECT_EQ(Orphans("A"), 1);
  ExpectConsistent();
  Raw([](RawDB& raw) {
    EXPECT_EQ(raw.Get("meta", "event_index_v1"), "1");
    EXPECT_EQ(raw.All("event_idx"),
              (std::vector<std::pair<std::string, std::string>>{{"e1", BE(1)}, {"e3", BE(3)}}));
    EXPECT_EQ(raw.Get("event_stat", "agent:"), BE(1));
    EXPECT_EQ(raw.Get("event_stat", "agent:A"), BE(2));
    raw.Put("event_stat", "count", BE(42));  // the next open must not rebuild again
  });
  EXPECT_EQ(Stats().Count, 42);
  Enqueue("A", Ev("e4"));
  EXPECT_EQ(Peek("A", 16).back().Key, BE(4));
}

TEST_F(QueueTest, CounterOfTheWrongLengthReadsAsZero) {
  Raw([](RawDB& raw) { raw.Put("event_stat", "count", "\x05"); });
  EXPECT_EQ(Stats().Count, 0);
  Enqueue("A", Ev("e1"), 1);  // the limit sees 0
  EXPECT_EQ(Stats().Count, 1);
}

TEST_F(QueueTest, ConcurrentProducersAndConsumerKeepTheInvariants) {
  constexpr int kThreads = 4, kPerThread = 25;
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        EXPECT_TRUE(st_->EnqueueEvent(t % 2 ? "A" : "B", 0,
                                      Ev("t" + std::to_string(t) + "-" + std::to_string(i)))
                        .has_value());
      }
    });
  }
  int deleted = 0;
  std::thread consumer([&] {
    for (int n = 0; n < 50; ++n) {
      auto q = st_->PeekEvents("A", 4);
      ASSERT_TRUE(q.has_value());
      for (const auto& e : *q) {
        auto f = st_->DeleteEventByID(e.Event.EventID);
        ASSERT_TRUE(f.has_value());
        deleted += *f;
      }
      (void)st_->EventStats();
    }
  });
  for (auto& t : ts) t.join();
  consumer.join();
  EXPECT_EQ(Stats().Count, kThreads * kPerThread - deleted);
  ExpectConsistent();
  auto all = Peek("", 1000);
  for (size_t i = 1; i < all.size(); ++i) EXPECT_LT(all[i - 1].Key, all[i].Key);
}

TEST_F(QueueTest, VacuumGivesADrainedQueuesSpaceBack) {
  const std::string body(64 * 1024, 'p');
  for (int i = 0; i < 40; ++i) Enqueue("A", Ev("e" + std::to_string(i), 1, body));
  ASSERT_TRUE(st_->IncrementalVacuum().has_value());
  const auto full = std::filesystem::file_size(path_);
  ASSERT_GT(full, 40u * 64 * 1024);
  auto removed = st_->PruneEvents(FromUnixMillis(2));
  ASSERT_TRUE(removed.has_value());
  ASSERT_EQ(*removed, 40);
  ASSERT_TRUE(st_->IncrementalVacuum().has_value());
  EXPECT_LT(std::filesystem::file_size(path_), full / 20);
  EXPECT_EQ(std::filesystem::file_size(path_ + "-wal"), 0u);
  ExpectConsistent();
}

}  // namespace
}  // namespace edge::store::testing
