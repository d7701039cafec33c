// The built `edge-agent run` answers a push 200 only once the event is on disk: killed
// with SIGKILL right after each 200, it loses nothing.
#include <fcntl.h>
#include <gtest/gtest.h>
#ifndef _WIN32
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "agent/events/events_fixture.h"
#include "config/config.h"
#include "store/store.h"
#include "support/fake_cloud.h"
#include "support/fake_pusher.h"
#include "support/test_paths.h"

// Runs the real agent binary as a child process against a data directory prepared through the
// store API. The setup store is closed before the first launch, then each round starts the agent,
// pushes one multipart event and kills the process as soon as the answer is in. The rounds share
// one directory, so a later launch has to open the database as the previous kill left it. Once the
// last child is gone, the test opens the database itself and compares the queue with the bodies it
// pushed.
extern char** environ;

namespace edge::agent {
namespace {

namespace fs = std::filesystem;

// Kills and reaps the child on every way out of the test.
struct Child {
  pid_t pid = -1;
  ~Child() { Kill(); }
  void Kill() {
    // The guard also makes a second call harmless. It matters because kill() with -1 signals every
    // process the user may signal, and with 0 the whole process group.
    if (pid <= 0) return;
    kill(pid, SIGKILL);
    int status = 0;
    // Blocks until the child has exited, so the next round finds the port and the database file
    // released.
    waitpid(pid, &status, 0);
    pid = -1;
  }
};

// Starts the binary with its output in `out`; no fork of this (threaded) process.
pid_t SpawnAgent(const fs::path& config, const fs::path& out) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  // Comes after the open of descriptor 1, so stderr shares the same file. O_APPEND keeps the
  // output of earlier rounds.
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  std::string bin = EDGE_AGENT_BINARY, run = "run", flag = "-config", path = config.string();
  char* argv[] = {bin.data(), run.data(), flag.data(), path.data(), nullptr};
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, bin.c_str(), &fa, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  return rc == 0 ? pid : -1;
}

TEST(IntakeDurability, AKillRightAfterThe200LosesNothing) {
  fake::FakeCloud cloud;
  // With the cloud connection refused nothing is uploaded, so the events are still queued at the
  // end.
  cloud.SetUpgradePolicy(
      [](const fake::UpgradeAttempt&) { return fake::UpgradeDecision::Refuse(503); });
  const fs::path dir = fs::temp_directory_path() / ("intake-kill-" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "data");
  const uint16_t port = FreePort();
  config::Config cfg = config::Default();
  cfg.ServerURL = cloud.url();
  cfg.DataDir = (dir / "data").string();
  cfg.EventListen = "127.0.0.1:" + std::to_string(port);
  cfg.AdvertiseIP = "127.0.0.1";
  cfg.AllowInsecureServer = true;
  auto saved = config::Save((dir / "config.json").string(), cfg);
  ASSERT_TRUE(saved) << saved.error().message();
  const std::string db = (dir / "data" / "state.db").string();
  {
    auto st = store::Open(db);
    ASSERT_TRUE(st) << st.error().message();
    store::Credentials c;
    c.ServerURL = cfg.ServerURL;
    c.AgentKey = "agent-kill";
    c.Token = "t";
    ASSERT_TRUE((*st)->SaveCredentials(c));
    proto::Config pc;
    pc.ConfigVersion = 2;
    pc.State = "active";
    pc.Devices = {{7, "127.0.0.1", 80}};
    ASSERT_TRUE((*st)->SaveConfig(pc));
    // The child opens the same file, so the setup connection ends here, before the first launch.
    ASSERT_TRUE((*st)->Close());
  }
  constexpr int kRounds = 3;
  std::vector<std::string> bodies;
  for (int round = 0; round < kRounds; ++round) {
    Child agent;
    agent.pid = SpawnAgent(dir / "config.json", dir / "agent.out");
    ASSERT_GT(agent.pid, 0);
    fake::FakePusher dev("127.0.0.1", port);
    auto end = std::chrono::steady_clock::now() + 20s;
    while (!dev.Connect() && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(20ms);
    }
    auto pic = fake::MultipartEvent(fake::JsonEvent(round), {fake::FakeJpeg(200000, round)});
    fake::PushOptions o;
    o.content_type = pic.content_type;
    auto r = dev.Push("/edge/isapi/event", pic.body, o);
    // Stands before the assertions so that the agent gets as little time as possible to finish any
    // work it had put off.
    agent.Kill();  // at once after the answer
    ASSERT_TRUE(r.ok) << r.error;
    ASSERT_EQ(r.status, 200) << r.body;
    bodies.push_back(pic.body);
  }
  auto st = store::Open(db);
  ASSERT_TRUE(st) << st.error().message();
  auto q = (*st)->PeekEvents("agent-kill", 100);
  ASSERT_TRUE(q);
  // Equal sizes rule out duplicates as well as losses, and keep q->at(i) in range below.
  ASSERT_EQ(q->size(), bodies.size());
  for (size_t i = 0; i < bodies.size(); ++i) EXPECT_EQ(std::string(q->at(i).Event.Body), bodies[i]);
  EXPECT_TRUE((*st)->Verify());
  (void)(*st)->Close();
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace
}  // namespace edge::agent
#endif  // _WIN32
