// The connect loop: back-off, the suspended pace, waiting for enrollment, start-up
// failures and stopping.
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "agent/agent_fixture.h"
#include "net/connect.h"

namespace edge::agent {
namespace {

// The connect loop, driven against the fake cloud.
class ConnectLoopTest : public AgentTest {};

using fake::Framing;

// The delay doubles while it is below the cap, and the cap is not a ceiling on the result: 32 ms
// is under 60, so the next wait is 64 ms, and 64 is past the cap, so it stays.
TEST_F(ConnectLoopTest, FailedAttemptsBackOffDoublingToSixtyFourThenStay) {
  // The real steps scaled down a thousandfold: 2, 4, ... 64 ms with a cap of 60 ms.
  opts.timings.backoffFirst = 2ms;
  opts.timings.backoffCap = 60ms;
  // A fixed jitter keeps the sums exact. It is added to each wait but not fed into the doubling:
  // the second wait is 4.3 ms, not 4.6 ms.
  opts.jitter = [] { return Duration(300us); };
  SaveCreds("t1");
  cloud.SetUpgradePolicy(
      [](const fake::UpgradeAttempt&) { return fake::UpgradeDecision::Refuse(503, "busy"); });
  Start();
  ASSERT_TRUE(waits.waitFor(8));
  // Stopping first ends the recording. More than eight waits may have been recorded by then, so
  // the loop below runs over the wanted list and not over the recorded one.
  Stop();
  const std::vector<Duration> want = {2ms, 4ms, 8ms, 16ms, 32ms, 64ms, 64ms, 64ms};
  auto got = waits.waits();
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i], want[i] + Duration(300us)) << "wait " << i;
  }
  EXPECT_TRUE(log.waitFor("[连接] 握手失败 HTTP 503: busy", 8));
  // A 503 is a passing failure: however often it repeats, it must not suspend the agent.
  EXPECT_FALSE(agent().isSuspended());
}

TEST_F(ConnectLoopTest, NormalSessionEndResetsTheDelayAndDoublingGoesOn) {
  opts.timings.backoffFirst = 2ms;
  opts.timings.backoffCap = 60ms;
  SaveCreds("t1");
  // First attempt refused (delay doubles), second accepted and closed by the server,
  // later ones refused again.
  cloud.QueueRefusal(503);
  // Queued decisions are used up before the policy applies, so the order is refuse, accept, then
  // refuse for good.
  cloud.QueueUpgradeDecision(fake::UpgradeDecision::Accept());
  cloud.SetUpgradePolicy(
      [](const fake::UpgradeAttempt&) { return fake::UpgradeDecision::Refuse(503); });
  Start();
  // The close frame needs an open session, and the hello frame is the proof that the second
  // attempt got that far.
  ASSERT_TRUE(cloud.WaitForFrame("hello", 5s));
  ASSERT_TRUE(cloud.SendFrame("close", R"({"reason":"maintenance"})"));
  ASSERT_TRUE(waits.waitFor(4));
  Stop();
  auto got = waits.waits();
  EXPECT_EQ(got[0], 2ms);  // after the refusal
  EXPECT_EQ(got[1], 2ms);  // after the session: back to the first step
  EXPECT_EQ(got[2], 4ms);  // and doubling from there
  EXPECT_EQ(got[3], 8ms);
  EXPECT_EQ(log.matching(EndReasonLine("server closed: maintenance")).size(), 1u);
}

// The jitter hook returns 700 us, so one use of it would break the exact comparison with
// suspendedWait.
TEST_F(ConnectLoopTest, WhileSuspendedEveryPauseIsTheFlatWaitWithoutJitter) {
  opts.jitter = [] { return Duration(700us); };
  SaveCreds("t1");
  // The suspension is stored before Start, because the agent has to find it in its state as left
  // by an earlier run.
  ASSERT_TRUE(st().Suspend("auth_failed", RealNow() - 1h));
  cloud.SetUpgradePolicy(fake::AcceptTokens({"other"}));  // 401 for t1
  Start();
  ASSERT_TRUE(waits.waitFor(3));
  Stop();
  for (auto d : waits.waits()) EXPECT_EQ(d, opts.timings.suspendedWait);
  EXPECT_TRUE(log.waitFor("[暂停] 上次退出时处于暂停状态: auth_failed"));
  // Already suspended at start: the rejections do not log a new suspension.
  EXPECT_TRUE(log.matching("停止执行命令").empty());
  // The first attempt is made at once, before any pause.
  EXPECT_GE(cloud.Attempts().size(), 3u);
}

// One plain HTTP GET against the event listener: status and body.
std::pair<int, std::string> Get(uint16_t port, const std::string& target) {
  namespace http = boost::beast::http;
  // The calls below are synchronous, so the context is never run. They throw on failure, which
  // fails the calling test, and the socket closes on return.
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket sock(io);
  sock.connect({boost::asio::ip::make_address("127.0.0.1"), port});
  http::request<http::empty_body> req{http::verb::get, target, 11};
  req.set(http::field::host, "127.0.0.1");
  http::write(sock, req);
  boost::beast::flat_buffer buf;
  http::response<http::string_body> res;
  http::read(sock, buf, res);
  return {res.result_int(), res.body()};
}

TEST_F(ConnectLoopTest, WithoutCredentialsItWaitsAndNeverDialsWhileTheListenerServes) {
  Start();
  ASSERT_TRUE(log.waitFor("[连接] 尚未激活,请先运行 edge-agent activate", 3));
  for (auto d : waits.waits()) EXPECT_EQ(d, opts.timings.noCredentialsWait);
  EXPECT_TRUE(cloud.Attempts().empty());
  // The listener's port is known only from the running agent, so it is read and used before Stop.
  const uint16_t port = AgentPeer::listenPort(agent());
  ASSERT_NE(port, 0);
  EXPECT_EQ(Get(port, "/other"), std::make_pair(404, std::string("404 page not found\n")));
  EXPECT_EQ(Get(port, "/edge/isapi/events").first, 404);
  Stop();
}

TEST_F(ConnectLoopTest, ListenFailureEndsRunBeforeAnythingStarts) {
  boost::asio::io_context io;
  // Port 0 lets the system pick a free port. The acceptor holds it until the test ends, so the
  // agent's own bind to the same address must fail.
  boost::asio::ip::tcp::acceptor taken(
      io, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  const std::string addr = "127.0.0.1:" + std::to_string(taken.local_endpoint().port());
  cfg.EventListen = addr;
  SaveCreds("t1");
  Start();
  // Nobody calls Stop here: Run has to return by itself. The outer check is that it returned, the
  // inner one that it returned an error.
  auto r = WaitRun();
  ASSERT_TRUE(r) << "Run did not return";
  ASSERT_FALSE(*r);
  // A result of 0 from rfind with start position 0 means the message begins with this text; the
  // system's own wording follows it.
  EXPECT_EQ(r->error().message().rfind("监听设备事件 " + addr + ": ", 0), 0u)
      << r->error().message();
  EXPECT_NE(r->error().message().find("address already in use"), std::string::npos);
  EXPECT_TRUE(cloud.Attempts().empty());
  EXPECT_TRUE(waits.waits().empty());
}

TEST_F(ConnectLoopTest, StopDuringALongWaitReturnsPromptly) {
  opts.timings.backoffFirst = 64s;
  SaveCreds("t1");
  cloud.SetUpgradePolicy(
      [](const fake::UpgradeAttempt&) { return fake::UpgradeDecision::Refuse(503); });
  Start();
  // The wait is recorded when it begins, so this returns long before the 64 s are over, and Stop
  // has to break into a pause that is still running.
  ASSERT_TRUE(waits.waitFor(1));
  EXPECT_EQ(waits.waits()[0], 64s);
  auto r = Stop(5s);
  EXPECT_TRUE(r) << r.error().message();
}

TEST_F(ConnectLoopTest, StopDuringAStalledNameLookupReturnsPromptly) {
  struct Stall {
    std::mutex mu;
    std::condition_variable cv;
    bool entered = false, released = false, left = false;
  };
  // The lookup callback holds its own reference, so the mutex and the flags outlive this function
  // if an assertion ends it early.
  auto stall = std::make_shared<Stall>();
  auto prev = net::SetLookupForTesting(
      [stall](const std::string&,
              const std::string&) -> Result<std::vector<boost::asio::ip::tcp::endpoint>> {
        std::unique_lock l(stall->mu);
        // Tells the test that the lookup is blocked. Stopping before this point would not exercise
        // a stalled lookup.
        stall->entered = true;
        stall->cv.notify_all();
        stall->cv.wait(l, [&] { return stall->released; });
        stall->left = true;
        stall->cv.notify_all();
        return Fail(Error("released"));
      });
  // The host must be a name, not an address literal, for the lookup hook to be reached.
  cfg.ServerURL = "http://stall.test:" + std::to_string(cloud.port());
  SaveCreds("t1");
  Start();
  {
    std::unique_lock l(stall->mu);
    ASSERT_TRUE(stall->cv.wait_for(l, 10s, [&] { return stall->entered; }));
  }
  const auto start = std::chrono::steady_clock::now();
  // The lookup is still blocked here, since released is set only further down. Stop must therefore
  // return without waiting for it.
  EXPECT_TRUE(Stop());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  std::unique_lock l(stall->mu);
  stall->released = true;
  stall->cv.notify_all();
  // The callback must have passed its last use of the shared state before the previous lookup
  // function is put back and the test ends.
  EXPECT_TRUE(stall->cv.wait_for(l, 10s, [&] { return stall->left; }));
  l.unlock();
  net::SetLookupForTesting(prev);
}

TEST_F(ConnectLoopTest, StopEndsTheSessionWithShutdown) {
  SaveCreds("t1");
  Start();
  ASSERT_TRUE(cloud.WaitForFrame("hello", 5s));
  auto r = Stop();
  EXPECT_TRUE(r);
  EXPECT_EQ(log.matching(EndReasonLine("shutdown")).size(), 1u);
  ASSERT_TRUE(cloud.WaitForDisconnect(0, 5s));
  auto info = cloud.Connection(cloud.latest_connection());
  ASSERT_TRUE(info);
  EXPECT_FALSE(info->agent_sent_close);  // the agent closes the connection, no close frame
}

TEST_F(ConnectLoopTest, RecoveredJournalEntriesAreLoggedAtStart) {
  // A record begun and never finished is what a process that died in the middle of a command
  // leaves behind. No credentials are needed, as recovery runs at start.
  store::ExecRecord rec;
  rec.RequestID = "r-1";
  rec.OperationID = "op-9";
  rec.DeviceID = 7;
  ASSERT_TRUE(st().ExecBegin(rec, RealNow()));
  Start();
  EXPECT_TRUE(log.waitFor("[恢复] 请求 r-1(操作 op-9,设备 7)执行中断,记为结果未知"));
  Stop();
  auto e = st().ExecGet("r-1");
  // The first check is for a store error, the second for a missing record.
  ASSERT_TRUE(e && *e);
  EXPECT_NE((*e)->State, "executing");
}

}  // namespace
}  // namespace edge::agent
