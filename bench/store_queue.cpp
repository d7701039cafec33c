// The event queue's cost on the disk it runs on. EnqueueEvent calls per second with
// 1 KiB and 256 KiB bodies, from 1, 8 and 16 threads, each printed beside the rate of a
// plain append + fdatasync of the same size in the same directory (the floor any
// durable commit pays one call at a time) and the ratio of the two; concurrent calls
// share commits, and the calls per commit are shown, with the write system calls per
// call (Linux's count of the process's writes, pwrites and the like). Then, on a 50,000-event
// queue: PeekEvents(16), EventStats, and Open of that file (which must not rebuild the index
// again), next to one Open that does rebuild it. First, what one event costs the
// write-ahead log (WriteCost).
//
//   bench_store_queue [directory]   (default: a fresh directory under the current one)
#include <fcntl.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "bench_support.h"
#include "store/store.h"

namespace {

using edge::bench::Die;

using Clock = std::chrono::steady_clock;
using edge::store::Store;
namespace fs = std::filesystem;

constexpr auto kRunFor = std::chrono::milliseconds(2500);
constexpr int kQueueSize = 50000;

edge::proto::Event MakeEvent(const std::string& id, size_t bodySize) {
  edge::proto::Event e;
  e.EventID = id;
  e.DeviceID = 7;
  e.ConfigVersion = 3;
  e.ReceivedAt = 1700000000000;
  e.SourceIP = "192.168.1.64";
  e.ContentType = "application/json";
  e.Body.assign(bodySize, 'x');
  for (size_t i = 0; i < bodySize; i += 7) e.Body[i] = static_cast<char>('a' + i % 26);
  return e;
}

// Runs op on `threads` threads for about kRunFor; returns completed operations per second.
template <class Op>
double Rate(int threads, Op op) {
  std::atomic<long> done{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> ts;
  const auto t0 = Clock::now();
  for (int t = 0; t < threads; ++t) {
    ts.emplace_back([&, t] {
      for (long i = 0; !stop.load(std::memory_order_relaxed); ++i) {
        op(t, i);
        done.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  std::this_thread::sleep_for(kRunFor);
  stop = true;
  for (auto& t : ts) t.join();
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  return static_cast<double>(done.load()) / secs;
}

// Appends size bytes and fdatasyncs, as a log would, in a file in dir.
double RawSyncRate(const fs::path& dir, size_t size) {
  edge::bench::RawAppend append(dir, size);
  return Rate(1, [&](int, long n) { append(n); });
}

std::unique_ptr<Store> MustOpen(const fs::path& p) {
  auto st = edge::store::Open(p.string());
  if (!st) Die(st.error().message());
  return std::move(*st);
}

// Write system calls the process has made so far (write, pwrite and the like), from
// /proc/self/io; -1 where the count is not kept.
long long WriteCalls() {
  std::ifstream f("/proc/self/io");
  std::string key;
  long long v = 0;
  while (f >> key >> v) {
    if (key == "syscw:") return v;
  }
  return -1;
}

struct Enqueued {
  double rate = 0;
  double writesPerCall = 0;
  double callsPerCommit = 0;
  int64_t largest = 0;
};

Enqueued EnqueueRate(const fs::path& dir, size_t size, int threads) {
  const fs::path p = dir / "enqueue.db";
  fs::remove(p);
  auto st = MustOpen(p);
  const auto proto = MakeEvent("", size);
  std::atomic<long> calls{0};
  const long long writes0 = WriteCalls();
  const double rate = Rate(threads, [&](int t, long i) {
    auto ev = proto;
    ev.EventID = std::to_string(t) + "-" + std::to_string(i);
    if (auto r = st->EnqueueEvent("A", 0, ev); !r) Die(r.error().message());
    calls.fetch_add(1, std::memory_order_relaxed);
  });
  const long long writes = WriteCalls() - writes0;
  const edge::store::WriteStats w = st->Writes();
  (void)st->Close();
  fs::remove(p);
  return Enqueued{
      .rate = rate,
      .writesPerCall = writes0 >= 0 && calls.load() > 0
                           ? static_cast<double>(writes) / static_cast<double>(calls.load())
                           : -1,
      .callsPerCommit =
          w.Commits > 0 ? static_cast<double>(w.Calls) / static_cast<double>(w.Commits) : 0,
      .largest = w.LargestGroup};
}

// Writes kQueueSize records straight into a closed file in one transaction and removes
// the index marker, so the next Open builds index and counters the product's way.
void FillQueue(const fs::path& p) {
  MustOpen(p)->Close();
  sqlite3* db = nullptr;
  if (sqlite3_open(p.c_str(), &db) != SQLITE_OK) Die("sqlite3_open");
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* ins = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO events (k, v) VALUES (?1, ?2)", -1, &ins, nullptr);
  for (int i = 1; i <= kQueueSize; ++i) {
    edge::store::storedEvent se{.AgentKey = "A",
                                .Event = MakeEvent("ev-" + std::to_string(i), 1024)};
    const std::string v = *edge::json::Marshal(se);
    sqlite3_bind_int64(ins, 1, i);  // the queue's keys are its row ids
    sqlite3_bind_blob(ins, 2, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    if (sqlite3_step(ins) != SQLITE_DONE) Die(sqlite3_errmsg(db));
    sqlite3_reset(ins);
  }
  sqlite3_finalize(ins);
  const std::string seq = "INSERT OR REPLACE INTO bucket_seq (bucket, seq) VALUES ('seq', " +
                          std::to_string(kQueueSize) + ")";
  sqlite3_exec(db, seq.c_str(), nullptr, nullptr, nullptr);
  sqlite3_exec(db, "DELETE FROM meta WHERE k = CAST('event_index_v1' AS BLOB)", nullptr, nullptr,
               nullptr);
  if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) Die(sqlite3_errmsg(db));
  sqlite3_close(db);
}

double Millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// A journal entry for request `id`, the rest left empty.
edge::store::ExecRecord ExecOf(std::string id) {
  edge::store::ExecRecord r;
  r.RequestID = std::move(id);
  return r;
}

template <class Op>
double MicrosPerOp(Op op) {
  return 1e6 / Rate(1, [&](int, long) { op(); });
}

// ExecGet and ExecBegin on a journal of completed requests with 4 MiB replies each, the
// largest the agent keeps: a lookup must not read those replies on its way to the key.
void JournalLookups(const fs::path& dir) {
  const fs::path p = dir / "journal.db";
  fs::remove(p);
  auto st = MustOpen(p);
  constexpr int kEntries = 32;
  const auto now = std::chrono::system_clock::now();
  edge::proto::HTTPResponse reply;
  reply.SessionID = "s";
  reply.Status = 200;
  reply.Body.assign(4 << 20, 'j');
  for (int i = 0; i < kEntries; ++i) {
    const std::string id = "req-" + std::to_string(100 + i);
    if (!st->ExecBegin(ExecOf(id), now)) Die("ExecBegin");
    reply.RequestID = id;
    if (!st->ExecFinish(id, reply, now)) Die("ExecFinish");
  }
  const double getUs = MicrosPerOp([&] {
    if (!st->ExecGet("req-1155")) Die("ExecGet");  // absent: a pure search
  });
  long n = 0;
  const double beginUs = MicrosPerOp([&] {
    if (!st->ExecBegin(ExecOf("new-" + std::to_string(n++)), now)) Die("ExecBegin");
  });
  (void)st->Close();
  fs::remove(p);
  std::printf("\njournal of %d completed 4 MiB replies\n", kEntries);
  std::printf("ExecGet (absent id)     %10.1f us/op\n", getUs);
  std::printf("ExecBegin (new id)      %10.1f us/op\n", beginUs);
}

}  // namespace

// What one event costs the write-ahead log, one commit each (no sharing): the log's
// growth per event in bytes and in 4 KiB pages (each page a frame of its own, written
// whole); then the same for the deletion that acknowledges it. Run alone with
// `--write-cost DIR` to count the system calls of just this part (strace -c -f).
void WriteCost(const fs::path& dir) {
  std::printf("%-10s %18s %14s %18s %14s\n", "body", "log bytes/insert", "pages/insert",
              "log bytes/delete", "pages/delete");
  for (size_t size : {size_t{1024}, size_t{256 * 1024}}) {
    // Well below the log's checkpoint mark, which would reset it.
    const int kEvents = size > 4096 ? 40 : 200;
    const fs::path path = dir / "cost.db";
    for (const char* suffix : {"", "-wal", "-shm", "-lock"}) fs::remove(path.string() + suffix);
    auto st = MustOpen(path);
    // A few events first, so that the tables have their pages and the log its header.
    for (int i = 0; i < 20; ++i) {
      if (!st->EnqueueEvent("bench", 0, MakeEvent("warm" + std::to_string(i), size))) Die("enq");
    }
    if (!st->Checkpoint()) Die("checkpoint");
    auto walSize = [&] { return static_cast<double>(fs::file_size(path.string() + "-wal")); };
    const double w0 = walSize();
    for (int i = 0; i < kEvents; ++i) {
      if (!st->EnqueueEvent("bench", 0, MakeEvent("ev" + std::to_string(i), size))) Die("enq");
    }
    const double w1 = walSize();
    for (int i = 0; i < kEvents; ++i) {
      if (!st->DeleteEventByID("ev" + std::to_string(i))) Die("delete");
    }
    const double w2 = walSize();
    constexpr double kFrame = 4096 + 24;
    std::printf("%-10s %18.0f %14.1f %18.0f %14.1f\n", size == 1024 ? "1 KiB" : "256 KiB",
                (w1 - w0) / kEvents, (w1 - w0) / kEvents / kFrame, (w2 - w1) / kEvents,
                (w2 - w1) / kEvents / kFrame);
    (void)st->Close();
  }
  std::printf("\n");
}

int main(int argc, char** argv) {
  if (argc > 2 && std::string(argv[1]) == "--write-cost") {
    fs::create_directories(argv[2]);
    WriteCost(argv[2]);
    return 0;
  }
  fs::path dir;
  if (argc > 1) {
    dir = argv[1];
    fs::create_directories(dir);
  } else {
    std::string tmpl = (fs::current_path() / "store-bench-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) Die("mkdtemp");
    dir = tmpl;
  }
  std::printf("directory %s\n\n", dir.c_str());
  WriteCost(dir);
  std::printf("%-10s %-8s %16s %22s %7s %20s %12s\n", "body", "threads", "EnqueueEvent/s",
              "append+fdatasync/s", "ratio", "calls/commit", "writes/call");
  for (size_t size : {size_t{1024}, size_t{256 * 1024}}) {
    for (int threads : {1, 8, 16}) {
      // The floor right before each case: on a shared disk it drifts.
      const double raw = RawSyncRate(dir, size);
      const Enqueued e = EnqueueRate(dir, size, threads);
      std::printf("%-10s %-8d %16.0f %22.0f %7.2f %8.1f (max %4lld) %12.1f\n",
                  size == 1024 ? "1 KiB" : "256 KiB", threads, e.rate, raw, e.rate / raw,
                  e.callsPerCommit, static_cast<long long>(e.largest), e.writesPerCall);
    }
  }

  const fs::path q = dir / "queue.db";
  fs::remove(q);
  FillQueue(q);
  auto t0 = Clock::now();
  auto st = MustOpen(q);
  const double rebuildMs = Millis(Clock::now() - t0);
  auto stats = st->EventStats();
  if (!stats || stats->Count != kQueueSize) Die("queue not as filled");
  std::printf("\nqueue of %d events (%.1f MiB of records)\n", kQueueSize,
              static_cast<double>(stats->Bytes) / (1 << 20));
  const double peekUs = MicrosPerOp([&] {
    auto r = st->PeekEvents("A", 16);
    if (!r || r->size() != 16) Die("peek");
  });
  const double statsUs = MicrosPerOp([&] {
    if (!st->EventStats()) Die("stats");
  });
  (void)st->Close();
  st.reset();
  double openMs = 0;
  constexpr int kOpens = 10;
  for (int i = 0; i < kOpens; ++i) {
    t0 = Clock::now();
    auto again = MustOpen(q);
    openMs += Millis(Clock::now() - t0);
    (void)again->Close();
  }
  std::printf("PeekEvents(16)          %10.1f us/op\n", peekUs);
  std::printf("EventStats              %10.1f us/op\n", statsUs);
  std::printf("Open (marker present)   %10.2f ms\n", openMs / kOpens);
  std::printf("Open with index rebuild %10.2f ms (first open of the filled file only)\n",
              rebuildMs);
  JournalLookups(dir);
  if (argc <= 1) fs::remove_all(dir);
  return 0;
}
