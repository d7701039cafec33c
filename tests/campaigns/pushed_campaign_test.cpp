// Kills during a token rotation and a configuration push: the cloud sends a new token and
// a new device mapping, and the agent is killed with SIGKILL at a random moment within
// three milliseconds, again and again. Each next start connects with a token the cloud
// accepts (the newest, or the last acknowledged one, as the cloud keeps both), never with
// one older than the last it acknowledged, and says hello with a configuration version it
// was pushed, never older than the last it acknowledged.
#include <map>
#include <mutex>
#include <set>

#include "campaign.h"
#include "proto/frame.h"
#include "support/fake_cloud.h"

namespace edge::campaign {
namespace {

TEST(PushedKillCampaign, AKillDuringRotationOrConfigurationLeavesAUsableState) {
  const int kills = Kills();
  auto rng = Rng("pushed");
  fake::FakeCloud cloud;
  std::mutex mu;
  std::map<std::string, int64_t> issued = {{"tok", 1}};  // token -> credential version
  // The cloud takes the newest token it issued and the last one the agent confirmed, by
  // an acknowledgement or by connecting with it (until then the agent may hold either).
  std::string current = "tok", acked_token = "tok";
  cloud.SetUpgradePolicy([&](const fake::UpgradeAttempt& a) {
    std::lock_guard lock(mu);
    const std::string t = a.Token();
    if (t == current) acked_token = t;  // a connection with it confirms it as well
    if (t == current || t == acked_token) return fake::UpgradeDecision::Accept();
    return fake::UpgradeDecision::Refuse(401);
  });
  AgentDir d("campaign-pushed", cloud.url(), 0);
  d.cfg.EventListen = "127.0.0.1:0";
  ASSERT_TRUE(d.Prepare({{1, "127.0.0.1", 1000}}));

  std::set<int64_t> pushed_versions = {kConfigVersion};
  int64_t acked_cred = 1, acked_config = kConfigVersion;
  int64_t rotations = 0, configs = 0, rotate_acks = 0, config_acks = 0, fallbacks = 0;
  for (int round = 0; round < kills; ++round) {
    const size_t from = cloud.frame_count();
    AgentProcess agent(d);
    ASSERT_TRUE(agent.started());
    auto hello = cloud.WaitForFrame("hello", 30s, from);
    ASSERT_TRUE(hello) << "no session after kill " << round << "\n" << Tail(d.out);
    auto conn = cloud.Connection(hello->connection);
    ASSERT_TRUE(conn);
    const auto attempts = cloud.Attempts();
    ASSERT_LT(conn->attempt, attempts.size());
    const std::string token = attempts[conn->attempt].Token();
    {
      std::lock_guard lock(mu);
      ASSERT_TRUE(issued.contains(token)) << token;
      EXPECT_GE(issued[token], acked_cred) << "connected with a token older than the acknowledged";
      if (token != current) ++fallbacks;
    }
    const int64_t hello_version = hello->DataInt("config_version");
    EXPECT_TRUE(pushed_versions.contains(hello_version)) << hello->data;
    EXPECT_GE(hello_version, acked_config) << hello->data;

    // A rotation and a configuration, in either order, then the kill.
    proto::RotateCredential rc;
    rc.Token = "tok-" + std::to_string(round);
    rc.CredVersion = round + 2;
    rc.NotAfter = UnixMillis(RealNow()) + 30LL * 24 * 3600 * 1000;
    proto::Config pc;
    pc.ConfigVersion = kConfigVersion + 1 + round;
    pc.State = "active";
    pc.Devices = {{1, "127.0.0.1", 1001 + round}};
    {
      std::lock_guard lock(mu);
      issued[rc.Token] = rc.CredVersion;
      current = rc.Token;
    }
    pushed_versions.insert(pc.ConfigVersion);
    const std::string rotate = proto::Encode(proto::kTypeRotateCredential, rc).value();
    const std::string config = proto::Encode(proto::kTypeConfig, pc).value();
    std::uniform_int_distribution<int> coin(0, 1), at(0, 3000);
    const bool rotate_first = coin(rng) == 1;
    ASSERT_TRUE(cloud.SendText(rotate_first ? rotate : config, hello->connection));
    // After a rotation the agent ends the session to reconnect with the new token: the
    // second frame may find the connection closing.
    (void)cloud.SendText(rotate_first ? config : rotate, hello->connection);
    ++rotations;
    ++configs;
    if (round % 4 == 3) {
      // Every fourth kill comes right after the first acknowledgement, so that both sides
      // of it are covered however slow the machine is.
      (void)cloud.WaitForFrames(
          [&](const fake::Frame& f) {
            return f.index >= from && (f.type == "rotate_ack" || f.type == "config_ack");
          },
          1, 10s);
    } else {
      std::this_thread::sleep_for(std::chrono::microseconds(at(rng)));
    }
    ASSERT_TRUE(agent.alive()) << "the agent ended by itself, status " << agent.exit_status()
                               << "\n"
                               << Tail(d.out);
    agent.Kill();

    for (const auto& f : cloud.Frames()) {
      if (f.index < from) continue;
      if (f.type == "rotate_ack" && f.DataInt("cred_version") == rc.CredVersion) {
        acked_cred = rc.CredVersion;
        std::lock_guard lock(mu);
        acked_token = rc.Token;
        ++rotate_acks;
      }
      if (f.type == "config_ack" && f.DataInt("config_version") == pc.ConfigVersion) {
        acked_config = pc.ConfigVersion;
        ++config_acks;
      }
    }
  }
  std::printf(
      "[campaign] pushed: kills %d, rotations %lld (acknowledged %lld), configurations %lld "
      "(acknowledged %lld), starts on an older token than the newest %lld, unusable starts 0\n",
      kills, static_cast<long long>(rotations), static_cast<long long>(rotate_acks),
      static_cast<long long>(configs), static_cast<long long>(config_acks),
      static_cast<long long>(fallbacks));
  // The kills fell on both sides of the acknowledgements.
  if (kills >= 4) {
    EXPECT_GT(rotate_acks + config_acks, 0);
  }
}

}  // namespace
}  // namespace edge::campaign
