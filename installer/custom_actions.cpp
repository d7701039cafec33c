// The installer's deferred custom actions (edge-agent-actions.dll, kept in the MSI's
// Binary table). They run the program's own commands (init, activate) and copy what the
// program prints into the installer's log, so a failed step shows the agent's own error
// text there; and they remove the data directory when asked to on uninstall.
//
// Each action takes its work from CustomActionData, one item per line: for EdgeRun the
// program's path and then its arguments, where a flag followed by an empty value is left
// out (an optional property that was not given); for EdgeRemove one path.
#include <windows.h>
// msi.h and msiquery.h need windows.h first.
#include <msi.h>
#include <msiquery.h>

#include <string>
#include <vector>

namespace {

// The program prints at most a few lines; anything beyond this is not read into the log.
constexpr size_t kMaxOutput = 64 * 1024;
// init and activate finish in seconds; activate's requests carry their own time limits.
constexpr DWORD kRunLimitMs = 10 * 60 * 1000;

std::wstring Property(MSIHANDLE h, const wchar_t* name) {
  DWORD n = 0;
  wchar_t probe[1] = {0};
  UINT rc = MsiGetPropertyW(h, name, probe, &n);
  if (rc != ERROR_MORE_DATA) return L"";
  std::wstring v(n + 1, L'\0');
  n = static_cast<DWORD>(v.size());
  if (MsiGetPropertyW(h, name, v.data(), &n) != ERROR_SUCCESS) return L"";
  v.resize(n);
  return v;
}

// One line in the installer's log (and, in a full user interface, its progress text).
void Log(MSIHANDLE h, const std::wstring& text) {
  PMSIHANDLE rec = MsiCreateRecord(1);
  // "[1]" as the template keeps brackets in the text from being formatted.
  MsiRecordSetStringW(rec, 0, L"[1]");
  MsiRecordSetStringW(rec, 1, text.c_str());
  MsiProcessMessage(h, INSTALLMESSAGE_INFO, rec);
}

// The error shown to the user (a message box in a full user interface; the log only in
// a silent install).
void ShowError(MSIHANDLE h, const std::wstring& text) {
  PMSIHANDLE rec = MsiCreateRecord(1);
  MsiRecordSetStringW(rec, 0, L"[1]");
  MsiRecordSetStringW(rec, 1, text.c_str());
  MsiProcessMessage(h, static_cast<INSTALLMESSAGE>(INSTALLMESSAGE_ERROR | MB_OK | MB_ICONERROR),
                    rec);
}

std::wstring FromUtf8(const std::string& s) {
  if (s.empty()) return L"";
  const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

std::wstring SystemText(DWORD code) {
  wchar_t* buf = nullptr;
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::wstring text = n != 0 ? std::wstring(buf, n) : L"error " + std::to_wstring(code);
  if (buf != nullptr) LocalFree(buf);
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r')) text.pop_back();
  return text;
}

// Whether the text survives the ANSI code page, in which the installer writes its log.
bool FitsLogCodePage(const std::wstring& text) {
  BOOL lossy = FALSE;
  WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, text.data(), static_cast<int>(text.size()),
                      nullptr, 0, nullptr, &lossy);
  return !lossy;
}

// The text with every character beyond ASCII written as \uXXXX (UTF-16 units).
std::wstring Escaped(const std::wstring& text) {
  std::wstring out;
  for (wchar_t c : text) {
    if (c < 0x80 && c != L'\\') {
      out += c;
      continue;
    }
    wchar_t buf[8];
    swprintf(buf, 8, L"\\u%04x", static_cast<unsigned>(c));
    out += buf;
  }
  return out;
}

std::vector<std::wstring> Items(const std::wstring& data) {
  std::vector<std::wstring> items;
  size_t start = 0;
  for (;;) {
    const size_t end = data.find(L'\n', start);
    std::wstring item = data.substr(start, end == std::wstring::npos ? end : end - start);
    if (!item.empty() && item.back() == L'\r') item.pop_back();
    items.push_back(item);
    if (end == std::wstring::npos) break;
    start = end + 1;
  }
  return items;
}

// One argument quoted as CommandLineToArgvW reads it back.
void AppendQuoted(std::wstring& out, const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    out += arg;
    return;
  }
  out += L'"';
  size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') {
      out.append(backslashes * 2 + 1, L'\\');
    } else {
      out.append(backslashes, L'\\');
    }
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, L'\\');
  out += L'"';
}

// Runs the program with the items as its command line; its output goes to the log line
// by line. Returns the program's exit status, or -1 when it could not be run.
int Run(MSIHANDLE h, const std::vector<std::wstring>& items, std::string* output) {
  std::wstring cmd;
  AppendQuoted(cmd, items[0]);
  for (size_t i = 1; i < items.size(); ++i) {
    const bool flag = items[i].size() > 1 && items[i][0] == L'-';
    if (flag && i + 1 < items.size() && items[i + 1].empty()) {
      ++i;  // an optional value that was not given
      continue;
    }
    cmd += L' ';
    AppendQuoted(cmd, items[i]);
  }

  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE read_end = nullptr, write_end = nullptr;
  if (!CreatePipe(&read_end, &write_end, &sa, 0)) {
    Log(h, L"edge-agent: CreatePipe: " + SystemText(GetLastError()));
    return -1;
  }
  SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = nullptr;
  si.hStdOutput = write_end;
  si.hStdError = write_end;
  PROCESS_INFORMATION pi{};
  const BOOL started = CreateProcessW(items[0].c_str(), cmd.data(), nullptr, nullptr, TRUE,
                                      CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi);
  const DWORD start_error = GetLastError();
  CloseHandle(write_end);
  if (!started) {
    CloseHandle(read_end);
    Log(h, L"edge-agent: " + items[0] + L": " + SystemText(start_error));
    return -1;
  }
  // The pipe ends when the program (and anything holding its handles) has gone.
  const ULONGLONG deadline = GetTickCount64() + kRunLimitMs;
  char buf[4096];
  for (;;) {
    DWORD avail = 0;
    if (!PeekNamedPipe(read_end, nullptr, 0, nullptr, &avail, nullptr)) break;
    if (avail == 0) {
      if (WaitForSingleObject(pi.hProcess, 50) == WAIT_OBJECT_0) {
        // Drain what is left; the program has ended.
        if (PeekNamedPipe(read_end, nullptr, 0, nullptr, &avail, nullptr) && avail > 0) continue;
        break;
      }
      if (GetTickCount64() >= deadline) {
        TerminateProcess(pi.hProcess, 1);
        Log(h, L"edge-agent: no answer within 10 minutes; stopped");
        break;
      }
      continue;
    }
    DWORD got = 0;
    if (!ReadFile(read_end, buf, sizeof buf, &got, nullptr) || got == 0) break;
    if (output->size() < kMaxOutput) {
      output->append(buf, std::min<size_t>(got, kMaxOutput - output->size()));
    }
  }
  CloseHandle(read_end);
  WaitForSingleObject(pi.hProcess, 5000);
  DWORD code = 1;
  if (!GetExitCodeProcess(pi.hProcess, &code) || code == STILL_ACTIVE) code = 1;
  CloseHandle(pi.hProcess);
  CloseHandle(pi.hThread);
  return static_cast<int>(code);
}

// Removes a file or a directory tree; returns the first failure's text, "" on success.
std::wstring RemoveTree(const std::wstring& path) {
  const DWORD attrs = GetFileAttributesW(path.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) {
    const DWORD e = GetLastError();
    return e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND ? L"" : SystemText(e);
  }
  if ((attrs & FILE_ATTRIBUTE_READONLY) != 0) {
    SetFileAttributesW(path.c_str(), attrs & ~FILE_ATTRIBUTE_READONLY);
  }
  // A link to a directory is removed, never followed.
  if ((attrs & FILE_ATTRIBUTE_DIRECTORY) == 0 || (attrs & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    const BOOL ok = (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0 ? RemoveDirectoryW(path.c_str())
                                                            : DeleteFileW(path.c_str());
    return ok ? L"" : path + L": " + SystemText(GetLastError());
  }
  std::wstring first_error;
  WIN32_FIND_DATAW fd;
  HANDLE find = FindFirstFileW((path + L"\\*").c_str(), &fd);
  if (find != INVALID_HANDLE_VALUE) {
    do {
      const std::wstring name = fd.cFileName;
      if (name == L"." || name == L"..") continue;
      std::wstring e = RemoveTree(path + L"\\" + name);
      if (first_error.empty()) first_error = e;
    } while (FindNextFileW(find, &fd));
    FindClose(find);
  }
  if (!RemoveDirectoryW(path.c_str()) && first_error.empty()) {
    first_error = path + L": " + SystemText(GetLastError());
  }
  return first_error;
}

}  // namespace

// Runs one of the program's commands; fails the installation (which then rolls back)
// when the command fails, with the program's own words in the log.
extern "C" __declspec(dllexport) UINT __stdcall EdgeRun(MSIHANDLE h) {
  const std::vector<std::wstring> items = Items(Property(h, L"CustomActionData"));
  if (items.size() < 2 || items[0].empty()) {
    Log(h, L"edge-agent: the custom action was given no command");
    return ERROR_INSTALL_FAILURE;
  }
  const std::wstring what = L"edge-agent " + items[1];
  Log(h, what + L": running");
  std::string output;
  const int status = Run(h, items, &output);
  const std::wstring text = FromUtf8(output);
  for (const std::wstring& line : Items(text)) {
    if (line.empty()) continue;
    Log(h, what + L": " + line);
    // The program speaks Chinese; where the log's code page cannot hold that (an English
    // Windows), the line follows in a form that can be read back.
    if (!FitsLogCodePage(line)) Log(h, what + L" (escaped): " + Escaped(line));
  }
  if (status == 0) return ERROR_SUCCESS;
  std::wstring shown = text;
  while (!shown.empty() && (shown.back() == L'\n' || shown.back() == L'\r')) shown.pop_back();
  Log(h, what + L": failed with exit status " + std::to_wstring(status));
  ShowError(
      h, what + L" failed: " + (shown.empty() ? L"exit status " + std::to_wstring(status) : shown));
  return ERROR_INSTALL_FAILURE;
}

// The copy of config.json an installation keeps until it has finished: init rewrites the
// file, and a rollback puts the earlier one back.
std::wstring BackupOf(const std::wstring& path) { return path + L".before-install"; }

// Before init: keeps a copy of an existing configuration (and drops a stale copy when
// there is none, so that a rollback never restores an older file).
extern "C" __declspec(dllexport) UINT __stdcall EdgeSaveConfig(MSIHANDLE h) {
  const std::wstring path = Property(h, L"CustomActionData");
  if (path.empty()) return ERROR_SUCCESS;
  if (GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES) {
    DeleteFileW(BackupOf(path).c_str());
    return ERROR_SUCCESS;
  }
  if (!CopyFileW(path.c_str(), BackupOf(path).c_str(), FALSE)) {
    ShowError(h, L"edge-agent: cannot keep a copy of " + path + L": " + SystemText(GetLastError()));
    return ERROR_INSTALL_FAILURE;
  }
  Log(h, L"edge-agent: kept a copy of " + path);
  return ERROR_SUCCESS;
}

// Rollback of init: the configuration as it was before, or none if there was none.
extern "C" __declspec(dllexport) UINT __stdcall EdgeRestoreConfig(MSIHANDLE h) {
  const std::wstring path = Property(h, L"CustomActionData");
  if (path.empty()) return ERROR_SUCCESS;
  const std::wstring backup = BackupOf(path);
  if (GetFileAttributesW(backup.c_str()) != INVALID_FILE_ATTRIBUTES) {
    if (MoveFileExW(backup.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING)) {
      Log(h, L"edge-agent: restored " + path);
    } else {
      Log(h, L"edge-agent: could not restore " + path + L": " + SystemText(GetLastError()));
    }
    return ERROR_SUCCESS;
  }
  const std::wstring error = RemoveTree(path);
  Log(h, error.empty() ? L"edge-agent: removed " + path : L"edge-agent: could not remove " + error);
  return ERROR_SUCCESS;
}

// After a successful installation: the copy is no longer needed.
extern "C" __declspec(dllexport) UINT __stdcall EdgeDropConfigCopy(MSIHANDLE h) {
  const std::wstring path = Property(h, L"CustomActionData");
  if (!path.empty()) DeleteFileW(BackupOf(path).c_str());
  return ERROR_SUCCESS;
}

// Removes the path in CustomActionData; a failure is logged and does not stop the
// uninstallation (the program and the service are gone by then).
extern "C" __declspec(dllexport) UINT __stdcall EdgeRemove(MSIHANDLE h) {
  const std::wstring path = Property(h, L"CustomActionData");
  if (path.size() < 4) {  // never a drive's root or an empty path
    Log(h, L"edge-agent: refusing to remove \"" + path + L"\"");
    return ERROR_SUCCESS;
  }
  std::wstring p = path;
  while (p.size() > 3 && (p.back() == L'\\' || p.back() == L'/')) p.pop_back();
  const std::wstring error = RemoveTree(p);
  Log(h, error.empty() ? L"edge-agent: removed " + p : L"edge-agent: could not remove " + error);
  return ERROR_SUCCESS;
}

// A first install without SERVER_URL and without an existing configuration: the service
// could never start, so the installation stops here, saying why.
extern "C" __declspec(dllexport) UINT __stdcall EdgeNeedsServerUrl(MSIHANDLE h) {
  const std::wstring text =
      L"edge-agent: SERVER_URL is required on a first install: no configuration was found at " +
      Property(h, L"CommonAppDataFolder") +
      L"QuorvaneEdgeAgent\\config.json. Example: msiexec /i edge-agent.msi /qn "
      L"SERVER_URL=https://cloud.example.com ACTIVATION_CODE=ABCD-EFGH-JKLM-NPQR";
  ShowError(h, text);  // logged as well, in a silent install too
  return ERROR_INSTALL_FAILURE;
}

// A newer version is installed: a downgrade is refused.
extern "C" __declspec(dllexport) UINT __stdcall EdgeNewerInstalled(MSIHANDLE h) {
  ShowError(h, L"edge-agent: a newer version of Quorvane Edge Agent is already installed (" +
                   Property(h, L"EDGE_NEWER_FOUND") + L"); this older version (" +
                   Property(h, L"ProductVersion") +
                   L") is not installed over it. Uninstall the newer one first to go back.");
  return ERROR_INSTALL_FAILURE;
}

// Waits (at most 30 s) until the service named in CustomActionData has stopped, after
// StopServices asked it to. Windows Installer waits by itself; Wine's does not, and then
// cannot remove the program that is still running. A failure is logged, never fatal.
extern "C" __declspec(dllexport) UINT __stdcall EdgeWaitForStop(MSIHANDLE h) {
  const std::wstring name = Property(h, L"CustomActionData");
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (manager == nullptr) {
    Log(h, L"edge-agent: OpenSCManager: " + SystemText(GetLastError()));
    return ERROR_SUCCESS;
  }
  SC_HANDLE service = OpenServiceW(manager, name.c_str(), SERVICE_QUERY_STATUS);
  if (service == nullptr) {  // not installed: nothing to wait for
    CloseServiceHandle(manager);
    return ERROR_SUCCESS;
  }
  const ULONGLONG deadline = GetTickCount64() + 30000;
  SERVICE_STATUS st{};
  bool stopped = false;
  while (QueryServiceStatus(service, &st)) {
    if (st.dwCurrentState == SERVICE_STOPPED) {
      stopped = true;
      break;
    }
    if (GetTickCount64() >= deadline) break;
    Sleep(100);
  }
  CloseServiceHandle(service);
  CloseServiceHandle(manager);
  if (!stopped) Log(h, L"edge-agent: the service " + name + L" has not stopped within 30 s");
  return ERROR_SUCCESS;
}
