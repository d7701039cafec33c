// What the load and hostile-peer campaign shares: its size (short for CI, long with
// EDGE_LOAD=full), more descriptors for itself and the agent it starts, the agent's peak
// resident memory, percentiles, and the table of figures printed when the run ends.
//
//   ./build/tests/campaigns_test --gtest_filter='Load*'              # the short form
//   EDGE_LOAD=full ./build/tests/campaigns_test --gtest_filter='Load*'
#pragma once

#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "campaign.h"

namespace edge::campaign {

inline bool FullLoad() {
  const char* v = std::getenv("EDGE_LOAD");
  return v != nullptr && std::string_view(v) == "full";
}

// The short form's count, or the long one's under EDGE_LOAD=full.
inline int LoadSize(int short_form, int full_form) { return FullLoad() ? full_form : short_form; }

// Raises this process's descriptor limit to its hard limit; the agent inherits it.
// The limit in force afterwards.
inline rlim_t RaiseDescriptorLimit() {
  rlimit r{};
  if (getrlimit(RLIMIT_NOFILE, &r) != 0) return 0;
  if (r.rlim_cur < r.rlim_max) {
    r.rlim_cur = r.rlim_max;
    setrlimit(RLIMIT_NOFILE, &r);
    getrlimit(RLIMIT_NOFILE, &r);
  }
  return r.rlim_cur;
}

// A field of /proc/PID/status in KiB ("VmHWM", "VmRSS"); -1 when it cannot be read.
inline long ProcStatusKiB(pid_t pid, std::string_view field) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.size() > field.size() && line.compare(0, field.size(), field) == 0 &&
        line[field.size()] == ':') {
      return std::atol(line.c_str() + field.size() + 1);
    }
  }
  return -1;
}

// The agent's peak resident memory so far, in KiB.
inline long PeakRSS(pid_t pid) { return ProcStatusKiB(pid, "VmHWM"); }

// The sanitizer builds keep freed memory in quarantine, which a memory bound must allow.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr long kMemorySlackKiB = 768 * 1024;
#else
inline constexpr long kMemorySlackKiB = 0;
#endif

// True in a sanitizer build, whose agent runs several times slower: floods are cut there
// so that a 2-core machine finishes them inside the test's time limit.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif

// The p-th percentile (0..100) of the values, 0 when there are none.
inline double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p / 100.0 * static_cast<double>(v.size()));
  if (i >= v.size()) i = v.size() - 1;
  return v[i];
}

// One line of the campaign's table.
struct LoadFigure {
  std::string scenario;
  long peak_kib = -1;    // the agent's VmHWM at the end of the scenario
  long growth_kib = -1;  // VmHWM at the end minus VmHWM before the load began
  long long served = 0;  // requests or pushes answered as wanted
  long long refusals = 0;
  double p99_ms = -1;  // of the served pushes (-1 where there are none)
  std::string note;
};

class LoadFigures {
 public:
  static LoadFigures& Get() {
    static LoadFigures f;
    return f;
  }
  void Add(LoadFigure f) {
    Print(f);
    std::lock_guard l(mu_);
    rows_.push_back(std::move(f));
  }
  static void Print(const LoadFigure& f) {
    std::printf(
        "[load] %-22s peak RSS %7ld KiB (+%ld during the load)  served %lld  refusals %lld  p99 "
        "%s  %s\n",
        f.scenario.c_str(), f.peak_kib, f.growth_kib, f.served, f.refusals,
        f.p99_ms < 0 ? "-" : (std::to_string(static_cast<long long>(f.p99_ms)) + " ms").c_str(),
        f.note.c_str());
  }
  void PrintAll() {
    std::lock_guard l(mu_);
    if (rows_.empty()) return;
    std::printf("[load] ---- figures (%s form) ----\n", FullLoad() ? "full" : "short");
    for (const auto& r : rows_) Print(r);
    std::fflush(stdout);
  }

 private:
  std::mutex mu_;
  std::vector<LoadFigure> rows_;
};

}  // namespace edge::campaign
