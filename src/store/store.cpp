// Opening and closing state.db, the settings records of the meta bucket, and maintenance.
#include "store/store.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "base/format.h"
#include "base/fs.h"
#include "base/json.h"
#include "store/db.h"
#ifndef _WIN32
#include <unistd.h>
#endif

namespace edge::store {

namespace {

constexpr std::string_view kKeyCredentials = "credentials";
constexpr std::string_view kKeyConfig = "config";
constexpr std::string_view kKeySuspended = "suspended";

// Creates the file when it is missing, readable and writable by its owner only (SQLite
// gives its WAL file the database file's mode). Reports whether the file is empty, that
// is new: settings that must precede the first table are applied only then.
//
// An existing file is only looked at, never opened: closing a descriptor of a file would
// drop every POSIX lock this process holds on it, including that of a Store already open
// on the same path.
Result<bool> createPrivateFile(const std::string& path) {
#ifdef _WIN32
  // The wide API: a UTF-8 path outside the ANSI code page must work. Access to the data
  // directory is governed by its ACL; modes do not apply here.
  struct _stat64 st {};
  if (::_wstat64(WidePath(path).c_str(), &st) == 0) return st.st_size == 0;
  if (errno != ENOENT) return Fail(PathError("stat", path, errno));
  std::FILE* f = OpenStdFile(path, "ab");
  if (f == nullptr) return Fail(PathError("open", path, errno));
  std::fclose(f);
#else
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return st.st_size == 0;
  if (errno != ENOENT) return Fail(PathError("stat", path, errno));
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0 && errno == EEXIST) return createPrivateFile(path);  // created meanwhile
  if (fd < 0) return Fail(PathError("open", path, errno));
  ::close(fd);
#endif
  return true;
}

// The write-ahead log is copied back into the file (a checkpoint) once it holds this
// much. A checkpoint runs inside the commit that crosses the mark and makes that caller
// wait for a second write of everything logged since the last one, so the mark is high
// enough that events of megabytes do not set one off at nearly every commit (at the
// default of 1000 pages, every 4 MiB event did), and low enough that opening a file
// after a crash, which reads the whole log, stays quick. Housekeeping checkpoints while
// the store is idle, so that under an ordinary load commits rarely reach the mark.
constexpr int64_t kCheckpointBytes = 33554432;

// Connection settings. locking_mode must come before the journal mode so that the WAL
// index lives in process memory and the file lock is held for the connection's life.
Result<void> configure(Store::DB& db, bool fresh) {
  sqlite3_busy_timeout(db.conn, 5000);
  if (auto r = db.exec("PRAGMA locking_mode=EXCLUSIVE"); !r) return r;
  if (fresh) {
    // Only takes effect before the first table exists.
    if (auto r = db.exec("PRAGMA auto_vacuum=INCREMENTAL"); !r) return r;
    // The page size stays SQLite's 4 KiB. Every commit writes each page it changed
    // whole, about six for a small event, so larger pages multiply the bytes of the
    // common small commits, while on the disks measured (16 and 64 KiB pages) events of
    // 256 KiB and 4 MiB gained nothing that stood out from the disk's own variation.
  }
  auto mode = db.queryText("PRAGMA journal_mode=WAL");
  if (!mode) return Fail(mode.error());
  if (*mode != "wal") return Fail(Errorf("journal mode %s instead of wal", *mode));
  if (auto r = db.exec("PRAGMA synchronous=FULL;"
                       "PRAGMA foreign_keys=OFF;"
                       "PRAGMA cell_size_check=ON");
      !r) {
    return r;
  }
  // The page size of an existing file is whatever it was created with.
  auto pageSize = db.queryText("PRAGMA page_size");
  if (!pageSize) return Fail(pageSize.error());
  const int64_t page = std::max<int64_t>(512, std::atoll(pageSize->c_str()));
  // The log file keeps its length up to the mark, so that commits after a checkpoint
  // overwrite it in place instead of growing it again; a log that one large event took
  // beyond the mark is cut back to it.
  const std::string tuning = Sprintf("PRAGMA wal_autocheckpoint=%d;PRAGMA journal_size_limit=%d",
                                     kCheckpointBytes / page, kCheckpointBytes);
  return db.exec(tuning.c_str());
}

// Creates every bucket and the sequence table; rebuilds the event index once.
Result<void> prepareFile(Store::DB& db) {
  if (auto r = db.exec("CREATE TABLE IF NOT EXISTS bucket_seq "
                       "(bucket TEXT PRIMARY KEY, seq INTEGER NOT NULL) WITHOUT ROWID");
      !r) {
    return r;
  }
  for (std::string_view b : kBuckets) {
    if (auto r = db.createBucket(b); !r) return r;
  }
  auto marker = db.has(kBucketMeta, kKeyEventIndexV1);
  if (!marker) return Fail(marker.error());
  if (*marker) return {};
  return rebuildEventIndex(db);
}

}  // namespace

Result<std::unique_ptr<Store>> Open(const std::string& path) {
  auto wrap = [&](const Error& e) { return Fail(Errorf("open state %s: %w", path, e)); };
  auto fresh = createPrivateFile(path);
  if (!fresh) return wrap(fresh.error());

  auto db = std::make_unique<Store::DB>();
  const int rc = sqlite3_open_v2(path.c_str(), &db->conn,
                                 SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    Error e = db->conn != nullptr ? db->lastError() : Error(sqlite3_errstr(rc));
    return wrap(e);
  }
  if (auto r = configure(*db, *fresh); !r) return wrap(r.error());

  // One writing transaction: it also takes the file's lock for as long as we are open.
  if (auto r = db->exec("BEGIN IMMEDIATE"); !r) return wrap(r.error());
  if (auto r = prepareFile(*db); !r) {
    db->rollback();
    return wrap(r.error());
  }
  if (auto r = db->exec("COMMIT"); !r) {
    db->rollback();
    return wrap(r.error());
  }
  return std::unique_ptr<Store>(new Store(std::move(db)));
}

Store::Store(std::unique_ptr<DB> db) : db_(std::move(db)) {}

WriteStats Store::Writes() const {
  return WriteStats{.Commits = commits_.load(),
                    .Calls = calls_.load(),
                    .LargestGroup = largest_.load(),
                    .Restarts = restarts_.load()};
}

// ---- the shared write path ---------------------------------------------------------

namespace {

const Error ErrRolledBack{"store: transaction rolled back"};

// One call inside the group's transaction, in a savepoint of its own: its failure rolls
// back its own changes only. Returns false when the whole transaction is gone (SQLite
// rolled it back after a failed step); err is the call's error then.
bool runInSavepoint(Store::DB& db, Store::Job& j) {
  j.err = Error();
  if (auto r = db.step("SAVEPOINT call"); !r) {
    j.err = r.error();
    return !db.autocommit();
  }
  Result<void> r;
  try {
    r = j.call(j.work, db);
  } catch (const std::exception& e) {
    r = Fail(Errorf("store: %s", e.what()));
  }
  if (db.autocommit()) {
    j.err = r ? ErrRolledBack : r.error();
    return false;
  }
  if (r) {
    auto released = db.step("RELEASE call");
    if (released) return true;
    r = Fail(released.error());
  }
  j.err = r.error();
  (void)db.step("ROLLBACK TO call");
  (void)db.step("RELEASE call");
  return !db.autocommit();
}

}  // namespace

void Store::runGroup(std::vector<LaneLock::Ticket*>& group) {
  std::vector<Job*> jobs;
  jobs.reserve(group.size());
  for (LaneLock::Ticket* t : group) jobs.push_back(static_cast<Job*>(t));
  auto failAll = [&](const Error& e) {
    for (Job* j : jobs) j->err = e;
  };
  if (!db_) return failAll(ErrClosed);
  DB& db = *db_;
  try {
    if (jobs.size() == 1) {
      // A call alone has the transaction to itself: no savepoint.
      Job& j = *jobs.front();
      if (auto r = db.step("BEGIN IMMEDIATE"); !r) {
        db.rollback();
        return failAll(r.error());
      }
      if (auto r = j.call(j.work, db); !r) {
        db.rollback();
        return failAll(r.error());
      }
      if (auto r = db.step("COMMIT"); !r) {
        db.rollback();
        return failAll(r.error());
      }
      commits_.fetch_add(1, std::memory_order_relaxed);
      calls_.fetch_add(1, std::memory_order_relaxed);
      if (largest_.load(std::memory_order_relaxed) < 1) largest_.store(1);
      return;
    }
    for (;;) {
      if (auto r = db.step("BEGIN IMMEDIATE"); !r) {
        db.rollback();
        return failAll(r.error());
      }
      size_t lost = SIZE_MAX;  // the call during which the transaction went, if it did
      for (size_t i = 0;;) {
        // An urgent caller waits: the bulk calls not run yet go back to the head of their
        // line, so that it waits for this commit only, not for the writing of all of them.
        if (i < jobs.size() && jobs[i]->lane == Lane::Bulk && mu_.urgentWaiting()) {
          const std::vector<LaneLock::Ticket*> rest(jobs.begin() + static_cast<ptrdiff_t>(i),
                                                    jobs.end());
          const std::vector<LaneLock::Ticket*> back = mu_.giveBack(group, rest);
          std::erase_if(jobs, [&](Job* j) { return std::ranges::find(back, j) != back.end(); });
        }
        if (i == jobs.size()) {
          // Urgent writes that came meanwhile share this commit rather than wait for it.
          const size_t before = group.size();
          if (mu_.joinLate(group, kGroupLimits) == 0) break;
          for (size_t k = before; k < group.size(); ++k)
            jobs.push_back(static_cast<Job*>(group[k]));
          continue;
        }
        if (!runInSavepoint(db, *jobs[i])) {
          lost = i;
          break;
        }
        ++i;
      }
      if (lost != SIZE_MAX) {
        // Nothing of this transaction remains. The call during which it went has its
        // error, as it would have alone; every other call runs again from the start in a
        // fresh transaction, since what they did or found is gone. Each round drops one
        // call, so this ends.
        restarts_.fetch_add(1, std::memory_order_relaxed);
        jobs.erase(jobs.begin() + static_cast<ptrdiff_t>(lost));
        if (jobs.empty()) return;
        continue;
      }
      if (auto r = db.step("COMMIT"); !r) {
        db.rollback();
        // Also the calls that failed on their own: what they found is not on disk.
        return failAll(r.error());
      }
      int64_t ok = 0;
      for (Job* j : jobs) ok += j->err ? 0 : 1;
      commits_.fetch_add(1, std::memory_order_relaxed);
      calls_.fetch_add(ok, std::memory_order_relaxed);
      if (static_cast<int64_t>(jobs.size()) > largest_.load(std::memory_order_relaxed)) {
        largest_.store(static_cast<int64_t>(jobs.size()), std::memory_order_relaxed);
      }
      return;
    }
  } catch (const std::exception& e) {
    db.rollback();
    failAll(Errorf("store: %s", e.what()));
  }
}

Store::~Store() { (void)Close(); }

Result<void> Store::Close() {
  LaneLock::Guard lock(mu_, Lane::Urgent);
  if (!db_) return {};
  auto r = db_->close();
  db_.reset();
  return r;
}

// ---- generic JSON records ----------------------------------------------------------

template <class T>
Result<bool> Store::getJSON(std::string_view bucket, std::string_view key, T& dst) {
  auto v = transact(Lane::Urgent, false, [&](DB& db) { return db.get(bucket, key); });
  if (!v) return Fail(v.error());
  if (!*v) return false;
  if (auto r = json::Unmarshal(**v, dst); !r) return Fail(r.error());
  return true;
}

template <class T>
Result<void> Store::putJSON(std::string_view bucket, std::string_view key, const T& rec) {
  auto data = json::Marshal(rec);
  if (!data) return Fail(data.error());
  return write(Lane::Urgent, data->size() + key.size(),
               [&](DB& db) { return db.put(bucket, key, *data); });
}

Result<void> Store::deleteKey(std::string_view bucket, std::string_view key) {
  return write(Lane::Urgent, key.size(), [&](DB& db) { return db.del(bucket, key); });
}

namespace {
// The rule shared by the three settings readers: nothing when absent, the error when the
// value does not decode.
template <class T>
Result<std::optional<T>> settle(Result<bool> found, T value) {
  if (!found) return Fail(found.error());
  if (!*found) return std::optional<T>();
  return std::optional<T>(std::move(value));
}
}  // namespace

// ---- settings records --------------------------------------------------------------

Result<std::optional<edge::store::Credentials>> Store::Credentials() {
  edge::store::Credentials c;
  auto found = getJSON(kBucketMeta, kKeyCredentials, c);
  return settle(std::move(found), std::move(c));
}

Result<void> Store::SaveCredentials(const edge::store::Credentials& c) {
  return putJSON(kBucketMeta, kKeyCredentials, c);
}

Result<std::optional<proto::Config>> Store::Config() {
  proto::Config c;
  auto found = getJSON(kBucketMeta, kKeyConfig, c);
  return settle(std::move(found), std::move(c));
}

Result<void> Store::SaveConfig(const proto::Config& c) {
  return putJSON(kBucketMeta, kKeyConfig, c);
}

Result<void> Store::ClearConfig() { return deleteKey(kBucketMeta, kKeyConfig); }

Result<std::optional<edge::store::Suspension>> Store::Suspension() {
  edge::store::Suspension s;
  auto found = getJSON(kBucketMeta, kKeySuspended, s);
  return settle(std::move(found), std::move(s));
}

Result<void> Store::Suspend(const std::string& reason, SystemTime since) {
  return putJSON(kBucketMeta, kKeySuspended,
                 edge::store::Suspension{.Reason = reason, .Since = UnixMillis(since)});
}

Result<void> Store::Resume() { return deleteKey(kBucketMeta, kKeySuspended); }

// ---- maintenance -------------------------------------------------------------------

Result<void> Store::IncrementalVacuum() {
  auto r = transact(Lane::Bulk, true, [](DB& db) { return db.exec("PRAGMA incremental_vacuum"); });
  if (!r) return r;
  // The file shrinks when the WAL is copied back; do it now rather than at some later
  // automatic checkpoint, and leave an empty WAL behind.
  LaneLock::Guard lock(mu_, Lane::Bulk);
  if (!db_) return Fail(ErrClosed);
  return db_->exec("PRAGMA wal_checkpoint(TRUNCATE)");
}

Result<void> Store::Verify() {
  return transact(Lane::Bulk, false, [](DB& db) -> Result<void> {
    auto check = db.queryText("PRAGMA quick_check");
    if (!check) return Fail(check.error());
    if (*check != "ok") return Fail(Errorf("store: quick_check: %s", *check));
    return verifyEventQueue(db);
  });
}

}  // namespace edge::store
