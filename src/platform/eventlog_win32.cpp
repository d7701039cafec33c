// The Application event log: the source QuorvaneEdgeAgent, its registration, and the
// events the service writes. The message texts are the exe's own message table.
#ifdef _WIN32

#include <windows.h>

#include <vector>

#include "edge_messages.h"
#include "platform/os.h"
#include "platform/win32_text.h"

namespace edge::platform::os {

namespace {

// Writes the agent's service events to the Windows Application log and manages the registry key
// that lets the log turn event ids into text. Registration points that key at the running
// executable, whose message table holds the texts. Reporting looks the source up by name, maps the
// event to an id and severity, and passes the caller's text as the insertion string.
constexpr const wchar_t* kSource = L"QuorvaneEdgeAgent";
// The last path component must equal kSource, because the event log finds a source's message file
// by that name.
constexpr const wchar_t* kSourceKey =
    L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\QuorvaneEdgeAgent";

struct EventInfo {
  DWORD id;
  WORD type;
};

EventInfo Info(LogEvent e) {
  switch (e) {
    case LogEvent::kStarted:
      return {EDGE_MSG_STARTED, EVENTLOG_INFORMATION_TYPE};
    case LogEvent::kStopped:
      return {EDGE_MSG_STOPPED, EVENTLOG_INFORMATION_TYPE};
    case LogEvent::kStartFailed:
      return {EDGE_MSG_START_FAILED, EVENTLOG_ERROR_TYPE};
    case LogEvent::kFatal:
      return {EDGE_MSG_FATAL, EVENTLOG_ERROR_TYPE};
    case LogEvent::kSuspended:
      return {EDGE_MSG_SUSPENDED, EVENTLOG_WARNING_TYPE};
    case LogEvent::kResumed:
      return {EDGE_MSG_RESUMED, EVENTLOG_INFORMATION_TYPE};
    case LogEvent::kEnrolled:
      return {EDGE_MSG_ENROLLED, EVENTLOG_INFORMATION_TYPE};
  }
  // Reached only by a value outside the enumerators, which is then logged as a fatal error.
  return {EDGE_MSG_FATAL, EVENTLOG_ERROR_TYPE};
}

}  // namespace

void ReportLogEvent(LogEvent event, std::string_view text) {
  HANDLE h = RegisterEventSourceW(nullptr, kSource);
  if (h == nullptr) return;
  // An insertion string is capped at 31839 characters; ours are a line or two.
  std::wstring w = win32::Wide(text.substr(0, 8000));
  // Holds only a pointer into w, so w must stay alive and unchanged until ReportEventW returns.
  const wchar_t* strings[1] = {w.c_str()};
  const EventInfo info = Info(event);
  ReportEventW(h, info.type, 0, info.id, nullptr, 1, 0, strings, nullptr);
  DeregisterEventSource(h);
}

bool RegisterEventLogSource(std::string* error) {
  std::vector<wchar_t> exe(32768);
  const DWORD n = GetModuleFileNameW(nullptr, exe.data(), static_cast<DWORD>(exe.size()));
  // A path that does not fit is truncated and returns the buffer size, so n == 32768 is a failure
  // too.
  if (n == 0 || n >= exe.size()) {
    *error = win32::LastErrorText();
    return false;
  }
  HKEY key = nullptr;
  // Opens the key if it already exists, so registering again overwrites its values.
  LONG rc = RegCreateKeyExW(HKEY_LOCAL_MACHINE, kSourceKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr,
                            &key, nullptr);
  if (rc != ERROR_SUCCESS) {
    *error = win32::ErrorText(static_cast<DWORD>(rc));
    return false;
  }
  const DWORD types = EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE | EVENTLOG_INFORMATION_TYPE;
  // The size is in bytes and includes the terminator, which n leaves out: a 40-character path
  // gives 82.
  rc = RegSetValueExW(key, L"EventMessageFile", 0, REG_EXPAND_SZ,
                      reinterpret_cast<const BYTE*>(exe.data()), (n + 1) * sizeof(wchar_t));
  if (rc == ERROR_SUCCESS) {
    rc = RegSetValueExW(key, L"TypesSupported", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&types),
                        sizeof types);
  }
  RegCloseKey(key);
  if (rc != ERROR_SUCCESS) {
    *error = win32::ErrorText(static_cast<DWORD>(rc));
    return false;
  }
  return true;
}

bool RemoveEventLogSource(std::string* error) {
  const LONG rc = RegDeleteKeyW(HKEY_LOCAL_MACHINE, kSourceKey);
  // A key that is already gone counts as removed, so removal can be repeated.
  if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND) {
    *error = win32::ErrorText(static_cast<DWORD>(rc));
    return false;
  }
  return true;
}

}  // namespace edge::platform::os

#endif  // _WIN32
