// What a door command's journal entry waits for while the store does its slow bulk work.
// Two cases, each timing ExecBegin (one small urgent write) every 5 ms:
//   prune:    1,500 completed journal entries with 1 MiB replies, and the minute's
//             PruneExec running again and again beside the calls (nothing is old enough
//             to go, as in the common case); prints how long one prune takes.
//   orphans:  2,000 queued events of 256 KiB under an earlier agent key and 16 of the
//             current one, and the uploader's PeekEvents(current key, 16) running again
//             and again; prints how long one peek takes.
// For each: ExecBegin p50, p99 and max beside the work (400 calls or 10 s, whichever
// ends first), and idle for comparison.
//
//   bench_store_stalls [directory] [prune|orphans|all]
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "store/store.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
using edge::store::Store;

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "bench_store_stalls: %s\n", what.c_str());
  std::exit(1);
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Pct(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

edge::SystemTime At(int64_t ms) { return edge::FromUnixMillis(ms); }

// ExecBegin every 5 ms for `calls` calls or 10 seconds, whichever ends first; their
// latencies in ms.
std::vector<double> TimeBegins(Store& st, const std::string& prefix, int calls) {
  std::vector<double> out;
  const auto end = Clock::now() + std::chrono::seconds(10);
  for (int i = 0; i < calls && Clock::now() < end; ++i) {
    edge::store::ExecRecord rec{.RequestID = prefix + std::to_string(i), .OperationID = "door"};
    const auto t0 = Clock::now();
    if (auto r = st.ExecBegin(rec, At(1'000'000)); !r) Die("ExecBegin: " + r.error().message());
    out.push_back(Ms(Clock::now() - t0));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return out;
}

void Report(const char* what, const std::vector<double>& v) {
  std::printf("  ExecBegin %-14s p50 %7.2f ms  p99 %7.2f ms  max %7.2f ms  (%zu calls)\n", what,
              Pct(v, 0.5), Pct(v, 0.99), v.empty() ? 0 : *std::max_element(v.begin(), v.end()),
              v.size());
}

// Runs work again and again in a thread while ExecBegin is timed; prints both.
template <class W>
void Beside(Store& st, const char* name, W work) {
  std::atomic<bool> stop{false};
  std::vector<double> each;
  std::thread t([&] {
    while (!stop) {
      const auto t0 = Clock::now();
      work();
      each.push_back(Ms(Clock::now() - t0));
    }
  });
  while (each.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  auto busy = TimeBegins(st, std::string(name) + "-busy-", 400);
  stop = true;
  t.join();
  std::printf("  %s: %zu runs, p50 %.1f ms, max %.1f ms each\n", name, each.size(), Pct(each, 0.5),
              *std::max_element(each.begin(), each.end()));
  Report("beside", busy);
}

void Prune(const std::string& dir) {
  auto opened = edge::store::Open(dir + "/prune.db");
  if (!opened) Die(opened.error().message());
  Store& st = **opened;
  edge::proto::HTTPResponse reply;
  reply.Status = 200;
  reply.Body = edge::Bytes(std::string(1 << 20, 'r'));
  for (int i = 0; i < 1500; ++i) {
    const std::string id = "rq-" + std::to_string(i);
    if (!st.ExecBegin({.RequestID = id, .OperationID = "op"}, At(500'000))) Die("fill: ExecBegin");
    if (!st.ExecFinish(id, reply, At(500'000))) Die("fill: ExecFinish");
  }
  (void)st.Checkpoint();
  std::printf("prune: 1,500 journal entries of 1 MiB\n");
  Report("idle", TimeBegins(st, "idle-", 200));
  Beside(st, "PruneExec", [&] {
    auto n = st.PruneExec(At(400'000));  // nothing is old enough
    if (!n || *n != 0) Die("PruneExec");
  });
}

void Orphans(const std::string& dir) {
  auto opened = edge::store::Open(dir + "/orphans.db");
  if (!opened) Die(opened.error().message());
  Store& st = **opened;
  const std::string body(256 << 10, 'o');
  for (int i = 0; i < 2016; ++i) {
    edge::proto::Event ev{.EventID = "ev-" + std::to_string(i),
                          .DeviceID = 7,
                          .ReceivedAt = 1,
                          .Body = edge::Bytes(body)};
    if (!st.EnqueueEvent(i < 2000 ? "old-key" : "agent-key", 0, ev)) Die("fill: EnqueueEvent");
  }
  (void)st.Checkpoint();
  std::printf("orphans: 2,000 orphans of 256 KiB, 16 current events\n");
  Report("idle", TimeBegins(st, "idle-", 200));
  Beside(st, "PeekEvents", [&] {
    auto got = st.PeekEvents("agent-key", 16);
    if (!got || got->size() != 16) Die("PeekEvents");
  });
}

}  // namespace

int main(int argc, char** argv) {
  fs::path base = argc > 1 ? fs::path(argv[1]) : fs::current_path();
  const std::string which = argc > 2 ? argv[2] : "all";
  std::string tmpl = (base / "bench-stalls-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) Die("mkdtemp failed");
  if (which == "all" || which == "prune") Prune(tmpl);
  if (which == "all" || which == "orphans") Orphans(tmpl);
  fs::remove_all(tmpl);
  return 0;
}
