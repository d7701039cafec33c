// Self-test of the ports the tests give the listeners they start: each one a listener
// can bind, none in the range outgoing connections draw from, and none given out twice,
// in this process or in another one that runs beside it.
#include "support/free_port.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <fstream>

namespace edge::testing {
namespace {

TEST(FreePortTest, APortIsBindableOutsideTheEphemeralRangeAndNeverGivenTwice) {
  int low = 32768, high = 60999;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low >> high;
  if (low < 11000) GTEST_SKIP() << "the ephemeral range starts at " << low;

  // Every search starts at the same port, so only the reservation keeps them apart.
  constexpr uint16_t kFirst = 21000;
  const uint16_t a = FreePort(kFirst), b = FreePort(kFirst);
  ASSERT_NE(a, 0);
  ASSERT_NE(b, 0);
  EXPECT_NE(a, b);
  EXPECT_LT(std::max(a, b), low);
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::acceptor listener(ioc, {boost::asio::ip::make_address("127.0.0.1"), a});
  EXPECT_EQ(listener.local_endpoint().port(), a);

  // Another process looking from the same place gets neither.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const uint16_t p = FreePort(kFirst);
    _exit(write(fds[1], &p, sizeof p) == sizeof p ? 0 : 2);
  }
  close(fds[1]);
  uint16_t theirs = 0;
  const bool got = read(fds[0], &theirs, sizeof theirs) == sizeof theirs;
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(got);
  EXPECT_NE(theirs, 0);
  EXPECT_NE(theirs, a);
  EXPECT_NE(theirs, b);
}

}  // namespace
}  // namespace edge::testing
