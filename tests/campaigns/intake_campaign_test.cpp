// Intake under load across many crashes: devices push events (some with pictures) while
// the uploader sends them and the cloud acknowledges them; the agent is killed with
// SIGKILL at a random moment, restarted, killed again. Every event that was answered 200
// is afterwards either still queued in state.db or was acknowledged by the cloud.
#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "base/base64.h"
#include "campaign.h"
#include "support/fake_cloud.h"
#include "support/fake_pusher.h"

namespace edge::campaign {
namespace {

TEST(IntakeKillCampaign, EveryEventAnswered200IsQueuedOrAcknowledged) {
  const int kills = Kills();
  auto rng = Rng("intake");
  fake::FakeCloud cloud;
  cloud.SetAutoReply(fake::AckEvents());
  const uint16_t port = FreePort();
  AgentDir d("campaign-intake", cloud.url(), port);
  ASSERT_TRUE(d.Prepare({{7, "127.0.0.1", 80}}));

  std::mutex mu;
  std::set<int64_t> answered;  // serials answered 200
  std::atomic<int64_t> next_serial{1};
  int64_t refused = 0, failed = 0;  // answers other than 200, pushes cut by the kill
  constexpr int kPushers = 3;

  for (int round = 0; round < kills; ++round) {
    AgentProcess agent(d);
    ASSERT_TRUE(agent.started());
    {
      // Wait until the listener takes connections.
      fake::FakePusher probe("127.0.0.1", port);
      const auto end = std::chrono::steady_clock::now() + 30s;
      while (!probe.Connect()) {
        ASSERT_TRUE(agent.alive()) << Tail(d.out);
        ASSERT_LT(std::chrono::steady_clock::now(), end) << Tail(d.out);
        std::this_thread::sleep_for(10ms);
      }
    }
    std::atomic<bool> stop{false};
    std::vector<std::thread> pushers;
    for (int p = 0; p < kPushers; ++p) {
      const bool pictures = p == 0;
      pushers.emplace_back([&, pictures, p] {
        fake::FakePusher dev("127.0.0.1", port);
        while (!stop.load()) {
          const int64_t serial = next_serial.fetch_add(1);
          fake::PushOptions o;
          o.timeout = 10s;
          std::string body;
          if (pictures) {
            auto m = fake::MultipartEvent(fake::JsonEvent(static_cast<int>(serial)),
                                          {fake::FakeJpeg(60000, static_cast<uint8_t>(serial))});
            o.content_type = m.content_type;
            body = std::move(m.body);
          } else {
            o.content_type = "application/json";
            body = fake::JsonEvent(static_cast<int>(serial), p == 1 ? 2000 : 0);
          }
          auto r = dev.Push("/edge/isapi/event", body, o);
          std::lock_guard lock(mu);
          if (!r.ok) {
            ++failed;
            break;  // the agent is gone
          }
          if (r.status == 200) {
            answered.insert(serial);
          } else {
            ++refused;
          }
        }
      });
    }
    std::uniform_int_distribution<int> at(0, 600);
    std::this_thread::sleep_for(std::chrono::milliseconds(at(rng)));
    ASSERT_TRUE(agent.alive()) << "the agent ended by itself, status " << agent.exit_status()
                               << "\n"
                               << Tail(d.out);
    agent.Kill();
    stop = true;
    for (auto& t : pushers) t.join();
  }

  // What the cloud received (and acknowledged: AckEvents answers every event frame).
  std::set<int64_t> acknowledged;
  for (const auto& f : cloud.Frames()) {
    if (f.type != "event") continue;
    auto body = Base64Decode(f.DataString("body"));
    ASSERT_TRUE(body) << f.data;
    acknowledged.insert(SerialOf(*body));
  }
  std::set<int64_t> queued;
  auto st = store::Open(d.db.string());
  ASSERT_TRUE(st) << st.error().message();
  auto q = (*st)->PeekEvents(kAgentKey, 1000000);
  ASSERT_TRUE(q) << q.error().message();
  for (const auto& e : *q) queued.insert(SerialOf(std::string(e.Event.Body)));
  auto verified = (*st)->Verify();
  EXPECT_TRUE(verified) << verified.error().message();
  ASSERT_TRUE((*st)->Close());

  std::vector<int64_t> lost;
  for (int64_t s : answered) {
    if (!queued.contains(s) && !acknowledged.contains(s)) lost.push_back(s);
  }
  std::printf(
      "[campaign] intake: kills %d, events answered 200 %zu, other answers %lld, pushes cut by "
      "a kill %lld, acknowledged by the cloud %zu, still queued %zu, events lost %zu\n",
      kills, answered.size(), static_cast<long long>(refused), static_cast<long long>(failed),
      acknowledged.size(), queued.size(), lost.size());
  EXPECT_TRUE(lost.empty()) << "first lost serial " << lost.front();
  // The campaign did something: events went in and reached the cloud.
  EXPECT_GT(answered.size(), static_cast<size_t>(kills));
  EXPECT_FALSE(acknowledged.empty());
}

}  // namespace
}  // namespace edge::campaign
