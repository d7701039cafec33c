// The `run` subcommand: the agent in the foreground until the first interrupt or
// termination signal, with its log and state database opened before it and closed after.
#include <cerrno>
#include <filesystem>
#include <system_error>

#include "agent/agent.h"
#include "app/commands.h"
#include "app/service_events.h"
#include "base/fs.h"
#include "base/log.h"
#include "net/connect.h"
#include "platform/platform.h"
#include "store/store.h"

namespace edge::app {

namespace {

constexpr std::chrono::seconds kStartingPhase{10};
constexpr std::uintmax_t kLogRotateAbove = 52428800;  // 50 MiB; a file of exactly this stays

}  // namespace

Result<std::FILE*> openLog(const std::string& path) {
  // Paths are UTF-8: FsPath and OpenStdFile reach the wide file APIs on Windows.
  const std::filesystem::path fspath = FsPath(path);
  std::error_code ec;
  auto size = std::filesystem::file_size(fspath, ec);
  if (!ec && size > kLogRotateAbove) {
    (void)Rename(path, path + ".1");  // a failed move is ignored
  }
  if (auto r = MkdirAll(DirName(path), 0755); !r) return Fail(r.error());
  const bool existed = std::filesystem::exists(fspath, ec);
  errno = 0;
  std::FILE* f = OpenStdFile(path, "ab");
  if (!f) return Fail(PathError("open", path, errno ? errno : EIO));
  if (!existed) {
    using std::filesystem::perms;
    std::filesystem::permissions(
        fspath, perms::owner_read | perms::owner_write | perms::group_read | perms::others_read,
        ec);
  }
  return f;
}

Error StoreOpenError(const Error& e, const std::string& dataDir) {
  if (e.message().find("database is locked") == std::string::npos) return e;
  return Errorf("%w(另一个 edge-agent 进程(例如已安装的系统服务)正在使用数据目录 %s;请先停止它)", e,
                dataDir);
}

Result<void> runAgent(const Cancellation& ctx, std::FILE* console, const config::Config& cfg,
                      const std::string& configPath) {
  using platform::os::LogEvent;
  // Under the service manager every event also goes to the event log; the log lines are
  // written in either case.
  const bool service = console == nullptr;
  // A foreground run reports its failures there too: an administrator looks there first.
  auto event = [service](Logger* log, LogEvent e, std::string_view text) {
    if (service || e == LogEvent::kStartFailed || e == LogEvent::kFatal) {
      ServiceEvent(log, e, text);
    } else if (log != nullptr) {
      log->Print(std::string(EventLinePrefix(e)) + std::string(text));
    }
  };
  std::FILE* file = nullptr;
  if (!cfg.LogFile.empty()) {
    auto f = openLog(cfg.LogFile);
    if (!f) {
      event(nullptr, LogEvent::kStartFailed, f.error().message());
      return Fail(f.error());
    }
    file = *f;
  }
  std::vector<Logger::Sink> sinks;
  if (console) {
    sinks.push_back([console](std::string_view line) {
      platform::WriteText(console, line);
      std::fflush(console);
    });
  }
  if (file) sinks.push_back(Logger::StreamSink(file));
  if (service) sinks.push_back(SuspensionEventSink());
  Logger logger(std::move(sinks));
  auto fail = [&](const Error& e) -> Result<void> {
    event(&logger, LogEvent::kStartFailed, e.message());
    logger.Close();
    if (file) std::fclose(file);
    return Fail(e);
  };

  auto st = openStore(cfg, &logger);
  if (!st) return fail(StoreOpenError(st.error(), cfg.DataDir));
  // The mark tells `status` and `check` that an agent runs here (a second agent fails on
  // the store's lock above and never gets it).
  platform::os::InstanceMark mark(cfg.DataDir);
  if (!configPath.empty()) protectPath(configPath, false, true, &logger);
  net::SetConfiguredProxy(cfg.ProxyURL);
  logger.Printf("edge-agent %s 启动,服务端 %s,事件监听 %s", kVersion, cfg.ServerURL,
                cfg.EventListen);
  std::string route;
  if (auto ep = net::ParseEndpoint(cfg.ServerURL)) {
    route = net::ProxySettings::FromEnvironment().Describe(*ep);
    logger.Printf("连接服务端: %s", route);
  }
  event(&logger, LogEvent::kStarted,
        Sprintf("版本 %s,配置 %s,服务端 %s(%s)", kVersion,
                configPath.empty() ? std::string("-") : configPath, cfg.ServerURL, route));
  Result<void> result;
  const auto began = std::chrono::steady_clock::now();
  {
    auto a = agent::Agent::New(**st, &logger, cfg);
    result = a->Run(ctx);
  }
  if (result) {
    event(&logger, LogEvent::kStopped, service ? "服务管理器要求停止" : "收到停止信号");
  } else {
    // The listener and the first store reads come up in the first seconds: an error
    // then is a failed start (a port in use), later a fatal error.
    const bool starting = std::chrono::steady_clock::now() - began < kStartingPhase;
    event(&logger, starting ? LogEvent::kStartFailed : LogEvent::kFatal, result.error().message());
    event(&logger, LogEvent::kStopped,
          std::string(starting ? "启动失败: " : "致命错误: ") + result.error().message());
  }
  (void)(*st)->Close();
  st->reset();
  logger.Close();  // every line written before the file goes
  if (file) std::fclose(file);
  return result;
}

Result<void> cmdRun(const Args& args) {
  FlagSet fs("run");
  std::string* path = configFlag(fs);
  if (auto r = fs.Parse(args); !r) return r;
  auto cfg = config::Load(*path);
  if (!cfg) return Fail(cfg.error());

  auto service = platform::isWindowsService();
  if (service && *service) {
    if (auto r = config::RequireAbsolutePaths(*cfg); !r) {
      // No log file can be trusted here: the event log is the record.
      ServiceEvent(nullptr, platform::os::LogEvent::kStartFailed, r.error().message());
      return r;
    }
    return runService(std::move(*cfg), AbsolutePath(*path));
  }

  // The first interrupt or termination cancels; later ones are swallowed while stopping.
  Cancellation ctx;
  Result<void> result;
  {
    platform::ConsoleSignals signals([ctx] { ctx.Cancel(); });
    result = runAgent(ctx, stdout, *cfg, *path);
  }
  return result;
}

}  // namespace edge::app
