// The command-line front end: subcommand dispatch, flags and the subcommands themselves.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"
#include "config/config.h"

namespace edge::app {

using Args = std::vector<std::string>;

// The process entry: dispatches on argv[1] and returns the exit status.
int Main(int argc, char** argv);

Result<void> cmdInit(const Args& args);
Result<void> cmdActivate(const Args& args);
Result<void> cmdRun(const Args& args);
Result<void> cmdStatus(const Args& args);

// Runs the agent until ctx is cancelled: opens the log (when LogFile is set) and the
// store, builds the agent and runs it, then closes the store and the log. `console`
// is null under the service manager.
Result<void> runAgent(const Cancellation& ctx, std::FILE* console, const config::Config& cfg);

// Opens the log file for appending, first moving a file above 50 MiB to "<path>.1".
Result<std::FILE*> openLog(const std::string& path);

}  // namespace edge::app
