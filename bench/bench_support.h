// What the benchmarks share: failing loudly, a free loopback port, the plain append +
// fdatasync that a store's rate is measured against, and waiting for an agent's listener.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#if __has_include("support/fake_pusher.h")
#include "support/fake_pusher.h"
#endif

namespace edge::bench {

// Ends the benchmark with `what` on standard error, prefixed with the program's name.
[[noreturn]] inline void Die(const std::string& what) {
  std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, what.c_str());
  std::exit(1);
}

// A loopback port nobody listens on at this moment.
inline uint16_t FreePort() {
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::acceptor a(
      ioc, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

// Appends size bytes and fdatasyncs, as a log would, in a file in dir: one call, one
// append and one fdatasync. The file goes with the object.
class RawAppend {
 public:
  RawAppend(const std::filesystem::path& dir, size_t size)
      : path_(dir / "raw-append.bin"), buf_(size, 'r') {
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
    if (fd_ < 0) Die("open " + path_.string());
  }
  RawAppend(const RawAppend&) = delete;
  RawAppend& operator=(const RawAppend&) = delete;
  ~RawAppend() {
    ::close(fd_);
    std::filesystem::remove(path_);
  }
  void operator()(long = 0) {
    if (::write(fd_, buf_.data(), buf_.size()) != static_cast<ssize_t>(buf_.size())) Die("write");
    if (::fdatasync(fd_) != 0) Die("fdatasync");
  }

 private:
  std::filesystem::path path_;
  std::string buf_;
  int fd_ = -1;
};

// Appends with fdatasync per second: `count` of them, of size bytes each, in dir.
inline double RawSyncRate(const std::filesystem::path& dir, size_t size, int count) {
  RawAppend append(dir, size);
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < count; ++i) append();
  return count / std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

#if __has_include("support/fake_pusher.h")
// Waits (up to ten seconds) until the agent's event listener on 127.0.0.1:port takes a
// connection; ends the benchmark when it never does.
inline void WaitForListener(uint16_t port) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < end) {
    edge::fake::FakePusher probe("127.0.0.1", port);
    if (probe.Connect()) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  Die("the listener never came up");
}
#endif

}  // namespace edge::bench
