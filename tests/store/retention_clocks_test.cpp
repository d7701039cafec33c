// Retention on two clocks: a record that keeps its local receive time leaves only when
// it is old by both the server-aligned received_at and that local time; records without
// it (written before it was kept) are pruned by received_at alone. The new member is
// read both ways.
#include "base/clock.h"
#include "base/json.h"
#include "store/records.h"
#include "store/store.h"
#include "store_fixture.h"

namespace edge::store::testing {
namespace {

proto::Event Stamped(const std::string& id, int64_t receivedAt) {
  return {.EventID = id,
          .DeviceID = 7,
          .ConfigVersion = 3,
          .ReceivedAt = receivedAt,
          .SourceIP = "10.0.0.5",
          .ContentType = "application/json",
          .Body = Bytes(std::string("b"))};
}

class RetentionClocksTest : public StoreTest {};

struct Rec {
  std::string id;
  int64_t receivedAt;
  int64_t localAt;  // 0: an old-format record
};

struct PruneCase {
  std::string name;
  std::vector<Rec> recs;
  int64_t serverCut;
  std::optional<int64_t> localCut;
  std::vector<std::string> kept;
};

TEST_F(RetentionClocksTest, AnEventLeavesOnlyWhenOldByBothClocks) {
  const std::vector<PruneCase> cases = {
      // Stamped on the local clock before any offset was known: old by the server's
      // cut-off, young by the local one.
      {"offset learnt later", {{"a", 10, 1000}, {"b", 20, 1001}}, 500, 900, {"a", "b"}},
      {"old by both", {{"a", 10, 100}, {"b", 20, 1000}}, 500, 900, {"b"}},
      // The local clock set forward later: old locally, young by the server's clock.
      {"local clock moved", {{"a", 600, 10}}, 500, 900, {"a"}},
      {"records without a local time", {{"a", 10, 0}, {"b", 600, 0}}, 500, 900, {"b"}},
      {"no local cut-off given", {{"a", 10, 1000}, {"b", 600, 1000}}, 500, std::nullopt, {"b"}},
      // The walk still stops at the first young record.
      {"young first", {{"a", 10, 1000}, {"b", 10, 10}}, 500, 900, {"a", "b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto before = st_->PeekEvents("", 100);
    ASSERT_TRUE(before);
    for (const auto& q : *before) ASSERT_TRUE(st_->DeleteEventByID(q.Event.EventID));
    for (const auto& r : c.recs) {
      ASSERT_TRUE(st_->EnqueueEvent("A", 0, Stamped(c.name + r.id, r.receivedAt), r.localAt));
    }
    auto pruned =
        c.localCut ? st_->PruneEvents(FromUnixMillis(c.serverCut), FromUnixMillis(*c.localCut), 0)
                   : st_->PruneEvents(FromUnixMillis(c.serverCut));
    ASSERT_TRUE(pruned) << pruned.error().message();
    std::vector<std::string> kept;
    auto left = st_->PeekEvents("", 100);
    ASSERT_TRUE(left);
    for (const auto& q : *left) kept.push_back(q.Event.EventID.substr(c.name.size()));
    EXPECT_EQ(kept, c.kept);
    EXPECT_EQ(*pruned, static_cast<int64_t>(c.recs.size() - c.kept.size()));
  }
  EXPECT_TRUE(st_->Verify());
}

TEST_F(RetentionClocksTest, TheLocalTimeIsReadBothWays) {
  // Records in the JSON form earlier versions wrote: one that carries the member after the
  // event, and one written before it was kept, exactly as then.
  ASSERT_TRUE(st_->EnqueueEvent("A", 0, Stamped("new", 10), 1234));
  ASSERT_TRUE(st_->EnqueueEvent("A", 0, Stamped("old", 10)));
  ASSERT_TRUE(st_->Close());
  st_.reset();
  std::vector<std::pair<std::string, std::string>> rows;
  {
    RawDB raw(path_);
    rows = raw.All("events");
    ASSERT_EQ(rows.size(), 2u);
    rows[0].second =
        *json::Marshal(storedEvent{.AgentKey = "A", .Event = Stamped("new", 10), .LocalAt = 1234});
    rows[1].second = *json::Marshal(storedEvent{.AgentKey = "A", .Event = Stamped("old", 10)});
    for (const auto& [k, v] : rows) raw.Put("events", k, v);
  }
  EXPECT_TRUE(rows[0].second.ends_with(R"("body":"Yg=="},"local_received_at":1234})"))
      << rows[0].second;
  EXPECT_TRUE(rows[1].second.ends_with(R"("body":"Yg=="}})")) << rows[1].second;
  // A reader that knows only the agent key and the event takes the new record.
  struct OldStored {
    std::string AgentKey;
    proto::Event Event;
    EDGE_RECORD(OldStored, EDGE_FIELD("agent_key", AgentKey), EDGE_FIELD("event", Event))
  };
  OldStored old;
  ASSERT_TRUE(json::Unmarshal(rows[0].second, old));
  EXPECT_EQ(old.Event.EventID, "new");
  // And this reader takes both, in their compact form and in any other JSON form.
  storedEvent again;
  ASSERT_TRUE(json::Unmarshal(rows[0].second, again));
  EXPECT_EQ(again.LocalAt, 1234);
  st_ = MustOpen();
  ASSERT_NE(st_, nullptr);
  auto q = st_->PeekEvents("A", 10);
  ASSERT_TRUE(q);
  ASSERT_EQ(q->size(), 2u);
  EXPECT_EQ((*q)[0].Event.EventID, "new");
  EXPECT_EQ((*q)[1].Event.EventID, "old");
  // A record rewritten with spaces goes through the general reader, local time included.
  ASSERT_TRUE(st_->Close());
  st_.reset();
  {
    RawDB raw(path_);
    std::string spaced = rows[0].second;
    spaced.insert(spaced.size() - 1, " ");
    spaced.replace(spaced.find(",\"local_received_at\":"), 1, ", ");
    raw.Put("events", rows[0].first, spaced);
  }
  st_ = MustOpen();
  ASSERT_NE(st_, nullptr);
  // The local time still protects it: old by received_at, young locally.
  auto pruned = st_->PruneEvents(FromUnixMillis(500), FromUnixMillis(1000), 0);
  ASSERT_TRUE(pruned);
  EXPECT_EQ(*pruned, 0);
  pruned = st_->PruneEvents(FromUnixMillis(500), FromUnixMillis(1300), 0);
  ASSERT_TRUE(pruned);
  EXPECT_EQ(*pruned, 2);
}

}  // namespace
}  // namespace edge::store::testing
