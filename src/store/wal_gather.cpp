#include "store/wal_gather.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace edge::store {

namespace {

// SQLite's lock slot for the log's writer in the shared index.
constexpr int kWalWriteLock = 0;

// The most one write passes down: SQLite's unix VFS takes a write of at most 128 KiB - 1
// bytes in one system call (larger ones it cuts to their size modulo 128 KiB, so that
// one of exactly 128 KiB fails as a full disk). A whole number of 4 KiB pages below it.
constexpr size_t kMaxWrite = 0x1F000;

struct Node;

// The state of one open file. Log files carry the gather buffer; database files carry
// whether their connection holds the log's write lock.
struct State {
  WalGatherVfs* owner = nullptr;
  sqlite3_file* real = nullptr;  // the file of the VFS below, allocated here
  bool wal = false;
  Node* node = nullptr;                        // the database the file belongs to (none for others)
  std::atomic<bool> writer{false};             // database file: its connection holds the write lock
  Mutex mu;                                    // log file: the buffer, err and the calls on real
  std::unique_ptr<char[]> buf GUARDED_BY(mu);  // allocated at the first write, owner's capacity
  bool commit GUARDED_BY(mu) = false;          // log file: the writes are a commit's (gathered)
  sqlite3_int64 start GUARDED_BY(mu) = 0;      // file offset of buf[0]
  size_t len GUARDED_BY(mu) = 0;               // bytes held
  int err GUARDED_BY(mu) = SQLITE_OK;          // a failed flush not reported yet
};

// One database as the files of all its connections in this process see it: the flush
// that publishing or unlocking asks for reaches every open log of it.
struct Node {
  Mutex mu;
  std::vector<State*> wals GUARDED_BY(mu);
  int refs = 0;
};

Mutex& registryMu() {
  static Mutex mu;
  return mu;
}
std::map<std::string, Node*>& registry() {
  static auto* nodes = new std::map<std::string, Node*>();  // lives as long as the process
  return *nodes;
}

Node* acquireNode(const std::string& db) {
  MutexLock lock(registryMu());
  Node*& n = registry()[db];
  if (n == nullptr) n = new Node();
  ++n->refs;
  return n;
}

void releaseNode(Node* n) {
  MutexLock lock(registryMu());
  if (--n->refs > 0) return;
  for (auto it = registry().begin(); it != registry().end(); ++it) {
    if (it->second == n) {
      registry().erase(it);
      break;
    }
  }
  delete n;
}

struct File {
  sqlite3_file base;  // first: SQLite sees a File as its sqlite3_file
  State* st;
};

State& stateOf(sqlite3_file* f) { return *reinterpret_cast<File*>(f)->st; }

}  // namespace

struct WalGatherVfs::Impl {
  // The VFS below: the default one at the time of the call (a test's model of the disk,
  // or SQLite's own), never this one.
  static sqlite3_vfs* below(sqlite3_vfs* self) {
    auto& o = *static_cast<WalGatherVfs*>(self->pAppData);
    sqlite3_vfs* d = sqlite3_vfs_find(nullptr);
    return d == nullptr || d == self ? o.fallback_ : d;
  }

  // Passes n bytes down in as few writes as the VFS below takes.
  static int writeDown(State& s, const char* data, size_t n, sqlite3_int64 off) REQUIRES(s.mu) {
    for (size_t done = 0; done < n;) {
      const size_t part = std::min(kMaxWrite, n - done);
      s.owner->flushes_.fetch_add(1, std::memory_order_relaxed);
      s.owner->bytes_.fetch_add(part, std::memory_order_relaxed);
      const int rc = s.real->pMethods->xWrite(s.real, data + done, static_cast<int>(part),
                                              off + static_cast<sqlite3_int64>(done));
      if (rc != SQLITE_OK) return rc;
      done += part;
    }
    return SQLITE_OK;
  }

  // Writes the buffer out. It is empty afterwards also on failure: SQLite answers a
  // failed write by giving up the transaction and writing its frames again, and bytes
  // kept back could overwrite a later writer's.
  static int flush(State& s) REQUIRES(s.mu) {
    if (s.len == 0) return SQLITE_OK;
    const int rc = writeDown(s, s.buf.get(), s.len, s.start);
    s.len = 0;
    return rc;
  }

  // Flushes, or reports a flush that failed where it could not be: the error a call on
  // the log returns before it goes on (SQLITE_OK to go on).
  static int settle(State& s) REQUIRES(s.mu) {
    if (s.err != SQLITE_OK) {
      const int rc = s.err;
      s.err = SQLITE_OK;
      s.len = 0;
      return rc;
    }
    return flush(s);
  }

  // Flushes every log of the database, for a call that cannot fail (a failure waits in
  // the log's err for its next call); with endCommit, the commit is over.
  static void flushNode(Node* n, bool endCommit) {
    if (n == nullptr) return;
    MutexLock lock(n->mu);
    for (State* w : n->wals) {
      MutexLock wl(w->mu);
      if (const int rc = flush(*w); rc != SQLITE_OK && w->err == SQLITE_OK) w->err = rc;
      if (endCommit) w->commit = false;
    }
  }

  // --- io methods ---

  static int close(sqlite3_file* f) {
    State* s = &stateOf(f);
    if (s->wal && s->node != nullptr) {
      MutexLock lock(s->node->mu);
      std::erase(s->node->wals, s);
    }
    int rc = SQLITE_OK;
    {
      MutexLock lock(s->mu);
      if (s->wal) rc = settle(*s);
      const int closed =
          s->real->pMethods != nullptr ? s->real->pMethods->xClose(s->real) : SQLITE_OK;
      if (rc == SQLITE_OK) rc = closed;
    }
    if (s->node != nullptr) releaseNode(s->node);
    s->owner->open_.fetch_sub(1);
    sqlite3_free(s->real);
    delete s;
    reinterpret_cast<File*>(f)->st = nullptr;
    return rc;
  }

  static int read(sqlite3_file* f, void* out, int amt, sqlite3_int64 off) {
    State& s = stateOf(f);
    if (!s.wal) return s.real->pMethods->xRead(s.real, out, amt, off);
    MutexLock lock(s.mu);
    if (s.err == SQLITE_OK && s.len > 0 && off >= s.start &&
        off + amt <= s.start + static_cast<sqlite3_int64>(s.len)) {
      std::memcpy(out, s.buf.get() + (off - s.start), static_cast<size_t>(amt));
      return SQLITE_OK;
    }
    // Any other read sees the file as the default VFS would have it: size and all.
    if (const int rc = settle(s); rc != SQLITE_OK) return rc;
    return s.real->pMethods->xRead(s.real, out, amt, off);
  }

  static int write(sqlite3_file* f, const void* data, int amt, sqlite3_int64 off) {
    State& s = stateOf(f);
    if (!s.wal) return s.real->pMethods->xWrite(s.real, data, amt, off);
    MutexLock lock(s.mu);
    WalGatherVfs& o = *s.owner;
    o.writes_.fetch_add(1, std::memory_order_relaxed);
    if (s.err != SQLITE_OK) return settle(s);
    if (!s.commit) {
      // Outside a commit (a spill from the page cache): straight down, after what the
      // buffer holds.
      if (const int rc = flush(s); rc != SQLITE_OK) return rc;
      return writeDown(s, static_cast<const char*>(data), static_cast<size_t>(amt), off);
    }
    const size_t cap = o.capacity_;
    const auto n = static_cast<size_t>(amt);
    if (s.len > 0) {
      // Continues or overwrites what the buffer holds, and still fits: kept.
      const sqlite3_int64 end = s.start + static_cast<sqlite3_int64>(s.len);
      if (off >= s.start && off <= end && static_cast<size_t>(off - s.start) + n <= cap) {
        const auto at = static_cast<size_t>(off - s.start);
        std::memcpy(s.buf.get() + at, data, n);
        s.len = std::max(s.len, at + n);
        return SQLITE_OK;
      }
      // A gap, a write before the buffer, or a full buffer: what it holds goes first, so
      // that the file sees the writes in their order.
      if (const int rc = flush(s); rc != SQLITE_OK) return rc;
    }
    if (n >= cap) return writeDown(s, static_cast<const char*>(data), n, off);
    if (!s.buf) s.buf.reset(new char[cap]);
    std::memcpy(s.buf.get(), data, n);
    s.start = off;
    s.len = n;
    return SQLITE_OK;
  }

  static int truncate(sqlite3_file* f, sqlite3_int64 size) {
    State& s = stateOf(f);
    if (!s.wal) return s.real->pMethods->xTruncate(s.real, size);
    MutexLock lock(s.mu);
    if (const int rc = settle(s); rc != SQLITE_OK) return rc;
    return s.real->pMethods->xTruncate(s.real, size);
  }

  static int sync(sqlite3_file* f, int flags) {
    State& s = stateOf(f);
    if (!s.wal) return s.real->pMethods->xSync(s.real, flags);
    MutexLock lock(s.mu);
    if (const int rc = settle(s); rc != SQLITE_OK) return rc;
    return s.real->pMethods->xSync(s.real, flags);
  }

  static int fileSize(sqlite3_file* f, sqlite3_int64* size) {
    State& s = stateOf(f);
    if (!s.wal) return s.real->pMethods->xFileSize(s.real, size);
    MutexLock lock(s.mu);
    if (const int rc = settle(s); rc != SQLITE_OK) return rc;
    return s.real->pMethods->xFileSize(s.real, size);
  }

  static int lock(sqlite3_file* f, int level) {
    State& s = stateOf(f);
    return s.real->pMethods->xLock(s.real, level);
  }
  static int unlock(sqlite3_file* f, int level) {
    State& s = stateOf(f);
    return s.real->pMethods->xUnlock(s.real, level);
  }
  static int checkReservedLock(sqlite3_file* f, int* out) {
    State& s = stateOf(f);
    return s.real->pMethods->xCheckReservedLock(s.real, out);
  }

  static int fileControl(sqlite3_file* f, int op, void* arg) {
    State& s = stateOf(f);
    if (!s.wal) return s.real->pMethods->xFileControl(s.real, op, arg);
    MutexLock lock(s.mu);
    if (op == kFcntlCommitBegins) {
      s.commit = true;
      return SQLITE_OK;
    }
    // Whatever the control does to the log (a size hint, a size limit), it does to the
    // file with every write in it.
    if (const int rc = settle(s); rc != SQLITE_OK) return rc;
    return s.real->pMethods->xFileControl(s.real, op, arg);
  }

  static int sectorSize(sqlite3_file* f) {
    State& s = stateOf(f);
    return s.real->pMethods->xSectorSize(s.real);
  }
  static int deviceCharacteristics(sqlite3_file* f) {
    State& s = stateOf(f);
    return s.real->pMethods->xDeviceCharacteristics(s.real);
  }

  // The shared index lives with the database file. While its connection holds the write
  // lock, a barrier is the moment new frames become visible to other connections (the
  // index header is copied on either side of it) and the unlock the moment another
  // writer may take over the log: the log's buffer reaches the file before either.
  static int shmMap(sqlite3_file* f, int page, int size, int extend, void volatile** p) {
    State& s = stateOf(f);
    if (s.real->pMethods->iVersion < 2 || s.real->pMethods->xShmMap == nullptr) {
      return SQLITE_IOERR_SHMMAP;
    }
    return s.real->pMethods->xShmMap(s.real, page, size, extend, p);
  }
  static int shmLock(sqlite3_file* f, int offset, int n, int flags) {
    State& s = stateOf(f);
    const bool writeSlot = offset <= kWalWriteLock && kWalWriteLock < offset + n;
    if ((flags & SQLITE_SHM_UNLOCK) != 0 && writeSlot && s.writer.load()) {
      flushNode(s.node, true);
      s.writer.store(false);
    }
    const int rc = s.real->pMethods->xShmLock(s.real, offset, n, flags);
    if (rc == SQLITE_OK && (flags & SQLITE_SHM_LOCK) != 0 && (flags & SQLITE_SHM_EXCLUSIVE) != 0 &&
        writeSlot) {
      s.writer.store(true);
    }
    return rc;
  }
  static void shmBarrier(sqlite3_file* f) {
    State& s = stateOf(f);
    if (s.writer.load()) flushNode(s.node, false);
    s.real->pMethods->xShmBarrier(s.real);
  }
  static int shmUnmap(sqlite3_file* f, int deleteFlag) {
    State& s = stateOf(f);
    if (s.real->pMethods->iVersion < 2 || s.real->pMethods->xShmUnmap == nullptr) return SQLITE_OK;
    return s.real->pMethods->xShmUnmap(s.real, deleteFlag);
  }
  static int fetch(sqlite3_file* f, sqlite3_int64 off, int amt, void** p) {
    State& s = stateOf(f);
    if (s.wal || s.real->pMethods->iVersion < 3 || s.real->pMethods->xFetch == nullptr) {
      *p = nullptr;
      return SQLITE_OK;
    }
    return s.real->pMethods->xFetch(s.real, off, amt, p);
  }
  static int unfetch(sqlite3_file* f, sqlite3_int64 off, void* p) {
    State& s = stateOf(f);
    if (s.wal || s.real->pMethods->iVersion < 3 || s.real->pMethods->xUnfetch == nullptr) {
      return SQLITE_OK;
    }
    return s.real->pMethods->xUnfetch(s.real, off, p);
  }

  static constexpr sqlite3_io_methods kIO = {
      3,
      close,
      read,
      write,
      truncate,
      sync,
      fileSize,
      lock,
      unlock,
      checkReservedLock,
      fileControl,
      sectorSize,
      deviceCharacteristics,
      shmMap,
      shmLock,
      shmBarrier,
      shmUnmap,
      fetch,
      unfetch,
  };

  // --- vfs methods ---

  static int open(sqlite3_vfs* self, sqlite3_filename name, sqlite3_file* f, int flags,
                  int* outFlags) {
    auto* pf = reinterpret_cast<File*>(f);
    pf->base.pMethods = nullptr;
    pf->st = nullptr;
    sqlite3_vfs* b = below(self);
    auto* real = static_cast<sqlite3_file*>(sqlite3_malloc(b->szOsFile));
    if (real == nullptr) return SQLITE_NOMEM;
    std::memset(real, 0, static_cast<size_t>(b->szOsFile));
    const int rc = b->xOpen(b, name, real, flags, outFlags);
    if (rc != SQLITE_OK) {
      if (real->pMethods != nullptr) real->pMethods->xClose(real);
      sqlite3_free(real);
      return rc;
    }
    auto* s = new State();
    s->owner = static_cast<WalGatherVfs*>(self->pAppData);
    s->real = real;
    s->wal = (flags & SQLITE_OPEN_WAL) != 0;
    if (name != nullptr) {
      // A log is "<database>-wal".
      std::string_view path(name);
      constexpr std::string_view kSuffix = "-wal";
      if (s->wal && path.size() > kSuffix.size() && path.ends_with(kSuffix)) {
        s->node = acquireNode(std::string(path.substr(0, path.size() - kSuffix.size())));
      } else if ((flags & SQLITE_OPEN_MAIN_DB) != 0) {
        s->node = acquireNode(std::string(path));
      }
    }
    if (s->wal && s->node != nullptr) {
      MutexLock lock(s->node->mu);
      s->node->wals.push_back(s);
    }
    s->owner->open_.fetch_add(1);
    pf->st = s;
    pf->base.pMethods = &kIO;
    return SQLITE_OK;
  }

  static int remove(sqlite3_vfs* self, const char* name, int syncDir) {
    sqlite3_vfs* b = below(self);
    return b->xDelete(b, name, syncDir);
  }
  static int access(sqlite3_vfs* self, const char* name, int flags, int* out) {
    sqlite3_vfs* b = below(self);
    return b->xAccess(b, name, flags, out);
  }
  static int fullPathname(sqlite3_vfs* self, const char* name, int n, char* out) {
    sqlite3_vfs* b = below(self);
    return b->xFullPathname(b, name, n, out);
  }
  static void* dlOpen(sqlite3_vfs* self, const char* name) {
    sqlite3_vfs* b = below(self);
    return b->xDlOpen(b, name);
  }
  static void dlError(sqlite3_vfs* self, int n, char* msg) {
    sqlite3_vfs* b = below(self);
    b->xDlError(b, n, msg);
  }
  static void (*dlSym(sqlite3_vfs* self, void* h, const char* sym))(void) {
    sqlite3_vfs* b = below(self);
    return b->xDlSym(b, h, sym);
  }
  static void dlClose(sqlite3_vfs* self, void* h) {
    sqlite3_vfs* b = below(self);
    b->xDlClose(b, h);
  }
  static int randomness(sqlite3_vfs* self, int n, char* out) {
    sqlite3_vfs* b = below(self);
    return b->xRandomness(b, n, out);
  }
  static int sleep(sqlite3_vfs* self, int us) {
    sqlite3_vfs* b = below(self);
    return b->xSleep(b, us);
  }
  static int currentTime(sqlite3_vfs* self, double* t) {
    sqlite3_vfs* b = below(self);
    return b->xCurrentTime(b, t);
  }
  static int lastError(sqlite3_vfs* self, int n, char* msg) {
    sqlite3_vfs* b = below(self);
    return b->xGetLastError != nullptr ? b->xGetLastError(b, n, msg) : 0;
  }
  static int currentTimeInt64(sqlite3_vfs* self, sqlite3_int64* t) {
    sqlite3_vfs* b = below(self);
    if (b->iVersion >= 2 && b->xCurrentTimeInt64 != nullptr) return b->xCurrentTimeInt64(b, t);
    double d = 0;
    const int rc = b->xCurrentTime(b, &d);
    *t = static_cast<sqlite3_int64>(d * 86400000.0);
    return rc;
  }
};

namespace {

// The commit hook of GatherCommits: runs before the commit's frames are written.
int onCommit(void* arg) {
  auto* conn = static_cast<sqlite3*>(arg);
  sqlite3_file* db = nullptr;
  sqlite3_file* log = nullptr;
  if (sqlite3_file_control(conn, "main", SQLITE_FCNTL_FILE_POINTER, &db) != SQLITE_OK ||
      sqlite3_file_control(conn, "main", SQLITE_FCNTL_JOURNAL_POINTER, &log) != SQLITE_OK ||
      db == nullptr || log == nullptr || db->pMethods != &WalGatherVfs::Impl::kIO ||
      log->pMethods != &WalGatherVfs::Impl::kIO) {
    return 0;
  }
  // Only a commit that writes the log: the connection holds its write lock, which it
  // gives up when the commit is over.
  if (!stateOf(db).writer.load() || !stateOf(log).wal) return 0;
  (void)log->pMethods->xFileControl(log, kFcntlCommitBegins, nullptr);
  return 0;
}

}  // namespace

void GatherCommits(sqlite3* conn) { sqlite3_commit_hook(conn, onCommit, conn); }

WalGatherVfs::WalGatherVfs(const char* name, size_t capacity)
    : capacity_(std::max<size_t>(capacity, 1)) {
  fallback_ = sqlite3_vfs_find(nullptr);
  vfs_.iVersion = 2;
  vfs_.szOsFile = static_cast<int>(sizeof(File));
  // Room for the longest path of any VFS below (the win32 one allows more than unix).
  vfs_.mxPathname = std::max(fallback_ != nullptr ? fallback_->mxPathname : 0, 1024);
  vfs_.zName = name;
  vfs_.pAppData = this;
  vfs_.xOpen = Impl::open;
  vfs_.xDelete = Impl::remove;
  vfs_.xAccess = Impl::access;
  vfs_.xFullPathname = Impl::fullPathname;
  vfs_.xDlOpen = Impl::dlOpen;
  vfs_.xDlError = Impl::dlError;
  vfs_.xDlSym = Impl::dlSym;
  vfs_.xDlClose = Impl::dlClose;
  vfs_.xRandomness = Impl::randomness;
  vfs_.xSleep = Impl::sleep;
  vfs_.xCurrentTime = Impl::currentTime;
  vfs_.xGetLastError = Impl::lastError;
  vfs_.xCurrentTimeInt64 = Impl::currentTimeInt64;
  sqlite3_vfs_register(&vfs_, 0);
}

WalGatherVfs::~WalGatherVfs() { sqlite3_vfs_unregister(&vfs_); }

WalGatherVfs::Stats WalGatherVfs::stats() const {
  return Stats{.writes = writes_.load(), .flushes = flushes_.load(), .bytes = bytes_.load()};
}

const char* StoreVfsName() {
  // A commit of an event of 256 KiB (some 90 frames) fits with room to spare; it goes
  // down in writes of kMaxWrite. The buffer of a log is allocated at its first write (the
  // reading connection's never is).
  static auto* vfs = new WalGatherVfs("edge-wal-gather", size_t{1} << 20);
  return vfs->name();
}

}  // namespace edge::store
