// The execution journal (bucket exec): one entry per request id, entered "executing"
// before the device is called and "completed" with the reply afterwards, so a request id
// that comes again is answered from here and never sent to a device twice.
#include <algorithm>
#include <charconv>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/json.h"
#include "store/db.h"
#include "store/store.h"

namespace edge::store {

namespace {

const Error ErrEmptyRequestID{"store: empty request id"};

// Whether a stored value can decode with the state "executing". The word must stand in
// its bytes, unless an escape spells one of its letters, and an escape needs a
// backslash. Settled entries (nearly all of them, some holding a reply of megabytes)
// fail both tests and are never decoded; a value that passes is decoded in full and
// judged by the decoder, so a chance match costs one decoding and nothing else.
bool mayBeExecuting(std::string_view value) {
  static const std::boyer_moore_horspool_searcher word(kExecExecuting.begin(),
                                                       kExecExecuting.end());
  if (std::search(value.begin(), value.end(), word) != value.end()) return true;
  return value.find('\\') != std::string_view::npos;
}

// Visits every (key, value) of the bucket in the order the file stores them (not key
// order), inside the caller's transaction.
Result<void> scanStored(Store::DB& db, std::string_view bucket,
                        const std::function<void(std::string_view, std::string_view)>& visit) {
  sqlite3_stmt* s = nullptr;
  const std::string sql = "SELECT k, v FROM " + std::string(bucket);
  if (sqlite3_prepare_v2(db.conn, sql.c_str(), -1, &s, nullptr) != SQLITE_OK) {
    return Fail(db.lastError());
  }
  auto column = [s](int i) {
    const void* p = sqlite3_column_blob(s, i);
    const int n = sqlite3_column_bytes(s, i);
    if (p == nullptr || n <= 0) return std::string_view();
    return std::string_view(static_cast<const char*>(p), static_cast<size_t>(n));
  };
  Result<void> out;
  for (;;) {
    const int rc = sqlite3_step(s);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) {
      out = Fail(db.lastError());
      break;
    }
    visit(column(0), column(1));
  }
  sqlite3_finalize(s);
  return out;
}

Result<ExecRecord> decodeExec(std::string_view value) {
  ExecRecord rec;
  if (auto r = json::Unmarshal(value, rec); !r) return Fail(r.error());
  return rec;
}

// A prune batch ends after this many entries looked at or this many bytes deleted, or
// as soon as an urgent call waits.
constexpr size_t kPruneBatchRows = 512;
constexpr size_t kPruneBatchBytes = 32u << 20;

// What the prune needs of an entry.
struct Settled {
  bool executing = false;
  int64_t updatedAt = 0;
};

// Skips one JSON string at p (at its opening quote), escapes included; false when there
// is none.
bool skipString(std::string_view s, size_t& p) {
  if (p >= s.size() || s[p] != '"') return false;
  for (size_t i = p + 1; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      p = i + 1;
      return true;
    }
  }
  return false;
}

bool skipLiteral(std::string_view s, size_t& p, std::string_view lit) {
  if (s.substr(p, lit.size()) != lit) return false;
  p += lit.size();
  return true;
}

// The state and time of an entry in the form the journal writes (its members in their
// order, compact), read from the value's first bytes and its last ones: a reply between
// them is never read. Any other text is read whole and judged by the decoder, and one
// that does not decode is kept (nothing).
std::optional<Settled> readSettled(Store::DB::Rows& walk) {
  constexpr size_t kHead = 1024, kTail = 48;
  const size_t size = walk.size();
  if (size > kHead + kTail) {
    const std::string head = walk.head(kHead);
    size_t p = 0;
    std::string_view state;
    bool ok = skipLiteral(head, p, R"({"request_id":)") && skipString(head, p) &&
              skipLiteral(head, p, R"(,"operation_id":)") && skipString(head, p) &&
              skipLiteral(head, p, R"(,"device_id":)");
    if (ok) {
      while (p < head.size() && head[p] >= '0' && head[p] <= '9') ++p;
      ok = skipLiteral(head, p, R"(,"state":")");
    }
    if (ok) {
      const size_t end = head.find_first_of("\\\"", p);
      ok = end != std::string::npos && head[end] == '"';
      if (ok) state = std::string_view(head).substr(p, end - p);
    }
    if (ok && (state == kExecCompleted || state == kExecUnknown || state == kExecExecuting)) {
      const std::string tail = walk.tail(kTail);
      constexpr std::string_view kAt = R"(,"updated_at":)";
      const size_t at = tail.rfind(kAt);
      if (at != std::string::npos && tail.back() == '}') {
        int64_t v = 0;
        const char* first = tail.data() + at + kAt.size();
        const char* last = tail.data() + tail.size() - 1;
        auto [end, ec] = std::from_chars(first, last, v);
        if (ec == std::errc() && end == last) {
          return Settled{.executing = state == kExecExecuting, .updatedAt = v};
        }
      }
    }
    if (walk.error()) return std::nullopt;
  }
  auto rec = decodeExec(walk.value());
  if (!rec) return std::nullopt;
  return Settled{.executing = rec->State == kExecExecuting, .updatedAt = rec->UpdatedAt};
}

}  // namespace

Result<std::optional<ExecRecord>> Store::ExecGet(const std::string& requestID) {
  auto v = read([&](DB& db) { return db.get(kBucketExec, requestID); });
  if (!v) return Fail(v.error());
  if (!*v) return std::optional<ExecRecord>();
  auto rec = decodeExec(**v);
  if (!rec) return Fail(rec.error());
  return std::optional<ExecRecord>(std::move(*rec));
}

Result<void> Store::ExecBegin(const ExecRecord& rec, SystemTime now) {
  if (rec.RequestID.empty()) return Fail(ErrEmptyRequestID);
  ExecRecord entry = rec;
  entry.State = kExecExecuting;
  entry.UpdatedAt = UnixMillis(now);
  auto data = json::Marshal(entry);
  if (!data) return Fail(data.error());
  return write(Lane::kUrgent, data->size(), [&](DB& db) -> Result<void> {
    // The existence check and the insert are one transaction: of two workers beginning
    // the same id, exactly one gets past here.
    auto exists = db.has(kBucketExec, entry.RequestID);
    if (!exists) return Fail(exists.error());
    if (*exists) return Fail(ErrRecordExists);
    return db.put(kBucketExec, entry.RequestID, *data);
  });
}

Result<std::optional<ExecRecord>> Store::ExecBeginOrGet(const ExecRecord& rec, SystemTime now) {
  if (rec.RequestID.empty()) return Fail(ErrEmptyRequestID);
  ExecRecord entry = rec;
  entry.State = kExecExecuting;
  entry.UpdatedAt = UnixMillis(now);
  auto data = json::Marshal(entry);
  if (!data) return Fail(data.error());
  return write(Lane::kUrgent, data->size(), [&](DB& db) -> Result<std::optional<ExecRecord>> {
    auto v = db.get(kBucketExec, entry.RequestID);
    if (!v) return Fail(v.error());
    if (*v) {
      auto prior = decodeExec(**v);
      if (!prior) return Fail(prior.error());
      return std::optional<ExecRecord>(std::move(*prior));
    }
    if (auto r = db.put(kBucketExec, entry.RequestID, *data); !r) return Fail(r.error());
    return std::optional<ExecRecord>();
  });
}

Result<void> Store::ExecFinish(const std::string& requestID, const proto::HTTPResponse& reply,
                               SystemTime now) {
  const int64_t at = UnixMillis(now);
  // The entry grows by the reply (its body travels base64-encoded).
  const size_t bytes = reply.Body.size() / 3 * 4 + requestID.size() + 256;
  return write(Lane::kUrgent, bytes, [&](DB& db) -> Result<void> {
    auto v = db.get(kBucketExec, requestID);
    if (!v) return Fail(v.error());
    if (!*v) return Fail(Errorf("store: exec %s not begun", requestID));
    auto rec = decodeExec(**v);
    if (!rec) return Fail(rec.error());
    rec->State = kExecCompleted;
    rec->Result = reply;
    rec->UpdatedAt = at;
    auto data = json::Marshal(*rec);
    if (!data) return Fail(data.error());
    return db.put(kBucketExec, requestID, *data);
  });
}

Result<std::vector<ExecRecord>> Store::RecoverExecuting(SystemTime now) {
  const int64_t at = UnixMillis(now);
  return transact(Lane::kBulk, true, [&](DB& db) -> Result<std::vector<ExecRecord>> {
    // Collect first: the bucket is not changed while it is being walked. The walk goes
    // in storage order, which reads the file front to back (key order would jump across
    // it once per entry); the few entries found are put in key order afterwards.
    std::vector<std::pair<std::string, ExecRecord>> found;
    auto walk = scanStored(db, kBucketExec, [&](std::string_view k, std::string_view v) {
      if (!mayBeExecuting(v)) return;
      auto rec = decodeExec(v);
      if (rec && rec->State == kExecExecuting) found.emplace_back(std::string(k), *rec);
    });
    if (!walk) return Fail(walk.error());
    std::sort(found.begin(), found.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<ExecRecord> settled;
    settled.reserve(found.size());
    for (auto& [key, rec] : found) {
      rec.State = kExecUnknown;
      rec.UpdatedAt = at;
      auto data = json::Marshal(rec);
      if (!data) return Fail(data.error());
      if (auto r = db.put(kBucketExec, key, *data); !r) return Fail(r.error());
      settled.push_back(std::move(rec));
    }
    return settled;
  });
}

Result<int64_t> Store::PruneExec(SystemTime cutoff) {
  const int64_t cut = UnixMillis(cutoff);
  int64_t pruned = 0, after = 0;
  for (bool more = true; more;) {
    // One batch: a short write transaction of the bulk line, walking on from where the
    // last one stopped (in storage order, so the file is read front to back).
    auto batch = transact(Lane::kBulk, true, [&](DB& db) -> Result<int64_t> {
      std::vector<int64_t> doomed;
      size_t rows = 0, bytes = 0;
      {
        DB::Rows walk(db, kBucketExec, false, after);
        more = false;
        while (walk.next()) {
          after = walk.row();
          ++rows;
          const size_t size = walk.size();
          std::optional<Settled> e = readSettled(walk);
          if (walk.error()) break;
          if (e && !e->executing && e->updatedAt < cut) {
            doomed.push_back(walk.row());
            bytes += size;
          }
          if (rows >= kPruneBatchRows || bytes >= kPruneBatchBytes || mu_.urgentWaiting()) {
            more = true;
            break;
          }
        }
        if (walk.error()) return Fail(walk.error());
      }
      for (int64_t row : doomed) {
        if (auto r = db.delRow(kBucketExec, row); !r) return Fail(r.error());
      }
      return static_cast<int64_t>(doomed.size());
    });
    if (!batch) return Fail(batch.error());
    pruned += *batch;
  }
  return pruned;
}

}  // namespace edge::store
