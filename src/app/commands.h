// The command-line front end: subcommand dispatch, flags and the subcommands themselves.
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "agent/version.h"
#include "app/flags.h"
#include "base/cancel.h"
#include "base/error.h"
#include "base/log.h"
#include "config/config.h"

namespace edge::store {
class Store;
}

namespace edge::app {

using Args = std::vector<std::string>;

inline constexpr std::string_view kVersion = agent::kAgentVersion;

// The process entry: dispatches on argv[1] and returns the exit status (0 success or -h,
// 1 a failed subcommand, 2 no or unknown subcommand or a flag error).
int Main(int argc, char** argv);

// The usage text printed for a missing or unknown subcommand.
std::string UsageText();

// Adds -config (default DefaultPath) to fs; the value is there after Parse.
std::string* configFlag(FlagSet& fs);

Result<void> cmdInit(const Args& args);
Result<void> cmdActivate(const Args& args);
Result<void> cmdRun(const Args& args);
Result<void> cmdStatus(const Args& args);
Result<void> installService(const Args& args);
Result<void> uninstallService();
// Runs the process as the Windows service until the service manager stops it; LogFile,
// when empty, becomes DataDir/edge-agent.log.
Result<void> runService(config::Config cfg, std::string configPath = "");

// Creates DataDir (0700; on Windows a protected DACL, see protectPath) and opens
// DataDir/state.db.
Result<std::unique_ptr<store::Store>> openStore(const config::Config& cfg, Logger* log = nullptr);

// On Windows, gives path a protected DACL (SYSTEM and Administrators only); when it was
// there before (`existed`) and had a wider one, says so on log. Outside Windows the file
// modes do this and nothing happens.
void protectPath(const std::string& path, bool directory, bool existed, Logger* log);

// Runs the agent until ctx is cancelled: opens the log (when LogFile is set) and the
// store, builds the agent and runs it, then closes the store and the log. `console`
// is null under the service manager, which then also gets the start, the stop, start
// failures and fatal errors in the event log. configPath is only named in the start event.
Result<void> runAgent(const Cancellation& ctx, std::FILE* console, const config::Config& cfg,
                      const std::string& configPath = "");

// path made absolute (as the service registers it), or path itself when that fails.
std::string AbsolutePath(const std::string& path);

// The store's open error, with a hint when another process holds the database.
Error StoreOpenError(const Error& e, const std::string& dataDir);

// Opens the log file for appending, first moving a file above 50 MiB to "<path>.1".
Result<std::FILE*> openLog(const std::string& path);

}  // namespace edge::app
