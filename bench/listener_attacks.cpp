// The event listener under the attacks of hostile LAN hosts, on the built agent: the
// agent's peak resident memory while connections post endless chunk lines, and a mapped
// device's push latency (p50, p99) and the peak memory beside thousands of unmapped
// connections trickling their headers.
//
//   ./build/bench/bench_listener_attacks [tricklers=3500] [seconds=20]
//   EDGE_BENCH_AGENT=/path/to/edge-agent ...   # measure another build of the agent
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {
const char* BenchAgentBinary() {
  const char* v = std::getenv("EDGE_BENCH_AGENT");
  return v != nullptr && *v != 0 ? v : EDGE_BUILT_AGENT;
}
}  // namespace

// The campaign helpers start EDGE_AGENT_BINARY: here the built agent or EDGE_BENCH_AGENT,
// not the path the test binaries read from their .paths file (this one has none).
#include "support/test_paths.h"
#undef EDGE_AGENT_BINARY
#define EDGE_AGENT_BINARY BenchAgentBinary()

#include "campaigns/campaign.h"
#include "campaigns/load_campaign.h"
#include "support/fake_cloud.h"
#include "support/fake_pusher.h"
#include "support/listener_attacks.h"

using namespace edge;
using namespace edge::campaign;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kDeviceIP = "127.1.0.1";
constexpr const char* kAttackerIP = "127.0.0.2";

struct Agent {
  fake::FakeCloud cloud;
  uint16_t port = FreePort();
  AgentDir dir;
  std::unique_ptr<AgentProcess> proc;
  explicit Agent(const std::string& name) : dir(name, cloud.url(), port) {
    cloud.SetAutoReply(fake::AckEvents());
    if (!dir.Prepare({{7, kDeviceIP, 80}})) std::exit(2);
    proc = std::make_unique<AgentProcess>(dir);
    fake::FakePusher probe("127.0.0.1", port);
    const auto end = Clock::now() + std::chrono::seconds(30);
    while (!probe.Connect()) {
      if (!proc->alive() || Clock::now() > end) {
        std::fprintf(stderr, "the agent did not start:\n%s\n", Tail(dir.out).c_str());
        std::exit(2);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
};

void chunkLines() {
  Agent a("bench-chunkline");
  const long before = PeakRSS(a.proc->pid());
  // Four connections at once, 256 MiB of chunk line each at most, 8 s at most.
  std::vector<std::thread> ts;
  std::vector<fake::ChunkLineAttack> res(4);
  for (size_t i = 0; i < res.size(); ++i) {
    ts.emplace_back([&, i] {
      res[i] = fake::EndlessChunkLine(a.port, kAttackerIP, "/edge/isapi/event/99", 256u << 20,
                                      std::chrono::seconds(8));
    });
  }
  for (auto& t : ts) t.join();
  const long peak = PeakRSS(a.proc->pid());
  size_t sent = 0;
  for (auto& r : res) sent += r.sent;
  std::printf(
      "chunk-line attack: 4 connections sent %.1f MiB; answers %d/%d/%d/%d; agent peak "
      "RSS %ld KiB (at rest %ld KiB, +%ld KiB)\n",
      sent / 1048576.0, res[0].status, res[1].status, res[2].status, res[3].status, peak, before,
      peak - before);
}

void tricklers(int count, int seconds) {
  Agent a("bench-trickle");
  const long before = PeakRSS(a.proc->pid());
  fake::Tricklers flood(a.port, kAttackerIP, count);
  std::this_thread::sleep_for(std::chrono::seconds(3));  // the flood is in place
  fake::FakePusher dev("127.0.0.1", a.port, kDeviceIP);
  std::vector<double> ms;
  int failed = 0;
  const auto end = Clock::now() + std::chrono::seconds(seconds);
  for (int serial = 1; Clock::now() < end; ++serial) {
    fake::PushOptions po;
    po.close = true;  // a new connection each time: through the accept queue
    po.timeout = std::chrono::seconds(10);
    const auto t0 = Clock::now();
    auto r = dev.Push("/edge/isapi/event", fake::JsonEvent(serial), po);
    const double took = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    if (r.ok && r.status == 200) {
      ms.push_back(took);
    } else {
      ++failed;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  const long peak = PeakRSS(a.proc->pid());
  flood.Stop();
  std::printf(
      "trickle attack: %d connections from %s (%zu opened, %zu closed by the agent); "
      "mapped device: %zu pushes answered 200, %d failed, p50 %.1f ms, p99 %.1f ms, max "
      "%.1f ms; agent peak RSS %ld KiB (at rest %ld KiB)\n",
      count, kAttackerIP, flood.opened(), flood.closed(), ms.size(), failed, Percentile(ms, 50),
      Percentile(ms, 99), Percentile(ms, 100), peak, before);
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 3500;
  const int seconds = argc > 2 ? std::atoi(argv[2]) : 20;
  RaiseDescriptorLimit();
  std::printf("agent: %s\n", BenchAgentBinary());
  chunkLines();
  tricklers(count, seconds);
  return 0;
}
