// The health endpoint of a running agent: /healthz, /readyz with its reasons, /metrics
// with the counters moving as sessions, pushes and requests happen, GET and HEAD only,
// and nothing secret in any answer.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <set>
#include <sstream>

#include "agent/events/events_fixture.h"
#include "base/metrics.h"

namespace edge::agent {
namespace {

// A status of 0 and ok false stand for any failed exchange, so a comparison with an expected
// status fails without a separate check.
struct Answer {
  bool ok = false;
  int status = 0;
  std::string head;  // status line and headers
  std::string body;
  // The key includes the preceding line break, so a name cannot match inside another header's name
  // or value. The match is case-sensitive, and a missing header gives an empty string.
  std::string Header(std::string_view name) const {
    const std::string key = "\r\n" + std::string(name) + ": ";
    auto p = head.find(key);
    if (p == std::string::npos) return "";
    p += key.size();
    return head.substr(p, head.find("\r\n", p) - p);
  }
};

// Sends raw bytes on a fresh loopback connection and reads until the agent closes it
// (every read bounded by a 10-second time-out).
Answer Exchange(uint16_t port, const std::string& bytes) {
  Answer a;
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return a;
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string got;
  // MSG_NOSIGNAL turns a send to a closed peer into an error; without it SIGPIPE could end the
  // test process. A short send counts as a failure and nothing is read.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
      ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size())) {
    char buf[16384];
    for (;;) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      // Zero means the agent closed the connection, a negative value an error or the time-out.
      // Either way, what has arrived so far is parsed below.
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  const auto end = got.find("\r\n\r\n");
  if (end == std::string::npos || !got.starts_with("HTTP/1.1 ")) return a;
  a.ok = true;
  // "HTTP/1.1 " is 9 characters long, so for "HTTP/1.1 200 OK" the three digits begin at offset 9.
  a.status = std::stoi(got.substr(9, 3));
  // The line break after the last header is kept, so Header finds an end for that value like for
  // the others.
  a.head = got.substr(0, end + 2);
  a.body = got.substr(end + 4);
  return a;
}

// Connection: close is needed because Exchange reads until the agent closes; on a connection kept
// open each request would wait for the 10-second time-out.
Answer Request(uint16_t port, std::string_view method, std::string_view path) {
  return Exchange(port, std::string(method) + " " + std::string(path) +
                            " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
}

// The value of one sample line ("name{labels} value") in a scrape; NaN when absent.
double Sample(const std::string& scrape, const std::string& series) {
  // The line break in front and the space behind force a whole-name match:
  // edge_agent_events_queued does not find edge_agent_events_queued_bytes, and the # HELP and #
  // TYPE lines are passed over.
  const std::string key = "\n" + series + " ";
  // The added line break lets the very first line match too, but shifts positions by one. For
  // series "a" in "a 5", the key has 3 characters and is found at 0, so the value starts at 0 + 3
  // - 1 = 2 in the scrape itself.
  auto p = ("\n" + scrape).find(key);
  // NaN is unequal to everything and fails every ordered comparison, so a missing series fails the
  // checks and keeps the polling loops going.
  if (p == std::string::npos) return std::nan("");
  p += key.size() - 1;  // the leading "\n" added above
  return std::stod(scrape.substr(p, scrape.find('\n', p) - p));
}

class HealthTest : public EventsTest {
 protected:
  void SetUp() override {
    EventsTest::SetUp();
    // Port 0 lets the system pick a free port, so StartHealth has to learn the real one from the
    // log.
    cfg.HealthListen = "127.0.0.1:0";
    opts.timings.statusPeriod = 400ms;  // the store probe every 100 ms
  }
  // Starts the agent and reads the endpoint's port from its log line.
  void StartHealth() {
    StartListening();
    ASSERT_TRUE(log.waitFor("[状态] 健康检查端点 http://127.0.0.1:"));
    const std::string line = log.matching("[状态] 健康检查端点 http://127.0.0.1:").front();
    // The port is what follows the last colon of the line; the earlier colons belong to the prefix
    // and to "http:".
    healthPort_ = static_cast<uint16_t>(std::stoi(line.substr(line.rfind(':') + 1)));
  }
  Answer Get(std::string_view path) { return Request(healthPort_, "GET", path); }
  // Waits (bounded) until /readyz answers with this status.
  bool WaitReady(int status, std::chrono::milliseconds t = 10s) {
    const auto end = std::chrono::steady_clock::now() + t;
    while (std::chrono::steady_clock::now() < end) {
      if (Get("/readyz").status == status) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  uint16_t healthPort_ = 0;
};

// No credentials are saved here. The two endpoints answer different questions: /healthz says that
// the process runs, /readyz whether it can do its work.
TEST_F(HealthTest, NotEnrolledIsAliveButNotReady) {
  StartHealth();
  Answer h = Get("/healthz");
  EXPECT_EQ(h.status, 200);
  EXPECT_EQ(h.body, "ok\n");
  ASSERT_TRUE(WaitReady(503));
  Answer r = Get("/readyz");
  EXPECT_EQ(r.body, "not enrolled\n");
  Answer m = Get("/metrics");
  EXPECT_EQ(m.status, 200);
  EXPECT_EQ(m.Header("Content-Type"), metrics::kContentType);
  EXPECT_EQ(Sample(m.body, "edge_agent_session_up"), 0);
  // The build figure is a constant 1; the information lies in its labels.
  EXPECT_EQ(Sample(m.body, "edge_agent_build_info{version=\"0.3.1\",platform=\"windows/amd64\"}"),
            1);
}

TEST_F(HealthTest, ReadyWithASessionAndCountersFollowTheWork) {
  SaveCreds("secret-token-xyz");
  InstallConfig();
  // The automatic acknowledgements are set up before the start, so the accepted count can reach 3
  // without further steps.
  cloud.SetAutoReply(fake::AckEvents());
  StartHealth();
  ASSERT_TRUE(cloud.WaitForFrame("hello", 10s));
  ASSERT_TRUE(WaitReady(200)) << Get("/readyz").body;
  EXPECT_EQ(Get("/readyz").body, "ok\n");

  auto dev = Device();
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(dev->Push("/edge/isapi/event", fake::JsonEvent(i)).status, 200);
  }
  // A device heartbeat is answered with 200 like an event but counted under its own result, so the
  // queued count stays at 3.
  EXPECT_EQ(dev->Push("/edge/isapi/event", fake::JsonHeartbeat()).status, 200);
  // An address that belongs to no configured device is refused with 403 and counted as
  // unknown_device.
  auto stranger = Device("127.0.0.9");
  EXPECT_EQ(stranger->Push("/edge/isapi/event", fake::JsonEvent(9)).status, 403);
  ASSERT_TRUE(
      cloud.WaitForFrames([](const fake::Frame& f) { return f.type == "event"; }, 3, 10s).size() >=
      3);

  // A request of another session: refused, and counted by its reply's error kind.
  proto::HTTPRequest stale;
  stale.RequestID = "r-stale";
  stale.SessionID = "not-this-session";
  stale.DeviceID = 7;
  stale.Method = "GET";
  stale.Path = "/ISAPI/System/deviceInfo";
  // The deadline lies 30 s ahead, so the request cannot be refused as expired; the foreign session
  // is what remains.
  stale.DeadlineMs = UnixMillis(RealNow()) + 30000;
  auto text = proto::Encode(proto::kTypeHTTPRequest, stale);
  ASSERT_TRUE(text && cloud.SendText(*text));
  ASSERT_EQ(
      cloud.WaitForFrames([](const fake::Frame& f) { return f.type == "http_response"; }, 1, 10s)
          .size(),
      1u);
  std::string body;
  // Acknowledgements arrive after the frames seen above, so the scrape is repeated until all three
  // are counted. The last body is kept, and the checks below read this one scrape.
  const auto end = std::chrono::steady_clock::now() + 10s;
  for (;;) {
    body = Get("/metrics").body;
    if (Sample(body, "edge_agent_events_acked_total{status=\"accepted\"}") >= 3 ||
        std::chrono::steady_clock::now() > end) {
      break;
    }
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(Sample(body, "edge_agent_session_up"), 1);
  EXPECT_EQ(Sample(body, "edge_agent_suspended"), 0);
  EXPECT_GT(Sample(body, "edge_agent_lease_seconds_remaining"), 0);
  EXPECT_EQ(Sample(body, "edge_agent_events_received_total{result=\"queued\"}"), 3);
  EXPECT_EQ(Sample(body, "edge_agent_events_received_total{result=\"heartbeat\"}"), 1);
  EXPECT_EQ(Sample(body, "edge_agent_events_received_total{result=\"unknown_device\"}"), 1);
  // Uploads have just a lower bound, while the acknowledged count must be exactly 3.
  EXPECT_GE(Sample(body, "edge_agent_events_uploaded_total"), 3);
  EXPECT_EQ(Sample(body, "edge_agent_events_acked_total{status=\"accepted\"}"), 3);
  EXPECT_EQ(Sample(body, "edge_agent_device_up{device_id=\"7\"}"), 1);
  EXPECT_EQ(Sample(body, "edge_agent_requests_total{outcome=\"auth_failed\"}"), 1);
  // The refused request is timed as well and leaves nothing pending.
  EXPECT_EQ(Sample(body, "edge_agent_request_duration_seconds_count"), 1);
  EXPECT_EQ(Sample(body, "edge_agent_requests_pending"), 0);
  EXPECT_GE(Sample(body, "edge_agent_store_commit_duration_seconds_count"), 3);
  // These process figures vary by run, so the bounds merely rule out zero, a wrong unit or an
  // uptime in place of an epoch time.
  EXPECT_GT(Sample(body, "edge_agent_process_resident_memory_bytes"), 1e6);
  EXPECT_GT(Sample(body, "edge_agent_process_open_handles"), 3);
  EXPECT_GT(Sample(body, "edge_agent_process_start_time_seconds"), 1.7e9);
  // Nothing secret: not the token, not the agent key, not an event's content.
  for (const char* path : {"/metrics", "/readyz", "/healthz"}) {
    const Answer a = Get(path);
    EXPECT_EQ(a.body.find("secret-token-xyz"), std::string::npos) << path;
    EXPECT_EQ(a.body.find("agent-1"), std::string::npos) << path;
    EXPECT_EQ(a.body.find("AccessControllerEvent"), std::string::npos) << path;
  }
  // Each family once, every sample after its HELP and TYPE.
  std::set<std::string> families;
  std::istringstream lines(body);
  for (std::string l; std::getline(lines, l);) {
    if (!l.starts_with("# TYPE ")) continue;
    // "# TYPE " takes 7 characters and the name runs to the next space. The insert reports false
    // for a name already present, which catches a family announced twice.
    const std::string name = l.substr(7, l.find(' ', 7) - 7);
    EXPECT_TRUE(families.insert(name).second) << name;
  }
  std::set<std::string> expected;
  for (const char* n : {"build_info",
                        "session_up",
                        "sessions_total",
                        "connect_failures_total",
                        "suspended",
                        "lease_seconds_remaining",
                        "clock_offset_seconds",
                        "requests_total",
                        "request_duration_seconds",
                        "requests_pending",
                        "events_received_total",
                        "events_uploaded_total",
                        "events_acked_total",
                        "events_queued",
                        "events_queued_bytes",
                        "events_orphaned",
                        "event_queue_oldest_age_seconds",
                        "device_up",
                        "store_commit_duration_seconds",
                        "store_calls_per_commit",
                        "log_lines_dropped_total",
                        "process_resident_memory_bytes",
                        "process_open_handles",
                        "process_start_time_seconds"}) {
    expected.insert(std::string("edge_agent_") + n);
  }
  // The sets must be equal, so a family that is added, renamed or dropped has to be changed in the
  // list above too.
  EXPECT_EQ(families, expected);

  // The session ends when the server closes it: counted by its end reason. With the
  // server gone, the agent is not ready.
  cloud.SendFrame("close", R"({"reason":"maintenance"})");
  const auto until = std::chrono::steady_clock::now() + 10s;
  // Until the first session has ended the series may be absent; NaN != 1 is true, so the loop
  // keeps waiting. The label holds the general kind server_closed, not the "maintenance" that the
  // server sent.
  while (Sample(Get("/metrics").body, "edge_agent_sessions_total{end_reason=\"server_closed\"}") !=
             1 &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(Sample(Get("/metrics").body, "edge_agent_sessions_total{end_reason=\"server_closed\"}"),
            1);
  // The server must be stopped for this check, because after a close alone the agent would connect
  // again and be ready.
  cloud.Stop();
  ASSERT_TRUE(WaitReady(503));
  EXPECT_TRUE(Get("/readyz").body.starts_with("no session: ")) << Get("/readyz").body;
}

// Both parts use an agent that keeps dialling: the policy is swapped while it runs, and its next
// attempt meets the new answer.
TEST_F(HealthTest, ReasonsForNotReady) {
  SaveCreds("t1");
  InstallConfig();
  // The server refuses every handshake with a body of its own: the reason shows the
  // status, not the body.
  cloud.SetUpgradePolicy([](const fake::UpgradeAttempt&) {
    return fake::UpgradeDecision::Refuse(503, "internal detail do-not-show");
  });
  StartHealth();
  std::string why;
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < end) {
    // The reason may be a different one before the first handshake has failed, so the loop waits
    // for the prefix. The exact comparison after it proves that the server's own text is left out.
    why = Get("/readyz").body;
    if (why.starts_with("no session: 握手失败")) break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(why, "no session: 握手失败 HTTP 503\n");
  EXPECT_GE(Sample(Get("/metrics").body, "edge_agent_connect_failures_total"), 1);

  // Credentials rejected: the agent suspends itself.
  cloud.SetUpgradePolicy(
      [](const fake::UpgradeAttempt&) { return fake::UpgradeDecision::Refuse(401); });
  // The same end point is extended by 10 s, so the second wait has at least that long even if the
  // first used up its time.
  while (std::chrono::steady_clock::now() < end + 10s) {
    why = Get("/readyz").body;
    if (why.starts_with("suspended")) break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(why, "suspended: auth_failed\n");
  // The suspension shows in the metric as well as in the readiness reason.
  EXPECT_EQ(Sample(Get("/metrics").body, "edge_agent_suspended"), 1);
}

TEST_F(HealthTest, AStoreThatFailsIsNotReady) {
  SaveCreds("t1");
  InstallConfig();
  StartHealth();
  ASSERT_TRUE(WaitReady(200)) << Get("/readyz").body;
  // The store is closed under the running agent. The periodic probe notices it, so the change to
  // 503 comes with a short delay and is waited for.
  ASSERT_TRUE(st().Close());
  ASSERT_TRUE(WaitReady(503));
  EXPECT_EQ(Get("/readyz").body, "store: closed\n");
  // A failing store must not affect /healthz, which would otherwise report a running process as
  // dead.
  EXPECT_EQ(Get("/healthz").status, 200) << "the process still runs its loops";
}

TEST_F(HealthTest, QueueFiguresComeFromTheStore) {
  // Two events of an earlier enrollment, the older two minutes old.
  for (int i = 0; i < 2; ++i) {
    proto::Event ev;
    ev.EventID = "old-" + std::to_string(i);
    ev.DeviceID = 7;
    // The first event is 120000 ms old and the second 5000 ms, so the oldest age must come from
    // the first.
    ev.ReceivedAt = UnixMillis(RealNow()) - (i == 0 ? 120000 : 5000);
    ev.Body = Bytes(fake::JsonEvent(i));
    // The events are stored for agent-0 while the credentials saved below belong to agent-1, which
    // makes both of them orphans.
    ASSERT_TRUE(st().EnqueueEvent("agent-0", 0, ev));
  }
  SaveCreds("t1");  // agent-1
  // Refusing each handshake keeps the agent without a session, so the queue stays as it was
  // filled.
  cloud.SetUpgradePolicy(
      [](const fake::UpgradeAttempt&) { return fake::UpgradeDecision::Refuse(503); });
  StartHealth();
  std::string body;
  const auto end = std::chrono::steady_clock::now() + 10s;
  do {
    body = Get("/metrics").body;
    // Both figures are awaited, since they appear once the agent has read them from the store.
    if (Sample(body, "edge_agent_events_orphaned") == 2 &&
        Sample(body, "edge_agent_event_queue_oldest_age_seconds") > 0) {
      break;
    }
    std::this_thread::sleep_for(20ms);
  } while (std::chrono::steady_clock::now() < end);
  // Orphaned events still count as queued: both figures are 2 for the same two events.
  EXPECT_EQ(Sample(body, "edge_agent_events_queued"), 2);
  EXPECT_GT(Sample(body, "edge_agent_events_queued_bytes"), 0);
  EXPECT_EQ(Sample(body, "edge_agent_events_orphaned"), 2);
  const double age = Sample(body, "edge_agent_event_queue_oldest_age_seconds");
  // The oldest event was 120 s old when stored. One second less allows for rounding, and the upper
  // bound leaves 80 s for a slow run.
  EXPECT_GE(age, 119);
  EXPECT_LT(age, 200);
}

TEST_F(HealthTest, OnlyGetAndHeadOfKnownPaths) {
  StartHealth();
  const Answer head = Request(healthPort_, "HEAD", "/healthz");
  EXPECT_EQ(head.status, 200);
  // The length is that of the body a GET would return, "ok\n" with 3 bytes, although none is sent.
  EXPECT_EQ(head.Header("Content-Length"), "3");
  EXPECT_EQ(head.body, "") << "HEAD has no body";
  const Answer headMetrics = Request(healthPort_, "HEAD", "/metrics");
  EXPECT_EQ(headMetrics.status, 200);
  // The length of a scrape changes from call to call, so a lower bound is enough.
  EXPECT_GT(std::stoi(headMetrics.Header("Content-Length")), 1000);
  EXPECT_EQ(headMetrics.body, "");
  for (const char* method : {"POST", "PUT", "DELETE", "OPTIONS"}) {
    // A known path with another method gives 405 and names the permitted ones in Allow; an unknown
    // path gives 404.
    const Answer a = Request(healthPort_, method, "/metrics");
    EXPECT_EQ(a.status, 405) << method;
    EXPECT_EQ(a.Header("Allow"), "GET, HEAD") << method;
  }
  EXPECT_EQ(Get("/").status, 404);
  EXPECT_EQ(Get("/metrics/extra").status, 404);
  // The path for device pushes belongs to the event listener and is not served on the health port.
  EXPECT_EQ(Get("/edge/isapi/event").status, 404);
  // The query string does not take part in choosing the path.
  EXPECT_EQ(Get("/healthz?verbose=1").status, 200);
}

TEST_F(HealthTest, ABadAddressLeavesTheAgentRunningWithoutTheEndpoint) {
  // The port is taken: the agent logs it and goes on with its work.
  boost::asio::io_context ioc;
  // The acceptor must live until the end of the test, since it is what keeps the port occupied.
  boost::asio::ip::tcp::acceptor taken(
      ioc, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  cfg.HealthListen = "127.0.0.1:" + std::to_string(taken.local_endpoint().port());
  StartListening();
  ASSERT_TRUE(log.waitFor("[状态] 健康检查端点未启动: listen tcp 127.0.0.1:"));
  auto dev = Device();
  // Even a refusal proves the point: the event listener answers. It is 403 because no
  // configuration was installed, so the device is unknown.
  EXPECT_EQ(dev->Push("/edge/isapi/event", fake::JsonEvent(1)).status, 403);
}

}  // namespace
}  // namespace edge::agent
