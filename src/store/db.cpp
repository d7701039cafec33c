// The bucket layer over SQLite: each bucket is a (k BLOB PRIMARY KEY, v BLOB NOT NULL)
// table whose keys are ordered bytewise; bucket_seq holds each bucket's sequence counter.
#include "store/db.h"

#include <algorithm>
#include <string>

namespace edge::store {

const Error ErrClosed{"store: closed"};

namespace {

// Resets a statement (and drops its bindings) when the step it was used for is over, so
// no statement stays active across operations.
class Use {
 public:
  explicit Use(sqlite3_stmt* s) : s_(s) {}
  ~Use() {
    sqlite3_reset(s_);
    sqlite3_clear_bindings(s_);
  }
  Use(const Use&) = delete;
  Use& operator=(const Use&) = delete;

 private:
  sqlite3_stmt* s_;
};

// Binds bytes as a BLOB (never NULL, also when empty), valid until the statement resets.
int bindBlob(sqlite3_stmt* s, int i, std::string_view b) {
  static const char kEmpty = 0;
  return sqlite3_bind_blob64(s, i, b.empty() ? &kEmpty : b.data(), b.size(), SQLITE_STATIC);
}

std::string_view columnBlob(sqlite3_stmt* s, int i) {
  const void* p = sqlite3_column_blob(s, i);
  const int n = sqlite3_column_bytes(s, i);
  if (p == nullptr || n <= 0) return {};
  return {static_cast<const char*>(p), static_cast<size_t>(n)};
}

std::string table(std::string_view bucket) { return std::string(bucket); }

// The queue's keys are its sequence numbers, kept as the table's row ids (one b-tree, no
// index beside it), and given to and by the bucket operations in their 8-byte big-endian
// form like every other key.
bool integerKeys(std::string_view bucket) { return bucket == kBucketEvents; }

int bindKey(sqlite3_stmt* s, int i, std::string_view bucket, std::string_view key) {
  if (!integerKeys(bucket)) return bindBlob(s, i, key);
  // A key of another length names no row.
  if (key.size() != 8) return sqlite3_bind_null(s, i);
  return sqlite3_bind_int64(s, i, static_cast<sqlite3_int64>(decodeBigEndian(key)));
}

std::string columnKey(sqlite3_stmt* s, int i) {
  if (sqlite3_column_type(s, i) == SQLITE_INTEGER) {
    return encodeBigEndian(static_cast<uint64_t>(sqlite3_column_int64(s, i)));
  }
  return std::string(columnBlob(s, i));
}

}  // namespace

std::string encodeBigEndian(uint64_t v) {
  std::string b(8, '\0');
  for (int i = 7; i >= 0; --i) {
    b[i] = static_cast<char>(v & 0xff);
    v >>= 8;
  }
  return b;
}

uint64_t decodeBigEndian(std::string_view b) {
  uint64_t v = 0;
  for (unsigned char c : b.substr(0, 8)) v = (v << 8) | c;
  return v;
}

Store::DB::~DB() { (void)close(); }

Result<void> Store::DB::close() {
  for (auto& [sql, s] : stmts_) sqlite3_finalize(s);
  stmts_.clear();
  if (conn == nullptr) return {};
  const int rc = sqlite3_close(conn);
  if (rc != SQLITE_OK) {
    Error e = lastError();
    sqlite3_close_v2(conn);  // release what is left once nothing uses it
    conn = nullptr;
    return Fail(e);
  }
  conn = nullptr;
  return {};
}

Error Store::DB::lastError() const {
  if (conn == nullptr) return Error("out of memory");
  return Error(sqlite3_errmsg(conn));
}

Result<void> Store::DB::exec(const char* sql) {
  char* msg = nullptr;
  const int rc = sqlite3_exec(conn, sql, nullptr, nullptr, &msg);
  if (rc == SQLITE_OK) return {};
  Error e(msg != nullptr ? msg : sqlite3_errstr(rc));
  sqlite3_free(msg);
  return Fail(e);
}

Result<std::string> Store::DB::queryText(const char* sql) {
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(conn, sql, -1, &s, nullptr) != SQLITE_OK) return Fail(lastError());
  std::string out;
  const int rc = sqlite3_step(s);
  if (rc == SQLITE_ROW) {
    const unsigned char* t = sqlite3_column_text(s, 0);
    if (t != nullptr) out = reinterpret_cast<const char*>(t);
  }
  Error e;
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) e = lastError();
  sqlite3_finalize(s);
  if (e) return Fail(e);
  return out;
}

void Store::DB::rollback() {
  if (conn != nullptr && sqlite3_get_autocommit(conn) == 0) {
    sqlite3_exec(conn, "ROLLBACK", nullptr, nullptr, nullptr);
  }
}

Result<void> Store::DB::step(const std::string& sql) {
  auto s = prepare(sql);
  if (!s) return Fail(s.error());
  Use use(*s);
  const int rc = sqlite3_step(*s);
  if (rc != SQLITE_DONE && rc != SQLITE_ROW) return Fail(lastError());
  return {};
}

Result<sqlite3_stmt*> Store::DB::prepare(const std::string& sql) {
  if (auto it = stmts_.find(sql); it != stmts_.end()) return it->second;
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v3(conn, sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr) !=
      SQLITE_OK) {
    return Fail(lastError());
  }
  stmts_.emplace(sql, s);
  return s;
}

Result<void> Store::DB::createBucket(std::string_view bucket) {
  // Buckets of small values keep their rows in the key's b-tree. The journal and the
  // queue hold values of megabytes: in a WITHOUT ROWID table every key comparison on a
  // search path reads such a row in full, overflow pages and all, so there the values
  // live in a rowid table and the primary key's index (small cells) orders the keys.
  // The queue's keys are its row ids.
  const bool large = bucket == kBucketExec || bucket == kBucketEvents;
  const std::string sql = "CREATE TABLE IF NOT EXISTS " + table(bucket) +
                          (integerKeys(bucket) ? " (k INTEGER PRIMARY KEY, v BLOB NOT NULL)"
                                               : " (k BLOB PRIMARY KEY, v BLOB NOT NULL)") +
                          (large ? "" : " WITHOUT ROWID");
  return exec(sql.c_str());
}

Result<void> Store::DB::recreateBucket(std::string_view bucket) {
  const std::string sql = "DROP TABLE IF EXISTS " + table(bucket);
  if (auto r = exec(sql.c_str()); !r) return r;
  return createBucket(bucket);
}

Result<std::optional<std::string>> Store::DB::get(std::string_view bucket, std::string_view key) {
  auto s = prepare("SELECT v FROM " + table(bucket) + " WHERE k = ?1");
  if (!s) return Fail(s.error());
  Use use(*s);
  bindKey(*s, 1, bucket, key);
  const int rc = sqlite3_step(*s);
  if (rc == SQLITE_ROW) return std::optional<std::string>(std::string(columnBlob(*s, 0)));
  if (rc == SQLITE_DONE) return std::optional<std::string>();
  return Fail(lastError());
}

Result<bool> Store::DB::has(std::string_view bucket, std::string_view key) {
  auto s = prepare("SELECT 1 FROM " + table(bucket) + " WHERE k = ?1");
  if (!s) return Fail(s.error());
  Use use(*s);
  bindKey(*s, 1, bucket, key);
  const int rc = sqlite3_step(*s);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return Fail(lastError());
}

Result<void> Store::DB::put(std::string_view bucket, std::string_view key, std::string_view value) {
  auto s = prepare("INSERT OR REPLACE INTO " + table(bucket) + " (k, v) VALUES (?1, ?2)");
  if (!s) return Fail(s.error());
  Use use(*s);
  if (integerKeys(bucket) && key.size() != 8)
    return Fail(Error("store: queue key of another length"));
  bindKey(*s, 1, bucket, key);
  bindBlob(*s, 2, value);
  if (sqlite3_step(*s) != SQLITE_DONE) return Fail(lastError());
  return {};
}

Result<void> Store::DB::del(std::string_view bucket, std::string_view key) {
  auto s = prepare("DELETE FROM " + table(bucket) + " WHERE k = ?1");
  if (!s) return Fail(s.error());
  Use use(*s);
  bindKey(*s, 1, bucket, key);
  if (sqlite3_step(*s) != SQLITE_DONE) return Fail(lastError());
  return {};
}

Result<void> Store::DB::forEach(std::string_view bucket, const Visit& visit) {
  // Not cached: a walk may run while another walk's statement is in use.
  sqlite3_stmt* s = nullptr;
  const std::string sql = "SELECT k, v FROM " + table(bucket) + " ORDER BY k";
  if (sqlite3_prepare_v2(conn, sql.c_str(), -1, &s, nullptr) != SQLITE_OK) {
    return Fail(lastError());
  }
  Result<void> out;
  for (;;) {
    const int rc = sqlite3_step(s);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) {
      out = Fail(lastError());
      break;
    }
    const std::string key = columnKey(s, 0);
    auto more = visit(key, columnBlob(s, 1));
    if (!more) {
      out = Fail(more.error());
      break;
    }
    if (!*more) break;
  }
  sqlite3_finalize(s);
  return out;
}

Store::DB::Rows::Rows(DB& db, std::string_view bucket, bool byKey, int64_t afterRow)
    : db_(db), table_(bucket) {
  // In key order the key's index alone answers (it holds the row ids).
  const std::string sql = "SELECT rowid, k FROM " + table_ +
                          (byKey ? " ORDER BY k" : " WHERE rowid > ?1 ORDER BY rowid");
  if (sqlite3_prepare_v2(db.conn, sql.c_str(), -1, &s_, nullptr) != SQLITE_OK) {
    err_ = db.lastError();
    return;
  }
  if (!byKey) sqlite3_bind_int64(s_, 1, afterRow);
}

Store::DB::Rows::~Rows() {
  if (blob_ != nullptr) sqlite3_blob_close(blob_);
  sqlite3_finalize(s_);
}

bool Store::DB::Rows::next() {
  if (err_ || s_ == nullptr) return false;
  blobAt_ = false;
  const int rc = sqlite3_step(s_);
  if (rc == SQLITE_DONE) return false;
  if (rc != SQLITE_ROW) {
    err_ = db_.lastError();
    return false;
  }
  row_ = sqlite3_column_int64(s_, 0);
  key_ = columnKey(s_, 1);
  return true;
}

bool Store::DB::Rows::openBlob() {
  if (blobAt_) return true;
  const int rc = blob_ == nullptr
                     ? sqlite3_blob_open(db_.conn, "main", table_.c_str(), "v", row_, 0, &blob_)
                     : sqlite3_blob_reopen(blob_, row_);
  if (rc != SQLITE_OK) {
    err_ = db_.lastError();
    return false;
  }
  blobAt_ = true;
  return true;
}

size_t Store::DB::Rows::size() {
  if (!openBlob()) return 0;
  return static_cast<size_t>(sqlite3_blob_bytes(blob_));
}

std::string Store::DB::Rows::head(size_t n) {
  const size_t len = size();
  std::string out(std::min(n, len), '\0');
  if (!out.empty() &&
      sqlite3_blob_read(blob_, out.data(), static_cast<int>(out.size()), 0) != SQLITE_OK) {
    err_ = db_.lastError();
    return {};
  }
  return out;
}

std::string Store::DB::Rows::tail(size_t n) {
  const size_t len = size();
  std::string out(std::min(n, len), '\0');
  if (!out.empty() && sqlite3_blob_read(blob_, out.data(), static_cast<int>(out.size()),
                                        static_cast<int>(len - out.size())) != SQLITE_OK) {
    err_ = db_.lastError();
    return {};
  }
  return out;
}

Result<void> Store::DB::setRow(std::string_view bucket, int64_t row, std::string_view value) {
  auto s = prepare("UPDATE " + table(bucket) + " SET v = ?2 WHERE rowid = ?1");
  if (!s) return Fail(s.error());
  Use use(*s);
  sqlite3_bind_int64(*s, 1, row);
  bindBlob(*s, 2, value);
  if (sqlite3_step(*s) != SQLITE_DONE) return Fail(lastError());
  return {};
}

Result<void> Store::DB::delRow(std::string_view bucket, int64_t row) {
  auto s = prepare("DELETE FROM " + table(bucket) + " WHERE rowid = ?1");
  if (!s) return Fail(s.error());
  Use use(*s);
  sqlite3_bind_int64(*s, 1, row);
  if (sqlite3_step(*s) != SQLITE_DONE) return Fail(lastError());
  return {};
}

Result<uint64_t> Store::DB::nextSequence(std::string_view bucket) {
  auto s = prepare(
      "INSERT INTO bucket_seq (bucket, seq) VALUES (?1, 1) "
      "ON CONFLICT (bucket) DO UPDATE SET seq = seq + 1 RETURNING seq");
  if (!s) return Fail(s.error());
  Use use(*s);
  sqlite3_bind_text(*s, 1, bucket.data(), static_cast<int>(bucket.size()), SQLITE_STATIC);
  if (sqlite3_step(*s) != SQLITE_ROW) return Fail(lastError());
  const sqlite3_int64 v = sqlite3_column_int64(*s, 0);
  // Finish the statement so the update is complete before the caller goes on.
  if (sqlite3_step(*s) != SQLITE_DONE) return Fail(lastError());
  return static_cast<uint64_t>(v);
}

Result<uint64_t> Store::DB::sequence(std::string_view bucket) {
  auto s = prepare("SELECT seq FROM bucket_seq WHERE bucket = ?1");
  if (!s) return Fail(s.error());
  Use use(*s);
  sqlite3_bind_text(*s, 1, bucket.data(), static_cast<int>(bucket.size()), SQLITE_STATIC);
  const int rc = sqlite3_step(*s);
  if (rc == SQLITE_ROW) return static_cast<uint64_t>(sqlite3_column_int64(*s, 0));
  if (rc == SQLITE_DONE) return uint64_t{0};
  return Fail(lastError());
}

}  // namespace edge::store
