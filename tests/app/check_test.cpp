// `edge-agent check` run as the built binary against a fake cloud that is up, down or
// refusing the token, with the agent stopped and running, and a device offline.
#include "app/check.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <thread>

#include "agent/status/status_file.h"
#include "base/format.h"
#include "base/json.h"
#include "config/config.h"
#include "store/store.h"
#include "support/fake_cloud.h"
#include "support/run_binary.h"
#include "support/test_paths.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using edge::app::CheckReport;
using edge::fake::FakeCloud;
using edge::testing::RunResult;

// A loopback TCP listener held by the test: a device that is online.
class Listener {
 public:
  // The zeroed address leaves the port at 0, so the kernel picks a free one and getsockname reads
  // it back. If a step fails, port_ stays 0. Nothing here calls accept: once listen succeeds, the
  // kernel completes incoming connections from the backlog, which is enough for a device to count
  // as online.
  Listener() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 16) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      port_ = ntohs(a.sin_port);
    }
  }
  ~Listener() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_;
  int port_ = 0;
};

// A loopback port with nothing listening on it (a device that is offline).
int ClosedPort() {
  // The number is one the kernel has just given out as free, so a connect to it is refused at once
  // instead of timing out. The offline device test looks for exactly that refusal.
  Listener l;
  return l.port();  // closed again when l goes
}

// Two snapshots compare equal only if no entry below dir was added, removed, resized or touched.
// Subdirectories are listed too, with size 0, so a change of their time shows up as well; dir
// itself is not among the entries.
std::map<std::string, std::pair<std::string, std::string>> Snapshot(const fs::path& dir) {
  std::map<std::string, std::pair<std::string, std::string>> out;  // name -> size, mtime
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    // The overloads that take ec do not throw, so an entry whose size or time cannot be read
    // yields the library's error value and the walk goes on.
    std::error_code ec;
    out[e.path().string()] = {
        std::to_string(e.is_regular_file() ? e.file_size(ec) : 0),
        std::to_string(fs::last_write_time(e.path(), ec).time_since_epoch().count())};
  }
  return out;
}

// Gives each test its own temporary directory with a configuration and a data directory. The usual
// order is Enroll, which writes the configuration and leaves credentials and a device mapping in
// the store, and then Check, which runs the binary and decodes its report. The configuration error
// test skips Enroll and writes a broken file itself.
class CheckCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "check_test.XXXXXX").string();
    // mkdtemp replaces the X characters in place, so it needs the writable buffer of a non-const
    // string.
    dir_ = ::mkdtemp(tmpl.data());
    data_ = dir_ + "/data";
    config_ = dir_ + "/config.json";
    // Chosen once per test, so that a running agent and a check beside it use the same address,
    // and the tests stay off the default port.
    listen_ = "127.0.0.1:" + std::to_string(ClosedPort());
  }
  void TearDown() override { fs::remove_all(dir_); }

  void WriteConfig(const std::string& server) {
    edge::config::Config cfg = edge::config::Default();
    cfg.ServerURL = server;
    cfg.AllowInsecureServer = true;
    cfg.DataDir = data_;
    cfg.EventListen = listen_;
    // A failed ASSERT leaves only this function. Callers wrap the call in ASSERT_NO_FATAL_FAILURE
    // to stop as well; the same holds for Enroll.
    ASSERT_TRUE(edge::config::Save(config_, cfg));
  }
  // Enrolls through the binary, then stores a device mapping as a pushed configuration.
  void Enroll(FakeCloud& cloud, const std::vector<edge::proto::DeviceMapping>& devices) {
    ASSERT_NO_FATAL_FAILURE(WriteConfig(cloud.url()));
    // Run returns after the binary has exited, so its hold on the store is gone before the test
    // opens the same database below.
    RunResult a = Run({"activate", "-config", config_, "-code", "ABCD-EFGH-JKLM-NPQR"});
    ASSERT_EQ(a.status, 0) << a.err;
    auto st = edge::store::Open(data_ + "/state.db");
    ASSERT_TRUE(st) << st.error().message();
    edge::proto::Config pushed;
    // The test beside a running agent later pushes version 4, which has to be newer than this one.
    pushed.ConfigVersion = 3;
    pushed.State = "active";
    pushed.Devices = devices;
    ASSERT_TRUE((*st)->SaveConfig(pushed));
    // Closed before returning, because the next process to open the store would otherwise find the
    // database locked.
    ASSERT_TRUE((*st)->Close());
  }
  RunResult Run(const std::vector<std::string>& args) {
    // Proxy variables of the machine would change what is dialled.
    return edge::testing::RunBinary(
        EDGE_AGENT_BINARY, args,
        {{"HTTP_PROXY", ""}, {"HTTPS_PROXY", ""}, {"http_proxy", ""}, {"https_proxy", ""}},
        std::chrono::seconds(60));
  }
  // check -json: the exit status and the decoded report.
  std::pair<int, CheckReport> Check() {
    // The report is printed on standard output even when checks fail and the status is 1, so it is
    // decoded whatever the status. EXPECT is used since this function returns a value, which the
    // fatal ASSERT macros do not allow.
    RunResult r = Run({"check", "-config", config_, "-json"});
    CheckReport rep;
    EXPECT_TRUE(edge::json::Unmarshal(r.out, rep)) << r.out << r.err;
    if (std::getenv("EDGE_CHECK_SHOW") != nullptr) {  // to see what an engineer sees
      std::cout << edge::app::FormatReport(rep) << "exit " << r.status << "\n\n";
    }
    // Failed checks belong in the report; standard error has to stay empty even then.
    EXPECT_EQ(r.err, "");
    return {r.status, rep};
  }
  // Returns null when no check has that name. The pointer goes into rep, so the report must
  // outlive it.
  static const edge::app::CheckResult* Find(const CheckReport& rep, const std::string& name) {
    for (const auto& c : rep.Checks) {
      if (c.Name == name) return &c;
    }
    return nullptr;
  }
  static void ExpectNames(const CheckReport& rep, const std::vector<std::string>& devices) {
    // Order matters: the fixed names come first, then the devices as mapped. The fixed part is
    // expected in full even when the cloud is down or the configuration is unreadable, so a
    // failure must not shorten the list.
    std::vector<std::string> want(std::begin(edge::app::kCheckNames),
                                  std::end(edge::app::kCheckNames));
    want.insert(want.end(), devices.begin(), devices.end());
    std::vector<std::string> got;
    for (const auto& c : rep.Checks) got.push_back(c.Name);
    EXPECT_EQ(got, want);
  }

  std::string dir_, data_, config_, listen_;
};

TEST_F(CheckCommand, CloudUpAgentStoppedOneDeviceOffline) {
  FakeCloud cloud;
  ASSERT_TRUE(cloud.Start());
  Listener online;
  const int offline = ClosedPort();
  ASSERT_NO_FATAL_FAILURE(
      Enroll(cloud, {{7, "127.0.0.1", online.port()}, {8, "127.0.0.1", offline}}));
  // Both baselines are taken after Enroll, since activation itself writes to the data directory
  // and talks to the cloud. What changes from here on is the work of check.
  const auto before = Snapshot(data_);
  const size_t attempts = cloud.Attempts().size();

  auto [status, rep] = Check();
  EXPECT_EQ(status, 1);
  ExpectNames(rep, {"device:7", "device:8"});
  // One offline device is enough for status 1, while the other checks, device 7 included, must
  // still pass.
  for (const auto& c : rep.Checks) {
    if (c.Name == "device:8") {
      EXPECT_FALSE(c.OK);
      EXPECT_NE(c.Detail.find("connection refused"), std::string::npos) << c.Detail;
      EXPECT_FALSE(c.Hint.empty());
    } else {
      EXPECT_TRUE(c.OK) << c.Name << ": " << c.Detail << " / " << c.Hint;
    }
  }
  EXPECT_NE(Find(rep, "credentials")->Detail.find("agent_key=agent-1"), std::string::npos);
  EXPECT_NE(Find(rep, "channel")->Detail.find("握手成功"), std::string::npos);
  EXPECT_NE(Find(rep, "server_connect")->Detail.find("直连"), std::string::npos);
  // One handshake, with the stored token, closed at once; nothing written anywhere.
  ASSERT_EQ(cloud.Attempts().size(), attempts + 1);
  EXPECT_EQ(cloud.Attempts().back().Token(), "t1");
  EXPECT_EQ(Snapshot(data_), before);
  EXPECT_FALSE(fs::exists(data_ + "/agent.lock"));

  // The text form: one line per check, in the same order.
  RunResult text = Run({"check", "-config", config_});
  EXPECT_EQ(text.status, 1);
  std::istringstream lines(text.out);
  std::string line;
  size_t i = 0;
  while (std::getline(lines, line)) {
    // Stops the test before the index can run past the report if the text has extra lines; the
    // count after the loop catches missing ones.
    ASSERT_LT(i, rep.Checks.size());
    const auto& c = rep.Checks[i++];
    // rfind with position 0 can match only at the start of the line. The text comes from a
    // separate run, so only result and name are compared with the JSON report, not the detail.
    EXPECT_EQ(line.rfind(std::string(c.OK ? "[正常] " : "[失败] ") + c.Name + ": ", 0), 0u) << line;
    if (!c.OK) {
      EXPECT_NE(line.find(";处理: "), std::string::npos) << line;
    }
  }
  EXPECT_EQ(i, rep.Checks.size());
}

TEST_F(CheckCommand, EverythingFinePassesWithExitZero) {
  FakeCloud cloud;
  ASSERT_TRUE(cloud.Start());
  Listener online;
  ASSERT_NO_FATAL_FAILURE(Enroll(cloud, {{7, "127.0.0.1", online.port()}}));
  auto [status, rep] = Check();
  EXPECT_EQ(status, 0);
  ExpectNames(rep, {"device:7"});
  EXPECT_TRUE(rep.AllOK());
}

TEST_F(CheckCommand, CloudDownOrRefusingTheToken) {
  FakeCloud cloud;
  ASSERT_TRUE(cloud.Start());
  ASSERT_NO_FATAL_FAILURE(Enroll(cloud, {}));

  // The stored token is not in the accepted list, so the handshake is answered with 401 while the
  // connection below it still works. That is why channel fails and server_connect passes.
  cloud.SetUpgradePolicy(edge::fake::AcceptTokens({"another-token"}));
  auto [refused, rep] = Check();
  EXPECT_EQ(refused, 1);
  const auto* ch = Find(rep, "channel");
  ASSERT_NE(ch, nullptr);
  EXPECT_FALSE(ch->OK);
  EXPECT_NE(ch->Detail.find("401"), std::string::npos) << ch->Detail;
  EXPECT_NE(ch->Hint.find("activate"), std::string::npos) << ch->Hint;
  EXPECT_TRUE(Find(rep, "server_connect")->OK);

  cloud.Stop();
  const auto begun = std::chrono::steady_clock::now();
  auto [down, rep2] = Check();
  // Half of the 60 s that Run allows: a refused connection must end the check quickly, not by
  // running into that limit.
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 30s);
  EXPECT_EQ(down, 1);
  ExpectNames(rep2, {});
  EXPECT_FALSE(Find(rep2, "server_connect")->OK);
  EXPECT_NE(Find(rep2, "server_connect")->Detail.find("connection refused"), std::string::npos);
  EXPECT_FALSE(Find(rep2, "channel")->OK);
  // Store and credentials are read locally, so a dead cloud must not affect them.
  EXPECT_TRUE(Find(rep2, "store")->OK);
  EXPECT_TRUE(Find(rep2, "credentials")->OK);
}

TEST_F(CheckCommand, BesideARunningAgentNothingIsTakenAndNoSecondSessionOpens) {
  FakeCloud cloud;
  ASSERT_TRUE(cloud.Start());
  ASSERT_NO_FATAL_FAILURE(Enroll(cloud, {}));
  edge::testing::Process agent(EDGE_AGENT_BINARY, {"run", "-config", config_});
  ASSERT_TRUE(agent.started());
  ASSERT_TRUE(cloud.WaitForConnection(1, 30s));
  // Wait for a snapshot that says connected.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  // The cloud sees the connection before the agent's status file need say so. A missing or
  // unreadable file counts as not yet, and the deadline ends the wait.
  for (;;) {
    auto st = edge::agent::ReadStatus(data_);
    if (st && st->Connected) break;
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no connected snapshot";
    std::this_thread::sleep_for(50ms);
  }
  // A device mapping pushed now is in the agent's write-ahead log only: check still
  // finds it.
  Listener device;
  const auto hello = cloud.WaitForFrame("hello", 30s);
  ASSERT_TRUE(hello.has_value());
  ASSERT_TRUE(
      cloud.SendFrame("config", edge::Sprintf(R"({"config_version":4,"state":"active","devices":[)"
                                              R"({"device_id":9,"ip":"127.0.0.1","port":%d}]})",
                                              device.port())));
  // Searching from the frame after hello finds the acknowledgement of this push. Only then is the
  // mapping known to have reached the agent, so check must not run earlier.
  ASSERT_TRUE(cloud.WaitForFrame("config_ack", 30s, hello->index + 1).has_value());
  const size_t attempts = cloud.Attempts().size();

  auto [status, rep] = Check();
  ExpectNames(rep, {"device:9"});
  EXPECT_EQ(status, 0) << edge::app::FormatReport(rep);
  EXPECT_NE(Find(rep, "store")->Detail.find("运行中的客户端"), std::string::npos);
  EXPECT_NE(Find(rep, "channel")->Detail.find("已连上服务端"), std::string::npos);
  // The address is in use by the agent itself. The detail says so, but it does not count as a
  // failure, as the exit status 0 above shows.
  EXPECT_NE(Find(rep, "event_listen")->Detail.find("占用"), std::string::npos);
  EXPECT_TRUE(Find(rep, "credentials")->OK);
  EXPECT_EQ(cloud.Attempts().size(), attempts);  // no handshake of its own
  EXPECT_EQ(cloud.Connections().size(), 1u);

  // status says nothing on standard error while the agent runs.
  RunResult s = Run({"status", "-config", config_});
  EXPECT_EQ(s.status, 0);
  EXPECT_EQ(s.err, "");

  // A second run gives up on the store's lock and names the likely holder.
  RunResult second = Run({"run", "-config", config_});
  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(second.err.rfind("错误: open state " + data_ + "/state.db: database is locked", 0), 0u)
      << second.err;
  EXPECT_NE(second.err.find("另一个 edge-agent 进程(例如已安装的系统服务)正在使用数据目录"),
            std::string::npos)
      << second.err;

  // The agent still works: it stops cleanly and lets go of everything.
  agent.Kill();
  // The exit has to be waited for, or status could still find the agent running and leave out the
  // note expected below. The snapshot file remains, so status itself still succeeds.
  ASSERT_TRUE(agent.Wait(30s));
  RunResult after = Run({"status", "-config", config_});
  EXPECT_EQ(after.status, 0);
  EXPECT_NE(after.err.find("未在运行"), std::string::npos) << after.err;
}

TEST_F(CheckCommand, ConfigErrorsSayWhereAndWhy) {
  // After C++ unescaping the file holds C:\data, and \d is not a valid JSON escape. It stands on
  // the third line of the file, the line the detail must name; the hint must show a doubled
  // backslash.
  std::ofstream(config_)
      << "{\n  \"server_url\": \"https://a.example\",\n  \"data_dir\": \"C:\\data\"\n}\n";
  auto [status, rep] = Check();
  EXPECT_EQ(status, 1);
  ExpectNames(rep, {});
  const auto& c = rep.Checks.front();
  EXPECT_FALSE(c.OK);
  EXPECT_NE(c.Detail.find("第 3 行"), std::string::npos) << c.Detail;
  EXPECT_NE(c.Hint.find("\\\\"), std::string::npos) << c.Hint;

  RunResult flag = Run({"check", "-bogus"});
  // A wrong flag gives status 2, apart from the 1 of a failed check. The same goes for a value
  // that is not a boolean.
  EXPECT_EQ(flag.status, 2);
  RunResult bad_bool = Run({"check", "-json=maybe"});
  EXPECT_EQ(bad_bool.status, 2);
}

}  // namespace
