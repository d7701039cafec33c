// The event listener on its own: listen addresses, the dual-stack socket, bodies read on
// demand and only as far as allowed, time-outs, malformed requests, the connection cap
// and the back-off when the process runs out of file descriptors.
#include "net/http_server.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/resource.h>
#include <unistd.h>
#endif

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/beast/http/field.hpp>
#include <charconv>
#include <filesystem>
#include <future>
#include <thread>

#include "support/fake_pusher.h"

namespace edge::net {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace http = boost::beast::http;

bool HaveIPv6Loopback() {
  asio::io_context ioc;
  asio::ip::tcp::acceptor a(ioc);
  boost::system::error_code ec;
  a.open(asio::ip::tcp::v6(), ec);
  if (!ec) a.bind({asio::ip::make_address("::1"), 0}, ec);
  return !ec;
}

class ListenerTest : public ::testing::Test {
 protected:
  void TearDown() override { Stop(); }

  void Start(ServerOptions o = {}, std::string addr = "127.0.0.1:0") {
    listener_ = std::make_unique<HttpServer>(ioc_, std::move(o));
    auto r = listener_->Listen(addr);
    ASSERT_TRUE(r) << r.error().message();
    listener_->Serve([this](ServerRequest& req) { return handle(req); });
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { ioc_.run(); });
  }
  void Stop() {
    if (listener_) listener_->Close();
    work_.reset();
    for (auto& t : threads_) t.join();
    threads_.clear();
    listener_.reset();
  }
  uint16_t port() { return listener_->local().port(); }
  std::unique_ptr<fake::FakePusher> Device(std::string host = "127.0.0.1") {
    return std::make_unique<fake::FakePusher>(std::move(host), port());
  }

  // "/read/N" reads the body with a limit of N and answers what came; "/skip" answers
  // without reading; anything else answers the sender's address and the path.
  asio::awaitable<ServerResponse> handle(ServerRequest& req) {
    ServerResponse res{http::status::ok, 11};
    const std::string& p = req.path();
    if (p.starts_with("/read/")) {
      size_t max = 0;
      std::from_chars(p.data() + 6, p.data() + p.size(), max);
      auto body = co_await req.ReadBody(max);
      if (!body) {
        res.result(Is(body.error(), ErrBodyTooLarge) ? http::status::payload_too_large
                                                     : http::status::request_timeout);
        res.body() = body.error().message();
      } else {
        res.body() = "read " + std::to_string(body->size());
      }
    } else if (p != "/skip") {
      res.body() = req.remoteIP() + " " + p;
    }
    co_return res;
  }

  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(ioc_);
  std::vector<std::thread> threads_;
  std::unique_ptr<HttpServer> listener_;
};

TEST_F(ListenerTest, ListenAddressesAreParsedNotResolved) {
  asio::io_context ioc;
  HttpServer taken(ioc, {});
  ASSERT_TRUE(taken.Listen("127.0.0.1:0"));
  const std::string busy = "127.0.0.1:" + std::to_string(taken.local().port());
  struct Case {
    std::string addr;
    std::string error;  // "" when it listens
    std::string local;  // the bound address when it listens
  };
  std::vector<Case> cases = {
      {"127.0.0.1:0", "", "127.0.0.1"},
      {"localhost:0", "", "127.0.0.1"},
      {"LOCALHOST:", "", "127.0.0.1"},
      {"printer.example:80",
       "listen tcp printer.example:80: address printer.example: not an IP address", ""},
      {":99999", "listen tcp :99999: address 99999: invalid port", ""},
      {":http", "listen tcp :http: address http: invalid port", ""},
      {"18090", "listen tcp 18090: address 18090: missing port in address", ""},
      {busy, "listen tcp " + busy + ": bind: address already in use", ""},
  };
  if (HaveIPv6Loopback()) {
    cases.push_back({"[::1]:0", "", "::1"});
    cases.push_back({":0", "", "::"});
  }
  for (const Case& c : cases) {
    HttpServer l(ioc, {});
    auto r = l.Listen(c.addr);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.addr << ": " << r.error().message();
      EXPECT_EQ(l.local().address().to_string(), c.local) << c.addr;
    } else {
      ASSERT_FALSE(r) << c.addr;
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

TEST_F(ListenerTest, AnEmptyHostServesIPv4AndIPv6OnOneSocket) {
  if (!HaveIPv6Loopback()) GTEST_SKIP() << "no IPv6 loopback on this machine";
  Start({}, ":0");
  auto v4 = Device("127.0.0.1")->Push("/a", "");
  ASSERT_TRUE(v4.ok) << v4.error;
  EXPECT_EQ(v4.body, "127.0.0.1 /a") << "an IPv4 sender is shown as IPv4";
  auto v6 = Device("::1")->Push("/b%20c", "");
  ASSERT_TRUE(v6.ok) << v6.error;
  EXPECT_EQ(v6.body, "::1 /b c") << "the path is percent-decoded";
}

TEST_F(ListenerTest, BodiesAreReadOnDemandAndOnlyAsFarAsAllowed) {
  Start();
  auto dev = Device();
  fake::PushOptions chunked;
  chunked.chunked = true;
  fake::PushOptions expect;
  expect.expect_continue = true;
  struct Case {
    const char* name;
    std::string target;
    size_t size;
    fake::PushOptions opts;
    int status;
    std::string body;
    // The answer ends the connection: a body refused by its length is never read.
    std::optional<bool> closes;
  };
  const std::vector<Case> cases = {
      {"at the limit", "/read/1000", 1000, {}, 200, "read 1000", false},
      {"one over, by length", "/read/1000", 1001, {}, 413, "http: request body too large", true},
      {"chunked at the limit", "/read/1000", 1000, chunked, 200, "read 1000", false},
      {"chunked one over", "/read/1000", 1001, chunked, 413, "http: request body too large", {}},
      {"far over, chunked", "/read/1000", 300000, chunked, 413, "http: request body too large",
       true},
      {"empty", "/read/0", 0, {}, 200, "read 0", false},
      {"waits for 100 Continue", "/read/100", 100, expect, 200, "read 100", false},
  };
  for (const Case& c : cases) {
    auto r = dev->Push(c.target, std::string(c.size, 'x'), c.opts);
    ASSERT_TRUE(r.ok) << c.name << ": " << r.error;
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.body, c.body) << c.name;
    EXPECT_EQ(r.got_continue, c.opts.expect_continue) << c.name;
    if (c.closes) {
      EXPECT_EQ(r.connection == "close", *c.closes) << c.name;
    }
  }
}

TEST_F(ListenerTest, AnUnreadBodyIsSkippedWhenSmallAndEndsTheConnectionWhenLarge) {
  Start();
  auto dev = Device();
  auto small = dev->Push("/skip", std::string(10000, 's'));
  ASSERT_TRUE(small.ok) << small.error;
  auto next = dev->Push("/x", "");
  ASSERT_TRUE(next.ok) << next.error;
  EXPECT_EQ(dev->connections(), 1) << "the small body was skipped on the same connection";
  auto large = dev->Push("/skip", std::string(4u << 20, 'l'));
  ASSERT_TRUE(large.ok) << large.error;
  EXPECT_EQ(large.status, 200);
  EXPECT_EQ(large.connection, "close");
  // Refused early, a client waiting for 100 Continue never sends its body.
  fake::PushOptions expect;
  expect.expect_continue = true;
  auto skipped = dev->Push("/skip", std::string(100, 'e'), expect);
  ASSERT_TRUE(skipped.ok) << skipped.error;
  EXPECT_FALSE(skipped.got_continue);
  EXPECT_EQ(skipped.connection, "close");
}

TEST_F(ListenerTest, ASlowBodyIsAnsweredWhenTheRequestTimeRunsOut) {
  ServerOptions o;
  o.requestTimeout = 500ms;
  Start(std::move(o));
  fake::PushOptions slow;
  slow.trickle_bytes = 1;
  slow.trickle_pause = 50ms;
  const auto t0 = std::chrono::steady_clock::now();
  auto r = Device()->Push("/read/1000", std::string(200, 't'), slow);
  const auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.status, 408);
  EXPECT_EQ(r.body, "i/o timeout");
  EXPECT_EQ(r.connection, "close");
  EXPECT_GE(took, 450ms);
  EXPECT_LT(took, 8s);
}

TEST_F(ListenerTest, IdleAndMalformedConnectionsEnd) {
  ServerOptions o;
  o.headerTimeout = 200ms;
  Start(std::move(o));
  auto idle = Device();
  ASSERT_TRUE(idle->Connect());
  EXPECT_TRUE(idle->WaitClosedByPeer(10s)) << "no header within the header time";

  auto bad = Device()->Raw("NOT HTTP AT ALL\r\n\r\n");
  ASSERT_TRUE(bad.ok) << bad.error;
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.connection, "close");
  const std::string huge = "GET / HTTP/1.1\r\nX-Big: " + std::string(70000, 'h') + "\r\n\r\n";
  auto big = Device()->Raw(huge);
  ASSERT_TRUE(big.ok) << big.error;
  EXPECT_EQ(big.status, 431);
  // Nothing of those connections outlives them: the server stops at once.
  const auto t0 = std::chrono::steady_clock::now();
  Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
}

TEST_F(ListenerTest, AtTheConnectionCapNewConnectionsWaitForAFreeSlot) {
  ServerOptions o;
  o.maxConnections = 2;
  Start(std::move(o));
  auto a = Device();
  auto b = Device();
  ASSERT_TRUE(a->Connect());
  ASSERT_TRUE(b->Connect());
  auto end = std::chrono::steady_clock::now() + 10s;
  while (listener_->connections() < 2 && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(listener_->connections(), 2u);
  auto third = std::async(std::launch::async, [this] { return Device()->Push("/third", ""); });
  EXPECT_EQ(third.wait_for(300ms), std::future_status::timeout) << "served beyond the cap";
  EXPECT_LE(listener_->connections(), 2u);
  a->Close();
  ASSERT_EQ(third.wait_for(10s), std::future_status::ready);
  auto r = third.get();
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.body, "127.0.0.1 /third");
}

#ifndef _WIN32
// Descriptor limits and /proc are the POSIX side of this fault.
int OpenFileDescriptors() {
  int n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

TEST_F(ListenerTest, BacksOffWhileOutOfFileDescriptorsAndRecovers) {
#ifdef __SANITIZE_ADDRESS__
  // The ASan build carries UBSan, whose vptr check probes memory through a pipe: in a
  // process with no descriptor left it reports sound objects as having an invalid vptr.
  GTEST_SKIP() << "needs a process that may run out of descriptors without a sanitizer";
#endif
  Start();
  // Sockets made while descriptors are plentiful, connected once they have run out, so
  // that the listener's accept fails with every attempt.
  asio::io_context ioc;
  std::vector<asio::ip::tcp::socket> clients;
  for (int i = 0; i < 20; ++i) {
    clients.emplace_back(ioc);
    clients.back().open(asio::ip::tcp::v4());
  }
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  // Every descriptor number up to the highest in use is taken: none is left below it.
  int highest = 0;
  for (auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = 0;
    const std::string name = e.path().filename().string();
    std::from_chars(name.data(), name.data() + name.size(), fd);
    highest = std::max(highest, fd);
  }
  ASSERT_GT(OpenFileDescriptors(), 20);
  rlimit low = saved;
  low.rlim_cur = static_cast<rlim_t>(highest + 1);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  // Fill the free numbers below the limit.
  std::vector<int> fillers;
  for (int fd; (fd = dup(0)) >= 0;) fillers.push_back(fd);
  const asio::ip::tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port());
  for (auto& c : clients) {
    boost::system::error_code ec;
    c.connect(ep, ec);  // completes in the backlog; the accept is what fails
  }
  const double cpu0 = CpuSeconds();
  std::this_thread::sleep_for(1500ms);
  const double used = CpuSeconds() - cpu0;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_LT(used, 0.3) << "the accept loop spun while out of descriptors";
  // With descriptors back, waiting connections are taken within the longest pause.
  auto r = Device()->Push("/after", "");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.body, "127.0.0.1 /after");
}

#endif  // _WIN32

}  // namespace
}  // namespace edge::net
