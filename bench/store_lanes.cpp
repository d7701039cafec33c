// What a small, urgent store call costs while intakes queue up. Prints the time of one
// SaveConfig on an idle store, of one 16 MiB EnqueueEvent, and of a SaveConfig made
// while eight 16 MiB intakes wait for the store (each from its own thread, as the bulk
// lane and the listener produce them), with the ratio to the idle cost. The urgent call
// should wait for about one intake transaction, not for all eight.
//
//   bench_store_lanes [directory]   (default: a fresh directory under the current one)
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "store/store.h"

namespace {

using edge::bench::Die;

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr int kIntakes = 8;
constexpr size_t kBody = 16u << 20;
constexpr int kRounds = 5;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

edge::proto::Config SmallConfig(int v) {
  edge::proto::Config c;
  c.ConfigVersion = v;
  c.State = "active";
  return c;
}

}  // namespace

int main(int argc, char** argv) {
  fs::path dir = argc > 1 ? fs::path(argv[1]) : fs::current_path();
  std::string tmpl = (dir / "bench-lanes-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) Die("mkdtemp failed");
  const std::string path = tmpl + "/state.db";
  auto opened = edge::store::Open(path);
  if (!opened) Die(opened.error().message());
  edge::store::Store& st = **opened;

  std::vector<double> idle;
  for (int i = 0; i < 20; ++i) {
    const auto t0 = Clock::now();
    if (!st.SaveConfig(SmallConfig(i))) Die("SaveConfig failed");
    idle.push_back(Ms(Clock::now() - t0));
  }

  const std::string body(kBody, 'p');
  std::vector<double> intake, urgent;
  int seq = 0;
  for (int round = 0; round < kRounds; ++round) {
    std::vector<std::thread> ts;
    for (int i = 0; i < kIntakes; ++i) {
      ts.emplace_back([&, id = seq++] {
        edge::proto::Event ev;
        ev.EventID = "ev" + std::to_string(id);
        ev.Body = edge::Bytes(body);
        const auto t0 = Clock::now();
        if (!st.EnqueueEvent("A", 0, ev)) Die("EnqueueEvent failed");
        if (id == 0) intake.push_back(Ms(Clock::now() - t0));
      });
    }
    // Wait until most intakes are in line for the store, then make the urgent call.
    while (st.Waiting(edge::store::Lane::kBulk) < kIntakes - 2) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const auto t0 = Clock::now();
    if (!st.SaveConfig(SmallConfig(100 + round))) Die("SaveConfig failed");
    urgent.push_back(Ms(Clock::now() - t0));
    for (auto& t : ts) t.join();
    // A single intake on an idle store, for scale.
    edge::proto::Event ev;
    ev.EventID = "solo" + std::to_string(round);
    ev.Body = edge::Bytes(body);
    const auto t1 = Clock::now();
    if (!st.EnqueueEvent("A", 0, ev)) Die("EnqueueEvent failed");
    intake.push_back(Ms(Clock::now() - t1));
    if (!st.PruneEvents(std::chrono::system_clock::now() + std::chrono::hours(1))) {
      Die("PruneEvents failed");
    }
  }

  const double idleMs = Median(idle), intakeMs = Median(intake), urgentMs = Median(urgent);
  std::printf("SaveConfig, idle store:                      %8.2f ms (median of %zu)\n", idleMs,
              idle.size());
  std::printf("EnqueueEvent, 16 MiB, idle store:            %8.2f ms (median of %zu)\n", intakeMs,
              intake.size());
  std::printf(
      "SaveConfig behind %d queued 16 MiB intakes:   %8.2f ms (median of %d)  "
      "= %.1fx idle, %.2f intake transactions\n",
      kIntakes, urgentMs, kRounds, urgentMs / idleMs, urgentMs / intakeMs);
  (void)st.Close();
  fs::remove_all(tmpl);
  return 0;
}
