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

}  // namespace
}  // namespace listener_cap
}  // namespace edge::net
