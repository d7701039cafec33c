// The device request road on loopback, with the built `edge-agent run` in its own
// process between a small WebSocket server (standing in for the cloud) and fake devices:
//
//  1. Round trip of a small GET, cloud -> agent -> device -> cloud, p50 and p99, beside a
//     direct keep-alive HTTP call to the same device, and beside the cost of two
//     fdatasync calls on the disk of the agent's state.db (the journal's begin and
//     finish each commit once).
//  2. 16 devices in parallel: requests per second with small answers.
//  3. The same small round trip while all 16 devices are busy (the other 15 with request
//     streams of their own: 5 requests/s each, then back to back) and devices push
//     16 KiB events to the listener from eight connections, which the cloud acknowledges,
//     so intake, upload and deletion run beside the requests. Through the agent and
//     directly, alternating, with fdatasync measured in the same run, idle and under the
//     load.
//  4. 16 devices with 4 MiB answers, and the agent's peak resident memory (VmHWM) after.
//
//   bench_request_roundtrip [directory [parts]]
//     directory: default a fresh one under the current one; parts: the digits of the parts
//     to run, default 1234. EDGE_AGENT=path runs another build of the agent.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "agent/requests/device_client.h"
#include "base/clock.h"
#include "bench_support.h"
#include "config/config.h"
#include "proto/frame.h"
#include "store/store.h"
#include "support/fake_device.h"
#include "support/fake_pusher.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

pid_t gAgent = 0;  // the agent process, stopped on every exit

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "bench_request_roundtrip: %s\n", what.c_str());
  if (gAgent > 0) {
    kill(gAgent, SIGKILL);
    waitpid(gAgent, nullptr, 0);
  }
  std::_Exit(1);  // other threads are still running: no destructors
}

double Micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

double Percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * (v.size() - 1) + 0.5))];
}

// The cloud's side of the channel: one agent connection at a time; welcomes it,
// acknowledges heartbeats, sends what the bench asks and notes which replies came back
// (their bodies are decoded and dropped, so nothing accumulates here).
class MiniCloud {
 public:
  MiniCloud() : work_(asio::make_work_guard(ioc_)), acceptor_(ioc_) {
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(ep.protocol());
    acceptor_.bind(ep);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    asio::co_spawn(ioc_, accept(), asio::detached);
    thread_ = std::thread([this] { ioc_.run(); });
  }
  ~MiniCloud() {
    ioc_.stop();
    thread_.join();
  }
  uint16_t port() const { return port_; }

  void Send(std::string text) {
    asio::post(ioc_, [this, t = std::move(text)]() mutable {
      out_.push_back(std::move(t));
      if (!writing_) asio::co_spawn(ioc_, drain(), asio::detached);
    });
  }
  bool WaitType(const std::string& type, std::chrono::seconds timeout) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, timeout, [&] { return types_.count(type) > 0; });
  }
  // Waits for the reply to id; its status (or -1 on an error kind), and -2 on time-out.
  int WaitReply(const std::string& id, std::chrono::seconds timeout) {
    std::unique_lock l(mu_);
    if (!cv_.wait_for(l, timeout, [&] { return replies_.count(id) > 0; })) return -2;
    int s = replies_[id];
    replies_.erase(id);
    return s;
  }

 private:
  asio::awaitable<void> accept() {
    for (;;) {
      auto [ec, s] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      auto ws = std::make_shared<websocket::stream<tcp::socket>>(std::move(s));
      ws->read_message_max(64u << 20);
      auto [hec] = co_await ws->async_accept(asio::as_tuple(asio::use_awaitable));
      if (hec) continue;
      ws_ = ws;
      edge::proto::Welcome w;
      w.SessionID = "bench";
      w.ProtocolVersion = 1;
      w.ServerTime = edge::UnixMillis(edge::RealNow());
      w.LeaseSec = 3600;
      w.HeartbeatSec = 60;
      w.MaxFrame = 8388608;
      Send(edge::proto::Encode(edge::proto::kTypeWelcome, w).value());
      co_await read(ws);
    }
  }
  asio::awaitable<void> read(std::shared_ptr<websocket::stream<tcp::socket>> ws) {
    beast::flat_buffer buf;
    for (;;) {
      auto [ec, n] = co_await ws->async_read(buf, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      std::string msg = beast::buffers_to_string(buf.data());
      buf.consume(buf.size());
      auto env = edge::proto::Decode(msg);
      if (!env) continue;
      if (env->Type == edge::proto::kTypeHeartbeat) {
        auto hb = edge::proto::ReadData<edge::proto::Heartbeat>(*env);
        if (hb) {
          edge::proto::HeartbeatAck a{hb->Seq, edge::UnixMillis(edge::RealNow()), 3600};
          Send(edge::proto::Encode(edge::proto::kTypeHeartbeatAck, a).value());
        }
      }
      if (env->Type == edge::proto::kTypeEvent) {
        auto ev = edge::proto::ReadData<edge::proto::Event>(*env);
        if (ev) {
          edge::proto::EventAck a{ev->EventID, std::string(edge::proto::kAckAccepted), ""};
          Send(edge::proto::Encode(edge::proto::kTypeEventAck, a).value());
        }
        continue;
      }
      int status = 0;
      std::string id;
      if (env->Type == edge::proto::kTypeHTTPResponse) {
        auto r = edge::proto::ReadData<edge::proto::HTTPResponse>(*env);
        if (!r) continue;
        id = r->RequestID;
        status = r->ErrorKind.empty() ? static_cast<int>(r->Status) : -1;
        if (status == -1) std::fprintf(stderr, "  %s: %s\n", id.c_str(), r->ErrorMessage.c_str());
      }
      std::lock_guard l(mu_);
      types_.insert(env->Type);
      if (!id.empty()) replies_[id] = status;
      cv_.notify_all();
    }
  }
  asio::awaitable<void> drain() {
    writing_ = true;
    while (!out_.empty() && ws_) {
      std::string t = std::move(out_.front());
      out_.pop_front();
      ws_->text(true);
      auto [ec, n] =
          co_await ws_->async_write(asio::buffer(t), asio::as_tuple(asio::use_awaitable));
      if (ec) break;
    }
    writing_ = false;
  }

  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  tcp::acceptor acceptor_;
  uint16_t port_ = 0;
  std::thread thread_;
  std::shared_ptr<websocket::stream<tcp::socket>> ws_;
  std::deque<std::string> out_;
  bool writing_ = false;
  std::mutex mu_;
  std::condition_variable cv_;
  std::multiset<std::string> types_;
  std::map<std::string, int> replies_;
};

std::string RequestFrame(const std::string& id, uint64_t device) {
  edge::proto::HTTPRequest r;
  r.RequestID = id;
  r.OperationID = "op";
  r.SessionID = "bench";
  r.ConfigVersion = 1;
  r.DeviceID = device;
  r.Method = "GET";
  r.Path = "/ISAPI/System/deviceInfo";
  r.DeadlineMs = edge::UnixMillis(edge::RealNow()) + 120000;
  return edge::proto::Encode(edge::proto::kTypeHTTPRequest, r).value();
}

// p50 of write(4 KiB) + fdatasync in dir.
double FdatasyncMicros(const fs::path& dir) {
  const fs::path p = dir / "fdatasync.probe";
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) Die("open " + p.string());
  std::string block(4096, 'x');
  std::vector<double> t;
  for (int i = 0; i < 300; ++i) {
    auto t0 = Clock::now();
    if (::write(fd, block.data(), block.size()) < 0 || ::fdatasync(fd) != 0) Die("fdatasync");
    t.push_back(Micros(Clock::now() - t0));
  }
  ::close(fd);
  fs::remove(p);
  return Percentile(t, 0.5);
}

// p50 of the journal's own work for one small request on this disk: ExecGet, ExecBegin
// and ExecFinish called directly.
double JournalMicros(const fs::path& dir) {
  const fs::path p = dir / "journal-probe.db";
  auto st = edge::store::Open(p.string());
  if (!st) Die(st.error().message());
  edge::proto::HTTPResponse reply;
  reply.Status = 200;
  reply.Body = std::string("<DeviceInfo><model>x</model></DeviceInfo>");
  std::vector<double> t;
  for (int i = 0; i < 300; ++i) {
    edge::store::ExecRecord rec;
    rec.RequestID = "j-" + std::to_string(i);
    rec.OperationID = "op";
    rec.DeviceID = 1;
    reply.RequestID = rec.RequestID;
    auto t0 = Clock::now();
    if (!(*st)->ExecGet(rec.RequestID) || !(*st)->ExecBegin(rec, edge::RealNow()) ||
        !(*st)->ExecFinish(rec.RequestID, reply, edge::RealNow())) {
      Die("journal");
    }
    t.push_back(Micros(Clock::now() - t0));
  }
  (void)(*st)->Close();
  fs::remove(p);
  fs::remove(p.string() + "-wal");
  fs::remove(p.string() + "-shm");
  return Percentile(t, 0.5);
}

uint16_t FreePort() {
  asio::io_context ioc;
  tcp::acceptor a(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

// Devices pushing events to the agent's listener, each on a keep-alive connection of its
// own, as fast as the agent answers, until stopped.
class IntakeLoad {
 public:
  IntakeLoad(uint16_t port, int pushers, size_t size) : body_(edge::fake::JsonEvent(0, size)) {
    for (int p = 0; p < pushers; ++p) {
      threads_.emplace_back([this, port, p] { push(port, 1 + p % 16); });
    }
  }
  ~IntakeLoad() { Stop(); }
  void Stop() {
    stop_ = true;
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }
  int64_t taken() const { return taken_; }
  int64_t refused() const { return refused_; }

 private:
  void push(uint16_t port, int device) {
    edge::fake::FakePusher dev("127.0.0.1", port);
    edge::fake::PushOptions o;
    o.content_type = "application/json";
    o.timeout = std::chrono::milliseconds(30000);
    const std::string target = "/edge/isapi/event/" + std::to_string(device);
    while (!stop_) {
      if (dev.Push(target, body_, o).status == 200) {
        ++taken_;
      } else {
        ++refused_;
      }
    }
  }
  const std::string body_;
  std::atomic<bool> stop_{false};
  std::atomic<int64_t> taken_{0}, refused_{0};
  std::vector<std::thread> threads_;
};

// A device kept busy with requests of its own, until stopped.
class RequestStream {
 public:
  // With a period, one request per period (if the last one is back); without, the next
  // goes as soon as the last one is answered.
  RequestStream(MiniCloud& cloud, uint64_t device, const std::string& tag,
                std::chrono::microseconds period) {
    thread_ = std::thread([this, &cloud, device, tag, period] {
      auto next = Clock::now();
      for (int64_t k = 0; !stop_; ++k) {
        const std::string id = tag + "-" + std::to_string(device) + "-" + std::to_string(k);
        cloud.Send(RequestFrame(id, device));
        if (cloud.WaitReply(id, 60s) != 200) Die("no good reply for " + id);
        ++done_;
        if (period.count() > 0) {
          next += period;
          std::this_thread::sleep_until(next);
        }
      }
    });
  }
  ~RequestStream() { Stop(); }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  int64_t done() const { return done_; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int64_t> done_{0};
  std::thread thread_;
};

using edge::bench::DirectCaller;

// The small GET round trip on device 1 while devices 2..16 have requests of their own
// (each with `period` between them, or back to back) and 16 KiB events are pushed from
// eight connections; through the agent and directly, alternating.
void LoadedRoundTrips(MiniCloud& cloud, DirectCaller& caller, const fs::path& data,
                      uint16_t listenPort, const std::string& tag, std::chrono::microseconds period,
                      int pushers, int rounds) {
  constexpr int kWarm = 20;
  const double idleSync = FdatasyncMicros(data);
  std::vector<std::unique_ptr<RequestStream>> busy;
  for (uint64_t d = 2; d <= 16; ++d) {
    busy.push_back(std::make_unique<RequestStream>(cloud, d, tag, period));
  }
  IntakeLoad intake(listenPort, pushers, 16384);
  std::this_thread::sleep_for(500ms);  // let the load settle
  const int64_t taken0 = intake.taken(), refused0 = intake.refused();
  int64_t busy0 = 0;
  for (auto& b : busy) busy0 += b->done();
  std::vector<double> viaAgent, direct;
  const auto t0 = Clock::now();
  for (int i = 0; i < kWarm + rounds; ++i) {
    const std::string id = tag + "-rt-" + std::to_string(i);
    auto r0 = Clock::now();
    cloud.Send(RequestFrame(id, 1));
    if (cloud.WaitReply(id, 60s) != 200) Die("loaded round trip " + id + " failed");
    const double via = Micros(Clock::now() - r0);
    const std::optional<double> straightGot = caller.CallMicros();
    if (!straightGot) Die("direct call failed");
    const double straight = *straightGot;
    if (i >= kWarm) {
      viaAgent.push_back(via);
      direct.push_back(straight);
    }
  }
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  const double loadSync = FdatasyncMicros(data);
  const int64_t taken = intake.taken() - taken0, refused = intake.refused() - refused0;
  int64_t busyDone = -busy0;
  for (auto& b : busy) busyDone += b->done();
  intake.Stop();
  for (auto& b : busy) b->Stop();
  const double a50 = Percentile(viaAgent, 0.5), a99 = Percentile(viaAgent, 0.99);
  const double d50 = Percentile(direct, 0.5), d99 = Percentile(direct, 0.99);
  std::printf(
      "small GET round trip, 15 other devices %s, 16 KiB pushes from %d connections (%d "
      "rounds)\n",
      period.count() > 0
          ? ("at " + std::to_string(1000000 / period.count()) + " requests/s each").c_str()
          : "back to back",
      pushers, rounds);
  std::printf("  beside it: %.0f events/s taken (%lld refused), %.0f requests/s on 15 devices\n",
              taken / secs, static_cast<long long>(refused), busyDone / secs);
  std::printf("  through the agent   p50 %8.1f us   p99 %8.1f us\n", a50, a99);
  std::printf("  direct HTTP call    p50 %8.1f us   p99 %8.1f us\n", d50, d99);
  std::printf("  added by the agent  p50 %8.1f us   p99 %8.1f us\n", a50 - d50, a99 - d99);
  std::printf(
      "  fdatasync (4 KiB) p50 idle %.1f us, under the load %.1f us; aim for added p50: "
      "%.1f us (idle) / %.1f us (loaded)\n",
      idleSync, loadSync, 2 * idleSync + 200, 2 * loadSync + 200);
  std::fflush(stdout);
}

long VmHWMKiB(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// Sends `perDevice` requests to each device, keeping every device's queue busy; req/s.
double Parallel(MiniCloud& cloud, const std::string& tag, size_t devices, int perDevice) {
  auto t0 = Clock::now();
  for (int k = 0; k < perDevice; ++k) {
    for (size_t d = 1; d <= devices; ++d) {
      cloud.Send(RequestFrame(tag + "-" + std::to_string(d) + "-" + std::to_string(k), d));
    }
  }
  for (int k = 0; k < perDevice; ++k) {
    for (size_t d = 1; d <= devices; ++d) {
      const std::string id = tag + "-" + std::to_string(d) + "-" + std::to_string(k);
      if (cloud.WaitReply(id, 120s) != 200) Die("no good reply for " + id);
    }
  }
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  return static_cast<double>(devices * perDevice) / secs;
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path dir = argc > 1
                           ? fs::path(argv[1])
                           : fs::current_path() / ("request-bench-" + std::to_string(getpid()));
  fs::create_directories(dir / "data");
  // The parts to run (digits 1 to 4), all by default.
  const std::string parts = argc > 2 ? argv[2] : "1234";
  auto part = [&](char p) { return parts.find(p) != std::string::npos; };
  constexpr size_t kDevices = 16;

  MiniCloud cloud;
  std::vector<std::unique_ptr<edge::fake::FakeDevice>> devs;
  for (size_t i = 0; i < kDevices; ++i) {
    devs.push_back(std::make_unique<edge::fake::FakeDevice>());
    devs.back()->SetReply(edge::fake::DeviceReply::Ok("<DeviceInfo><model>x</model></DeviceInfo>"));
  }

  edge::config::Config cfg = edge::config::Default();
  cfg.ServerURL = "http://127.0.0.1:" + std::to_string(cloud.port());
  cfg.DataDir = (dir / "data").string();
  const uint16_t listenPort = FreePort();
  cfg.EventListen = "127.0.0.1:" + std::to_string(listenPort);
  cfg.AdvertiseIP = "127.0.0.1";
  cfg.AllowInsecureServer = true;
  const fs::path config = dir / "config.json";
  if (auto saved = edge::config::Save(config.string(), cfg); !saved) {
    Die("save config: " + saved.error().message());
  }
  {
    auto st = edge::store::Open((dir / "data" / "state.db").string());
    if (!st) Die(st.error().message());
    edge::store::Credentials c;
    c.ServerURL = cfg.ServerURL;
    c.AgentKey = "bench";
    c.Token = "t";
    (void)(*st)->SaveCredentials(c);
    edge::proto::Config pushed;
    pushed.ConfigVersion = 1;
    pushed.State = "active";
    for (size_t i = 0; i < kDevices; ++i)
      pushed.Devices.push_back({i + 1, "127.0.0.1", devs[i]->port()});
    (void)(*st)->SaveConfig(pushed);
    (void)(*st)->Close();
  }

  const char* other = std::getenv("EDGE_AGENT");  // another build of the agent, to compare
  const std::string bin = other != nullptr && *other != 0 ? other : EDGE_AGENT_BINARY;
  const std::string cfgPath = config.string();
  const std::string outPath = (dir / "agent.out").string();
  std::vector<char*> args = {const_cast<char*>(bin.c_str()), const_cast<char*>("run"),
                             const_cast<char*>("-config"), const_cast<char*>(cfgPath.c_str()),
                             nullptr};
  const pid_t agent = fork();
  if (agent == 0) {
    int fd = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, 1);
    dup2(fd, 2);
    execv(args[0], args.data());
    _exit(127);
  }
  gAgent = agent;
  if (!cloud.WaitType("hello", 30s)) Die("no hello from the agent; see " + outPath);

  DirectCaller caller(devs[0]->port());
  constexpr int kWarm = 50, kRounds = 1000;
  // 1. Small GET round trips, through the agent and directly.
  if (part('1')) {
    std::vector<double> viaAgent;
    for (int i = 0; i < kWarm + kRounds; ++i) {
      const std::string id = "rt-" + std::to_string(i);
      auto t0 = Clock::now();
      cloud.Send(RequestFrame(id, 1));
      if (cloud.WaitReply(id, 30s) != 200) Die("round trip " + id + " failed");
      if (i >= kWarm) viaAgent.push_back(Micros(Clock::now() - t0));
    }
    std::vector<double> direct;
    for (int i = 0; i < kWarm + kRounds; ++i) {
      const std::optional<double> usGot = caller.CallMicros();
      if (!usGot) Die("direct call failed");
      const double us = *usGot;
      if (i >= kWarm) direct.push_back(us);
    }
    const double sync = FdatasyncMicros(dir / "data");
    const double journal = JournalMicros(dir / "data");
    const double a50 = Percentile(viaAgent, 0.5), a99 = Percentile(viaAgent, 0.99);
    const double d50 = Percentile(direct, 0.5), d99 = Percentile(direct, 0.99);
    std::printf("small GET round trip (%d rounds)\n", kRounds);
    std::printf("  through the agent   p50 %8.1f us   p99 %8.1f us\n", a50, a99);
    std::printf("  direct HTTP call    p50 %8.1f us   p99 %8.1f us\n", d50, d99);
    std::printf("  added by the agent  p50 %8.1f us   p99 %8.1f us\n", a50 - d50, a99 - d99);
    std::printf(
        "  fdatasync (4 KiB) p50 %.1f us; two of them + 0.2 ms = %.1f us (aim for added p50)\n",
        sync, 2 * sync + 200);
    std::printf(
        "  the journal alone (ExecGet + ExecBegin + ExecFinish) p50 %.1f us;"
        " added minus journal %.1f us\n",
        journal, a50 - d50 - journal);

    std::fflush(stdout);
  }

  // 2. Sixteen devices at once.
  if (part('2')) {
    const double small = Parallel(cloud, "small", kDevices, 40);
    std::printf("16 devices, small answers: %.0f requests/s\n", small);
    std::fflush(stdout);
  }

  // 3. The round trip with every device busy: the other 15 devices at 5 requests/s each,
  // first alone, then with an intake load beside them, then each with its next request
  // sent as soon as its last one is answered (the agent saturated).
  if (part('3')) {
    LoadedRoundTrips(cloud, caller, dir / "data", listenPort, "quiet", 200ms, 0, kRounds);
    LoadedRoundTrips(cloud, caller, dir / "data", listenPort, "paced", 200ms, 8, kRounds);
    LoadedRoundTrips(cloud, caller, dir / "data", listenPort, "saturating", 0ms, 8, 300);
  }
  if (part('4')) {
    const std::string four(4194304, 'p');
    for (auto& d : devs) d->SetReply(edge::fake::DeviceReply::Ok(four, "image/jpeg"));
    const long before = VmHWMKiB(agent);
    const double big = Parallel(cloud, "big", kDevices, 6);
    const long after = VmHWMKiB(agent);
    std::printf("16 devices, 4 MiB answers: %.1f requests/s\n", big);
    std::printf("  agent VmHWM %.1f MiB (before the 4 MiB run %.1f MiB; aim <= %.0f MiB)\n",
                after / 1024.0, before / 1024.0, 3.0 * 16 * 4);
  }

  kill(agent, SIGTERM);
  int status = 0;
  waitpid(agent, &status, 0);
  if (argc <= 1) fs::remove_all(dir);
  return 0;
}
