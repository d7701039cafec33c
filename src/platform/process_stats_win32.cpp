// Process figures on Windows: working set, handle count and creation time.
#ifdef _WIN32

#include <windows.h>
// psapi.h needs windows.h first
#include <psapi.h>

#include "platform/process_stats.h"

namespace edge::platform::os {

ProcessStats ReadProcessStats() {
  ProcessStats s;
  HANDLE self = GetCurrentProcess();
  PROCESS_MEMORY_COUNTERS pmc{};
  if (K32GetProcessMemoryInfo(self, &pmc, sizeof pmc)) {
    s.residentBytes = static_cast<int64_t>(pmc.WorkingSetSize);
  }
  DWORD handles = 0;
  if (GetProcessHandleCount(self, &handles)) s.openFiles = handles;
  FILETIME created, exited, kernel, user;
  if (GetProcessTimes(self, &created, &exited, &kernel, &user)) {
    ULARGE_INTEGER t;
    t.LowPart = created.dwLowDateTime;
    t.HighPart = created.dwHighDateTime;
    // 100-ns intervals since 1601-01-01; the Unix epoch is 11644473600 s later.
    s.startTimeUnix = static_cast<double>(t.QuadPart) / 1e7 - 11644473600.0;
  }
  return s;
}

}  // namespace edge::platform::os

#endif
