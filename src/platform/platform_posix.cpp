// The POSIX stand-in of the platform layer: never a service, SIGINT/SIGTERM as the
// console events, and no service manager to register with.
#ifndef _WIN32

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <thread>

#include "platform/os.h"

namespace edge::platform::os {

std::vector<std::string> CommandLine(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

void WriteText(std::FILE* f, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), f);
  std::fflush(f);
}

bool IsWindowsService(std::string* error) {
  if (error != nullptr) error->clear();
  return false;
}

namespace {

// The self-pipe: the handler only writes one byte (write is async-signal-safe) to a
// pipe made once and never closed, so a late handler can never hit a reused descriptor.
int g_pipe[2] = {-1, -1};
std::atomic<int> g_write_fd{-1};
std::once_flag g_pipe_once;

void OnSignal(int sig) {
  const int fd = g_write_fd.load(std::memory_order_relaxed);
  if (fd < 0) return;
  const int saved = errno;
  const char b = static_cast<char>(sig);
  [[maybe_unused]] ssize_t n = ::write(fd, &b, 1);
  errno = saved;
}

bool MakePipe(int fds[2]) {
  if (::pipe(fds) != 0) return false;
  for (int i = 0; i < 2; ++i) {
    ::fcntl(fds[i], F_SETFL, ::fcntl(fds[i], F_GETFL) | O_NONBLOCK);
    ::fcntl(fds[i], F_SETFD, FD_CLOEXEC);
  }
  return true;
}

void Drain(int fd) {
  char buf[64];
  while (::read(fd, buf, sizeof buf) > 0) {
  }
}

}  // namespace

struct ConsoleSignals::Impl {
  std::function<void()> on_first;
  int stop[2] = {-1, -1};
  struct sigaction old_int {};
  struct sigaction old_term {};
  bool installed = false;
  std::thread thread;

  void Loop() {
    bool fired = false;
    for (;;) {
      pollfd fds[2] = {{g_pipe[0], POLLIN, 0}, {stop[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      if (fds[0].revents != 0) {
        Drain(g_pipe[0]);
        if (!fired) {
          fired = true;
          on_first();
        }
      }
    }
  }
};

ConsoleSignals::ConsoleSignals(std::function<void()> on_first) : impl_(new Impl) {
  impl_->on_first = std::move(on_first);
  std::call_once(g_pipe_once, [] {
    if (MakePipe(g_pipe)) g_write_fd.store(g_pipe[1]);
  });
  if (g_write_fd.load() < 0 || !MakePipe(impl_->stop)) return;
  Drain(g_pipe[0]);  // bytes of signals that arrived while nobody watched
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, &impl_->old_int);
  ::sigaction(SIGTERM, &sa, &impl_->old_term);
  impl_->installed = true;
  impl_->thread = std::thread([impl = impl_.get()] { impl->Loop(); });
}

ConsoleSignals::~ConsoleSignals() {
  if (impl_->installed) {
    ::sigaction(SIGINT, &impl_->old_int, nullptr);
    ::sigaction(SIGTERM, &impl_->old_term, nullptr);
    const char b = 0;
    [[maybe_unused]] ssize_t n = ::write(impl_->stop[1], &b, 1);
    impl_->thread.join();
  }
  for (int fd : impl_->stop) {
    if (fd >= 0) ::close(fd);
  }
}

bool ConsoleSignals::ok() const { return impl_->installed; }

// The signature of the Windows dispatcher, which keeps the body it is given.
// NOLINTNEXTLINE(performance-unnecessary-value-param)
bool RunServiceDispatcher(const std::string&, ServiceBody, std::string* error) {
  *error = "当前系统不是 Windows,无法作为系统服务运行";
  return false;
}

const std::vector<std::string>& SystemRootCertificates() {
  static const std::vector<std::string> none;
  return none;
}

namespace {

std::string MarkPath(const std::string& data_dir) {
  std::string p = data_dir;
  if (!p.empty() && p.back() != '/') p += '/';
  return p + "agent.lock";
}

}  // namespace

InstanceMark::InstanceMark(const std::string& data_dir) {
  const int fd = ::open(MarkPath(data_dir).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  if (::fcntl(fd, F_SETLK, &fl) != 0) {
    ::close(fd);
    return;
  }
  handle_ = fd;
  held_ = true;
}

InstanceMark::~InstanceMark() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));  // the lock goes with the descriptor
}

bool InstanceRunning(const std::string& data_dir, long* pid) {
  // Opened for reading only and never locked: F_GETLK only asks whom a write lock would
  // meet. Closing this descriptor drops no lock of the agent's, which lives in another
  // process.
  const int fd = ::open(MarkPath(data_dir).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  const bool held = ::fcntl(fd, F_GETLK, &fl) == 0 && fl.l_type != F_UNLCK;
  if (held && pid != nullptr) *pid = static_cast<long>(fl.l_pid);
  ::close(fd);
  return held;
}

void ReportLogEvent(LogEvent, std::string_view) {}

Protection ProtectPath(const std::string&, bool, std::string*) { return Protection::kUnsupported; }

std::string DaclText(const std::string&) { return ""; }

bool RegisterEventLogSource(std::string* error) {
  *error = "当前系统不是 Windows,没有事件日志";
  return false;
}

bool RemoveEventLogSource(std::string* error) {
  *error = "当前系统不是 Windows,没有事件日志";
  return false;
}

bool WinHttpDefaultProxy(std::string* proxy, std::string* bypass) {
  proxy->clear();
  bypass->clear();
  return false;
}

ServiceOutcome InstallService(const ServiceSpec&) {
  return {ServiceStep::kUnsupported, "当前系统不是 Windows,无法注册系统服务", ""};
}

ServiceOutcome UninstallService(const std::string&) {
  return {ServiceStep::kUnsupported, "当前系统不是 Windows,无法删除系统服务", ""};
}

}  // namespace edge::platform::os

#endif  // !_WIN32
