// Opening and closing state.db, the settings records of the meta bucket, and maintenance.
#include "store/store.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <utility>

#include "base/format.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/mutex.h"
#include "store/db.h"
#include "store/wal_gather.h"
#ifdef _WIN32
#include <windows.h>
#else
#include <sys/file.h>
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
// much. The copy runs on a thread of the store's own (Store::Checkpointer), beside the
// commits, and the commit after it copies the little logged meanwhile, so that the log
// starts over. (A commit that crossed the mark inside SQLite's own automatic checkpoint
// made its callers wait for a second write of everything logged since the last one,
// 50-70 ms at this mark.) The mark is high enough that events of megabytes do not set a
// copy off at nearly every commit, and low enough that opening a file after a crash,
// which reads the whole log, stays quick. Housekeeping checkpoints while the store is
// idle too.
constexpr int64_t kCheckpointBytes = 33554432;
// Should the log reach this much all the same (the copying cannot keep up, or a read
// holds frames it needs), the commit that crosses it copies the log itself, as SQLite
// would, so that the log stays bounded.
constexpr int64_t kCheckpointHardBytes = 2 * kCheckpointBytes;

// Writes committed without a sync of the log (the deletions of acknowledged events) are
// synced at the latest this long after the first of them, when no synced commit or
// checkpoint has done it before.
constexpr auto kLazySyncAfter = std::chrono::milliseconds(250);

// How long an opener waits for another process's lock, and SQLite for a lock of the
// other connection (a checkpoint that waits for a read to end).
constexpr auto kLockWait = std::chrono::milliseconds(5000);

// Settings of the writing connection. SQLite's own locking stays in its normal mode, so
// that the reading connection can share the write-ahead log (its index lives in the
// "-shm" file); keeping other processes out is the lock file's work (takeFileLock).
Result<void> configure(Store::DB& db, bool fresh) {
  sqlite3_busy_timeout(db.conn, static_cast<int>(kLockWait.count()));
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
  // secure_delete=FAST: deleted content is wiped where that costs no extra write (in the
  // b-tree pages a deletion changes anyway), not by writing zeros over every freed
  // overflow page, which for an acknowledged event of 256 KiB doubled what its
  // deletion wrote. Freed pages are given back to the file system by housekeeping.
  if (auto r = db.exec("PRAGMA synchronous=FULL;"
                       "PRAGMA foreign_keys=OFF;"
                       "PRAGMA secure_delete=FAST;"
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

// Files written before the journal and the queue moved to rowid tables hold them WITHOUT
// ROWID; they are copied into the current layout once, inside the open's transaction.
Result<void> migrateToRowidTable(Store::DB& db, std::string_view bucket) {
  const std::string name(bucket);
  const std::string probe = "SELECT rowid FROM " + name + " LIMIT 0";
  sqlite3_stmt* s = nullptr;
  const int rc = sqlite3_prepare_v2(db.conn, probe.c_str(), -1, &s, nullptr);
  sqlite3_finalize(s);
  if (rc == SQLITE_OK) return {};
  const std::string sql = "ALTER TABLE " + name + " RENAME TO " + name + "_migrating;" +
                          "CREATE TABLE " + name + " (k BLOB PRIMARY KEY, v BLOB NOT NULL);" +
                          "INSERT INTO " + name + " (k, v) SELECT k, v FROM " + name +
                          "_migrating ORDER BY k;" + "DROP TABLE " + name + "_migrating";
  return db.exec(sql.c_str());
}

// Creates every bucket and the sequence table; moves the queue's records to the binary
// form and rebuilds the event index once.
Result<void> prepareFile(Store::DB& db) {
  if (auto r = db.exec("CREATE TABLE IF NOT EXISTS bucket_seq "
                       "(bucket TEXT PRIMARY KEY, seq INTEGER NOT NULL) WITHOUT ROWID");
      !r) {
    return r;
  }
  for (std::string_view b : kBuckets) {
    if (auto r = db.createBucket(b); !r) return r;
  }
  for (std::string_view b : {kBucketExec, kBucketEvents}) {
    if (auto r = migrateToRowidTable(db, b); !r) return r;
  }
  // A queue of the earlier layout moves once; its records' lengths change, so the
  // counters are rebuilt with them.
  auto moved = migrateEventTable(db);
  if (!moved) return Fail(moved.error());
  auto indexed = db.has(kBucketMeta, kKeyEventIndexV1);
  if (!indexed) return Fail(indexed.error());
  if (*indexed && !*moved) return {};
  return rebuildEventIndex(db);
}

// The reading connection: it never writes (query_only), and waits for the writing one
// only in the rare moments SQLite needs (the log being reset).
Result<std::unique_ptr<Store::DB>> openReader(const std::string& path) {
  auto db = std::make_unique<Store::DB>();
  const int rc = sqlite3_open_v2(path.c_str(), &db->conn,
                                 SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, StoreVfsName());
  if (rc != SQLITE_OK) {
    return Fail(db->conn != nullptr ? db->lastError() : Error(sqlite3_errstr(rc)));
  }
  sqlite3_busy_timeout(db->conn, static_cast<int>(kLockWait.count()));
  if (auto r = db->exec("PRAGMA query_only=ON;PRAGMA cell_size_check=ON"); !r)
    return Fail(r.error());
  auto mode = db->queryText("PRAGMA journal_mode");
  if (!mode) return Fail(mode.error());
  if (*mode != "wal") return Fail(Errorf("journal mode %s instead of wal", *mode));
  return db;
}

const Error ErrLocked{"database is locked"};

}  // namespace

struct Store::Checkpointer {
  std::unique_ptr<DB> db;  // a connection of its own
  int64_t markFrames = 0;
  int64_t hardFrames = 0;
  Mutex m;
  CondVar cv;
  // The log's generation a commit asked the copying thread to copy (0: none asked).
  uint64_t dueGen GUARDED_BY(m) = 0;
  // The writer's own, under the store's lock: the log's generation (it starts a new one
  // each time the log starts over), whether this one's copy was asked for, and where the
  // writer tries the rest again should a read have held it back.
  uint64_t gen = 1;
  bool asked = false;
  int64_t retryAt = 0;
  // The generation the copying thread has been through once, and one whose copy it
  // should make again (it failed, or a read held back much of the log).
  std::atomic<uint64_t> copiedGen{0};
  std::atomic<uint64_t> retryGen{0};
  bool stop GUARDED_BY(m) = false;
  // Commits made without a sync of the log (Sync::kLazy) and how many of them are known
  // to be on disk: a synced commit syncs what came before it too. Unsynced ones are
  // synced from here kLazySyncAfter after the first of them.
  uint64_t lazy GUARDED_BY(m) = 0;
  uint64_t synced GUARDED_BY(m) = 0;
  std::chrono::steady_clock::time_point lazySince GUARDED_BY(m);
  // Set by the writer, under the store's lock, for the commit it is about to make.
  bool lazyNext = false;
  // Held by whoever copies the log: a commit at the hard mark waits for a copy under
  // way and then makes its own, so the log cannot outgrow that mark by more than the
  // commits of one copy, however slowly the copying thread gets through.
  Mutex copying;
  std::atomic<int64_t> runs{0};
  std::atomic<int64_t> tailCopies{0};  // the rest, copied by a commit
  std::atomic<int64_t> lazySyncs{0};
  std::thread thread;

  // Called by SQLite after every commit of the writing connection that wrote to the
  // log, on its thread, with the frames the log holds.
  //
  // Once a commit leaves the log at the mark, the copying thread copies it once, beside
  // the commits. The commits made meanwhile are then copied by the next commit itself,
  // on this connection, before its callers are answered: a few pages, since the thread
  // has just copied the rest. With no commit between the copy and its end, the log
  // starts over at the following commit and is written again in place. A thread that
  // went on copying as long as the log stood at the mark seldom reached its end under a
  // steady stream of commits, and made a copy (with two syncs, competing with the
  // commits' own) after nearly every commit.
  static int afterCommit(void* self, sqlite3* conn, const char* name, int frames) {
    auto& c = *static_cast<Checkpointer*>(self);
    c.committed(c.lazyNext);
    if (frames < c.markFrames) {
      if (c.asked) {  // the log started over
        ++c.gen;
        c.asked = false;
        c.retryAt = 0;
      }
      return SQLITE_OK;
    }
    if (frames >= c.hardFrames) {
      MutexLock copy(c.copying);
      (void)sqlite3_wal_checkpoint_v2(conn, name, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
      return SQLITE_OK;
    }
    if (c.retryGen.load() == c.gen) {
      c.retryGen.store(0);
      c.asked = false;
    }
    if (!c.asked) {
      c.asked = true;
      MutexLock l(c.m);
      c.dueGen = c.gen;
      c.cv.NotifyOne();
      return SQLITE_OK;
    }
    if (c.copiedGen.load() != c.gen || frames < c.retryAt) return SQLITE_OK;
    // A read may hold frames back; the rest is tried again once the log grew by a
    // sixteenth of the mark.
    c.retryAt = frames + c.markFrames / 16;
    if (!c.copying.try_lock()) return SQLITE_OK;
    (void)sqlite3_wal_checkpoint_v2(conn, name, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    c.copying.unlock();
    c.tailCopies.fetch_add(1, std::memory_order_relaxed);
    return SQLITE_OK;
  }

  void committed(bool wasLazy) {
    MutexLock l(m);
    if (!wasLazy) {
      synced = lazy;
      return;
    }
    if (lazy++ == synced) {
      lazySince = std::chrono::steady_clock::now();
      cv.NotifyOne();
    }
  }

  // Syncs the log through this connection's own handle of it, which puts the writing
  // connection's frames on disk as well. SQLite opens the handle at the connection's
  // first read; should it not be open, a read opens it.
  int syncLog() {
    sqlite3_file* f = handle(SQLITE_FCNTL_JOURNAL_POINTER);
    if (f == nullptr && db->queryText("PRAGMA schema_version")) {
      f = handle(SQLITE_FCNTL_JOURNAL_POINTER);
    }
    if (f == nullptr) return SQLITE_ERROR;  // tried again a period later
    return f->pMethods->xSync(f, SQLITE_SYNC_NORMAL);
  }

  // Syncs the file through this connection's handle of it.
  int syncFile() {
    sqlite3_file* f = handle(SQLITE_FCNTL_FILE_POINTER);
    return f == nullptr ? SQLITE_ERROR : f->pMethods->xSync(f, SQLITE_SYNC_NORMAL);
  }

  // This connection's open handle of the file or of its log (op: SQLITE_FCNTL_FILE_POINTER
  // or SQLITE_FCNTL_JOURNAL_POINTER); null when it has none.
  sqlite3_file* handle(int op) {
    sqlite3_file* f = nullptr;
    const int rc = sqlite3_file_control(db->conn, "main", op, &f);
    return rc == SQLITE_OK && f != nullptr && f->pMethods != nullptr ? f : nullptr;
  }

  // A passive copy takes no lock a commit or a read waits for; the log starts over at
  // the first commit after a copy that got through all of it.
  void loop() {
    for (;;) {
      bool last = false;
      uint64_t upTo = 0, copyGen = 0;
      {
        MutexLock l(m);
        for (;;) {
          if (dueGen != 0 && !stop) {
            copyGen = std::exchange(dueGen, 0);
            break;
          }
          if (synced != lazy) {
            if (stop || std::chrono::steady_clock::now() >= lazySince + kLazySyncAfter) break;
            cv.WaitUntil(m, lazySince + kLazySyncAfter);
            continue;
          }
          if (stop) return;
          cv.Wait(m);
        }
        last = stop;
        upTo = lazy;
      }
      if (copyGen != 0) {
        bool through = false;
        {
          MutexLock lock(copying);
          int logged = 0, copied = 0;
          int rc = sqlite3_wal_checkpoint_v2(db->conn, "main", SQLITE_CHECKPOINT_PASSIVE, &logged,
                                             &copied);
          // SQLite syncs the file only when the copy reached the end of the log, which
          // commits meanwhile prevent; synced here, the copy of the rest by a commit has
          // only its own few pages to sync.
          if (rc == SQLITE_OK) rc = syncFile();
          if (rc == SQLITE_OK) runs.fetch_add(1, std::memory_order_relaxed);
          // A read that held frames back leaves more than a commit should copy.
          through = rc == SQLITE_OK && logged - copied <= markFrames / 16;
        }
        if (through) {
          copiedGen.store(copyGen);
        } else {
          retryGen.store(copyGen);
        }
        continue;
      }
      const auto began = std::chrono::steady_clock::now();
      const int rc = syncLog();
      MutexLock l(m);
      if (rc == SQLITE_OK) {
        lazySyncs.fetch_add(1, std::memory_order_relaxed);
        synced = std::max(synced, upTo);
        // Commits after the sync began may have missed it.
        if (synced != lazy) lazySince = began;
      } else {
        lazySince = began;  // tried again a period later
      }
      if (last) {
        if (rc != SQLITE_OK || synced == lazy) return;
      }
    }
  }

  void halt() {
    {
      MutexLock l(m);
      stop = true;
      cv.NotifyOne();
    }
    if (thread.joinable()) thread.join();
  }
};

namespace {

// The checkpointing connection: it writes only the copies of the log, each synced.
Result<std::unique_ptr<Store::Checkpointer>> openCheckpointer(const std::string& path,
                                                              int64_t pageSize) {
  auto c = std::make_unique<Store::Checkpointer>();
  c->db = std::make_unique<Store::DB>();
  const int rc = sqlite3_open_v2(path.c_str(), &c->db->conn,
                                 SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    return Fail(c->db->conn != nullptr ? c->db->lastError() : Error(sqlite3_errstr(rc)));
  }
  sqlite3_busy_timeout(c->db->conn, static_cast<int>(kLockWait.count()));
  if (auto r = c->db->exec("PRAGMA synchronous=FULL;PRAGMA wal_autocheckpoint=0"); !r)
    return Fail(r.error());
  // A first read opens the connection's handle of the log, through which syncLog syncs.
  if (auto r = c->db->queryText("PRAGMA schema_version"); !r) return Fail(r.error());
  // A log frame is a page and its 24-byte header.
  c->markFrames = kCheckpointBytes / (pageSize + 24);
  c->hardFrames = kCheckpointHardBytes / (pageSize + 24);
  return c;
}

}  // namespace

// The lock that keeps a second process out of the file: an exclusive lock on
// "<path>-lock", which the system drops when the process ends however it ends. A lock of
// its own file, not of state.db: closing any descriptor of state.db would drop the POSIX
// locks SQLite holds on it.
struct Store::FileLock {
#ifdef _WIN32
  HANDLE h = INVALID_HANDLE_VALUE;
  ~FileLock() {
    if (h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
  }
#else
  int fd = -1;
  ~FileLock() {
    if (fd >= 0) ::close(fd);
  }
#endif
};

namespace {

// Takes the lock, waiting up to kLockWait for another holder: "database is locked" then.
Result<std::unique_ptr<Store::FileLock>> takeFileLock(const std::string& path) {
  auto lock = std::make_unique<Store::FileLock>();
  const auto deadline = std::chrono::steady_clock::now() + kLockWait;
  for (;;) {
#ifdef _WIN32
    // No sharing: another process's open fails while this handle is open.
    lock->h = ::CreateFileW(WidePath(path).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                            OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (lock->h != INVALID_HANDLE_VALUE) return lock;
    const DWORD err = ::GetLastError();
    if (err != ERROR_SHARING_VIOLATION && err != ERROR_LOCK_VIOLATION) {
      return Fail(Errorf("open %s: error %d", path, static_cast<int>(err)));
    }
#else
    if (lock->fd < 0) {
      lock->fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
      if (lock->fd < 0) return Fail(PathError("open", path, errno));
    }
    if (::flock(lock->fd, LOCK_EX | LOCK_NB) == 0) return lock;
    if (errno != EWOULDBLOCK && errno != EINTR) return Fail(PathError("lock", path, errno));
#endif
    if (std::chrono::steady_clock::now() >= deadline) return Fail(ErrLocked);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace

Result<std::unique_ptr<Store>> Open(const std::string& path) {
  auto wrap = [&](const Error& e) { return Fail(Errorf("open state %s: %w", path, e)); };
  // The file first (its absence, or a folder that is not there, is reported for it),
  // then the lock; whether the file is new is judged once the lock is held.
  if (auto made = createPrivateFile(path); !made) return wrap(made.error());
  auto lock = takeFileLock(path + "-lock");
  if (!lock) return wrap(lock.error());
  auto fresh = createPrivateFile(path);
  if (!fresh) return wrap(fresh.error());

  auto db = std::make_unique<Store::DB>();
  const int rc = sqlite3_open_v2(path.c_str(), &db->conn,
                                 SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, StoreVfsName());
  if (rc != SQLITE_OK) {
    Error e = db->conn != nullptr ? db->lastError() : Error(sqlite3_errstr(rc));
    return wrap(e);
  }
  GatherCommits(db->conn);
  if (auto r = configure(*db, *fresh); !r) return wrap(r.error());

  if (auto r = db->exec("BEGIN IMMEDIATE"); !r) return wrap(r.error());
  if (auto r = prepareFile(*db); !r) {
    db->rollback();
    return wrap(r.error());
  }
  if (auto r = db->exec("COMMIT"); !r) {
    db->rollback();
    return wrap(r.error());
  }
  auto reader = openReader(path);
  if (!reader) return wrap(reader.error());
  auto pageSize = db->queryText("PRAGMA page_size");
  if (!pageSize) return wrap(pageSize.error());
  auto ckpt = openCheckpointer(path, std::max<int64_t>(512, std::atoll(pageSize->c_str())));
  if (!ckpt) return wrap(ckpt.error());
  return std::unique_ptr<Store>(
      new Store(std::move(*lock), std::move(db), std::move(*reader), std::move(*ckpt)));
}

Store::Store(std::unique_ptr<FileLock> lock, std::unique_ptr<DB> db, std::unique_ptr<DB> reader,
             std::unique_ptr<Checkpointer> ckpt)
    : db_(std::move(db)),
      reader_(std::move(reader)),
      ckpt_(std::move(ckpt)),
      lock_(std::move(lock)) {
  // In place of SQLite's automatic checkpoint of the writing connection.
  sqlite3_wal_hook(db_->conn, &Checkpointer::afterCommit, ckpt_.get());
  ckpt_->thread = std::thread([c = ckpt_.get()] { c->loop(); });
}

WriteStats Store::Writes() const {
  return WriteStats{.Commits = commits_.load(),
                    .Calls = calls_.load(),
                    .LargestGroup = largest_.load(),
                    .Restarts = restarts_.load(),
                    .Checkpoints = ckpt_ ? ckpt_->runs.load() : 0,
                    .TailCopies = ckpt_ ? ckpt_->tailCopies.load() : 0,
                    .LazyCommits = lazyCommits_.load(),
                    .LazySyncs = ckpt_ ? ckpt_->lazySyncs.load() : 0};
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

// ---- forming the group --------------------------------------------------------------
//
// The lock hands the holder the group waiting when it was admitted (LaneLock::collect).
// While the calls run, the group changes at two points, both here: before a bulk call,
// when an urgent caller waits, the bulk calls not run yet go back to the head of their
// line, so that it waits for this commit only, not for the writing of all of them; and
// once every call has run, urgent writes that came meanwhile join this commit rather
// than wait for it.

std::vector<Store::Job*> Store::jobsOf(const std::vector<LaneLock::Ticket*>& group) {
  std::vector<Job*> jobs;
  jobs.reserve(group.size());
  for (LaneLock::Ticket* t : group) jobs.push_back(static_cast<Job*>(t));
  return jobs;
}

bool Store::reformGroup(std::vector<LaneLock::Ticket*>& group, std::vector<Job*>& jobs, size_t next,
                        bool lazy) {
  if (next < jobs.size() && jobs[next]->lane == Lane::kBulk && mu_.urgentWaiting()) {
    const std::vector<LaneLock::Ticket*> rest(jobs.begin() + static_cast<ptrdiff_t>(next),
                                              jobs.end());
    const std::vector<LaneLock::Ticket*> back = mu_.giveBack(group, rest);
    std::erase_if(jobs, [&](Job* j) { return std::ranges::find(back, j) != back.end(); });
  }
  if (next < jobs.size()) return true;
  // The connection's sync setting was chosen before BEGIN, for the calls then waiting.
  if (lazy) return false;
  const size_t before = group.size();
  if (mu_.joinLate(group, kGroupLimits) == 0) return false;
  for (size_t k = before; k < group.size(); ++k) jobs.push_back(static_cast<Job*>(group[k]));
  return true;
}

// ---- running the group ---------------------------------------------------------------

void Store::runGroup(std::vector<LaneLock::Ticket*>& group) {
  std::vector<Job*> jobs = jobsOf(group);
  auto failAll = [&](const Error& e) {
    for (Job* j : jobs) j->err = e;
  };
  if (!db_) return failAll(ErrClosed);
  groupBegan_ = std::chrono::steady_clock::now();
  // A group of lazy writes only is committed without a sync of the log.
  const bool lazy = std::ranges::all_of(jobs, [](const Job* j) { return j->sync == Sync::kLazy; });
  if (auto r = syncMode(lazy); !r) return failAll(r.error());
  ckpt_->lazyNext = lazy;
  try {
    if (auto r = jobs.size() == 1 ? runAlone(*jobs.front()) : runShared(group, jobs, lazy); !r) {
      db_->rollback();
      failAll(r.error());
    }
  } catch (const std::exception& e) {
    db_->rollback();
    failAll(Errorf("store: %s", e.what()));
  }
  ckpt_->lazyNext = false;
}

Result<void> Store::syncMode(bool lazy) {
  if (lazy == lazyMode_) return {};
  // SQLite takes the setting outside a transaction only, when the statement is
  // prepared (so never from the statement cache). Should it fail, the mode stays as it
  // was and every write that needs the other fails, until setting it works again.
  if (auto r = db_->exec(lazy ? "PRAGMA synchronous=NORMAL" : "PRAGMA synchronous=FULL"); !r) {
    return r;
  }
  lazyMode_ = lazy;
  return {};
}

Result<void> Store::runAlone(Job& j) {
  // A call alone has the transaction to itself: no savepoint.
  DB& db = *db_;
  if (auto r = db.step("BEGIN IMMEDIATE"); !r) return r;
  if (auto r = j.call(j.work, db); !r) return r;
  if (auto r = db.step("COMMIT"); !r) return r;
  countCommit(1, 1);
  return {};
}

size_t Store::runCalls(std::vector<LaneLock::Ticket*>& group, std::vector<Job*>& jobs, bool lazy) {
  for (size_t i = 0; reformGroup(group, jobs, i, lazy); ++i) {
    if (!runInSavepoint(*db_, *jobs[i])) return i;
  }
  return SIZE_MAX;
}

Result<void> Store::runShared(std::vector<LaneLock::Ticket*>& group, std::vector<Job*>& jobs,
                              bool lazy) {
  DB& db = *db_;
  for (;;) {
    if (auto r = db.step("BEGIN IMMEDIATE"); !r) return r;
    if (const size_t lost = runCalls(group, jobs, lazy); lost != SIZE_MAX) {
      // Nothing of this transaction remains. The call during which it went has its
      // error, as it would have alone; every other call runs again from the start in a
      // fresh transaction, since what they did or found is gone. Each round drops one
      // call, so this ends.
      restarts_.fetch_add(1, std::memory_order_relaxed);
      jobs.erase(jobs.begin() + static_cast<ptrdiff_t>(lost));
      if (jobs.empty()) return {};
      continue;
    }
    // A failed commit fails also the calls that failed on their own: what they found is
    // not on disk.
    if (auto r = db.step("COMMIT"); !r) return r;
    int64_t ok = 0;
    for (Job* j : jobs) ok += j->err ? 0 : 1;
    countCommit(ok, static_cast<int64_t>(jobs.size()));
    return {};
  }
}

void Store::countCommit(int64_t succeeded, int64_t calls) {
  commits_.fetch_add(1, std::memory_order_relaxed);
  if (lazyMode_) lazyCommits_.fetch_add(1, std::memory_order_relaxed);
  calls_.fetch_add(succeeded, std::memory_order_relaxed);
  if (calls > largest_.load(std::memory_order_relaxed)) {
    largest_.store(calls, std::memory_order_relaxed);
  }
  if (onCommit_) onCommit_(std::chrono::steady_clock::now() - groupBegan_, succeeded);
}

void Store::OnCommit(CommitHook hook) {
  LaneLock::Guard lock(mu_, Lane::kUrgent);
  onCommit_ = std::move(hook);
}

Store::~Store() { (void)Close(); }

Result<void> Store::Close() {
  LaneLock::Guard lock(mu_, Lane::kUrgent);
  std::lock_guard readLock(readMu_);
  if (!db_) return {};
  sqlite3_wal_hook(db_->conn, nullptr, nullptr);
  ckpt_->halt();
  auto closedCkpt = ckpt_->db->close();
  auto closedReader = reader_->close();
  reader_.reset();
  auto r = db_->close();
  db_.reset();
  lock_.reset();
  if (r && !closedReader) return closedReader;
  if (r && !closedCkpt) return closedCkpt;
  return r;
}

// ---- generic JSON records ----------------------------------------------------------

template <class T>
Result<bool> Store::getJSON(std::string_view bucket, std::string_view key, T& dst) {
  auto v = read([&](DB& db) { return db.get(bucket, key); });
  if (!v) return Fail(v.error());
  if (!*v) return false;
  if (auto r = json::Unmarshal(**v, dst); !r) return Fail(r.error());
  return true;
}

template <class T>
Result<void> Store::putJSON(std::string_view bucket, std::string_view key, const T& rec) {
  auto data = json::Marshal(rec);
  if (!data) return Fail(data.error());
  return write(Lane::kUrgent, data->size() + key.size(),
               [&](DB& db) { return db.put(bucket, key, *data); });
}

Result<void> Store::deleteKey(std::string_view bucket, std::string_view key) {
  return write(Lane::kUrgent, key.size(), [&](DB& db) { return db.del(bucket, key); });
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
  uint64_t generation = 0;
  {
    std::lock_guard l(credMu_);
    if (cred_) return *cred_;
    generation = credGeneration_;
  }
  edge::store::Credentials c;
  auto found = getJSON(kBucketMeta, kKeyCredentials, c);
  auto out = settle(std::move(found), std::move(c));
  if (out) {
    // Kept unless a save came in between (its value is then the one to keep).
    std::lock_guard l(credMu_);
    if (credGeneration_ == generation) cred_ = *out;
  }
  return out;
}

Result<void> Store::SaveCredentials(const edge::store::Credentials& c) {
  auto r = putJSON(kBucketMeta, kKeyCredentials, c);
  std::lock_guard l(credMu_);
  ++credGeneration_;
  if (r) {
    cred_ = std::optional<edge::store::Credentials>(c);
  } else {
    cred_.reset();  // read again next time
  }
  return r;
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
  auto r = transact(Lane::kBulk, true, [](DB& db) { return db.exec("PRAGMA incremental_vacuum"); });
  if (!r) return r;
  // The file shrinks when the WAL is copied back; do it now rather than at some later
  // automatic checkpoint, and leave an empty WAL behind.
  LaneLock::Guard lock(mu_, Lane::kBulk);
  if (!db_) return Fail(ErrClosed);
  return db_->exec("PRAGMA wal_checkpoint(TRUNCATE)");
}

Result<void> Store::Verify() {
  return transact(Lane::kBulk, false, [](DB& db) -> Result<void> {
    auto check = db.queryText("PRAGMA quick_check");
    if (!check) return Fail(check.error());
    if (*check != "ok") return Fail(Errorf("store: quick_check: %s", *check));
    return verifyEventQueue(db);
  });
}

}  // namespace edge::store
