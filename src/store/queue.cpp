// The event queue: events in arrival order under 8-byte big-endian sequence keys, an
// index from event id to queue key, and running counters (count, bytes, count per agent
// key) changed in the same transaction as every insert and delete, so the queue's size
// is known without scanning it and the count limit holds atomically.
#include <charconv>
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
#include "base/mutex.h"
#include "proto/frame.h"
#include "store/db.h"
#include "store/store.h"

namespace edge::store {

namespace {

constexpr std::string_view kStatCount = "count";
constexpr std::string_view kStatBytes = "bytes";
// The last queue key issued, kept beside the counters: the page every append changes
// anyway.
constexpr std::string_view kStatSeq = "seq";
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

// ---- the binary form ----------------------------------------------------------------
//
// Records are written in a binary form: two bytes 00 02 (no JSON text begins with a zero
// byte), the agent key and the event id, the event's numbers, its source address and
// content type, and then the body's own bytes to the end of the value, neither encoded
// nor escaped. A string is its length (4 bytes big-endian) and its bytes; a number is 8
// bytes big-endian (two's complement). The agent key and the event id come first so that
// a record's first bytes tell whose it is and which it is. Records in JSON (written by
// earlier versions, or by hand) are read as before.
constexpr std::string_view kBinaryMagic{"\0\2", 2};

void putU32(std::string& out, size_t n) {
  for (int shift = 24; shift >= 0; shift -= 8)
    out.push_back(static_cast<char>((n >> shift) & 0xff));
}
void putString(std::string& out, std::string_view s) {
  putU32(out, s.size());
  out.append(s);
}
void putNumber(std::string& out, uint64_t v) { out.append(encodeBigEndian(v)); }

// A reader of the binary form; every read fails (false) past the end of the value.
class BinaryForm {
 public:
  explicit BinaryForm(std::string_view s) : s_(s) {}
  bool magic() {
    if (s_.substr(0, kBinaryMagic.size()) != kBinaryMagic) return false;
    p_ = kBinaryMagic.size();
    return true;
  }
  bool string(std::string& out) {
    if (s_.size() - p_ < 4) return false;
    const size_t n = static_cast<size_t>(decodeBigEndian(s_.substr(p_, 4)));
    if (s_.size() - p_ - 4 < n) return false;
    out.assign(s_.substr(p_ + 4, n));
    p_ += 4 + n;
    return true;
  }
  template <class T>
  bool number(T& out) {
    if (s_.size() - p_ < 8) return false;
    out = static_cast<T>(decodeBigEndian(s_.substr(p_, 8)));
    p_ += 8;
    return true;
  }
  size_t at() const { return p_; }

 private:
  std::string_view s_;
  size_t p_ = 0;
};

// Reads every member but the body, which starts at the returned offset; as far as it
// reads on a fault (nothing when the value is not of this form).
std::optional<size_t> readBinaryHead(std::string_view value, storedEvent& rec) {
  BinaryForm f(value);
  proto::Event& ev = rec.Event;
  if (f.magic() && f.string(rec.AgentKey) && f.string(ev.EventID) && f.number(ev.DeviceID) &&
      f.number(ev.ConfigVersion) && f.number(ev.ReceivedAt) && f.number(rec.LocalAt) &&
      f.string(ev.SourceIP) && f.string(ev.ContentType)) {
    return f.at();
  }
  return std::nullopt;
}

bool isBinary(std::string_view value) { return value.starts_with(kBinaryMagic); }

// What a stored value counts in the "bytes" counter: the length of the record's JSON
// form, whichever form it is stored in. That is what the counter has always measured
// (records were once stored as that JSON), so the queue's byte budget and the figures
// the agent reports mean what they meant before. A value of no form it can read counts
// its own length; adding and removing a value always count it alike.
int64_t countedBytes(std::string_view value) {
  storedEvent rec;
  const auto body = isBinary(value) ? readBinaryHead(value, rec) : std::nullopt;
  if (!body) return static_cast<int64_t>(value.size());
  const size_t n = value.size() - *body;
  // The JSON without the body, and then the base64 of n bytes in its place.
  auto empty = json::Marshal(rec);
  if (!empty) return static_cast<int64_t>(value.size());
  if (n == 0) return static_cast<int64_t>(empty->size());
  rec.Event.Body = Bytes(std::string("x"));
  auto one = json::Marshal(rec);  // "x" is "eA==" in base64
  if (!one) return static_cast<int64_t>(value.size());
  return static_cast<int64_t>(one->size() - 4 + 4 * ((n + 2) / 3));
}

Decoded decodeEvent(std::string_view value) {
  Decoded d;
  if (isBinary(value)) {
    if (auto body = readBinaryHead(value, d.rec)) {
      d.rec.Event.Body = Bytes(std::string(value.substr(*body)));
      d.valid = !d.rec.Event.EventID.empty();
    }
    return d;
  }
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

// Removes one stored record whose value decoded as d and counted counted bytes.
Result<void> deleteDecoded(Store::DB& db, std::string_view key, const Decoded& d, int64_t counted) {
  if (!d.rec.Event.EventID.empty()) {
    if (auto r = db.del(kBucketEventIdx, d.rec.Event.EventID); !r) return r;
  }
  if (auto r = addEventStat(db, d.rec.AgentKey, -1, -counted); !r) return r;
  return db.del(kBucketEvents, key);
}

// The event id that follows the agent key in the JSON form encodeStored once wrote
// (rest: the value from just after the key's comma); nothing when it is not spelled there
// plainly.
std::optional<std::string> jsonEventID(std::string_view rest) {
  constexpr std::string_view kOpen = R"("event":{"event_id":")";
  if (rest.substr(0, kOpen.size()) != kOpen) return std::nullopt;
  const size_t end = rest.find_first_of("\\\"", kOpen.size());
  if (end == std::string_view::npos || rest[end] != '"') return std::nullopt;
  return std::string(rest.substr(kOpen.size(), end - kOpen.size()));
}

// The agent key and event id at the start of a stored value (head: its first bytes or
// all of it), when it spells both in full: the binary form, or JSON in the compact form
// earlier versions wrote. Nothing when the head does not settle them (another form of
// JSON, an escape, members longer than head).
struct HeadFields {
  std::string agentKey;
  std::string eventID;
};
std::optional<HeadFields> headFields(std::string_view head) {
  HeadFields h;
  if (isBinary(head)) {
    BinaryForm f(head);
    if (f.magic() && f.string(h.agentKey) && f.string(h.eventID)) return h;
    return std::nullopt;
  }
  constexpr std::string_view kOpen = R"({"agent_key":")";
  if (head.substr(0, kOpen.size()) != kOpen) return std::nullopt;
  const size_t end = head.find_first_of("\\\"", kOpen.size());
  if (end == std::string_view::npos || head[end] != '"' || end + 1 >= head.size() ||
      head[end + 1] != ',') {
    return std::nullopt;
  }
  auto id = jsonEventID(head.substr(end + 2));
  if (!id) return std::nullopt;
  h.agentKey.assign(head.substr(kOpen.size(), end - kOpen.size()));
  h.eventID = std::move(*id);
  return h;
}

// What a deletion needs of a stored value: its id and agent key. Where both stand at its
// start the body is not decoded; any other text is decoded as decodeEvent reads it.
Decoded decodeForDeletion(std::string_view value) {
  if (auto h = headFields(value); h && !h->eventID.empty()) {
    Decoded d;
    d.rec.AgentKey = std::move(h->agentKey);
    d.rec.Event.EventID = std::move(h->eventID);
    d.valid = true;
    return d;
  }
  return decodeEvent(value);
}

Result<void> deleteEventKey(Store::DB& db, std::string_view key) {
  auto v = db.get(kBucketEvents, key);
  if (!v) return Fail(v.error());
  if (!*v) return {};
  return deleteDecoded(db, key, decodeForDeletion(**v), countedBytes(**v));
}

// storedEvent{agentKey, ev, localAt} in the binary form, in one allocation.
Result<std::string> encodeStored(const std::string& agentKey, const proto::Event& ev,
                                 int64_t localAt) {
  std::string out;
  out.reserve(kBinaryMagic.size() + 4 * 4 + 8 * 4 + agentKey.size() + ev.EventID.size() +
              ev.SourceIP.size() + ev.ContentType.size() + ev.Body.size());
  out.append(kBinaryMagic);
  putString(out, agentKey);
  putString(out, ev.EventID);
  putNumber(out, ev.DeviceID);
  putNumber(out, static_cast<uint64_t>(ev.ConfigVersion));
  putNumber(out, static_cast<uint64_t>(ev.ReceivedAt));
  putNumber(out, static_cast<uint64_t>(localAt));
  putString(out, ev.SourceIP);
  putString(out, ev.ContentType);
  out.append(ev.Body);
  return out;
}

// A stored value read whole, taken apart without copying its body (the binary form).
Decoded decodeOwned(std::string value) {
  Decoded d;
  if (!isBinary(value)) return decodeEvent(value);
  if (auto body = readBinaryHead(value, d.rec)) {
    value.erase(0, *body);
    d.rec.Event.Body = Bytes(std::move(value));
    d.valid = !d.rec.Event.EventID.empty();
  }
  return d;
}

// How much of a value's start PeekEvents reads to judge its agent key and id.
constexpr size_t kHeadBytes = 256;

}  // namespace

namespace {

// One append inside the caller's transaction: the count limit, the next queue key, the
// record, its index entry and the counters. data is the record as encodeStored wrote it.
Result<void> appendEvent(Store::DB& db, const std::string& agentKey, int64_t limit,
                         const proto::Event& ev, const std::string& data, int64_t counted) {
  if (limit > 0) {
    auto count = getInt(db, kStatCount);
    if (!count) return Fail(count.error());
    if (*count >= limit) return Fail(ErrEventQueueFull);
  }
  auto seq = getInt(db, kStatSeq);
  if (!seq) return Fail(seq.error());
  if (auto r = putInt(db, kStatSeq, *seq + 1); !r) return r;
  const std::string key = encodeBigEndian(static_cast<uint64_t>(*seq + 1));
  if (auto r = db.put(kBucketEvents, key, data); !r) return r;
  if (auto r = db.put(kBucketEventIdx, ev.EventID, key); !r) return r;
  return addEventStat(db, agentKey, 1, counted);
}

}  // namespace

Result<void> Store::EnqueueEvent(const std::string& agentKey, int64_t limit, const proto::Event& ev,
                                 int64_t localAt) {
  // Every record is reachable by its id; an event without one could never be settled.
  if (ev.EventID.empty()) return Fail(ErrEmptyEventID);
  auto data = encodeStored(agentKey, ev, localAt);
  if (!data) return Fail(data.error());
  return write(Lane::kBulk, data->size(), [&, counted = countedBytes(*data)](DB& db) {
    return appendEvent(db, agentKey, limit, ev, *data, counted);
  });
}

std::vector<Result<void>> Store::EnqueueEvents(const std::string& agentKey,
                                               const std::vector<NewEvent>& events) {
  struct Append {
    const std::string* agentKey;
    const NewEvent* e;
    std::string data;
    int64_t counted;
  };
  const Job::Call call = [](void* w, DB& db) -> Result<void> {
    const auto& a = *static_cast<const Append*>(w);
    return appendEvent(db, *a.agentKey, a.e->Limit, *a.e->Event, a.data, a.counted);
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
    const int64_t counted = countedBytes(*data);
    work.push_back(Append{&agentKey, &events[i], std::move(*data), counted});
    at.push_back(i);
  }
  if (work.empty()) return out;
  // Jobs are not movable (a waiting caller may point at them): built in place.
  std::vector<std::unique_ptr<Job>> jobs;
  std::vector<LaneLock::Ticket*> tickets;
  for (Append& a : work) {
    jobs.push_back(std::make_unique<Job>(Lane::kBulk, a.data.size(), call, &a, Sync::kSynced));
    tickets.push_back(jobs.back().get());
  }
  CondVar cv;
  std::vector<LaneLock::Ticket*> group;
  for (bool enter = true;; enter = false) {
    if (mu_.joinAny(tickets, enter, cv, group, kGroupLimits) == nullptr) break;
    LaneLock::GroupFinish finish(mu_, group);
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
  return read([&](DB& db) -> Result<std::vector<QueuedEvent>> {
    std::vector<QueuedEvent> out;
    DB::Rows rows(db, kBucketEvents, true);
    while (static_cast<int64_t>(out.size()) < limit && rows.next()) {
      if (!agentKey.empty() || !skip.empty()) {
        // Another key's event, or one to pass over, is judged by its first bytes; only a
        // head that does not settle it (another form of JSON) is read whole and decoded.
        if (auto h = headFields(rows.head(kHeadBytes))) {
          if (!agentKey.empty() && h->agentKey != agentKey) continue;
          if (skip.contains(h->eventID)) continue;
        }
      }
      std::string v = rows.value();
      if (rows.error()) break;
      Decoded d = decodeOwned(std::move(v));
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
  return write(Lane::kUrgent, eventID.size(), [&](DB& db) -> Result<bool> {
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
  return write(
      Lane::kUrgent, bytes,
      [&](DB& db) -> Result<DeletedEvents> {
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
      },
      Sync::kLazy);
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
  return transact(Lane::kBulk, true, [&](DB& db) -> Result<int64_t> {
    struct Doomed {
      std::string key;
      Decoded d;
      int64_t counted;
    };
    std::vector<Doomed> doomed;
    auto walk = db.forEach(kBucketEvents, [&](std::string_view k, std::string_view v) {
      Decoded d = decodeEvent(v);
      if (d.valid && young(d.rec)) return Result<bool>(false);
      d.rec.Event.Body.clear();  // only the id and agent key are needed to delete it
      doomed.push_back(Doomed{std::string(k), std::move(d), countedBytes(v)});
      return Result<bool>(limit <= 0 || static_cast<int64_t>(doomed.size()) < limit);
    });
    if (!walk) return Fail(walk.error());
    for (const auto& x : doomed) {
      if (auto r = deleteDecoded(db, x.key, x.d, x.counted); !r) return Fail(r.error());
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
    e.bytes += countedBytes(v);
    ++e.perAgent[agentStatKey(d.rec.AgentKey)];
    if (k.size() == 8) e.lastKey = std::max(e.lastKey, decodeBigEndian(k));
    return Result<bool>(true);
  });
  if (!walk) return Fail(walk.error());
  return e;
}

}  // namespace

Result<void> rebuildEventIndex(Store::DB& db) {
  // The sequence survives the rebuild: the last key issued (also one whose record is
  // gone), as kept beside the counters or, in a file of the earlier layout, in bucket_seq.
  auto kept = getInt(db, kStatSeq);
  if (!kept) return Fail(kept.error());
  auto legacy = db.sequence(kBucketSeq);
  if (!legacy) return Fail(legacy.error());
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
  const int64_t seq =
      std::max({*kept, static_cast<int64_t>(*legacy), static_cast<int64_t>(e->lastKey)});
  if (auto r = putInt(db, kStatSeq, seq); !r) return r;
  return db.put(kBucketMeta, kKeyEventIndexV1, "1");
}

Result<bool> migrateEventTable(Store::DB& db) {
  // Only a table of the earlier layout, keyed by 8-byte blobs, is moved.
  auto type = db.queryText("SELECT type FROM pragma_table_info('events') WHERE name = 'k'");
  if (!type) return Fail(type.error());
  if (*type != "BLOB") return false;
  if (auto r = db.exec("ALTER TABLE events RENAME TO events_v1"); !r) return Fail(r.error());
  if (auto r = db.createBucket(kBucketEvents); !r) return Fail(r.error());
  uint64_t last = 0;
  std::vector<std::string> odd;  // values under keys of another length
  {
    Store::DB::Rows rows(db, "events_v1", true);
    while (rows.next()) {
      std::string v = rows.value();
      if (rows.error()) break;
      if (!isBinary(v)) {
        // A record that reads completely moves to the binary form; a damaged one stays
        // as it is, to be pruned.
        if (Decoded d = decodeEvent(v); d.valid) {
          auto data = encodeStored(d.rec.AgentKey, d.rec.Event, d.rec.LocalAt);
          if (!data) return Fail(data.error());
          v = std::move(*data);
        }
      }
      if (rows.key().size() != 8) {
        odd.push_back(std::move(v));
        continue;
      }
      last = std::max(last, decodeBigEndian(rows.key()));
      if (auto r = db.put(kBucketEvents, rows.key(), v); !r) return Fail(r.error());
    }
    if (rows.error()) return Fail(rows.error());
  }
  // This program never wrote such keys; their records are kept, after the others.
  auto seq = db.sequence(kBucketSeq);
  if (!seq) return Fail(seq.error());
  last = std::max(last, *seq);
  for (const std::string& v : odd) {
    if (auto r = db.put(kBucketEvents, encodeBigEndian(++last), v); !r) return Fail(r.error());
  }
  if (auto r = db.exec("DROP TABLE events_v1"); !r) return Fail(r.error());
  return true;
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
    if (k == kStatSeq) return Result<bool>(true);  // checked below
    have[std::string(k)] = v.size() == 8 ? static_cast<int64_t>(decodeBigEndian(v)) : 0;
    return Result<bool>(true);
  });
  if (!walk) return Fail(walk.error());
  if (have != want) {
    return Fail(Errorf("store: event_stat %v differs from a scan of the queue %v", have, want));
  }

  auto seq = getInt(db, kStatSeq);
  if (!seq) return Fail(seq.error());
  if (static_cast<uint64_t>(*seq) < e->lastKey) {
    return Fail(Errorf("store: sequence %d is behind queue key %d", *seq, e->lastKey));
  }
  return {};
}

}  // namespace edge::store
