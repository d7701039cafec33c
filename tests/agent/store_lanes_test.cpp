// The agent's two store lanes and the intake slots: the session's small store calls
// never wait behind a line of intakes, and at most a few pushes hold a body at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <filesystem>
#include <future>
#include <latch>
#include <thread>
#include <vector>

#include "agent/agent.h"
#include "base/async_util.h"
#include "base/semaphore.h"
#include "store/store.h"

namespace edge::agent {
namespace {

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
using edge::testing::Ready;
using edge::testing::ThreadedIo;
namespace asio = boost::asio;

// Waits (bounded) until pred holds; polls state that lives inside the store or a pool.
template <class P>
bool Eventually(P pred, std::chrono::milliseconds limit = 30s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

class StoreLanesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/store-lanes-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    auto st = store::Open(dir_ + "/state.db");
    ASSERT_TRUE(st) << st.error().message();
    st_ = std::move(*st);
    config::Config cfg = config::Default();
    cfg.ServerURL = "https://127.0.0.1:1";
    cfg.DataDir = dir_;
    agent_ = Agent::New(*st_, &log_, cfg);
  }
  void TearDown() override {
    agent_.reset();
    st_.reset();
    std::filesystem::remove_all(dir_);
  }

  Logger log_{std::vector<Logger::Sink>{[](std::string_view) {}}};
  std::string dir_;
  std::unique_ptr<store::Store> st_;
  std::unique_ptr<Agent> agent_;
  ThreadedIo io_{2};
};

// Eight 4 MiB intakes go through the bulk lane; a configuration saved through the urgent
// lane while they queue finishes after at most one of them.
TEST_F(StoreLanesTest, UrgentCallFinishesAfterAtMostOneQueuedIntake) {
  constexpr int kIntakes = 8;
  const std::string body(4 << 20, 'p');
  std::atomic<int> intakesDone{0};
  std::vector<std::future<void>> intakes;
  for (int i = 0; i < kIntakes; ++i) {
    intakes.push_back(io_.Spawn([](Agent& a, store::Store& st, std::atomic<int>& done,
                                   const std::string& payload, int n) -> asio::awaitable<void> {
      proto::Event ev;
      ev.EventID = "big" + std::to_string(n);
      ev.Body = Bytes(payload);
      // Counted on the store thread, as the intake leaves the store: the count does not
      // depend on how soon the coroutine resumes.
      auto r = co_await a.onStoreBulk([&] {
        auto q = st.EnqueueEvent("A", 0, ev);
        done.fetch_add(1);
        return q;
      });
      EXPECT_TRUE(r.has_value());
    }(*agent_, *st_, intakesDone, body, i)));
  }
  // The bulk lane is busy: an intake waits for the store, or one has gone through it
  // (when encoding takes longer than committing, the two threads never meet at the
  // store, and the rest wait for a thread).
  EXPECT_TRUE(
      Eventually([&] { return st_->Waiting(store::Lane::kBulk) >= 1 || intakesDone.load() >= 1; }));

  const int before = intakesDone.load();
  // Intake commits are counted in the store's commit hook, under its lock, so that they
  // are ordered exactly with the urgent call's own commit: no thread's delay after its
  // commit can move a count.
  std::atomic<std::thread::id> urgentThread{};
  std::atomic<int> intakeCommits{0};
  std::atomic<int> after{-1};
  st_->OnCommit([&](std::chrono::nanoseconds, int64_t) {
    if (std::this_thread::get_id() == urgentThread.load()) {
      after = intakeCommits.load();
    } else {
      intakeCommits.fetch_add(1);
    }
  });
  std::atomic<bool> returned{false};
  std::atomic<int> arrived{0};  // intake commits before the call reached the store
  auto urgent = io_.Spawn([](Agent& a, store::Store& st, std::atomic<std::thread::id>& thread,
                             std::atomic<int>& commits, std::atomic<int>& at,
                             std::atomic<bool>& back) -> asio::awaitable<void> {
    proto::Config cfg;
    cfg.ConfigVersion = 4;
    auto r = co_await a.onStore([&] {
      thread = std::this_thread::get_id();
      at = commits.load();
      auto saved = st.SaveConfig(cfg);
      back = true;
      return saved;
    });
    EXPECT_TRUE(r.has_value());
  }(*agent_, *st_, urgentThread, intakeCommits, arrived, returned));
  // Counted again once the call waits for the store: an intake that finished before that
  // moment was not one it waited for.
  int counted = 0;
  if (Eventually([&] { return st_->Waiting(store::Lane::kUrgent) == 1 || returned; }) &&
      !returned) {
    counted = intakeCommits.load();
  }
  ASSERT_TRUE(Ready(urgent, 60s));
  for (auto& f : intakes) ASSERT_TRUE(Ready(f, 60s));
  st_->OnCommit(nullptr);

  EXPECT_GE(kIntakes - before, 4) << "too few intakes were queued to show anything";
  // Not committed on its own thread: it joined the transaction of the intake under way,
  // which holds that one intake (its 4 MiB fill a group), and so waited for it alone.
  const int waitedFor = after < 0 ? 1 : after - std::max(counted, arrived.load());
  EXPECT_LE(waitedFor, 1) << "the urgent call waited for " << waitedFor << " intakes";
  EXPECT_EQ(st_->EventStats()->Count, kIntakes);
}

// Bulk work that occupies every bulk thread (here: work that waits for the test) does
// not hold up the urgent lane.
TEST_F(StoreLanesTest, UrgentLaneRunsWhileEveryBulkThreadIsBusy) {
  std::latch release(1);
  std::atomic<int> bulkRunning{0};
  std::vector<std::future<int>> bulk;
  for (int i = 0; i < kBulkStoreThreads + 2; ++i) {
    bulk.push_back(io_.Spawn(agent_->onStoreBulk([&release, &bulkRunning] {
      bulkRunning.fetch_add(1);
      release.wait();
      return 1;
    })));
  }
  ASSERT_TRUE(Eventually([&] { return bulkRunning.load() == kBulkStoreThreads; }));

  auto urgent = io_.Spawn(agent_->onStore([this] { return st_->Credentials(); }));
  const bool urgentReady = Ready(urgent, 10s);
  EXPECT_EQ(bulkRunning.load(), kBulkStoreThreads) << "the bulk lane ran more than its cap";
  release.count_down();
  ASSERT_TRUE(urgentReady) << "the urgent call waited for the bulk lane";
  EXPECT_TRUE(urgent.get().has_value());
  for (auto& f : bulk) {
    ASSERT_TRUE(Ready(f, 10s));
    EXPECT_EQ(f.get(), 1);
  }
}

// ---- the intake slots ------------------------------------------------------------------

// Slots go to waiters in arrival order, never more holders than slots.
TEST(AsyncSemaphore, HandsSlotsToWaitersInOrder) {
  ThreadedIo io(2);
  AsyncSemaphore sem(2);
  auto a = sem.TryAcquire();
  auto b = sem.TryAcquire();
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(sem.TryAcquire());
  EXPECT_EQ(sem.Available(), 0u);

  std::mutex mu;
  std::vector<int> order;
  std::vector<std::future<AsyncSemaphore::Permit>> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.push_back(io.Spawn([](AsyncSemaphore& s, std::mutex& lock, std::vector<int>& got,
                                  int n) -> asio::awaitable<AsyncSemaphore::Permit> {
      auto p = co_await s.Acquire();
      std::lock_guard l(lock);
      got.push_back(n);
      co_return p;
    }(sem, mu, order, i)));
    ASSERT_TRUE(Eventually([&] { return sem.Waiting() == static_cast<size_t>(i + 1); }));
  }
  a->Release();
  ASSERT_TRUE(Ready(waiters[0]));
  EXPECT_EQ(waiters[1].wait_for(50ms), std::future_status::timeout) << "a third holder";
  b.reset();  // destroying a permit gives its slot back too
  ASSERT_TRUE(Ready(waiters[1]));
  auto p0 = waiters[0].get();
  p0.Release();
  ASSERT_TRUE(Ready(waiters[2]));
  {
    std::lock_guard l(mu);
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  }
  auto p1 = waiters[1].get();
  auto p2 = waiters[2].get();
  EXPECT_EQ(sem.Available(), 0u);
  p1.Release();
  p2.Release();
  EXPECT_EQ(sem.Available(), 2u);
}

// A wait that loses a `||` (a push whose client gave up) holds no slot afterwards.
TEST(AsyncSemaphore, CancelledWaitTakesNoSlot) {
  ThreadedIo io(2);
  AsyncSemaphore sem(1);
  auto held = sem.TryAcquire();
  ASSERT_TRUE(held);
  auto lost = io.Spawn([](AsyncSemaphore& s) -> asio::awaitable<bool> {
    asio::steady_timer t(co_await asio::this_coro::executor, 20ms);
    auto r = co_await (s.Acquire() || t.async_wait(asio::use_awaitable));
    co_return r.index() == 0;
  }(sem));
  ASSERT_TRUE(Ready(lost));
  EXPECT_FALSE(lost.get()) << "the wait got a slot that was never free";
  EXPECT_EQ(sem.Waiting(), 0u);
  held->Release();
  EXPECT_EQ(sem.Available(), 1u) << "the slot went to the cancelled waiter";
  auto again = sem.TryAcquire();
  EXPECT_TRUE(again);
}

}  // namespace
}  // namespace edge::agent
