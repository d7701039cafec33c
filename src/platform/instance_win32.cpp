// The running agent's mark on Windows: a named mutex per data directory. Other processes
// only try to open it (OpenMutexW), which takes nothing from the agent.
#ifdef _WIN32

#include <windows.h>

#include <cstdint>
#include <vector>

#include "platform/os.h"
#include "platform/win32_text.h"

namespace edge::platform::os {

namespace {

// "QuorvaneEdgeAgent-<FNV-1a of the full, lower-cased path>": a kernel object name has
// no backslashes and a bounded length.
std::wstring MarkName(const std::string& data_dir) {
  std::wstring path = win32::Wide(data_dir);
  std::vector<wchar_t> full(32768);
  const DWORD n =
      GetFullPathNameW(path.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
  if (n > 0 && n < full.size()) path.assign(full.data(), n);
  while (path.size() > 3 && (path.back() == L'\\' || path.back() == L'/')) path.pop_back();
  CharLowerBuffW(path.data(), static_cast<DWORD>(path.size()));
  uint64_t h = 1469598103934665603ull;
  for (wchar_t c : path) {
    h ^= static_cast<uint16_t>(c == L'/' ? L'\\' : c);
    h *= 1099511628211ull;
  }
  wchar_t buf[40];
  swprintf(buf, 40, L"QuorvaneEdgeAgent-%016llx", static_cast<unsigned long long>(h));
  return buf;
}

}  // namespace

InstanceMark::InstanceMark(const std::string& data_dir) {
  const std::wstring name = MarkName(data_dir);
  // Global, so that a service in session 0 and an engineer's console see the same one;
  // Local when this account may not create global objects.
  HANDLE h = CreateMutexW(nullptr, FALSE, (L"Global\\" + name).c_str());
  if (h == nullptr) h = CreateMutexW(nullptr, FALSE, (L"Local\\" + name).c_str());
  if (h == nullptr) return;
  if (GetLastError() == ERROR_ALREADY_EXISTS) {
    CloseHandle(h);
    return;
  }
  handle_ = reinterpret_cast<intptr_t>(h);
  held_ = true;
}

InstanceMark::~InstanceMark() {
  if (held_) CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

bool InstanceRunning(const std::string& data_dir, long* /*pid*/) {
  const std::wstring name = MarkName(data_dir);
  for (const wchar_t* ns : {L"Global\\", L"Local\\"}) {
    HANDLE h = OpenMutexW(SYNCHRONIZE, FALSE, (ns + name).c_str());
    if (h != nullptr) {
      CloseHandle(h);
      return true;
    }
  }
  return false;
}

}  // namespace edge::platform::os

#endif  // _WIN32
