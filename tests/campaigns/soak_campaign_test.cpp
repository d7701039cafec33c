// The long run: the built `edge-agent` under the mixed load of a busy site for a set time.
// Fifty devices push events (a fifth of them with a picture) at about 50 a second in all,
// the cloud sends about 20 device requests a second (some repeated), pushes a changed
// device list every minute, rotates the token every few minutes and restarts every few
// minutes (the session is lost), devices go offline and come back, and the cloud is away
// once for a long outage in which the queue builds up and then drains.
//
// Every 10 s the campaign samples the agent's memory, descriptors, threads, the sizes of
// its store and log, the queue, and the p99 of pushes and requests; after the warm-up each
// figure must stay flat, and at the end no event answered 200 may be lost and no request
// may have reached a device twice. The samples are written as CSV and drawn into one PNG
// (gnuplot, when installed) in EDGE_SOAK_DIR (default: the working directory's soak/).
//
//   EDGE_SOAK_MINUTES=60 ./build/tests/soak_test      # the long form (CI: 3 minutes)
#include <dirent.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "base/base64.h"
#include "campaign.h"
#include "load_campaign.h"
#include "proto/frame.h"
#include "support/fake_cloud.h"
#include "support/fake_device.h"
#include "support/fake_pusher.h"

namespace edge::campaign {
namespace soak {
namespace {

using Clock = std::chrono::steady_clock;

double SoakMinutes() {
  const char* v = std::getenv("EDGE_SOAK_MINUTES");
  const double m = (v != nullptr && *v != 0) ? std::atof(v) : 3.0;
  return m >= 1.0 ? m : 1.0;
}

fs::path SoakDir() {
  const char* v = std::getenv("EDGE_SOAK_DIR");
  return (v != nullptr && *v != 0) ? fs::path(v) : fs::current_path() / "soak";
}

// The campaign's schedule, scaled from the run's length: a short run keeps every kind of
// event (restarts, rotations, an outage), a long one spaces them as a busy site would.
struct Schedule {
  Clock::duration total, warmup, outage_at, outage_len, restart_every, rotate_every;
  Clock::duration config_every = std::chrono::seconds(60);
  Clock::duration device_flap_every = std::chrono::seconds(20);
  Clock::duration device_offline_for = std::chrono::seconds(15);
  Clock::duration sample_every = std::chrono::seconds(10);

  explicit Schedule(double minutes) {
    using namespace std::chrono;
    const auto secs = [](double s) { return duration_cast<Clock::duration>(duration<double>(s)); };
    const double t = minutes * 60;
    total = secs(t);
    warmup = secs(std::min(300.0, std::max(40.0, t * 0.2)));
    outage_len = secs(std::clamp(t / 12, 20.0, 300.0));
    outage_at = secs(std::max(t * 0.35, std::chrono::duration<double>(warmup).count()));
    restart_every = secs(std::clamp(t / 3, 50.0, 300.0));
    rotate_every = secs(std::clamp(t / 4, 40.0, 240.0));
  }
};

constexpr int kDevices = 50;
constexpr int kPusherThreads = 10;
constexpr double kEventsPerSecond = 50;
constexpr double kRequestsPerSecond = 20;

std::string DeviceIP(int device) { return "127.0.1." + std::to_string(device); }

// Latencies of one sampling interval, in milliseconds.
class Latencies {
 public:
  void Add(double ms) {
    std::lock_guard l(mu_);
    v_.push_back(ms);
  }
  // The p99 of what was added since the last call (-1 when nothing was), and starts anew.
  double TakeP99() {
    std::vector<double> v;
    {
      std::lock_guard l(mu_);
      v.swap(v_);
    }
    return v.empty() ? -1 : Percentile(std::move(v), 99);
  }

 private:
  std::mutex mu_;
  std::vector<double> v_;
};

struct Sample {
  double t = 0;  // seconds since the load began
  long rss_kib = 0, private_kib = 0;
  long fds = 0, threads = 0;
  long long db = 0, wal = 0, log = 0, queue = 0;
  double push_p99_ms = -1, request_p99_ms = -1;
  bool cloud_up = true;
};

long CountEntries(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return -1;
  long n = 0;
  while (readdir(d) != nullptr) ++n;
  closedir(d);
  return n - 2;  // . and ..
}

long long FileSize(const fs::path& p) {
  std::error_code ec;
  const auto n = fs::file_size(p, ec);
  return ec ? 0 : static_cast<long long>(n);
}

// The least-squares slope of y over x (per unit of x); 0 with fewer than two points.
double Slope(const std::vector<double>& x, const std::vector<double>& y) {
  const size_t n = x.size();
  if (n < 2) return 0;
  double mx = 0, my = 0;
  for (size_t i = 0; i < n; ++i) mx += x[i], my += y[i];
  mx /= static_cast<double>(n);
  my /= static_cast<double>(n);
  double sxy = 0, sxx = 0;
  for (size_t i = 0; i < n; ++i) {
    sxy += (x[i] - mx) * (y[i] - my);
    sxx += (x[i] - mx) * (x[i] - mx);
  }
  return sxx == 0 ? 0 : sxy / sxx;
}

// The slopes of the figures over the samples with from_s <= t < to_s, per hour.
struct Stretch {
  double from_s = 0, hours = 0;
  size_t n = 0;
  double rss = 0, priv = 0, fds = 0, thr = 0, log = 0;  // MiB/h, MiB/h, /h, /h, KiB/h
};

Stretch FitOver(const std::vector<Sample>& samples, double from_s, double to_s) {
  std::vector<double> x, rss, priv, fds, thr, logb;
  for (const auto& s : samples) {
    if (s.t < from_s || s.t >= to_s) continue;
    x.push_back(s.t / 3600.0);
    rss.push_back(static_cast<double>(s.rss_kib) / 1024.0);
    priv.push_back(static_cast<double>(s.private_kib) / 1024.0);
    fds.push_back(static_cast<double>(s.fds));
    thr.push_back(static_cast<double>(s.threads));
    logb.push_back(static_cast<double>(s.log) / 1024.0);
  }
  Stretch f;
  f.from_s = from_s;
  f.n = x.size();
  f.hours = x.size() >= 2 ? x.back() - x.front() : 0;
  f.rss = Slope(x, rss);
  f.priv = Slope(x, priv);
  f.fds = Slope(x, fds);
  f.thr = Slope(x, thr);
  f.log = Slope(x, logb);
  return f;
}

void WriteCsv(const fs::path& path, const std::vector<Sample>& samples) {
  std::ofstream f(path);
  f << "t_s,rss_kib,private_kib,fds,threads,db_bytes,wal_bytes,log_bytes,queue,push_p99_ms,"
       "request_p99_ms,cloud_up\n";
  for (const auto& s : samples) {
    f << s.t << ',' << s.rss_kib << ',' << s.private_kib << ',' << s.fds << ',' << s.threads << ','
      << s.db << ',' << s.wal << ',' << s.log << ',' << s.queue << ',' << s.push_p99_ms << ','
      << s.request_p99_ms << ',' << (s.cloud_up ? 1 : 0) << '\n';
  }
}

// Draws the CSV into one PNG, a panel per figure against time; false (with the reason
// printed) when gnuplot is missing or fails.
bool Plot(const fs::path& csv, const fs::path& png) {
  if (std::system("command -v gnuplot >/dev/null 2>&1") != 0) {
    std::printf("[soak] no plot: gnuplot is not installed (apt-get install gnuplot-nox)\n");
    return false;
  }
  const fs::path script = csv.parent_path() / "soak.gp";
  {
    std::ofstream g(script);
    g << "set terminal pngcairo size 1400,1600 noenhanced\n"
      << "set output '" << png.string() << "'\n"
      << "set datafile separator ','\nset key autotitle columnhead\n"
      << "set multiplot layout 4,2 title 'edge-agent soak: figures against time (s); "
         "dots on the queue: cloud away'\n"
      << "set xlabel 'seconds'\nset grid\n"
      << "down(c)=(column(12)==0 ? c : 1/0)\n"
      << "set title 'memory (MiB)'\nplot '" << csv.string()
      << "' using 1:($2/1024) with lines title 'resident', '' using 1:($3/1024) with lines "
         "title 'private'\n"
      << "set title 'descriptors'\nplot '' using 1:4 with lines title 'open descriptors'\n"
      << "set title 'threads'\nplot '' using 1:5 with lines title 'threads'\n"
      << "set title 'store (MiB)'\nplot '' using 1:($6/1048576) with lines title 'state.db', "
         "'' using 1:($7/1048576) with lines title 'WAL'\n"
      << "set title 'log (KiB)'\nplot '' using 1:($8/1024) with lines title 'log'\n"
      << "set title 'queue (events)'\nplot '' using 1:9 with lines title 'queued', '' using "
         "1:(down($9)) with points pt 7 ps 0.5 title 'cloud away'\n"
      << "set title 'push p99 (ms)'\nplot '' using 1:($10<0?1/0:$10) with linespoints title "
         "'push p99'\n"
      << "set title 'request p99 (ms)'\nplot '' using 1:($11<0?1/0:$11) with linespoints "
         "title 'request p99'\n"
      << "unset multiplot\n";
  }
  const std::string cmd = "gnuplot '" + script.string() + "' 2>&1";
  if (std::system(cmd.c_str()) != 0) {
    std::printf("[soak] no plot: gnuplot failed\n");
    return false;
  }
  return fs::exists(png);
}

TEST(SoakCampaign, FiguresStayFlatAndNothingIsLostOrRunTwice) {
  const double minutes = SoakMinutes();
  const Schedule plan(minutes);
  auto rng = Rng("soak");
  std::mutex rng_mu;
  auto draw = [&](int lo, int hi) {
    std::lock_guard l(rng_mu);
    return std::uniform_int_distribution<int>(lo, hi)(rng);
  };
  RaiseDescriptorLimit();

  // ---- the cloud: acknowledges every event and records what it took ----
  fake::FakeCloud::Options co;
  co.record_text_max = 512;
  fake::FakeCloud cloud(co);
  std::mutex mu;
  std::set<int64_t> answered;  // serials answered 200
  std::set<int64_t> received;  // serials the cloud took
  std::map<std::string, Clock::time_point> request_sent;
  Latencies push_lat, request_lat;
  std::atomic<long long> responses{0};
  const auto ack = fake::AckEvents();
  cloud.SetAutoReply([&](const fake::Frame& f) -> std::vector<std::string> {
    if (f.type == "event") {
      auto body = Base64Decode(f.DataString("body"));
      std::lock_guard l(mu);
      if (body) received.insert(SerialOf(*body));
      return ack(f);
    }
    if (f.type == "http_response") {
      ++responses;
      const std::string id = f.DataString("request_id");
      std::lock_guard l(mu);
      auto it = request_sent.find(id);
      if (it != request_sent.end()) {
        request_lat.Add(
            std::chrono::duration<double, std::milli>(Clock::now() - it->second).count());
        request_sent.erase(it);
      }
    }
    return {};
  });

  // ---- the devices ----
  std::vector<std::unique_ptr<fake::FakeDevice>> devs;
  std::vector<proto::DeviceMapping> all_devices;
  for (int k = 1; k <= kDevices; ++k) {
    fake::FakeDevice::Options o;
    o.ip = DeviceIP(k);
    devs.push_back(std::make_unique<fake::FakeDevice>(o));
    ASSERT_GT(devs.back()->port(), 0) << "device " << k << " could not listen";
    devs.back()->SetHandler([](const fake::DeviceRequest& r) {
      return fake::DeviceReply::Ok("<ok>" + RequestIDIn(r.body) + "</ok>");
    });
    all_devices.push_back({static_cast<uint64_t>(k), o.ip, devs.back()->port()});
  }

  AgentDir d("soak", cloud.url(), FreePort());
  d.cfg.LogFile = (d.data / "edge-agent.log").string();  // where the service writes it
  ASSERT_TRUE(d.Prepare(all_devices));
  AgentProcess agent(d);
  ASSERT_TRUE(agent.started());
  auto hello = cloud.WaitForFrame("hello", 30s);
  ASSERT_TRUE(hello) << Tail(d.out);

  const uint16_t port = static_cast<uint16_t>(
      std::atoi(d.cfg.EventListen.substr(d.cfg.EventListen.rfind(':') + 1).c_str()));
  std::atomic<bool> stop{false};
  std::atomic<long long> refused{0}, cut{0};
  std::atomic<int64_t> next_serial{1};
  const auto started = Clock::now();

  // ---- pushers: kPusherThreads threads, each playing kDevices / kPusherThreads devices ----
  std::vector<std::thread> threads;
  for (int p = 0; p < kPusherThreads; ++p) {
    threads.emplace_back([&, p] {
      std::vector<std::unique_ptr<fake::FakePusher>> mine;
      for (int k = p + 1; k <= kDevices; k += kPusherThreads) {
        mine.push_back(std::make_unique<fake::FakePusher>("127.0.0.1", port, DeviceIP(k)));
      }
      const auto period = std::chrono::duration_cast<Clock::duration>(
          std::chrono::duration<double>(kPusherThreads / kEventsPerSecond));
      auto next = Clock::now();
      size_t turn = 0;
      while (!stop.load()) {
        next += period;
        std::this_thread::sleep_until(next);
        auto& dev = *mine[turn++ % mine.size()];
        const int64_t serial = next_serial.fetch_add(1);
        fake::PushOptions o;
        o.timeout = 20s;
        std::string body;
        if (draw(0, 4) == 0) {
          auto m = fake::MultipartEvent(fake::JsonEvent(static_cast<int>(serial)),
                                        {fake::FakeJpeg(static_cast<size_t>(draw(20000, 60000)),
                                                        static_cast<uint8_t>(serial))});
          o.content_type = m.content_type;
          body = std::move(m.body);
        } else {
          o.content_type = "application/json";
          body = fake::JsonEvent(static_cast<int>(serial));
        }
        const auto t0 = Clock::now();
        auto r = dev.Push("/edge/isapi/event", body, o);
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        if (!r.ok) {
          ++cut;
          continue;
        }
        push_lat.Add(ms);
        if (r.status == 200) {
          std::lock_guard l(mu);
          answered.insert(serial);
        } else {
          ++refused;
        }
        if (Clock::now() > next + 2s) next = Clock::now();  // do not make up a long stall
      }
    });
  }

  // ---- the cloud's side: requests, configuration, rotation, restarts, the outage ----
  std::atomic<bool> cloud_up{true};
  std::atomic<int> cloud_start_failures{0};
  std::mutex mapping_mu;
  std::set<int> mapped;  // device ids in the configuration in force
  for (int k = 1; k <= kDevices; ++k) mapped.insert(k);
  std::atomic<long long> requests_sent{0}, repeats{0}, rotations{0}, configs{0}, restarts{0};
  threads.emplace_back([&] {
    std::vector<std::pair<std::string, int>> ids;  // sent ids and their device
    int64_t next_id = 1, config_version = kConfigVersion, cred = 1;
    const auto period = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(1.0 / kRequestsPerSecond));
    auto next = Clock::now();
    auto next_config = started + plan.config_every, next_rotate = started + plan.rotate_every;
    auto next_restart = started + plan.restart_every;
    bool outage_done = false;
    while (!stop.load()) {
      next += period;
      std::this_thread::sleep_until(next);
      const auto now = Clock::now();
      if (!outage_done && now >= started + plan.outage_at) {
        outage_done = true;
        cloud_up = false;
        cloud.Stop();
        const auto until = Clock::now() + plan.outage_len;
        while (!stop.load() && Clock::now() < until) std::this_thread::sleep_for(100ms);
        if (!cloud.Start()) cloud_start_failures++;
        cloud_up = true;
        next = Clock::now();
        next_restart = Clock::now() + plan.restart_every;
        continue;
      }
      if (now >= next_restart) {
        cloud_up = false;
        cloud.Stop();
        std::this_thread::sleep_for(1s);
        if (!cloud.Start()) cloud_start_failures++;
        cloud_up = true;
        ++restarts;
        next_restart = Clock::now() + plan.restart_every;
        next = Clock::now();
        continue;
      }
      const int conn_id = cloud.latest_connection();
      auto conn = cloud.Connection(conn_id);
      if (!conn || !conn->open || conn->session_id.empty()) continue;
      if (now >= next_config) {
        next_config = now + plan.config_every;
        proto::Config pc;
        pc.ConfigVersion = ++config_version;
        pc.State = "active";
        std::set<int> in;
        for (int k = 1; k <= kDevices; ++k) {
          if (draw(0, 24) != 0) in.insert(k);  // about two devices left out each time
        }
        for (int k : in) pc.Devices.push_back(all_devices[static_cast<size_t>(k - 1)]);
        // Now and then a device the site does not have yet.
        if (draw(0, 1) == 0) pc.Devices.push_back({kDevices + 1ULL, "127.0.2.1", 9});
        {
          std::lock_guard l(mapping_mu);
          mapped = in;
        }
        if (cloud.SendText(proto::Encode(proto::kTypeConfig, pc).value(), conn_id)) ++configs;
        continue;
      }
      if (now >= next_rotate) {
        next_rotate = now + plan.rotate_every;
        proto::RotateCredential rc;
        rc.Token = "tok-" + std::to_string(++cred);
        rc.CredVersion = cred;
        rc.NotAfter = UnixMillis(RealNow()) + 30LL * 24 * 3600 * 1000;
        if (cloud.SendText(proto::Encode(proto::kTypeRotateCredential, rc).value(), conn_id)) {
          ++rotations;
        }
        continue;
      }
      std::string id;
      int device = 0;
      if (!ids.empty() && draw(0, 9) == 0) {
        const auto& old = ids[static_cast<size_t>(draw(0, static_cast<int>(ids.size()) - 1))];
        id = old.first;
        device = old.second;
        ++repeats;
      } else {
        id = "s-" + std::to_string(next_id++);
        device = draw(1, kDevices);
        if (ids.size() < 20000) ids.emplace_back(id, device);
      }
      proto::HTTPRequest r;
      r.RequestID = id;
      r.OperationID = "op-" + id;
      r.SessionID = conn->session_id;
      r.ConfigVersion = config_version;
      r.DeviceID = static_cast<uint64_t>(device);
      r.Method = "PUT";
      r.Path = "/ISAPI/AccessControl/RemoteControl/door/1";
      r.Body = "<RemoteControlDoor><cmd>open</cmd><id>" + id + "</id></RemoteControlDoor>";
      r.DeadlineMs = UnixMillis(RealNow()) + 30000;
      {
        std::lock_guard l(mu);
        if (request_sent.size() < 100000) request_sent[id] = Clock::now();
      }
      if (cloud.SendText(proto::Encode(proto::kTypeHTTPRequest, r).value(), conn_id)) {
        ++requests_sent;
      }
    }
  });

  // ---- devices going offline and coming back ----
  std::atomic<long long> flaps{0};
  threads.emplace_back([&] {
    auto next = started + plan.device_flap_every;
    while (!stop.load()) {
      std::this_thread::sleep_for(100ms);
      if (Clock::now() < next) continue;
      next = Clock::now() + plan.device_flap_every;
      auto& dev = *devs[static_cast<size_t>(draw(0, kDevices - 1))];
      dev.Stop();
      ++flaps;
      const auto until = Clock::now() + plan.device_offline_for;
      while (!stop.load() && Clock::now() < until) std::this_thread::sleep_for(100ms);
      dev.Start();
    }
  });

  // ---- sampling ----
  std::vector<Sample> samples;
  const pid_t pid = agent.pid();
  auto take = [&] {
    Sample s;
    s.t = std::chrono::duration<double>(Clock::now() - started).count();
    s.rss_kib = ProcStatusKiB(pid, "VmRSS");
    s.private_kib = ProcStatusKiB(pid, "RssAnon");
    s.threads = ProcStatusKiB(pid, "Threads");
    s.fds = CountEntries("/proc/" + std::to_string(pid) + "/fd");
    s.db = FileSize(d.db);
    s.wal = FileSize(d.db.string() + "-wal");
    s.log = FileSize(d.out);
    for (const auto& e : fs::directory_iterator(d.data)) {
      if (e.path().extension() == ".log") s.log += FileSize(e.path());
    }
    {
      std::lock_guard l(mu);
      long long q = 0;
      for (int64_t x : answered) q += received.contains(x) ? 0 : 1;
      s.queue = q;
    }
    s.push_p99_ms = push_lat.TakeP99();
    s.request_p99_ms = request_lat.TakeP99();
    s.cloud_up = cloud_up.load();
    return s;
  };
  bool died = false;
  for (auto next = started + plan.sample_every; Clock::now() < started + plan.total;
       next += plan.sample_every) {
    std::this_thread::sleep_until(next);
    if (!agent.alive()) {
      died = true;
      break;
    }
    samples.push_back(take());
    const auto& s = samples.back();
    std::printf(
        "[soak] t=%5.0fs rss %6ld KiB private %6ld KiB fds %4ld threads %3ld db %lld "
        "wal %lld log %lld queue %lld push p99 %.0f ms request p99 %.0f ms%s\n",
        s.t, s.rss_kib, s.private_kib, s.fds, s.threads, s.db, s.wal, s.log, s.queue, s.push_p99_ms,
        s.request_p99_ms, s.cloud_up ? "" : " (cloud away)");
    std::fflush(stdout);
  }
  stop = true;
  for (auto& t : threads) t.join();
  ASSERT_FALSE(died) << "the agent ended by itself, status " << agent.exit_status() << "\n"
                     << Tail(d.out);

  // ---- drain: every event answered 200 reaches the cloud ----
  std::vector<int64_t> lost;
  const auto drain_until = Clock::now() + 120s;
  for (;;) {
    lost.clear();
    {
      std::lock_guard l(mu);
      for (int64_t x : answered) {
        if (!received.contains(x)) lost.push_back(x);
      }
    }
    if (lost.empty() || Clock::now() > drain_until) break;
    std::this_thread::sleep_for(500ms);
  }
  // The last sample under load comes at least a housekeeping pass (a minute) after the
  // outage drained, so the store has given the backlog's pages back by then.
  ASSERT_FALSE(samples.empty());
  const Sample end = samples.back();

  // ---- a stop stays prompt ----
  const auto t_stop = Clock::now();
  kill(agent.pid(), SIGTERM);
  bool ended = false;
  while (Clock::now() < t_stop + 25s) {
    if (!agent.alive()) {
      ended = true;
      break;
    }
    std::this_thread::sleep_for(50ms);
  }
  const double stop_s = std::chrono::duration<double>(Clock::now() - t_stop).count();

  // ---- at most once: no request id reached a device twice ----
  std::map<std::string, int> arrivals;
  long long device_calls = 0;
  for (const auto& dev : devs) {
    for (const auto& r : dev->Requests()) {
      const std::string id = RequestIDIn(r.body);
      if (id.empty()) continue;
      ++arrivals[id];
      ++device_calls;
    }
  }
  long long twice = 0;
  for (const auto& [id, n] : arrivals) twice += n > 1 ? 1 : 0;

  // ---- the figures ----
  fs::create_directories(SoakDir());
  const fs::path csv = SoakDir() / "soak.csv", png = SoakDir() / "soak.png";
  WriteCsv(csv, samples);
  const bool plotted = Plot(csv, png);

  // The figures are fitted over two stretches: from the warm-up to the outage, and from
  // a housekeeping pass after the outage's backlog drained to the end. The drain itself
  // is left out: the burst of uploads moves the working set once (the allocator keeps
  // what the burst needed), which is a step, not a trend. A short run has too few samples
  // in either stretch and is fitted from the warm-up to the end.
  const double warm_s = std::chrono::duration<double>(plan.warmup).count();
  const double outage_from = std::chrono::duration<double>(plan.outage_at).count();
  const double outage_to = outage_from + std::chrono::duration<double>(plan.outage_len).count();
  double drained_s = -1;
  for (const auto& s : samples) {
    if (s.t > outage_to && s.queue == 0) {
      drained_s = s.t;
      break;
    }
  }
  const double settled_s = drained_s < 0 ? samples.back().t + 1 : drained_s + 60;
  double working = 0;  // the store before the outage
  for (const auto& s : samples) {
    if (s.t < outage_from) working = std::max(working, static_cast<double>(s.db));
  }
  double after_drain = -1;  // the store a housekeeping pass after the drain
  for (const auto& s : samples) {
    if (s.t >= settled_s) {
      after_drain = static_cast<double>(s.db);
      break;
    }
  }
  constexpr double kStretchMinH = 10.0 / 60;
  std::vector<Stretch> fits;
  for (auto [from, to] : {std::pair{warm_s, outage_from}, std::pair{settled_s, 1e18}}) {
    Stretch f = FitOver(samples, from, to);
    if (f.hours >= kStretchMinH) fits.push_back(f);
  }
  // A short run is fitted across the drain, so its window also holds the one step the
  // drain makes: the allocator and SQLite's page cache keep what the burst of uploads and
  // the vacuum after it needed (3.8 MiB in a 3-minute run, 5.7 MiB in a 10-minute one, at
  // the pass that gave the backlog's pages back). Such a fit allows that step besides.
  const bool acrossDrain = fits.empty();
  if (acrossDrain) fits.push_back(FitOver(samples, warm_s, 1e18));
  const double memoryNoiseMiB = acrossDrain ? 6.0 + 8.0 : 6.0;
  double peak_queue = 0;
  for (const auto& s : samples) peak_queue = std::max(peak_queue, static_cast<double>(s.queue));
  std::printf(
      "[soak] %.0f min: events answered 200 %zu (refused %lld, cut %lld), lost %zu; requests "
      "sent %lld (repeats %lld), answers %lld, device calls %lld, run twice %lld; "
      "configurations %lld, rotations %lld, cloud restarts %lld, device flaps %lld; peak queue "
      "%.0f\n",
      minutes, answered.size(), refused.load(), cut.load(), lost.size(), requests_sent.load(),
      repeats.load(), responses.load(), device_calls, twice, configs.load(), rotations.load(),
      restarts.load(), flaps.load(), peak_queue);
  for (const auto& f : fits) {
    std::printf(
        "[soak] slopes over %.1f min from t=%.0fs: resident %+.2f MiB/h, private %+.2f MiB/h, "
        "descriptors %+.1f /h, threads %+.1f /h, log %+.0f KiB/h\n",
        f.hours * 60, f.from_s, f.rss, f.priv, f.fds, f.thr, f.log);
  }
  std::printf(
      "[soak] store: %.0f bytes before the outage, %.0f a housekeeping pass after its drain "
      "(t=%.0fs), %lld at the end; stop took %.2f s\n",
      working, after_drain, settled_s, end.db, stop_s);
  std::printf("[soak] samples: %s%s\n", csv.string().c_str(),
              plotted ? (", plot: " + png.string()).c_str() : "");

  ASSERT_EQ(cloud_start_failures.load(), 0) << "the fake cloud could not listen again";
  EXPECT_TRUE(lost.empty()) << lost.size() << " events answered 200 never reached the cloud, "
                            << "the first serial " << (lost.empty() ? 0 : lost.front());
  EXPECT_EQ(twice, 0) << "request ids that reached a device twice";
  EXPECT_TRUE(ended) << "the agent did not stop within 25 s of SIGTERM\n" << Tail(d.out);
  // The load ran: events and requests went through, the schedule's events happened.
  EXPECT_GT(answered.size(), static_cast<size_t>(kEventsPerSecond * minutes * 60 * 0.5));
  EXPECT_GT(device_calls, static_cast<long long>(kRequestsPerSecond * minutes * 60 * 0.3));
  EXPECT_GT(rotations.load(), 0);
  EXPECT_GT(restarts.load(), 0);
  EXPECT_GT(peak_queue, kEventsPerSecond);  // the outage built a backlog

  // Flat after the warm-up. A slope measured over a short window carries the noise of the
  // samples (allocator arenas growing to their working size, SQLite's page cache filling,
  // connections opening and closing), so each bound is the long-run target plus that noise
  // spread over the window: 1 MiB/h of memory plus 6 MiB (and the drain's step in a fit
  // across it), no descriptor or thread trend
  // beyond the churn of connections and pool threads (24 descriptors, 4 threads).
  for (const auto& f : fits) {
    SCOPED_TRACE("the stretch from t=" + std::to_string(static_cast<int>(f.from_s)) + "s");
    ASSERT_GE(f.n, 3u) << "too few samples";
    EXPECT_LT(f.rss, 1.0 + memoryNoiseMiB / f.hours) << "resident memory grows";
    EXPECT_LT(f.priv, 1.0 + memoryNoiseMiB / f.hours) << "private memory grows";
    EXPECT_LT(f.fds, 24.0 / f.hours) << "descriptors grow";
    EXPECT_LT(f.thr, 4.0 / f.hours) << "threads grow";
  }
  // The store gives the outage's backlog back once it has drained: a housekeeping pass
  // later it is at most half as large again as before the outage, or 4 MiB larger. (It
  // grows slowly besides: the journal keeps an hour of requests.)
  ASSERT_GE(after_drain, 0) << "the outage's backlog did not drain";
  EXPECT_LE(after_drain, std::max(working * 1.5, working + 4.0 * 1048576))
      << "state.db kept the outage's pages";
}

}  // namespace
}  // namespace soak
}  // namespace edge::campaign
