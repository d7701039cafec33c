// Start-up time of the built `edge-agent run`: from the moment the process is spawned to
// the "hello" frame arriving at a cloud on loopback, with a state database holding a
// large backlog: 50,000 queued events (mostly small, some with a picture) and a
// 10,000-entry journal (completed entries with replies, unknown ones, and a few left
// "executing", which the start settles and logs).
//
// The database is built once (in /dev/shm, where a commit costs no disk flush, then
// copied next to the agent) and copied afresh before every run, so every run settles the
// same "executing" entries. Each case runs several times; the figures are the median
// and the maximum, with the time to the channel's upgrade request beside them (what
// comes before the dial), and a cold-ish run where the database file and the program
// were dropped from the page cache first (posix_fadvise DONTNEED).
//
//   bench_startup [directory] [runs]   (default: a fresh directory under the current one, 9)
//
// BENCH_STARTUP_WRAP="/usr/bin/strace -f -tt -o trace" puts a profiler in front of the
// agent (each run overwrites its output).
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "bench_support.h"
#include "config/config.h"
#include "proto/messages.h"
#include "store/store.h"
#include "support/fake_cloud.h"
#include "support/run_binary.h"

namespace {

using edge::bench::Die;

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
namespace fake = edge::fake;

constexpr int kEvents = 50000;
constexpr int kJournal = 10000;
constexpr int kExecuting = 12;         // left "executing": settled and logged at start
constexpr int kUnknown = 400;          // settled by an earlier start
constexpr int kPictureEvery = 100;     // one event in this many carries a 96 KiB picture
constexpr int kLargeReplyEvery = 200;  // one reply in this many carries 128 KiB

double Millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void Check(const edge::Result<void>& r, const char* what) {
  if (!r) Die(std::string(what) + ": " + r.error().message());
}

// Fills a new state database at path with the backlog described above.
void BuildState(const fs::path& path, const std::string& serverURL) {
  auto opened = edge::store::Open(path.string());
  if (!opened) Die(opened.error().message());
  edge::store::Store& st = **opened;
  edge::store::Credentials c;
  c.ServerURL = serverURL;
  c.AgentKey = "bench";
  c.Token = "t";
  c.CredVersion = 1;
  Check(st.SaveCredentials(c), "credentials");
  edge::proto::Config pushed;
  pushed.ConfigVersion = 1;
  pushed.State = "active";
  for (uint64_t i = 1; i <= 16; ++i) pushed.Devices.push_back({i, "127.0.0.1", 9});
  Check(st.SaveConfig(pushed), "config");

  const std::string json(900, 'j');
  const std::string picture(96 * 1024, 'p');
  edge::proto::Event ev;
  ev.ConfigVersion = 1;
  ev.SourceIP = "127.0.0.1";
  for (int i = 0; i < kEvents; ++i) {
    ev.EventID = "ev-" + std::to_string(i);
    ev.DeviceID = 1 + i % 16;
    ev.ReceivedAt = edge::UnixMillis(edge::RealNow());
    const bool pic = i % kPictureEvery == 0;
    ev.ContentType = pic ? "multipart/form-data; boundary=b" : "application/json";
    ev.Body = edge::Bytes(pic ? json + picture : json);
    Check(st.EnqueueEvent("bench", 0, ev), "enqueue");
  }

  // The journal: unknown entries first (an earlier start settled them), then completed
  // ones, then the few still "executing".
  edge::proto::HTTPResponse reply;
  reply.SessionID = "s1";
  reply.Status = 200;
  reply.Header["Content-Type"] = {"application/xml"};
  const std::string small(600, 'x'), large(128 * 1024, 'y');
  auto begin = [&](int i) {
    edge::store::ExecRecord rec;
    rec.RequestID = "req-" + std::to_string(i);
    rec.OperationID = "op-" + std::to_string(i);
    rec.DeviceID = 1 + i % 16;
    Check(st.ExecBegin(rec, edge::RealNow()), "exec begin");
    return rec.RequestID;
  };
  for (int i = 0; i < kUnknown; ++i) begin(i);
  auto settled = st.RecoverExecuting(edge::RealNow());
  if (!settled || settled->size() != kUnknown) Die("recover during set-up");
  for (int i = kUnknown; i < kJournal - kExecuting; ++i) {
    const std::string id = begin(i);
    reply.RequestID = id;
    reply.Body = edge::Bytes(i % kLargeReplyEvery == 0 ? large : small);
    Check(st.ExecFinish(id, reply, edge::RealNow()), "exec finish");
  }
  for (int i = kJournal - kExecuting; i < kJournal; ++i) begin(i);
  Check(st.Close(), "close");
}

// Flushes the file and drops it from the page cache.
void DropCache(const fs::path& p) {
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  ::fdatasync(fd);
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  ::close(fd);
}

// Reads the whole file once, so that it is in the page cache.
void ReadThrough(const fs::path& p) {
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  static char buf[1 << 16];
  while (::read(fd, buf, sizeof buf) > 0) {
  }
  ::close(fd);
}

// A fresh copy of the template as runDir/data/state.db, flushed to disk (so its writes
// are not part of the agent's first commit) and then cached or not.
fs::path FreshCopy(const fs::path& templ, const fs::path& runDir, bool cached) {
  fs::remove_all(runDir / "data");
  fs::create_directories(runDir / "data");
  const fs::path db = runDir / "data" / "state.db";
  fs::copy_file(templ, db);
  fs::permissions(db, fs::perms::owner_read | fs::perms::owner_write);
  DropCache(db);
  if (cached) ReadThrough(db);
  return db;
}

struct Run {
  double hello = 0;    // spawn -> hello received, ms
  double upgrade = 0;  // spawn -> upgrade request read by the cloud, ms
};

// One start of the agent on a fresh copy of the state in runDir.
Run StartOnce(fake::FakeCloud& cloud, const fs::path& templ, const fs::path& runDir, bool cold,
              int executing) {
  FreshCopy(templ, runDir, !cold);
  if (cold) DropCache(EDGE_AGENT_BINARY);
  const size_t attempts = cloud.Attempts().size();
  const size_t frames = cloud.frame_count();
  const auto t0 = Clock::now();
  std::vector<std::string> args = {"run", "-config", (runDir / "config.json").string()};
  std::string program = EDGE_AGENT_BINARY;
  if (const char* wrap = std::getenv("BENCH_STARTUP_WRAP"); wrap != nullptr && *wrap != 0) {
    // A profiler in front of the agent, e.g. "/usr/bin/strace -f -tt -o trace": its
    // words, then the agent's own command line.
    std::vector<std::string> words;
    std::string w;
    for (const char* c = wrap;; ++c) {
      if (*c == ' ' || *c == 0) {
        if (!w.empty()) words.push_back(std::move(w));
        w.clear();
        if (*c == 0) break;
      } else {
        w += *c;
      }
    }
    std::vector<std::string> full(words.begin() + 1, words.end());
    full.emplace_back(EDGE_AGENT_BINARY);
    full.insert(full.end(), args.begin(), args.end());
    args = std::move(full);
    program = words.front();
  }
  edge::testing::Process agent(program, args);
  if (!agent.started()) Die("cannot start the agent");
  auto hello = cloud.WaitForFrame("hello", fake::Duration(30000), frames);
  if (!hello) {
    std::string out;
    agent.Kill();
    agent.ReadAll(out, 2s);
    Die("no hello within 30 s; the agent wrote:\n" + out);
  }
  auto all = cloud.Attempts();
  if (all.size() <= attempts) Die("hello without an upgrade attempt");
  Run r;
  r.hello = Millis(hello->at - t0);
  r.upgrade = Millis(all[attempts].at - t0);
  // Settled "executing" entries must have been logged before the hello.
  int logged = 0;
  while (logged < executing) {
    auto line = agent.ReadLine(2000ms);
    if (!line) break;
    if (line->find("[恢复]") != std::string::npos) ++logged;
  }
  if (logged != executing) Die("expected " + std::to_string(executing) + " recovery lines");
  agent.Kill();
  agent.Wait(10s);
  return r;
}

// The store's share of a start, call by call, on a fresh warm copy of the state: what
// the agent does before its dial.
void StoreSteps(const fs::path& templ, const fs::path& runDir) {
  const fs::path db = FreshCopy(templ, runDir, true);
  auto t = Clock::now();
  auto lap = [&] {
    const auto n = Clock::now();
    const double ms = Millis(n - t);
    t = n;
    return ms;
  };
  auto st = edge::store::Open(db.string());
  if (!st) Die(st.error().message());
  const double open = lap();
  auto rec = (*st)->RecoverExecuting(edge::RealNow());
  if (!rec || rec->size() != kExecuting) Die("recover");
  const double recover = lap();
  // A clean restart: the journal holds nothing to settle, the walk alone.
  auto again = (*st)->RecoverExecuting(edge::RealNow());
  if (!again || !again->empty()) Die("recover again");
  const double walk = lap();
  (void)(*st)->Config();
  (void)(*st)->Suspension();
  (void)(*st)->EventStats();
  (void)(*st)->Credentials();
  (void)(*st)->OrphanEvents("bench");
  const double reads = lap();
  (void)(*st)->Close();
  std::printf(
      "store calls of a start: Open %.1f ms, RecoverExecuting %.1f ms (with nothing to settle "
      "%.1f ms), settings and counters %.1f ms\n",
      open, recover, walk, reads);

  // A file written before the event index existed: its first open rebuilds the index and
  // the counters from every queued event, once.
  const fs::path old = FreshCopy(templ, runDir, true);
  sqlite3* raw = nullptr;
  if (sqlite3_open_v2(old.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK ||
      sqlite3_exec(raw, "DELETE FROM meta WHERE k = CAST('event_index_v1' AS BLOB)", nullptr,
                   nullptr, nullptr) != SQLITE_OK ||
      sqlite3_changes(raw) != 1) {
    Die("cannot remove the index marker");
  }
  sqlite3_close(raw);
  ReadThrough(old);
  t = Clock::now();
  auto reopened = edge::store::Open(old.string());
  if (!reopened) Die(reopened.error().message());
  const double rebuild = lap();
  auto stats = (*reopened)->EventStats();
  if (!stats || stats->Count != kEvents) Die("rebuilt counters are wrong");
  (void)(*reopened)->Close();
  std::printf("first open of a file without the index marker (rebuilds it once): %.1f ms\n",
              rebuild);
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void Report(const char* name, const std::vector<Run>& runs) {
  std::vector<double> hello, upgrade;
  for (const Run& r : runs) {
    hello.push_back(r.hello);
    upgrade.push_back(r.upgrade);
  }
  std::printf("%-40s %9.1f %9.1f %12.1f %12.1f\n", name, Median(hello),
              *std::max_element(hello.begin(), hello.end()), Median(upgrade),
              *std::max_element(upgrade.begin(), upgrade.end()));
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path dir = argc > 1
                           ? fs::path(argv[1])
                           : fs::current_path() / ("bench-startup-" + std::to_string(getpid()));
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 9;
  fs::create_directories(dir);

  fake::FakeCloud cloud;
  cloud.SetWelcome({.lease_sec = 3600, .heartbeat_sec = 60});

  const fs::path shm = fs::path("/dev/shm") / ("edge-startup-" + std::to_string(getpid()));
  fs::create_directories(shm);
  const auto b0 = Clock::now();
  BuildState(shm / "state.db", cloud.url());
  {  // the same agent with nothing stored but its credentials, for comparison
    auto st = edge::store::Open((shm / "empty.db").string());
    if (!st) Die(st.error().message());
    edge::store::Credentials c;
    c.ServerURL = cloud.url();
    c.AgentKey = "bench";
    c.Token = "t";
    Check((*st)->SaveCredentials(c), "credentials");
    Check((*st)->Close(), "close");
  }
  const fs::path full = dir / "template.db", empty = dir / "template-empty.db";
  const fs::path clean = dir / "template-clean.db";
  fs::copy_file(shm / "state.db", full, fs::copy_options::overwrite_existing);
  fs::copy_file(shm / "empty.db", empty, fs::copy_options::overwrite_existing);
  {  // the backlog after a clean stop: nothing left "executing"
    auto st = edge::store::Open((shm / "state.db").string());
    if (!st) Die(st.error().message());
    if (!(*st)->RecoverExecuting(edge::RealNow())) Die("recover");
    Check((*st)->Close(), "close");
  }
  fs::copy_file(shm / "state.db", clean, fs::copy_options::overwrite_existing);
  fs::remove_all(shm);
  std::printf("state built in %.1f s: %d events, %d journal entries (%d executing), %.1f MiB\n",
              std::chrono::duration<double>(Clock::now() - b0).count(), kEvents, kJournal,
              kExecuting, fs::file_size(full) / 1048576.0);

  const fs::path runDir = dir / "run";
  fs::create_directories(runDir);
  edge::config::Config cfg = edge::config::Default();
  cfg.ServerURL = cloud.url();
  cfg.DataDir = (runDir / "data").string();
  cfg.EventListen = "127.0.0.1:0";
  cfg.AdvertiseIP = "127.0.0.1";
  cfg.AllowInsecureServer = true;  // the cloud on loopback speaks plain ws
  Check(edge::config::Save((runDir / "config.json").string(), cfg), "save config");

  StoreSteps(full, runDir);
  std::printf("%-40s %9s %9s %12s %12s\n", "start-up to hello (ms)", "p50", "max", "dial p50",
              "dial max");
  auto series = [&](const char* name, const fs::path& templ, bool cold, int executing) {
    std::vector<Run> out;
    for (int i = 0; i < runs; ++i) out.push_back(StartOnce(cloud, templ, runDir, cold, executing));
    Report(name, out);
  };
  series("empty state, warm cache", empty, false, 0);
  series("backlog, clean restart, warm cache", clean, false, 0);
  series("backlog, clean restart, not cached", clean, true, 0);
  series("backlog after a crash, warm cache", full, false, kExecuting);
  series("backlog after a crash, not cached", full, true, kExecuting);
  std::printf("aim: <= 500 ms from process start to hello\n");
  if (argc <= 1) fs::remove_all(dir);
  return 0;
}
