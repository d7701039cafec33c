// The agent's side of bench/compare_postgres: each subcommand measures one thing and
// prints it as one line of key=value pairs for the script to collect.
//
//   bench_compare_postgres_agent raw DIR SIZE SECONDS
//       appends of SIZE bytes, each followed by fdatasync, in DIR, for SECONDS: rate=/s
//   bench_compare_postgres_agent body SIZE
//       writes the JSON event body of SIZE bytes that the pushes carry to standard output
//   bench_compare_postgres_agent intake DIR SIZE CLIENTS SECONDS LUA
//       the built edge-agent with a session up to a cloud that acknowledges every event at
//       once; wrk pushes SIZE-byte JSON events from CLIENTS keep-alive connections for
//       SECONDS (LUA: the wrk script); the events taken per second, the events the cloud
//       received per second meanwhile, the backlog left, and how fast it drained after
//   bench_compare_postgres_agent drain DIR SIZE COUNT
//       COUNT stored events of SIZE bytes uploaded by the agent with instant acks: rate=/s
//   bench_compare_postgres_agent latency DIR ROUNDS PUSHES
//       a small device GET through the agent (cloud -> agent -> device -> cloud) and
//       directly, alternating, ROUNDS each: idle, then beside PUSHES 16 KiB events per
//       second from eight connections; p50/p99 in microseconds and fdatasync's p50
//
// EDGE_AGENT=path runs another build of the agent; WRK=path another wrk. The agent and
// wrk run as child processes that are stopped on every exit (and die with this one).
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/events/intake.h"
#include "agent/requests/device_client.h"
#include "base/clock.h"
#include "bench_support.h"
#include "config/config.h"
#include "proto/frame.h"
#include "store/store.h"
#include "support/fake_cloud.h"
#include "support/fake_device.h"
#include "support/fake_pusher.h"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace fake = edge::fake;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using edge::bench::Die;

// Child processes (the agent, wrk), killed by the exit handler when still running.
std::atomic<pid_t> gAgent{0}, gWrk{0};

void KillChildren() {
  for (auto* p : {&gAgent, &gWrk}) {
    const pid_t pid = p->exchange(0);
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
}

void OnSignal(int) {
  KillChildren();
  _exit(1);
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }
double Micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1,
                    static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5))];
}

// Starts argv[0] with standard output and error in `out`; the child dies with this process.
pid_t Spawn(const std::vector<std::string>& argv, const fs::path& out) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0) Die("fork");
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(1);
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) {
      dup2(fd, 1);
      dup2(fd, 2);
    }
    execv(args[0], args.data());
    _exit(127);
  }
  return pid;
}

// Waits for the child; its exit status, or -1 when it did not end within `limit` (then it
// is killed).
int Reap(std::atomic<pid_t>& slot, Clock::duration limit) {
  const pid_t pid = slot.load();
  if (pid <= 0) return -1;
  const auto end = Clock::now() + limit;
  int status = 0;
  for (;;) {
    const pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    if (r < 0) {
      slot = 0;
      return -1;
    }
    if (Clock::now() > end) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      slot = 0;
      return -1;
    }
    std::this_thread::sleep_for(5ms);
  }
  slot = 0;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string ReadFile(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

// The cloud for one agent: a welcome with a long lease, heartbeats and every event
// acknowledged at once, counted; device replies noted with their arrival time.
class AckingCloud {
 public:
  AckingCloud() : cloud_(Options()) {
    cloud_.SetWelcome({.session_id = "bench", .lease_sec = 3600, .heartbeat_sec = 10});
    cloud_.SetAutoReply([this, ack = fake::AckEvents()](const fake::Frame& f) {
      if (f.type == "event") {
        events_.fetch_add(1);
        return ack(f);
      }
      if (f.type == edge::proto::kTypeHTTPResponse) {
        auto env = edge::proto::Decode(f.text);
        if (!env) return std::vector<std::string>{};
        auto r = edge::proto::ReadData<edge::proto::HTTPResponse>(*env);
        if (r) {
          std::lock_guard l(mu_);
          replies_[r->RequestID] = {r->ErrorKind.empty() ? static_cast<int>(r->Status) : -1, f.at,
                                    r->ErrorKind + ": " + r->ErrorMessage};
          cv_.notify_all();
        }
      }
      return std::vector<std::string>{};
    });
  }
  std::string url() const { return cloud_.url(); }
  int64_t events() const { return events_.load(); }
  bool WaitHello(Clock::duration limit) {
    return cloud_.WaitForFrame("hello", std::chrono::duration_cast<fake::Duration>(limit))
        .has_value();
  }

  // One device GET through the agent: the time from sending the request frame to the
  // arrival of its reply; dies when it fails.
  double RequestMicros(const std::string& id, uint64_t device) {
    edge::proto::HTTPRequest r;
    r.RequestID = id;
    r.OperationID = "op";
    r.SessionID = "bench";
    r.ConfigVersion = 1;
    r.DeviceID = device;
    r.Method = "GET";
    r.Path = "/ISAPI/System/deviceInfo";
    r.DeadlineMs = edge::UnixMillis(edge::RealNow()) + 120000;
    const std::string text = edge::proto::Encode(edge::proto::kTypeHTTPRequest, r).value();
    const auto t0 = Clock::now();
    if (!cloud_.SendText(text)) Die("the request frame could not be sent");
    std::unique_lock l(mu_);
    if (!cv_.wait_for(l, 60s, [&] { return replies_.count(id) > 0; })) Die("no reply to " + id);
    const Reply got = replies_[id];
    replies_.erase(id);
    if (got.status != 200) {
      Die("request " + id + " answered " + std::to_string(got.status) + " " + got.error);
    }
    return Micros(got.at - t0);
  }

 private:
  static fake::FakeCloud::Options Options() {
    fake::FakeCloud::Options o;
    o.record_text_max = 256;  // a long run keeps no event bodies
    return o;
  }
  struct Reply {
    int status = 0;
    Clock::time_point at{};
    std::string error{};
  };
  fake::FakeCloud cloud_;
  std::atomic<int64_t> events_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, Reply> replies_;
};

// The built agent in a process of its own, with a fresh state under dir, enrolled and
// configured with devices 1..N (their ports given; 80 where none is listening).
class AgentProcess {
 public:
  AgentProcess(const fs::path& dir, AckingCloud& cloud, const std::vector<uint16_t>& devicePorts)
      : dir_(dir), cloud_(cloud) {
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "data");
    edge::config::Config cfg = edge::config::Default();
    cfg.ServerURL = cloud.url();
    cfg.DataDir = (dir_ / "data").string();
    port_ = edge::bench::FreePort();
    cfg.EventListen = "127.0.0.1:" + std::to_string(port_);
    cfg.AdvertiseIP = "127.0.0.1";
    cfg.AllowInsecureServer = true;
    cfg.EventQueueMaxMB = 65536;
    cfg.EventQueueMaxCount = 100000000;
    if (auto saved = edge::config::Save((dir_ / "config.json").string(), cfg); !saved) {
      Die("save config: " + saved.error().message());
    }
    auto st = edge::store::Open(statePath().string());
    if (!st) Die(st.error().message());
    edge::store::Credentials c;
    c.ServerURL = cfg.ServerURL;
    c.AgentKey = "bench";
    c.Token = "t";
    if (!(*st)->SaveCredentials(c)) Die("credentials");
    edge::proto::Config pushed;
    pushed.ConfigVersion = 1;
    pushed.State = "active";
    for (size_t i = 0; i < devicePorts.size(); ++i) {
      pushed.Devices.push_back({i + 1, "127.0.0.1", devicePorts[i]});
    }
    if (!(*st)->SaveConfig(pushed)) Die("config");
    if (!(*st)->Close()) Die("close the store");
  }
  ~AgentProcess() { Stop(); }
  AgentProcess(const AgentProcess&) = delete;
  AgentProcess& operator=(const AgentProcess&) = delete;

  uint16_t port() const { return port_; }
  fs::path data() const { return dir_ / "data"; }
  fs::path statePath() const { return dir_ / "data" / "state.db"; }

  void Start() {
    const char* other = std::getenv("EDGE_AGENT");
    const std::string bin = other != nullptr && *other != 0 ? other : EDGE_AGENT_BINARY;
    gAgent = Spawn({bin, "run", "-config", (dir_ / "config.json").string()}, dir_ / "agent.out");
    if (!cloud_.WaitHello(30s))
      Die("no hello from the agent; see " + (dir_ / "agent.out").string());
    edge::bench::WaitForListener(port_);
  }
  void Stop() {
    const pid_t pid = gAgent.load();
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    if (Reap(gAgent, 20s) != 0) {
      std::fprintf(stderr, "the agent did not stop cleanly; see %s\n",
                   (dir_ / "agent.out").c_str());
    }
  }

 private:
  fs::path dir_;
  AckingCloud& cloud_;
  uint16_t port_ = 0;
};

int Raw(const fs::path& dir, size_t size, double secs) {
  fs::create_directories(dir);
  edge::bench::RawAppend append(dir, size);
  const auto t0 = Clock::now();
  const auto end = t0 + std::chrono::duration<double>(secs);
  int64_t n = 0;
  while (Clock::now() < end) {
    append();
    ++n;
  }
  std::printf("rate=%.1f\n", static_cast<double>(n) / Seconds(Clock::now() - t0));
  return 0;
}

// A wrk result line: "wrk-result requests=N ..." as the Lua script's done() prints it.
std::map<std::string, double> WrkResult(const std::string& out) {
  std::map<std::string, double> kv;
  const auto at = out.find("wrk-result");
  if (at == std::string::npos) return kv;
  std::istringstream line(out.substr(at, out.find('\n', at) - at));
  std::string word;
  while (line >> word) {
    const auto eq = word.find('=');
    if (eq != std::string::npos) kv[word.substr(0, eq)] = std::stod(word.substr(eq + 1));
  }
  return kv;
}

int Intake(const fs::path& dir, size_t size, int clients, double secs, const std::string& lua) {
  AckingCloud cloud;
  AgentProcess agent(dir, cloud, std::vector<uint16_t>(static_cast<size_t>(clients), 80));
  const fs::path body = dir / "body.json";
  std::ofstream(body, std::ios::binary) << fake::JsonEvent(0, size);
  agent.Start();
  const char* wrkEnv = std::getenv("WRK");
  const std::string wrk = wrkEnv != nullptr && *wrkEnv != 0 ? wrkEnv : "/usr/bin/wrk";
  setenv("EDGE_BENCH_BODY", body.c_str(), 1);
  const int64_t acked0 = cloud.events();
  const auto t0 = Clock::now();
  gWrk = Spawn({wrk, "-t", std::to_string(clients), "-c", std::to_string(clients), "-d",
                std::to_string(static_cast<int>(secs + 0.5)) + "s", "--timeout", "30s", "-s", lua,
                "http://127.0.0.1:" + std::to_string(agent.port())},
               dir / "wrk.out");
  const int rc = Reap(gWrk, std::chrono::seconds(static_cast<int>(secs) + 60));
  const auto t1 = Clock::now();
  const int64_t acked1 = cloud.events();
  const std::string out = ReadFile(dir / "wrk.out");
  auto r = WrkResult(out);
  if (rc != 0 || r.count("requests") == 0) Die("wrk failed (" + std::to_string(rc) + "): " + out);
  const double wrkSecs = r["duration_us"] / 1e6;
  const auto taken = static_cast<int64_t>(r["requests"] - r["status_errors"]);
  // What is still queued drains with the pushers gone; up to a minute.
  const auto end = t1 + 60s;
  while (cloud.events() < taken && Clock::now() < end) std::this_thread::sleep_for(2ms);
  const auto t2 = Clock::now();
  const int64_t backlog = std::max<int64_t>(0, taken - acked1);
  const int64_t drained = cloud.events() - acked1;
  std::printf(
      "rate=%.1f taken=%lld refused=%lld errors=%lld upload=%.1f backlog=%lld growth=%.1f "
      "drain=%.1f left=%lld\n",
      static_cast<double>(taken) / wrkSecs, static_cast<long long>(taken),
      static_cast<long long>(r["status_errors"]),
      static_cast<long long>(r["connect"] + r["read"] + r["write"] + r["timeout"]),
      static_cast<double>(acked1 - acked0) / Seconds(t1 - t0), static_cast<long long>(backlog),
      static_cast<double>(backlog) / wrkSecs,
      backlog > 0 ? static_cast<double>(drained) / Seconds(t2 - t1) : 0.0,
      static_cast<long long>(std::max<int64_t>(0, taken - cloud.events())));
  agent.Stop();
  fs::remove_all(dir);
  return 0;
}

int Drain(const fs::path& dir, size_t size, int count) {
  AckingCloud cloud;
  AgentProcess agent(dir, cloud, {80});
  {
    auto st = edge::store::Open(agent.statePath().string());
    if (!st) Die(st.error().message());
    edge::proto::Event ev;
    ev.DeviceID = 1;
    ev.ConfigVersion = 1;
    ev.SourceIP = "127.0.0.1";
    ev.ContentType = "application/json";
    ev.Body = edge::Bytes(fake::JsonEvent(0, size));
    for (int i = 0; i < count; ++i) {
      ev.EventID = edge::agent::newEventID(edge::RealNow());
      ev.ReceivedAt = edge::UnixMillis(edge::RealNow());
      if (!(*st)->EnqueueEvent("bench", 0, ev)) Die("enqueue");
    }
    if (!(*st)->Close()) Die("close the store");
  }
  agent.Start();
  const auto start = Clock::now() + 30s;
  while (cloud.events() == 0 && Clock::now() < start) std::this_thread::sleep_for(1ms);
  const auto t0 = Clock::now();
  const auto end = t0 + 300s;
  while (cloud.events() < count && Clock::now() < end) std::this_thread::sleep_for(1ms);
  const int64_t got = cloud.events();
  if (got < count) Die("only " + std::to_string(got) + " events were uploaded");
  std::printf("rate=%.1f\n", static_cast<double>(count - 1) / Seconds(Clock::now() - t0));
  agent.Stop();
  fs::remove_all(dir);
  return 0;
}

using edge::bench::DirectCaller;

// Devices pushing 16 KiB events from eight keep-alive connections at `rate` per second in
// all, until destroyed: push k is due at start + k / rate and goes on whichever connection
// is free; a connection that is late sends at once, and a schedule more than 10 ms behind
// drops the pushes it missed (the rate is then what the agent answers).
class PacedPushes {
 public:
  static constexpr int kConnections = 8;
  PacedPushes(uint16_t port, double rate) : body_(fake::JsonEvent(0, 16384)), rate_(rate) {
    start_ = Clock::now();
    for (int c = 0; c < kConnections; ++c) {
      threads_.emplace_back([this, port, c] {
        fake::FakePusher dev("127.0.0.1", port);
        fake::PushOptions o;
        o.content_type = "application/json";
        o.timeout = 30000ms;
        const std::string target = "/edge/isapi/event/" + std::to_string(2 + c);
        while (!stop_) {
          std::this_thread::sleep_until(due(next_++));
          if (stop_) break;
          if (dev.Push(target, body_, o).status == 200) {
            ++taken_;
          } else {
            ++refused_;
          }
          const auto behind = static_cast<int64_t>(Seconds(Clock::now() - start_) * rate_);
          int64_t k = next_.load();
          while (k + static_cast<int64_t>(0.01 * rate_) < behind &&
                 !next_.compare_exchange_weak(k, behind)) {
          }
        }
      });
    }
  }
  ~PacedPushes() {
    stop_ = true;
    for (auto& t : threads_) t.join();
  }
  PacedPushes(const PacedPushes&) = delete;
  PacedPushes& operator=(const PacedPushes&) = delete;
  int64_t taken() const { return taken_; }
  int64_t refused() const { return refused_; }

 private:
  Clock::time_point due(int64_t k) const {
    return start_ + std::chrono::duration_cast<Clock::duration>(
                        std::chrono::duration<double>(static_cast<double>(k) / rate_));
  }
  const std::string body_;
  const double rate_;
  Clock::time_point start_;
  std::atomic<int64_t> next_{0};
  std::atomic<bool> stop_{false};
  std::atomic<int64_t> taken_{0}, refused_{0};
  std::vector<std::thread> threads_;
};

// p50 of a 4 KiB append + fdatasync in dir (300 of them).
double FdatasyncMicros(const fs::path& dir) {
  edge::bench::RawAppend append(dir, 4096);
  std::vector<double> t;
  for (int i = 0; i < 300; ++i) {
    const auto t0 = Clock::now();
    append();
    t.push_back(Micros(Clock::now() - t0));
  }
  return Percentile(t, 0.5);
}

int Latency(const fs::path& dir, int rounds, double pushRate) {
  AckingCloud cloud;
  fake::FakeDevice device;
  device.SetReply(fake::DeviceReply::Ok("<DeviceInfo><model>x</model></DeviceInfo>"));
  // Device 1 answers the requests; 2..9 push the events.
  std::vector<uint16_t> ports(9, 80);
  ports[0] = device.port();
  AgentProcess agent(dir, cloud, ports);
  agent.Start();
  DirectCaller direct(device.port());
  auto measure = [&](const char* name, double rate) {
    std::unique_ptr<PacedPushes> load;
    if (rate > 0) {
      load = std::make_unique<PacedPushes>(agent.port(), rate);
      std::this_thread::sleep_for(1s);  // let the load settle
    }
    const int64_t taken0 = load ? load->taken() : 0;
    const int64_t refused0 = load ? load->refused() : 0;
    constexpr int kWarm = 30;
    std::vector<double> via, straight;
    const auto t0 = Clock::now();
    for (int i = 0; i < kWarm + rounds; ++i) {
      const double a = cloud.RequestMicros(std::string(name) + "-" + std::to_string(i), 1);
      const std::optional<double> dGot = direct.CallMicros();
      if (!dGot) Die("direct call failed");
      const double d = *dGot;
      if (i >= kWarm) {
        via.push_back(a);
        straight.push_back(d);
      }
    }
    const double secs = Seconds(Clock::now() - t0);
    const double sync = FdatasyncMicros(agent.data());
    const double pushes = load ? static_cast<double>(load->taken() - taken0) / secs : 0;
    const int64_t refused = load ? load->refused() - refused0 : 0;
    load.reset();
    std::printf(
        "case=%s agent_p50=%.1f agent_p99=%.1f direct_p50=%.1f direct_p99=%.1f sync_p50=%.1f "
        "pushes=%.1f refused=%lld\n",
        name, Percentile(via, 0.5), Percentile(via, 0.99), Percentile(straight, 0.5),
        Percentile(straight, 0.99), sync, pushes, static_cast<long long>(refused));
    std::fflush(stdout);
  };
  measure("idle", 0);
  measure("loaded", pushRate);
  agent.Stop();
  fs::remove_all(dir);
  return 0;
}

[[noreturn]] void Usage() {
  Die("usage: raw DIR SIZE SECONDS | body SIZE | intake DIR SIZE CLIENTS SECONDS LUA | "
      "drain DIR SIZE COUNT | latency DIR ROUNDS PUSHES");
}

long Number(const char* text) {
  char* end = nullptr;
  const long v = std::strtol(text, &end, 10);
  if (end == text || *end != 0 || v <= 0) Die(std::string("not a positive number: ") + text);
  return v;
}

}  // namespace

int main(int argc, char** argv) {
  std::atexit(KillChildren);
  for (int s : {SIGINT, SIGTERM, SIGHUP}) signal(s, OnSignal);
  if (argc < 3) Usage();
  const std::string cmd = argv[1];
  if (cmd == "body" && argc == 3) {
    const std::string body = fake::JsonEvent(0, static_cast<size_t>(Number(argv[2])));
    std::fwrite(body.data(), 1, body.size(), stdout);
    return 0;
  }
  const fs::path dir = argv[2];
  if (cmd == "raw" && argc == 5) {
    return Raw(dir, static_cast<size_t>(Number(argv[3])), static_cast<double>(Number(argv[4])));
  }
  if (cmd == "intake" && argc == 7) {
    return Intake(dir, static_cast<size_t>(Number(argv[3])), static_cast<int>(Number(argv[4])),
                  static_cast<double>(Number(argv[5])), argv[6]);
  }
  if (cmd == "drain" && argc == 5) {
    return Drain(dir, static_cast<size_t>(Number(argv[3])), static_cast<int>(Number(argv[4])));
  }
  if (cmd == "latency" && argc == 5) {
    return Latency(dir, static_cast<int>(Number(argv[3])), static_cast<double>(Number(argv[4])));
  }
  Usage();
}
