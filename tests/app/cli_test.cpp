// Drives the built edge-agent binary and checks its exact output and exit status.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "store/store.h"
#include "support/run_binary.h"
#include "support/test_paths.h"

namespace {

namespace fs = std::filesystem;

using edge::testing::RunResult;

// Returns the bytes unchanged. A file that cannot be opened gives an empty string, so a comparison
// with the expected text fails instead of throwing.
std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Creates missing parent directories and replaces an existing file. The temporary stream closes at
// the end of its statement, so the text is complete on disk before a child process is started to
// read it.
void WriteText(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Compared with standard error as a whole, so a change to the usage text of the binary, even in
// its spacing, has to be made here too. Adjacent literals join: the init entry is one line of
// output although it is split here.
const char kUsage[] =
    "Quorvane内网接入客户端 edge-agent\n"
    "\n"
    "用法:\n"
    "  edge-agent init      -server https://cloud.example.com [-config 路径] [-listen "
    "0.0.0.0:18090] [-data 目录]\n"
    "  edge-agent activate  -code ABCD-EFGH-JKLM-NPQR [-config 路径]\n"
    "  edge-agent run       [-config 路径]\n"
    "  edge-agent status    [-config 路径]\n"
    "  edge-agent check     [-config 路径] [-json]   (诊断配置、网络、服务端与设备)\n"
    "  edge-agent version\n"
    "  edge-agent install   [-config 路径]   (Windows:注册为系统服务)\n"
    "  edge-agent uninstall                  (Windows:删除系统服务)\n"
    "\n"
    "激活码在后台「内网接入管理」页面签发,24 小时内有效,只能使用一次。\n";

// Points the child's ProgramData at a fresh temporary directory, so the default configuration and
// data paths fall inside it and a test never touches a real installation. Each Run is a separate
// process; what one leaves for the next passes through files under pd_. TearDown removes them all.
class Cli : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "cli_test.XXXXXX").string();
    pd_ = ::mkdtemp(tmpl.data());
  }
  void TearDown() override { fs::remove_all(pd_); }

  RunResult Run(const std::vector<std::string>& args) {
    return edge::testing::RunBinary(EDGE_AGENT_BINARY, args, {{"ProgramData", pd_}});
  }
  // These paths are compared with what the binary prints, so they must be spelled exactly as it
  // builds them.
  std::string DefaultConfig() const { return pd_ + "/QuorvaneEdgeAgent/config.json"; }
  std::string DefaultData() const { return pd_ + "/QuorvaneEdgeAgent/data"; }
  // A valid configuration at the default path whose data directory is `data`.
  void WriteConfig(const std::string& data) {
    // The directory is pasted into the JSON without escaping, so data must not contain quotes or
    // backslashes. Settings other than these two keep their defaults.
    WriteText(DefaultConfig(),
              R"({"server_url":"https://cloud.example.com","data_dir":")" + data + R"("})");
  }

  std::string pd_;  // the child's ProgramData
};

TEST_F(Cli, MissingOrUnknownSubcommandPrintsUsage) {
  // The subcommand must be the first word and match in case. The last entry shows that a valid
  // word further on is not searched for, and the empty string is treated like an unknown word.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {}, {"RUN"}, {"Version"}, {"help"}, {""}, {"-h"}, {"--config", "x", "run"}}) {
    RunResult r = Run(args);
    EXPECT_EQ(r.status, 2) << ::testing::PrintToString(args);
    EXPECT_EQ(r.err, kUsage) << ::testing::PrintToString(args);
    EXPECT_EQ(r.out, "") << ::testing::PrintToString(args);
  }
}

TEST_F(Cli, VersionIgnoresWhatFollows) {
  // Even -h, which prints help for other subcommands, changes nothing here.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"version"}, {"version", "-x", "extra"}, {"version", "-h"}}) {
    RunResult r = Run(args);
    EXPECT_EQ(r.status, 0);
    // Has to be kept in step with the version built into the binary.
    EXPECT_EQ(r.out, "0.3.1\n");
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(Cli, InitWritesTheFileWithDefaults) {
  RunResult r = Run({"init", "-server", "https://cloud.example.com"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "已写入配置: " + DefaultConfig() + "\n");
  EXPECT_EQ(r.err, "");
  // The exact text fixes the key order, the indentation and the final newline. Settings without a
  // value, such as advertise_ip, are left out instead of being written empty.
  EXPECT_EQ(ReadText(DefaultConfig()),
            "{\n"
            "  \"server_url\": \"https://cloud.example.com\",\n"
            "  \"data_dir\": \"" +
                DefaultData() +
                "\",\n"
                "  \"event_listen\": \"0.0.0.0:18090\",\n"
                "  \"event_queue_max_mb\": 1024,\n"
                "  \"event_queue_max_count\": 50000,\n"
                "  \"event_retention_days\": 30\n"
                "}\n");
  struct stat st {};
  ASSERT_EQ(::stat(DefaultConfig().c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permissions: only the owner may read or write
  // the configuration.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(Cli, InitTakesEveryFlagAndReplacesAnEarlierFile) {
  const std::string path = pd_ + "/elsewhere/agent.json";
  // The earlier file carries a log_file and a queue limit of 5. Neither survives below: log_file
  // is gone and the limit is back at 1024, so init starts from the defaults and does not merge.
  WriteText(path,
            R"({"server_url":"https://old","log_file":"/var/log/a.log","event_queue_max_mb":5})");
  // Mixes the accepted spellings on purpose: one or two dashes, and the value after an equals sign
  // or as the next argument.
  RunResult r = Run({"init", "--server=https://h.example:8443/base", "-config", path, "-listen",
                     "[::1]:9000", "-data=/srv/data", "-advertise-ip", "192.168.1.20"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "已写入配置: " + path + "\n");
  EXPECT_EQ(ReadText(path),
            "{\n"
            "  \"server_url\": \"https://h.example:8443/base\",\n"
            "  \"data_dir\": \"/srv/data\",\n"
            "  \"event_listen\": \"[::1]:9000\",\n"
            "  \"advertise_ip\": \"192.168.1.20\",\n"
            "  \"event_queue_max_mb\": 1024,\n"
            "  \"event_queue_max_count\": 50000,\n"
            "  \"event_retention_days\": 30\n"
            "}\n");
}

TEST_F(Cli, InitRefusesAnInvalidRecordAndWritesNothing) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"init"}, "错误: server_url 不合法: \"\"\n"},
      {{"init", "-server", "http://cloud.example.com"}, "错误: server_url 必须是 https://\n"},
      {{"init", "-server", "https://h", "-listen", "18090"},
       "错误: event_listen 不合法: \"18090\"\n"},
      {{"init", "-server", "https://h", "-advertise-ip", "192.168.1"},
       "错误: advertise_ip 不合法: \"192.168.1\"\n"},
  };
  // A rejected value gives status 1 and a single line of error without usage text, unlike a wrong
  // flag, which gives 2.
  for (const Case& tc : cases) {
    RunResult r = Run(tc.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, tc.err);
    EXPECT_EQ(r.out, "");
    // Looks for the directory, not just the file, so the values must be validated before anything
    // is created. The cases share pd_, so a leftover of one would also fail those after it.
    EXPECT_FALSE(fs::exists(pd_ + "/QuorvaneEdgeAgent"));
  }
}

TEST_F(Cli, FlagErrorsAndHelp) {
  // Built at run time because the printed defaults contain the temporary directory. A flag without
  // a default, such as -server, shows none.
  const std::string init_flags =
      "Usage of init:\n"
      "  -advertise-ip string\n"
      "    \t设备可达的本机 IP(多网卡时指定)\n"
      "  -config string\n"
      "    \t配置文件路径 (default \"" +
      DefaultConfig() +
      "\")\n"
      "  -data string\n"
      "    \t数据目录 (default \"" +
      DefaultData() +
      "\")\n"
      "  -listen string\n"
      "    \t设备事件推送监听地址 (default \"0.0.0.0:18090\")\n"
      "  -server string\n"
      "    \tOrvo 地址,如 https://cloud.example.com\n";
  const std::string status_flags =
      "Usage of status:\n"
      "  -config string\n"
      "    \t配置文件路径 (default \"" +
      DefaultConfig() + "\")\n";
  const std::string activate_flags =
      "Usage of activate:\n"
      "  -code string\n"
      "    \t激活码\n"
      "  -config string\n"
      "    \t配置文件路径 (default \"" +
      DefaultConfig() + "\")\n";
  const std::string install_flags =
      "Usage of install:\n"
      "  -config string\n"
      "    \t配置文件路径 (default \"" +
      DefaultConfig() + "\")\n";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  // An error prints its reason first, then the same flag list that -h prints alone with status 0.
  // Messages name a flag with one dash even if it was typed with two, as --config shows. In the
  // activate case -code=X is accepted, so only -bogus is reported.
  const Case cases[] = {
      {{"init", "-x"}, 2, "flag provided but not defined: -x\n" + init_flags},
      {{"init", "-server"}, 2, "flag needs an argument: -server\n" + init_flags},
      {{"init", "-h"}, 0, init_flags},
      {{"status", "--config"}, 2, "flag needs an argument: -config\n" + status_flags},
      {{"status", "-help"}, 0, status_flags},
      {{"activate", "-code=X", "-bogus=1"},
       2,
       "flag provided but not defined: -bogus\n" + activate_flags},
      {{"activate", "-h"}, 0, activate_flags},
      {{"install", "-nope"}, 2, "flag provided but not defined: -nope\n" + install_flags},
  };
  for (const Case& tc : cases) {
    RunResult r = Run(tc.args);
    EXPECT_EQ(r.status, tc.status) << ::testing::PrintToString(tc.args);
    EXPECT_EQ(r.err, tc.err) << ::testing::PrintToString(tc.args);
    EXPECT_EQ(r.out, "");
  }
  // Neither help nor a flag error may leave files behind, including for init, whose job is to
  // write them.
  EXPECT_FALSE(fs::exists(pd_ + "/QuorvaneEdgeAgent"));
}

TEST_F(Cli, FlagsAfterAPositionalWordAreIgnored) {
  WriteConfig(pd_ + "/data");
  const std::string other = pd_ + "/other.json";  // does not exist: using it would fail
  // Flag parsing stops at the first word that is not a flag. The error names the status file below
  // pd_, which proves that the default configuration was read and not the missing one.
  RunResult r = Run({"status", "extra", "-config", other});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "错误: 读取状态失败(客户端是否在运行?): open " + pd_ +
                       "/data/status.json: no such file or directory\n");

  // And the other way round: a flag before the word is honoured.
  fs::remove(DefaultConfig());
  // Both configuration files are now missing, so only the path in the message tells which was
  // used: it must be the one given before the extra word.
  r = Run({"status", "-config", other, "extra", "-config", DefaultConfig()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "错误: open " + other + ": no such file or directory\n");
}

TEST_F(Cli, ActivateNeedsACodeBeforeAnythingElse) {
  RunResult r = Run({"activate"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "错误: 请用 -code 提供激活码\n");
  EXPECT_EQ(r.out, "");
  // An empty code counts as no code. The configuration named here does not exist either, yet the
  // complaint is about the code, so that is checked first.
  r = Run({"activate", "-config", pd_ + "/missing.json", "-code", ""});
  EXPECT_EQ(r.err, "错误: 请用 -code 提供激活码\n");

  // With a code given, the missing configuration is the next thing to fail.
  r = Run({"activate", "-code", "ABCD-EFGH-JKLM-NPQR"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "错误: open " + DefaultConfig() + ": no such file or directory\n");
}

TEST_F(Cli, ActivateOpensTheStoreInAPrivateDataDirectory) {
  // Nothing listens on port 1 of the loopback: enrollment fails at once, after the
  // data directory and the database have been made.
  const std::string data = pd_ + "/fresh/data";
  // Without allow_insecure_server the http address would be rejected as invalid, and the run would
  // end before the store is opened.
  WriteText(DefaultConfig(), R"({"server_url":"http://127.0.0.1:1","allow_insecure_server":true,)"
                             R"("data_dir":")" +
                                 data + R"("})");
  RunResult r = Run({"activate", "-code", "ABCD-EFGH-JKLM-NPQR"});
  EXPECT_EQ(r.status, 1);
  // Only the prefix is compared, since the rest depends on how the connection fails.
  EXPECT_EQ(r.err.rfind("错误: ", 0), 0u) << r.err;
  struct stat st {};
  ASSERT_EQ(::stat(data.c_str(), &st), 0);
  // The directory did not exist, so activate created it along with its parent, and open to the
  // owner alone. The database inside is private in its own right, with mode 0600.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((data + "/state.db").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The store was closed again: this process can open it.
  auto again = edge::store::Open(data + "/state.db");
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_TRUE((*again)->Close());
}

TEST_F(Cli, StatusWithoutAStatusFile) {
  WriteConfig(pd_ + "/data");
  // WriteConfig creates only the configuration. The data directory is absent too, and status must
  // report the file it could not open without creating anything in its place.
  RunResult r = Run({"status"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "错误: 读取状态失败(客户端是否在运行?): open " + pd_ +
                       "/data/status.json: no such file or directory\n");

  // An invalid configuration fails status too, before the status file is looked at.
  WriteText(DefaultConfig(), R"({"server_url":"cloud.example.com"})");
  // The address has no scheme. The message is the one init gives for a server_url it cannot
  // accept.
  r = Run({"status"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "错误: server_url 不合法: \"cloud.example.com\"\n");
}

TEST_F(Cli, StatusPrintsTheSnapshotInRecordOrder) {
  const std::string data = pd_ + "/data";
  WriteConfig(data);
  // Keys in another order, another case, and some the record does not know.
  WriteText(data + "/status.json", R"({
  "updated_at": "2026-12-22T10:00:00+08:00",
  "extra_key": {"nested": [1, 2, 3]},
  "Devices": [{"device_id": 7, "online": true, "checked_at": 1700000000000, "future": 1},
              {"device_id": 8, "online": false, "checked_at": 1700000000001, "error": "dial tcp: i/o timeout"}],
  "version": "0.3.1", "platform": "windows/amd64", "connected": true, "session": "s-1",
  "suspended": {"reason": "credentials rejected <401>", "since": 1700000000000},
  "config_version": 12, "state": "active", "device_count": 2, "queued_events": 5,
  "orphan_events": 1, "queue_bytes": 2048,
  "pending_requests": [{"request_id": "r1", "operation_id": "o1", "device_id": 7,
                        "session_id": "s-1", "queued_at": "2026-12-22T10:00:00.25+08:00"}],
  "event_listen": "192.168.1.20:18090"
})");
  RunResult r = Run({"status"});
  ASSERT_EQ(r.status, 0) << r.err;
  // No agent holds the data directory: the snapshot is marked as old on standard error.
  EXPECT_EQ(r.err, "注意: 客户端未在运行,以上状态写于 2026-12-22T10:00:00+08:00,不是当前状态\n");
  EXPECT_EQ(r.out, R"({
  "version": "0.3.1",
  "platform": "windows/amd64",
  "connected": true,
  "session": "s-1",
  "suspended": {
    "reason": "credentials rejected \u003c401\u003e",
    "since": 1700000000000
  },
  "config_version": 12,
  "state": "active",
  "devices": [
    {
      "device_id": 7,
      "online": true,
      "checked_at": 1700000000000
    },
    {
      "device_id": 8,
      "online": false,
      "checked_at": 1700000000001,
      "error": "dial tcp: i/o timeout"
    }
  ],
  "device_count": 2,
  "queued_events": 5,
  "orphan_events": 1,
  "queue_bytes": 2048,
  "pending_requests": [
    {
      "request_id": "r1",
      "operation_id": "o1",
      "device_id": 7,
      "session_id": "s-1",
      "queued_at": "2026-12-22T10:00:00.25+08:00"
    }
  ],
  "event_listen": "192.168.1.20:18090",
  "updated_at": "2026-12-22T10:00:00+08:00"
}
)");

  // A first snapshot: nothing optional, devices null.
  WriteText(data + "/status.json",
            R"({"version":"0.3.1","platform":"windows/amd64","connected":false,"devices":null,)"
            R"("updated_at":"2026-12-22T10:00:00+08:00"})");
  r = Run({"status"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Missing counters and the listen address are printed as 0 and an empty string, while session,
  // suspended, state, orphan_events and pending_requests are left out altogether. A null device
  // list stays null and does not turn into an empty array.
  EXPECT_EQ(r.out, R"({
  "version": "0.3.1",
  "platform": "windows/amd64",
  "connected": false,
  "config_version": 0,
  "devices": null,
  "device_count": 0,
  "queued_events": 0,
  "queue_bytes": 0,
  "event_listen": "",
  "updated_at": "2026-12-22T10:00:00+08:00"
}
)");

  // A damaged file is a read failure for the user.
  WriteText(data + "/status.json", "{");
  r = Run({"status"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  // Only the start is fixed, as the rest is the parser's own message. The wording is the same as
  // for a missing file.
  EXPECT_EQ(r.err.rfind("错误: 读取状态失败(客户端是否在运行?): ", 0), 0u) << r.err;
}

TEST_F(Cli, InstallAndUninstallOnThisSystem) {
  // No configuration exists yet, and that is reported before the system is looked at. Only the
  // second attempt, with a valid file in place, gets as far as the refusal for systems other than
  // Windows.
  RunResult r = Run({"install"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "错误: 请先 init 并 activate: open " + DefaultConfig() +
                       ": no such file or directory\n");

  WriteConfig(pd_ + "/data");
  r = Run({"install"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "错误: 当前系统不是 Windows,无法注册系统服务\n");

  // The extra arguments have no effect: uninstall goes straight to its own refusal.
  r = Run({"uninstall", "-config", "ignored"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "错误: 当前系统不是 Windows,无法删除系统服务\n");
}

}  // namespace
