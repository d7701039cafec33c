// The operating-system layer under platform.h: one implementation for Windows
// (*_win32.cpp) and a POSIX stand-in (platform_posix.cpp). It uses standard C++20 types
// only, so the Windows translation units need nothing but the standard library,
// <windows.h> and this header; platform.h turns its answers into the project's errors.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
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
  // kStart, kStartCleanup: the service started but stopped by itself while install
  // watched it (error then holds its exit codes).
  bool stopped = false;
};

// Registers the running executable as an automatic (delayed) own-process service under
// the local system account with restart-on-failure actions, registers the event source,
// starts the service and watches it: until it reports running (at most kStartWatch),
// then kStartSettle more. A service that stops meanwhile failed to start: its
// registration is removed as for a failed start.
ServiceOutcome InstallService(const ServiceSpec& def);
inline constexpr std::chrono::seconds kStartWatch{60};
inline constexpr std::chrono::seconds kStartSettle{3};
// Sends the stop control (without waiting), deletes the service and its event source.
ServiceOutcome UninstallService(const std::string& name);

// ---- running as a service -------------------------------------------------------------

enum class ServiceState { kStopped, kStartPending, kStopPending, kRunning };

// One status report. A running service accepts the stop and shutdown controls only;
// check point and wait hint are always zero.
struct ServiceStatus {
  ServiceState state = ServiceState::kStopped;
  bool accepts_stop = false;
  bool operator==(const ServiceStatus&) const = default;
};

enum class ServiceControl { kInterrogate, kStop, kShutdown, kOther };

// A change request from the service control manager, with the status last reported.
struct ChangeRequest {
  ServiceControl control = ServiceControl::kOther;
  ServiceStatus current;
};

// How the service ends: a Win32 exit code, or a service-specific one.
struct ServiceExit {
  bool service_specific = false;
  uint32_t code = 0;
  bool operator==(const ServiceExit&) const = default;
};

// What the service handler waits on, in order of arrival: the change requests that the
// dispatcher's thread posts, and the agent task's result. The result has a slot of one:
// the first result is kept, later ones are dropped, and posting never blocks, even after
// the handler has returned.
class ServiceInbox {
 public:
  struct Item {
    enum Kind { kTimeout, kRequest, kResult } kind = kTimeout;
    ChangeRequest request;  // kRequest
    bool failed = false;    // kResult: the agent ended with an error
  };
  void PostRequest(const ChangeRequest& r);
  void PostResult(bool failed);
  // The next item, or kTimeout at the deadline (time_point::max(): no deadline).
  Item Wait(std::chrono::steady_clock::time_point deadline);
  // Skips change requests until the result arrives; false at the deadline.
  bool WaitResult(std::chrono::steady_clock::time_point deadline);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Item> items_;
  bool result_posted_ = false;
};

using StatusReporter = std::function<void(const ServiceStatus&)>;
// The service's body: gets the start arguments, the inbox and the status reporter, and
// returns when the service is to report stopped.
using ServiceBody = std::function<ServiceExit(const std::vector<std::string>& args,
                                              const std::shared_ptr<ServiceInbox>& inbox,
                                              const StatusReporter& report)>;

// Runs the service dispatcher for `name` (StartServiceCtrlDispatcherW) with one service
// whose body is `body`; returns when the service has stopped. False with *error set when
// the dispatcher cannot run (for example when the service manager did not start us).
bool RunServiceDispatcher(const std::string& name, ServiceBody body, std::string* error);

// The DER encodings of the certificates in the system's "ROOT" store, read once (empty
// outside Windows, where OpenSSL's own trust store is used).
const std::vector<std::string>& SystemRootCertificates();

// ---- the Application event log ---------------------------------------------------------

// The events written under the source QuorvaneEdgeAgent; the numbers are the message
// table's (src/app/res/messages.mc).
enum class LogEvent : uint16_t {
  kStarted = 1,      // information: version, configuration, server
  kStopped = 2,      // information: the reason
  kStartFailed = 3,  // error: the failure's text
  kFatal = 4,        // error: the failure's text
  kSuspended = 5,    // warning: the reason
  kResumed = 6,      // information
  kEnrolled = 7,     // information: agent key and credential version
};

// Writes one event with `text` as its only insertion string (ReportEventW). Outside
// Windows, and when the event log cannot be opened, nothing happens: the caller's log
// line is the record.
void ReportLogEvent(LogEvent event, std::string_view text);

// Registers the source under the Application log with the running executable as its
// message file (EventMessageFile, TypesSupported 7), or removes it. False with *error
// set on failure (and always outside Windows).
bool RegisterEventLogSource(std::string* error);
bool RemoveEventLogSource(std::string* error);

// ---- secrets at rest ---------------------------------------------------------------

// What ProtectPath did.
enum class Protection { kAlready, kTightened, kFailed, kUnsupported };

// Gives path a protected DACL: full control for SYSTEM and BUILTIN\Administrators only,
// nothing inherited from above; for a directory inherited by everything inside. A path
// whose DACL is exactly that already is left alone (kAlready). Outside Windows the file
// modes do this job: kUnsupported. On failure *error says why.
Protection ProtectPath(const std::string& path, bool directory, std::string* error);
// The DACL of path as the system reads it back (GetNamedSecurityInfoW), in SDDL, and
// whether it is the protected one ProtectPath gives a directory; "" outside Windows.
std::string DaclText(const std::string& path);
inline constexpr std::string_view kProtectedDirDacl = "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";

// ---- the running agent's mark on its data directory ---------------------------------

// Held by a running agent for its data directory, so that `status` and `check` can tell
// that an agent runs without taking anything from it. On POSIX: an fcntl write lock on
// <data_dir>/agent.lock, which others query with F_GETLK (nothing is taken or created);
// on Windows: a named mutex derived from the directory's full path, which others only
// try to open. Released when destroyed or when the process ends, however it ends.
class InstanceMark {
 public:
  explicit InstanceMark(const std::string& data_dir);
  ~InstanceMark();
  InstanceMark(const InstanceMark&) = delete;
  InstanceMark& operator=(const InstanceMark&) = delete;
  // False when the mark could not be set (another agent holds it, or a system error).
  bool held() const { return held_; }

 private:
  bool held_ = false;
  intptr_t handle_ = -1;
};

// Whether another process holds the mark of data_dir. Reads only: it creates, locks and
// writes nothing. *pid, when known (POSIX), is the holder's process id.
bool InstanceRunning(const std::string& data_dir, long* pid = nullptr);

// The machine's WinHTTP default proxy (WinHttpGetDefaultProxyConfiguration): the proxy
// list and its bypass list; false (both empty) when none is set or outside Windows.
bool WinHttpDefaultProxy(std::string* proxy, std::string* bypass);

// Quotes one argument by the Windows command-line rules (CommandLineToArgvW).
std::string EscapeArg(std::string_view arg);
// The arguments quoted and joined by single spaces.
std::string JoinCommandLine(const std::vector<std::string>& args);

}  // namespace edge::platform::os
