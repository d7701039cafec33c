#include "support/free_port.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <random>
#include <string>

namespace edge::testing {
namespace {

// The first port the kernel gives to outgoing connections (32768 unless set otherwise).
int EphemeralLow() {
  std::ifstream f("/proc/sys/net/ipv4/ip_local_port_range");
  int low = 0, high = 0;
  if (f >> low >> high && low > 0) return low;
  return 32768;
}

// Whether a listener could bind 127.0.0.1:port now (the agent binds with SO_REUSEADDR,
// so a port whose last connection is in TIME_WAIT counts as free).
bool Bindable(uint16_t port) {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  const int on = 1;
  ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  const bool ok = ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(s);
  return ok;
}

// The descriptor holding the lock of `port`, or -1 when another holds it. A port that is
// handed out keeps its descriptor open on purpose: the lock ends with the process,
// however it ends.
int Reserve(const std::string& dir, uint16_t port) {
  const std::string path = dir + "/" + std::to_string(port);
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return -1;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

uint16_t Fallback() {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  uint16_t port = 0;
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  ::close(s);
  return port;
}

}  // namespace

uint16_t FreePort() { return FreePort(0); }

uint16_t FreePort(uint16_t first) {
  static std::mutex mu;
  const std::lock_guard<std::mutex> hold(mu);
  constexpr int kLowest = 10000;
  const int high = EphemeralLow();
  if (high - kLowest < 1000) return Fallback();  // the ephemeral range starts too low
  const std::string dir = "/tmp/edge-agent-test-ports";
  ::mkdir(dir.c_str(), 01777);
  ::chmod(dir.c_str(), 01777);  // any user's test runs may share it
  const int span = high - kLowest;
  std::mt19937 rng(
      static_cast<unsigned>(::getpid()) ^
      static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count()));
  const int start = first >= kLowest && first < high
                        ? first - kLowest
                        : static_cast<int>(rng() % static_cast<unsigned>(span));
  for (int i = 0; i < span; ++i) {
    const auto port = static_cast<uint16_t>(kLowest + (start + i) % span);
    const int lock = Reserve(dir, port);
    if (lock < 0) continue;
    if (Bindable(port)) return port;
    ::close(lock);
  }
  return Fallback();
}

}  // namespace edge::testing
