// The event listener at its connection cap, or out of descriptors: a keep-alive
// connection that waits idle for its next request gives its slot to a device waiting in
// the backlog; a connection in the middle of a request keeps its slot.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/resource.h>
#include <unistd.h>
#endif

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <charconv>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>

#include "net/http_server.h"
#include "support/fake_pusher.h"

namespace edge::net {
// A namespace of its own, so that a unity build joining test files sees no clash.
namespace listener_cap {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace http = boost::beast::http;

class ListenerCap : public ::testing::Test {
 protected:
  void TearDown() override {
    if (listener_) listener_->Close();
    work_.reset();
    for (auto& t : threads_) t.join();
  }

  void Start(ServerOptions o) {
    listener_ = std::make_unique<HttpServer>(ioc_, std::move(o));
    auto r = listener_->Listen("127.0.0.1:0");
    ASSERT_TRUE(r) << r.error().message();
    // "/read" reads the body and answers its length; anything else answers the path.
    listener_->Serve([](ServerRequest& req) -> asio::awaitable<ServerResponse> {
      ServerResponse res{http::status::ok, 11};
      if (req.path() == "/read") {
        auto body = co_await req.ReadBody(1024);
        res.body() = body ? "read " + std::to_string(body->size()) : body.error().message();
      } else {
        res.body() = req.path();
      }
      co_return res;
    });
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { ioc_.run(); });
  }
  std::unique_ptr<fake::FakePusher> Device() {
    return std::make_unique<fake::FakePusher>("127.0.0.1", listener_->local().port());
  }

  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(ioc_);
  std::vector<std::thread> threads_;
  std::unique_ptr<HttpServer> listener_;
};

TEST_F(ListenerCap, AnIdleKeepAliveConnectionMakesRoomForAWaitingDevice) {
  ServerOptions o;
  o.maxConnections = 2;
  o.headerTimeout = 30s;  // idle connections would hold their slots this long
  Start(std::move(o));
  auto idle = Device();
  auto r = idle->Push("/first", "");
  ASSERT_TRUE(r.ok) << r.error;
  // A second device is in the middle of its request: its body trickles for 4 s.
  auto busy = Device();
  auto busyPush = std::async(std::launch::async, [&] {
    fake::PushOptions po;
    po.trickle_bytes = 1;
    po.trickle_pause = 100ms;
    return busy->Push("/read", std::string(40, 'b'), po);
  });
  // Nobody waits yet: the idle connection keeps its slot.
  std::this_thread::sleep_for(500ms);
  auto again = idle->Push("/again", "");
  ASSERT_TRUE(again.ok) << again.error;
  EXPECT_EQ(idle->connections(), 1);

  // A third device, beyond the cap, is served long before the idle one would time out,
  // and the idle one is closed for it; the busy one is not.
  auto third = std::async(std::launch::async, [&] { return Device()->Push("/third", ""); });
  ASSERT_EQ(third.wait_for(10s), std::future_status::ready) << "kept waiting behind an idle one";
  auto t = third.get();
  ASSERT_TRUE(t.ok) << t.error;
  EXPECT_EQ(t.body, "/third");
  EXPECT_TRUE(idle->WaitClosedByPeer(5s)) << "the idle connection kept its slot";

  // The busy device kept its connection and got its whole answer.
  ASSERT_EQ(busyPush.wait_for(20s), std::future_status::ready);
  auto b = busyPush.get();
  ASSERT_TRUE(b.ok) << b.error;
  EXPECT_EQ(b.body, "read 40");
  EXPECT_EQ(busy->connections(), 1);
}

TEST_F(ListenerCap, BelowTheCapIdleConnectionsStay) {
  ServerOptions o;
  o.maxConnections = 3;
  o.headerTimeout = 30s;
  Start(std::move(o));
  auto a = Device();
  auto b = Device();
  ASSERT_TRUE(a->Push("/a", "").ok);
  ASSERT_TRUE(b->Push("/b", "").ok);
  std::this_thread::sleep_for(300ms);
  // Both go on over their first connection.
  auto a2 = a->Push("/a2", "");
  ASSERT_TRUE(a2.ok) << a2.error;
  auto b2 = b->Push("/b2", "");
  ASSERT_TRUE(b2.ok) << b2.error;
  EXPECT_EQ(a->connections(), 1);
  EXPECT_EQ(b->connections(), 1);
}

#ifndef _WIN32
TEST_F(ListenerCap, OutOfDescriptorsAnIdleConnectionGivesItsDescriptorUp) {
#ifdef __SANITIZE_ADDRESS__
  // The ASan build carries UBSan, whose vptr check probes memory through a pipe: in a
  // process with no descriptor left it reports sound objects as having an invalid vptr.
  GTEST_SKIP() << "needs a process that may run out of descriptors without a sanitizer";
#endif
  ServerOptions o;
  o.headerTimeout = 30s;
  o.reclaimIdleAfter = 50ms;
  Start(std::move(o));
  auto idle = Device();
  auto first = idle->Push("/first", "");
  ASSERT_TRUE(first.ok) << first.error;
  // A device socket made while descriptors are plentiful.
  asio::io_context ioc;
  asio::ip::tcp::socket late(ioc);
  late.open(asio::ip::tcp::v4());
  std::this_thread::sleep_for(300ms);  // the first device has been idle long enough

  // Every descriptor number below the limit is taken.
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  int highest = 0;
  for (auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = 0;
    const std::string name = e.path().filename().string();
    std::from_chars(name.data(), name.data() + name.size(), fd);
    highest = std::max(highest, fd);
  }
  rlimit low = saved;
  low.rlim_cur = static_cast<rlim_t>(highest + 1);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> fillers;
  for (int fd; (fd = dup(0)) >= 0;) fillers.push_back(fd);

  // The late device connects (into the backlog: accepting it needs a descriptor) and asks.
  boost::system::error_code ec;
  late.connect({asio::ip::make_address("127.0.0.1"), listener_->local().port()}, ec);
  const std::string req = "GET /late HTTP/1.1\r\nHost: x\r\n\r\n";
  if (!ec) asio::write(late, asio::buffer(req), ec);
  // Read for at most 5 s, far less than the idle connection's 30 s header time-out.
  std::string answer;
  char buf[512];
  std::function<void()> readMore = [&] {
    late.async_read_some(asio::buffer(buf), [&](boost::system::error_code rec, size_t n) {
      answer.append(buf, n);
      if (!rec && answer.find("/late") == std::string::npos) readMore();
    });
  };
  if (!ec) {
    readMore();
    ioc.run_for(5s);
  }
  for (int fd : fillers) ::close(fd);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_NE(answer.find("/late"), std::string::npos)
      << "not served while out of descriptors: " << ec.message();
  EXPECT_TRUE(idle->WaitClosedByPeer(5s)) << "the idle connection kept its descriptor";
}
#endif

// A peer that connects from `source` and sends part of a request header, then nothing.
class HalfHeader {
 public:
  HalfHeader(uint16_t port, const std::string& source) : sock_(ioc_) {
    boost::system::error_code ec;
    sock_.open(asio::ip::tcp::v4(), ec);
    if (!ec) sock_.bind({asio::ip::make_address(source), 0}, ec);
    if (!ec) sock_.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
    if (!ec) asio::write(sock_, asio::buffer(std::string_view("POST /e HTTP/1.1\r\nHo")), ec);
    ok_ = !ec;
  }
  bool ok() const { return ok_; }
  // Whether the server closed the connection within `wait`.
  bool ClosedWithin(std::chrono::milliseconds wait) {
    bool closed = false;
    char b[64];
    sock_.async_read_some(asio::buffer(b), [&](boost::system::error_code ec, size_t) {
      closed = ec == asio::error::eof || ec == asio::error::connection_reset;
    });
    ioc_.run_for(wait);
    return closed;
  }

 private:
  asio::io_context ioc_;
  asio::ip::tcp::socket sock_;
  bool ok_ = false;
};

// Waits until the server holds `n` connections.
bool WaitForConnections(HttpServer& s, size_t n) {
  for (int i = 0; i < 1000 && s.connections() != n; ++i) std::this_thread::sleep_for(5ms);
  return s.connections() == n;
}

TEST_F(ListenerCap, AtTheCapTheOldestHeaderStillArrivingMakesRoom) {
  ServerOptions o;
  o.maxConnections = 2;
  o.headerTimeout = 30s;  // the half headers would hold their slots this long
  o.reclaimHeaderAfter = 50ms;
  Start(std::move(o));
  const uint16_t port = listener_->local().port();
  HalfHeader older(port, "127.0.0.2");
  ASSERT_TRUE(older.ok());
  ASSERT_TRUE(WaitForConnections(*listener_, 1));
  HalfHeader newer(port, "127.0.0.3");
  ASSERT_TRUE(newer.ok());
  ASSERT_TRUE(WaitForConnections(*listener_, 2));
  // A device beyond the cap is served long before the header time-out, and the oldest
  // half header is closed for it.
  auto served = std::async(std::launch::async, [&] { return Device()->Push("/device", ""); });
  ASSERT_EQ(served.wait_for(10s), std::future_status::ready) << "kept waiting behind headers";
  auto r = served.get();
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.body, "/device");
  EXPECT_TRUE(older.ClosedWithin(5s)) << "the oldest half header kept its slot";
  EXPECT_FALSE(newer.ClosedWithin(200ms)) << "more than one was closed";
}

TEST_F(ListenerCap, AtTheCapASourceOverItsQuotaGivesWayToOthers) {
  ServerOptions o;
  o.maxConnections = 3;
  o.headerTimeout = 30s;
  o.reclaimHeaderAfter = 50ms;
  o.sourceQuota = [](const std::string& ip) -> size_t { return ip == "127.0.0.1" ? 0 : 1; };
  Start(std::move(o));
  const uint16_t port = listener_->local().port();
  // Below the cap a source may hold more than its quota.
  std::vector<std::unique_ptr<HalfHeader>> flood;
  for (int i = 0; i < 3; ++i) {
    flood.push_back(std::make_unique<HalfHeader>(port, "127.0.0.2"));
    ASSERT_TRUE(flood.back()->ok());
    ASSERT_TRUE(WaitForConnections(*listener_, static_cast<size_t>(i + 1)));
  }
  EXPECT_EQ(listener_->connectionsFrom("127.0.0.2"), 3u);
  // At the cap, another from the same source is closed at once instead of waiting for a
  // slot or taking one.
  HalfHeader more(port, "127.0.0.2");
  ASSERT_TRUE(more.ok());
  EXPECT_TRUE(more.ClosedWithin(5s)) << "a source over its quota waited for a slot";
  EXPECT_EQ(listener_->connectionsFrom("127.0.0.2"), 3u);
  // Another source is let in: the flooding source's oldest connection makes room.
  auto served = std::async(std::launch::async, [&] { return Device()->Push("/device", ""); });
  ASSERT_EQ(served.wait_for(10s), std::future_status::ready) << "kept waiting at the cap";
  auto r = served.get();
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_TRUE(flood[0]->ClosedWithin(5s)) << "the oldest of the flood kept its slot";
  EXPECT_FALSE(flood[2]->ClosedWithin(200ms));
}

}  // namespace
}  // namespace listener_cap
}  // namespace edge::net
