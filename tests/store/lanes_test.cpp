// The store's two waiting lines: a small, urgent call never queues behind a line of
// large intake transactions.
#include <atomic>
#include <thread>
#include <vector>

#include "store/lane_lock.h"
#include "store/store.h"
#include "store_fixture.h"

namespace edge::store::testing {
namespace {

using std::chrono::milliseconds;

class LanesTest : public StoreTest {};

// Eight intakes of 4 MiB queue up; an urgent call made while they wait finishes after
// at most one of them (the one in progress when it arrived), whatever their number.
TEST_F(LanesTest, UrgentCallWaitsForAtMostOneBulkTransaction) {
  constexpr int kBulk = 8;
  const std::string body(4 << 20, 'p');
  std::atomic<int> bulkDone{0};
  std::vector<std::thread> bulk;
  for (int i = 0; i < kBulk; ++i) {
    bulk.emplace_back([&, i] {
      proto::Event ev{.EventID = "big" + std::to_string(i), .Body = Bytes(body)};
      EXPECT_TRUE(st_->EnqueueEvent("A", 0, ev).has_value());
      bulkDone.fetch_add(1);
    });
  }
  // Several of them wait for the store (the others encode or are in their transaction).
  EXPECT_TRUE(Eventually([&] { return st_->Waiting(Lane::kBulk) >= 3; }))
      << "the intakes never queued up";

  std::atomic<int> doneBefore{-1}, doneAfter{-1};
  std::atomic<bool> urgentDone{false};
  std::thread urgent([&] {
    proto::Config cfg;
    cfg.ConfigVersion = 9;
    doneBefore = bulkDone.load();
    EXPECT_TRUE(st_->SaveConfig(cfg).has_value());
    doneAfter = bulkDone.load();
    urgentDone = true;
  });
  // Counted again once the call has its place in line: an intake that finished between
  // the first count and that moment was not one the call waited for.
  EXPECT_TRUE(Eventually([&] { return st_->Waiting(Lane::kUrgent) == 1 || urgentDone; }));
  if (!urgentDone) doneBefore = std::max(doneBefore.load(), bulkDone.load());
  urgent.join();
  for (auto& t : bulk) t.join();

  const int queuedBehind = kBulk - doneBefore;
  ASSERT_GE(queuedBehind, 3) << "too few intakes were still waiting to show anything";
  EXPECT_LE(doneAfter - doneBefore, 1) << "the urgent call waited for " << doneAfter - doneBefore
                                       << " of " << queuedBehind << " queued intake transactions";
  EXPECT_EQ(bulkDone.load(), kBulk);
  EXPECT_EQ(st_->EventStats()->Count, kBulk);
  EXPECT_EQ((*st_->Config())->ConfigVersion, 9);
}

// The lock itself: urgent callers go before bulk callers that waited longer, each line
// in arrival order, and bulk callers still get their turn once no urgent one waits.
TEST(LaneLock, AdmitsUrgentFirstThenEachLineInOrder) {
  LaneLock lock;
  lock.lock(Lane::kBulk);  // the transaction in progress

  std::mutex orderMu;
  std::vector<std::string> order;
  std::vector<std::thread> threads;
  auto start = [&](Lane lane, std::string name, int waitingBefore) {
    threads.emplace_back([&, lane, name] {
      LaneLock::Guard g(lock, lane);
      std::lock_guard l(orderMu);
      order.push_back(name);
    });
    // Each caller has taken its place in line before the next one comes.
    ASSERT_TRUE(Eventually([&] { return lock.waiting(lane) == waitingBefore + 1; })) << name;
  };
  start(Lane::kBulk, "b1", 0);
  start(Lane::kBulk, "b2", 1);
  start(Lane::kUrgent, "u1", 0);
  start(Lane::kBulk, "b3", 2);
  start(Lane::kUrgent, "u2", 1);
  lock.unlock();
  for (auto& t : threads) t.join();
  EXPECT_EQ(order, (std::vector<std::string>{"u1", "u2", "b1", "b2", "b3"}));
  EXPECT_EQ(lock.waiting(Lane::kUrgent), 0);
  EXPECT_EQ(lock.waiting(Lane::kBulk), 0);
}

}  // namespace
}  // namespace edge::store::testing
