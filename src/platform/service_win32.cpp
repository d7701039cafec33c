// Windows service control manager: telling whether the process runs as a service,
// registering or removing the service, and the service dispatcher.
#ifdef _WIN32

#include <windows.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

#include "platform/os.h"
#include "platform/win32_text.h"

namespace edge::platform::os {

using win32::LastErrorText;
using win32::Utf8;
using win32::Wide;

namespace {

// The leading members of the system's PROCESS_BASIC_INFORMATION.
struct ProcessBasicInformation {
  LONG_PTR ExitStatus;
  PVOID PebBaseAddress;
  ULONG_PTR AffinityMask;
  LONG_PTR BasePriority;
  ULONG_PTR UniqueProcessId;
  ULONG_PTR InheritedFromUniqueProcessId;
};
using NtQueryInformationProcessFn = LONG(WINAPI*)(HANDLE, int, PVOID, ULONG, PULONG);

// Closes a service or manager handle on every way out.
class ScHandle {
 public:
  explicit ScHandle(SC_HANDLE h = nullptr) : h_(h) {}
  ~ScHandle() {
    if (h_ != nullptr) CloseServiceHandle(h_);
  }
  ScHandle(const ScHandle&) = delete;
  ScHandle& operator=(const ScHandle&) = delete;
  SC_HANDLE get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }

 private:
  SC_HANDLE h_;
};

// Sets one ChangeServiceConfig2W item; on failure deletes the new service again.
bool ConfigureOrDelete(SC_HANDLE s, DWORD level, void* info, std::string* error) {
  if (ChangeServiceConfig2W(s, level, info)) return true;
  *error = LastErrorText();
  DeleteService(s);
  return false;
}

}  // namespace

bool IsWindowsService(std::string* error) {
  if (error != nullptr) error->clear();
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  FARPROC proc = ntdll != nullptr ? GetProcAddress(ntdll, "NtQueryInformationProcess") : nullptr;
  if (proc == nullptr) {
    if (error != nullptr) *error = LastErrorText();
    return false;
  }
  auto query = reinterpret_cast<NtQueryInformationProcessFn>(reinterpret_cast<void*>(proc));
  ProcessBasicInformation info{};
  ULONG size = sizeof info;
  const LONG status =
      query(GetCurrentProcess(), 0 /* ProcessBasicInformation */, &info, size, &size);
  if (status < 0) {
    if (error != nullptr) {
      char buf[64];
      std::snprintf(buf, sizeof buf, "NtQueryInformationProcess: NTSTATUS 0x%08lX",
                    static_cast<unsigned long>(status));
      *error = buf;
    }
    return false;
  }
  const DWORD parent = static_cast<DWORD>(info.InheritedFromUniqueProcessId);
  DWORD session = 0;
  if (!ProcessIdToSessionId(parent, &session)) return false;
  // Windows runs services in session 0 and nothing interactive there. Wine runs every
  // process, its services.exe included, in session 1: there the parent's name decides.
  const bool wine = GetProcAddress(ntdll, "wine_get_version") != nullptr;
  if (session != 0 && !wine) return false;
  HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, parent);
  if (h == nullptr) return false;  // gone, or not ours to look at: not the service manager
  std::vector<wchar_t> path(32768);
  DWORD len = static_cast<DWORD>(path.size());
  const BOOL got = QueryFullProcessImageNameW(h, 0, path.data(), &len);
  CloseHandle(h);
  if (!got) return false;
  std::wstring_view image(path.data(), len);
  if (const size_t slash = image.find_last_of(L"\\/"); slash != std::wstring_view::npos) {
    image.remove_prefix(slash + 1);
  }
  return CompareStringOrdinal(image.data(), static_cast<int>(image.size()), L"services.exe", -1,
                              TRUE) == CSTR_EQUAL;
}

ServiceOutcome InstallService(const ServiceSpec& def) {
  std::vector<wchar_t> exe(32768);
  const DWORD n = GetModuleFileNameW(nullptr, exe.data(), static_cast<DWORD>(exe.size()));
  if (n == 0 || n >= exe.size()) return {ServiceStep::kExecutablePath, LastErrorText(), ""};

  std::vector<std::string> argv{Utf8(std::wstring_view(exe.data(), n))};
  argv.insert(argv.end(), def.run_args.begin(), def.run_args.end());
  const std::wstring command = Wide(JoinCommandLine(argv));
  const std::wstring name = Wide(def.name);
  const std::wstring display = Wide(def.display_name);
  std::wstring description = Wide(def.description);

  ScHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  if (!manager) return {ServiceStep::kConnect, LastErrorText(), ""};
  if (ScHandle existing(OpenServiceW(manager.get(), name.c_str(), SERVICE_ALL_ACCESS)); existing) {
    return {ServiceStep::kExists, "", ""};
  }
  ScHandle service(CreateServiceW(manager.get(), name.c_str(), display.c_str(), SERVICE_ALL_ACCESS,
                                  SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START,
                                  SERVICE_ERROR_IGNORE, command.c_str(), nullptr, nullptr, nullptr,
                                  nullptr, nullptr));
  if (!service) return {ServiceStep::kCreate, LastErrorText(), ""};

  std::string error;
  SERVICE_DESCRIPTIONW desc{description.data()};
  if (!ConfigureOrDelete(service.get(), SERVICE_CONFIG_DESCRIPTION, &desc, &error)) {
    return {ServiceStep::kCreate, error, ""};
  }
  // Delayed automatic start. A service manager that does not know this setting at all
  // (ERROR_INVALID_LEVEL: Wine's) keeps the service as a plain automatic one rather than
  // refusing to install; any other failure removes the new service again.
  SERVICE_DELAYED_AUTO_START_INFO delayed{TRUE};
  if (!ChangeServiceConfig2W(service.get(), SERVICE_CONFIG_DELAYED_AUTO_START_INFO, &delayed)) {
    const DWORD code = GetLastError();
    if (code != ERROR_INVALID_LEVEL) {
      error = win32::ErrorText(code);
      DeleteService(service.get());
      return {ServiceStep::kCreate, error, ""};
    }
  }
  // Restart after 10 s, 30 s, then 60 s; the count resets after a day. These apply only
  // when the process ends without reporting Stopped. A failure here is not fatal.
  SC_ACTION actions[3] = {
      {SC_ACTION_RESTART, 10000}, {SC_ACTION_RESTART, 30000}, {SC_ACTION_RESTART, 60000}};
  SERVICE_FAILURE_ACTIONSW failure{};
  failure.dwResetPeriod = 86400;
  failure.cActions = 3;
  failure.lpsaActions = actions;
  ChangeServiceConfig2W(service.get(), SERVICE_CONFIG_FAILURE_ACTIONS, &failure);

  std::string source_error;
  (void)RegisterEventLogSource(&source_error);  // events then show without their texts

  if (!StartServiceW(service.get(), 0, nullptr)) {
    const std::string start_error = LastErrorText();
    if (!DeleteService(service.get())) {
      return {ServiceStep::kStartCleanup, start_error, LastErrorText()};
    }
    return {ServiceStep::kStart, start_error, ""};
  }
  // Running is reported before the agent is ready: a start that fails (a port in use, a
  // bad path) ends the service a moment later. Watch it that long.
  const auto begun = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point settled{};
  for (;;) {
    SERVICE_STATUS_PROCESS sp{};
    DWORD need = 0;
    if (!QueryServiceStatusEx(service.get(), SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&sp),
                              sizeof sp, &need)) {
      break;  // cannot tell: it was started
    }
    const auto now = std::chrono::steady_clock::now();
    if (sp.dwCurrentState == SERVICE_STOPPED) {
      char buf[96];
      std::snprintf(buf, sizeof buf, "服务启动后随即停止(退出码 %lu,服务退出码 %lu)",
                    static_cast<unsigned long>(sp.dwWin32ExitCode),
                    static_cast<unsigned long>(sp.dwServiceSpecificExitCode));
      ServiceOutcome o{ServiceStep::kStart, buf, ""};
      o.stopped = true;
      if (!DeleteService(service.get())) {
        o.step = ServiceStep::kStartCleanup;
        o.cleanup_error = LastErrorText();
      }
      return o;
    }
    if (sp.dwCurrentState == SERVICE_RUNNING &&
        settled == std::chrono::steady_clock::time_point{}) {
      settled = now + kStartSettle;
    }
    if (settled != std::chrono::steady_clock::time_point{} && now >= settled) break;
    if (now - begun > kStartWatch + kStartSettle) break;  // still pending: leave it be
    Sleep(200);
  }
  return {};
}

ServiceOutcome UninstallService(const std::string& name) {
  ScHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  if (!manager) return {ServiceStep::kConnect, LastErrorText(), ""};
  const std::wstring wname = Wide(name);
  ScHandle service(OpenServiceW(manager.get(), wname.c_str(), SERVICE_ALL_ACCESS));
  if (!service) return {ServiceStep::kMissing, LastErrorText(), ""};
  SERVICE_STATUS status{};
  ControlService(service.get(), SERVICE_CONTROL_STOP, &status);  // no wait for the stop
  if (!DeleteService(service.get())) return {ServiceStep::kDelete, LastErrorText(), ""};
  std::string source_error;
  (void)RemoveEventLogSource(&source_error);  // a source that is gone already is fine
  return {};
}

namespace {

// The one service of this process. It lives for the rest of the process: the control
// handler may still be called while the dispatcher winds down.
struct ServiceHost {
  std::wstring name;
  ServiceBody body;
  std::shared_ptr<ServiceInbox> inbox = std::make_shared<ServiceInbox>();
  SERVICE_STATUS_HANDLE handle = nullptr;
  std::string error;  // ServiceMain could not register its control handler

  SRWLOCK lock = SRWLOCK_INIT;
  ServiceStatus last;  // under lock: the status last reported

  ServiceStatus Last() {
    AcquireSRWLockShared(&lock);
    const ServiceStatus s = last;
    ReleaseSRWLockShared(&lock);
    return s;
  }

  void Report(const ServiceStatus& s, const ServiceExit& exit = {}) {
    AcquireSRWLockExclusive(&lock);
    last = s;
    ReleaseSRWLockExclusive(&lock);
    SERVICE_STATUS st{};
    st.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    switch (s.state) {
      case ServiceState::kStopped:
        st.dwCurrentState = SERVICE_STOPPED;
        break;
      case ServiceState::kStartPending:
        st.dwCurrentState = SERVICE_START_PENDING;
        break;
      case ServiceState::kStopPending:
        st.dwCurrentState = SERVICE_STOP_PENDING;
        break;
      case ServiceState::kRunning:
        st.dwCurrentState = SERVICE_RUNNING;
        break;
    }
    st.dwControlsAccepted = s.accepts_stop ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
    if (exit.service_specific) {
      st.dwWin32ExitCode = ERROR_SERVICE_SPECIFIC_ERROR;
      st.dwServiceSpecificExitCode = exit.code;
    } else {
      st.dwWin32ExitCode = exit.code;
    }
    SetServiceStatus(handle, &st);
  }
};

ServiceHost* g_host = nullptr;

DWORD WINAPI OnControl(DWORD control, DWORD, LPVOID, LPVOID context) {
  auto* host = static_cast<ServiceHost*>(context);
  ChangeRequest r;
  switch (control) {
    case SERVICE_CONTROL_INTERROGATE:
      r.control = ServiceControl::kInterrogate;
      break;
    case SERVICE_CONTROL_STOP:
      r.control = ServiceControl::kStop;
      break;
    case SERVICE_CONTROL_SHUTDOWN:
      r.control = ServiceControl::kShutdown;
      break;
    default:
      r.control = ServiceControl::kOther;
      break;
  }
  r.current = host->Last();
  host->inbox->PostRequest(r);
  return NO_ERROR;
}

void WINAPI ServiceMain(DWORD argc, LPWSTR* argv) {
  ServiceHost* host = g_host;
  host->handle = RegisterServiceCtrlHandlerExW(host->name.c_str(), OnControl, host);
  if (host->handle == nullptr) {
    host->error = LastErrorText();
    return;
  }
  std::vector<std::string> args;
  for (DWORD i = 0; i < argc; ++i) args.push_back(Utf8(argv[i]));
  const ServiceExit exit =
      host->body(args, host->inbox, [host](const ServiceStatus& s) { host->Report(s); });
  host->Report({ServiceState::kStopped, false}, exit);
}

}  // namespace

bool RunServiceDispatcher(const std::string& name, ServiceBody body, std::string* error) {
  if (g_host == nullptr) g_host = new ServiceHost;  // never freed, see ServiceHost
  g_host->name = Wide(name);
  g_host->body = std::move(body);
  SERVICE_TABLE_ENTRYW table[] = {{g_host->name.data(), ServiceMain}, {nullptr, nullptr}};
  if (!StartServiceCtrlDispatcherW(table)) {
    *error = LastErrorText();
    return false;
  }
  if (!g_host->error.empty()) {
    *error = g_host->error;
    return false;
  }
  return true;
}

}  // namespace edge::platform::os

#endif  // _WIN32
