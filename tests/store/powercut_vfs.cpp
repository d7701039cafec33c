#include "powercut_vfs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace edge::store::testing {

namespace {

// One change not yet synced: a write of data at off, or a truncation to off.
struct Change {
  bool truncate = false;
  sqlite3_int64 off = 0;
  std::string data;
};

}  // namespace

// What the process sees of one file through all its handles (the operating system's
// page cache): two connections to one database share it.
struct PowerCutVFS::Node {
  std::vector<Change> pending;  // changes since the last sync, oldest first
  sqlite3_int64 size = 0;       // the size the process sees
  int handles = 0;
  uint64_t applied = 0;  // changes of the real file so far
};

struct PowerCutVFS::File {
  sqlite3_file base;  // first: SQLite sees a File as its sqlite3_file
  PowerCutVFS* owner;
  Node* node;
  const char* path;  // SQLite's name of the file, valid while it is open
  // The file of the default VFS follows, at kHeader bytes from the start.
};

namespace {

constexpr size_t kHeader = (sizeof(PowerCutVFS::File) + 15) & ~size_t{15};

sqlite3_file* realOf(sqlite3_file* f) {
  return reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(f) + kHeader);
}
PowerCutVFS::File* fileOf(sqlite3_file* f) { return reinterpret_cast<PowerCutVFS::File*>(f); }

// Applies changes to the real file, in order.
int applyChanges(sqlite3_file* real, const std::vector<Change>& changes) {
  for (const Change& c : changes) {
    const int rc = c.truncate ? real->pMethods->xTruncate(real, c.off)
                              : real->pMethods->xWrite(real, c.data.data(),
                                                       static_cast<int>(c.data.size()), c.off);
    if (rc != SQLITE_OK) return rc;
  }
  return SQLITE_OK;
}

sqlite3_int64 realSize(sqlite3_file* real) {
  sqlite3_int64 n = 0;
  if (real->pMethods->xFileSize(real, &n) != SQLITE_OK) return 0;
  return n;
}

}  // namespace

using File = PowerCutVFS::File;

// The io and vfs methods, with access to the VFS's state.
struct Methods {
  static PowerCutVFS& owner(sqlite3_file* f) { return *fileOf(f)->owner; }
  static PowerCutVFS& owner(sqlite3_vfs* v) { return *static_cast<PowerCutVFS*>(v->pAppData); }

  static int close(sqlite3_file* f) {
    File* pf = fileOf(f);
    PowerCutVFS& o = *pf->owner;
    sqlite3_file* real = realOf(f);
    {
      std::lock_guard lock(o.mu_);
      // A process that closes a file leaves its writes to the operating system; they
      // are not lost unless the power goes, which is modelled at the cut only.
      if (--pf->node->handles == 0) {
        if (!o.dead_) (void)applyChanges(real, pf->node->pending);
        std::erase_if(o.nodes_, [&](const auto& kv) { return kv.second.get() == pf->node; });
      }
      o.files_.erase(pf);
    }
    pf->node = nullptr;
    return real->pMethods->xClose(real);
  }

  static int read(sqlite3_file* f, void* buf, int amt, sqlite3_int64 off) {
    File* pf = fileOf(f);
    PowerCutVFS& o = *pf->owner;
    if (const int rc = o.consult(PowerCutVFS::Op::Read, pf); rc != SQLITE_OK) return rc;
    sqlite3_file* real = realOf(f);
    auto readReal = [&] {
      const int rc = real->pMethods->xRead(real, buf, amt, off);
      if (rc == SQLITE_IOERR_SHORT_READ) {
        // SQLite's own VFS zero-fills the part past the end; make sure of it.
        const sqlite3_int64 have = std::max<sqlite3_int64>(0, realSize(real) - off);
        if (have < amt) std::memset(static_cast<char*>(buf) + have, 0, amt - have);
      }
      return rc;
    };
    // The real file changes only under the lock (applied counts those changes): it is
    // read outside it, so that readers do not hold up the writer, and read again in the
    // rare case it changed meanwhile.
    uint64_t seen = 0;
    {
      std::lock_guard lock(o.mu_);
      o.stats_.readBytes += static_cast<uint64_t>(amt);
      seen = pf->node->applied;
    }
    int rc = readReal();
    std::lock_guard lock(o.mu_);
    if (pf->node->applied != seen) rc = readReal();
    if (rc != SQLITE_OK && rc != SQLITE_IOERR_SHORT_READ) return rc;
    char* out = static_cast<char*>(buf);
    const sqlite3_int64 end = off + amt;
    for (const Change& c : pf->node->pending) {
      if (c.truncate) {
        if (c.off < end) {
          const sqlite3_int64 from = std::max(c.off, off);
          std::memset(out + (from - off), 0, end - from);
        }
        continue;
      }
      const sqlite3_int64 cEnd = c.off + static_cast<sqlite3_int64>(c.data.size());
      const sqlite3_int64 from = std::max(c.off, off);
      const sqlite3_int64 to = std::min(cEnd, end);
      if (from < to) std::memcpy(out + (from - off), c.data.data() + (from - c.off), to - from);
    }
    if (end > pf->node->size) {
      const sqlite3_int64 from = std::max(pf->node->size, off);
      std::memset(out + (from - off), 0, end - from);
      return SQLITE_IOERR_SHORT_READ;
    }
    return SQLITE_OK;
  }

  static int write(sqlite3_file* f, const void* buf, int amt, sqlite3_int64 off) {
    File* pf = fileOf(f);
    PowerCutVFS& o = *pf->owner;
    if (const int rc = o.consult(PowerCutVFS::Op::Write, pf); rc != SQLITE_OK) return rc;
    std::lock_guard lock(o.mu_);
    if (o.dead_ || o.tick(pf, buf, amt, off)) return SQLITE_IOERR_WRITE;
    pf->node->pending.push_back(
        Change{false, off, std::string(static_cast<const char*>(buf), amt)});
    pf->node->size = std::max(pf->node->size, off + amt);
    ++o.stats_.writes;
    return SQLITE_OK;
  }

  static int truncate(sqlite3_file* f, sqlite3_int64 size) {
    File* pf = fileOf(f);
    PowerCutVFS& o = *pf->owner;
    if (const int rc = o.consult(PowerCutVFS::Op::Truncate, pf); rc != SQLITE_OK) return rc;
    std::lock_guard lock(o.mu_);
    if (o.dead_ || o.tick(pf, nullptr, 0, 0)) return SQLITE_IOERR_TRUNCATE;
    pf->node->pending.push_back(Change{true, size, {}});
    pf->node->size = size;
    return SQLITE_OK;
  }

  static int sync(sqlite3_file* f, int /*flags*/) {
    File* pf = fileOf(f);
    PowerCutVFS& o = *pf->owner;
    if (const int rc = o.consult(PowerCutVFS::Op::Sync, pf); rc != SQLITE_OK) return rc;
    std::lock_guard lock(o.mu_);
    if (o.dead_ || o.tick(pf, nullptr, 0, 0)) return SQLITE_IOERR_FSYNC;
    // What reached the real file is what this model calls durable; the real disk is not
    // asked to sync, which keeps thousands of simulated cuts fast.
    const int rc = applyChanges(realOf(f), pf->node->pending);
    pf->node->pending.clear();
    ++pf->node->applied;
    ++o.stats_.syncs;
    return rc;
  }

  static int fileSize(sqlite3_file* f, sqlite3_int64* size) {
    File* pf = fileOf(f);
    std::lock_guard lock(pf->owner->mu_);
    *size = pf->node->size;
    return SQLITE_OK;
  }

  static int lock(sqlite3_file* f, int level) {
    sqlite3_file* r = realOf(f);
    return r->pMethods->xLock(r, level);
  }
  static int unlock(sqlite3_file* f, int level) {
    sqlite3_file* r = realOf(f);
    return r->pMethods->xUnlock(r, level);
  }
  static int checkReservedLock(sqlite3_file* f, int* out) {
    sqlite3_file* r = realOf(f);
    return r->pMethods->xCheckReservedLock(r, out);
  }
  static int fileControl(sqlite3_file* f, int op, void* arg) {
    // Size hints and chunk sizes would let the real VFS grow the file behind the model.
    if (op == SQLITE_FCNTL_SIZE_HINT || op == SQLITE_FCNTL_CHUNK_SIZE) return SQLITE_OK;
    sqlite3_file* r = realOf(f);
    return r->pMethods->xFileControl(r, op, arg);
  }
  static int sectorSize(sqlite3_file* f) {
    sqlite3_file* r = realOf(f);
    return r->pMethods->xSectorSize(r);
  }
  static int deviceCharacteristics(sqlite3_file* f) {
    sqlite3_file* r = realOf(f);
    return r->pMethods->xDeviceCharacteristics(r);
  }
  static int shmMap(sqlite3_file* f, int page, int size, int extend, void volatile** p) {
    sqlite3_file* r = realOf(f);
    if (r->pMethods->iVersion < 2 || r->pMethods->xShmMap == nullptr) return SQLITE_IOERR_SHMMAP;
    return r->pMethods->xShmMap(r, page, size, extend, p);
  }
  static int shmLock(sqlite3_file* f, int offset, int n, int flags) {
    sqlite3_file* r = realOf(f);
    return r->pMethods->xShmLock(r, offset, n, flags);
  }
  static void shmBarrier(sqlite3_file* f) {
    sqlite3_file* r = realOf(f);
    r->pMethods->xShmBarrier(r);
  }
  static int shmUnmap(sqlite3_file* f, int deleteFlag) {
    sqlite3_file* r = realOf(f);
    if (r->pMethods->iVersion < 2 || r->pMethods->xShmUnmap == nullptr) return SQLITE_OK;
    return r->pMethods->xShmUnmap(r, deleteFlag);
  }
  // No memory mapping: every read goes through read() and sees the unsynced changes.
  static int fetch(sqlite3_file*, sqlite3_int64, int, void** p) {
    *p = nullptr;
    return SQLITE_OK;
  }
  static int unfetch(sqlite3_file*, sqlite3_int64, void*) { return SQLITE_OK; }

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

  static int open(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* f, int flags,
                  int* outFlags) {
    PowerCutVFS& o = owner(vfs);
    File* pf = fileOf(f);
    pf->base.pMethods = nullptr;
    sqlite3_file* real = realOf(f);
    real->pMethods = nullptr;
    const int rc = o.base_->xOpen(o.base_, name, real, flags, outFlags);
    if (rc != SQLITE_OK) {
      if (real->pMethods != nullptr) real->pMethods->xClose(real);
      return rc;
    }
    pf->owner = &o;
    pf->path = name;
    std::lock_guard lock(o.mu_);
    const std::string key =
        name != nullptr ? std::string(name) : "#" + std::to_string(reinterpret_cast<uintptr_t>(pf));
    auto& node = o.nodes_[key];
    if (!node) {
      node = std::make_unique<PowerCutVFS::Node>();
      node->size = realSize(real);
    }
    ++node->handles;
    pf->node = node.get();
    o.files_.insert(pf);
    pf->base.pMethods = &kIO;
    return SQLITE_OK;
  }

  static int remove(sqlite3_vfs* vfs, const char* name, int syncDir) {
    PowerCutVFS& o = owner(vfs);
    {
      std::lock_guard lock(o.mu_);
      if (o.dead_) return SQLITE_IOERR_DELETE;
    }
    return o.base_->xDelete(o.base_, name, syncDir);
  }
  static int access(sqlite3_vfs* vfs, const char* name, int flags, int* out) {
    sqlite3_vfs* b = owner(vfs).base_;
    return b->xAccess(b, name, flags, out);
  }
  static int fullPathname(sqlite3_vfs* vfs, const char* name, int n, char* out) {
    sqlite3_vfs* b = owner(vfs).base_;
    return b->xFullPathname(b, name, n, out);
  }
  static void* dlOpen(sqlite3_vfs* vfs, const char* name) {
    sqlite3_vfs* b = owner(vfs).base_;
    return b->xDlOpen(b, name);
  }
  static void dlError(sqlite3_vfs* vfs, int n, char* msg) {
    sqlite3_vfs* b = owner(vfs).base_;
    b->xDlError(b, n, msg);
  }
  static void (*dlSym(sqlite3_vfs* vfs, void* h, const char* sym))(void) {
    sqlite3_vfs* b = owner(vfs).base_;
    return b->xDlSym(b, h, sym);
  }
  static void dlClose(sqlite3_vfs* vfs, void* h) {
    sqlite3_vfs* b = owner(vfs).base_;
    b->xDlClose(b, h);
  }
  static int randomness(sqlite3_vfs* vfs, int n, char* out) {
    sqlite3_vfs* b = owner(vfs).base_;
    return b->xRandomness(b, n, out);
  }
  static int sleep(sqlite3_vfs* vfs, int us) {
    sqlite3_vfs* b = owner(vfs).base_;
    return b->xSleep(b, us);
  }
  static int currentTime(sqlite3_vfs* vfs, double* t) {
    sqlite3_vfs* b = owner(vfs).base_;
    return b->xCurrentTime(b, t);
  }
  static int lastError(sqlite3_vfs* vfs, int n, char* msg) {
    sqlite3_vfs* b = owner(vfs).base_;
    return b->xGetLastError != nullptr ? b->xGetLastError(b, n, msg) : 0;
  }
  static int currentTimeInt64(sqlite3_vfs* vfs, sqlite3_int64* t) {
    sqlite3_vfs* b = owner(vfs).base_;
    if (b->iVersion >= 2 && b->xCurrentTimeInt64 != nullptr) return b->xCurrentTimeInt64(b, t);
    double d = 0;
    const int rc = b->xCurrentTime(b, &d);
    *t = static_cast<sqlite3_int64>(d * 86400000.0);
    return rc;
  }
};

PowerCutVFS::PowerCutVFS() {
  base_ = sqlite3_vfs_find(nullptr);
  vfs_.iVersion = 2;
  vfs_.szOsFile = static_cast<int>(kHeader) + base_->szOsFile;
  vfs_.mxPathname = base_->mxPathname;
  vfs_.zName = "edge-powercut";
  vfs_.pAppData = this;
  vfs_.xOpen = Methods::open;
  vfs_.xDelete = Methods::remove;
  vfs_.xAccess = Methods::access;
  vfs_.xFullPathname = Methods::fullPathname;
  vfs_.xDlOpen = Methods::dlOpen;
  vfs_.xDlError = Methods::dlError;
  vfs_.xDlSym = Methods::dlSym;
  vfs_.xDlClose = Methods::dlClose;
  vfs_.xRandomness = Methods::randomness;
  vfs_.xSleep = Methods::sleep;
  vfs_.xCurrentTime = Methods::currentTime;
  vfs_.xGetLastError = Methods::lastError;
  vfs_.xCurrentTimeInt64 = Methods::currentTimeInt64;
  EXPECT_EQ(sqlite3_vfs_register(&vfs_, 1), SQLITE_OK);
}

PowerCutVFS::~PowerCutVFS() {
  EXPECT_EQ(OpenFiles(), 0) << "a file is still open through the power-cut VFS";
  sqlite3_vfs_unregister(&vfs_);
  sqlite3_vfs_register(base_, 1);
}

void PowerCutVFS::ArmCut(uint64_t n, bool torn, uint32_t seed) {
  std::lock_guard lock(mu_);
  countdown_ = std::max<uint64_t>(n, 1);
  torn_ = torn;
  rng_.seed(seed);
}

void PowerCutVFS::CutNow() {
  std::lock_guard lock(mu_);
  cutLocked(nullptr, nullptr, 0, 0);
}

void PowerCutVFS::SetHook(Hook hook) {
  std::lock_guard lock(mu_);
  hook_ = hook ? std::make_shared<const Hook>(std::move(hook)) : nullptr;
}

int PowerCutVFS::consult(Op op, const File* f) {
  std::shared_ptr<const Hook> h;
  {
    std::lock_guard lock(mu_);
    if (dead_ || !hook_) return SQLITE_OK;
    h = hook_;
  }
  return (*h)(op, f->path != nullptr ? f->path : "");
}

bool PowerCutVFS::Dead() const {
  std::lock_guard lock(mu_);
  return dead_;
}

void PowerCutVFS::Reboot() {
  std::lock_guard lock(mu_);
  EXPECT_TRUE(files_.empty()) << "reboot with files of the dead process still open";
  dead_ = false;
  countdown_ = 0;
}

int PowerCutVFS::OpenFiles() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(files_.size());
}

PowerCutVFS::Stats PowerCutVFS::stats() const {
  std::lock_guard lock(mu_);
  return stats_;
}

bool PowerCutVFS::tick(File* f, const void* data, int amt, sqlite3_int64 off) {
  if (countdown_ == 0 || --countdown_ > 0) return false;
  if (data != nullptr) {
    cutLocked(f, data, amt, off);
    return true;
  }
  // The event is a sync or a truncation: the write that tears is the file's last one
  // still pending, if any.
  const Change* c = nullptr;
  for (auto it = f->node->pending.rbegin(); it != f->node->pending.rend(); ++it) {
    if (!it->truncate) {
      c = &*it;
      break;
    }
  }
  if (c != nullptr) {
    const std::string copy = c->data;
    cutLocked(f, copy.data(), static_cast<int>(copy.size()), c->off);
  } else {
    cutLocked(nullptr, nullptr, 0, 0);
  }
  return true;
}

void PowerCutVFS::cutLocked(File* tornFile, const void* data, int amt, sqlite3_int64 off) {
  for (File* f : files_) {
    stats_.lostChanges += f->node->pending.size();
    f->node->pending.clear();
    f->node->size = realSize(realOf(&f->base));
  }
  if (torn_ && tornFile != nullptr && amt > 1) {
    // A prefix of the write reached the platter: 1 byte up to all but the last byte.
    const int n = 1 + static_cast<int>(rng_() % static_cast<uint32_t>(amt - 1));
    sqlite3_file* real = realOf(&tornFile->base);
    if (real->pMethods->xWrite(real, data, n, off) == SQLITE_OK) ++stats_.tornWrites;
    ++tornFile->node->applied;
    tornFile->node->size = realSize(real);
  }
  countdown_ = 0;
  dead_ = true;
  ++stats_.cuts;
}

}  // namespace edge::store::testing
