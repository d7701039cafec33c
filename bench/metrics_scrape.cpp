// The cost of the health endpoint: microseconds per GET /metrics of a running agent on
// loopback, over keep-alive connections as Prometheus scrapes, beside GET /healthz on
// the same connection (the request's own round trip; the difference is the text). The
// agent maps 100 devices, each with a reachability record, so device_up has 100 series.
//
//   bench_metrics_scrape [scrapes]   (default 5000)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "agent/agent.h"
#include "store/store.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
namespace agent = edge::agent;

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "bench_metrics_scrape: %s\n", what.c_str());
  std::exit(1);
}

// Binds to port 0 (sin_port stays zero), so the kernel picks an unused loopback port, which
// getsockname then reads back. The socket is closed before returning, so the caller gets a number
// and no reservation.
uint16_t FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) Die("bind");
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  ::close(fd);
  return ntohs(sa.sin_port);
}

// One keep-alive connection; Get sends a request and reads its whole answer.
class Conn {
 public:
  // A refused connect is not fatal here: ok_ records it, so main can poll with new connections
  // until the endpoint listens.
  explicit Conn(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  }
  ~Conn() { ::close(fd_); }
  bool ok() const { return ok_; }
  // The body's length, or -1.
  long Get(const std::string& path) {
    const std::string req = "GET " + path + " HTTP/1.1\r\nHost: bench\r\n\r\n";
    // MSG_NOSIGNAL turns a send on a connection the peer has closed into an error return;
    // otherwise SIGPIPE would end the process.
    if (::send(fd_, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
      return -1;
    }
    got_.clear();
    size_t headerEnd = std::string::npos, length = 0;
    char buf[65536];
    for (;;) {
      // The search runs again after each read until it succeeds, because the blank line may arrive
      // split across two reads.
      if (headerEnd == std::string::npos) {
        headerEnd = got_.find("\r\n\r\n");
        if (headerEnd != std::string::npos) {
          const auto p = got_.find("Content-Length: ");
          if (p == std::string::npos) return -1;
          length = std::stoul(got_.substr(p + 16));
          // Moves past the blank line to the first body byte. With the blank line found at 116 and
          // a length of 3, headerEnd becomes 120 and the answer is complete at 123 bytes.
          headerEnd += 4;
        }
      }
      if (headerEnd != std::string::npos && got_.size() >= headerEnd + length) {
        return static_cast<long>(length);
      }
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return -1;
      got_.append(buf, static_cast<size_t>(n));
    }
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
  std::string got_;
};

// Times are in microseconds; bytes is the body length of the last answer.
struct Figures {
  double median = 0, p99 = 0;
  long bytes = 0;
};

// The endpoint serves 1000 requests per connection, then closes it: a new one is opened
// outside the timed part.
Figures Measure(std::unique_ptr<Conn>& c, uint16_t port, const std::string& path, int n) {
  std::vector<double> us;
  us.reserve(static_cast<size_t>(n));
  Figures f;
  for (int i = 0; i < n; ++i) {
    // Index 0 matches too, so each call starts on a new connection, and none carries more than 500
    // requests. A failed connect is not checked here; it surfaces as -1 from Get.
    if (i % 500 == 0) c = std::make_unique<Conn>(port);
    const auto t0 = Clock::now();
    f.bytes = c->Get(path);
    if (f.bytes < 0) Die("GET " + path + " failed");
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  std::sort(us.begin(), us.end());
  // Needs at least one sample. With 5000 sorted samples the median is index 2500 and p99 is index
  // 4950.
  f.median = us[us.size() / 2];
  f.p99 = us[us.size() * 99 / 100];
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  // Text that is not a number reads as 0 and is raised to 100, which keeps the percentile indexes
  // valid.
  const int scrapes = argc > 1 ? std::max(100, std::atoi(argv[1])) : 5000;
  const fs::path dir = fs::temp_directory_path() / ("bench-metrics-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  {
    // Declared first in this block, the store is destroyed after the agent, and the block ends
    // before the directory is removed.
    auto st = edge::store::Open((dir / "state.db").string());
    if (!st) Die(st.error().message());
    edge::proto::Config pushed;
    pushed.ConfigVersion = 1;
    pushed.State = "active";
    for (uint64_t id = 1; id <= 100; ++id) {
      pushed.Devices.push_back({id, "10.0.0." + std::to_string(id), 80});
    }
    // Saved before the agent is created, so the device list is already in the store when it
    // starts.
    if (!(*st)->SaveConfig(pushed)) Die("save config");

    edge::config::Config cfg = edge::config::Default();
    cfg.ServerURL = "http://127.0.0.1:1";  // never enrolled: no dial
    cfg.AllowInsecureServer = true;
    cfg.DataDir = dir.string();
    cfg.EventListen = "127.0.0.1:0";
    cfg.AdvertiseIP = "127.0.0.1";
    // The scraper must know this port in advance, whereas the event listener can take port 0
    // because nothing is pushed to it.
    const uint16_t port = FreePort();
    cfg.HealthListen = "127.0.0.1:" + std::to_string(port);
    edge::Logger logger;  // discards
    auto a = agent::Agent::New(**st, &logger, cfg);
    edge::Cancellation ctx;
    // Run occupies its own thread until ctx is cancelled, leaving this one free to scrape.
    auto done = std::async(std::launch::async, [&] { return a->Run(ctx); });
    // Every third device is marked false: ids 3 to 99, 33 of the 100.
    for (uint64_t id = 1; id <= 100; ++id) a->markDevice(id, id % 3 != 0, "");

    std::unique_ptr<Conn> c;
    for (auto end = Clock::now() + 10s; Clock::now() < end; std::this_thread::sleep_for(10ms)) {
      c = std::make_unique<Conn>(port);
      if (c->ok()) break;
    }
    if (!c || !c->ok()) Die("the endpoint never came up");
    Measure(c, port, "/metrics", 200);  // warm-up
    const Figures health = Measure(c, port, "/healthz", scrapes);
    const Figures metrics = Measure(c, port, "/metrics", scrapes);
    std::printf("%-34s %10s %10s %10s\n", "GET, keep-alive", "median us", "p99 us", "bytes");
    std::printf("%-34s %10.1f %10.1f %10ld\n", "/healthz (the round trip)", health.median,
                health.p99, health.bytes);
    std::printf("%-34s %10.1f %10.1f %10ld\n", "/metrics (100 devices)", metrics.median,
                metrics.p99, metrics.bytes);
    // This is the difference of two medians, not a median of paired differences.
    std::printf("%-34s %10.1f\n", "/metrics less the round trip", metrics.median - health.median);
    // The client side closes first, then Run is cancelled and waited for, while the agent, ctx and
    // store it uses still exist.
    c.reset();
    ctx.Cancel();
    auto r = done.get();
    if (!r) Die(r.error().message());
  }
  std::error_code ec;
  // The error_code overload keeps a failed cleanup from throwing after the results are printed.
  fs::remove_all(dir, ec);
  return 0;
}
