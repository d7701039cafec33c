// The `run` subcommand: the agent in the foreground until the first interrupt or
// termination signal, with its log and state database opened before it and closed after.
#include <cerrno>
#include <filesystem>
#include <system_error>

#include "agent/agent.h"
#include "app/commands.h"
#include "base/fs.h"
#include "base/log.h"
#include "platform/platform.h"
#include "store/store.h"

namespace edge::app {

namespace {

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

Result<void> runAgent(const Cancellation& ctx, std::FILE* console, const config::Config& cfg) {
  std::FILE* file = nullptr;
  if (!cfg.LogFile.empty()) {
    auto f = openLog(cfg.LogFile);
    if (!f) return Fail(f.error());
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
  Logger logger(std::move(sinks));

  auto st = openStore(cfg);
  if (!st) {
    logger.Close();
    if (file) std::fclose(file);
    return Fail(st.error());
  }
  logger.Printf("edge-agent %s 启动,服务端 %s,事件监听 %s", kVersion, cfg.ServerURL,
                cfg.EventListen);
  Result<void> result;
  {
    auto a = agent::Agent::New(**st, &logger, cfg);
    result = a->Run(ctx);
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
  if (service && *service) return runService(std::move(*cfg));

  // The first interrupt or termination cancels; later ones are swallowed while stopping.
  Cancellation ctx;
  Result<void> result;
  {
    platform::ConsoleSignals signals([ctx] { ctx.Cancel(); });
    result = runAgent(ctx, stdout, *cfg);
  }
  return result;
}

}  // namespace edge::app
