// A state.db written before queue records were kept in their binary form: the file is
// made here with the statements and the record text of that version (tables of buckets,
// records as JSON with the body in base64, event_idx, event_stat, bucket_seq and the index
// marker), then opened. The first open rewrites every readable record in the binary form
// inside its own transaction and rebuilds the counters; order, ids, agent keys, bodies,
// the sequence and damaged records all come through, and later opens leave it alone.
#include <sqlite3.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/json.h"
#include "store/records.h"
#include "store/store.h"
#include "store_fixture.h"

namespace edge::store::testing {
namespace {

class StoreMigrationTest : public StoreTest {
 protected:
  // Replaces the fixture's file with one in the earlier layout.
  void WriteEarlierFile(const std::vector<std::pair<std::string, std::string>>& events,
                        const std::vector<std::pair<std::string, std::string>>& index,
                        const std::vector<std::pair<std::string, std::string>>& stats,
                        int64_t seq) {
    ASSERT_TRUE(st_->Close().has_value());
    st_.reset();
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path_ + suffix);
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
    auto exec = [&](const std::string& sql) {
      char* msg = nullptr;
      EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &msg), SQLITE_OK)
          << sql << ": " << (msg ? msg : "");
      sqlite3_free(msg);
    };
    exec("PRAGMA auto_vacuum=INCREMENTAL");
    exec("PRAGMA journal_mode=WAL");
    exec("CREATE TABLE bucket_seq (bucket TEXT PRIMARY KEY, seq INTEGER NOT NULL) WITHOUT ROWID");
    for (const char* t : {"meta", "seq", "event_idx", "event_stat"}) {
      exec(std::string("CREATE TABLE ") + t +
           " (k BLOB PRIMARY KEY, v BLOB NOT NULL) WITHOUT ROWID");
    }
    for (const char* t : {"exec", "events"}) {
      exec(std::string("CREATE TABLE ") + t + " (k BLOB PRIMARY KEY, v BLOB NOT NULL)");
    }
    exec("INSERT INTO bucket_seq (bucket, seq) VALUES ('seq', " + std::to_string(seq) + ")");
    auto put = [&](const std::string& table, const std::string& k, const std::string& v) {
      sqlite3_stmt* s = nullptr;
      ASSERT_EQ(sqlite3_prepare_v2(db, ("INSERT INTO " + table + " (k, v) VALUES (?1, ?2)").c_str(),
                                   -1, &s, nullptr),
                SQLITE_OK);
      sqlite3_bind_blob(s, 1, k.data(), static_cast<int>(k.size()), SQLITE_TRANSIENT);
      sqlite3_bind_blob(s, 2, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
      EXPECT_EQ(sqlite3_step(s), SQLITE_DONE);
      sqlite3_finalize(s);
    };
    put("meta", "event_index_v1", "1");
    for (const auto& [k, v] : events) put("events", k, v);
    for (const auto& [k, v] : index) put("event_idx", k, v);
    for (const auto& [k, v] : stats) put("event_stat", k, v);
    sqlite3_close(db);
  }
};

TEST_F(StoreMigrationTest, RecordsOfTheEarlierLayoutMoveToTheBinaryFormOnFirstOpen) {
  // The JSON that version wrote, byte for byte: compact, the body in base64, the local
  // receive time after the event when it was known.
  const std::string first =
      R"({"agent_key":"A","event":{"event_id":"e1","device_id":7,"config_version":3,)"
      R"("received_at":1000,"source_ip":"10.0.0.5","content_type":"application/json",)"
      R"("body":"eA=="}})";
  std::string binary;
  for (int i = 0; i < 300000; ++i) binary.push_back(static_cast<char>(i * 7));
  const proto::Event big{.EventID = "e2",
                         .DeviceID = 9,
                         .ConfigVersion = 4,
                         .ReceivedAt = 2000,
                         .SourceIP = "10.0.0.6",
                         .ContentType = "image/jpeg",
                         .Body = Bytes(binary)};
  const std::string second =
      *json::Marshal(storedEvent{.AgentKey = "B", .Event = big, .LocalAt = 5000});
  ASSERT_TRUE(second.ends_with(R"(},"local_received_at":5000})"));
  const std::string damaged = "not json";
  WriteEarlierFile({{BE(1), first}, {BE(4), second}, {BE(5), damaged}},
                   {{"e1", BE(1)}, {"e2", BE(4)}},
                   {{"count", BE(3)},
                    {"bytes", BE(first.size() + second.size() + damaged.size())},
                    {"agent:A", BE(1)},
                    {"agent:B", BE(1)},
                    {"agent:", BE(1)}},
                   7);

  st_ = MustOpen();
  ASSERT_NE(st_, nullptr);
  ASSERT_TRUE(st_->Verify().has_value());
  // The byte counter measures the JSON form still: the move changes none of it.
  EXPECT_EQ(st_->EventStats().value().Bytes,
            static_cast<int64_t>(first.size() + second.size() + damaged.size()));
  auto q = st_->PeekEvents("", 10);
  ASSERT_TRUE(q.has_value());
  ASSERT_EQ(q->size(), 2u);
  EXPECT_EQ((*q)[0].Key, BE(1));
  EXPECT_EQ((*q)[0].AgentKey, "A");
  EXPECT_EQ((*q)[0].Event.EventID, "e1");
  EXPECT_EQ((*q)[0].Event.Body, Bytes("x"));
  EXPECT_EQ((*q)[0].Event.ContentType, "application/json");
  EXPECT_EQ((*q)[1].Key, BE(4));
  EXPECT_EQ((*q)[1].AgentKey, "B");
  EXPECT_EQ((*q)[1].Event.Body, big.Body);
  EXPECT_EQ((*q)[1].Event.DeviceID, 9u);
  EXPECT_EQ((*q)[1].Event.ReceivedAt, 2000);
  EXPECT_EQ(st_->OrphanEvents("A").value(), 2);

  // The local receive time came through: old by both clocks only after 5000.
  auto kept = st_->PruneEvents(FromUnixMillis(3000), FromUnixMillis(4000), 0);
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(*kept, 1) << "e1 goes; e2 is young locally and stops the walk";

  size_t stored = 0;
  ASSERT_TRUE(st_->Close().has_value());
  st_.reset();
  {
    RawDB raw(path_);
    // One table of the queue, keyed by row ids; the earlier one is gone.
    EXPECT_EQ(raw.Text("SELECT type FROM pragma_table_info('events') WHERE name = 'k'"), "INTEGER");
    EXPECT_EQ(raw.Text("SELECT count(*) FROM sqlite_master WHERE name = 'events_v1'"), "0");
    EXPECT_EQ(raw.Get("event_stat", "seq"), BE(7));
    auto rows = raw.All("events");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].first, BE(4));
    EXPECT_EQ(rows[1], std::pair(BE(5), damaged)) << "a damaged record was changed";
    EXPECT_TRUE(rows[0].second.starts_with(std::string("\0\2", 2)));
    EXPECT_TRUE(rows[0].second.ends_with(binary)) << "the body is not stored as its bytes";
    EXPECT_LT(rows[0].second.size(), second.size() * 8 / 10);
    stored = second.size() + damaged.size();
    // A JSON record written now is read as it is, not rewritten by the next open.
    raw.Put("events", BE(6), first);
    raw.Put("event_idx", "e1", BE(6));
  }
  st_ = MustOpen();
  ASSERT_NE(st_, nullptr);
  {
    auto stats = st_->EventStats();
    ASSERT_TRUE(stats.has_value());
    EXPECT_EQ(stats->Count, 2) << "the counters were rebuilt again";
    EXPECT_EQ(stats->Bytes, static_cast<int64_t>(stored));
  }
  auto again = st_->PeekEvents("", 10);
  ASSERT_TRUE(again.has_value());
  ASSERT_EQ(again->size(), 2u);
  EXPECT_EQ((*again)[1].Event.EventID, "e1");
  // The sequence goes on from where the earlier file left it.
  ASSERT_TRUE(st_->EnqueueEvent("A", 0, proto::Event{.EventID = "e8"}).has_value());
  auto last = st_->PeekEvents("", 10);
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->back().Key, BE(8));
  auto deleted = st_->DeleteEventByID("e2");
  ASSERT_TRUE(deleted.has_value() && *deleted);
}

}  // namespace
}  // namespace edge::store::testing
