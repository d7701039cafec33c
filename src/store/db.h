// Inside the store: the SQLite connection with the bucket operations the store is built
// on (ordered byte keys, cursors, a sequence counter per bucket), and the transaction
// wrapper every public operation runs in. Not for use outside src/store/.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "store/store.h"

namespace edge::store {

// Bucket names, in the order the file creates them.
inline constexpr std::string_view kBucketMeta = "meta";
inline constexpr std::string_view kBucketExec = "exec";
inline constexpr std::string_view kBucketEvents = "events";
inline constexpr std::string_view kBucketSeq = "seq";
inline constexpr std::string_view kBucketEventIdx = "event_idx";
inline constexpr std::string_view kBucketEventStat = "event_stat";
inline constexpr std::string_view kBuckets[] = {kBucketMeta, kBucketExec,     kBucketEvents,
                                                kBucketSeq,  kBucketEventIdx, kBucketEventStat};

// The marker that event_idx and event_stat were built: meta/event_index_v1 = "1".
inline constexpr std::string_view kKeyEventIndexV1 = "event_index_v1";

// "store: closed": an operation after Close.
extern const Error ErrClosed;

struct Store::DB {
  sqlite3* conn = nullptr;

  DB() = default;
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;
  ~DB();

  // Finalises the statements and closes the connection.
  Result<void> close();

  // The connection's last error text as an Error.
  Error lastError() const;
  // Runs one or more statements that return no rows.
  Result<void> exec(const char* sql);
  // The first column of the first row of a query, as text ("" when there is no row).
  Result<std::string> queryText(const char* sql);
  // Rolls back the open transaction, if one is open.
  void rollback();
  // Runs one statement without result rows from the statement cache (transaction and
  // savepoint control on the shared write path).
  Result<void> step(const std::string& sql);
  // True when no transaction is open: after a failed step, SQLite rolled it back.
  bool autocommit() const { return sqlite3_get_autocommit(conn) != 0; }

  // Bucket operations; they run inside the caller's transaction. Bucket names are the
  // constants above, never outside input.
  Result<void> createBucket(std::string_view bucket);
  // Drops the bucket with its keys and creates it again, empty (sequence counter kept).
  Result<void> recreateBucket(std::string_view bucket);
  Result<std::optional<std::string>> get(std::string_view bucket, std::string_view key);
  Result<bool> has(std::string_view bucket, std::string_view key);
  Result<void> put(std::string_view bucket, std::string_view key, std::string_view value);
  Result<void> del(std::string_view bucket, std::string_view key);
  // Walks the bucket in key order; visit returns false to stop. visit must not change
  // the bucket being walked.
  using Visit = std::function<Result<bool>(std::string_view key, std::string_view value)>;
  Result<void> forEach(std::string_view bucket, const Visit& visit);
  // A walk over a rowid bucket (exec, events) that reads a value's parts only as asked:
  // the keys come in key order (byKey) or storage order, with their row ids, from the key
  // index alone; head() and tail() read a few bytes of the current value, which for a
  // value of megabytes leaves its overflow pages unread (head) or all but the last
  // (tail, which SQLite finds through the file's page map where it has one).
  class Rows {
   public:
    // In storage order from the first row whose id is above afterRow.
    Rows(DB& db, std::string_view bucket, bool byKey, int64_t afterRow = 0);
    ~Rows();
    Rows(const Rows&) = delete;
    Rows& operator=(const Rows&) = delete;

    // Moves to the next row: false at the end or on an error (see error()).
    bool next();
    const Error& error() const { return err_; }
    std::string_view key() const { return key_; }
    int64_t row() const { return row_; }
    // The value's length, and up to n of its bytes from its start or its end; empty on
    // an error.
    size_t size();
    std::string head(size_t n);
    std::string tail(size_t n);
    std::string value() { return head(size()); }

   private:
    bool openBlob();
    DB& db_;
    std::string table_;
    sqlite3_stmt* s_ = nullptr;
    sqlite3_blob* blob_ = nullptr;
    bool blobAt_ = false;  // blob_ is on the current row
    std::string key_;
    int64_t row_ = 0;
    Error err_;
  };
  // Replaces the value of one row of a rowid bucket, found by its row id.
  Result<void> setRow(std::string_view bucket, int64_t row, std::string_view value);
  // Deletes one row of a rowid bucket by its row id.
  Result<void> delRow(std::string_view bucket, int64_t row);

  // The bucket's next sequence number: 1 first, then one more each time, never reused.
  Result<uint64_t> nextSequence(std::string_view bucket);
  // The bucket's last issued sequence number (0 when none was issued).
  Result<uint64_t> sequence(std::string_view bucket);

 private:
  // A cached prepared statement for sql.
  Result<sqlite3_stmt*> prepare(const std::string& sql);
  std::unordered_map<std::string, sqlite3_stmt*> stmts_;
};

template <class F>
auto Store::transact(Lane lane, bool write, F&& f) -> decltype(f(std::declval<DB&>())) {
  LaneLock::Guard lock(mu_, lane);
  if (!db_) return Fail(ErrClosed);
  DB& db = *db_;
  if (write) {
    if (auto r = syncMode(false); !r) return Fail(r.error());
  }
  if (auto r = db.exec(write ? "BEGIN IMMEDIATE" : "BEGIN"); !r) return Fail(r.error());
  auto result = f(db);
  if (!result) {
    db.rollback();
    return result;
  }
  if (auto r = db.exec("COMMIT"); !r) {
    db.rollback();
    return Fail(r.error());
  }
  return result;
}

template <class F>
auto Store::read(F&& f) -> decltype(f(std::declval<DB&>())) {
  std::lock_guard lock(readMu_);
  if (!reader_) return Fail(ErrClosed);
  DB& db = *reader_;
  if (auto r = db.step("BEGIN"); !r) return Fail(r.error());
  auto result = f(db);
  // Nothing to keep: ending the read cannot lose anything, and a failure to end it is
  // the next read's concern (rollback ends it for sure).
  if (auto r = db.step("COMMIT"); !r) db.rollback();
  return result;
}

// A write waiting in line. call runs the caller's work on the connection (inside the
// group's transaction, in its own savepoint); the work keeps its result in the caller's
// frame. err is the call's outcome once answered: nil when it is on disk.
struct Store::Job : LaneLock::Ticket {
  using Call = Result<void> (*)(void* work, DB& db);
  Job(Lane l, size_t n, Call c, void* w, Sync s) : Ticket(l, true, n), call(c), work(w), sync(s) {}
  const Call call;
  void* const work;
  const Sync sync;
  Error err;
};

// The bounds of one shared transaction.
inline constexpr GroupLimits kGroupLimits{};

template <class F>
auto Store::write(Lane lane, size_t bytes, F&& f, Sync sync) -> decltype(f(std::declval<DB&>())) {
  using R = decltype(f(std::declval<DB&>()));
  struct Work {
    F& f;
    std::optional<R> out;  // the value of the last run (a group may run it again)
  } work{f, std::nullopt};
  const Job::Call call = [](void* w, DB& db) -> Result<void> {
    auto& self = *static_cast<Work*>(w);
    self.out.reset();
    R r = self.f(db);
    if (!r) return Fail(r.error());
    self.out.emplace(std::move(r));
    return {};
  };
  Job job(lane, bytes, call, &work, sync);
  std::vector<LaneLock::Ticket*> group;
  if (mu_.join(job, group, kGroupLimits)) {
    LaneLock::GroupFinish finish(mu_, group);
    runGroup(group);
  }
  if (job.err) return Fail(job.err);
  return std::move(*work.out);
}

// The event queue's part of opening a file: rebuilds event_idx and event_stat from
// events and writes the marker. Runs inside the open's write transaction.
Result<void> rebuildEventIndex(Store::DB& db);
// The event queue's part of opening a file of the earlier layout (events keyed by 8-byte
// blobs, records in JSON, the sequence in bucket_seq): moves every record to the table
// keyed by row ids under the same key, each one that reads completely in the binary form
// (damaged ones as they are). Runs inside the open's write transaction; true when it
// moved a table, and the caller then rebuilds the index and counters.
Result<bool> migrateEventTable(Store::DB& db);
// The queue invariants, checked by a full scan inside the caller's transaction.
Result<void> verifyEventQueue(Store::DB& db);

// 8-byte big-endian forms of counters and queue keys.
std::string encodeBigEndian(uint64_t v);
uint64_t decodeBigEndian(std::string_view b);  // b must be 8 bytes

}  // namespace edge::store
