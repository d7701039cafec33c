/*
 * Checks argv against the caller's option lists, and gives tools a stop-signal wait and a file
 * replacement. Parse fills two stores in step: values_ answers whether a name was given, while
 * ordered_ keeps command-line order for Get and All; Int builds on Has and Get. BlockStopSignals
 * has to run before WaitForStopSignal, and both use the set from StopSet.
 */
#include "common/cli.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/format.h"

namespace edge::devtools {

Result<Args> Args::Parse(int argc, char** argv, const std::vector<std::string>& flags,
                         const std::vector<std::string>& options) {
  Args a;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (!arg.starts_with("--") || arg.size() == 2) {
      return Fail(Error(Sprintf("unexpected argument %q", arg)));
    }
    std::string name = arg.substr(2), value;
    // Only the first '=' splits, so "--a=b=c" gives name "a" and value "b=c".
    size_t eq = name.find('=');
    const bool inline_value = eq != std::string::npos;
    if (inline_value) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    const bool is_flag = std::find(flags.begin(), flags.end(), name) != flags.end();
    if (!is_flag && std::find(options.begin(), options.end(), name) == options.end()) {
      return Fail(Error(Sprintf("unknown option --%s", name)));
    }
    if (!inline_value && is_flag) {
      value = "true";
    } else if (!inline_value) {
      if (i + 1 >= argc) return Fail(Error(Sprintf("option --%s needs a value", name)));
      // The next argument is taken as it stands, even if it begins with "--"; advancing i keeps
      // the loop from parsing it again.
      value = argv[++i];
    }
    a.values_.emplace(name, value);
    a.ordered_.emplace_back(name, value);
  }
  return a;
}

bool Args::Has(std::string_view name) const { return values_.find(name) != values_.end(); }

std::string Args::Get(std::string_view name, std::string def) const {
  // Searches from the back so a repeat overrides: "--n 1 --n 2" gives "2".
  for (auto it = ordered_.rbegin(); it != ordered_.rend(); ++it) {
    if (it->first == name) return it->second;
  }
  return def;
}

std::vector<std::string> Args::All(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : ordered_) {
    if (k == name) out.push_back(v);
  }
  return out;
}

Result<long long> Args::Int(std::string_view name, long long def, long long lo,
                            long long hi) const {
  if (!Has(name)) return def;
  std::string v = Get(name);
  // Digits only, so a sign is refused. Eighteen digits stay below the long long limit of about
  // 9.2e18, so stoll cannot throw.
  if (v.empty() || v.size() > 18 || v.find_first_not_of("0123456789") != std::string::npos) {
    return Fail(Error(Sprintf("--%s: %q is not a number", name, v)));
  }
  long long n = std::stoll(v);
  if (n < lo || n > hi) return Fail(Error(Sprintf("--%s: %d is not in %d..%d", name, n, lo, hi)));
  return n;
}

namespace {
sigset_t StopSet() {
  sigset_t s;
  sigemptyset(&s);
  sigaddset(&s, SIGINT);
  sigaddset(&s, SIGTERM);
  return s;
}
}  // namespace

void BlockStopSignals() {
  sigset_t s = StopSet();
  pthread_sigmask(SIG_BLOCK, &s, nullptr);
  // With SIGPIPE ignored, writing to a closed pipe or socket fails with EPIPE instead of ending
  // the process.
  signal(SIGPIPE, SIG_IGN);
}

int WaitForStopSignal() {
  sigset_t s = StopSet();
  int sig = 0;
  while (sigwait(&s, &sig) != 0) {
  }
  return sig;
}

Result<void> WriteFileAtomic(const std::string& path, std::string_view text, int mode) {
  // Being in the same directory keeps the rename within one file system; until it succeeds, path
  // keeps its old content.
  const std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return Fail(Error(Sprintf("open %s: %s", tmp, std::strerror(errno))));
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first because close may overwrite errno.
      int e = errno;
      ::close(fd);
      return Fail(Error(Sprintf("write %s: %s", tmp, std::strerror(e))));
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return Fail(Error(Sprintf("close %s: %s", tmp, std::strerror(errno))));
  if (std::rename(tmp.c_str(), path.c_str()) != 0) {
    return Fail(Error(Sprintf("rename %s: %s", tmp, std::strerror(errno))));
  }
  return {};
}

}  // namespace edge::devtools
