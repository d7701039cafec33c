// The event listener at its connection cap: a keep-alive connection that waits idle for
// its next request gives its slot to a device waiting in the backlog; a connection in the
// middle of a request keeps its slot.
#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <charconv>
#include <future>
#include <thread>

#include "agent/listener.h"
#include "support/fake_pusher.h"

namespace edge::agent {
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

  void Start(ListenerOptions o) {
    listener_ = std::make_unique<EventListener>(ioc_, std::move(o));
    auto r = listener_->Listen("127.0.0.1:0");
    ASSERT_TRUE(r) << r.error().message();
    // "/read" reads the body and answers its length; anything else answers the path.
    listener_->Serve([](DeviceRequest& req) -> asio::awaitable<HttpResponse> {
      HttpResponse res{http::status::ok, 11};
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
  std::unique_ptr<EventListener> listener_;
};

TEST_F(ListenerCap, AnIdleKeepAliveConnectionMakesRoomForAWaitingDevice) {
  ListenerOptions o;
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
  ListenerOptions o;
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

}  // namespace
}  // namespace listener_cap
}  // namespace edge::agent
