// Process figures from /proc (Linux); other POSIX systems report zeros.
#ifndef _WIN32

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/process_stats.h"

namespace edge::platform::os {
namespace {

int64_t residentBytes() {
  std::ifstream in("/proc/self/statm");
  int64_t size = 0, resident = 0;
  if (!(in >> size >> resident)) return 0;
  return resident * static_cast<int64_t>(sysconf(_SC_PAGESIZE));
}

int64_t openFiles() {
  DIR* d = opendir("/proc/self/fd");
  if (d == nullptr) return 0;
  int64_t n = 0;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  closedir(d);
  return n - 1;  // the directory being read
}

// Boot time (/proc/stat btime) plus the process's start in clock ticks after boot
// (field 22 of /proc/self/stat, read after the command name's closing parenthesis).
double startTime() {
  std::ifstream st("/proc/stat");
  double btime = 0;
  for (std::string line; std::getline(st, line);) {
    if (line.rfind("btime ", 0) == 0) {
      btime = std::stod(line.substr(6));
      break;
    }
  }
  if (btime == 0) return 0;
  std::ifstream self("/proc/self/stat");
  std::string text((std::istreambuf_iterator<char>(self)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string f;
  // After the name: state is field 3; starttime is field 22.
  for (int i = 3; i <= 22 && fields >> f; ++i) {
    if (i == 22) return btime + std::stod(f) / static_cast<double>(sysconf(_SC_CLK_TCK));
  }
  return 0;
}

}  // namespace

ProcessStats ReadProcessStats() {
  ProcessStats s;
  s.residentBytes = residentBytes();
  s.openFiles = openFiles();
  static const double start = startTime();  // fixed for the process's life
  s.startTimeUnix = start;
  return s;
}

}  // namespace edge::platform::os

#endif
