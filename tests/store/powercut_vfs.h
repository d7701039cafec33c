// A SQLite VFS for tests that models what a power cut does to a disk: it wraps the
// default VFS, keeps every write, truncation and size change made since a file's last
// sync in memory (reads see them, as they would see the page cache), and makes them
// durable only at the file's next sync. At an armed moment the power goes: every
// unsynced change of every file is thrown away, or all but a torn prefix of the write
// in progress, and from then on the "dead" process can write, sync, truncate or delete
// nothing until Reboot.
//
// While it exists it is the default VFS, so a Store opened meanwhile runs on it without
// any change to the product code.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>

namespace edge::store::testing {

class PowerCutVFS {
 public:
  struct Stats {
    uint64_t writes = 0;       // writes accepted
    uint64_t syncs = 0;        // syncs that made changes durable
    uint64_t lostChanges = 0;  // unsynced writes and truncations thrown away at cuts
    uint64_t tornWrites = 0;   // writes of which only a prefix reached the disk
    uint64_t cuts = 0;
    uint64_t readBytes = 0;  // bytes asked for by reads
  };

  PowerCutVFS();
  ~PowerCutVFS();
  PowerCutVFS(const PowerCutVFS&) = delete;
  PowerCutVFS& operator=(const PowerCutVFS&) = delete;

  // The power goes at the n-th write, sync or truncation from now (n >= 1); with torn,
  // a prefix (1 byte up to all but one) of the last write, the one under way when the
  // write is the n-th event, reaches the disk. The call that meets the cut fails.
  void ArmCut(uint64_t n, bool torn, uint32_t seed);
  // Cuts the power now (nothing torn).
  void CutNow();
  // The power has gone and the process using the files is "dead".
  bool Dead() const;
  // Power is back: new opens and all operations work again. Every file handle of the
  // dead process must have been closed first.
  void Reboot();
  // A hook sees every read, write, sync and truncation before it is carried out, with
  // the file's path, while the power is on. It runs outside the VFS's lock and may block (to
  // hold a commit while callers line up); a result other than SQLITE_OK fails the call
  // with that code, without a cut (a full disk, a failing sync). Empty: no hook.
  enum class Op { Write, Sync, Truncate, Read };
  using Hook = std::function<int(Op op, const char* path)>;
  void SetHook(Hook hook);

  // Number of file handles open through this VFS.
  int OpenFiles() const;
  Stats stats() const;

  struct File;  // an open file (sqlite3_file header plus its state)
  struct Node;  // a file as all its handles see it

 private:
  friend struct Methods;
  // Counts one write/sync/truncate; true when the power goes at this one (it then has
  // been cut: the caller fails the call).
  bool tick(File* f, const void* data, int amt, sqlite3_int64 off);
  // The hook's verdict on op (SQLITE_OK without a hook).
  int consult(Op op, const File* f);
  void cutLocked(File* torn, const void* data, int amt, sqlite3_int64 off);

  sqlite3_vfs vfs_{};
  sqlite3_vfs* base_ = nullptr;
  mutable std::mutex mu_;
  std::set<File*> files_;
  std::map<std::string, std::unique_ptr<Node>> nodes_;  // by SQLite's name of the file
  uint64_t countdown_ = 0;                              // events until the cut; 0 when not armed
  bool torn_ = false;
  std::mt19937 rng_;
  bool dead_ = false;
  std::shared_ptr<const Hook> hook_;
  Stats stats_;
};

}  // namespace edge::store::testing
