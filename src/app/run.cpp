// The `run` subcommand. Placeholder until the agent lands: fails with a clear error.
#include "app/commands.h"

namespace edge::app {

Result<void> cmdRun(const Args&) { return Fail(Error("run: 客户端运行功能尚未完成")); }

Result<void> runAgent(const Cancellation&, std::FILE*, const config::Config&) {
  return Fail(Error("run: 客户端运行功能尚未完成"));
}

Result<std::FILE*> openLog(const std::string&) { return Fail(Error("openLog: 尚未完成")); }

}  // namespace edge::app
