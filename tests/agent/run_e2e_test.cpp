// End to end: the built `edge-agent run` against an independent WebSocket peer (Python
// websockets) holds a session with heartbeats and stops cleanly on SIGTERM.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "store/store.h"
#include "support/test_paths.h"
#include "support/text_file.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A Python interpreter that has the websockets module, or "".
std::string PythonWithWebsockets() {
  // The absolute path is tried before the PATH lookup. system() gives 0 only when the shell found
  // the interpreter and the import succeeded, so a missing python3 and a missing module both move
  // on to the next candidate.
  for (const char* py : {"/usr/bin/python3", "python3"}) {
    std::string cmd = std::string(py) + " -c 'import websockets' >/dev/null 2>&1";
    if (std::system(cmd.c_str()) == 0) return py;
  }
  return "";
}

using edge::testing::ReadAll;
using edge::testing::WaitForText;

// Forks and runs argv with stdout and stderr both going to the file out, truncated first. The
// parent gets the pid back at once, without waiting for the exec, so callers must wait for an
// effect of the child and later reap it with WaitExit.
pid_t Spawn(const std::vector<std::string>& argv, const fs::path& out) {
  pid_t pid = fork();
  if (pid == 0) {
    int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, 1);
    dup2(fd, 2);
    // execvp needs an array of char* that ends in a null pointer. The pointers borrow the strings
    // in argv, which live on in the child's copy of memory until the exec replaces it.
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    // Reached only if execvp failed. _exit, unlike exit, does not run the test process's exit
    // handlers or flush its copied stdio buffers a second time; 127 is the shell's status for a
    // command that was not found.
    _exit(127);
  }
  return pid;
}

// Waits (bounded) for the child to exit; its wait status, or -1 (then it is killed).
int WaitExit(pid_t pid, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  while (std::chrono::steady_clock::now() < end) {
    // With WNOHANG waitpid returns 0 while the child still runs, so the loop polls about every 20
    // ms; getting the pid back means the child has been reaped and status is set.
    if (waitpid(pid, &status, WNOHANG) == pid) return status;
    std::this_thread::sleep_for(20ms);
  }
  kill(pid, SIGKILL);
  // SIGKILL cannot be caught, so this blocking wait ends soon; it reaps the child so that no
  // zombie stays behind.
  waitpid(pid, &status, 0);
  return -1;
}

TEST(RunEndToEnd, HoldsASessionWithAPythonPeerAndStopsOnSigterm) {
  const std::string python = PythonWithWebsockets();
  if (python.empty()) GTEST_SKIP() << "python3 with websockets is not available";
  // The process id keeps test runs at the same time apart, and remove_all clears what an earlier
  // process with the same id may have left.
  fs::path dir = fs::temp_directory_path() / ("agent-e2e-" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "data");
  const fs::path portFile = dir / "port", framesFile = dir / "frames.log";
  const fs::path peerOut = dir / "peer.out", agentOut = dir / "agent.out";

  // The peer starts before the agent because its port, known only once it runs, goes into the
  // agent's ServerURL. The token it expects must equal the one stored in the credentials below.
  pid_t peer = Spawn({python, std::string(EDGE_SOURCE_DIR) + "/bench/ws_peer.py", "--port-file",
                      portFile.string(), "--frames", framesFile.string(), "--heartbeat-sec", "1",
                      "--lease-sec", "30", "--expect-token", "tok-1"},
                     peerOut);
  // Waiting for the newline rather than for the file makes sure the whole number is there, not
  // just its first digits.
  ASSERT_TRUE(WaitForText(portFile, "\n", 10s)) << ReadAll(peerOut);
  const std::string portText = ReadAll(portFile);
  const std::string port = portText.substr(0, portText.find('\n'));

  // An enrolled agent: settings file and credentials in the state database.
  edge::config::Config cfg = edge::config::Default();
  cfg.ServerURL = "http://127.0.0.1:" + port;
  cfg.DataDir = (dir / "data").string();
  cfg.EventListen = "127.0.0.1:0";
  cfg.AdvertiseIP = "127.0.0.1";
  cfg.AllowInsecureServer = true;
  cfg.LogFile = (dir / "logs" / "agent.log").string();
  auto saved = edge::config::Save((dir / "config.json").string(), cfg);
  ASSERT_TRUE(saved) << saved.error().message();
  {
    // The store is closed, and its handle dropped at the end of this block, before the agent
    // process opens the same state database.
    auto st = edge::store::Open((dir / "data" / "state.db").string());
    ASSERT_TRUE(st) << st.error().message();
    edge::store::Credentials c;
    c.ServerURL = cfg.ServerURL;
    c.AgentKey = "agent-e2e";
    c.Token = "tok-1";
    c.CredVersion = 1;
    ASSERT_TRUE((*st)->SaveCredentials(c));
    ASSERT_TRUE((*st)->Close());
  }

  pid_t agent =
      Spawn({EDGE_AGENT_BINARY, "run", "-config", (dir / "config.json").string()}, agentOut);
  // The peer saw the authentication headers, the hello and two heartbeats, in order.
  EXPECT_TRUE(WaitForText(framesFile, "heartbeat 2", 10s)) << "peer:\n"
                                                           << ReadAll(peerOut) << "\nagent:\n"
                                                           << ReadAll(agentOut);
  const std::string frames = ReadAll(framesFile);
  EXPECT_NE(frames.find("auth Bearer tok-1 agent-e2e 1 0.3.1"), std::string::npos) << frames;
  // If hello were missing, find would return npos, the largest size_t, and the comparison would
  // fail as well.
  EXPECT_LT(frames.find("hello"), frames.find("heartbeat 1")) << frames;

  kill(agent, SIGTERM);
  int status = WaitExit(agent, 10s);
  ASSERT_NE(status, -1) << "edge-agent did not stop on SIGTERM";
  // A process ended by the default action of SIGTERM counts as signalled, not exited, so this
  // together with status 0 shows that the agent handled the signal and returned normally.
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << ReadAll(agentOut);
  // The agent closed the connection without a close frame (1006 on the peer's side).
  EXPECT_TRUE(WaitForText(framesFile, "disconnected 1006", 5s)) << ReadAll(framesFile);

  const std::string console = ReadAll(agentOut);
  EXPECT_NE(console.find("edge-agent 0.3.1 启动,服务端 " + cfg.ServerURL), std::string::npos)
      << console;
  EXPECT_NE(console.find("[会话] 已建立 session=e2e-1"), std::string::npos) << console;
  EXPECT_NE(console.find("[连接] 会话结束: shutdown"), std::string::npos) << console;
  // The log file got the same lines, with mode 0644.
  EXPECT_NE(ReadAll(cfg.LogFile).find("[连接] 会话结束: shutdown"), std::string::npos);
  // The mask perms::all is 0777, so set-id and sticky bits play no part in the comparison with
  // 0644.
  EXPECT_EQ(fs::status(cfg.LogFile).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                fs::perms::others_read);

  kill(peer, SIGTERM);
  // The result does not matter here: a peer that outlives the 5 s is killed, so both processes are
  // gone before their directory is removed.
  WaitExit(peer, 5s);
  fs::remove_all(dir);
}

}  // namespace
