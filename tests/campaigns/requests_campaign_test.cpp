// At most once across many crashes: the cloud sends streams of requests, some carrying
// an id it sent before (in this run or an earlier one); the agent is killed with SIGKILL
// at a random moment while devices hold some of them, restarted, killed again. No
// request id ever reaches a device twice, and every repeat of a request a device has
// already seen is answered from the journal (the recorded answer) or "result_unknown".
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "base/base64.h"
#include "campaign.h"
#include "proto/frame.h"
#include "support/fake_cloud.h"
#include "support/fake_device.h"

namespace edge::campaign {
namespace {

std::string RequestBody(const std::string& id) {
  return "<RemoteControlDoor><cmd>open</cmd><id>" + id + "</id></RemoteControlDoor>";
}

// The request id a device request carries in its body ("" when none).
std::string IdOf(const std::string& body) {
  const size_t a = body.find("<id>"), b = body.find("</id>");
  if (a == std::string::npos || b == std::string::npos || b < a) return "";
  return body.substr(a + 4, b - a - 4);
}

std::string RequestFrame(const std::string& id, const std::string& session) {
  proto::HTTPRequest r;
  r.RequestID = id;
  r.OperationID = "op-" + id;
  r.SessionID = session;
  r.ConfigVersion = kConfigVersion;
  r.DeviceID = 1;
  r.Method = "PUT";
  r.Path = "/ISAPI/AccessControl/RemoteControl/door/1";
  r.Body = RequestBody(id);
  r.DeadlineMs = UnixMillis(RealNow()) + 60000;
  return proto::Encode(proto::kTypeHTTPRequest, r).value();
}

std::map<std::string, int> CountsById(const fake::FakeDevice& dev) {
  std::map<std::string, int> n;
  for (const auto& r : dev.Requests()) ++n[IdOf(r.body)];
  return n;
}

TEST(RequestsKillCampaign, NoRequestReachesADeviceTwice) {
  const int kills = Kills();
  auto rng = Rng("requests");
  fake::FakeCloud cloud;
  fake::FakeDevice dev;
  std::mutex mu;
  std::uniform_int_distribution<int> device_delay(0, 150);
  std::mt19937 device_rng(rng());
  dev.SetHandler([&](const fake::DeviceRequest& r) {
    fake::DeviceReply reply = fake::DeviceReply::Ok("<ok>" + IdOf(r.body) + "</ok>");
    std::lock_guard lock(mu);
    reply.delay = std::chrono::milliseconds(device_delay(device_rng));
    return reply;
  });
  AgentDir d("campaign-requests", cloud.url(), 0);
  d.cfg.EventListen = "127.0.0.1:0";
  ASSERT_TRUE(d.Prepare({{1, dev.ip(), dev.port()}}));

  std::vector<std::string> sent_ids;  // every id sent so far, once each
  int64_t next_id = 1, requests = 0, repeats = 0, answers = 0;
  int64_t repeats_after_restart = 0, from_journal = 0, unknown = 0;
  std::vector<std::string> bad;  // repeats answered otherwise

  for (int round = 0; round < kills; ++round) {
    const auto seen_before = CountsById(dev);
    const size_t from = cloud.frame_count();
    AgentProcess agent(d);
    ASSERT_TRUE(agent.started());
    auto hello = cloud.WaitForFrame("hello", 30s, from);
    ASSERT_TRUE(hello) << Tail(d.out);
    auto conn = cloud.Connection(hello->connection);
    ASSERT_TRUE(conn);
    ASSERT_FALSE(conn->session_id.empty());

    std::set<std::string> this_round;
    std::uniform_int_distribution<int> pause(0, 40), coin(0, 99), count(4, 10);
    const int n = count(rng);
    for (int i = 0; i < n; ++i) {
      std::string id;
      if (!sent_ids.empty() && coin(rng) < 35) {
        std::uniform_int_distribution<size_t> pick(0, sent_ids.size() - 1);
        id = sent_ids[pick(rng)];
        ++repeats;
      } else {
        id = "r-" + std::to_string(next_id++);
        sent_ids.push_back(id);
      }
      this_round.insert(id);
      ASSERT_TRUE(cloud.SendText(RequestFrame(id, conn->session_id), hello->connection));
      ++requests;
      std::this_thread::sleep_for(std::chrono::milliseconds(pause(rng)));
    }
    std::uniform_int_distribution<int> at(0, 400);
    std::this_thread::sleep_for(std::chrono::milliseconds(at(rng)));
    ASSERT_TRUE(agent.alive()) << "the agent ended by itself, status " << agent.exit_status()
                               << "\n"
                               << Tail(d.out);
    agent.Kill();

    for (const auto& f : cloud.Frames(hello->connection)) {
      if (f.type != "http_response") continue;
      ++answers;
      const std::string id = f.DataString("request_id");
      EXPECT_TRUE(this_round.contains(id)) << f.data;
      EXPECT_EQ(f.DataString("session_id"), conn->session_id);
      auto it = seen_before.find(id);
      if (it == seen_before.end()) continue;  // its first call was in this run
      ++repeats_after_restart;
      const std::string kind = f.DataString("error_kind");
      if (kind == "result_unknown") {
        ++unknown;
      } else if (kind.empty() && f.DataInt("status") == 200 &&
                 Base64Decode(f.DataString("body")).value_or("") == "<ok>" + id + "</ok>") {
        ++from_journal;
      } else {
        bad.push_back(f.data);
      }
    }
  }

  int64_t double_executions = 0;
  for (const auto& [id, n] : CountsById(dev)) {
    if (id.empty()) continue;  // not one of the campaign's requests (a probe)
    EXPECT_LE(n, 1) << "request " << id << " reached the device " << n << " times";
    if (n > 1) ++double_executions;
  }
  std::printf(
      "[campaign] requests: kills %d, requests %lld (repeats %lld), answers %lld, device calls "
      "%zu, double executions %lld, repeats after a restart %lld: from the journal %lld, "
      "result_unknown %lld, otherwise %zu\n",
      kills, static_cast<long long>(requests), static_cast<long long>(repeats),
      static_cast<long long>(answers), dev.Requests().size(),
      static_cast<long long>(double_executions), static_cast<long long>(repeats_after_restart),
      static_cast<long long>(from_journal), static_cast<long long>(unknown), bad.size());
  EXPECT_EQ(double_executions, 0);
  EXPECT_TRUE(bad.empty()) << "first: " << bad.front();
  // The campaign did something: devices were called and repeats came after restarts.
  EXPECT_GT(dev.Requests().size(), 0u);
  if (kills >= 4) {
    EXPECT_GT(repeats_after_restart, 0);
  }
}

}  // namespace
}  // namespace edge::campaign
