// What the program needs from the operating system: whether it runs under the Windows
// service control manager, console interrupt/termination notification, console text
// output, the program's arguments, and registering or removing the Windows service.
// Windows code lives in *_win32.cpp; elsewhere a POSIX stand-in answers "not a service",
// maps SIGINT/SIGTERM to the console events and refuses to install.
#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/os.h"

namespace edge::platform {

using os::ConsoleSignals;

inline constexpr std::string_view kServiceName = "QuorvaneEdgeAgent";
inline constexpr std::string_view kServiceDisplayName = "Quorvane内网接入客户端";
inline constexpr std::string_view kServiceDescription =
    "Quorvane公有云内网接入客户端:接入内网门禁设备";

// True when the service control manager started this process.
Result<bool> isWindowsService();

// The program's arguments as UTF-8, argv[0] first.
std::vector<std::string> CommandLine(int argc, char** argv);

// Writes UTF-8 text to a standard stream, as UTF-16 on a Windows console.
void WriteText(std::FILE* f, std::string_view text);

// Registers the service `QuorvaneEdgeAgent` to run this executable with
// `run -config <configArg>` (configArg exactly as given), starts it and watches it
// settle. When it stops by itself meanwhile, failureText (if set) is asked for the
// reason the service gave, which then stands in the error.
Result<void> InstallService(const std::string& configArg,
                            const std::function<std::string()>& failureText = {});

// Stops (without waiting) and deletes the service.
Result<void> UninstallService();

// How install and uninstall word the outcome of the system's steps.
Result<void> InstallResult(const os::ServiceOutcome& o);
Result<void> UninstallResult(const os::ServiceOutcome& o);

}  // namespace edge::platform
