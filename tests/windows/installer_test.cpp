// The Windows installer (edge-agent-VERSION.msi) under Wine's msiexec, against the
// development cloud (edge-devcloud, its certificate authority in the machine's "ROOT"
// store, where the service looks): a silent install that enrolls and
// starts the service; an upgrade from an older build that keeps the enrollment and the
// configuration; a refused downgrade; a wrong activation code that rolls everything back;
// uninstall keeping the data unless REMOVE_DATA=1.
//
// Skipped unless EDGE_WINDOWS_MSI and EDGE_WINDOWS_MSI_OLDER name the two installers,
// EDGE_DEVCLOUD the edge-devcloud binary and WINEPREFIX the prefix; tests/windows/run-wine-tests
// builds them and runs these tests in a prefix of their own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <boost/json/parse.hpp>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "base/fs.h"
#include "config/config.h"
#include "windows/wine_support.h"

extern char** environ;

namespace edge::windows {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// msiexec's exit codes reach a Unix parent modulo 256.
constexpr int kInstallFailure = 1603 % 256;

const char* const kServiceKey =
    "HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Services\\QuorvaneEdgeAgent";
const char* const kEventLogKey =
    "HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Services\\EventLog\\Application\\"
    "QuorvaneEdgeAgent";
const char* const kUninstallKey =
    "HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall";

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

// The product version in a file name such as edge-agent-0.3.1.msi.
std::string VersionOf(const std::string& msi) {
  std::smatch m;
  static const std::regex re(R"(edge-agent-([0-9]+\.[0-9]+\.[0-9]+)\.msi$)");
  return std::regex_search(msi, m, re) ? m[1].str() : "";
}

// \uXXXX escapes (how the custom actions write text the log's code page cannot hold) as
// UTF-8.
std::string Unescape(const std::string& s) {
  std::u16string units;
  std::string out;
  auto flush = [&] {
    std::string utf16;
    for (char16_t u : units) {
      utf16 += static_cast<char>(u & 0xff);
      utf16 += static_cast<char>(u >> 8);
    }
    out += Utf16ToUtf8(utf16);
    units.clear();
  };
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 5 < s.size() && s[i + 1] == 'u' &&
        s.find_first_not_of("0123456789abcdef", i + 2) >= i + 6) {
      units.push_back(static_cast<char16_t>(std::stoul(s.substr(i + 2, 4), nullptr, 16)));
      i += 5;
      continue;
    }
    flush();
    out += s[i];
  }
  flush();
  return out;
}

// A string as a regedit export writes it: backslashes and quotes escaped.
std::string RegString(const std::string& v) {
  std::string out;
  for (char c : v) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out;
}

// The lines of an msiexec log worth showing when a step failed.
std::string Failures(const std::string& log) {
  std::string out;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    if (line.find("Return value 3") != std::string::npos ||
        line.find("rror") != std::string::npos || line.find("edge-agent") != std::string::npos ||
        line.find("ervice") != std::string::npos) {
      out += line + "\n";
    }
  }
  return out;
}

// What edge-devcloud's local interface reports at GET /status.
struct CloudStatus {
  bool enrolled = false;
  std::string agent_key;
  bool connected = false;
  std::string session_id;  // "" until the agent has answered the welcome
  int64_t config_acked = 0;
  int64_t heartbeats = 0;
};

// edge-devcloud in a process of its own, its output in a file; killed at destruction.
class DevCloud {
 public:
  DevCloud(const std::string& binary, const std::string& dir) : dir_(dir) {
    const std::string ready = dir + "/ready.json";
    std::vector<std::string> argv_s{binary, "--dir",           dir, "--ready-file",
                                    ready,  "--heartbeat-sec", "2"};
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    const std::string out = dir + "/devcloud.out";
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    if (::posix_spawn(&pid_, binary.c_str(), &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    if (pid_ <= 0) return;
    std::string text;
    if (!Eventually([&] { return !(text = ReadAllFile(ready)).empty(); }, 30s)) return;
    boost::system::error_code ec;
    auto v = boost::json::parse(text, ec);
    if (ec || !v.is_object()) return;
    const auto& o = v.as_object();
    server_url_ = o.at("server_url").as_string().c_str();
    api_url_ = o.at("api_url").as_string().c_str();
    code_ = o.at("code").as_string().c_str();
    ca_pem_ = ReadAllFile(o.at("ca_file").as_string().c_str());
  }
  ~DevCloud() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int ws = 0;
    ::waitpid(pid_, &ws, 0);
  }
  DevCloud(const DevCloud&) = delete;
  DevCloud& operator=(const DevCloud&) = delete;

  bool ready() const { return !ca_pem_.empty(); }
  const std::string& server_url() const { return server_url_; }
  const std::string& code() const { return code_; }
  const std::string& ca_pem() const { return ca_pem_; }
  std::string output() const { return ReadAllFile(dir_ + "/devcloud.out"); }

  CloudStatus status() const {
    CloudStatus s;
    auto r = edge::testing::RunBinary("/usr/bin/curl", {"-sS", "-m", "10", api_url_ + "/status"},
                                      {}, std::chrono::seconds(20));
    boost::system::error_code ec;
    auto v = boost::json::parse(r.out, ec);
    if (r.status != 0 || ec || !v.is_object()) return s;
    const auto& o = v.as_object();
    s.enrolled = o.at("enrolled").as_bool();
    s.agent_key = o.at("agent_key").as_string().c_str();
    s.connected = o.at("connected").as_bool();
    s.session_id = o.at("session_id").as_string().c_str();
    s.config_acked = o.at("config_acked").to_number<int64_t>();
    s.heartbeats = o.at("heartbeats").to_number<int64_t>();
    return s;
  }

 private:
  std::string dir_, server_url_, api_url_, code_, ca_pem_;
  pid_t pid_ = -1;
};

struct Msiexec {
  int status;
  std::string log;  // the /l*v log
};

class WineInstallerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    msi_ = Env("EDGE_WINDOWS_MSI");
    older_ = Env("EDGE_WINDOWS_MSI_OLDER");
    const std::string prefix = Env("WINEPREFIX");
    if (msi_.empty() || older_.empty() || prefix.empty() || Env("EDGE_DEVCLOUD").empty()) {
      GTEST_SKIP() << "EDGE_WINDOWS_MSI, EDGE_WINDOWS_MSI_OLDER, EDGE_DEVCLOUD and WINEPREFIX "
                      "are not set (tests/windows/run-wine-tests)";
    }
    ASSERT_NE(VersionOf(msi_), "");
    ASSERT_NE(VersionOf(older_), "");
    std::string tmpl = (fs::temp_directory_path() / "wine-msi-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    scratch_ = tmpl;
    data_root_ = prefix + "/drive_c/ProgramData/QuorvaneEdgeAgent";
    program_ = prefix + "/drive_c/Program Files/Quorvane/edge-agent.exe";
    // Each test starts without the product and without data.
    ASSERT_FALSE(fs::exists(program_)) << "the product is still installed";
    fs::remove_all(data_root_);

    ASSERT_TRUE(MkdirAll(scratch_ + "/cloud", 0755));
    cloud_ = std::make_unique<DevCloud>(Env("EDGE_DEVCLOUD"), scratch_ + "/cloud");
    ASSERT_TRUE(cloud_->ready()) << cloud_->output();
    // The service runs as LocalSystem: the machine's store, not a user's.
    const std::string reg = RootStoreReg(cloud_->ca_pem(), "HKEY_LOCAL_MACHINE");
    ASSERT_FALSE(reg.empty());
    ASSERT_TRUE(WriteFile(scratch_ + "/root.reg", reg, 0644));
    auto import = WineTool({"reg", "import", WinPath(scratch_ + "/root.reg")});
    ASSERT_EQ(import.status, 0) << import.out << import.err;
    listen_ = "127.0.0.1:" + std::to_string(FreePort());
  }

  void TearDown() override {
    if (scratch_.empty()) return;
    // Whatever happened, nothing of the product stays for the next test.
    if (fs::exists(program_)) {
      (void)Run({"/x", msi_}, "teardown-new.log");
      (void)Run({"/x", older_}, "teardown-older.log");
    }
    cloud_.reset();
    fs::remove_all(scratch_);
  }

  // msiexec, silent, with its verbose log in the scratch directory.
  Msiexec Run(std::vector<std::string> args, const std::string& log_name) {
    const std::string log = scratch_ + "/" + log_name;
    std::vector<std::string> all{"msiexec"};
    all.insert(all.end(), args.begin(), args.end());
    for (const char* a : {"/qn", "/l*v"}) all.push_back(a);
    all.push_back(WinPath(log));
    auto r = WineTool(all);
    return {r.status, ReadAllFile(log)};
  }

  std::vector<std::string> Properties(const std::string& code) const {
    return {"SERVER_URL=" + cloud_->server_url(), "LISTEN=" + listen_, "ACTIVATION_CODE=" + code};
  }

  std::string Key(const char* key) { return ExportKey(key, scratch_ + "/export.reg"); }

  // A session other than `not_session` is up and the agent has acknowledged the pushed
  // configuration on it.
  bool Connected(const std::string& not_session = "") const {
    const CloudStatus s = cloud_->status();
    return s.connected && s.config_acked >= 1 && !s.session_id.empty() &&
           s.session_id != not_session;
  }

  // Nothing of the program left: no file, no service, no Event Log source.
  void ExpectNoProgram() {
    EXPECT_FALSE(fs::exists(program_));
    EXPECT_EQ(Key(kServiceKey), "");
    EXPECT_EQ(Key(kEventLogKey), "");
  }

  // What the service said, for a failure's message.
  std::string Diagnosis() {
    return "cloud: " + cloud_->output() +
           "\nservice: " + WineTool({"sc", "query", "QuorvaneEdgeAgent"}).out +
           "\nlog: " + ReadAllFile(data_root_ + "/data/edge-agent.log");
  }

  std::string config_path() const { return data_root_ + "/config.json"; }
  std::string state_db() const { return data_root_ + "/data/state.db"; }

  std::string msi_, older_, scratch_, data_root_, program_, listen_;
  std::unique_ptr<DevCloud> cloud_;
};

TEST_F(WineInstallerTest, AFirstInstallNeedsAServerAndAWrongCodeRollsBack) {
  auto bare = Run({"/i", msi_}, "no-server.log");
  EXPECT_EQ(bare.status, kInstallFailure);
  EXPECT_NE(bare.log.find("edge-agent: SERVER_URL is required on a first install: no "
                          "configuration was found at "
                          "C:\\ProgramData\\QuorvaneEdgeAgent\\config.json."),
            std::string::npos)
      << bare.log;
  ExpectNoProgram();

  // The agent's own words for this code, from the program run by hand.
  config::Config cfg = config::Default();
  cfg.ServerURL = cloud_->server_url();
  cfg.DataDir = WinPath(scratch_ + "/data");
  ASSERT_TRUE(config::Save(scratch_ + "/config.json", cfg));
  auto by_hand = WineTool({Env("EDGE_WINDOWS_EXE"), "activate", "-config",
                           WinPath(scratch_ + "/config.json"), "-code", "WRNG-CODE-0000-0000"});
  ASSERT_EQ(by_hand.status, 1) << by_hand.out << by_hand.err;
  std::string agent_error = by_hand.err;
  while (!agent_error.empty() && agent_error.back() == '\n') agent_error.pop_back();
  ASSERT_NE(agent_error.find("invalid enrollment code"), std::string::npos) << agent_error;

  std::vector<std::string> args{"/i", msi_};
  for (const auto& p : Properties("WRNG-CODE-0000-0000")) args.push_back(p);
  auto wrong = Run(args, "wrong-code.log");
  EXPECT_EQ(wrong.status, kInstallFailure);
  EXPECT_NE(Unescape(wrong.log).find("edge-agent activate (escaped): " + agent_error + "\n"),
            std::string::npos)
      << agent_error << "\n"
      << wrong.log;
  EXPECT_NE(wrong.log.find("edge-agent activate: failed with exit status 1"), std::string::npos);
  // Rolled back: no program, no service, and the configuration init wrote is gone.
  ExpectNoProgram();
  EXPECT_FALSE(fs::exists(config_path()));
  EXPECT_FALSE(cloud_->status().enrolled);

  // Over a configuration of an earlier manual install, the rollback puts that one back.
  config::Config manual = config::Default();
  manual.ServerURL = "https://old.example.com";
  ASSERT_TRUE(config::Save(config_path(), manual));
  const std::string before = ReadAllFile(config_path());
  auto again = Run(args, "wrong-code-again.log");
  EXPECT_EQ(again.status, kInstallFailure);
  EXPECT_NE(again.log.find("edge-agent: restored C:\\ProgramData\\QuorvaneEdgeAgent\\config.json"),
            std::string::npos)
      << Failures(again.log);
  ExpectNoProgram();
  EXPECT_EQ(ReadAllFile(config_path()), before);
  EXPECT_FALSE(fs::exists(config_path() + ".before-install"));
}

TEST_F(WineInstallerTest, InstallUpgradeDowngradeAndUninstallKeepTheEnrollment) {
  // A silent install of the older build, enrolling with the cloud's one-time code.
  {
    std::vector<std::string> args{"/i", older_};
    for (const auto& p : Properties(cloud_->code())) args.push_back(p);
    auto first = Run(args, "install.log");
    ASSERT_EQ(first.status, 0) << first.log;
    EXPECT_NE(first.log.find("edge-agent init: running"), std::string::npos);
    EXPECT_NE(first.log.find("edge-agent activate: running"), std::string::npos);
  }
  ASSERT_TRUE(Eventually([&] { return Connected(); }, kConnectWait)) << Diagnosis();
  const CloudStatus enrolled = cloud_->status();
  ASSERT_TRUE(enrolled.enrolled);
  ASSERT_FALSE(enrolled.agent_key.empty());

  // The service as `edge-agent install` registers it (Wine writes the image path without
  // the quotes Windows puts around it; it keeps no delayed start or failure actions).
  const std::string service = Key(kServiceKey);
  for (const std::string& line : {
           RegString("edge-agent.exe run -config \"C:\\ProgramData\\QuorvaneEdgeAgent\\"
                     "config.json\"") +
               "\"",                                        // the end of ImagePath
           std::string("\"Start\"=dword:00000002"),         // automatic
           std::string("\"ErrorControl\"=dword:00000000"),  // ignore
           std::string("\"Type\"=dword:00000010"),          // own process
           std::string("\"ObjectName\"=\"LocalSystem\""),
       }) {
    EXPECT_NE(service.find(line + "\r\n"), std::string::npos) << line << "\n" << service;
  }
  EXPECT_NE(service.find("\"ImagePath\"=\"" + RegString("C:\\Program Files\\Quorvane\\")),
            std::string::npos)
      << service;
  const std::string eventlog = Key(kEventLogKey);
  EXPECT_NE(eventlog.find("\"TypesSupported\"=dword:00000007\r\n"), std::string::npos) << eventlog;
  EXPECT_NE(eventlog.find("\"EventMessageFile\"=hex(2):"), std::string::npos) << eventlog;

  const std::string config = ReadAllFile(config_path());
  auto cfg = config::Load(config_path());
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(cfg->ServerURL, cloud_->server_url());
  EXPECT_EQ(cfg->EventListen, listen_);
  EXPECT_EQ(cfg->DataDir, "C:\\ProgramData\\QuorvaneEdgeAgent\\data");
  EXPECT_TRUE(fs::exists(state_db()));

  // The upgrade, with no properties at all: a new session under the same enrollment, the
  // configuration untouched, one product registered.
  auto upgrade = Run({"/i", msi_}, "upgrade.log");
  ASSERT_EQ(upgrade.status, 0) << upgrade.log;
  ASSERT_TRUE(Eventually([&] { return Connected(enrolled.session_id); }, kConnectWait))
      << Diagnosis();
  EXPECT_EQ(cloud_->status().agent_key, enrolled.agent_key);
  EXPECT_EQ(ReadAllFile(config_path()), config);
  EXPECT_TRUE(fs::exists(state_db()));
  const std::string products = Key(kUninstallKey);
  EXPECT_NE(products.find("\"DisplayVersion\"=\"" + VersionOf(msi_) + "\""), std::string::npos)
      << products;
  EXPECT_EQ(products.find("\"DisplayVersion\"=\"" + VersionOf(older_) + "\""), std::string::npos)
      << products;

  // The older build over the newer one is refused, and leaves it running.
  const std::string session = cloud_->status().session_id;
  auto downgrade = Run({"/i", older_}, "downgrade.log");
  EXPECT_EQ(downgrade.status, kInstallFailure);
  EXPECT_NE(downgrade.log.find("edge-agent: a newer version of Quorvane Edge Agent is already "
                               "installed"),
            std::string::npos)
      << downgrade.log;
  EXPECT_TRUE(fs::exists(program_));
  EXPECT_TRUE(Connected());
  EXPECT_EQ(cloud_->status().session_id, session);

  // Uninstall stops the service and removes the program; the data stays.
  auto removed = Run({"/x", msi_}, "uninstall.log");
  ASSERT_EQ(removed.status, 0) << removed.log;
  EXPECT_FALSE(fs::exists(program_)) << Failures(removed.log);
  EXPECT_TRUE(Eventually([&] { return !cloud_->status().connected; }, kStopWait));
  ExpectNoProgram();
  EXPECT_EQ(ReadAllFile(config_path()), config);
  EXPECT_TRUE(fs::exists(state_db()));

  // Installed again without SERVER_URL, over the configuration kept: the same enrollment.
  auto again = Run({"/i", msi_}, "reinstall.log");
  ASSERT_EQ(again.status, 0) << again.log;
  EXPECT_EQ(again.log.find("edge-agent init: running"), std::string::npos);
  ASSERT_TRUE(Eventually([&] { return Connected(session); }, kConnectWait)) << Diagnosis();
  EXPECT_EQ(cloud_->status().agent_key, enrolled.agent_key);
  EXPECT_EQ(ReadAllFile(config_path()), config);

  // REMOVE_DATA=1 takes the data as well.
  auto purge = Run({"/x", msi_, "REMOVE_DATA=1"}, "uninstall-data.log");
  ASSERT_EQ(purge.status, 0) << purge.log;
  ExpectNoProgram();
  EXPECT_FALSE(fs::exists(data_root_));
  EXPECT_NE(purge.log.find("edge-agent: removed C:\\ProgramData\\QuorvaneEdgeAgent"),
            std::string::npos);
}

}  // namespace
}  // namespace edge::windows
