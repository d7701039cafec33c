// What the kill campaigns share: an enrolled data directory for the built `edge-agent`,
// the agent process itself (started with posix_spawn, output appended to a file, killed
// and reaped on every way out), the number of kills and the random source.
//
//   EDGE_KILLS=200 ./build/tests/campaigns_test     # a long campaign
//   EDGE_SEED=1234 ...                              # repeat one campaign's timings
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>

#include "config/config.h"
#include "store/store.h"
#include "support/free_port.h"
#include "support/test_paths.h"

extern char** environ;

namespace edge::campaign {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline constexpr const char* kAgentKey = "agent-campaign";
inline constexpr int64_t kConfigVersion = 5;

// Kills per campaign: EDGE_KILLS, or a count small enough for CI.
inline int Kills(int fallback = 20) {
  const char* v = std::getenv("EDGE_KILLS");
  if (v == nullptr || *v == 0) return fallback;
  const int n = std::atoi(v);
  return n > 0 ? n : fallback;
}

// The campaign's random source; its seed is printed so that a failure can be repeated.
inline std::mt19937 Rng(const char* campaign) {
  const char* v = std::getenv("EDGE_SEED");
  const unsigned seed = (v != nullptr && *v != 0)
                            ? static_cast<unsigned>(std::strtoul(v, nullptr, 10))
                            : std::random_device{}();
  std::printf("[campaign] %s: seed %u (EDGE_SEED)\n", campaign, seed);
  return std::mt19937(seed);
}

using edge::testing::FreePort;

inline std::string ReadFile(const fs::path& p) {
  std::ifstream f(p);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// The serial of an event body made by fake::JsonEvent (alone or inside a multipart
// body); -1 when there is none.
inline int64_t SerialOf(std::string_view body) {
  constexpr std::string_view key = "\"serial\":";
  const size_t at = body.find(key);
  if (at == std::string_view::npos) return -1;
  size_t i = at + key.size();
  if (i >= body.size() || body[i] < '0' || body[i] > '9') return -1;
  int64_t n = 0;
  for (; i < body.size() && body[i] >= '0' && body[i] <= '9'; ++i) n = n * 10 + (body[i] - '0');
  return n;
}

// The request id a campaign's door request carries in its body ("<id>…</id>"); "" when
// there is none (a probe, or another request).
inline std::string RequestIDIn(const std::string& body) {
  const size_t a = body.find("<id>"), b = body.find("</id>");
  if (a == std::string::npos || b == std::string::npos || b < a) return "";
  return body.substr(a + 4, b - a - 4);
}

// The last `n` bytes of the agent's output, for failure messages.
inline std::string Tail(const fs::path& p, size_t n = 4000) {
  std::string s = ReadFile(p);
  return s.size() > n ? s.substr(s.size() - n) : s;
}

// A data directory with an enrolled agent and a pushed configuration, as an earlier run
// leaves it; removed at the end.
struct AgentDir {
  fs::path dir, data, config, out, db;
  config::Config cfg;

  AgentDir(const std::string& name, const std::string& server_url, uint16_t event_port) {
    dir = fs::temp_directory_path() / (name + "-" + std::to_string(getpid()));
    data = dir / "data";
    config = dir / "config.json";
    out = dir / "agent.out";
    db = data / "state.db";
    std::error_code ec;
    fs::remove_all(dir, ec);
    fs::create_directories(data);
    cfg = config::Default();
    cfg.ServerURL = server_url;
    cfg.DataDir = data.string();
    cfg.EventListen = "127.0.0.1:" + std::to_string(event_port);
    cfg.AdvertiseIP = "127.0.0.1";
    cfg.AllowInsecureServer = true;
  }
  ~AgentDir() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  // Writes the configuration file and the enrolled state; devices as (id, ip, port).
  ::testing::AssertionResult Prepare(const std::vector<proto::DeviceMapping>& devices) {
    auto saved = config::Save(config.string(), cfg);
    if (!saved) return ::testing::AssertionFailure() << saved.error().message();
    auto st = store::Open(db.string());
    if (!st) return ::testing::AssertionFailure() << st.error().message();
    store::Credentials c;
    c.ServerURL = cfg.ServerURL;
    c.AgentKey = kAgentKey;
    c.Token = "tok";
    c.CredVersion = 1;
    if (auto r = (*st)->SaveCredentials(c); !r)
      return ::testing::AssertionFailure() << r.error().message();
    proto::Config pc;
    pc.ConfigVersion = kConfigVersion;
    pc.State = "active";
    pc.Devices = devices;
    if (auto r = (*st)->SaveConfig(pc); !r)
      return ::testing::AssertionFailure() << r.error().message();
    if (auto r = (*st)->Close(); !r) return ::testing::AssertionFailure() << r.error().message();
    return ::testing::AssertionSuccess();
  }
};

// `edge-agent run` on an AgentDir, alive as long as this object. No fork of this threaded
// process: posix_spawn only.
class AgentProcess {
 public:
  explicit AgentProcess(const AgentDir& d) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, d.out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    // None of this process's sockets: an inherited listener of the fake cloud or a device
    // would keep accepting in the agent after the fake has stopped.
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    // EDGE_AGENT_BIN runs another build of the agent (bench/hostile_peers.sh: before/after).
    const char* other = std::getenv("EDGE_AGENT_BIN");
    std::string bin = other && *other ? other : EDGE_AGENT_BINARY, run = "run", flag = "-config",
                path = d.config.string();
    char* argv[] = {bin.data(), run.data(), flag.data(), path.data(), nullptr};
    if (posix_spawn(&pid_, bin.c_str(), &fa, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~AgentProcess() { Kill(); }
  AgentProcess(const AgentProcess&) = delete;
  AgentProcess& operator=(const AgentProcess&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // True while the process has not ended by itself (a crash shows up here).
  bool alive() {
    if (pid_ <= 0) return false;
    int status = 0;
    const pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      exit_status_ = status;
      pid_ = -1;
      return false;
    }
    return true;
  }
  int exit_status() const { return exit_status_; }
  // SIGKILL and reap.
  void Kill() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    exit_status_ = status;
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int exit_status_ = 0;
};

}  // namespace edge::campaign
