// The operating-system layer under platform.h: one implementation for Windows
// (*_win32.cpp) and a POSIX stand-in (platform_posix.cpp). It uses standard C++20 types
// only, so the Windows translation units need nothing but the standard library,
// <windows.h> and this header; platform.h turns its answers into the project's errors.
#pragma once

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace edge::platform::os {

// The program's arguments as UTF-8, argv[0] first. On Windows they are taken from the
// wide command line, so paths outside the ANSI code page survive.
std::vector<std::string> CommandLine(int argc, char** argv);

// Writes UTF-8 text to stdout or stderr (any other stream: plain fwrite). On a Windows
// console the text is written as UTF-16, so Chinese shows whatever the code page.
void WriteText(std::FILE* f, std::string_view text);

// Whether the process was started by the service control manager: its parent is
// services.exe in session 0. On failure returns false and sets *error.
bool IsWindowsService(std::string* error);

// Watches console interrupt and termination (SIGINT/SIGTERM on POSIX; Ctrl+C, Ctrl+Break,
// console close, log-off and shut-down on Windows). The callback runs once, on a thread
// of the watcher's, for the first event; later events are swallowed while the watcher
// lives. Destroying the watcher stops watching. One watcher at a time.
class ConsoleSignals {
 public:
  explicit ConsoleSignals(std::function<void()> on_first);
  ~ConsoleSignals();
  ConsoleSignals(const ConsoleSignals&) = delete;
  ConsoleSignals& operator=(const ConsoleSignals&) = delete;
  // False when watching could not be set up (no event will be reported).
  bool ok() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// What install registers.
struct ServiceSpec {
  std::string name;
  std::string display_name;
  std::string description;
  std::vector<std::string> run_args;  // after the executable's path, e.g. run -config PATH
};

// Which step of install or uninstall failed. The caller words the message.
enum class ServiceStep {
  kNone,            // success
  kUnsupported,     // no service manager on this system
  kExecutablePath,  // the running executable's path is unknown
  kConnect,         // the service control manager cannot be opened
  kExists,          // install: the service is already registered
  kMissing,         // uninstall: the service cannot be opened
  kCreate,          // install: creating (or describing) the service failed
  kStart,           // install: starting failed; the registration was removed
  kStartCleanup,    // install: starting failed and removing the registration failed too
  kDelete,          // uninstall: deleting failed
};

struct ServiceOutcome {
  ServiceStep step = ServiceStep::kNone;
  std::string error;          // the system's text for the failure
  std::string cleanup_error;  // kStartCleanup: the deletion's text
};

// Registers the running executable as an automatic (delayed) own-process service under
// the local system account with restart-on-failure actions, and starts it.
ServiceOutcome InstallService(const ServiceSpec& def);
// Sends the stop control (without waiting) and deletes the service.
ServiceOutcome UninstallService(const std::string& name);

// Quotes one argument by the Windows command-line rules (CommandLineToArgvW).
std::string EscapeArg(std::string_view arg);
// The arguments quoted and joined by single spaces.
std::string JoinCommandLine(const std::vector<std::string>& args);

}  // namespace edge::platform::os
