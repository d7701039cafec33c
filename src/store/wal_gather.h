// A SQLite VFS that gathers the writes of a write-ahead log into few large ones.
//
// SQLite writes each frame of the log as two writes (its 24-byte header, then the page),
// so a commit that changed seven pages costs fourteen system calls before its sync. This
// layer sits over the VFS that is the default when a file is opened and, for "-wal" files
// only, keeps a commit's contiguous writes in a bounded buffer and writes them as one (or, past
// 124 KiB, as few as the VFS below takes: SQLite's unix VFS cuts at 128 KiB), before:
//   - a sync of the log (so that once it returns, every byte is where the default VFS
//     would have put it),
//   - a read, a size query, a truncation or a file control of the log,
//   - the log's frames being published to other connections (the barrier of the shared
//     index, while this connection holds the write lock) and the write lock's release
//     (so that no later flush can overwrite another writer's frames),
//   - the buffer running full, a write that does not continue it, and closing.
// A commit's writes are those from the connection's commit hook (GatherCommits) to the
// release of its write lock. Frames SQLite spills from a full page cache in the middle of
// a transaction go straight down, so that a failure of theirs fails the statement that
// caused them, as it would without this layer.
// Every other file, and every other operation, passes straight through. A flush that
// fails is reported by the call that asked for it (a write, a sync, a read); one that
// SQLite asks for through a call that cannot fail (the barrier, the unlock) is reported
// by the next call on the log that can.
//
// Portable over the sqlite3_vfs and sqlite3_io_methods interfaces: it runs on SQLite's
// unix and win32 VFS alike, and over any VFS a test makes the default (the power-cut
// model sits below it and sees the gathered writes).
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace edge::store {

class WalGatherVfs {
 public:
  struct Stats {
    uint64_t writes = 0;   // writes SQLite made to log files
    uint64_t flushes = 0;  // writes passed down for them (gathered or not)
    uint64_t bytes = 0;    // bytes of those
  };

  // Registers a VFS called name (not the default) gathering up to capacity bytes per open
  // log. name must outlive the object.
  WalGatherVfs(const char* name, size_t capacity);
  ~WalGatherVfs();  // unregisters it; no file may be open through it then
  WalGatherVfs(const WalGatherVfs&) = delete;
  WalGatherVfs& operator=(const WalGatherVfs&) = delete;

  const char* name() const { return vfs_.zName; }
  size_t capacity() const { return capacity_; }
  Stats stats() const;
  // Number of files open through this VFS.
  int openFiles() const { return open_.load(); }

  struct Impl;  // the io and vfs methods

 private:
  sqlite3_vfs vfs_{};
  size_t capacity_ = 0;
  sqlite3_vfs* fallback_ = nullptr;  // the default at registration
  std::atomic<int> open_{0};
  std::atomic<uint64_t> writes_{0};
  std::atomic<uint64_t> flushes_{0};
  std::atomic<uint64_t> bytes_{0};
};

// Makes conn's commits gather their log writes: a commit hook (conn must have none of its
// own) tells the log, when the connection holds the write lock and its main database is
// on a WalGatherVfs, that the frames now coming are a commit's. Without it the VFS passes
// every write straight down.
void GatherCommits(sqlite3* conn);

// The file control that GatherCommits sends to the log: the writes from now to the write
// lock's release are a commit's.
inline constexpr int kFcntlCommitBegins = 0x45470001;

// The VFS the store's connections open their file with: registered on first use and
// kept for the life of the process, gathering up to 1 MiB per log.
const char* StoreVfsName();

}  // namespace edge::store
