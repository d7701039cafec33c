// The uploader's queue reads have a store thread of their own: with every bulk thread
// taken and more intakes waiting for one, a read still reaches the store. Queued behind
// those intakes, the uploads fell behind sustained pushes and the queue grew.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <latch>
#include <thread>
#include <vector>

#include "agent/agent.h"
#include "base/async_util.h"
#include "store/store.h"

namespace edge::agent {
namespace {

using namespace std::chrono_literals;
using edge::testing::Ready;
using edge::testing::ThreadedIo;

TEST(UploadLane, AQueueReadRunsWhileEveryBulkThreadIsTakenAndIntakesWait) {
  char tmpl[] = "/tmp/upload-lane-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  auto opened = store::Open(dir + "/state.db");
  ASSERT_TRUE(opened) << opened.error().message();
  auto& st = **opened;
  {
    proto::Event ev;
    ev.EventID = "e1";
    ev.Body = Bytes(std::string("{}"));
    ASSERT_TRUE(st.EnqueueEvent("A", 0, ev));
  }
  Logger log{std::vector<Logger::Sink>{[](std::string_view) {}}};
  config::Config cfg = config::Default();
  cfg.ServerURL = "https://127.0.0.1:1";
  cfg.DataDir = dir;
  {
    // All three outlive the agent, whose store threads use them (the io context gets
    // their completions).
    std::latch release(1);
    std::atomic<int> bulkRunning{0};
    ThreadedIo io{2};
    auto agent = Agent::New(st, &log, cfg);
    // Lets the held bulk calls go on every way out, a failed assertion included.
    struct Releaser {
      std::latch& latch;
      bool done = false;
      void Release() {
        if (!done) latch.count_down();
        done = true;
      }
      ~Releaser() { Release(); }
    } releaser{release};
    // Every bulk thread held, and two more bulk calls waiting for one.
    std::vector<std::future<int>> bulk;
    for (int i = 0; i < kBulkStoreThreads + 2; ++i) {
      bulk.push_back(io.Spawn(agent->onStoreBulk([&release, &bulkRunning] {
        bulkRunning.fetch_add(1);
        release.wait();
        return 1;
      })));
    }
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (bulkRunning.load() < kBulkStoreThreads && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(1ms);
    }
    ASSERT_EQ(bulkRunning.load(), kBulkStoreThreads);

    auto read = io.Spawn(agent->onStoreUpload([&st] { return st.PeekEvents("A", 16); }));
    const bool readReady = Ready(read, 10s);
    releaser.Release();
    ASSERT_TRUE(readReady) << "the queue read waited for a bulk thread";
    auto events = read.get();
    ASSERT_TRUE(events) << events.error().message();
    ASSERT_EQ(events->size(), 1u);
    EXPECT_EQ((*events)[0].Event.EventID, "e1");
    for (auto& f : bulk) {
      ASSERT_TRUE(Ready(f, 10s));
      EXPECT_EQ(f.get(), 1);
    }
  }
  opened->reset();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace edge::agent
