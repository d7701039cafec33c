// The cross-built Windows program, edge-agent.exe, run under Wine against local peers:
// the command line and its exit statuses, init and status, activate against a TLS server
// trusted through the Windows "ROOT" store, a foreground run stopped by a console control
// event, and the service lifecycle under Wine's service manager. Every path has Chinese
// characters in it.
//
// Skipped unless EDGE_WINDOWS_EXE names the binary; tests/windows/run-wine-tests builds
// it and runs these tests with a fresh WINEPREFIX.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/status/status_file.h"
#include "app/commands.h"
#include "base/fs.h"
#include "base/json.h"
#include "config/config.h"
#include "support/fake_cloud.h"
#include "support/run_binary.h"
#include "support/tls_server.h"
#include "windows/wine_support.h"

extern char** environ;

namespace edge::windows {
namespace {

using namespace std::chrono_literals;
using edge::fake::FakeCloud;
using edge::testing::RunResult;
using edge::testing::TlsServer;
namespace fs = std::filesystem;

std::string Exe() {
  const char* v = std::getenv("EDGE_WINDOWS_EXE");
  return v != nullptr ? v : "";
}

RunResult Wine(const std::vector<std::string>& args,
               std::map<std::string, std::string> env = kEnv) {
  std::vector<std::string> all{Exe()};
  all.insert(all.end(), args.begin(), args.end());
  for (const auto& [k, v] : kEnv) env.emplace(k, v);
  return edge::testing::RunBinary(kWine, all, env, kCommandLimit);
}

// A program running in the background, its output going to a file; killed when the
// test is done with it.
class Background {
 public:
  Background(const std::vector<std::string>& args, const std::string& out_path,
             const std::string& cwd = "")
      : out_path_(out_path) {
    std::vector<std::string> argv_s{kWine, Exe()};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<std::string> envs;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string kv = *e;
      if (!kEnv.contains(kv.substr(0, kv.find('=')))) envs.push_back(kv);
    }
    for (const auto& [k, v] : kEnv) envs.push_back(k + "=" + v);
    std::vector<char*> argv, envp;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
    const int rc = ::posix_spawn(&pid_, kWine, &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) pid_ = -1;
  }
  ~Background() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      int ws = 0;
      ::waitpid(pid_, &ws, 0);
    }
  }
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;

  bool started() const { return pid_ > 0; }
  void Signal(int sig) const { ::kill(pid_, sig); }
  // The exit status once the program has ended; nullopt at the deadline.
  std::optional<int> Wait(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!status_) {
      int ws = 0;
      const pid_t done = ::waitpid(pid_, &ws, WNOHANG);
      if (done == pid_) {
        status_ = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
        break;
      }
      if (std::chrono::steady_clock::now() >= deadline) break;
      std::this_thread::sleep_for(20ms);
    }
    return status_;
  }
  std::string output() const { return ReadAllFile(out_path_); }

 private:
  std::string out_path_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// Removes the service on the way out of a test that installed it, whatever happened.
struct ServiceGuard {
  ~ServiceGuard();
};

class WineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (Exe().empty()) GTEST_SKIP() << "EDGE_WINDOWS_EXE is not set (tests/windows/run-wine-tests)";
    std::string tmpl = (fs::temp_directory_path() / "wine-边缘-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    dir_ = root_ + "/张三";
    ASSERT_TRUE(MkdirAll(dir_, 0755));
    config_ = WinPath(dir_ + "/config.json");
    data_ = WinPath(dir_ + "/数据");
  }
  void TearDown() override {
    if (!root_.empty()) fs::remove_all(root_);
  }

  // Writes config.json for `server_url` natively (the Windows program reads it back).
  void WriteConfig(const std::string& server_url, bool insecure, int listen_port) {
    config::Config cfg = config::Default();
    cfg.ServerURL = server_url;
    cfg.DataDir = data_;
    cfg.EventListen = "127.0.0.1:" + std::to_string(listen_port);
    cfg.AllowInsecureServer = insecure;
    auto r = config::Save(dir_ + "/config.json", cfg);
    ASSERT_TRUE(r) << r.error().message();
  }

  // init, then activate against the fake cloud (plain HTTP: the configuration allows it).
  void Enroll(FakeCloud& cloud, int listen_port) {
    WriteConfig(cloud.url(), true, listen_port);
    auto a = Wine({"activate", "-config", config_, "-code", "ABCD-EFGH-JKLM-NPQR"});
    ASSERT_EQ(a.status, 0) << a.out << a.err;
    ASSERT_EQ(a.out, "激活成功:agent_key=agent-1 凭据版本=1\n");
  }

  std::string root_, dir_, config_, data_;
};

ServiceGuard::~ServiceGuard() { (void)Wine({"uninstall"}); }

// The service's registry key, exported by regedit and returned as UTF-8.
std::string ExportServiceKey(const std::string& unix_path) {
  return ExportKey("HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Services\\QuorvaneEdgeAgent",
                   unix_path);
}

// A listening TCP socket on 127.0.0.1 held by the test: the port is in use.
class HeldPort {
 public:
  HeldPort() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 4) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      port_ = ntohs(a.sin_port);
    }
  }
  ~HeldPort() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_;
  int port_ = 0;
};

// The DACL that Wine keeps for a file, read back from where it stores security
// descriptors (the "user.wine.sd" attribute: two bytes of revision, then its descriptor
// header of a control word and four lengths, then owner, group, SACL and DACL). Each ACE
// as "A;<flags>;<mask>;<sid>"; *is_protected from the control word.
std::vector<std::string> WineDacl(const std::string& unix_path, bool* is_protected) {
  std::vector<unsigned char> b(65536);
  const ssize_t n = ::getxattr(unix_path.c_str(), "user.wine.sd", b.data(), b.size());
  if (n < 22) return {};
  b.resize(static_cast<size_t>(n));
  auto u16 = [&](size_t at) { return at + 2 <= b.size() ? b[at] | (b[at + 1] << 8) : 0; };
  auto u32 = [&](size_t at) {
    return at + 4 <= b.size() ? uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 |
                                    uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24
                              : 0u;
  };
  const uint32_t control = u32(2);
  *is_protected = (control & 0x1000) != 0;  // SE_DACL_PROTECTED
  size_t at = 2 + 20 + u32(6) + u32(10) + u32(14);
  const size_t dacl_len = u32(18);
  if (dacl_len < 8 || at + dacl_len > b.size()) return {};
  const int count = u16(at + 4);
  size_t ace = at + 8;
  std::vector<std::string> out;
  for (int i = 0; i < count && ace + 8 <= b.size(); ++i) {
    const int type = b[ace], flags = b[ace + 1], size = u16(ace + 2);
    const uint32_t mask = u32(ace + 4);
    const size_t sid = ace + 8;
    std::string s = "S-" + std::to_string(b[sid]) + "-" + std::to_string(b[sid + 7]);
    for (int k = 0; k < b[sid + 1]; ++k) s += "-" + std::to_string(u32(sid + 8 + 4 * k));
    char m[16];
    std::snprintf(m, sizeof m, "0x%x", mask);
    std::string f =
        std::string(flags & 1 ? "OI" : "") + (flags & 2 ? "CI" : "") + (flags & 0x10 ? "ID" : "");
    out.push_back(std::string(type == 0 ? "A" : "?") + ";" + f + ";" + m + ";" + s);
    if (size <= 0) break;
    ace += static_cast<size_t>(size);
  }
  return out;
}

TEST_F(WineTest, SecretsAtRestGetAProtectedDacl) {
  FakeCloud cloud;
  // A configuration directory that init makes, and the data directory activate makes.
  const std::string cfgdir = dir_ + "/新配置";
  const std::string cfgpath = WinPath(cfgdir + "/config.json");
  auto init =
      Wine({"init", "-server", "https://cloud.example", "-config", cfgpath, "-data", data_});
  ASSERT_EQ(init.status, 0) << init.err;
  config::Config cfg = config::Default();
  cfg.ServerURL = cloud.url();
  cfg.AllowInsecureServer = true;
  cfg.DataDir = data_;
  cfg.EventListen = "127.0.0.1:" + std::to_string(FreePort());
  // Rewritten in place (the file keeps its DACL): a plain-HTTP fake cloud.
  {
    auto text = json::MarshalIndent(cfg);
    ASSERT_TRUE(text);
    std::ofstream(cfgdir + "/config.json", std::ios::binary | std::ios::trunc) << *text << "\n";
  }
  auto act = Wine({"activate", "-config", cfgpath, "-code", "ABCD-EFGH-JKLM-NPQR"});
  ASSERT_EQ(act.status, 0) << act.err;

  // What the program reads back through GetNamedSecurityInfoW: check names it.
  auto check = Wine({"check", "-config", cfgpath, "-json"});
  const size_t at = check.out.find("\"name\":\"data_dir\"");
  ASSERT_NE(at, std::string::npos) << check.out << check.err;
  const std::string data_dir_check = check.out.substr(at, check.out.find('}', at) - at);
  std::cout << "data_dir as check reads it under Wine: " << data_dir_check << std::endl;
  EXPECT_NE(data_dir_check.find("访问权限 D:"), std::string::npos) << data_dir_check;

  // And what Wine keeps on disk: it stores a security descriptor in the "user.wine.sd"
  // attribute only when it keeps one at all. Where it does, it must be ours.
  const std::vector<std::string> dir_aces = {"A;OICI;0x1f01ff;S-1-5-18",
                                             "A;OICI;0x1f01ff;S-1-5-32-544"};
  const std::vector<std::string> file_aces = {"A;;0x1f01ff;S-1-5-18", "A;;0x1f01ff;S-1-5-32-544"};
  struct Case {
    std::string path;
    std::vector<std::string> want;
  };
  int kept = 0;
  for (const Case& c : {Case{cfgdir, dir_aces}, Case{cfgdir + "/config.json", file_aces},
                        Case{dir_ + "/数据", dir_aces}}) {
    bool is_protected = false;
    const auto aces = WineDacl(c.path, &is_protected);
    if (aces.empty()) continue;  // nothing kept for this one
    ++kept;
    EXPECT_EQ(aces, c.want) << c.path;
    EXPECT_TRUE(is_protected) << c.path;
  }
  if (kept == 0) {
    std::cout << "Wine kept no security descriptor for these files (no user.wine.sd)" << std::endl;
  } else {
    EXPECT_NE(data_dir_check.find("(仅 SYSTEM 与 Administrators)"), std::string::npos);
  }
  // The folder that held the configuration's folder is not the program's: left alone.
  bool is_protected = false;
  EXPECT_TRUE(WineDacl(dir_, &is_protected).empty());

  // Where Wine keeps the descriptor, run finds it as it should be and says nothing.
  // (Where it does not, it reports a DACL made up from the file's mode each time.)
  if (kept > 0) {
    Background run({"run", "-config", cfgpath}, root_ + "/run.out");
    ASSERT_TRUE(cloud.WaitForConnection(1, kConnectWait));
    run.Signal(SIGINT);
    (void)run.Wait(kStopWait);
    EXPECT_EQ(run.output().find("[安全]"), std::string::npos) << run.output();
  }
}

TEST_F(WineTest, VersionUsageAndExitStatuses) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out, err_prefix;
  };
  const std::string usage = app::UsageText();
  const Case cases[] = {
      {{"version"}, 0, "0.3.1\n", ""},
      {{"version", "extra", "-x"}, 0, "0.3.1\n", ""},
      {{}, 2, "", usage},
      {{"RUN"}, 2, "", usage},
      {{"init"}, 1, "", "错误: server_url 不合法: \"\"\n"},
      {{"activate", "-config", WinPath(dir_ + "/无.json")}, 1, "", "错误: 请用 -code 提供激活码\n"},
      {{"status", "-bogus"}, 2, "", "flag provided but not defined: -bogus"},
      {{"install", "-config", WinPath(dir_ + "/无.json")}, 1, "", "错误: 请先 init 并 activate: "},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.args.empty() ? "(none)" : tc.args[0]);
    auto r = Wine(tc.args);
    EXPECT_EQ(r.status, tc.status) << r.out << r.err;
    EXPECT_EQ(r.out, tc.out);
    if (tc.err_prefix == usage) {
      EXPECT_EQ(r.err, usage);  // UTF-8 with plain line ends when redirected
    } else {
      EXPECT_EQ(r.err.rfind(tc.err_prefix, 0), 0u) << r.err;
    }
  }
}

TEST_F(WineTest, InitThenStatusUnderChinesePaths) {
  auto init = Wine({"init", "-server", "https://cloud.example.com", "-config", config_, "-data",
                    data_, "-listen", "127.0.0.1:18090"});
  ASSERT_EQ(init.status, 0) << init.err;
  EXPECT_EQ(init.out, "已写入配置: " + config_ + "\n");
  auto cfg = config::Load(dir_ + "/config.json");
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(cfg->DataDir, data_);

  auto missing = Wine({"status", "-config", config_});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "错误: 读取状态失败(客户端是否在运行?): open " + data_ +
                             "\\status.json: no such file or directory\n");

  agent::StatusSnapshot snap;
  snap.Version = "0.3.1";
  snap.Platform = "windows/amd64";
  snap.Connected = true;
  snap.Session = "s-会话";
  snap.EventListen = "127.0.0.1:18090";
  snap.UpdatedAt = "2026-12-22T10:00:00+08:00";
  auto text = json::MarshalIndent(snap);
  ASSERT_TRUE(text);
  ASSERT_TRUE(MkdirAll(dir_ + "/数据", 0700));
  ASSERT_TRUE(WriteFile(dir_ + "/数据/status.json", *text, 0644));
  auto status = Wine({"status", "-config", config_});
  EXPECT_EQ(status.status, 0) << status.err;
  EXPECT_EQ(status.out, *text + "\n");
}

TEST_F(WineTest, ActivateTrustsTheServerThroughTheWindowsRootStore) {
  TlsServer server([](const TlsServer::Request&) {
    TlsServer::Reply r;
    r.body = R"({"agent_key":"ak-9","token":"t-9","cred_version":4,"not_after":5})";
    r.headers = {{"Content-Type", "application/json"}};
    return r;
  });
  WriteConfig(server.URL(), false, FreePort());
  // OpenSSL's own trust file points nowhere: only the system store can vouch.
  const std::map<std::string, std::string> env = {{"SSL_CERT_FILE", "Z:\\nonexistent\\ca.pem"}};

  auto untrusted = Wine({"activate", "-config", config_, "-code", "WXYZ-2345"}, env);
  EXPECT_EQ(untrusted.status, 1);
  EXPECT_NE(untrusted.err.find("certificate verify failed"), std::string::npos) << untrusted.err;

  const std::string reg = RootStoreReg(server.cert().ca_pem);
  ASSERT_FALSE(reg.empty());
  ASSERT_TRUE(WriteFile(dir_ + "/根证书.reg", reg, 0644));
  auto import = edge::testing::RunBinary(kWine, {"reg", "import", WinPath(dir_ + "/根证书.reg")},
                                         kEnv, kCommandLimit);
  ASSERT_EQ(import.status, 0) << import.out << import.err;

  auto ok = Wine({"activate", "-config", config_, "-code", "WXYZ-2345"}, env);
  EXPECT_EQ(ok.status, 0) << ok.err;
  EXPECT_EQ(ok.out, "激活成功:agent_key=ak-9 凭据版本=4\n");
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].target, "/api/edge_agent/activate");
}

TEST_F(WineTest, RunHoldsASessionAndStopsOnAConsoleControlEvent) {
  FakeCloud cloud;
  edge::fake::WelcomeOptions welcome;
  welcome.heartbeat_sec = 1;  // the session's timers at work within the test
  cloud.SetWelcome(welcome);
  const int port = FreePort();
  ASSERT_NO_FATAL_FAILURE(Enroll(cloud, port));

  Background run({"run", "-config", config_}, root_ + "/run.out");
  ASSERT_TRUE(run.started());
  ASSERT_TRUE(cloud.WaitForConnection(1, kConnectWait)) << run.output();
  auto hello = cloud.WaitForFrame("hello", kConnectWait);
  ASSERT_TRUE(hello) << run.output();
  EXPECT_EQ(hello->DataString("agent_version"), "0.3.1");
  EXPECT_EQ(hello->DataString("platform"), "windows/amd64");
  // Heartbeats answered by the cloud keep the session (and its lease) up.
  auto beat = cloud.WaitForFrame("heartbeat", kConnectWait, hello->index + 1);
  ASSERT_TRUE(beat) << run.output();
  EXPECT_TRUE(cloud.WaitForFrame("heartbeat", kConnectWait, beat->index + 1));
  EXPECT_EQ(cloud.Connections().size(), 1u);

  // Wine turns SIGINT into CTRL_C_EVENT for the program's console control handler. An
  // unhandled one would end the process with STATUS_CONTROL_C_EXIT instead of 0.
  run.Signal(SIGINT);
  auto status = run.Wait(kStopWait);
  ASSERT_TRUE(status) << "run did not stop: " << run.output();
  EXPECT_EQ(*status, 0) << run.output();
  EXPECT_TRUE(cloud.WaitForDisconnect(1, kStopWait));
  const std::string out = run.output();
  EXPECT_NE(out.find("edge-agent 0.3.1 启动,服务端 " + cloud.url()), std::string::npos) << out;
  // The foreground logs to the console only when log_file is empty.
  EXPECT_FALSE(fs::exists(FsPath(dir_ + "/数据/edge-agent.log")));
}

TEST_F(WineTest, ServiceLifecycle) {
  FakeCloud cloud;
  const int port = FreePort();
  ASSERT_NO_FATAL_FAILURE(Enroll(cloud, port));

  // A relative -config: the service is registered with the absolute path, or it could
  // never find its configuration from the system directory it starts in.
  ServiceGuard guard;
  Background install({"install", "-config", "张三\\config.json"}, root_ + "/install.out", root_);
  auto installed = install.Wait(std::chrono::milliseconds(kCommandLimit));
  ASSERT_TRUE(installed);
  ASSERT_EQ(*installed, 0) << install.output();
  EXPECT_EQ(install.output(), "已注册并启动服务 QuorvaneEdgeAgent\n");

  // The registration, as the service manager keeps it in the registry. (Wine keeps no
  // failure actions and has no delayed automatic start.)
  const std::string reg = ExportServiceKey(dir_ + "/服务.reg");
  auto escaped = [](std::string p) {
    std::string out;
    for (char c : p) out += c == '\\' ? std::string("\\\\") : std::string(1, c);
    return out;
  };
  const std::string image = WinPath(fs::canonical(Exe()).string()) + " run -config " +
                            WinPath(fs::canonical(FsPath(root_)).string() + "/张三/config.json");
  for (const std::string& line : {
           "\"ImagePath\"=\"" + escaped(image) + "\"",
           std::string("\"DisplayName\"=\"Quorvane内网接入客户端\""),
           std::string("\"Description\"=\"Quorvane公有云内网接入客户端:接入内网门禁设备\""),
           std::string("\"Start\"=dword:00000002"),         // automatic
           std::string("\"ErrorControl\"=dword:00000000"),  // ignore
           std::string("\"Type\"=dword:00000010"),          // own process
           std::string("\"ObjectName\"=\"LocalSystem\""),
       }) {
    EXPECT_NE(reg.find(line + "\r\n"), std::string::npos) << line << "\n" << reg;
  }

  ASSERT_TRUE(cloud.WaitForConnection(1, kConnectWait));
  ASSERT_TRUE(cloud.WaitForFrame("hello", kConnectWait));
  // Under the service manager the log goes to data_dir\edge-agent.log.
  const std::string log = dir_ + "/数据/edge-agent.log";
  EXPECT_TRUE(Eventually([&] { return ReadAllFile(log).find("启动") != std::string::npos; }, 30s))
      << ReadAllFile(log);

  // The running service holds the state database: activate gives up after about 5 s.
  auto busy = Wine({"activate", "-config", config_, "-code", "ABCD-EFGH-JKLM-NPQR"});
  EXPECT_EQ(busy.status, 1);
  EXPECT_NE(busy.err.find("(客户端正在运行时请先停止服务再激活)\n"), std::string::npos) << busy.err;

  auto again = Wine({"install", "-config", config_});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err, "错误: 服务 QuorvaneEdgeAgent 已存在\n");

  const auto asked = std::chrono::steady_clock::now();
  auto removed = Wine({"uninstall"});
  EXPECT_EQ(removed.status, 0) << removed.err;
  EXPECT_EQ(removed.out, "");
  EXPECT_TRUE(cloud.WaitForDisconnect(1, kStopWait));
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 20s + 5s);

  auto gone = Wine({"uninstall"});
  EXPECT_EQ(gone.status, 1);
  EXPECT_EQ(gone.err, "错误: 服务 QuorvaneEdgeAgent 不存在\n");
}

TEST_F(WineTest, ListenAddressInUseEndsTheAgentAndStopsTheServiceWithExitCodeOne) {
  HeldPort held;
  ASSERT_NE(held.port(), 0);
  FakeCloud cloud;
  WriteConfig(cloud.url(), true, held.port());
  const std::string addr = "127.0.0.1:" + std::to_string(held.port());

  auto run = Wine({"run", "-config", config_});
  EXPECT_EQ(run.status, 1);
  const std::string want = "错误: 监听设备事件 " + addr + ": listen tcp " + addr + ": bind: ";
  EXPECT_EQ(run.err.rfind(want, 0), 0u) << run.err;
  EXPECT_EQ(run.err.find("unknown error"), std::string::npos) << run.err;

  // The failure went to the event log as well: Wine traces ReportEventW on its eventlog
  // channel, with the event's id (start failure, an error) and its text.
  auto traced = Wine({"run", "-config", config_}, {{"WINEDEBUG", "+eventlog"}});
  EXPECT_EQ(traced.status, 1);
  EXPECT_NE(traced.err.find("0xc0000003"), std::string::npos) << traced.err;
  EXPECT_NE(traced.err.find("listen tcp " + addr), std::string::npos) << traced.err;

  // As a service: it starts (running is reported before the agent is ready), then stops
  // by itself with the service-specific exit code 1. install watches it, sees it stop,
  // removes the registration and says why.
  ServiceGuard guard;
  auto install = Wine({"install", "-config", config_});
  EXPECT_EQ(install.status, 1) << install.out << install.err;
  EXPECT_EQ(install.out, "");
  EXPECT_EQ(install.err.rfind("错误: 服务启动失败，已清理本次注册: ", 0), 0u) << install.err;
  EXPECT_NE(install.err.find("监听设备事件 " + addr), std::string::npos) << install.err;
  const std::string query =
      edge::testing::RunBinary(kWine, {"sc", "query", "QuorvaneEdgeAgent"}, kEnv, kCommandLimit)
          .out;
  EXPECT_EQ(query.find("STOPPED"), std::string::npos) << query;  // no such service any more
  // The service's log holds the failure, as the event log does.
  const std::string log = ReadAllFile(dir_ + "/数据/edge-agent.log");
  EXPECT_NE(log.find("[服务] 启动失败: 监听设备事件 " + addr), std::string::npos) << log;
  EXPECT_EQ(cloud.Connections().size(), 0u);
}

TEST_F(WineTest, InstallRefusesRelativePathsAndRegistersTheEventSource) {
  FakeCloud cloud;
  const int port = FreePort();
  config::Config cfg = config::Default();
  cfg.ServerURL = cloud.url();
  cfg.AllowInsecureServer = true;
  cfg.DataDir = "data";
  cfg.EventListen = "127.0.0.1:" + std::to_string(port);
  ASSERT_TRUE(config::Save(dir_ + "/config.json", cfg));
  auto refused = Wine({"install", "-config", config_});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err.rfind("错误: data_dir 是相对路径 \"data\"", 0), 0u) << refused.err;

  ASSERT_NO_FATAL_FAILURE(Enroll(cloud, port));
  ServiceGuard guard;
  auto install = Wine({"install", "-config", config_});
  ASSERT_EQ(install.status, 0) << install.err;
  EXPECT_EQ(install.out, "已注册并启动服务 QuorvaneEdgeAgent\n");
  auto source = edge::testing::RunBinary(
      kWine,
      {"reg", "query",
       "HKLM\\System\\CurrentControlSet\\Services\\EventLog\\Application\\QuorvaneEdgeAgent"},
      kEnv, kCommandLimit);
  EXPECT_EQ(source.status, 0) << source.out << source.err;
  EXPECT_NE(source.out.find("TypesSupported"), std::string::npos) << source.out;
  EXPECT_NE(source.out.find("0x7"), std::string::npos) << source.out;
  EXPECT_NE(source.out.find("edge-agent.exe"), std::string::npos) << source.out;
  ASSERT_TRUE(cloud.WaitForConnection(1, kConnectWait));

  // The service's start event, as a log line.
  const std::string log = dir_ + "/数据/edge-agent.log";
  EXPECT_TRUE(Eventually(
      [&] { return ReadAllFile(log).find("[服务] 已启动: 版本 0.3.1") != std::string::npos; }, 30s))
      << ReadAllFile(log);

  auto removed = Wine({"uninstall"});
  EXPECT_EQ(removed.status, 0) << removed.err;
  EXPECT_TRUE(cloud.WaitForDisconnect(1, kStopWait));
  auto gone = edge::testing::RunBinary(
      kWine,
      {"reg", "query",
       "HKLM\\System\\CurrentControlSet\\Services\\EventLog\\Application\\QuorvaneEdgeAgent"},
      kEnv, kCommandLimit);
  EXPECT_NE(gone.status, 0) << gone.out;
  EXPECT_TRUE(Eventually(
      [&] {
        return ReadAllFile(log).find("[服务] 已停止: 服务管理器要求停止") != std::string::npos;
      },
      30s))
      << ReadAllFile(log);
}

}  // namespace
}  // namespace edge::windows
