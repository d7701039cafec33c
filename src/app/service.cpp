// The service host: `run` under the service control manager hands over to runService,
// whose handler runs the agent through runAgent until the manager stops it.
#include "app/commands.h"
#include "base/fs.h"
#include "platform/service_host.h"

namespace edge::app {

namespace {

// The service handler: the configuration (LogFile completed) and the operation the
// dispatcher calls.
struct handler {
  config::Config cfg;
  std::string configPath;

  platform::ServiceExit Execute(const std::vector<std::string>& /*args*/,
                                const std::shared_ptr<platform::ServiceInbox>& inbox,
                                const platform::StatusReporter& report) const {
    // The start arguments are not used: the configuration came from the command line.
    return platform::ExecuteService(inbox, report,
                                    [cfg = cfg, path = configPath](const Cancellation& ctx) {
                                      return runAgent(ctx, nullptr, cfg, path);
                                    });
  }
};

}  // namespace

Result<void> runService(config::Config cfg, std::string configPath) {
  // There is no console: the service always logs to a file, and only there.
  if (cfg.LogFile.empty()) cfg.LogFile = JoinPath({cfg.DataDir, "edge-agent.log"});
  const handler h{std::move(cfg), std::move(configPath)};
  return platform::RunService(
      [h](const std::vector<std::string>& args,
          const std::shared_ptr<platform::ServiceInbox>& inbox,
          const platform::StatusReporter& report) { return h.Execute(args, inbox, report); });
}

}  // namespace edge::app
