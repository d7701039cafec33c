/*
 * Resolves names to paths for the tests: TestPath asks the environment first and falls back on a
 * table that Load reads from a file beside the running binary, found through SelfPath. The table
 * is built once, at the first lookup that needs it, and is not changed afterwards. A name that
 * resolves to nothing ends the process, so callers need no check for null.
 */
#include "support/test_paths.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <system_error>

namespace edge::testing {
namespace {

struct Paths {
  std::string file;  // BINARY.paths, or why it could not be named
  std::map<std::string, std::string> byName;
};

// This program's own path, from /proc/self/exe.
std::string SelfPath() {
  char buf[4096];
  // readlink writes no terminator, so its return value gives the length.
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  return std::string(buf, static_cast<size_t>(n));
}

const Paths& Load() {
  // Kept until the program exits, so the pointers TestPath returns from it stay valid.
  static const Paths paths = [] {
    Paths p;
    const std::string self = SelfPath();
    if (self.empty()) {
      p.file = "(this program's path: " + std::system_category().message(errno) + ")";
      return p;
    }
    p.file = self + ".paths";
    std::ifstream in(p.file);
    std::string line;
    while (std::getline(in, line)) {
      // Split at the first '=', so A=/x=y maps A to /x=y.
      const auto eq = line.find('=');
      if (eq == std::string::npos || eq == 0) continue;
      p.byName[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return p;
  }();
  return paths;
}

}  // namespace

const char* TestPath(const char* name) {
  // A variable set to nothing counts as unset.
  if (const char* v = std::getenv(name); v != nullptr && *v != '\0') return v;
  const Paths& p = Load();
  const auto it = p.byName.find(name);
  if (it == p.byName.end() || it->second.empty()) {
    std::fprintf(stderr,
                 "test paths: %s is neither in the environment nor in %s (the build writes that "
                 "file next to the test binary: build the test target again, or set %s)\n",
                 name, p.file.c_str(), name);
    std::fflush(stderr);
    std::abort();
  }
  return it->second.c_str();
}

}  // namespace edge::testing
