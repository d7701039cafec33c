// Kills during `activate`: the enrollment exchange, then the credentials replaced, the
// pushed configuration of an earlier identity deleted and a suspension lifted, each its
// own transaction. The `activate` process is killed with SIGKILL at a random moment,
// before, during or after the exchange, again and again, alternating a new identity and
// the same one. Each time the state database opens and verifies, holds either the old
// credentials untouched or the new ones whole, and `run` starts on it and connects with
// the token it holds.
#include <map>
#include <mutex>

#include "base/json.h"
#include "campaign.h"
#include "proto/messages.h"
#include "support/fake_cloud.h"
#include "support/test_paths.h"

namespace edge::campaign {
namespace {

// `edge-agent activate -code CODE -config PATH`, output appended to `out`.
class ActivateProcess {
 public:
  ActivateProcess(const AgentDir& d, const std::string& code) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, d.out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    std::string bin = EDGE_AGENT_BINARY, cmd = "activate", cflag = "-code", c = code,
                flag = "-config", path = d.config.string();
    char* argv[] = {bin.data(),  cmd.data(),  cflag.data(), c.data(),
                    flag.data(), path.data(), nullptr};
    if (posix_spawn(&pid_, bin.c_str(), &fa, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~ActivateProcess() { Kill(); }
  ActivateProcess(const ActivateProcess&) = delete;
  ActivateProcess& operator=(const ActivateProcess&) = delete;
  bool started() const { return pid_ > 0; }
  // Waits up to `limit` for the process to end by itself; false when it is still running.
  bool WaitExit(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (pid_ > 0 && std::chrono::steady_clock::now() < end) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        finished_ = WIFEXITED(status) && WEXITSTATUS(status) == 0;
        pid_ = -1;
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return pid_ <= 0;
  }
  // SIGKILL (unless it has ended) and reap; true when it had ended by itself with status 0.
  bool Kill() {
    if (pid_ <= 0) return finished_;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) != pid_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
    finished_ = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    pid_ = -1;
    return finished_;
  }

 private:
  pid_t pid_ = -1;
  bool finished_ = false;
};

struct State {
  std::optional<store::Credentials> creds;
  bool config = false, suspended = false;
};

::testing::AssertionResult ReadState(const AgentDir& d, State& s) {
  auto st = store::Open(d.db.string());
  if (!st) return ::testing::AssertionFailure() << st.error().message();
  auto verified = (*st)->Verify();
  if (!verified) return ::testing::AssertionFailure() << verified.error().message();
  auto c = (*st)->Credentials();
  if (!c) return ::testing::AssertionFailure() << c.error().message();
  auto pc = (*st)->Config();
  if (!pc) return ::testing::AssertionFailure() << pc.error().message();
  auto sp = (*st)->Suspension();
  if (!sp) return ::testing::AssertionFailure() << sp.error().message();
  s.creds = *c;
  s.config = pc->has_value();
  s.suspended = sp->has_value();
  if (auto r = (*st)->Close(); !r) return ::testing::AssertionFailure() << r.error().message();
  return ::testing::AssertionSuccess();
}

// Before each enrollment: a pushed configuration and a suspension stored, so that every
// step of the enrollment has something to change.
::testing::AssertionResult Arm(const AgentDir& d) {
  auto st = store::Open(d.db.string());
  if (!st) return ::testing::AssertionFailure() << st.error().message();
  proto::Config pc;
  pc.ConfigVersion = kConfigVersion;
  pc.State = "active";
  pc.Devices = {{1, "127.0.0.1", 1000}};
  if (auto r = (*st)->SaveConfig(pc); !r)
    return ::testing::AssertionFailure() << r.error().message();
  if (auto r = (*st)->Suspend("auth_failed", RealNow()); !r)
    return ::testing::AssertionFailure() << r.error().message();
  if (auto r = (*st)->Close(); !r) return ::testing::AssertionFailure() << r.error().message();
  return ::testing::AssertionSuccess();
}

bool Same(const store::Credentials& a, const store::Credentials& b) {
  return a.ServerURL == b.ServerURL && a.AgentKey == b.AgentKey && a.Token == b.Token &&
         a.CredVersion == b.CredVersion && a.NotAfter == b.NotAfter && a.PrevToken == b.PrevToken &&
         a.PrevCredVersion == b.PrevCredVersion;
}

TEST(ActivateKillCampaign, AKillDuringActivateLeavesAStateTheNextStartCanUse) {
  const int kills = Kills();
  auto rng = Rng("activate");
  fake::FakeCloud cloud;
  std::mutex mu;
  proto::ActivateResponse next;  // what the cloud hands out to the next enrollment
  std::map<std::string, std::string> issued = {{"tok", kAgentKey}};  // token -> agent key
  cloud.SetActivateHandler([&](const fake::HttpExchange&) {
    std::lock_guard lock(mu);
    fake::HttpReply r;
    r.body = json::Marshal(next).value();
    return r;
  });
  cloud.SetUpgradePolicy([&](const fake::UpgradeAttempt& a) {
    std::lock_guard lock(mu);
    auto it = issued.find(a.Token());
    if (it != issued.end() && it->second == a.AgentKey()) return fake::UpgradeDecision::Accept();
    return fake::UpgradeDecision::Refuse(401);
  });
  AgentDir d("campaign-activate", cloud.url(), 0);
  d.cfg.EventListen = "127.0.0.1:0";
  ASSERT_TRUE(d.Prepare({{1, "127.0.0.1", 1000}}));

  int64_t untouched = 0, replaced = 0, completed = 0, config_left = 0, suspension_left = 0;
  int64_t starts = 0;
  std::string key = kAgentKey;
  for (int round = 0; round < kills; ++round) {
    ASSERT_TRUE(Arm(d));
    State before;
    ASSERT_TRUE(ReadState(d, before));
    ASSERT_TRUE(before.creds);
    // Every other enrollment is under a new identity, which deletes the configuration.
    const bool new_identity = round % 2 == 0;
    store::Credentials want;
    {
      std::lock_guard lock(mu);
      if (new_identity) key = "agent-" + std::to_string(round);
      next.AgentKey = key;
      next.Token = "tok-" + std::to_string(round);
      next.CredVersion = round + 2;
      next.NotAfter = 1900000000000 + round;
      issued[next.Token] = key;
      want.ServerURL = d.cfg.ServerURL;
      want.AgentKey = next.AgentKey;
      want.Token = next.Token;
      want.CredVersion = next.CredVersion;
      want.NotAfter = next.NotAfter;
    }

    const size_t asked = cloud.ActivateRequests().size();
    ActivateProcess p(d, " code-" + std::to_string(round) + "\n");
    ASSERT_TRUE(p.started());
    std::uniform_int_distribution<int> coin(0, 2);
    if (round % 4 == 1) {
      // Every fourth kill at once, every fourth enrollment left to finish, so that both
      // ends are covered however slow the machine is.
    } else if (round % 4 == 3) {
      ASSERT_TRUE(p.WaitExit(30s)) << "activate did not finish" << Tail(d.out);
    } else if (coin(rng) == 0) {
      // Anywhere from the start to the exchange.
      std::this_thread::sleep_for(
          std::chrono::microseconds(std::uniform_int_distribution<int>(0, 20000)(rng)));
    } else {
      // Around the writes that follow the reply.
      ASSERT_TRUE(cloud.WaitForActivateRequests(asked + 1, 30s)) << Tail(d.out);
      std::this_thread::sleep_for(
          std::chrono::microseconds(std::uniform_int_distribution<int>(0, 3000)(rng)));
    }
    const bool finished = p.Kill();

    State after;
    ASSERT_TRUE(ReadState(d, after)) << "after kill " << round;
    ASSERT_TRUE(after.creds) << "no credentials after kill " << round;
    if (Same(*after.creds, *before.creds)) {
      // Nothing written: the rest is as it was.
      ++untouched;
      EXPECT_FALSE(finished) << "activate succeeded and kept the old credentials";
      EXPECT_TRUE(after.config);
      EXPECT_TRUE(after.suspended);
    } else {
      ASSERT_TRUE(Same(*after.creds, want))
          << "credentials neither the old nor the new ones after kill " << round << ": "
          << after.creds->AgentKey << "/" << after.creds->Token;
      ++replaced;
      if (finished) {
        ++completed;
        EXPECT_EQ(after.config, !new_identity) << "round " << round;
        EXPECT_FALSE(after.suspended) << "round " << round;
      }
      // A configuration deleted only for a new identity; steps not reached leave theirs.
      if (!new_identity) {
        EXPECT_TRUE(after.config) << "round " << round;
      }
      if (after.config && new_identity) ++config_left;
      if (after.suspended) ++suspension_left;
    }
    key = after.creds->AgentKey;

    // The next start connects with what is stored.
    const size_t from = cloud.frame_count();
    const size_t attempts = cloud.Attempts().size();
    AgentProcess agent(d);
    ASSERT_TRUE(agent.started());
    auto hello = cloud.WaitForFrame("hello", 30s, from);
    ASSERT_TRUE(hello) << "no session after kill " << round << "\n" << Tail(d.out);
    auto all = cloud.Attempts();
    ASSERT_GT(all.size(), attempts);
    auto conn = cloud.Connection(hello->connection);
    ASSERT_TRUE(conn);
    ASSERT_LT(conn->attempt, all.size());
    EXPECT_EQ(all[conn->attempt].Token(), after.creds->Token);
    EXPECT_EQ(all[conn->attempt].AgentKey(), after.creds->AgentKey);
    ++starts;
    agent.Kill();
  }
  std::printf(
      "[campaign] activate: rounds %d (every fourth left to finish, the rest killed), old "
      "credentials untouched %lld, replaced %lld (activate "
      "had finished %lld), killed before the configuration was deleted %lld, before the "
      "suspension was lifted %lld, starts that connected %lld, unusable states 0\n",
      kills, static_cast<long long>(untouched), static_cast<long long>(replaced),
      static_cast<long long>(completed), static_cast<long long>(config_left),
      static_cast<long long>(suspension_left), static_cast<long long>(starts));
  EXPECT_EQ(starts, kills);
  // The kills fell on both sides of the credentials write.
  if (kills >= 4) {
    EXPECT_GT(untouched, 0);
    EXPECT_GT(completed, 0);
  }
}

}  // namespace
}  // namespace edge::campaign
