// Network faults that loopback never shows. The agent runs in a network namespace of its
// own, linked by a veth pair to a second namespace that holds the fake cloud (behind a
// relay that can slow, delay or silence the link), the fake devices and the pushers.
// nftables rules in the agent's namespace drop packets without a reset: a blackhole, a
// share of random loss, one direction only, or the SYNs to one device.
//
// For each fault the campaign measures how long the agent takes to notice and, once the
// fault heals, to be back in session; it checks that local intake goes on throughout,
// and at the end that no event answered 200 was lost, no request reached a device twice,
// and that a stop during a fault stays prompt. It needs root, `ip` and `nft` (Debian's
// iproute2 and nftables); without them it is skipped with the reason.
//
//   ./build/tests/netfault_test            # prints a table of the times per fault
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "base/base64.h"
#include "campaign.h"
#include "load_campaign.h"
#include "proto/frame.h"
#include "support/fake_cloud.h"
#include "support/fake_device.h"
#include "support/fake_pusher.h"
#include "support/fault_relay.h"

namespace edge::campaign {
namespace netfault {
namespace {

using Clock = std::chrono::steady_clock;

// Addresses of the test's own link (198.18.0.0/15 is set aside for such test networks).
constexpr const char* kAgentIP = "198.18.0.2";
constexpr const char* kCloudIP = "198.18.0.1";     // the relay in front of the fake cloud
constexpr const char* kDeviceIP = "198.18.0.10";   // a device that pushes and answers
constexpr const char* kSynDropIP = "198.18.0.11";  // a device whose SYNs are dropped
constexpr const char* kSilentIP = "198.18.0.12";   // a device that accepts and says nothing

bool Sh(const std::string& cmd) {
  const int rc = std::system((cmd + " >/dev/null 2>&1").c_str());
  return rc == 0;
}

// The two namespaces and the link between them, removed again at the end.
class Link {
 public:
  Link() {
    tag_ = std::to_string(getpid() % 100000);
    agent_ = "edgenf" + tag_ + "a";
    cloud_ = "edgenf" + tag_ + "c";
    const std::string va = "enfa" + tag_, vc = "enfc" + tag_;
    const std::vector<std::string> steps = {
        "ip netns add " + agent_,
        "ip netns add " + cloud_,
        "ip link add " + va + " type veth peer name " + vc,
        "ip link set " + va + " netns " + agent_,
        "ip link set " + vc + " netns " + cloud_,
        "ip -n " + agent_ + " link set lo up",
        "ip -n " + cloud_ + " link set lo up",
        "ip -n " + agent_ + " addr add " + kAgentIP + "/24 dev " + va,
        "ip -n " + cloud_ + " addr add " + kCloudIP + "/24 dev " + vc,
        "ip -n " + cloud_ + " addr add " + kDeviceIP + "/24 dev " + vc,
        "ip -n " + cloud_ + " addr add " + kSynDropIP + "/24 dev " + vc,
        "ip -n " + cloud_ + " addr add " + kSilentIP + "/24 dev " + vc,
        "ip -n " + agent_ + " link set " + va + " up",
        "ip -n " + cloud_ + " link set " + vc + " up",
        "ip netns exec " + agent_ +
            " nft 'add table inet fault; add chain inet fault in { type filter hook input "
            "priority 0; policy accept; }; add chain inet fault out { type filter hook output "
            "priority 0; policy accept; }'",
    };
    for (const auto& s : steps) {
      if (!Sh(s)) {
        error_ = "`" + s + "` failed";
        return;
      }
    }
    ok_ = true;
  }
  ~Link() {
    Sh("ip netns del " + agent_);
    Sh("ip netns del " + cloud_);
  }
  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }
  const std::string& agent() const { return agent_; }
  const std::string& cloud() const { return cloud_; }

  // Rules in the agent's namespace ("in" and "out" chains of table inet fault).
  bool Rule(const std::string& chain, const std::string& rule) {
    return Sh("ip netns exec " + agent_ + " nft add rule inet fault " + chain + " '" + rule + "'");
  }
  bool Heal() { return Sh("ip netns exec " + agent_ + " nft flush table inet fault"); }

 private:
  std::string tag_, agent_, cloud_, error_;
  bool ok_ = false;
};

// Moves the calling thread (and the threads it starts afterwards) into a namespace, and
// back when it goes out of scope.
class InNamespace {
 public:
  explicit InNamespace(const std::string& name) {
    home_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    const int fd = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    ok_ = home_ >= 0 && fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
    if (fd >= 0) ::close(fd);
  }
  ~InNamespace() {
    if (home_ >= 0) {
      (void)::setns(home_, CLONE_NEWNET);
      ::close(home_);
    }
  }
  bool ok() const { return ok_; }

 private:
  int home_ = -1;
  bool ok_ = false;
};

// Counts of a text in the agent's log file, read afresh.
size_t CountInFile(const fs::path& p, std::string_view text) {
  const std::string s = ReadFile(p);
  size_t n = 0;
  for (size_t at = s.find(text); at != std::string::npos; at = s.find(text, at + text.size())) ++n;
  return n;
}

// Waits until the file holds more than `before` copies of the text; the time it took.
std::optional<double> WaitForMore(const fs::path& p, std::string_view text, size_t before,
                                  std::chrono::seconds limit) {
  const auto t0 = Clock::now();
  while (Clock::now() - t0 < limit) {
    if (CountInFile(p, text) > before) {
      return std::chrono::duration<double>(Clock::now() - t0).count();
    }
    std::this_thread::sleep_for(50ms);
  }
  return std::nullopt;
}

struct Row {
  std::string fault;
  std::string noticed_by;
  double notice_s = -1;   // until the agent noticed (-1: it did not need to)
  double recover_s = -1;  // from the heal until it was in session again (-1: never left)
  long long pushes_200 = 0, pushes_failed = 0;  // local intake during the fault
  std::string note;
};

class NetFault : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (geteuid() != 0) {
      skip_ = "needs root to make network namespaces";
    } else if (!Sh("command -v ip") || !Sh("command -v nft")) {
      skip_ = "needs ip (iproute2) and nft (nftables)";
    }
  }
  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
  }
  static std::string skip_;
};
std::string NetFault::skip_;

TEST_F(NetFault, TheAgentNoticesRecoversKeepsIntakeAndLosesNothing) {
  Link link;
  if (!link.ok()) GTEST_SKIP() << "cannot make the test network: " << link.error();
  RaiseDescriptorLimit();

  // The agent's side: its configuration names the relay as the server.
  std::unique_ptr<InNamespace> in_cloud = std::make_unique<InNamespace>(link.cloud());
  ASSERT_TRUE(in_cloud->ok());
  fake::FakeCloud::Options co;
  co.record_text_max = 512;
  fake::FakeCloud cloud(co);
  // A short lease and heartbeat, so that a lost link shows within seconds.
  fake::WelcomeOptions wo;
  wo.lease_sec = 6;
  wo.heartbeat_sec = 2;
  cloud.SetWelcome(wo);
  fake::HeartbeatOptions ho;
  ho.lease_sec = 6;
  cloud.SetHeartbeat(ho);
  std::mutex mu;
  std::set<int64_t> answered, received;
  std::map<std::string, Clock::time_point> request_sent;
  const auto ack = fake::AckEvents();
  cloud.SetAutoReply([&](const fake::Frame& f) -> std::vector<std::string> {
    if (f.type != "event") return {};
    auto body = Base64Decode(f.DataString("body"));
    std::lock_guard l(mu);
    if (body) received.insert(SerialOf(*body));
    return ack(f);
  });
  fake::FaultRelay relay({.listen_ip = kCloudIP, .target_port = cloud.port()});
  ASSERT_TRUE(relay.listening());

  fake::FakeDevice device({.ip = kDeviceIP});
  fake::FakeDevice syn_drop({.ip = kSynDropIP});
  fake::FakeDevice silent({.ip = kSilentIP});
  for (auto* dev : {&device, &syn_drop}) {
    dev->SetHandler([](const fake::DeviceRequest& r) {
      return fake::DeviceReply::Ok("<ok>" + RequestIDIn(r.body) + "</ok>");
    });
  }
  silent.SetHandler([](const fake::DeviceRequest&) {
    fake::DeviceReply r;
    r.never_answer = true;
    return r;
  });

  const uint16_t listen_port = FreePort();  // any free number: the namespaces are new
  AgentDir d("netfault", "http://" + std::string(kCloudIP) + ":" + std::to_string(relay.port()),
             listen_port);
  d.cfg.EventListen = std::string(kAgentIP) + ":" + std::to_string(listen_port);
  d.cfg.AdvertiseIP = kAgentIP;
  d.cfg.LogFile = (d.data / "edge-agent.log").string();
  ASSERT_TRUE(d.Prepare({{1, kDeviceIP, device.port()},
                         {2, kSynDropIP, syn_drop.port()},
                         {3, kSilentIP, silent.port()}}));
  const fs::path log = d.cfg.LogFile;

  std::unique_ptr<AgentProcess> agent;
  {
    in_cloud.reset();
    InNamespace in_agent(link.agent());
    ASSERT_TRUE(in_agent.ok());
    agent = std::make_unique<AgentProcess>(d);
  }
  in_cloud = std::make_unique<InNamespace>(link.cloud());
  ASSERT_TRUE(in_cloud->ok());
  ASSERT_TRUE(agent->started());
  ASSERT_TRUE(cloud.WaitForFrame("hello", 30s)) << Tail(d.out) << Tail(log);

  // Local intake throughout: one device pushing small events four times a second.
  std::atomic<bool> stop{false};
  std::atomic<long long> ok200{0}, failed{0};
  std::atomic<int64_t> next_serial{1};
  std::thread pusher([&] {
    fake::FakePusher dev(kAgentIP, listen_port, kDeviceIP);
    while (!stop.load()) {
      const int64_t serial = next_serial.fetch_add(1);
      fake::PushOptions o;
      o.content_type = "application/json";
      o.timeout = 5s;
      auto r = dev.Push("/edge/isapi/event", fake::JsonEvent(static_cast<int>(serial)), o);
      if (r.ok && r.status == 200) {
        std::lock_guard l(mu);
        answered.insert(serial);
        ++ok200;
      } else {
        ++failed;
      }
      std::this_thread::sleep_for(250ms);
    }
  });

  int64_t next_id = 1;
  auto send_request = [&](uint64_t device_id, std::chrono::milliseconds deadline) {
    const int conn = cloud.latest_connection();
    auto info = cloud.Connection(conn);
    if (!info || !info->open) return std::string();
    proto::HTTPRequest r;
    r.RequestID = "n-" + std::to_string(next_id++);
    r.OperationID = "op-" + r.RequestID;
    r.SessionID = info->session_id;
    r.ConfigVersion = kConfigVersion;
    r.DeviceID = device_id;
    r.Method = "PUT";
    r.Path = "/ISAPI/AccessControl/RemoteControl/door/1";
    r.Body = "<RemoteControlDoor><cmd>open</cmd><id>" + r.RequestID + "</id></RemoteControlDoor>";
    r.DeadlineMs = UnixMillis(RealNow()) + deadline.count();
    {
      std::lock_guard l(mu);
      request_sent[r.RequestID] = Clock::now();
    }
    if (!cloud.SendText(proto::Encode(proto::kTypeHTTPRequest, r).value(), conn))
      return std::string();
    return r.RequestID;
  };
  auto wait_response = [&](const std::string& id, std::chrono::seconds limit) {
    return cloud.WaitForFrames(
        [&](const fake::Frame& f) {
          return f.type == "http_response" && f.DataString("request_id") == id;
        },
        1, limit);
  };

  // True once the latest connection is in session.
  auto wait_open = [&](std::chrono::seconds limit) {
    const auto t0 = Clock::now();
    while (Clock::now() - t0 < limit) {
      auto info = cloud.Connection(cloud.latest_connection());
      if (info && info->open && !info->session_id.empty()) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  };
  // The time until the agent is in a session begun after frame `from` (the cloud may
  // still take an old connection for open: a blackhole drops its close too).
  auto back_in_session = [&](size_t from, std::chrono::seconds limit) -> std::optional<double> {
    const auto t0 = Clock::now();
    if (!cloud.WaitForFrame("hello", limit, from)) return std::nullopt;
    return std::chrono::duration<double>(Clock::now() - t0).count();
  };
  std::vector<Row> rows;
  constexpr const char* kEnded = "[连接] 会话结束";
  // Before a fault the session must hold through: a session that lives a whole lease (6 s)
  // with a heartbeat in it. Heavy loss can starve a session past its heal (TCP's backoff
  // outlasts the rule), and such a lapse belongs to the row before, not to the next one.
  auto settle = [&] {
    for (int attempt = 0; attempt < 4; ++attempt) {
      const size_t ends = CountInFile(log, kEnded);
      const size_t from = cloud.frame_count();
      std::this_thread::sleep_for(6s);
      const auto hb = cloud.WaitForFrames(
          [&](const fake::Frame& f) { return f.index >= from && f.type == "heartbeat"; }, 1, 5s);
      if (CountInFile(log, kEnded) == ends && !hb.empty()) return;
      (void)back_in_session(from, 60s);
    }
    ADD_FAILURE() << "no steady session before the next fault\n" << Tail(log);
  };
  // A fault on the link to the cloud: applied, held until the agent noticed (or for
  // `hold` when it should not notice), healed, then the way back into session.
  auto cloud_fault = [&](const std::string& name, const std::function<void()>& apply,
                         bool expect_end, std::chrono::seconds hold) {
    SCOPED_TRACE(name);
    Row row;
    row.fault = name;
    const size_t ends = CountInFile(log, kEnded);
    const long long ok0 = ok200, failed0 = failed;
    const size_t from = cloud.frame_count();
    apply();
    const auto t0 = Clock::now();
    if (expect_end) {
      auto noticed = WaitForMore(log, kEnded, ends, 40s);
      EXPECT_TRUE(noticed) << "the agent did not notice within 40 s\n" << Tail(log);
      if (noticed) row.notice_s = *noticed;
      row.noticed_by = "lease";
    } else {
      std::this_thread::sleep_until(t0 + hold);
    }
    row.pushes_200 = ok200 - ok0;
    row.pushes_failed = failed - failed0;
    const size_t ends_before_heal = CountInFile(log, kEnded);
    link.Heal();
    relay.SetUp({});
    relay.SetDown({});
    if (expect_end || ends_before_heal > ends) {
      auto back = back_in_session(from, 60s);
      EXPECT_TRUE(back) << "not back in session within 60 s of the heal\n" << Tail(log);
      if (back) row.recover_s = *back;
      if (!expect_end) row.note = "the session ended during the fault";
    }
    EXPECT_GT(row.pushes_200, 0) << "local intake stopped during the fault";
    EXPECT_EQ(row.pushes_failed, 0) << "pushes failed during the fault";
    rows.push_back(row);
  };
  auto drop_cloud_in = [&] { link.Rule("in", std::string("ip saddr ") + kCloudIP + " drop"); };
  auto drop_cloud_out = [&] { link.Rule("out", std::string("ip daddr ") + kCloudIP + " drop"); };

  // 1. A blackhole in a session.
  cloud_fault(
      "blackhole, in session",
      [&] {
        drop_cloud_in();
        drop_cloud_out();
      },
      true, 0s);

  // 2. A blackhole during a large upload (the uplink slowed so the frame takes a while).
  {
    relay.SetUp({.rate = 200'000});
    auto big = fake::MultipartEvent(fake::JsonEvent(static_cast<int>(next_serial.fetch_add(1))),
                                    {fake::FakeJpeg(1'500'000)});
    fake::FakePusher dev(kAgentIP, listen_port, kDeviceIP);
    fake::PushOptions o;
    o.content_type = big.content_type;
    auto r = dev.Push("/edge/isapi/event", big.body, o);
    ASSERT_TRUE(r.ok && r.status == 200) << r.error << " " << r.status;
    {
      std::lock_guard l(mu);
      answered.insert(SerialOf(big.body));
    }
    std::this_thread::sleep_for(1500ms);  // the frame is under way at 200 KB/s
    cloud_fault(
        "blackhole, during a large upload",
        [&] {
          drop_cloud_in();
          drop_cloud_out();
        },
        true, 0s);
  }

  // 3. A blackhole during a dial: the session is cut, and the next dial meets silence.
  {
    SCOPED_TRACE("blackhole during a dial");
    Row row;
    row.fault = "blackhole, during a dial";
    row.noticed_by = "lease, then the dial's limit";
    const size_t fails = CountInFile(log, "失败: "), ends = CountInFile(log, kEnded);
    const size_t from = cloud.frame_count();
    const long long ok0 = ok200, failed0 = failed;
    drop_cloud_in();
    drop_cloud_out();
    relay.CloseAll();  // the agent's side still thinks it is in session: the lease ends it
    auto ended = WaitForMore(log, kEnded, ends, 40s);
    EXPECT_TRUE(ended) << "the session did not end within 40 s\n" << Tail(log);
    if (ended) row.notice_s = *ended;
    auto dial_failed = WaitForMore(log, "失败: ", fails, 60s);
    EXPECT_TRUE(dial_failed) << "no failed dial within 60 s\n" << Tail(log);
    row.pushes_200 = ok200 - ok0;
    row.pushes_failed = failed - failed0;
    link.Heal();
    auto back = back_in_session(from, 90s);
    EXPECT_TRUE(back) << Tail(log);
    if (back) row.recover_s = *back;
    char note[96];
    std::snprintf(note, sizeof note, "the dial failed %.1f s after the cut",
                  (ended ? *ended : 0.0) + (dial_failed ? *dial_failed : 0.0));
    row.note = note;
    EXPECT_GT(row.pushes_200, 0);
    EXPECT_EQ(row.pushes_failed, 0);
    rows.push_back(row);
  }

  // 4. Packet loss, 5 % and 30 %, both directions; requests keep being answered.
  for (int loss : {5, 30}) {
    const std::string rule = "numgen random mod 100 < " + std::to_string(loss) + " drop";
    const size_t ends = CountInFile(log, kEnded);
    cloud_fault(
        std::to_string(loss) + " % loss",
        [&] {
          link.Rule("in", std::string("ip saddr ") + kCloudIP + " " + rule);
          link.Rule("out", std::string("ip daddr ") + kCloudIP + " " + rule);
        },
        false, 15s);
    rows.back().note += (rows.back().note.empty() ? "" : "; ") +
                        std::string("session ends during it: ") +
                        std::to_string(CountInFile(log, kEnded) - ends);
  }

  // 5. Delay with jitter, 300 ± 200 ms each way: the session holds, requests are answered.
  {
    settle();
    const size_t ends = CountInFile(log, kEnded);
    std::string id;
    cloud_fault(
        "delay 300 ± 200 ms",
        [&] {
          relay.SetUp({.delay = 300ms, .jitter = 200ms});
          relay.SetDown({.delay = 300ms, .jitter = 200ms});
          std::this_thread::sleep_for(2s);
          id = send_request(1, 20s);
        },
        false, 12s);
    EXPECT_FALSE(id.empty());
    EXPECT_EQ(wait_response(id, 20s).size(), 1u) << "no answer through the delayed link\n"
                                                 << Tail(log);
    EXPECT_EQ(CountInFile(log, kEnded), ends) << "the session ended on a delayed link\n"
                                              << Tail(log);
  }

  // 6. A 100 KB/s uplink with a large event: the session holds, and the event arrives.
  {
    settle();
    const size_t ends = CountInFile(log, kEnded);
    int64_t serial = 0;
    cloud_fault(
        "100 KB/s uplink",
        [&] {
          relay.SetUp({.rate = 100'000});
          serial = next_serial.fetch_add(1);
          auto big = fake::MultipartEvent(fake::JsonEvent(static_cast<int>(serial)),
                                          {fake::FakeJpeg(1'000'000)});
          fake::FakePusher dev(kAgentIP, listen_port, kDeviceIP);
          fake::PushOptions o;
          o.content_type = big.content_type;
          auto r = dev.Push("/edge/isapi/event", big.body, o);
          if (r.ok && r.status == 200) {
            std::lock_guard l(mu);
            answered.insert(serial);
          }
        },
        false, 20s);
    rows.back().note = "session ends during it: " + std::to_string(CountInFile(log, kEnded) - ends);
  }

  // 7. Asymmetric partitions: the agent does not hear the cloud, and the reverse.
  cloud_fault("agent hears nothing", drop_cloud_in, true, 0s);
  cloud_fault("cloud hears nothing", drop_cloud_out, true, 0s);

  // 8. A device that accepts and says nothing: its request ends at its deadline, and a
  // request for another device meanwhile is answered at once.
  {
    SCOPED_TRACE("silent device");
    Row row;
    row.fault = "device accepts, then silence";
    row.noticed_by = "the request's deadline";
    ASSERT_TRUE(wait_open(30s)) << Tail(log);
    const auto t0 = Clock::now();
    const std::string slow = send_request(3, 5s);
    const std::string fast = send_request(1, 20s);
    ASSERT_FALSE(slow.empty());
    EXPECT_EQ(wait_response(fast, 10s).size(), 1u) << "a silent device held up another's request";
    auto r = wait_response(slow, 40s);
    EXPECT_EQ(r.size(), 1u) << "no answer for the silent device's request";
    row.notice_s = std::chrono::duration<double>(Clock::now() - t0).count();
    if (!r.empty()) row.note = "answered " + r.front().DataString("error_kind");
    rows.push_back(row);
  }

  // 9. A probe target that drops SYNs: the probe's 3 s limit is met for real, and the
  // heartbeat reports the device offline.
  {
    SCOPED_TRACE("probe SYN drop");
    Row row;
    row.fault = "probe target drops SYNs";
    row.noticed_by = "probe time-out (next probe)";
    link.Rule("out", std::string("ip daddr ") + kSynDropIP + " tcp flags & (syn|ack) == syn drop");
    const auto t0 = Clock::now();
    const size_t from = cloud.frame_count();
    auto hb = cloud.WaitForFrames(
        [&](const fake::Frame& f) {
          if (f.index < from || f.type != "heartbeat") return false;
          auto v = f.Data();
          if (!v.is_object()) return false;
          const auto* devs = v.as_object().if_contains("devices");
          if (devs == nullptr || !devs->is_array()) return false;
          for (const auto& dv : devs->as_array()) {
            if (!dv.is_object()) continue;
            const auto* id = dv.as_object().if_contains("device_id");
            const auto* on = dv.as_object().if_contains("online");
            if (id && id->is_int64() && id->as_int64() == 2 && on && on->is_bool() &&
                !on->as_bool()) {
              return true;
            }
          }
          return false;
        },
        1, 50s);
    EXPECT_EQ(hb.size(), 1u) << "the heartbeat never showed the device offline";
    row.notice_s = std::chrono::duration<double>(Clock::now() - t0).count();
    link.Heal();
    rows.push_back(row);
  }

  // 10. A stop during a blackhole stays prompt.
  double stop_s = -1;
  {
    drop_cloud_in();
    drop_cloud_out();
    std::this_thread::sleep_for(1s);
    const auto t0 = Clock::now();
    kill(agent->pid(), SIGTERM);
    while (Clock::now() - t0 < 25s && agent->alive()) std::this_thread::sleep_for(20ms);
    stop_s = std::chrono::duration<double>(Clock::now() - t0).count();
    EXPECT_FALSE(agent->alive()) << "no stop within 25 s of SIGTERM during a blackhole";
    EXPECT_LT(stop_s, 10.0) << "the stop was not prompt";
    link.Heal();
  }
  stop = true;
  pusher.join();

  // Nothing lost: a new agent on the same store uploads what is left, and every event
  // answered 200 reaches the cloud.
  {
    in_cloud.reset();
    InNamespace in_agent(link.agent());
    agent = std::make_unique<AgentProcess>(d);
  }
  in_cloud = std::make_unique<InNamespace>(link.cloud());
  std::vector<int64_t> lost;
  const auto until = Clock::now() + 90s;
  for (;;) {
    lost.clear();
    {
      std::lock_guard l(mu);
      for (int64_t s : answered) {
        if (!received.contains(s)) lost.push_back(s);
      }
    }
    if (lost.empty() || Clock::now() > until) break;
    std::this_thread::sleep_for(250ms);
  }
  agent->Kill();
  std::map<std::string, int> arrivals;
  for (auto* dev : {&device, &syn_drop, &silent}) {
    for (const auto& r : dev->Requests()) {
      const std::string id = RequestIDIn(r.body);
      if (!id.empty()) ++arrivals[id];
    }
  }
  long long twice = 0;
  for (const auto& [id, n] : arrivals) twice += n > 1 ? 1 : 0;

  std::printf("[netfault] %-34s %-28s %9s %10s %8s %7s  %s\n", "fault", "noticed by", "notice s",
              "recover s", "pushes", "failed", "note");
  for (const auto& r : rows) {
    std::printf("[netfault] %-34s %-28s %9.1f %10.1f %8lld %7lld  %s\n", r.fault.c_str(),
                r.noticed_by.c_str(), r.notice_s, r.recover_s, r.pushes_200, r.pushes_failed,
                r.note.c_str());
  }
  std::printf(
      "[netfault] stop during a blackhole: %.2f s; events answered 200 %zu, lost %zu; "
      "requests at devices %zu, twice %lld\n",
      stop_s, answered.size(), lost.size(), arrivals.size(), twice);
  EXPECT_TRUE(lost.empty()) << lost.size() << " events answered 200 never reached the cloud";
  EXPECT_EQ(twice, 0);
}

}  // namespace
}  // namespace netfault
}  // namespace edge::campaign
