// The stream sink on a file whose writes fail part-way, as on a full disk: the line after
// a cut one starts a line of its own.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/log.h"

#ifdef __GLIBC__
#include <sys/types.h>

#include <cerrno>

namespace edge {
namespace {

// A stdio stream over a string whose writes take at most `room` bytes each while
// `full`, then fail with ENOSPC, the way a file system that has run full does.
struct FullDevice {
  std::string data;
  bool full = false;
  size_t room = 0;

  static ssize_t Write(void* cookie, const char* buf, size_t size) {
    auto* d = static_cast<FullDevice*>(cookie);
    if (!d->full) {
      d->data.append(buf, size);
      return static_cast<ssize_t>(size);
    }
    if (d->room == 0) {
      errno = ENOSPC;
      return -1;
    }
    const size_t n = size < d->room ? size : d->room;
    d->data.append(buf, n);
    d->room -= n;
    return static_cast<ssize_t>(n);
  }
  std::FILE* Open() {
    cookie_io_functions_t io{};
    io.write = &FullDevice::Write;
    return fopencookie(this, "w", io);
  }
};

TEST(LogStreamSink, ALineAfterAFailedWriteStartsOnItsOwnLine) {
  struct Case {
    const char* name;
    size_t room;       // bytes of the cut line that reach the file
    std::string want;  // the file afterwards
  };
  const std::vector<Case> cases = {
      {"part of the line written", 3, "first\nsec\nthird\nfourth\n"},
      {"nothing of it written", 0, "first\n\nthird\nfourth\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FullDevice dev;
    std::FILE* f = dev.Open();
    ASSERT_NE(f, nullptr);
    auto sink = Logger::StreamSink(f);
    sink("first\n");
    dev.full = true;
    dev.room = c.room;
    sink("second\n");  // cut: the disk is full
    dev.full = false;
    sink("third\n");
    sink("fourth\n");  // no extra break once writes succeed again
    std::fclose(f);
    EXPECT_EQ(dev.data, c.want);
  }
}

TEST(LogStreamSink, BreaksAreAddedOnlyOnceSpaceIsBack) {
  FullDevice dev;
  std::FILE* f = dev.Open();
  ASSERT_NE(f, nullptr);
  auto sink = Logger::StreamSink(f);
  dev.full = true;
  dev.room = 2;
  sink("one\n");  // "on" reaches the file
  sink("two\n");  // nothing does: still full
  sink("three\n");
  dev.full = false;
  sink("four\n");
  std::fclose(f);
  EXPECT_EQ(dev.data, "on\nfour\n");
}

}  // namespace
}  // namespace edge
#endif  // __GLIBC__
