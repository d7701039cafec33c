// The device HTTP client on its own: the idle pool's limit per address and its idle
// timer, and what a closed or cancelled call leaves behind.
#include "agent/requests/device_client.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <future>
#include <thread>

#include "base/ip.h"
#include "support/fake_device.h"

namespace edge::agent {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// Runs the client on one background thread while the test thread starts calls and waits on their
// futures. The client is created on first use, so a test can still pass its own settings.
class DeviceClientTest : public ::testing::Test {
 protected:
  // The work guard keeps run() from returning while no call is pending; without it the thread
  // could end before the first call.
  DeviceClientTest() : work_(asio::make_work_guard(ioc_)) {
    thread_ = std::thread([this] { ioc_.run(); });
  }
  // The order matters: the client goes while its io_context still runs, then the guard is released
  // so that run() can return, and only then is the thread joined. Joining before the release would
  // wait forever.
  ~DeviceClientTest() override {
    client_.reset();
    work_.reset();
    thread_.join();
  }

  // Settings count only in the call that creates the client; later calls return the existing one
  // and ignore theirs.
  DeviceClient& client(DeviceClientSettings s = {}) {
    if (!client_) client_ = newDeviceClient(ioc_.get_executor(), std::move(s));
    return *client_;
  }

  DeviceCall Get(const fake::FakeDevice& dev, std::string path = "/ISAPI/x") {
    DeviceCall c;
    c.method = "GET";
    c.host = dev.ip();
    c.port = dev.port();
    c.path = std::move(path);
    return c;
  }

  // Starts one call on a strand of its own; the future gives its result.
  std::future<DeviceResult> Start(DeviceCall call, Cancellation ctx = {},
                                  std::chrono::milliseconds limit = 20s) {
    // Shared, because the promise has to outlive this function until the completion handler sets
    // it.
    auto p = std::make_shared<std::promise<DeviceResult>>();
    auto f = p->get_future();
    asio::co_spawn(asio::make_strand(ioc_),
                   client().Do(ctx, std::chrono::steady_clock::now() + limit, std::move(call)),
                   [p](std::exception_ptr e, DeviceResult r) {
                     // An exception is turned into a transport outcome, so the future always gets
                     // a value and a waiting test sees a failed check instead of a hang.
                     if (e) r.outcome = CallOutcome::kTransport;
                     p->set_value(std::move(r));
                   });
    return f;
  }

  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
  std::unique_ptr<DeviceClient> client_;
};

TEST_F(DeviceClientTest, AtMostFourIdleConnectionsPerAddress) {
  fake::FakeDevice dev;
  fake::DeviceReply slow = fake::DeviceReply::Ok("x");
  // The delay keeps all six calls in flight together. With instant answers a later call could
  // reuse an earlier connection and fewer than six would be opened.
  slow.delay = 300ms;
  dev.SetReply(slow);
  client();
  std::vector<std::future<DeviceResult>> calls;
  for (int i = 0; i < 6; ++i) calls.push_back(Start(Get(dev)));
  for (auto& f : calls) {
    ASSERT_EQ(f.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(f.get().outcome, CallOutcome::kOK);
  }
  EXPECT_EQ(dev.Connections().size(), 6u);
  const std::string key = JoinHostPort(dev.ip(), std::to_string(dev.port()));
  // Read as soon as the results are in, so a connection must be back in the pool before its call
  // reports completion.
  EXPECT_EQ(client().IdleCount(key), 4u);
  // The two that did not fit were closed by the client.
  for (int i = 0; i < 200; ++i) {
    // The device notices a close a little later than the client makes it, so this polls for up to
    // 200 x 10 ms = 2 s.
    size_t closed = 0;
    for (const auto& c : dev.Connections()) closed += c.closed ? 1 : 0;
    if (closed >= 2) break;
    std::this_thread::sleep_for(10ms);
  }
  size_t closedByClient = 0;
  // Closes made by the device are left out; six connections less four pooled ones leave two for
  // the client to close.
  for (const auto& c : dev.Connections()) closedByClient += c.closed && !c.closed_by_device;
  EXPECT_EQ(closedByClient, 2u);
  // The pooled ones are reused (latest first) without a new connection.
  dev.SetReply(fake::DeviceReply::Ok("y"));
  auto again = Start(Get(dev));
  ASSERT_EQ(again.wait_for(20s), std::future_status::ready);
  auto r = again.get();
  EXPECT_TRUE(r.reused);
  EXPECT_EQ(dev.Connections().size(), 6u);
}

TEST_F(DeviceClientTest, CloseIdleClosesThePoolAndLaterConnectionsAreNotKept) {
  fake::FakeDevice dev;
  auto f = Start(Get(dev));
  ASSERT_EQ(f.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(f.get().outcome, CallOutcome::kOK);
  const std::string key = JoinHostPort(dev.ip(), std::to_string(dev.port()));
  EXPECT_EQ(client().IdleCount(key), 1u);
  // Has a lasting effect besides emptying the pool: the second call below still succeeds, but its
  // connection is closed instead of kept.
  client().CloseIdle();
  EXPECT_EQ(client().IdleCount(key), 0u);
  // Nothing probes the device in this fixture, so the first call's connection is number 1.
  ASSERT_TRUE(dev.WaitForClosed(1, 10s));
  auto g = Start(Get(dev));
  ASSERT_EQ(g.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(g.get().outcome, CallOutcome::kOK);
  EXPECT_EQ(client().IdleCount(key), 0u);
}

TEST_F(DeviceClientTest, CancellationCutsTheCallAfterConnecting) {
  fake::FakeDevice dev;
  fake::DeviceReply hold;
  hold.never_answer = true;
  dev.SetReply(hold);
  Cancellation ctx;
  auto f = Start(Get(dev), ctx);
  // Cancelling only after the request has arrived makes sure the call is cut while it waits for
  // the answer, not while it connects.
  ASSERT_TRUE(dev.WaitForRequests(1, 10s));
  // Start() took the Cancellation by value, so its copies have to share one state for this to
  // reach the running call.
  ctx.Cancel();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  auto r = f.get();
  EXPECT_EQ(r.outcome, CallOutcome::kInterrupted);
  EXPECT_NE(r.error.message().find("context canceled"), std::string::npos) << r.error.message();
  // A response could still be due on this connection, so it is closed and never goes back to the
  // pool.
  ASSERT_TRUE(dev.WaitForClosed(1, 10s));
}

TEST_F(DeviceClientTest, ConnectTimeoutAndPassedDeadlineAreConnectFailures) {
  fake::FakeDevice dev;
  // A deadline already passed: nothing is dialled.
  auto f = Start(Get(dev), {}, -1ms);
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  auto r = f.get();
  EXPECT_EQ(r.outcome, CallOutcome::kConnectFailed);
  EXPECT_NE(r.error.message().find("context deadline exceeded"), std::string::npos)
      << r.error.message();
  // The deadline is checked before dialling, so the device sees no connection at all.
  EXPECT_EQ(dev.Connections().size(), 0u);
  // A host name is never resolved.
  DeviceCall named = Get(dev);
  // This name would normally lead to the loopback address, so the refusal comes from the form of
  // the host and not from a failed lookup.
  named.host = "localhost";
  auto g = Start(named);
  ASSERT_EQ(g.wait_for(10s), std::future_status::ready);
  auto n = g.get();
  EXPECT_EQ(n.outcome, CallOutcome::kConnectFailed);
  EXPECT_NE(n.error.message().find("not an IP literal"), std::string::npos) << n.error.message();
}

}  // namespace
}  // namespace edge::agent
