// Load and hostile peers, on the built agent: many devices pushing at once, connections
// that trickle their headers, a cloud that floods one device with requests, frames that
// no sane server sends, and devices whose answers never end. The agent must keep serving,
// lose no event it answered 200, refuse what does not fit, and stay within bounded memory;
// the figures are printed per scenario and as a table at the end.
#include "load_campaign.h"

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/json.hpp>
#include <limits>
#include <map>
#include <memory>
#include <set>

#include "base/base64.h"
#include "support/fake_cloud.h"
#include "support/fake_device.h"
#include "support/fake_pusher.h"
#include "support/fault_relay.h"
#include "support/listener_attacks.h"

namespace edge::campaign {
// A namespace of its own, so that a unity build joining test files sees no clash.
namespace load {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using SteadyClock = std::chrono::steady_clock;

class FiguresAtEnd : public ::testing::Environment {
 public:
  void TearDown() override { LoadFigures::Get().PrintAll(); }
};
[[maybe_unused]] ::testing::Environment* const kFiguresAtEnd =
    ::testing::AddGlobalTestEnvironment(new FiguresAtEnd);

double MsSince(SteadyClock::time_point t0) {
  return std::chrono::duration<double, std::milli>(SteadyClock::now() - t0).count();
}

// A loopback source address of its own for device i: 127.1.x.y.
std::string DeviceIP(int i) {
  return "127.1." + std::to_string(i / 200) + "." + std::to_string(i % 200 + 1);
}

uint64_t DeviceID(int i) { return 1000 + static_cast<uint64_t>(i); }

std::vector<proto::DeviceMapping> Mappings(int devices) {
  std::vector<proto::DeviceMapping> m;
  for (int i = 0; i < devices; ++i) m.push_back({DeviceID(i), DeviceIP(i), 80});
  return m;
}

// Waits until the agent's listener takes connections.
::testing::AssertionResult WaitForListener(AgentProcess& agent, const AgentDir& d, uint16_t port) {
  fake::FakePusher probe("127.0.0.1", port);
  const auto end = SteadyClock::now() + 30s;
  while (!probe.Connect()) {
    if (!agent.alive()) return ::testing::AssertionFailure() << "agent ended\n" << Tail(d.out);
    if (SteadyClock::now() > end) return ::testing::AssertionFailure() << "no listener";
    std::this_thread::sleep_for(10ms);
  }
  return ::testing::AssertionSuccess();
}

// Every event answered 200 is still queued in state.db or reached the cloud; the number
// of answered events that are neither.
size_t LostEvents(const AgentDir& d, const fake::FakeCloud& cloud,
                  const std::set<int64_t>& answered, size_t* queuedOut, size_t* ackedOut) {
  std::set<int64_t> acked, queued;
  for (const auto& f : cloud.Frames()) {
    if (f.type != "event") continue;
    auto body = Base64Decode(f.DataString("body"));
    if (body) acked.insert(SerialOf(*body));
  }
  auto st = store::Open(d.db.string());
  EXPECT_TRUE(st) << st.error().message();
  if (!st) return answered.size();
  auto q = (*st)->PeekEvents(kAgentKey, 10000000);
  EXPECT_TRUE(q) << q.error().message();
  if (q) {
    for (const auto& e : *q) queued.insert(SerialOf(std::string(e.Event.Body)));
  }
  EXPECT_TRUE((*st)->Close());
  size_t lost = 0;
  for (int64_t s : answered) {
    if (!queued.contains(s) && !acked.contains(s)) ++lost;
  }
  *queuedOut = queued.size();
  *ackedOut = acked.size();
  return lost;
}

// ---- devices pushing over HTTP/1.1, all on one io_context --------------------------------

struct PushOutcome {
  int64_t serial = 0;
  int status = 0;  // 0: no complete answer
  double ms = 0;   // from the first byte written to the answer read
};

struct LoadDevice {
  std::string source;
  std::vector<PushOutcome> pushes;
  std::string error;             // why it stopped early ("" when it did all it should)
  bool closed_by_agent = false;  // the agent closed the idle connection afterwards
  int before_cut = 0;            // pushes served while every trickler was connected
  int reconnects = 0;            // connections opened again after the agent closed one
};

// What the devices of one run saw, counted over all of them.
struct PushTally {
  std::set<int64_t> answered;  // serials of the pushes answered with 200
  std::vector<double> lat;     // their times, ms
  long long refused = 0;       // pushes answered with another status
  long long unanswered = 0;    // pushes without a complete answer
  long long broken = 0;        // devices that stopped early
  long long idle_closed = 0;   // devices whose idle connection the agent closed
  long long reconnects = 0;    // connections opened again after the agent closed one
  std::string first_error;     // the first early stop, with its device

  static PushTally Of(const std::vector<LoadDevice>& devs) {
    PushTally t;
    for (const auto& dv : devs) {
      if (!dv.error.empty()) {
        ++t.broken;
        if (t.first_error.empty()) t.first_error = dv.source + ": " + dv.error;
      }
      t.idle_closed += dv.closed_by_agent ? 1 : 0;
      t.reconnects += dv.reconnects;
      for (const auto& p : dv.pushes) {
        if (p.status == 200) {
          t.answered.insert(p.serial);
          t.lat.push_back(p.ms);
        } else if (p.status != 0) {
          ++t.refused;
        } else {
          ++t.unanswered;
        }
      }
    }
    return t;
  }

  // The figure of a run: its memory, what was served and refused, the 99th percentile.
  LoadFigure Figure(std::string scenario, long peak, long before, long long refusals) const {
    LoadFigure f;
    f.scenario = std::move(scenario);
    f.peak_kib = peak;
    f.growth_kib = peak - before;
    f.served = static_cast<long long>(answered.size());
    f.refusals = refusals;
    f.p99_ms = Percentile(lat, 99);
    return f;
  }
};

std::string PushRequest(uint16_t port, std::string_view body) {
  std::string r =
      "POST /edge/isapi/event HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
      "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\n\r\n";
  r.append(body);
  return r;
}

// The state every device of one run shares (all on the run's single thread).
struct LoadRun {
  explicit LoadRun(asio::io_context& ioc) : gate(ioc, SteadyClock::time_point::max()) {}
  uint16_t port = 0;
  int64_t next_serial = 1;
  size_t devices = 0, connected = 0, finished = 0;
  bool open = false;        // the gate: every device connected, pushing begins
  asio::steady_timer gate;  // cancelled when the gate opens
  std::vector<std::shared_ptr<tcp::socket>> sockets;
  SteadyClock::time_point deadline;

  void Arrived() {
    if (++connected == devices) {
      open = true;
      gate.cancel();
    }
  }
  // The last device done ends the lingering of the others.
  void Finished() {
    if (++finished < devices) return;
    for (auto& s : sockets) {
      boost::system::error_code ec;
      s->close(ec);
    }
  }
};

// One device: connects from its own source address, waits for the gate, pushes `pushes`
// events on its keep-alive connection, then stays connected and idle (as devices do)
// until the agent closes the connection or the whole run is over.
asio::awaitable<void> PushingDevice(LoadRun& run, LoadDevice& dev, int pushes) {
  auto ex = co_await asio::this_coro::executor;
  auto s = std::make_shared<tcp::socket>(ex);
  run.sockets.push_back(s);
  asio::steady_timer watchdog(ex);
  watchdog.expires_at(run.deadline);
  watchdog.async_wait([s](boost::system::error_code ec) {
    if (!ec) s->close(ec);
  });
  boost::system::error_code ec;
  s->open(tcp::v4(), ec);
  if (!ec) s->bind(tcp::endpoint(asio::ip::make_address(dev.source), 0), ec);
  if (!ec) {
    std::tie(ec) =
        co_await s->async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), run.port),
                                  asio::as_tuple(asio::use_awaitable));
  }
  if (ec) dev.error = "connect: " + ec.message();
  run.Arrived();
  if (!run.open) co_await run.gate.async_wait(asio::as_tuple(asio::use_awaitable));
  boost::beast::flat_buffer buf;
  for (int i = 0; i < pushes && dev.error.empty(); ++i) {
    PushOutcome o;
    o.serial = run.next_serial++;
    const std::string req = PushRequest(run.port, fake::JsonEvent(static_cast<int>(o.serial)));
    const auto t0 = SteadyClock::now();
    // A connection the agent closed (to make room, or after an answer) is opened again
    // and the push repeated, as devices do; once per push.
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (attempt > 0) {
        s->close(ec);
        buf.clear();
        s->open(tcp::v4(), ec);
        if (!ec) s->bind(tcp::endpoint(asio::ip::make_address(dev.source), 0), ec);
        if (!ec) {
          std::tie(ec) = co_await s->async_connect(
              tcp::endpoint(asio::ip::make_address("127.0.0.1"), run.port),
              asio::as_tuple(asio::use_awaitable));
        }
        if (ec) break;
        ++dev.reconnects;
      }
      auto [wec, wn] =
          co_await asio::async_write(*s, asio::buffer(req), asio::as_tuple(asio::use_awaitable));
      http::response<http::string_body> res;
      ec = wec;
      if (!wec) {
        std::tie(ec, std::ignore) =
            co_await http::async_read(*s, buf, res, asio::as_tuple(asio::use_awaitable));
      }
      if (ec) continue;
      o.status = res.result_int();
      if (!res.keep_alive()) s->close(ec);
      break;
    }
    o.ms = MsSince(t0);
    if (o.status == 0) dev.error = "push: " + ec.message();
    dev.pushes.push_back(o);
  }
  run.Finished();
  if (dev.error.empty() && s->is_open()) {
    char b;
    auto [rec, n] =
        co_await s->async_read_some(asio::buffer(&b, 1), asio::as_tuple(asio::use_awaitable));
    dev.closed_by_agent = rec == asio::error::eof || rec == asio::error::connection_reset;
  }
  watchdog.cancel();
  s->close(ec);
}

TEST(LoadCampaign, ManyDevicesAtOnce) {
  RaiseDescriptorLimit();
  const int devices = LoadSize(200, 1000);
  const int pushes = LoadSize(2, 3);
  fake::FakeCloud cloud;
  cloud.SetAutoReply(fake::AckEvents());
  const uint16_t port = FreePort();
  AgentDir d("load-devices", cloud.url(), port);
  ASSERT_TRUE(d.Prepare(Mappings(devices)));
  AgentProcess agent(d);
  ASSERT_TRUE(agent.started());
  ASSERT_TRUE(WaitForListener(agent, d, port));
  ASSERT_TRUE(cloud.WaitForFrame("hello", 30s)) << Tail(d.out);
  const long before = PeakRSS(agent.pid());

  asio::io_context ioc;
  LoadRun run(ioc);
  run.port = port;
  run.devices = static_cast<size_t>(devices);
  run.deadline = SteadyClock::now() + 150s;
  std::vector<LoadDevice> devs(static_cast<size_t>(devices));
  for (int i = 0; i < devices; ++i) {
    devs[static_cast<size_t>(i)].source = DeviceIP(i);
    asio::co_spawn(ioc, PushingDevice(run, devs[static_cast<size_t>(i)], pushes), asio::detached);
  }
  const auto t0 = SteadyClock::now();
  ioc.run_for(160s);
  const double wall = MsSince(t0);
  ASSERT_TRUE(agent.alive()) << "the agent ended, status " << agent.exit_status() << "\n"
                             << Tail(d.out);
  const long peak = PeakRSS(agent.pid());
  agent.Kill();

  const PushTally t = PushTally::Of(devs);
  size_t queued = 0, acked = 0;
  const size_t lost = LostEvents(d, cloud, t.answered, &queued, &acked);
  LoadFigure f = t.Figure("devices x" + std::to_string(devices), peak, before, t.refused);
  f.note = "p50 " + std::to_string(static_cast<long long>(Percentile(t.lat, 50))) + " ms, max " +
           std::to_string(static_cast<long long>(Percentile(t.lat, 100))) + " ms, wall " +
           std::to_string(static_cast<long long>(wall)) + " ms, idle closed by the agent " +
           std::to_string(t.idle_closed) + ", pushes repeated on a new connection " +
           std::to_string(t.reconnects) + ", acknowledged " + std::to_string(acked) + ", queued " +
           std::to_string(queued) + ", lost " + std::to_string(lost);
  LoadFigures::Get().Add(f);

  EXPECT_EQ(t.broken, 0) << t.first_error;
  EXPECT_EQ(t.answered.size(), static_cast<size_t>(devices * pushes));
  EXPECT_EQ(lost, 0u);
  EXPECT_LT(peak - before, 256 * 1024 + kMemorySlackKiB);
}

// The agent started with at most `limit` descriptors (its soft limit; this process keeps
// its own).
std::unique_ptr<AgentProcess> AgentWithDescriptors(const AgentDir& d, rlim_t limit) {
  rlimit mine{};
  getrlimit(RLIMIT_NOFILE, &mine);
  rlimit low = mine;
  low.rlim_cur = std::min(limit, mine.rlim_max);
  setrlimit(RLIMIT_NOFILE, &low);
  auto agent = std::make_unique<AgentProcess>(d);
  setrlimit(RLIMIT_NOFILE, &mine);
  return agent;
}

// More devices than the agent has descriptors for: accepting fails while they are used
// up, backs off and resumes as connections end. Every device is served in the end and no
// event answered 200 is lost.
TEST(LoadCampaign, DevicesBeyondTheDescriptorLimit) {
#ifdef __SANITIZE_ADDRESS__
  // The ASan build carries UBSan, whose vptr check probes memory through a pipe: in an
  // agent with no descriptor left it reports sound objects as having an invalid vptr.
  GTEST_SKIP() << "needs an agent that may run out of descriptors without a sanitizer";
#endif
  RaiseDescriptorLimit();
  const int devices = LoadSize(150, 400);
  const int pushes = 2;
  fake::FakeCloud cloud;
  cloud.SetAutoReply(fake::AckEvents());
  const uint16_t port = FreePort();
  AgentDir d("load-descriptors", cloud.url(), port);
  ASSERT_TRUE(d.Prepare(Mappings(devices)));
  auto agent = AgentWithDescriptors(d, 128);
  ASSERT_TRUE(agent->started());
  ASSERT_TRUE(WaitForListener(*agent, d, port));
  ASSERT_TRUE(cloud.WaitForFrame("hello", 30s)) << Tail(d.out);
  const long before = PeakRSS(agent->pid());

  asio::io_context ioc;
  LoadRun run(ioc);
  run.port = port;
  run.devices = static_cast<size_t>(devices);
  run.deadline = SteadyClock::now() + 150s;
  std::vector<LoadDevice> devs(static_cast<size_t>(devices));
  for (int i = 0; i < devices; ++i) {
    devs[static_cast<size_t>(i)].source = DeviceIP(i);
    asio::co_spawn(ioc, PushingDevice(run, devs[static_cast<size_t>(i)], pushes), asio::detached);
  }
  const auto t0 = SteadyClock::now();
  ioc.run_for(160s);
  const double wall = MsSince(t0);
  ASSERT_TRUE(agent->alive()) << "the agent ended, status " << agent->exit_status() << "\n"
                              << Tail(d.out);
  const long peak = PeakRSS(agent->pid());
  agent->Kill();

  const PushTally t = PushTally::Of(devs);
  size_t queued = 0, acked = 0;
  const size_t lost = LostEvents(d, cloud, t.answered, &queued, &acked);
  LoadFigure f = t.Figure("128 descriptors, x" + std::to_string(devices), peak, before, t.refused);
  f.note = "max " + std::to_string(static_cast<long long>(Percentile(t.lat, 100))) + " ms, wall " +
           std::to_string(static_cast<long long>(wall)) + " ms, pushes repeated on a new " +
           "connection " + std::to_string(t.reconnects) + ", lost " + std::to_string(lost);
  LoadFigures::Get().Add(f);
  EXPECT_EQ(t.broken, 0) << t.first_error;
  EXPECT_EQ(lost, 0u);
  EXPECT_EQ(t.answered.size() + static_cast<size_t>(t.refused),
            static_cast<size_t>(devices * pushes));
}

// ---- connections that trickle their header -------------------------------------------

struct Trickler {
  bool connected = false;
  bool answered = false;  // the agent wrote something back (it should not)
  bool cut = false;       // the agent closed the connection
  double cut_after_ms = 0;
  size_t sent = 0;
};

// Sends a request header one byte a second; notes when the agent cuts the connection.
asio::awaitable<void> TricklingPeer(uint16_t port, Trickler& t, SteadyClock::time_point deadline,
                                    size_t& cut_count) {
  auto ex = co_await asio::this_coro::executor;
  auto s = std::make_shared<tcp::socket>(ex);
  asio::steady_timer watchdog(ex);
  watchdog.expires_at(deadline);
  watchdog.async_wait([s](boost::system::error_code ec) {
    if (!ec) s->close(ec);
  });
  auto [cec] = co_await s->async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                                         asio::as_tuple(asio::use_awaitable));
  if (cec) {
    ++cut_count;
    co_return;
  }
  t.connected = true;
  const auto t0 = SteadyClock::now();
  const std::string header =
      "POST /edge/isapi/event HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
      "Content-Length: 2\r\n\r\n{}";
  // Reads in the background: any byte is an answer, the end of input is the cut.
  bool reading_done = false;
  auto rb = std::make_shared<std::array<char, 256>>();
  s->async_read_some(asio::buffer(*rb), [&, rb](boost::system::error_code ec, size_t n) {
    if (!ec && n > 0) t.answered = true;
    t.cut = true;
    t.cut_after_ms = MsSince(t0);
    reading_done = true;
  });
  asio::steady_timer pace(ex);
  for (size_t i = 0; i < header.size() && !reading_done && s->is_open(); ++i) {
    auto [wec, wn] = co_await asio::async_write(*s, asio::buffer(header.data() + i, 1),
                                                asio::as_tuple(asio::use_awaitable));
    if (wec) break;
    ++t.sent;
    pace.expires_after(1s);
    co_await pace.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  // Wait for the read to finish (the cut, or the watchdog's close).
  while (!reading_done) {
    pace.expires_after(50ms);
    co_await pace.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  ++cut_count;
  watchdog.cancel();
  boost::system::error_code ec;
  s->close(ec);
}

// A device pushing on its keep-alive connection until every trickler has been cut.
asio::awaitable<void> SteadyDevice(uint16_t port, LoadDevice& dev, int64_t& next_serial,
                                   const size_t& cut_count, size_t tricklers,
                                   SteadyClock::time_point deadline,
                                   std::vector<double>& before_cut) {
  auto ex = co_await asio::this_coro::executor;
  auto s = std::make_shared<tcp::socket>(ex);
  asio::steady_timer watchdog(ex);
  watchdog.expires_at(deadline);
  watchdog.async_wait([s](boost::system::error_code ec) {
    if (!ec) s->close(ec);
  });
  boost::beast::flat_buffer buf;
  boost::system::error_code ec;
  asio::steady_timer pause(ex);
  while (cut_count < tricklers && SteadyClock::now() < deadline) {
    if (!s->is_open()) {
      buf.clear();
      s->open(tcp::v4(), ec);
      if (!ec) s->bind(tcp::endpoint(asio::ip::make_address(dev.source), 0), ec);
      if (!ec) {
        std::tie(ec) =
            co_await s->async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                                      asio::as_tuple(asio::use_awaitable));
      }
      if (ec) {
        dev.error = "connect: " + ec.message();
        break;
      }
    }
    PushOutcome o;
    o.serial = next_serial++;
    const std::string req = PushRequest(port, fake::JsonEvent(static_cast<int>(o.serial)));
    const auto t0 = SteadyClock::now();
    auto [wec, wn] =
        co_await asio::async_write(*s, asio::buffer(req), asio::as_tuple(asio::use_awaitable));
    http::response<http::string_body> res;
    boost::system::error_code rec = wec;
    if (!wec)
      std::tie(rec, std::ignore) =
          co_await http::async_read(*s, buf, res, asio::as_tuple(asio::use_awaitable));
    o.ms = MsSince(t0);
    if (rec) {
      dev.error = "push: " + rec.message();
      dev.pushes.push_back(o);
      break;
    }
    o.status = res.result_int();
    dev.pushes.push_back(o);
    if (cut_count == 0) {
      before_cut.push_back(o.ms);
      ++dev.before_cut;
    }
    if (!res.keep_alive()) s->close(ec);
    pause.expires_after(100ms);
    co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  watchdog.cancel();
  s->close(ec);
}

TEST(LoadCampaign, TricklersAreCutOthersAreServed) {
  RaiseDescriptorLimit();
  const int tricklers = LoadSize(20, 200);
  const int devices = LoadSize(10, 40);
  fake::FakeCloud cloud;
  cloud.SetAutoReply(fake::AckEvents());
  const uint16_t port = FreePort();
  AgentDir d("load-trickle", cloud.url(), port);
  ASSERT_TRUE(d.Prepare(Mappings(devices)));
  AgentProcess agent(d);
  ASSERT_TRUE(agent.started());
  ASSERT_TRUE(WaitForListener(agent, d, port));
  const long before = PeakRSS(agent.pid());

  asio::io_context ioc;
  const auto deadline = SteadyClock::now() + 60s;
  std::vector<Trickler> ts(static_cast<size_t>(tricklers));
  std::vector<LoadDevice> devs(static_cast<size_t>(devices));
  size_t cut_count = 0;
  int64_t next_serial = 1;
  std::vector<double> before_cut;
  for (auto& t : ts)
    asio::co_spawn(ioc, TricklingPeer(port, t, deadline, cut_count), asio::detached);
  for (int i = 0; i < devices; ++i) {
    auto& dv = devs[static_cast<size_t>(i)];
    dv.source = DeviceIP(i);
    asio::co_spawn(ioc,
                   SteadyDevice(port, dv, next_serial, cut_count, static_cast<size_t>(tricklers),
                                deadline, before_cut),
                   asio::detached);
  }
  ioc.run_for(70s);
  ASSERT_TRUE(agent.alive()) << "the agent ended, status " << agent.exit_status() << "\n"
                             << Tail(d.out);
  const long peak = PeakRSS(agent.pid());
  agent.Kill();

  for (const auto& dv : devs) {
    EXPECT_EQ(dv.error, "") << dv.source;
    EXPECT_FALSE(dv.pushes.empty()) << dv.source;
  }
  const PushTally pt = PushTally::Of(devs);
  // Here a push without a complete answer counts as refused as well.
  const long long refused = pt.refused + pt.unanswered;
  double min_cut = 1e18, max_cut = 0;
  for (const auto& t : ts) {
    EXPECT_TRUE(t.connected);
    EXPECT_TRUE(t.cut) << "a trickler was never cut";
    EXPECT_FALSE(t.answered);
    // Cut by the header time-out (10 s), not sooner, and never given a whole header.
    EXPECT_GE(t.cut_after_ms, 9000);
    EXPECT_LT(t.cut_after_ms, 40000);
    EXPECT_LT(t.sent, 60u);
    min_cut = std::min(min_cut, t.cut_after_ms);
    max_cut = std::max(max_cut, t.cut_after_ms);
  }
  size_t queued = 0, acked = 0;
  const size_t lost = LostEvents(d, cloud, pt.answered, &queued, &acked);
  LoadFigure f = pt.Figure("tricklers x" + std::to_string(tricklers), peak, before, refused);
  f.note = std::to_string(devices) + " devices pushing beside them; pushes served while every " +
           "trickler was still connected " + std::to_string(before_cut.size()) +
           "; tricklers cut after " + std::to_string(static_cast<long long>(min_cut)) + "-" +
           std::to_string(static_cast<long long>(max_cut)) + " ms; lost " + std::to_string(lost);
  LoadFigures::Get().Add(f);
  EXPECT_EQ(refused, 0);
  EXPECT_EQ(lost, 0u);
  // Every device was served while the tricklers held their connections.
  for (const auto& dv : devs) EXPECT_GT(dv.before_cut, 0) << dv.source;
}

// ---- the cloud's side ------------------------------------------------------------------

int64_t UnixMsNow() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string RequestJSON(const std::string& id, const std::string& session, uint64_t device,
                        int64_t config_version, int64_t deadline_ms,
                        const std::string& query = "") {
  boost::json::object o;
  o["request_id"] = id;
  o["operation_id"] = "op-" + id;
  o["session_id"] = session;
  o["config_version"] = config_version;
  o["device_id"] = device;
  o["method"] = "GET";
  o["path"] = "/ISAPI/System/deviceInfo";
  if (!query.empty()) o["raw_query"] = query;
  o["deadline_ms"] = deadline_ms;
  return boost::json::serialize(o);
}

// The agent's answer to one request id, seen on the cloud from frame index `from` on.
std::optional<fake::Frame> WaitForReply(fake::FakeCloud& cloud, const std::string& id,
                                        fake::Duration timeout, size_t from = 0) {
  auto got = cloud.WaitForFrames(
      [&](const fake::Frame& f) {
        return f.index >= from && f.type == "http_response" && f.DataString("request_id") == id;
      },
      1, timeout);
  if (got.empty()) return std::nullopt;
  return got.front();
}

TEST(LoadCampaign, RequestFloodForOneDevice) {
  const int requests = LoadSize(2000, 10000);
  fake::FakeCloud cloud;
  fake::FakeDevice dev;
  fake::DeviceReply slow = fake::DeviceReply::Ok("<DeviceInfo/>");
  slow.delay = 20ms;
  dev.SetReply(slow);
  const uint16_t port = FreePort();
  AgentDir d("load-flood", cloud.url(), port);
  ASSERT_TRUE(d.Prepare({{7, "127.0.0.1", dev.port()}}));
  AgentProcess agent(d);
  ASSERT_TRUE(agent.started());
  ASSERT_TRUE(cloud.WaitForFrame("hello", 30s)) << Tail(d.out);
  const int conn = cloud.latest_connection();
  const std::string sid = cloud.Connection(conn)->session_id;
  const long before = PeakRSS(agent.pid());

  const int64_t deadline = UnixMsNow() + 300000;
  const size_t from = cloud.frame_count();
  const auto t0 = SteadyClock::now();
  for (int i = 0; i < requests; ++i) {
    const std::string id = "flood-" + std::to_string(i);
    ASSERT_TRUE(cloud.SendFrame(
        "http_request", RequestJSON(id, sid, 7, kConfigVersion, deadline, "n=" + std::to_string(i)),
        conn))
        << "request " << i << "\n"
        << Tail(d.out);
  }
  const double send_ms = MsSince(t0);
  auto replies = cloud.WaitForFrames(
      [&](const fake::Frame& f) { return f.index >= from && f.type == "http_response"; },
      static_cast<size_t>(requests), 120s);
  ASSERT_TRUE(agent.alive()) << "the agent ended, status " << agent.exit_status() << "\n"
                             << Tail(d.out);
  const long peak = PeakRSS(agent.pid());
  ASSERT_EQ(replies.size(), static_cast<size_t>(requests)) << Tail(d.out);

  std::set<std::string> ids;
  size_t refused = 0, executed = 0, other = 0;
  for (const auto& r : replies) {
    ids.insert(r.DataString("request_id"));
    const std::string kind = r.DataString("error_kind");
    if (kind.empty() && r.DataInt("status") == 200) {
      ++executed;
    } else if (kind == "agent_unavailable" &&
               r.DataString("error_message") == "device queue full" && r.DataBool("not_sent")) {
      ++refused;
    } else {
      ++other;
    }
  }
  // One reply per request; only those executed reached the device, each once.
  EXPECT_EQ(ids.size(), static_cast<size_t>(requests));
  EXPECT_EQ(other, 0u);
  EXPECT_GE(executed, 65u);  // the 64 waiting and the one being executed
  EXPECT_GT(refused, 0u);
  ASSERT_TRUE(dev.WaitForRequests(executed, 10s));
  const std::vector<fake::DeviceRequest> calls = dev.Requests();
  std::set<std::string> at_device;
  for (const auto& r : calls) at_device.insert(r.target);
  EXPECT_EQ(calls.size(), executed);
  EXPECT_EQ(at_device.size(), executed);
  agent.Kill();

  LoadFigure f;
  f.scenario = "request flood x" + std::to_string(requests);
  f.peak_kib = peak;
  f.growth_kib = peak - before;
  f.served = static_cast<long long>(executed);
  f.refusals = static_cast<long long>(refused);
  f.note = "\"device queue full\" past the queue of 64; sent in " +
           std::to_string(static_cast<long long>(send_ms)) + " ms";
  LoadFigures::Get().Add(f);
  EXPECT_LT(peak - before, 128 * 1024 + kMemorySlackKiB);
}

// ---- hostile frames --------------------------------------------------------------------

enum class Expect { kStays, kRedials, kEither };

struct HostileFrame {
  HostileFrame(std::string n, std::string t, bool bin = false, Expect e = Expect::kStays,
               bool restore = false, std::optional<int64_t> lease = std::nullopt,
               bool settled = false)
      : name(std::move(n)),
        text(std::move(t)),
        binary(bin),
        expect(e),
        restore_welcome(restore),
        ack_lease(lease),
        settle(settled) {}
  std::string name;
  std::string text;
  bool binary;
  Expect expect;
  // After the frame: a welcome that restores sane session settings.
  bool restore_welcome;
  // The heartbeat acknowledgements carry this lease while the case runs (nothing else
  // is sent then).
  std::optional<int64_t> ack_lease;
  // Ticks pass (heartbeats, the lease check) before the session is probed.
  bool settle;
};

std::string Nested(size_t depth, std::string_view open, std::string_view close,
                   std::string_view inner = "1") {
  std::string s;
  s.reserve(depth * (open.size() + close.size()) + inner.size());
  for (size_t i = 0; i < depth; ++i) s += open;
  s += inner;
  for (size_t i = 0; i < depth; ++i) s += close;
  return s;
}

std::vector<HostileFrame> HostileFrames(const std::string& sid) {
  const std::string big = "9223372036854775807", small = "-9223372036854775808";
  std::vector<HostileFrame> v = {
      {"unknown type", R"({"type":"mystery","data":{"x":1}})"},
      {"not JSON", "this is not a frame"},
      {"empty type", R"({"type":"","data":{}})"},
      {"type not a string", R"({"type":123,"data":{}})"},
      {"no data", R"({"type":"http_request"})"},
      {"data null", R"({"type":"http_request","data":null})"},
      {"data an array", R"({"type":"heartbeat_ack","data":[1,2,3]})"},
      {"data a string", R"({"type":"config","data":"devices"})"},
      {"huge float seq", R"({"type":"heartbeat_ack","data":{"seq":1e400,"lease_sec":1e400}})"},
      {"200-digit number", R"({"type":"http_request","data":{"request_id":"h1","device_id":)" +
                               std::string(200, '9') + "}}"},
      {"negative device id",
       R"({"type":"http_request","data":{"request_id":"h2","device_id":-1}})"},
      {"fractional version",
       R"({"type":"http_request","data":{"request_id":"h3","config_version":1.5}})"},
      {"largest numbers in a request",
       R"({"type":"http_request","data":{"request_id":"h4","session_id":")" + sid +
           R"(","config_version":)" + big + R"(,"device_id":18446744073709551615,"method":"GET",)" +
           R"("path":"/ISAPI/System/deviceInfo","deadline_ms":)" + big + "}}"},
      {"smallest deadline", R"({"type":"http_request","data":{"request_id":"h5","session_id":")" +
                                sid + R"(","config_version":5,"device_id":7,"method":"GET",)" +
                                R"("path":"/ISAPI/System/deviceInfo","deadline_ms":)" + small +
                                "}}"},
      {"event ack with numbers", R"({"type":"event_ack","data":{"event_id":1e300,"status":7}})"},
      {"rotation with a huge version",
       R"({"type":"rotate_credential","data":{"token":"x","cred_version":1e30}})"},
      {"welcome with the largest numbers",
       R"({"type":"welcome","data":{"session_id":")" + sid + R"(","protocol_version":1,)" +
           R"("server_time":)" + big + R"(,"lease_sec":)" + big + R"(,"heartbeat_sec":)" + big +
           R"(,"max_frame":)" + big + "}}",
       false, Expect::kStays, true, std::nullopt, true},
      {"welcome with the smallest server time",
       R"({"type":"welcome","data":{"session_id":")" + sid + R"(","protocol_version":1,)" +
           R"("server_time":)" + small + R"(,"lease_sec":3600,"heartbeat_sec":1}})",
       false, Expect::kStays, true, std::nullopt, true},
      {"heartbeat ack with the largest lease", "", false, Expect::kStays, false,
       std::numeric_limits<int64_t>::max(), true},
      {"heartbeat ack with the smallest lease", "", false, Expect::kRedials, false,
       std::numeric_limits<int64_t>::min()},
      {"welcome with the smallest lease",
       R"({"type":"welcome","data":{"session_id":")" + sid + R"(","protocol_version":1,)" +
           R"("server_time":0,"lease_sec":)" + small + R"(,"heartbeat_sec":)" + small + "}}",
       false, Expect::kRedials},
      {"invalid UTF-8 in a text message",
       "{\"type\":\"mystery\",\"data\":{\"s\":\"\xff\xfe\xc3\x28\"}}", false, Expect::kEither},
      {"invalid UTF-8 in a binary message",
       "{\"type\":\"http_request\",\"data\":{\"request_id\":\"h6\",\"operation_id\":\"\xff\xfe\","
       "\"session_id\":\"" +
           sid + "\",\"config_version\":-1}}",
       true},
      {"lone surrogate escapes",
       R"({"type":"http_request","data":{"request_id":"h7","operation_id":"\ud800\udc00\udfff"}})"},
      {"deep arrays", R"({"type":"mystery","data":)" + Nested(100000, "[", "]") + "}"},
      {"deep objects", R"({"type":"mystery","data":)" + Nested(50000, "{\"a\":", "}") + "}"},
      {"deep but readable", R"({"type":"mystery","data":)" + Nested(900, "[", "]") + "}"},
      {"deep type", R"({"type":)" + Nested(100000, "[", "]") + R"(,"data":{}})"},
      {"deep header value", R"({"type":"http_request","data":{"request_id":"h8","header":{"A":)" +
                                Nested(20000, "[", "]", "\"v\"") + "}}}"},
      {"unterminated nesting", R"({"type":"mystery","data":)" + std::string(100000, '[')},
      {"long type", R"({"type":")" + std::string(4 << 20, 't') + R"(","data":{}})"},
      {"just over the frame limit",
       R"({"type":"mystery","data":{"pad":")" + std::string((8 << 20) + 10, 'p') + R"("}})", false,
       Expect::kRedials},
  };
  return v;
}

size_t SentAcks(const fake::FakeCloud& cloud) {
  size_t n = 0;
  for (const auto& f : cloud.SentFrames()) n += f.type == "heartbeat_ack" && f.ok ? 1 : 0;
  return n;
}

struct HostileOutcome {
  std::string name;
  bool redialed = false;
};

TEST(LoadCampaign, HostileFramesFromTheCloud) {
  fake::FakeCloud cloud;
  fake::WelcomeOptions wo;
  wo.heartbeat_sec = 1;
  wo.lease_sec = 3600;
  cloud.SetWelcome(wo);
  fake::HeartbeatOptions hb;
  hb.lease_sec = 3600;
  cloud.SetHeartbeat(hb);
  const uint16_t port = FreePort();
  AgentDir d("load-frames", cloud.url(), port);
  ASSERT_TRUE(d.Prepare({{7, "127.0.0.1", 9}}));
  AgentProcess agent(d);
  ASSERT_TRUE(agent.started());
  ASSERT_TRUE(cloud.WaitForFrame("hello", 30s)) << Tail(d.out);
  const long before = PeakRSS(agent.pid());

  int probes = 0;
  // The session is alive when a request sent on it is answered (here refused at once).
  auto answered = [&](int conn, fake::Duration wait) {
    const std::string id = "probe-" + std::to_string(++probes);
    const size_t from = cloud.frame_count();
    const std::string sid = cloud.Connection(conn)->session_id;
    if (!cloud.SendFrame("http_request", RequestJSON(id, sid, 7, -1, UnixMsNow() + 60000), conn)) {
      return false;
    }
    return WaitForReply(cloud, id, wait, from).has_value();
  };

  std::vector<HostileOutcome> outcomes;
  size_t redials = 0;
  for (const auto& hf : HostileFrames("s1")) {
    SCOPED_TRACE(hf.name);
    const int conn = cloud.latest_connection();
    bool sent = true;
    if (hf.ack_lease) {
      // The next acknowledgement sent carries the lease.
      fake::HeartbeatOptions odd = hb;
      odd.lease_sec = *hf.ack_lease;
      const size_t acks = SentAcks(cloud);
      cloud.SetHeartbeat(odd);
      const auto end = SteadyClock::now() + 10s;
      while (SentAcks(cloud) < acks + 2 && SteadyClock::now() < end) {
        std::this_thread::sleep_for(20ms);
      }
      cloud.SetHeartbeat(hb);
    } else {
      sent = hf.binary ? cloud.SendBinary(hf.text, conn) : cloud.SendText(hf.text, conn);
    }
    // Let the session loop tick with what it was given: a broken lease or interval
    // shows within a tick or two.
    if (hf.settle) std::this_thread::sleep_for(2500ms);
    if (hf.restore_welcome) {
      fake::WelcomeOptions sane = wo;
      sane.session_id = cloud.Connection(conn)->session_id;
      cloud.SendWelcome(sane, conn);
    }
    bool stayed = sent && hf.expect != Expect::kRedials && answered(conn, 5s);
    bool redialed = false;
    if (!stayed) {
      // The connection must end and the agent dial again; a new session is served.
      EXPECT_TRUE(cloud.WaitForDisconnect(conn, 20s)) << Tail(d.out);
      const auto end = SteadyClock::now() + 40s;
      while (!redialed && SteadyClock::now() < end) {
        const int now_conn = cloud.latest_connection();
        if (now_conn != conn) {
          auto hellos = cloud.WaitForFrames(
              [&](const fake::Frame& f) { return f.connection == now_conn && f.type == "hello"; },
              1, 10s);
          redialed = !hellos.empty() && answered(now_conn, 5s);
        }
        if (!redialed) std::this_thread::sleep_for(100ms);
      }
      EXPECT_TRUE(redialed) << "neither connected nor dialled again\n" << Tail(d.out);
      ++redials;
    }
    ASSERT_TRUE(agent.alive()) << "the agent ended, status " << agent.exit_status() << "\n"
                               << Tail(d.out);
    if (hf.expect == Expect::kStays) {
      EXPECT_TRUE(stayed) << "the session ended\n" << Tail(d.out);
    }
    if (hf.expect == Expect::kRedials) {
      EXPECT_TRUE(redialed);
    }
    outcomes.push_back({hf.name, !stayed});
  }
  // Requests that read as records are answered; those that do not are dropped unanswered.
  const std::vector<std::pair<std::string, bool>> replies = {
      {"h1", false}, {"h2", false}, {"h3", false}, {"h4", true}, {"h5", true}, {"h6", true}};
  for (const auto& [id, want] : replies) {
    EXPECT_EQ(WaitForReply(cloud, id, want ? 5s : 0s).has_value(), want) << id;
  }
  if (auto r = WaitForReply(cloud, "h4", 0s)) {
    EXPECT_EQ(r->DataString("error_message"), "config version mismatch");
  }
  if (auto r = WaitForReply(cloud, "h5", 0s)) {
    EXPECT_EQ(r->DataString("error_message"), "deadline passed");
  }
  const long peak = PeakRSS(agent.pid());
  agent.Kill();

  std::string redialed_names;
  for (const auto& o : outcomes) {
    if (o.redialed) redialed_names += (redialed_names.empty() ? "" : ", ") + o.name;
  }
  LoadFigure f;
  f.scenario = "hostile frames x" + std::to_string(outcomes.size());
  f.peak_kib = peak;
  f.growth_kib = peak - before;
  f.served = static_cast<long long>(outcomes.size() - redials);
  f.note = "stayed connected through " + std::to_string(outcomes.size() - redials) +
           ", dialled again after: " + redialed_names;
  LoadFigures::Get().Add(f);
}

// ---- devices whose answers never end ---------------------------------------------------

TEST(LoadCampaign, DevicesWithEndlessAnswers) {
  fake::FakeCloud cloud;
  fake::FakeDevice dev;
  dev.SetHandler([](const fake::DeviceRequest& r) {
    fake::DeviceReply rep = fake::DeviceReply::Ok("<DeviceInfo/>");
    if (r.target.ends_with("mode=headers")) rep.endless = fake::DeviceReply::Endless::kHeaders;
    if (r.target.ends_with("mode=chunks")) rep.endless = fake::DeviceReply::Endless::kChunks;
    if (r.target.ends_with("mode=slowheaders")) {
      rep.endless = fake::DeviceReply::Endless::kHeaders;
      rep.endless_pace = 100ms;
    }
    if (r.target.ends_with("mode=slowchunks")) {
      rep.endless = fake::DeviceReply::Endless::kChunks;
      rep.endless_pace = 20ms;
    }
    return rep;
  });
  const uint16_t port = FreePort();
  AgentDir d("load-endless", cloud.url(), port);
  // One device under several ids, so that the calls run side by side.
  ASSERT_TRUE(d.Prepare({{7, "127.0.0.1", dev.port()},
                         {8, "127.0.0.1", dev.port()},
                         {9, "127.0.0.1", dev.port()},
                         {10, "127.0.0.1", dev.port()}}));
  AgentProcess agent(d);
  ASSERT_TRUE(agent.started());
  ASSERT_TRUE(cloud.WaitForFrame("hello", 30s)) << Tail(d.out);
  const int conn = cloud.latest_connection();
  const std::string sid = cloud.Connection(conn)->session_id;
  const long before = PeakRSS(agent.pid());

  struct Case {
    std::string mode;
    uint64_t device;
    int64_t deadline_ms;  // from now
    std::string kind;     // error kind wanted
    std::string message;  // the start of the error message wanted
  };
  const std::vector<Case> cases = {
      {"headers", 7, 60000, "device_unreachable", "Get \"http://127.0.0.1:"},
      {"chunks", 8, 60000, "result_unknown", "response exceeds 4194304 bytes"},
      {"slowheaders", 9, 3000, "result_unknown", "Get \"http://127.0.0.1:"},
      {"slowchunks", 10, 3000, "result_unknown", "read response: "},
  };
  const size_t from = cloud.frame_count();
  for (const auto& c : cases) {
    ASSERT_TRUE(cloud.SendFrame("http_request",
                                RequestJSON("endless-" + c.mode, sid, c.device, kConfigVersion,
                                            UnixMsNow() + c.deadline_ms, "mode=" + c.mode),
                                conn));
  }
  std::string note;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    auto r = WaitForReply(cloud, "endless-" + c.mode, 90s, from);
    ASSERT_TRUE(r) << Tail(d.out);
    EXPECT_EQ(r->DataString("error_kind"), c.kind) << r->data;
    EXPECT_TRUE(r->DataString("error_message").starts_with(c.message)) << r->data;
    EXPECT_EQ(r->DataInt("status"), 0) << r->data;
    EXPECT_FALSE(r->DataBool("not_sent")) << r->data;
    note += c.mode + ": " + r->DataString("error_message").substr(0, 90) + "; ";
  }
  // The agent hung up on every endless answer: the device stopped writing long before
  // its own cap, so nothing was read without end.
  ASSERT_TRUE(dev.WaitForEnded(cases.size(), 30s));
  size_t most = 0;
  for (const auto& r : dev.Requests()) {
    EXPECT_LT(r.endless_written, size_t{64} << 20) << r.target;
    most = std::max(most, r.endless_written);
  }
  // The queues still work: a plain request is answered by the device.
  const size_t from2 = cloud.frame_count();
  dev.SetHandler(nullptr);
  ASSERT_TRUE(cloud.SendFrame(
      "http_request", RequestJSON("after-endless", sid, 7, kConfigVersion, UnixMsNow() + 30000),
      conn));
  auto ok = WaitForReply(cloud, "after-endless", 30s, from2);
  ASSERT_TRUE(ok) << Tail(d.out);
  EXPECT_EQ(ok->DataInt("status"), 200) << ok->data;
  ASSERT_TRUE(agent.alive()) << Tail(d.out);
  const long peak = PeakRSS(agent.pid());
  agent.Kill();

  LoadFigure f;
  f.scenario = "endless answers x4";
  f.peak_kib = peak;
  f.growth_kib = peak - before;
  f.served = 1;
  f.note = note + "most bytes a device wrote " + std::to_string(most / 1024) + " KiB";
  LoadFigures::Get().Add(f);
  EXPECT_LT(peak - before, 128 * 1024 + kMemorySlackKiB);
}

// ---- hostile hosts on the LAN ------------------------------------------------------------

// Connections posting a chunk line that never ends: each is answered 400 and closed, the
// agent's memory stays near its resting size, and a mapped device is served afterwards.
TEST(LoadCampaign, EndlessChunkLinesAreRefused) {
  fake::FakeCloud cloud;
  cloud.SetAutoReply(fake::AckEvents());
  const uint16_t port = FreePort();
  AgentDir d("load-chunkline", cloud.url(), port);
  ASSERT_TRUE(d.Prepare(Mappings(1)));
  AgentProcess agent(d);
  ASSERT_TRUE(agent.started());
  ASSERT_TRUE(WaitForListener(agent, d, port));
  const long before = PeakRSS(agent.pid());
  const int attackers = LoadSize(3, 8);
  std::vector<fake::ChunkLineAttack> res(static_cast<size_t>(attackers));
  std::vector<std::thread> ts;
  for (size_t i = 0; i < res.size(); ++i) {
    ts.emplace_back([&, i] {
      // Unmapped and mapped senders alike: the line is refused before any attribution.
      res[i] = fake::EndlessChunkLine(port, i % 2 == 0 ? "127.0.0.2" : DeviceIP(0),
                                      "/edge/isapi/event/99", size_t{64} << 20, 5s);
    });
  }
  for (auto& t : ts) t.join();
  ASSERT_TRUE(agent.alive()) << Tail(d.out);
  const long peak = PeakRSS(agent.pid());
  size_t sent = 0;
  for (const auto& r : res) {
    EXPECT_EQ(r.status, 400);
    EXPECT_TRUE(r.closed);
    sent += r.sent;
  }
  fake::FakePusher dev("127.0.0.1", port, DeviceIP(0));
  auto ok = dev.Push("/edge/isapi/event", fake::JsonEvent(1));
  EXPECT_TRUE(ok.ok && ok.status == 200) << ok.error;
  agent.Kill();
  LoadFigure f;
  f.scenario = "chunk lines x" + std::to_string(attackers);
  f.peak_kib = peak;
  f.growth_kib = peak - before;
  f.served = ok.status == 200 ? 1 : 0;
  f.refusals = attackers;
  f.note = std::to_string(sent >> 20) + " MiB of chunk line sent before the 400s";
  LoadFigures::Get().Add(f);
  // Each connection holds at most its header limit and one read; unbounded, the lines
  // sent would have taken hundreds of MiB.
  EXPECT_LT(peak - before, 64 * 1024) << "KiB grown";
}

// Far more trickling connections from an unmapped host than the listener's cap: a mapped
// device pushing on a new connection each time is answered every time, in good time.
TEST(LoadCampaign, UnmappedTricklersDoNotShutDevicesOut) {
  RaiseDescriptorLimit();
  fake::FakeCloud cloud;
  cloud.SetAutoReply(fake::AckEvents());
  const uint16_t port = FreePort();
  AgentDir d("load-unmapped-trickle", cloud.url(), port);
  ASSERT_TRUE(d.Prepare(Mappings(1)));
  AgentProcess agent(d);
  ASSERT_TRUE(agent.started());
  ASSERT_TRUE(WaitForListener(agent, d, port));
  const long before = PeakRSS(agent.pid());
  const int count = LoadSize(600, 3500);
  fake::Tricklers flood(port, "127.0.0.2", count);
  // The flood fills the listener's 256 slots first.
  const auto filled = SteadyClock::now() + 20s;
  while (flood.opened() < 300 && SteadyClock::now() < filled) std::this_thread::sleep_for(20ms);
  fake::FakePusher dev("127.0.0.1", port, DeviceIP(0));
  std::vector<double> lat;
  std::string failure;
  const auto end = SteadyClock::now() + std::chrono::seconds(LoadSize(6, 20));
  for (int serial = 1; SteadyClock::now() < end; ++serial) {
    fake::PushOptions po;
    po.close = true;  // each push comes through the accept queue behind the flood
    po.timeout = 5s;
    const auto t0 = SteadyClock::now();
    auto r = dev.Push("/edge/isapi/event", fake::JsonEvent(serial), po);
    if (!r.ok || r.status != 200) {
      failure = r.ok ? "status " + std::to_string(r.status) : r.error;
      break;
    }
    lat.push_back(MsSince(t0));
    std::this_thread::sleep_for(100ms);
  }
  const long peak = PeakRSS(agent.pid());
  const size_t opened = flood.opened(), closed = flood.closed();
  flood.Stop();
  ASSERT_TRUE(agent.alive()) << Tail(d.out);
  agent.Kill();
  LoadFigure f;
  f.scenario = "unmapped tricklers x" + std::to_string(count);
  f.peak_kib = peak;
  f.growth_kib = peak - before;
  f.served = static_cast<long long>(lat.size());
  f.p99_ms = Percentile(lat, 99);
  f.note = "p50 " + std::to_string(static_cast<long long>(Percentile(lat, 50))) + " ms; flood " +
           std::to_string(opened) + " connections, " + std::to_string(closed) + " closed";
  LoadFigures::Get().Add(f);
  EXPECT_EQ(failure, "");
  EXPECT_GT(lat.size(), 5u);
  EXPECT_GT(opened, static_cast<size_t>(count)) << "the flood never met the cap";
}

// ---- refusals that would fill the disk through the log ----------------------------------

// Hosts that no mapping names send keep-alive requests with long paths and no
// credentials as fast as they can. The log grows by a few lines a minute per source,
// each short; a mapped device is served throughout.
TEST(LoadCampaign, RefusalFloodKeepsTheLogSmall) {
  const auto span = std::chrono::seconds(LoadSize(5, 20));
  constexpr int kSources = 4;
  fake::FakeCloud cloud;
  cloud.SetAutoReply(fake::AckEvents());
  const uint16_t port = FreePort();
  AgentDir d("load-refusals", cloud.url(), port);
  ASSERT_TRUE(d.Prepare(Mappings(1)));
  AgentProcess agent(d);
  ASSERT_TRUE(agent.started());
  ASSERT_TRUE(WaitForListener(agent, d, port));
  ASSERT_TRUE(cloud.WaitForFrame("hello", 30s)) << Tail(d.out);
  const long before = PeakRSS(agent.pid());
  const auto logBefore = fs::file_size(d.out);

  std::atomic<long long> refused{0}, other{0};
  const std::string path = "/edge/isapi/event/" + std::string(60000, '9');
  const auto t0 = SteadyClock::now();
  std::vector<std::thread> floods;
  for (int i = 0; i < kSources; ++i) {
    floods.emplace_back([&, i] {
      fake::FakePusher p("127.0.0.1", port, "127.0.3." + std::to_string(i + 1));
      fake::PushOptions get;
      get.method = "GET";
      while (SteadyClock::now() - t0 < span) {
        auto r = p.Push(path, "", get);
        (r.status == 403 ? refused : other)++;
      }
    });
  }
  // A mapped device pushes beside the flood.
  fake::FakePusher dev("127.0.0.1", port, DeviceIP(0));
  long long served = 0;
  while (SteadyClock::now() - t0 < span) {
    served +=
        dev.Push("/edge/isapi/event", fake::JsonEvent(static_cast<int>(served))).status == 200;
    std::this_thread::sleep_for(100ms);
  }
  for (auto& t : floods) t.join();
  const double secs = MsSince(t0) / 1000;
  ASSERT_TRUE(agent.alive()) << Tail(d.out);
  const long peak = PeakRSS(agent.pid());
  agent.Kill();
  const auto grown = static_cast<double>(fs::file_size(d.out) - logBefore);

  LoadFigure f;
  f.scenario = "refusal flood x" + std::to_string(kSources);
  f.peak_kib = peak;
  f.growth_kib = peak - before;
  f.served = served;
  f.refusals = refused;
  f.note = "log grew " + std::to_string(static_cast<long long>(grown)) + " bytes in " +
           std::to_string(static_cast<long long>(secs)) + " s (" +
           std::to_string(static_cast<long long>(grown / secs)) + " bytes/s) for " +
           std::to_string(refused.load()) + " refusals";
  LoadFigures::Get().Add(f);
  EXPECT_GT(refused.load(), 1000);
  EXPECT_EQ(other.load(), 0);
  EXPECT_GT(served, 0);
  // A few short lines per source and window, whatever the flood.
  EXPECT_LT(grown, 16.0 * 1024 * (1 + secs / 60)) << Tail(d.out);
}

// ---- the cloud names ids no mapping has ---------------------------------------------------

TEST(LoadCampaign, RequestsForManyUnmappedIds) {
  // 50,000 ids took over 180 s under ASan on 2 cores. The plain build's 50,000 carry the
  // memory check (9 KB an id was 434 MB); under a sanitizer the flood checks that every id
  // is answered and the agent lives.
  const int ids = kSanitized ? 5000 : LoadSize(50000, 200000);
  fake::FakeCloud cloud;
  const uint16_t port = FreePort();
  AgentDir d("load-ids", cloud.url(), port);
  ASSERT_TRUE(d.Prepare({{7, "127.0.0.1", 9}}));
  AgentProcess agent(d);
  ASSERT_TRUE(agent.started());
  ASSERT_TRUE(cloud.WaitForFrame("hello", 30s)) << Tail(d.out);
  const int conn = cloud.latest_connection();
  const std::string sid = cloud.Connection(conn)->session_id;
  const long before = PeakRSS(agent.pid());
  const int64_t deadline = UnixMsNow() + 600000;
  const size_t from = cloud.frame_count();
  const auto t0 = SteadyClock::now();
  for (int i = 0; i < ids; ++i) {
    ASSERT_TRUE(
        cloud.SendFrame("http_request",
                        RequestJSON("id-" + std::to_string(i), sid,
                                    100000 + static_cast<uint64_t>(i), kConfigVersion, deadline),
                        conn))
        << i << "\n"
        << Tail(d.out);
  }
  auto replies = cloud.WaitForFrames(
      [&](const fake::Frame& f) { return f.index >= from && f.type == "http_response"; },
      static_cast<size_t>(ids), 150s);
  const double ms = MsSince(t0);
  ASSERT_TRUE(agent.alive()) << Tail(d.out);
  const long peak = PeakRSS(agent.pid());
  agent.Kill();
  size_t refused = 0;
  for (const auto& r : replies) refused += r.DataString("error_message") == "device not in mapping";

  LoadFigure f;
  f.scenario = "unmapped ids x" + std::to_string(ids);
  f.peak_kib = peak;
  f.growth_kib = peak - before;
  f.refusals = static_cast<long long>(refused);
  f.note = "one request per id, all answered \"device not in mapping\" in " +
           std::to_string(static_cast<long long>(ms)) + " ms";
  LoadFigures::Get().Add(f);
  EXPECT_EQ(replies.size(), static_cast<size_t>(ids));
  EXPECT_EQ(refused, static_cast<size_t>(ids));
  // Nothing per id stays: the growth is the frames' passing buffers, not 9 KB an id.
  EXPECT_LT(peak - before, 64 * 1024 + kMemorySlackKiB);
}

// ---- a slow uplink ---------------------------------------------------------------------

// 100 KB/s toward the cloud through a relay of the test's own. Queued oldest first: a
// 600 KB event (its 8 s frame shows the agent the rate), a 3 MB event with a picture and a
// 3 MB one without, then small ones. The picture event goes without its picture, the
// other waits behind the rest, and no session ends; a request is answered meanwhile.
TEST(LoadCampaign, SlowUplinkWithLargeEvents) {
  fake::FakeCloud cloud;
  cloud.SetAutoReply(fake::AckEvents());
  fake::FaultRelay relay({.target_port = cloud.port()});
  relay.SetUp({.rate = 100 * 1024});
  const uint16_t port = FreePort();
  AgentDir d("load-uplink", relay.url(), port);
  ASSERT_TRUE(d.Prepare({{7, "127.0.0.1", 9}}));
  {
    auto st = store::Open(d.db.string());
    ASSERT_TRUE(st);
    auto queue = [&](const std::string& id, const std::string& ct, const std::string& body) {
      proto::Event ev;
      ev.EventID = id;
      ev.DeviceID = 7;
      ev.ConfigVersion = kConfigVersion;
      ev.ReceivedAt = UnixMsNow();
      ev.SourceIP = "127.0.0.1";
      ev.ContentType = ct;
      ev.Body = Bytes(body);
      return (*st)->EnqueueEvent(kAgentKey, 0, ev, UnixMsNow()).has_value();
    };
    ASSERT_TRUE(queue("primer", "application/json", fake::JsonEvent(1, 600000)));
    const auto pic = fake::MultipartEvent(fake::JsonEvent(2), {fake::FakeJpeg(3000000)});
    ASSERT_TRUE(queue("big-pic", pic.content_type, pic.body));
    ASSERT_TRUE(queue("big-json", "application/json", fake::JsonEvent(3, 3000000)));
    for (int i = 0; i < 5; ++i) {
      ASSERT_TRUE(queue("small-" + std::to_string(i), "application/json", fake::JsonEvent(10 + i)));
    }
    ASSERT_TRUE((*st)->Close());
  }
  AgentProcess agent(d);
  ASSERT_TRUE(agent.started());
  ASSERT_TRUE(cloud.WaitForFrame("hello", 30s)) << Tail(d.out);
  const int conn = cloud.latest_connection();
  const long before = PeakRSS(agent.pid());
  const auto t0 = SteadyClock::now();
  auto arrived = [&](const std::string& id, size_t below) {
    return !cloud
                .WaitForFrames(
                    [&](const fake::Frame& f) {
                      return f.type == "event" && f.DataString("event_id") == id &&
                             f.DataString("body").size() < below;
                    },
                    1, 90s)
                .empty();
  };
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(arrived("small-" + std::to_string(i), 4096)) << i;
  EXPECT_TRUE(arrived("big-pic", 64 * 1024)) << "the picture event did not go without it";
  const double settledMs = MsSince(t0);
  // A request while the 3 MB event waits.
  const size_t from = cloud.frame_count();
  ASSERT_TRUE(cloud.SendFrame("http_request",
                              RequestJSON("during", cloud.Connection(conn)->session_id, 8,
                                          kConfigVersion, UnixMsNow() + 30000),
                              conn));
  auto reply = WaitForReply(cloud, "during", 20s, from);
  EXPECT_TRUE(reply.has_value()) << "a request got no reply\n" << Tail(d.out);
  std::this_thread::sleep_for(std::chrono::seconds(LoadSize(5, 60)));
  ASSERT_TRUE(agent.alive()) << Tail(d.out);
  const long peak = PeakRSS(agent.pid());
  agent.Kill();
  size_t whole = 0;
  for (const auto& f : cloud.Frames()) {
    whole += f.type == "event" && f.DataString("event_id") == "big-json" ? 1 : 0;
  }
  const std::string out = Tail(d.out, 1 << 20);
  size_t ended = 0;
  for (size_t at = out.find("会话结束"); at != std::string::npos;
       at = out.find("会话结束", at + 1)) {
    ++ended;
  }

  LoadFigure f;
  f.scenario = "uplink 100 KB/s";
  f.peak_kib = peak;
  f.growth_kib = peak - before;
  f.served = 7;
  f.note = "small events and the picture event (stripped) acknowledged after " +
           std::to_string(static_cast<long long>(settledMs)) + " ms; sessions ended " +
           std::to_string(ended) + "; the 3 MB event without pictures sent " +
           std::to_string(whole) + " times, carried " + std::to_string(relay.carried() / 1024) +
           " KiB";
  LoadFigures::Get().Add(f);
  EXPECT_EQ(cloud.latest_connection(), conn) << "a session ended\n" << Tail(d.out);
  EXPECT_EQ(ended, 0u) << Tail(d.out);
  EXPECT_EQ(whole, 0u);
}

}  // namespace
}  // namespace load
}  // namespace edge::campaign
