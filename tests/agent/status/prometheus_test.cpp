// The metrics endpoint as real monitoring sees it: promtool (Debian's prometheus package)
// checks a scrape of a running agent, and a real Prometheus server scrapes the agent on
// loopback while the test asks its HTTP API for the session and for the pushes counted.
// Skipped, with the reason, where the package is not installed.
#include <unistd.h>

#include <boost/json.hpp>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "agent/events/events_fixture.h"
#include "support/run_binary.h"

namespace edge::agent {
namespace {

// The program's path from $PATH, or "" when it is not there.
std::string FindProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path ? path : "/usr/bin:/bin");
  for (std::string d; std::getline(dirs, d, ':');) {
    const std::string p = (d.empty() ? "." : d) + "/" + name;
    if (::access(p.c_str(), X_OK) == 0) return p;
  }
  return "";
}

class PrometheusTest : public EventsTest {
 protected:
  void SetUp() override {
    EventsTest::SetUp();
    cfg.HealthListen = "127.0.0.1:0";
  }
  // Starts the agent in session with the cloud and learns the endpoint's port.
  void StartAgent() {
    SaveCreds("t1");
    InstallConfig();
    cloud.SetAutoReply(fake::AckEvents());
    StartListening();
    ASSERT_TRUE(log.waitFor("[状态] 健康检查端点 http://127.0.0.1:"));
    const std::string line = log.matching("[状态] 健康检查端点 http://127.0.0.1:").front();
    healthPort_ = static_cast<uint16_t>(std::stoi(line.substr(line.rfind(':') + 1)));
    ASSERT_TRUE(cloud.WaitForFrame("hello", 10s));
  }
  std::string Scrape() {
    fake::FakePusher c("127.0.0.1", healthPort_);
    auto r = c.Push("/metrics", "", {.method = "GET"});
    EXPECT_EQ(r.status, 200) << r.error;
    return r.body;
  }
  uint16_t healthPort_ = 0;
};

TEST_F(PrometheusTest, PromtoolChecksARealScrape) {
  const std::string promtool = FindProgram("promtool");
  if (promtool.empty()) GTEST_SKIP() << "promtool not found: install Debian's prometheus package";
  StartAgent();
  // Some of every kind of family: a push, a refusal, a commit.
  auto dev = Device();
  ASSERT_EQ(dev->Push("/edge/isapi/event", fake::JsonEvent(1)).status, 200);
  const std::string scrape = Scrape();
  const std::string file = (std::filesystem::path(cfg.DataDir) / "scrape.txt").string();
  std::ofstream(file) << scrape;
  auto r = testing::RunBinary("/bin/sh", {"-c", "\"$0\" check metrics < \"$1\"", promtool, file});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  // promtool names every problem it finds (lint), and finds none.
  EXPECT_EQ(r.out + r.err, "") << scrape;
}

// Asks the Prometheus HTTP API for an instant query; the first result's value, or nothing
// while there is no result.
std::optional<double> Query(uint16_t port, const std::string& expr) {
  fake::FakePusher c("127.0.0.1", port);
  std::string target = "/api/v1/query?query=";
  for (unsigned char ch : expr) {
    char hex[4];
    std::snprintf(hex, sizeof hex, "%%%02X", ch);
    target += std::isalnum(ch) || ch == '_' ? std::string(1, static_cast<char>(ch)) : hex;
  }
  auto r = c.Push(target, "", {.method = "GET", .timeout = 5s});
  if (r.status != 200) return std::nullopt;
  boost::system::error_code ec;
  auto v = boost::json::parse(r.body, ec);
  if (ec || !v.is_object()) return std::nullopt;
  const auto* data = v.as_object().if_contains("data");
  if (!data || !data->is_object()) return std::nullopt;
  const auto* result = data->as_object().if_contains("result");
  if (!result || !result->is_array() || result->as_array().empty()) return std::nullopt;
  const auto& first = result->as_array()[0];
  const auto* value = first.as_object().if_contains("value");
  if (!value || !value->is_array() || value->as_array().size() != 2) return std::nullopt;
  return std::stod(std::string(value->as_array()[1].as_string()));
}

// Waits (bounded) until the query's value satisfies ok; the last value seen.
std::optional<double> WaitQuery(uint16_t port, const std::string& expr,
                                const std::function<bool(double)>& ok,
                                std::chrono::seconds limit = 30s) {
  std::optional<double> last;
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    last = Query(port, expr);
    if (last && ok(*last)) return last;
    std::this_thread::sleep_for(200ms);
  }
  return last;
}

TEST_F(PrometheusTest, ARealServerScrapesTheAgent) {
  const std::string prometheus = FindProgram("prometheus");
  if (prometheus.empty()) {
    GTEST_SKIP() << "prometheus not found: install Debian's prometheus package";
  }
  StartAgent();
  const uint16_t promPort = FreePort();
  const std::string conf = (std::filesystem::path(cfg.DataDir) / "prometheus.yml").string();
  std::ofstream(conf) << "global:\n"
                         "  scrape_interval: 1s\n"
                         "  scrape_timeout: 1s\n"
                         "scrape_configs:\n"
                         "  - job_name: edge-agent\n"
                         "    static_configs:\n"
                         "      - targets: ['127.0.0.1:"
                      << healthPort_ << "']\n";
  testing::Process server(
      prometheus,
      {"--config.file=" + conf,
       "--storage.tsdb.path=" + (std::filesystem::path(cfg.DataDir) / "tsdb").string(),
       "--web.listen-address=127.0.0.1:" + std::to_string(promPort), "--log.level=error"});
  ASSERT_TRUE(server.started());

  auto up = WaitQuery(promPort, "edge_agent_session_up", [](double v) { return v == 1; });
  ASSERT_TRUE(up) << "Prometheus never scraped the agent";
  EXPECT_EQ(*up, 1);
  EXPECT_EQ(Query(promPort, "up{job=\"edge-agent\"}"), 1.0) << "the scrape itself succeeded";

  const std::string received = "sum(edge_agent_events_received_total)";
  auto before = WaitQuery(promPort, received, [](double) { return true; });
  ASSERT_TRUE(before);
  auto dev = Device();
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(dev->Push("/edge/isapi/event", fake::JsonEvent(i)).status, 200);
  }
  const double want = *before + 5;
  auto after = WaitQuery(promPort, received, [want](double v) { return v >= want; });
  ASSERT_TRUE(after);
  EXPECT_EQ(*after, want);
  auto queued = WaitQuery(promPort, "edge_agent_events_received_total{result=\"queued\"}",
                          [](double v) { return v >= 5; });
  EXPECT_EQ(queued, 5.0);
  server.Kill();
  server.Wait(10s);
}

}  // namespace
}  // namespace edge::agent
