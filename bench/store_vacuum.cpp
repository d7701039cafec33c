// Giving a drained backlog's disk space back, and what it costs the intake meanwhile.
// Fills a queue with picture events (default 256 MiB), deletes them all as
// acknowledgements do, then gives the pages back as housekeeping does (steps of 256
// pages with a 10 ms pause after each) while a second thread enqueues 4 KiB events without pause.
// Prints the file size before and after, the number of steps, the step durations (median, 99th
// percentile, longest), the whole vacuum's time, and the enqueue latencies during the vacuum next
// to those of the same enqueues on an idle store.
//
//   bench_store_vacuum [directory] [MiB] [pages per step]
//   (default: a fresh directory here, 256 MiB, the step housekeeping uses)
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "agent/status/housekeeping.h"
#include "agent/timings.h"
#include "bench_support.h"
#include "store/store.h"

namespace {

using edge::bench::Die;

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

edge::proto::Event MakeEvent(const std::string& id, size_t bodySize) {
  edge::proto::Event e;
  e.EventID = id;
  e.DeviceID = 7;
  e.ReceivedAt = 1700000000000;
  e.SourceIP = "192.168.1.64";
  e.ContentType = "image/jpeg";
  e.Body.assign(bodySize, 'x');
  for (size_t i = 0; i < bodySize; i += 7) e.Body[i] = static_cast<char>('a' + i % 26);
  return e;
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Figures {
  double median, p99, max;
};

Figures Summary(std::vector<double> v) {
  if (v.empty()) return {0, 0, 0};
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 99 / 100)], v.back()};
}

// Enqueues 4 KiB events until stop, timing each.
std::vector<double> Intake(edge::store::Store& st, const std::string& prefix,
                           std::atomic<bool>& stop, int maxCount) {
  std::vector<double> lat;
  for (int i = 0; !stop && i < maxCount; ++i) {
    const auto t = Clock::now();
    auto r = st.EnqueueEvent("A", 0, MakeEvent(prefix + std::to_string(i), 4096));
    if (!r) Die("enqueue: " + r.error().message());
    lat.push_back(Ms(Clock::now() - t));
  }
  return lat;
}

}  // namespace

int main(int argc, char** argv) {
  fs::path dir = argc > 1 ? fs::path(argv[1]) : fs::current_path() / "bench-vacuum";
  const int64_t mib = argc > 2 ? std::atoll(argv[2]) : 256;
  const int64_t stepPages = argc > 3 ? std::atoll(argv[3]) : edge::agent::kVacuumStepPages;
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string path = (dir / "state.db").string();
  auto opened = edge::store::Open(path);
  if (!opened) Die(opened.error().message());
  edge::store::Store& st = **opened;

  constexpr size_t kBody = 768 << 10;  // about 1 MiB stored
  const int64_t n = mib;
  for (int64_t i = 0; i < n; ++i) {
    auto r = st.EnqueueEvent("A", 0, MakeEvent("big" + std::to_string(i), kBody));
    if (!r) Die("fill: " + r.error().message());
  }
  for (int64_t i = 0; i < n; ++i) {
    auto r = st.DeleteEventByID("big" + std::to_string(i));
    if (!r || !*r) Die("drain");
  }
  if (!st.Checkpoint()) Die("checkpoint");
  const auto before = fs::file_size(path);

  std::atomic<bool> stop{false};
  auto idle = Intake(st, "idle", stop, 200);

  std::vector<double> steps;
  std::vector<double> busy;
  std::thread intake([&] { busy = Intake(st, "busy", stop, 1 << 30); });
  const auto start = Clock::now();
  for (;;) {
    const auto t = Clock::now();
    auto left = st.IncrementalVacuumStep(stepPages);
    if (!left) Die("step: " + left.error().message());
    steps.push_back(Ms(Clock::now() - t));
    if (*left == 0) break;
    std::this_thread::sleep_for(edge::agent::Timings{}.vacuumPause);  // as housekeeping does
  }
  if (!st.Checkpoint()) Die("checkpoint");
  const auto whole = Clock::now() - start;
  stop = true;
  intake.join();
  const auto after = fs::file_size(path);

  const Figures s = Summary(steps), i = Summary(idle), b = Summary(busy);
  std::printf("backlog %lld MiB: file %.1f MiB -> %.1f MiB (with %zu intake events)\n",
              static_cast<long long>(mib), before / 1048576.0, after / 1048576.0, busy.size());
  std::printf(
      "vacuum: %zu steps of %lld pages in %.0f ms; step median %.2f ms, p99 %.2f ms, "
      "max %.2f ms\n",
      steps.size(), static_cast<long long>(stepPages), Ms(whole), s.median, s.p99, s.max);
  std::printf("enqueue 4 KiB idle:   median %.2f ms, p99 %.2f ms, max %.2f ms\n", i.median, i.p99,
              i.max);
  std::printf("enqueue 4 KiB vacuum: median %.2f ms, p99 %.2f ms, max %.2f ms\n", b.median, b.p99,
              b.max);
  (void)st.Close();
  fs::remove_all(dir);
  return 0;
}
