// Dispatch and the short subcommands: init, activate, status, version, install, uninstall.
#include "app/commands.h"

#include <filesystem>
#include <functional>
#include <map>
#include <system_error>

#include "agent/enroll/enroll.h"
#include "agent/status/status_file.h"
#include "app/check.h"
#include "app/service_events.h"
#include "base/format.h"
#include "base/fs.h"
#include "base/json.h"
#include "net/connect.h"
#include "platform/platform.h"
#include "store/store.h"

namespace edge::app {
namespace {

// Both examples appear only in help and usage text; the default of -server is empty, so an init
// without it hands config::Save an empty ServerURL.
constexpr std::string_view kExampleServer = "https://cloud.example.com";
constexpr std::string_view kExampleCode = "ABCD-EFGH-JKLM-NPQR";

void Print(std::string_view text) { platform::WriteText(stdout, text); }

}  // namespace

// The list is kept by hand beside the dispatch chain in Main: a new subcommand needs a line here
// as well as a branch there.
std::string UsageText() {
  std::string u;
  u += "Quorvane内网接入客户端 edge-agent\n";
  u += "\n";
  u += "用法:\n";
  u += Sprintf(
      "  edge-agent init      -server %s [-config 路径] [-listen 0.0.0.0:18090] [-data 目录]\n",
      kExampleServer);
  u += Sprintf("  edge-agent activate  -code %s [-config 路径]\n", kExampleCode);
  u += "  edge-agent run       [-config 路径]\n";
  u += "  edge-agent status    [-config 路径]\n";
  u += "  edge-agent check     [-config 路径] [-json]   (诊断配置、网络、服务端与设备)\n";
  u += "  edge-agent version\n";
  u += "  edge-agent install   [-config 路径]   (Windows:注册为系统服务)\n";
  u += "  edge-agent uninstall                  (Windows:删除系统服务)\n";
  u += "\n";
  u += "激活码在后台「内网接入管理」页面签发,24 小时内有效,只能使用一次。\n";
  return u;
}

// The string belongs to fs, so a caller keeps the set alive for as long as it reads the path.
std::string* configFlag(FlagSet& fs) {
  return fs.String("config", config::DefaultPath(), "配置文件路径");
}

Result<void> cmdInit(const Args& args) {
  FlagSet fs("init");
  std::string* path = configFlag(fs);
  std::string* server = fs.String("server", "", Sprintf("Orvo 地址,如 %s", kExampleServer));
  std::string* listen =
      fs.String("listen", std::string(config::kDefaultEventListen), "设备事件推送监听地址");
  std::string* data = fs.String("data", config::DefaultDataDir(), "数据目录");
  std::string* advertise = fs.String("advertise-ip", "", "设备可达的本机 IP(多网卡时指定)");
  // By now Parse has printed its message or the flag list, so the error is passed up unchanged and
  // Main only turns it into an exit status.
  if (auto r = fs.Parse(args); !r) return r;

  // Starting from the defaults keeps the fields that have no flag here; the four below are
  // overwritten even when their flag was not given.
  config::Config cfg = config::Default();
  cfg.ServerURL = *server;
  cfg.DataDir = *data;
  cfg.EventListen = *listen;
  cfg.AdvertiseIP = *advertise;
  std::error_code ec;
  // Asked before Save, because once the file has been written its directory exists in either case
  // and the test below would mean nothing.
  const bool dirExisted = std::filesystem::exists(FsPath(DirName(*path)), ec);
  if (auto r = config::Save(*path, cfg); !r) return r;
  // The directory only when this command made it: a folder of the engineer's own keeps
  // its rights.
  if (!dirExisted) protectPath(DirName(*path), true, false, nullptr);
  protectPath(*path, false, true, nullptr);
  Print(Sprintf("已写入配置: %s\n", *path));
  return {};
}

// The outcome goes to the log and never to the caller: a failure does not stop the command, and
// with a null log both outcomes stay silent.
void protectPath(const std::string& path, bool directory, bool existed, Logger* log) {
  std::string error;
  const platform::os::Protection p = platform::os::ProtectPath(path, directory, &error);
  if (log == nullptr) return;
  // A directory just created (existed is false) is tightened without a line, since nobody had
  // wider access to it before; a failure is logged for new and old paths alike.
  if (p == platform::os::Protection::kTightened && existed) {
    log->Printf("[安全] 已收紧 %s 的访问权限:仅 SYSTEM 与 Administrators 可访问,不再继承上级",
                path);
  } else if (p == platform::os::Protection::kFailed) {
    log->Printf("[安全] 无法设置 %s 的访问权限: %s", path, error);
  }
}

Result<std::unique_ptr<store::Store>> openStore(const config::Config& cfg, Logger* log) {
  std::error_code ec;
  // Read before MkdirAll, which would make a fresh directory look like an old one and have
  // protectPath log a tightening that concerns nobody.
  const bool existed = std::filesystem::exists(FsPath(cfg.DataDir), ec);
  if (auto r = MkdirAll(cfg.DataDir, 0700); !r) return Fail(r.error());
  // Before state.db is made: what is created inside inherits the protected DACL.
  protectPath(cfg.DataDir, true, existed, log);
  return store::Open(JoinPath({cfg.DataDir, "state.db"}));
}

Result<void> cmdActivate(const Args& args) {
  FlagSet fs("activate");
  std::string* path = configFlag(fs);
  std::string* code = fs.String("code", "", "激活码");
  if (auto r = fs.Parse(args); !r) return r;
  // Refused before the configuration is loaded or the store opened, so a forgotten -code creates
  // no data directory.
  if (code->empty()) return Fail(Error("请用 -code 提供激活码"));

  auto cfg = config::Load(*path);
  if (!cfg) return Fail(cfg.error());
  net::SetConfiguredProxy(cfg->ProxyURL);
  protectPath(*path, false, true, nullptr);
  auto st = openStore(*cfg);
  // The hint to stop the running client is added to every open failure here, whereas
  // StoreOpenError adds its own only when the message says the database is locked.
  if (!st) return Fail(Errorf("%w(客户端正在运行时请先停止服务再激活)", st.error()));
  // Nothing cancels this one, so activation ends only by its own result.
  const Cancellation never;
  auto creds = agent::Activate(never, **st, *code, *cfg, stdout);
  // From openStore's success on, this function closes the store on both paths. The result of Close
  // is dropped so that the activation's own outcome is what gets reported.
  if (!creds) {
    (void)(*st)->Close();
    return Fail(creds.error());
  }
  Print(Sprintf("激活成功:agent_key=%s 凭据版本=%d\n", creds->AgentKey, creds->CredVersion));
  // Reported directly and not through ServiceEvent, because this command has no Logger to write
  // the matching line to.
  platform::os::ReportLogEvent(platform::os::LogEvent::kEnrolled,
                               Sprintf("服务端 %s,agent_key=%s,凭据版本 %d", cfg->ServerURL,
                                       creds->AgentKey, creds->CredVersion));
  (void)(*st)->Close();
  return {};
}

Result<void> cmdStatus(const Args& args) {
  FlagSet fs("status");
  std::string* path = configFlag(fs);
  if (auto r = fs.Parse(args); !r) return r;

  auto cfg = config::Load(*path);
  if (!cfg) return Fail(cfg.error());
  // The status is read from what the agent left in DataDir, not from the store, so the command
  // works beside a running agent without meeting its lock.
  auto snap = agent::ReadStatus(cfg->DataDir);
  if (!snap) return Fail(Errorf("读取状态失败(客户端是否在运行?): %w", snap.error()));
  auto text = json::MarshalIndent(*snap);
  if (!text) return Fail(text.error());
  Print(*text + "\n");
  // The snapshot stays as the agent left it: say so when no agent holds the directory.
  if (!platform::os::InstanceRunning(cfg->DataDir)) {
    // The note goes to stderr so that stdout carries nothing but the JSON, which a script can then
    // parse.
    platform::WriteText(
        stderr, Sprintf("注意: 客户端未在运行,以上状态写于 %s,不是当前状态\n", snap->UpdatedAt));
  }
  return {};
}

Result<void> installService(const Args& args) {
  FlagSet fs("install");
  std::string* path = configFlag(fs);
  if (auto r = fs.Parse(args); !r) return r;

  // Only the configuration is checked here; enrollment is the service's own business.
  auto cfg = config::Load(*path);
  if (!cfg) return Fail(Errorf("请先 init 并 activate: %w", cfg.error()));
  // cmdRun makes the same check when it runs as the service; making it here shows the error on the
  // console before anything is registered.
  if (auto r = config::RequireAbsolutePaths(*cfg); !r) return r;
  // A service starts in the system directory, where a relative path would name another
  // file (or none): register the absolute path.
  const std::string registered = AbsolutePath(*path);
  // The service writes why it could not start into its log: what it adds from now on.
  const std::string log =
      cfg->LogFile.empty() ? JoinPath({cfg->DataDir, "edge-agent.log"}) : cfg->LogFile;
  // The log's present size is where LastFailureInLog starts: with 5000 bytes already there, an
  // older failure within them is not taken for this start's. A log that does not exist yet gives
  // an error and thus 0. The fallback name above must match the one in runService, or the search
  // reads a different file.
  std::error_code ec;
  std::uintmax_t from = std::filesystem::file_size(FsPath(log), ec);
  if (ec) from = 0;
  // The lambda refers to log and from on this stack frame, so it must not be called after
  // InstallService returns.
  if (auto r = platform::InstallService(registered, [&] { return LastFailureInLog(log, from); });
      !r) {
    return r;
  }
  Print(Sprintf("已注册并启动服务 %s\n", platform::kServiceName));
  return {};
}

std::string AbsolutePath(const std::string& path) {
  std::error_code ec;
  // Relative paths are resolved against the current directory, and the file need not exist. The
  // error_code overload reports a failure without throwing, which leads to the fallback below.
  if (const auto abs = std::filesystem::absolute(FsPath(path), ec); !ec) {
    return JoinPath({PathString(abs)});
  }
  return path;
}

Result<void> uninstallService() { return platform::UninstallService(); }

int Main(int argc, char** argv) {
  const std::vector<std::string> all = platform::CommandLine(argc, argv);
  // This test guards all[1] and begin() + 2 below, which need at least the program name and a
  // subcommand.
  if (all.size() < 2) {
    platform::WriteText(stderr, UsageText());
    return 2;
  }
  const std::string& sub = all[1];
  const Args args(all.begin() + 2, all.end());

  Result<void> r;
  if (sub == "init") {
    r = cmdInit(args);
  } else if (sub == "activate") {
    r = cmdActivate(args);
  } else if (sub == "run") {
    r = cmdRun(args);
  } else if (sub == "status") {
    r = cmdStatus(args);
  } else if (sub == "check") {
    // cmdCheck returns an exit status of its own, where 1 means a check did not pass, so it skips
    // the mapping of r at the end.
    return cmdCheck(args);
  } else if (sub == "version") {
    // r keeps its initial success here, which gives exit status 0.
    Print(std::string(kVersion) + "\n");
  } else if (sub == "install") {
    r = installService(args);
  } else if (sub == "uninstall") {
    r = uninstallService();
  } else {
    platform::WriteText(stderr, UsageText());
    return 2;
  }
  if (r) return 0;
  // FlagSet has already printed for these two errors, so they return before the message below. For
  // example, `status -h` ends with 0 and `status -x` with 2, while a configuration that fails to
  // load prints its error and ends with 1.
  if (Is(r.error(), ErrHelp)) return 0;
  if (Is(r.error(), ErrFlagParse)) return 2;
  platform::WriteText(stderr, Sprintf("错误: %s\n", r.error().message()));
  return 1;
}

}  // namespace edge::app
