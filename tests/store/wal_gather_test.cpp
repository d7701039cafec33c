// The log-gathering VFS: write patterns on a log file at the VFS's own interface, with
// the power-cut model below it as the disk (so every write it passes down is counted and
// can be made to fail); and SQLite on top of it, alone and beside other connections.
#include "store/wal_gather.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "powercut_vfs.h"
#include "store/store.h"

namespace edge::store::testing {
namespace {

namespace fs = std::filesystem;

bool IsWAL(const char* path) {
  const std::string p = path;
  return p.size() > 4 && p.compare(p.size() - 4, 4, "-wal") == 0;
}

constexpr size_t kCap = 64 * 1024;  // the test VFS's buffer: a full buffer is cheap to reach

class WalGatherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("wal_gather_test-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    db_ = (dir_ / "t.db").string();
    std::ofstream(db_).put('\0');  // the log's permissions are taken from its database
    vfs_.SetHook([this](PowerCutVFS::Op op, const char* path) {
      if (op != PowerCutVFS::Op::Write || !IsWAL(path)) return SQLITE_OK;
      ++walWrites_;
      return failWrites_.load() ? SQLITE_FULL : SQLITE_OK;
    });
  }
  void TearDown() override {
    vfs_.SetHook(nullptr);
    fs::remove_all(dir_);
  }

  // A file of the database (its log, or the database file itself) as SQLite sees it,
  // through the VFS's own interface.
  class Log {
   public:
    // A log is opened as a commit's (its writes gathered) unless commit is false.
    Log(WalGatherVfs& g, const std::string& db, bool wal = true, bool commit = true)
        : vfs_(sqlite3_vfs_find(g.name())) {
      name_ = sqlite3_create_filename(db.c_str(), (db + "-journal").c_str(), (db + "-wal").c_str(),
                                      0, nullptr);
      mem_.resize(static_cast<size_t>(vfs_->szOsFile));
      int out = 0;
      rc_ = vfs_->xOpen(vfs_, wal ? sqlite3_filename_wal(name_) : name_, f(),
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE |
                            (wal ? SQLITE_OPEN_WAL : SQLITE_OPEN_MAIN_DB),
                        &out);
      if (rc_ == SQLITE_OK && wal && commit) {
        EXPECT_EQ(f()->pMethods->xFileControl(f(), kFcntlCommitBegins, nullptr), SQLITE_OK);
      }
    }
    ~Log() {
      if (rc_ == SQLITE_OK) Close();
      sqlite3_free_filename(name_);
    }
    Log(const Log&) = delete;
    Log& operator=(const Log&) = delete;
    int openResult() const { return rc_; }
    int Write(const std::string& data, sqlite3_int64 off) {
      return f()->pMethods->xWrite(f(), data.data(), static_cast<int>(data.size()), off);
    }
    int Read(std::string& out, sqlite3_int64 off) {
      return f()->pMethods->xRead(f(), out.data(), static_cast<int>(out.size()), off);
    }
    int Truncate(sqlite3_int64 n) { return f()->pMethods->xTruncate(f(), n); }
    int Sync() { return f()->pMethods->xSync(f(), SQLITE_SYNC_NORMAL); }
    int Size(sqlite3_int64& n) { return f()->pMethods->xFileSize(f(), &n); }
    int Close() {
      rc_ = SQLITE_CANTOPEN;
      return f()->pMethods->xClose(f());
    }
    // The shared index, on a database file.
    int ShmMap() {
      void volatile* p = nullptr;
      return f()->pMethods->xShmMap(f(), 0, 32768, 1, &p);
    }
    int ShmLock(int slot, int flags) { return f()->pMethods->xShmLock(f(), slot, 1, flags); }
    void ShmBarrier() { f()->pMethods->xShmBarrier(f()); }
    int ShmUnmap() { return f()->pMethods->xShmUnmap(f(), 1); }

   private:
    sqlite3_file* f() { return reinterpret_cast<sqlite3_file*>(mem_.data()); }
    sqlite3_vfs* vfs_;
    sqlite3_filename name_ = nullptr;
    std::vector<std::max_align_t> mem_;
    int rc_ = SQLITE_CANTOPEN;
  };

  std::string fileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  sqlite3* openDB(const char* vfs, const char* pragmas) {
    sqlite3* c = nullptr;
    EXPECT_EQ(sqlite3_open_v2(db_.c_str(), &c, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, vfs),
              SQLITE_OK);
    if (vfs != nullptr) GatherCommits(c);
    exec(c, "PRAGMA journal_mode=WAL");
    exec(c, pragmas);
    return c;
  }
  // Runs sql, expecting success; run() returns the outcome instead.
  static void exec(sqlite3* c, const std::string& sql) {
    EXPECT_EQ(run(c, sql), SQLITE_OK) << sql << ": " << sqlite3_errmsg(c);
  }
  static int run(sqlite3* c, const std::string& sql) {
    return sqlite3_exec(c, sql.c_str(), nullptr, nullptr, nullptr);
  }
  static std::string text(sqlite3* c, const char* sql) {
    sqlite3_stmt* s = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(c, sql, -1, &s, nullptr), SQLITE_OK) << sqlite3_errmsg(c);
    std::string out = "<none>";
    if (sqlite3_step(s) == SQLITE_ROW) {
      const unsigned char* t = sqlite3_column_text(s, 0);
      out = t != nullptr ? reinterpret_cast<const char*>(t) : "<null>";
    }
    sqlite3_finalize(s);
    return out;
  }

  PowerCutVFS vfs_;  // the default VFS while the test runs: the disk below the gatherer
  WalGatherVfs gather_{"edge-wal-gather-test", kCap};
  fs::path dir_;
  std::string db_;
  std::atomic<int> walWrites_{0};
  std::atomic<bool> failWrites_{false};
};

// One step of a pattern. Writes fill len bytes with byte; Read checks len bytes at off
// against what a plain file would hold; Count checks the writes passed down so far.
struct Step {
  enum Kind { Write, Read, Truncate, Sync, Size, Count } kind;
  sqlite3_int64 off = 0;
  int len = 0;
  char byte = 0;
};

struct Pattern {
  const char* name;
  std::vector<Step> steps;
  int writes;          // writes passed down by the end (after a final sync)
  bool commit = true;  // the writes are a commit's
};

constexpr int kFrame = 24 + 4096;

std::vector<Step> Frames(sqlite3_int64 from, int n, char byte) {
  std::vector<Step> s;
  for (int i = 0; i < n; ++i) {
    s.push_back({Step::Write, from + sqlite3_int64{i} * kFrame, 24, byte});
    s.push_back({Step::Write, from + sqlite3_int64{i} * kFrame + 24, 4096, byte});
  }
  return s;
}

std::vector<Step> Join(std::initializer_list<std::vector<Step>> parts) {
  std::vector<Step> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST_F(WalGatherTest, WritePatternsReachTheFileAsAPlainFileWouldHoldThem) {
  using S = Step;
  const std::vector<Pattern> patterns = {
      {"a commit: the header, then frames, one write at the sync",
       Join({{{S::Write, 0, 32, 'h'}}, Frames(32, 7, 'f'), {{S::Count, 0, 0, 0}}}), 1},
      {"a gap between writes: two writes",
       {{S::Write, 0, 100, 'a'}, {S::Write, 200, 100, 'b'}, {S::Count, 0, 1, 0}},
       2},
      {"a write before the buffer: what the buffer holds goes first",
       {{S::Write, 100, 100, 'a'},
        {S::Write, 50, 100, 'b'},
        {S::Count, 0, 1, 0},
        {S::Read, 0, 250, 0}},
       2},
      {"an overwrite of buffered bytes, then more after them: one write",
       {{S::Write, 0, 8192, 'a'},
        {S::Write, 1000, 100, 'b'},
        {S::Write, 8000, 400, 'c'},
        {S::Count, 0, 0, 0}},
       1},
      {"a read of buffered bytes is served without a write",
       {{S::Write, 0, 5000, 'a'},
        {S::Write, 5000, 3000, 'b'},
        {S::Read, 4000, 2000, 0},
        {S::Count, 0, 0, 0}},
       1},
      {"a read past the buffer writes it first and sees the file's end",
       {{S::Write, 0, 5000, 'a'}, {S::Read, 4000, 2000, 0}, {S::Count, 0, 1, 0}},
       1},
      {"a read before the buffer sees the file under it",
       {{S::Write, 0, 3000, 'a'}, {S::Sync}, {S::Write, 3000, 1000, 'b'}, {S::Read, 0, 4000, 0}},
       2},
      {"the size counts buffered bytes",
       {{S::Write, 0, 5000, 'a'}, {S::Size}, {S::Count, 0, 1, 0}},
       1},
      {"a truncation cuts buffered bytes",
       {{S::Write, 0, 10000, 'a'},
        {S::Truncate, 5000},
        {S::Size},
        {S::Write, 5000, 100, 'b'},
        {S::Read, 4900, 200, 0}},
       2},
      {"a full buffer is written and a new one begins",
       Join({Frames(0, 20, 'f'), {{S::Count, 0, 1, 0}}}), 2},
      {"a write larger than the buffer goes straight down",
       {{S::Write, 0, 100, 'a'},
        {S::Write, 100, static_cast<int>(kCap) + 1, 'b'},
        {S::Count, 0, 2, 0}},
       2},
      {"outside a commit every write goes straight down",
       Join({Frames(32, 3, 'f'), {{S::Count, 0, 6, 0}, {S::Read, 0, 100, 0}}}), 6, false},
      {"a sync, then the next commit overwrites the log from its start",
       Join({Frames(32, 3, 'f'),
             {{S::Sync}},
             {{S::Write, 0, 32, 'h'}},
             Frames(32, 2, 'g'),
             {{S::Count, 0, 1, 0}}}),
       2},
  };
  for (const auto& p : patterns) {
    SCOPED_TRACE(p.name);
    fs::remove(db_ + "-wal");
    walWrites_ = 0;
    std::string model;  // the file as a plain file would hold it
    {
      Log log(gather_, db_, true, p.commit);
      ASSERT_EQ(log.openResult(), SQLITE_OK);
      for (const Step& s : p.steps) {
        switch (s.kind) {
          case Step::Write: {
            const std::string data(static_cast<size_t>(s.len), s.byte);
            ASSERT_EQ(log.Write(data, s.off), SQLITE_OK);
            const auto end = static_cast<size_t>(s.off) + data.size();
            if (model.size() < end) model.resize(end, '\0');
            model.replace(static_cast<size_t>(s.off), data.size(), data);
            break;
          }
          case Step::Read: {
            std::string got(static_cast<size_t>(s.len), 'x');
            std::string want(static_cast<size_t>(s.len), '\0');
            const auto off = static_cast<size_t>(s.off);
            if (off < model.size()) {
              const size_t n = std::min(want.size(), model.size() - off);
              want.replace(0, n, model, off, n);
            }
            const int rc = log.Read(got, s.off);
            EXPECT_EQ(rc, off + got.size() <= model.size() ? SQLITE_OK : SQLITE_IOERR_SHORT_READ);
            EXPECT_EQ(got, want) << "read at " << s.off;
            break;
          }
          case Step::Truncate:
            ASSERT_EQ(log.Truncate(s.off), SQLITE_OK);
            model.resize(static_cast<size_t>(s.off));
            break;
          case Step::Sync:
            ASSERT_EQ(log.Sync(), SQLITE_OK);
            break;
          case Step::Size: {
            sqlite3_int64 n = -1;
            ASSERT_EQ(log.Size(n), SQLITE_OK);
            EXPECT_EQ(n, static_cast<sqlite3_int64>(model.size()));
            break;
          }
          case Step::Count:
            EXPECT_EQ(walWrites_.load(), s.len) << "writes passed down so far";
            break;
        }
      }
      ASSERT_EQ(log.Sync(), SQLITE_OK);
      EXPECT_EQ(walWrites_.load(), p.writes);
      EXPECT_TRUE(fileBytes(db_ + "-wal") == model) << "the synced log differs";
    }
  }
  EXPECT_EQ(gather_.openFiles(), 0);
}

TEST_F(WalGatherTest, CloseWritesWhatIsBuffered) {
  {
    Log log(gather_, db_);
    ASSERT_EQ(log.openResult(), SQLITE_OK);
    ASSERT_EQ(log.Write(std::string(3000, 'a'), 0), SQLITE_OK);
    EXPECT_EQ(walWrites_.load(), 0);
    EXPECT_EQ(log.Close(), SQLITE_OK);
  }
  EXPECT_EQ(walWrites_.load(), 1);
  EXPECT_EQ(fileBytes(db_ + "-wal"), std::string(3000, 'a'));
}

// A buffer of more than one write's worth goes down in pieces the VFS below takes
// whole (SQLite's unix VFS, under the power-cut model, fails a write of 128 KiB or more).
TEST_F(WalGatherTest, ALargeBufferGoesDownInPiecesTheFileTakes) {
  WalGatherVfs big("edge-wal-gather-test-big", 1u << 20);
  std::string model;
  {
    Log log(big, db_);
    ASSERT_EQ(log.openResult(), SQLITE_OK);
    for (int i = 0; i < 80; ++i) {  // 80 frames, 329,600 bytes
      const std::string frame(kFrame, static_cast<char>('a' + i % 26));
      ASSERT_EQ(log.Write(frame.substr(0, 24), static_cast<sqlite3_int64>(model.size())),
                SQLITE_OK);
      ASSERT_EQ(log.Write(frame.substr(24), static_cast<sqlite3_int64>(model.size()) + 24),
                SQLITE_OK);
      model += frame;
    }
    EXPECT_EQ(walWrites_.load(), 0);
    ASSERT_EQ(log.Sync(), SQLITE_OK);
    EXPECT_EQ(walWrites_.load(), 3) << "329,600 bytes in pieces of at most 126,976";
  }
  EXPECT_TRUE(fileBytes(db_ + "-wal") == model);
}

// A write that fails below is reported by the call that asked for it: the sync, the write
// that found the buffer full, the read or the close; never a success. What failed is not
// in the file, and the log works again once the disk does.
TEST_F(WalGatherTest, AFailedWriteIsReportedByTheCallThatFlushed) {
  struct Case {
    const char* name;
    int (*trigger)(Log& log);
  };
  const Case cases[] = {
      {"sync", [](Log& log) { return log.Sync(); }},
      {"a write that does not continue the buffer",
       [](Log& log) { return log.Write("x", 100000); }},
      {"a write the buffer has no room for",
       [](Log& log) { return log.Write(std::string(kCap, 'y'), 3000); }},
      {"a read past the buffer",
       [](Log& log) {
         std::string b(100, '\0');
         return log.Read(b, 2950);
       }},
      {"the size",
       [](Log& log) {
         sqlite3_int64 n = 0;
         return log.Size(n);
       }},
      {"a truncation", [](Log& log) { return log.Truncate(10); }},
      {"close", [](Log& log) { return log.Close(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(db_ + "-wal");
    Log log(gather_, db_);
    ASSERT_EQ(log.openResult(), SQLITE_OK);
    ASSERT_EQ(log.Write(std::string(3000, 'a'), 0), SQLITE_OK);
    failWrites_ = true;
    EXPECT_EQ(c.trigger(log), SQLITE_FULL);
    failWrites_ = false;
    if (std::string(c.name) == "close") continue;
    EXPECT_EQ(log.Sync(), SQLITE_OK) << "the failure is reported once";
    ASSERT_EQ(log.Write(std::string(10, 'b'), 0), SQLITE_OK);
    ASSERT_EQ(log.Sync(), SQLITE_OK);
    const std::string f = fileBytes(db_ + "-wal");
    EXPECT_EQ(f.substr(0, 10), std::string(10, 'b'));
    EXPECT_EQ(f.find('a'), std::string::npos) << "bytes of the failed write reached the file";
  }
}

// The shared index is where frames become visible to other connections: while the
// database file's connection holds the log's write lock, a barrier (the header being
// published) and the lock's release write the log's buffer first; a reader's barrier
// writes nothing. A failure there, where SQLite takes no error, is the log's next call's.
TEST_F(WalGatherTest, PublishingAndUnlockingWriteTheLog) {
  constexpr int kWrite = 0, kRead = 3;  // SQLite's lock slots: the writer's, a reader's
  constexpr int kLockExcl = SQLITE_SHM_LOCK | SQLITE_SHM_EXCLUSIVE;
  constexpr int kUnlockExcl = SQLITE_SHM_UNLOCK | SQLITE_SHM_EXCLUSIVE;
  struct Case {
    const char* name;
    int slot;                 // the lock taken before the log is written
    bool barrier;             // a barrier before the unlock
    bool fail;                // writes below fail
    int atBarrier, atUnlock;  // writes passed down by then
  };
  const Case cases[] = {
      {"the writer publishes", kWrite, true, false, 1, 1},
      {"the writer gives up the lock", kWrite, false, false, 0, 1},
      {"a reader looks at the header", kRead, true, false, 0, 0},
      {"the writer publishes and the write fails", kWrite, true, true, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(db_ + "-wal");
    walWrites_ = 0;
    Log db(gather_, db_, false);
    Log log(gather_, db_);
    ASSERT_EQ(db.openResult(), SQLITE_OK);
    ASSERT_EQ(log.openResult(), SQLITE_OK);
    ASSERT_EQ(db.ShmMap(), SQLITE_OK);
    const int lock = c.slot == kWrite ? kLockExcl : SQLITE_SHM_LOCK | SQLITE_SHM_SHARED;
    const int unlock = c.slot == kWrite ? kUnlockExcl : SQLITE_SHM_UNLOCK | SQLITE_SHM_SHARED;
    ASSERT_EQ(db.ShmLock(c.slot, lock), SQLITE_OK);
    ASSERT_EQ(log.Write(std::string(5000, 'a'), 0), SQLITE_OK);
    failWrites_ = c.fail;
    if (c.barrier) db.ShmBarrier();
    EXPECT_EQ(walWrites_.load(), c.atBarrier) << "at the barrier";
    EXPECT_EQ(db.ShmLock(c.slot, unlock), SQLITE_OK);
    EXPECT_EQ(walWrites_.load(), c.atUnlock) << "at the unlock";
    failWrites_ = false;
    EXPECT_EQ(log.Sync(), c.fail ? SQLITE_FULL : SQLITE_OK);
    EXPECT_EQ(log.Sync(), SQLITE_OK) << "the failure is reported once";
    EXPECT_EQ(fileBytes(db_ + "-wal"), c.fail ? "" : std::string(5000, 'a'));
    EXPECT_EQ(db.ShmUnmap(), SQLITE_OK);
  }
}

// SQLite on the VFS: each commit's frames reach the log as one write, and a commit whose
// write fails below fails and leaves nothing behind.
TEST_F(WalGatherTest, ACommitIsOneWriteOfTheLog) {
  sqlite3* c = openDB("edge-wal-gather-test", "PRAGMA synchronous=FULL");
  exec(c, "CREATE TABLE t (k INTEGER PRIMARY KEY, v BLOB); CREATE INDEX t_v ON t (v)");
  int written = 0;
  for (int i = 0; i < 30; ++i) {
    const int before = walWrites_.load();
    // A row and its index entry, and pages split along the way.
    exec(c, "INSERT INTO t (v) VALUES (randomblob(1500))");
    written = walWrites_.load() - before;
    EXPECT_EQ(written, 1) << "commit " << i;
  }
  failWrites_ = true;
  EXPECT_NE(run(c, "INSERT INTO t (v) VALUES (randomblob(1500))"), SQLITE_OK);
  failWrites_ = false;
  EXPECT_EQ(text(c, "SELECT count(*) FROM t"), "30");
  exec(c, "INSERT INTO t (v) VALUES (randomblob(1500))");
  EXPECT_EQ(text(c, "SELECT count(*) FROM t"), "31");
  EXPECT_EQ(text(c, "PRAGMA integrity_check"), "ok");
  sqlite3_close(c);
  c = openDB(nullptr, "");
  EXPECT_EQ(text(c, "SELECT count(*) FROM t"), "31");
  sqlite3_close(c);
}

// Without a sync at commit, the frames are written before the commit is published to
// other connections: a reader on the plain VFS, which reads the log from the file, sees
// every committed row.
TEST_F(WalGatherTest, ReadersSeeCommitsThatWereNotSynced) {
  sqlite3* w = openDB("edge-wal-gather-test", "PRAGMA synchronous=OFF");
  sqlite3* r = openDB(nullptr, "");
  exec(w, "CREATE TABLE t (k INTEGER PRIMARY KEY, v BLOB)");
  for (int i = 1; i <= 20; ++i) {
    exec(w, "INSERT INTO t (v) VALUES (zeroblob(3000))");
    EXPECT_EQ(text(r, "SELECT count(*) || '/' || sum(length(v)) FROM t"),
              std::to_string(i) + "/" + std::to_string(3000 * i));
  }
  EXPECT_EQ(text(r, "PRAGMA integrity_check"), "ok");
  sqlite3_close(r);
  sqlite3_close(w);
}

// A transaction spills frames into the log from a full page cache, then rolls back; the
// next writer, another connection, writes its commit over the same place. The spilled
// frames go straight down (a failure of theirs is the statement's), so they can never
// reach the file after the second writer's.
TEST_F(WalGatherTest, AnAbandonedTransactionNeverOverwritesTheNextWriter) {
  WalGatherVfs big("edge-wal-gather-test-big", 4u << 20);
  sqlite3* a = openDB("edge-wal-gather-test-big", "PRAGMA synchronous=FULL;PRAGMA cache_size=4");
  sqlite3* b = openDB("edge-wal-gather-test-big", "PRAGMA synchronous=FULL");
  exec(a, "CREATE TABLE t (k INTEGER PRIMARY KEY, v BLOB)");
  const WalGatherVfs::Stats before = big.stats();
  exec(a,
       "BEGIN; WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 40) "
       "INSERT INTO t (v) SELECT randomblob(2000) FROM n");
  const WalGatherVfs::Stats spilled = big.stats();
  EXPECT_GT(spilled.writes - before.writes, 10u) << "the transaction spilled no frames";
  EXPECT_EQ(spilled.flushes - before.flushes, spilled.writes - before.writes)
      << "spilled frames were held back";
  exec(a, "ROLLBACK");
  exec(b, "INSERT INTO t (v) VALUES (zeroblob(100))");
  sqlite3_close(a);
  EXPECT_EQ(text(b, "SELECT count(*) FROM t"), "1");
  sqlite3_close(b);
  sqlite3* c = openDB(nullptr, "");
  EXPECT_EQ(text(c, "SELECT count(*) FROM t"), "1");
  EXPECT_EQ(text(c, "PRAGMA integrity_check"), "ok");
  sqlite3_close(c);
  EXPECT_EQ(big.openFiles(), 0);
}

// The store's connections run on the gatherer, above whatever VFS is the default: the
// power-cut model, here, sees one write of the log per commit.
TEST_F(WalGatherTest, TheStoreWritesTheLogOncePerCommit) {
  auto st = Open((dir_ / "state.db").string());
  ASSERT_TRUE(st.has_value()) << st.error().message();
  for (int i = 0; i < 10; ++i) {
    const int before = walWrites_.load();
    proto::Event ev{.EventID = "e" + std::to_string(i),
                    .DeviceID = 3,
                    .ReceivedAt = 1766400000000,
                    .ContentType = "application/json",
                    .Body = Bytes(std::string(1024, 'e'))};
    ASSERT_TRUE((*st)->EnqueueEvent("A", 0, ev).has_value());
    EXPECT_EQ(walWrites_.load() - before, 1) << "event " << i;
  }
  // An event of 256 KiB: some 360 KB of frames in three pieces.
  const int before = walWrites_.load();
  proto::Event ev{.EventID = "large",
                  .DeviceID = 3,
                  .ReceivedAt = 1766400000000,
                  .ContentType = "application/octet-stream",
                  .Body = Bytes(std::string(256 * 1024, 'e'))};
  ASSERT_TRUE((*st)->EnqueueEvent("A", 0, ev).has_value());
  EXPECT_LE(walWrites_.load() - before, 4);
  ASSERT_TRUE((*st)->Close().has_value());
}

}  // namespace
}  // namespace edge::store::testing
