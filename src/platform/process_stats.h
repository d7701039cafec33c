// Figures of the running process for its metrics: resident memory, open descriptors (or
// handles on Windows) and the start time. Each is 0 when the system cannot tell.
#pragma once

#include <cstdint>

namespace edge::platform::os {

struct ProcessStats {
  int64_t residentBytes = 0;
  int64_t openFiles = 0;     // descriptors; handles on Windows
  double startTimeUnix = 0;  // seconds since the Unix epoch
};

ProcessStats ReadProcessStats();

}  // namespace edge::platform::os
