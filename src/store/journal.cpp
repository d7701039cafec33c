// The execution journal (bucket exec): one entry per request id, entered "executing"
// before the device is called and "completed" with the reply afterwards, so a request id
// that comes again is answered from here and never sent to a device twice.
#include <algorithm>
#include <functional>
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

}  // namespace

Result<std::optional<ExecRecord>> Store::ExecGet(const std::string& requestID) {
  auto v = transact(Lane::Urgent, false, [&](DB& db) { return db.get(kBucketExec, requestID); });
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
  return write(Lane::Urgent, data->size(), [&](DB& db) -> Result<void> {
    // The existence check and the insert are one transaction: of two workers beginning
    // the same id, exactly one gets past here.
    auto exists = db.has(kBucketExec, entry.RequestID);
    if (!exists) return Fail(exists.error());
    if (*exists) return Fail(ErrRecordExists);
    return db.put(kBucketExec, entry.RequestID, *data);
  });
}

Result<void> Store::ExecFinish(const std::string& requestID, const proto::HTTPResponse& reply,
                               SystemTime now) {
  const int64_t at = UnixMillis(now);
  // The entry grows by the reply (its body travels base64-encoded).
  const size_t bytes = reply.Body.size() / 3 * 4 + requestID.size() + 256;
  return write(Lane::Urgent, bytes, [&](DB& db) -> Result<void> {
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
  return transact(Lane::Bulk, true, [&](DB& db) -> Result<std::vector<ExecRecord>> {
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
  return transact(Lane::Bulk, true, [&](DB& db) -> Result<int64_t> {
    std::vector<std::string> doomed;
    auto walk = db.forEach(kBucketExec, [&](std::string_view k, std::string_view v) {
      // Damaged values and calls that may be in progress are never removed.
      auto rec = decodeExec(v);
      if (rec && rec->State != kExecExecuting && rec->UpdatedAt < cut) {
        doomed.emplace_back(k);
      }
      return Result<bool>(true);
    });
    if (!walk) return Fail(walk.error());
    for (const auto& key : doomed) {
      if (auto r = db.del(kBucketExec, key); !r) return Fail(r.error());
    }
    return static_cast<int64_t>(doomed.size());
  });
}

}  // namespace edge::store
