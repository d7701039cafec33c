// The event queue: events in arrival order under 8-byte big-endian sequence keys, an
// index from event id to queue key, and running counters (count, bytes, count per agent
// key) changed in the same transaction as every insert and delete, so the queue's size
// is known without scanning it and the count limit holds atomically.
#include <charconv>
#include <condition_variable>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/base64.h"
#include "base/format.h"
#include "base/json.h"
#include "proto/frame.h"
#include "store/db.h"
#include "store/store.h"

namespace edge::store {

namespace {

constexpr std::string_view kStatCount = "count";
constexpr std::string_view kStatBytes = "bytes";
const Error ErrEmptyEventID{"store: empty event id"};

std::string agentStatKey(std::string_view agentKey) { return "agent:" + std::string(agentKey); }

// A counter: 8 bytes big-endian signed; absent or of another length reads as 0.
Result<int64_t> getInt(Store::DB& db, std::string_view key) {
  auto v = db.get(kBucketEventStat, key);
  if (!v) return Fail(v.error());
  if (!*v || (*v)->size() != 8) return int64_t{0};
  return static_cast<int64_t>(decodeBigEndian(**v));
}

// A counter of 0 or less is deleted, so an empty queue leaves event_stat empty.
Result<void> putInt(Store::DB& db, std::string_view key, int64_t v) {
  if (v <= 0) return db.del(kBucketEventStat, key);
  return db.put(kBucketEventStat, key, encodeBigEndian(static_cast<uint64_t>(v)));
}

Result<void> addInt(Store::DB& db, std::string_view key, int64_t delta) {
  auto v = getInt(db, key);
  if (!v) return Fail(v.error());
  return putInt(db, key, *v + delta);
}

Result<void> addEventStat(Store::DB& db, std::string_view agentKey, int64_t countDelta,
                          int64_t byteDelta) {
  if (auto r = addInt(db, kStatCount, countDelta); !r) return r;
  if (auto r = addInt(db, kStatBytes, byteDelta); !r) return r;
  return addInt(db, agentStatKey(agentKey), countDelta);
}

// A stored record as far as it decodes. Valid only when it decodes completely and has
// an event id; a value that does not decode yields what was read before the fault
// (nothing at all for text that is not JSON), and deletion and the rebuild use that, so
// both always agree on the id and agent key of one stored value.
struct Decoded {
  storedEvent rec;
  bool valid = false;
};

// A reader for the one form encodeStored writes: the members of storedEvent and Event
// in their order, compact, strings without escapes, integers in their plain form. It
// takes nothing else (false), and for what it takes its result is the JSON reader's,
// without the parsed document and its copy of the body's base64.
class StoredForm {
 public:
  explicit StoredForm(std::string_view s) : s_(s) {}

  bool literal(std::string_view t) {
    if (s_.substr(p_, t.size()) != t) return false;
    p_ += t.size();
    return true;
  }
  // A string of printable ASCII without a quote or backslash.
  bool string(std::string& out) {
    if (!literal("\"")) return false;
    size_t i = p_;
    for (; i < s_.size() && s_[i] != '"'; ++i) {
      const auto c = static_cast<unsigned char>(s_[i]);
      if (c < 0x20 || c >= 0x7f || c == '\\') return false;
    }
    if (i == s_.size()) return false;
    out.assign(s_.substr(p_, i - p_));
    p_ = i + 1;
    return true;
  }
  // An integer without fraction, exponent, leading zeros or "-0", in range for T.
  template <class T>
  bool integer(T& out) {
    size_t i = p_;
    const bool negative = i < s_.size() && s_[i] == '-';
    if (negative && std::is_unsigned_v<T>) return false;
    if (negative) ++i;
    const size_t first = i;
    while (i < s_.size() && s_[i] >= '0' && s_[i] <= '9') ++i;
    if (i == first || (s_[first] == '0' && (i - first > 1 || negative))) return false;
    auto [end, ec] = std::from_chars(s_.data() + p_, s_.data() + i, out);
    if (ec != std::errc() || end != s_.data() + i) return false;
    p_ = i;
    return true;
  }
  // A base64 string decoded straight from the stored text.
  bool bytes(Bytes& out) {
    if (!literal("\"")) return false;
    const size_t close = s_.find('"', p_);
    if (close == std::string_view::npos) return false;
    auto decoded = Base64Decode(s_.substr(p_, close - p_));
    if (!decoded) return false;
    out = Bytes(std::move(*decoded));
    p_ = close + 1;
    return true;
  }
  bool done() const { return p_ == s_.size(); }

 private:
  std::string_view s_;
  size_t p_ = 0;
};

bool readStoredForm(std::string_view value, storedEvent& rec) {
  StoredForm f(value);
  proto::Event& ev = rec.Event;
  return f.literal("{\"agent_key\":") && f.string(rec.AgentKey) &&
         f.literal(",\"event\":{\"event_id\":") && f.string(ev.EventID) &&
         f.literal(",\"device_id\":") && f.integer(ev.DeviceID) &&
         f.literal(",\"config_version\":") && f.integer(ev.ConfigVersion) &&
         f.literal(",\"received_at\":") && f.integer(ev.ReceivedAt) &&
         f.literal(",\"source_ip\":") && f.string(ev.SourceIP) && f.literal(",\"content_type\":") &&
         f.string(ev.ContentType) && f.literal(",\"body\":") && f.bytes(ev.Body) &&
         f.literal("}") &&
         (f.literal("}") ||
          (f.literal(",\"local_received_at\":") && f.integer(rec.LocalAt) && f.literal("}"))) &&
         f.done();
}

Decoded decodeEvent(std::string_view value) {
  Decoded d;
  if (readStoredForm(value, d.rec)) {
    d.valid = !d.rec.Event.EventID.empty();
    return d;
  }
  // Any other text, damaged ones included, as the JSON reader takes it.
  d.rec = storedEvent{};
  auto r = json::Unmarshal(value, d.rec);
  d.valid = r.has_value() && !d.rec.Event.EventID.empty();
  return d;
}

// Removes one stored record whose value (of length size) decoded as d.
Result<void> deleteDecoded(Store::DB& db, std::string_view key, const Decoded& d, size_t size) {
  if (!d.rec.Event.EventID.empty()) {
    if (auto r = db.del(kBucketEventIdx, d.rec.Event.EventID); !r) return r;
  }
  if (auto r = addEventStat(db, d.rec.AgentKey, -1, -static_cast<int64_t>(size)); !r) return r;
  return db.del(kBucketEvents, key);
}

std::optional<std::string> storedEventID(std::string_view rest);

// What a deletion needs of a stored value: its id and agent key. In the form encodeStored
// writes both stand at its start and the body is not decoded; any other text is decoded
// as decodeEvent reads it.
Decoded decodeForDeletion(std::string_view value) {
  constexpr std::string_view kOpen = R"({"agent_key":")";
  if (value.substr(0, kOpen.size()) == kOpen) {
    const size_t end = value.find_first_of("\\\"", kOpen.size());
    if (end != std::string_view::npos && value[end] == '"' && end + 1 < value.size() &&
        value[end + 1] == ',') {
      if (auto id = storedEventID(value.substr(end + 2)); id && !id->empty()) {
        Decoded d;
        d.rec.AgentKey.assign(value.substr(kOpen.size(), end - kOpen.size()));
        d.rec.Event.EventID = std::move(*id);
        d.valid = true;
        return d;
      }
    }
  }
  return decodeEvent(value);
}

Result<void> deleteEventKey(Store::DB& db, std::string_view key) {
  auto v = db.get(kBucketEvents, key);
  if (!v) return Fail(v.error());
  if (!*v) return {};
  return deleteDecoded(db, key, decodeForDeletion(**v), (*v)->size());
}

// The JSON of storedEvent{agentKey, ev, localAt}, written without copying the event.
Result<std::string> encodeStored(const std::string& agentKey, const proto::Event& ev,
                                 int64_t localAt) {
  json::Writer w;
  // One allocation for the whole record, nearly all of which is the body's base64.
  w.out().reserve(proto::detail::EstimateSize(ev) + agentKey.size() + 32);
  w.BeginObject();
  w.Key("agent_key");
  w.String(agentKey);
  w.Key("event");
  if (auto r = json::WriteValue(w, ev); !r) return Fail(r.error());
  if (localAt != 0) {
    w.Key("local_received_at");
    w.Int(localAt);
  }
  w.EndObject();
  return w.Take();
}

// The bytes every stored value of agentKey written by encodeStored begins with.
std::string storedHead(const std::string& agentKey) {
  json::Writer w;
  w.BeginObject();
  w.Key("agent_key");
  w.String(agentKey);
  return w.Take() + ",";
}

// How much of a value's start PeekEvents reads to judge its agent key.
constexpr size_t kHeadBytes = 256;

// Whether head, the start of a stored value, shows it was written under an agent key of
// the form encodeStored writes and given in full there, other than the one wanted (the
// caller has compared head with that one's storedHead). False when head does not settle
// it: another form of JSON, an escape in the key, a key longer than head.
bool otherAgentKey(std::string_view head) {
  constexpr std::string_view kOpen = R"({"agent_key":")";
  if (head.substr(0, kOpen.size()) != kOpen) return false;
  const size_t end = head.find_first_of("\\\"", kOpen.size());
  return end != std::string_view::npos && head[end] == '"' && end + 1 < head.size() &&
         head[end + 1] == ',';
}

// The event id that follows the agent key in the form encodeStored writes (rest: the
// value from just after the key's comma); nothing when it is not spelled there plainly.
std::optional<std::string> storedEventID(std::string_view rest) {
  constexpr std::string_view kOpen = R"("event":{"event_id":")";
  if (rest.substr(0, kOpen.size()) != kOpen) return std::nullopt;
  const size_t end = rest.find_first_of("\\\"", kOpen.size());
  if (end == std::string_view::npos || rest[end] != '"') return std::nullopt;
  return std::string(rest.substr(kOpen.size(), end - kOpen.size()));
}

}  // namespace

namespace {

// One append inside the caller's transaction: the count limit, the next queue key, the
// record, its index entry and the counters. data is the record as encodeStored wrote it.
Result<void> appendEvent(Store::DB& db, const std::string& agentKey, int64_t limit,
                         const proto::Event& ev, const std::string& data) {
  if (limit > 0) {
    auto count = getInt(db, kStatCount);
    if (!count) return Fail(count.error());
    if (*count >= limit) return Fail(ErrEventQueueFull);
  }
  auto seq = db.nextSequence(kBucketSeq);
  if (!seq) return Fail(seq.error());
  const std::string key = encodeBigEndian(*seq);
  if (auto r = db.put(kBucketEvents, key, data); !r) return r;
  if (auto r = db.put(kBucketEventIdx, ev.EventID, key); !r) return r;
  return addEventStat(db, agentKey, 1, static_cast<int64_t>(data.size()));
}

}  // namespace

Result<void> Store::EnqueueEvent(const std::string& agentKey, int64_t limit, const proto::Event& ev,
                                 int64_t localAt) {
  // Every record is reachable by its id; an event without one could never be settled.
  if (ev.EventID.empty()) return Fail(ErrEmptyEventID);
  auto data = encodeStored(agentKey, ev, localAt);
  if (!data) return Fail(data.error());
  return write(Lane::Bulk, data->size(),
               [&](DB& db) { return appendEvent(db, agentKey, limit, ev, *data); });
}

std::vector<Result<void>> Store::EnqueueEvents(const std::string& agentKey,
                                               const std::vector<NewEvent>& events) {
  struct Append {
    const std::string* agentKey;
    const NewEvent* e;
    std::string data;
  };
  const Job::Call call = [](void* w, DB& db) -> Result<void> {
    const auto& a = *static_cast<const Append*>(w);
    return appendEvent(db, *a.agentKey, a.e->Limit, *a.e->Event, a.data);
  };
  std::vector<Result<void>> out(events.size());
  std::vector<Append> work;
  work.reserve(events.size());
  std::vector<size_t> at;  // the event of each job
  for (size_t i = 0; i < events.size(); ++i) {
    const proto::Event& ev = *events[i].Event;
    if (ev.EventID.empty()) {
      out[i] = Fail(ErrEmptyEventID);
      continue;
    }
    auto data = encodeStored(agentKey, ev, events[i].LocalAt);
    if (!data) {
      out[i] = Fail(data.error());
      continue;
    }
    work.push_back(Append{&agentKey, &events[i], std::move(*data)});
    at.push_back(i);
  }
  if (work.empty()) return out;
  // Jobs are not movable (a waiting caller may point at them): built in place.
  std::vector<std::unique_ptr<Job>> jobs;
  std::vector<LaneLock::Ticket*> tickets;
  for (Append& a : work) {
    jobs.push_back(std::make_unique<Job>(Lane::Bulk, a.data.size(), call, &a));
    tickets.push_back(jobs.back().get());
  }
  std::condition_variable cv;
  std::vector<LaneLock::Ticket*> group;
  for (bool enter = true;; enter = false) {
    if (mu_.joinAny(tickets, enter, cv, group, kGroupLimits) == nullptr) break;
    // As in write(): every caller of the group sleeps until it is answered.
    struct Finish {
      LaneLock& l;
      std::vector<LaneLock::Ticket*>& g;
      ~Finish() { l.finish(g); }
    } finish{mu_, group};
    runGroup(group);
  }
  for (size_t k = 0; k < jobs.size(); ++k) {
    if (jobs[k]->err) out[at[k]] = Fail(jobs[k]->err);
  }
  return out;
}

Result<std::vector<QueuedEvent>> Store::PeekEvents(const std::string& agentKey, int64_t limit,
                                                   const std::set<std::string>& skip) {
  if (limit <= 0) return std::vector<QueuedEvent>();
  const std::string mine = agentKey.empty() ? std::string() : storedHead(agentKey);
  return read([&](DB& db) -> Result<std::vector<QueuedEvent>> {
    std::vector<QueuedEvent> out;
    DB::Rows rows(db, kBucketEvents, true);
    while (static_cast<int64_t>(out.size()) < limit && rows.next()) {
      if (!mine.empty() || !skip.empty()) {
        // Another key's event, or one to pass over, is judged by its first bytes; only a
        // head that does not settle it (another form of JSON) is read whole and decoded.
        const std::string head = rows.head(kHeadBytes);
        const bool isMine = head.compare(0, mine.size(), mine) == 0;
        if (!isMine && otherAgentKey(head)) continue;
        if (isMine && !skip.empty()) {
          if (auto id = storedEventID(std::string_view(head).substr(mine.size()));
              id && skip.contains(*id)) {
            continue;
          }
        }
      }
      const std::string v = rows.value();
      if (rows.error()) break;
      Decoded d = decodeEvent(v);
      if (d.valid && (agentKey.empty() || d.rec.AgentKey == agentKey) &&
          !skip.contains(d.rec.Event.EventID)) {
        out.push_back(QueuedEvent{.Key = std::string(rows.key()),
                                  .AgentKey = std::move(d.rec.AgentKey),
                                  .Event = std::move(d.rec.Event)});
      }
    }
    if (rows.error()) return Fail(rows.error());
    return out;
  });
}

Result<bool> Store::DeleteEventByID(const std::string& eventID) {
  return write(Lane::Urgent, eventID.size(), [&](DB& db) -> Result<bool> {
    auto key = db.get(kBucketEventIdx, eventID);
    if (!key) return Fail(key.error());
    if (!*key) return false;
    if (auto r = deleteEventKey(db, **key); !r) return Fail(r.error());
    return true;
  });
}

Result<DeletedEvents> Store::DeleteEventsByID(const std::vector<std::string>& eventIDs) {
  size_t bytes = 0;
  for (const auto& id : eventIDs) bytes += id.size();
  return write(Lane::Urgent, bytes, [&](DB& db) -> Result<DeletedEvents> {
    DeletedEvents out;
    out.Found.reserve(eventIDs.size());
    for (const auto& id : eventIDs) {
      auto key = db.get(kBucketEventIdx, id);
      if (!key) return Fail(key.error());
      out.Found.push_back(key->has_value());
      if (!*key) continue;
      if (auto r = deleteEventKey(db, **key); !r) return Fail(r.error());
    }
    auto count = getInt(db, kStatCount);
    if (!count) return Fail(count.error());
    auto total = getInt(db, kStatBytes);
    if (!total) return Fail(total.error());
    out.Stats = QueueStats{.Count = *count, .Bytes = *total};
    return out;
  });
}

Result<int64_t> Store::OrphanEvents(const std::string& agentKey) {
  return read([&](DB& db) -> Result<int64_t> {
    auto count = getInt(db, kStatCount);
    if (!count) return Fail(count.error());
    auto mine = getInt(db, agentStatKey(agentKey));
    if (!mine) return Fail(mine.error());
    // Only a damaged record deleted under another agent key can make this negative.
    return *count > *mine ? *count - *mine : 0;
  });
}

Result<int64_t> Store::PruneEvents(SystemTime cutoff, int64_t limit) {
  return PruneEvents(cutoff, std::nullopt, limit);
}

Result<int64_t> Store::PruneEvents(SystemTime cutoff, std::optional<SystemTime> localCutoff,
                                   int64_t limit) {
  const int64_t cut = UnixMillis(cutoff);
  const std::optional<int64_t> localCut =
      localCutoff ? std::optional<int64_t>(UnixMillis(*localCutoff)) : std::nullopt;
  // Old by both clocks: a record that keeps its local receive time is young while either
  // says so.
  auto young = [&](const storedEvent& r) {
    if (r.Event.ReceivedAt >= cut) return true;
    return localCut && r.LocalAt != 0 && r.LocalAt >= *localCut;
  };
  return transact(Lane::Bulk, true, [&](DB& db) -> Result<int64_t> {
    struct Doomed {
      std::string key;
      Decoded d;
      size_t size;
    };
    std::vector<Doomed> doomed;
    auto walk = db.forEach(kBucketEvents, [&](std::string_view k, std::string_view v) {
      Decoded d = decodeEvent(v);
      if (d.valid && young(d.rec)) return Result<bool>(false);
      d.rec.Event.Body.clear();  // only the id and agent key are needed to delete it
      doomed.push_back(Doomed{std::string(k), std::move(d), v.size()});
      return Result<bool>(limit <= 0 || static_cast<int64_t>(doomed.size()) < limit);
    });
    if (!walk) return Fail(walk.error());
    for (const auto& x : doomed) {
      if (auto r = deleteDecoded(db, x.key, x.d, x.size); !r) return Fail(r.error());
    }
    return static_cast<int64_t>(doomed.size());
  });
}

Result<QueueStats> Store::EventStats() {
  return read([&](DB& db) -> Result<QueueStats> {
    auto count = getInt(db, kStatCount);
    if (!count) return Fail(count.error());
    auto bytes = getInt(db, kStatBytes);
    if (!bytes) return Fail(bytes.error());
    return QueueStats{.Count = *count, .Bytes = *bytes};
  });
}

// ---- at open and for checks --------------------------------------------------------

namespace {

// What a full scan of events says the index and counters must hold.
struct Expected {
  std::map<std::string, std::string> index;  // event id -> queue key
  int64_t count = 0;
  int64_t bytes = 0;
  std::map<std::string, int64_t> perAgent;  // agentStatKey -> count
  uint64_t lastKey = 0;
};

Result<Expected> scanEvents(Store::DB& db) {
  Expected e;
  auto walk = db.forEach(kBucketEvents, [&](std::string_view k, std::string_view v) {
    Decoded d = decodeEvent(v);
    if (!d.rec.Event.EventID.empty()) e.index[d.rec.Event.EventID] = std::string(k);
    ++e.count;
    e.bytes += static_cast<int64_t>(v.size());
    ++e.perAgent[agentStatKey(d.rec.AgentKey)];
    if (k.size() == 8) e.lastKey = std::max(e.lastKey, decodeBigEndian(k));
    return Result<bool>(true);
  });
  if (!walk) return Fail(walk.error());
  return e;
}

}  // namespace

Result<void> rebuildEventIndex(Store::DB& db) {
  if (auto r = db.recreateBucket(kBucketEventIdx); !r) return r;
  if (auto r = db.recreateBucket(kBucketEventStat); !r) return r;
  // Every record is counted, also one that does not decode (under the empty agent key).
  auto e = scanEvents(db);
  if (!e) return Fail(e.error());
  for (const auto& [id, key] : e->index) {
    if (auto r = db.put(kBucketEventIdx, id, key); !r) return r;
  }
  if (auto r = putInt(db, kStatCount, e->count); !r) return r;
  if (auto r = putInt(db, kStatBytes, e->bytes); !r) return r;
  for (const auto& [key, n] : e->perAgent) {
    if (auto r = putInt(db, key, n); !r) return r;
  }
  return db.put(kBucketMeta, kKeyEventIndexV1, "1");
}

Result<void> verifyEventQueue(Store::DB& db) {
  auto e = scanEvents(db);
  if (!e) return Fail(e.error());

  size_t indexed = 0;
  Error bad;
  auto walk = db.forEach(kBucketEventIdx, [&](std::string_view id, std::string_view key) {
    auto it = e->index.find(std::string(id));
    if (it == e->index.end() || it->second != key) {
      bad = Errorf("store: event_idx entry %q does not match the queue", std::string(id));
      return Result<bool>(false);
    }
    ++indexed;
    return Result<bool>(true);
  });
  if (!walk) return Fail(walk.error());
  if (bad) return Fail(bad);
  if (indexed != e->index.size()) {
    return Fail(Errorf("store: event_idx holds %d of %d queued ids", indexed, e->index.size()));
  }

  std::map<std::string, int64_t> want = e->perAgent;
  want[std::string(kStatCount)] = e->count;
  want[std::string(kStatBytes)] = e->bytes;
  std::erase_if(want, [](const auto& kv) { return kv.second <= 0; });
  std::map<std::string, int64_t> have;
  walk = db.forEach(kBucketEventStat, [&](std::string_view k, std::string_view v) {
    have[std::string(k)] = v.size() == 8 ? static_cast<int64_t>(decodeBigEndian(v)) : 0;
    return Result<bool>(true);
  });
  if (!walk) return Fail(walk.error());
  if (have != want) {
    return Fail(Errorf("store: event_stat %v differs from a scan of the queue %v", have, want));
  }

  auto seq = db.sequence(kBucketSeq);
  if (!seq) return Fail(seq.error());
  if (*seq < e->lastKey) {
    return Fail(Errorf("store: sequence %d is behind queue key %d", *seq, e->lastKey));
  }
  return {};
}

}  // namespace edge::store
