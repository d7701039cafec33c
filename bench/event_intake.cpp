// Device events end to end on loopback, each rate beside a plain append + fdatasync of
// the same size in the same directory (the floor any durable commit pays):
//   - intake: pushes over HTTP through the listener into the store, 1 KiB and 256 KiB
//     bodies, one keep-alive connection and sixteen at once; events per second, the
//     ratio, and how many intakes shared one commit (calls per commit, largest group);
//   - upload: a full queue drained to a server that acknowledges every event at once;
//     events per second and the ratio;
//   - peak resident memory while sixteen 16 MiB multipart pushes arrive at once (each
//     must lose its picture to fit a frame).
//
//   bench_event_intake [directory]   (default: a fresh directory under the current one)
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "agent/agent.h"
#include "agent/events/intake.h"
#include "bench_support.h"
#include "store/store.h"
#include "support/fake_cloud.h"
#include "support/fake_pusher.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
namespace agent = edge::agent;
namespace fake = edge::fake;
using edge::bench::Die;
using edge::bench::FreePort;
using edge::bench::RawSyncRate;
using edge::bench::RunningAgent;

// An agent of this benchmark: `devices` mapped, enrolled at serverURL, dialling again
// within 100 ms.
edge::bench::AgentSetup Setup(const std::string& serverURL, int devices) {
  return {.serverURL = serverURL, .devices = devices, .insecure = true};
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

int64_t StatusKiB(const char* key) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind(key, 0) == 0) return std::stoll(line.substr(std::strlen(key)));
  }
  return -1;
}

// EnqueueEvent alone, one thread: what the intake costs without HTTP and the agent.
double StoreRate(const fs::path& dir, size_t size, int count) {
  fs::remove_all(dir);
  fs::create_directories(dir);
  auto st = edge::store::Open((dir / "state.db").string());
  if (!st) Die(st.error().message());
  edge::proto::Event ev;
  ev.DeviceID = 1;
  ev.SourceIP = "127.0.0.1";
  ev.Body = edge::Bytes(fake::JsonEvent(0, size));
  const auto t0 = Clock::now();
  for (int i = 0; i < count; ++i) {
    ev.EventID = agent::newEventID(edge::RealNow());
    if (!(*st)->EnqueueEvent("bench", 0, ev)) Die("enqueue");
  }
  const double rate = count / Seconds(Clock::now() - t0);
  (void)(*st)->Close();
  return rate;
}

// Events per second pushed through the listener by `pushers` devices at once, each on
// one keep-alive connection; and how many intakes shared a commit.
struct Intake {
  double rate = 0;
  double callsPerCommit = 0;
  int64_t largest = 0;
};

Intake IntakeRate(const fs::path& dir, const std::string& url, size_t size, int pushers,
                  int total) {
  RunningAgent ra(dir, Setup(url, pushers));
  ra.Start();
  const std::string body = fake::JsonEvent(0, size);
  const int each = total / pushers;
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  const auto t0 = Clock::now();
  for (int p = 1; p <= pushers; ++p) {
    threads.emplace_back([&, p] {
      fake::FakePusher dev("127.0.0.1", ra.port());
      const std::string target = "/edge/isapi/event/" + std::to_string(p);
      fake::PushOptions o;
      o.content_type = "application/json";
      for (int i = 0; i < each; ++i) {
        if (dev.Push(target, body, o).status != 200) ++failed;
      }
    });
  }
  for (auto& t : threads) t.join();
  const double secs = Seconds(Clock::now() - t0);
  if (failed) Die(std::to_string(failed.load()) + " pushes were not taken");
  auto stats = ra.store().EventStats();
  if (!stats || stats->Count != each * pushers) Die("queue count does not match");
  const edge::store::WriteStats w = ra.store().Writes();
  return Intake{
      .rate = each * pushers / secs,
      .callsPerCommit =
          w.Commits > 0 ? static_cast<double>(w.Calls) / static_cast<double>(w.Commits) : 0,
      .largest = w.LargestGroup};
}

// Events per second drained from a full queue by the uploader with instant acks.
double UploadRate(const fs::path& dir, size_t size, int count) {
  fake::FakeCloud cloud;
  cloud.SetAutoReply(fake::AckEvents());
  cloud.SetWelcome({.lease_sec = 3600, .heartbeat_sec = 10});
  RunningAgent ra(dir, Setup(cloud.url(), 1));
  edge::proto::Event ev;
  ev.DeviceID = 1;
  ev.ConfigVersion = 1;
  ev.SourceIP = "127.0.0.1";
  ev.ContentType = "application/json";
  ev.Body = edge::Bytes(fake::JsonEvent(0, size));
  for (int i = 0; i < count; ++i) {
    ev.EventID = agent::newEventID(edge::RealNow());
    ev.ReceivedAt = edge::UnixMillis(edge::RealNow());
    if (!ra.store().EnqueueEvent("bench", 0, ev)) Die("enqueue");
  }
  ra.Start();
  if (!cloud.WaitForFrame("event", std::chrono::milliseconds(20000))) Die("no upload");
  const auto t0 = cloud.Frames().front().at;
  const auto end = Clock::now() + 300s;
  for (;;) {
    auto s = ra.store().EventStats();
    if (s && s->Count == 0) break;
    if (Clock::now() > end) Die("queue not drained");
    std::this_thread::sleep_for(2ms);
  }
  return count / Seconds(Clock::now() - t0);
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path dir = argc > 1 ? fs::path(argv[1])
                                : fs::current_path() / ("bench-events-" + std::to_string(getpid()));
  fs::create_directories(dir);
  fake::FakeCloud refusing;  // intake alone: the agent cannot upload
  refusing.SetUpgradePolicy(
      [](const fake::UpgradeAttempt&) { return fake::UpgradeDecision::Refuse(503); });

  std::printf("%-44s %10s %10s %7s %10s %7s %14s\n", "measurement", "events/s", "raw/s", "ratio",
              "store/s", "ratio", "calls/commit");
  struct IntakeCase {
    size_t size;
    int pushers;
    int total;
  };
  // The floor is measured right before each run: on a shared disk it drifts. Each case
  // runs three times and the run with the median ratio is shown.
  auto rawRate = [&](size_t size) { return RawSyncRate(dir, size, size > 4096 ? 300 : 1500); };
  constexpr int kRounds = 3;
  for (const IntakeCase& c : {IntakeCase{1024, 1, 2000}, IntakeCase{1024, 16, 4000},
                              IntakeCase{256 * 1024, 1, 300}, IntakeCase{256 * 1024, 16, 640}}) {
    struct Run {
      double floor, alone;
      Intake in;
    };
    std::vector<Run> runs;
    for (int round = 0; round < kRounds; ++round) {
      Run run;
      run.floor = rawRate(c.size);
      run.alone = StoreRate(dir / "store", c.size, c.total / c.pushers);
      run.in = IntakeRate(dir / "intake", refusing.url(), c.size, c.pushers, c.total);
      runs.push_back(run);
    }
    std::sort(runs.begin(), runs.end(),
              [](const Run& a, const Run& b) { return a.in.rate / a.floor < b.in.rate / b.floor; });
    const Run& m = runs[kRounds / 2];
    const double r = m.in.rate;
    char name[64];
    std::snprintf(name, sizeof name, "intake %zu KiB, %d connection%s", c.size / 1024, c.pushers,
                  c.pushers > 1 ? "s" : "");
    std::printf("%-44s %10.0f %10.0f %7.2f %10.0f %7.2f %8.1f (max %lld)   ratios %.2f-%.2f\n",
                name, r, m.floor, r / m.floor, m.alone, r / m.alone, m.in.callsPerCommit,
                static_cast<long long>(m.in.largest), runs.front().in.rate / runs.front().floor,
                runs.back().in.rate / runs.back().floor);
    std::fflush(stdout);
  }
  {
    const double floor = rawRate(1024);
    const double r = UploadRate(dir / "upload", 1024, 4000);
    std::printf("%-44s %10.0f %10.0f %7.2f\n", "upload 1 KiB, instant acks, full queue", r, floor,
                r / floor);
    std::fflush(stdout);
  }
  {
    RunningAgent ra(dir / "rss", Setup(refusing.url(), 16));
    ra.Start();
    const auto pic = fake::MultipartEvent(fake::JsonEvent(1), {fake::FakeJpeg((16u << 20) - 400)});
    if (pic.body.size() > agent::kEventBodyLimit) Die("picture body too large");
    std::ofstream("/proc/self/clear_refs") << "5";  // resets the peak to the current size
    const int64_t before = StatusKiB("VmRSS:");
    std::vector<std::thread> threads;
    std::atomic<int> ok{0};
    for (int p = 1; p <= 16; ++p) {
      threads.emplace_back([&, p] {
        fake::FakePusher dev("127.0.0.1", ra.port());
        fake::PushOptions o;
        o.content_type = pic.content_type;
        if (dev.Push("/edge/isapi/event/" + std::to_string(p), pic.body, o).status == 200) ++ok;
      });
    }
    for (auto& t : threads) t.join();
    const int64_t peak = StatusKiB("VmHWM:");
    std::printf(
        "16 concurrent 16 MiB pushes: %d taken; resident before %lld MiB, peak %lld MiB, "
        "growth %lld MiB (bodies in flight: 256 MiB; the pushers share one 16 MiB body)\n",
        ok.load(), static_cast<long long>(before / 1024), static_cast<long long>(peak / 1024),
        static_cast<long long>((peak - before) / 1024));
  }
  fs::remove_all(dir);
  return 0;
}
