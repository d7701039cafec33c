// At most once across a crash: the built `edge-agent run`, killed with SIGKILL while a
// device holds its request, answers the repeat after restart as "result_unknown" and
// never calls the device again.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "proto/frame.h"
#include "store/store.h"
#include "support/fake_cloud.h"
#include "support/fake_device.h"
#include "support/test_paths.h"
#include "support/text_file.h"

// Named, so that a unity build joining this file with another test file keeps their
// helpers apart.
namespace requests_kill {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using edge::testing::ReadAll;
using edge::testing::WaitForText;

// Starts the agent binary with its output in `out`. Everything the child needs is
// prepared before fork: between fork and exec it only calls async-signal-safe functions.
pid_t SpawnAgent(const fs::path& config, const fs::path& out) {
  const std::string bin = EDGE_AGENT_BINARY, cfg = config.string(), path = out.string();
  std::vector<char*> argv = {const_cast<char*>(bin.c_str()), const_cast<char*>("run"),
                             const_cast<char*>("-config"), const_cast<char*>(cfg.c_str()), nullptr};
  pid_t pid = fork();
  if (pid == 0) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    int null = open("/dev/null", O_RDONLY);
    dup2(null, 0);
    dup2(fd, 1);
    dup2(fd, 2);
    execv(argv[0], argv.data());
    _exit(127);
  }
  return pid;
}

void Kill(pid_t pid) {
  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
}

std::string RequestFrame(const std::string& session, uint64_t device) {
  edge::proto::HTTPRequest r;
  r.RequestID = "r-kill";
  r.OperationID = "op-kill";
  r.SessionID = session;
  r.ConfigVersion = 5;
  r.DeviceID = device;
  r.Method = "PUT";
  r.Path = "/ISAPI/AccessControl/RemoteControl/door/1";
  r.Body = std::string("<RemoteControlDoor><cmd>open</cmd></RemoteControlDoor>");
  r.DeadlineMs = edge::UnixMillis(edge::RealNow()) + 60000;
  return edge::proto::Encode(edge::proto::kTypeHTTPRequest, r).value();
}

TEST(RequestsAcrossACrash, KilledDuringTheDeviceCallTheRepeatIsResultUnknown) {
  edge::fake::FakeCloud cloud;
  edge::fake::FakeDevice dev;
  edge::fake::DeviceReply hold;
  hold.never_answer = true;  // the device has the request when the agent dies
  dev.SetReply(hold);

  const fs::path dir = fs::temp_directory_path() / ("agent-kill-" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "data");
  const fs::path config = dir / "config.json", out = dir / "agent.out";
  edge::config::Config cfg = edge::config::Default();
  cfg.ServerURL = cloud.url();
  cfg.DataDir = (dir / "data").string();
  cfg.EventListen = "127.0.0.1:0";
  cfg.AdvertiseIP = "127.0.0.1";
  cfg.AllowInsecureServer = true;
  ASSERT_TRUE(edge::config::Save(config.string(), cfg));
  {
    // Enrolled, with the device mapping already pushed in an earlier run.
    auto st = edge::store::Open((dir / "data" / "state.db").string());
    ASSERT_TRUE(st) << st.error().message();
    edge::store::Credentials c;
    c.ServerURL = cfg.ServerURL;
    c.AgentKey = "agent-kill";
    c.Token = "tok";
    c.CredVersion = 1;
    ASSERT_TRUE((*st)->SaveCredentials(c));
    edge::proto::Config pushed;
    pushed.ConfigVersion = 5;
    pushed.State = "active";
    pushed.Devices = {{1, dev.ip(), dev.port()}};
    ASSERT_TRUE((*st)->SaveConfig(pushed));
    ASSERT_TRUE((*st)->Close());
  }

  pid_t agent = SpawnAgent(config, out);
  auto hello = cloud.WaitForFrame("hello", 30s);
  ASSERT_TRUE(hello) << ReadAll(out);
  auto first = cloud.Connection(hello->connection);
  ASSERT_TRUE(first);
  ASSERT_TRUE(cloud.SendText(RequestFrame(first->session_id, 1)));
  ASSERT_TRUE(dev.WaitForRequests(1, 30s)) << ReadAll(out);
  Kill(agent);

  {
    // On disk the request is still "executing".
    auto st = edge::store::Open((dir / "data" / "state.db").string());
    ASSERT_TRUE(st) << st.error().message();
    auto e = (*st)->ExecGet("r-kill");
    ASSERT_TRUE(e && *e);
    EXPECT_EQ((*e)->State, "executing");
    ASSERT_TRUE((*st)->Close());
  }

  const size_t from = cloud.frame_count();
  agent = SpawnAgent(config, out);
  EXPECT_TRUE(WaitForText(out, "[恢复] 请求 r-kill(操作 op-kill,设备 1)执行中断,记为结果未知", 30s))
      << ReadAll(out);
  auto hello2 = cloud.WaitForFrame("hello", 30s, from);
  ASSERT_TRUE(hello2) << ReadAll(out);
  auto second = cloud.Connection(hello2->connection);
  ASSERT_TRUE(second);
  ASSERT_NE(second->session_id, first->session_id);
  const size_t sent = cloud.frame_count();
  ASSERT_TRUE(cloud.SendText(RequestFrame(second->session_id, 1)));
  auto replies = cloud.WaitForFrames(
      [&](const edge::fake::Frame& f) { return f.index >= sent && f.type == "http_response"; }, 1,
      30s);
  ASSERT_EQ(replies.size(), 1u) << ReadAll(out);
  const auto& reply = replies[0];
  EXPECT_EQ(reply.DataString("request_id"), "r-kill");
  EXPECT_EQ(reply.DataString("session_id"), second->session_id);
  EXPECT_EQ(reply.DataString("error_kind"), "result_unknown");
  EXPECT_EQ(reply.DataString("error_message"), "request previously unknown");
  EXPECT_EQ(reply.data.find("not_sent"), std::string::npos) << reply.data;
  // The device saw the request once.
  EXPECT_EQ(dev.Requests().size(), 1u);
  Kill(agent);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace requests_kill
