// Request queues live only while they hold work: a flood of requests for ids the cloud
// names but no mapping has leaves no queue behind, and the requests of one device still
// run in order when its worker ends and is made again between them.
#include <gtest/gtest.h>

#include "agent/requests/requests_fixture.h"

namespace edge::agent {
namespace {

using fake::DeviceReply;
using fake::FakeDevice;

class QueueLifetimeTest : public RequestsTest {
 protected:
  // Waits (bounded) until no queue is left; the number left.
  size_t WaitNoQueues(std::chrono::milliseconds timeout = 10s) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    size_t n = RequestsPeer::workerKeys(agent()).size();
    while (n > 0 && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(5ms);
      n = RequestsPeer::workerKeys(agent()).size();
    }
    return n;
  }
};

TEST_F(QueueLifetimeTest, UnmappedIdsLeaveNoQueueBehind) {
  // The lease in real seconds: with the fixture's 100 ms protocol second it is 3 s, and
  // under a sanitizer on a loaded 2-core machine the heartbeat acknowledgements could
  // wait longer than that behind the flood's frames, ending the session mid-flood.
  opts.timings.protocolSecond = 1s;
  FakeDevice dev;
  Establish({Mapping(1, dev)});
  // The sanitizers' pace: 5,000 ids under TSan ran past the test's minute on 2 cores. A
  // thousand still shows a queue left per id; the load campaign sends 50,000.
#if defined(__SANITIZE_THREAD__)
  constexpr int kIds = 1000;
#elif defined(__SANITIZE_ADDRESS__)
  constexpr int kIds = 5000;
#else
  constexpr int kIds = 50000;
#endif
  const size_t from = cloud.frame_count();
  size_t most = 0;
  for (int i = 0; i < kIds; ++i) {
    Send(Req("u" + std::to_string(i), 100000 + static_cast<uint64_t>(i)));
    if (i % 1000 == 999) most = std::max(most, RequestsPeer::workerKeys(agent()).size());
  }
  auto replies = cloud.WaitForFrames(
      [&](const fake::Frame& f) { return f.index >= from && f.type == "http_response"; },
      static_cast<size_t>(kIds), 45s);
  ASSERT_EQ(replies.size(), static_cast<size_t>(kIds));
  for (size_t i = 0; i < replies.size(); i += 997) {
    EXPECT_EQ(replies[i].DataString("error_message"), "device not in mapping") << replies[i].data;
  }
  // Every queue went with its worker; none waits for a request that will not come.
  EXPECT_EQ(WaitNoQueues(), 0u);
  EXPECT_EQ(RequestsPeer::pendingCount(agent()), 0u);
  // While the flood ran, the queues were those with work in hand, not one per id seen.
  EXPECT_LT(most, static_cast<size_t>(kIds) / 2) << "queues held at once";
  EXPECT_TRUE(dev.Requests().empty());
}

TEST_F(QueueLifetimeTest, ADevicesRequestsKeepTheirOrderAcrossWorkers) {
  FakeDevice dev;
  DeviceReply ok = DeviceReply::Ok("<DeviceInfo/>");
  ok.delay = 5ms;
  dev.SetReply(ok);
  Establish({Mapping(1, dev), Mapping(2, dev)});
  std::vector<std::string> want;
  int n = 0;
  for (int burst = 0; burst < 4; ++burst) {
    const size_t from = cloud.frame_count();
    std::vector<std::string> ids;
    for (int i = 0; i < 12; ++i, ++n) {
      auto r = Req("o" + std::to_string(n), 1, "/ISAPI/System/deviceInfo");
      r.RawQuery = "n=" + std::to_string(n);
      want.push_back("/ISAPI/System/deviceInfo?n=" + std::to_string(n));
      ids.push_back(r.RequestID);
      Send(r);
      // Another device's requests between them use a queue of their own.
      if (i % 4 == 0) Send(Req("x" + std::to_string(n), 2));
    }
    for (const auto& id : ids) {
      auto reply = WaitReply(id, from);
      ASSERT_TRUE(reply) << id;
      EXPECT_EQ(reply->Status, 200) << id;
    }
    // The bursts are apart: the workers end, and the next burst makes new ones.
    ASSERT_EQ(WaitNoQueues(), 0u) << "burst " << burst;
  }
  std::vector<std::string> seen;
  for (const auto& r : dev.Requests()) {
    if (r.target.find("?n=") != std::string::npos) seen.push_back(r.target);
  }
  EXPECT_EQ(seen, want);
}

}  // namespace
}  // namespace edge::agent
