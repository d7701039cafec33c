// Windows console: the wide command line, UTF-16 console output and the console control
// events (Ctrl+C, Ctrl+Break, close, log-off, shut-down).
#ifdef _WIN32

#include <fcntl.h>
#include <io.h>
#include <windows.h>
// shellapi.h needs windows.h first
#include <shellapi.h>

#include <atomic>
#include <cstdio>

#include "platform/os.h"
#include "platform/win32_text.h"

namespace edge::platform::os {

using win32::Utf8;
using win32::Wide;

std::vector<std::string> CommandLine(int argc, char** argv) {
  int n = 0;
  LPWSTR* w = CommandLineToArgvW(GetCommandLineW(), &n);
  if (w == nullptr) return std::vector<std::string>(argv, argv + argc);
  std::vector<std::string> out;
  out.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) out.push_back(Utf8(w[i]));
  LocalFree(w);
  return out;
}

void WriteText(std::FILE* f, std::string_view text) {
  // Redirected output is UTF-8 with the program's own line ends (no CR added).
  static const bool binary = [] {
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
    return true;
  }();
  (void)binary;
  HANDLE h = nullptr;
  if (f == stdout) h = GetStdHandle(STD_OUTPUT_HANDLE);
  if (f == stderr) h = GetStdHandle(STD_ERROR_HANDLE);
  DWORD mode = 0;
  if (h == nullptr || h == INVALID_HANDLE_VALUE || !GetConsoleMode(h, &mode)) {
    std::fwrite(text.data(), 1, text.size(), f);
    std::fflush(f);
    return;
  }
  std::fflush(f);  // keep the order with anything written through the stream
  const std::wstring w = Wide(text);
  const wchar_t* p = w.data();
  size_t left = w.size();
  while (left > 0) {
    // Consoles refuse very large writes; never split a surrogate pair.
    DWORD chunk = static_cast<DWORD>(left < 8192 ? left : 8192);
    if (chunk < left && p[chunk - 1] >= 0xD800 && p[chunk - 1] <= 0xDBFF) --chunk;
    DWORD written = 0;
    if (!WriteConsoleW(h, p, chunk, &written, nullptr) || written == 0) return;
    p += written;
    left -= written;
  }
}

namespace {

// The handler runs on a thread the system creates for each event. Its state is global
// and never freed, so an event that races with the watcher's destruction finds either
// the callback (under the lock) or nothing.
SRWLOCK g_lock = SRWLOCK_INIT;
std::function<void()>* g_callback = nullptr;  // under g_lock
bool g_fired = false;                         // under g_lock
HANDLE g_stopped = nullptr;                   // manual-reset: set when the watcher is destroyed

BOOL WINAPI OnConsoleEvent(DWORD type) {
  switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      break;
    default:
      return FALSE;
  }
  AcquireSRWLockExclusive(&g_lock);
  if (g_callback == nullptr) {
    ReleaseSRWLockExclusive(&g_lock);
    return FALSE;
  }
  if (!g_fired) {
    g_fired = true;
    (*g_callback)();  // fires the cancellation: never blocks
  }
  ReleaseSRWLockExclusive(&g_lock);
  // The process ends as soon as a close, log-off or shut-down handler returns: hold it
  // until the agent has stopped (the system's own time-out still applies).
  if (type == CTRL_CLOSE_EVENT || type == CTRL_LOGOFF_EVENT || type == CTRL_SHUTDOWN_EVENT) {
    WaitForSingleObject(g_stopped, INFINITE);
  }
  return TRUE;
}

}  // namespace

struct ConsoleSignals::Impl {
  std::function<void()> on_first;
  bool installed = false;
};

ConsoleSignals::ConsoleSignals(std::function<void()> on_first) : impl_(new Impl) {
  impl_->on_first = std::move(on_first);
  AcquireSRWLockExclusive(&g_lock);
  if (g_stopped == nullptr) g_stopped = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (g_stopped != nullptr) ResetEvent(g_stopped);
  g_callback = &impl_->on_first;
  g_fired = false;
  ReleaseSRWLockExclusive(&g_lock);
  impl_->installed = g_stopped != nullptr && SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
  if (!impl_->installed) {
    AcquireSRWLockExclusive(&g_lock);
    g_callback = nullptr;
    ReleaseSRWLockExclusive(&g_lock);
  }
}

ConsoleSignals::~ConsoleSignals() {
  if (impl_->installed) SetConsoleCtrlHandler(OnConsoleEvent, FALSE);
  AcquireSRWLockExclusive(&g_lock);
  g_callback = nullptr;
  ReleaseSRWLockExclusive(&g_lock);
  if (g_stopped != nullptr) SetEvent(g_stopped);
}

bool ConsoleSignals::ok() const { return impl_->installed; }

}  // namespace edge::platform::os

#endif  // _WIN32
