// Crash safety: a child process works on the queue and the journal and reports each
// operation only after it returned; it is killed at random moments. After every kill the
// file must open, hold every reported operation, and keep its index and counters equal
// to what a full scan computes, with no entry half-written.
#include <sys/wait.h>

#include <map>
#include <random>
#include <set>
#include <sstream>

#include "base/clock.h"
#include "helper/crash_work.h"
#include "store/store.h"
#include "store_fixture.h"
#include "support/run_binary.h"
#include "support/test_paths.h"

namespace edge::store::testing {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// What the parent was told, per id: the tags of the lines seen.
using Reports = std::map<std::string, std::set<char>>;

bool Has(const Reports& r, const std::string& id, char tag) {
  auto it = r.find(id);
  return it != r.end() && it->second.count(tag) > 0;
}

// Whether a line reporting a returned operation (an upper-case tag) has arrived.
bool AnyCompleted(const std::string& text) {
  for (size_t i = 0; i < text.size(); i = text.find('\n', i) + 1) {
    if (std::isupper(static_cast<unsigned char>(text[i]))) return true;
    if (text.find('\n', i) == std::string::npos) break;
  }
  return false;
}

void Parse(const std::string& text, Reports& reports, int& completed) {
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() < 3) continue;
    reports[line.substr(2)].insert(line[0]);
    if (std::isupper(static_cast<unsigned char>(line[0]))) ++completed;
  }
}

void CheckRound(Store& st, const Reports& reports) {
  auto v = st.Verify();
  ASSERT_TRUE(v.has_value()) << v.error().message();

  auto all = st.PeekEvents("", 1 << 30);
  ASSERT_TRUE(all.has_value()) << all.error().message();
  std::set<std::string> present;
  for (const auto& q : *all) {
    present.insert(q.Event.EventID);
    EXPECT_TRUE(Has(reports, q.Event.EventID, 'e')) << "never enqueued: " << q.Event.EventID;
    EXPECT_EQ(q.Event.Body, BodyFor(q.Event.EventID)) << q.Event.EventID;
  }
  auto stats = st.EventStats();
  ASSERT_TRUE(stats.has_value());
  EXPECT_EQ(stats->Count, static_cast<int64_t>(all->size()));

  for (const auto& [id, tags] : reports) {
    if (id.starts_with("ev")) {
      if (tags.count('D')) {
        EXPECT_FALSE(present.count(id)) << "deleted event is back: " << id;
      }
      if (tags.count('E') && !tags.count('d')) {
        EXPECT_TRUE(present.count(id)) << "acknowledged enqueue lost: " << id;
      }
      continue;
    }
    auto rec = st.ExecGet(id);
    ASSERT_TRUE(rec.has_value()) << id << ": " << rec.error().message();
    if (tags.count('B')) {
      ASSERT_TRUE(rec->has_value()) << "begun request lost: " << id;
    }
    if (!rec->has_value()) continue;
    const ExecRecord& r = **rec;
    EXPECT_EQ(r.RequestID, id);
    if (tags.count('F')) {
      EXPECT_EQ(r.State, "completed") << id;
    }
    if (!tags.count('f')) {
      EXPECT_NE(r.State, "completed") << id;
    }
    if (r.State == "completed") {
      ASSERT_TRUE(r.Result.has_value()) << id;
      EXPECT_EQ(r.Result->Body, BodyFor(id)) << id;
    } else {
      EXPECT_TRUE(r.State == "executing" || r.State == "unknown") << id << " " << r.State;
      EXPECT_FALSE(r.Result.has_value()) << id;
    }
  }
}

class CrashTest : public StoreTest {};

TEST_F(CrashTest, KilledWriterLosesNothingItReported) {
  ASSERT_TRUE(st_->Close().has_value());
  st_.reset();
  constexpr int kRounds = 24;
  std::mt19937 rng(12345);
  Reports reports;
  int completed = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    edge::testing::Process child(EDGE_STORE_CHILD, {"work", path_, std::to_string(round)});
    ASSERT_TRUE(child.started());

    // Most rounds die a little after the first completed operation; every fifth at a
    // random moment from the start, which may be inside Open.
    std::string text;
    const bool fromStart = round % 5 == 4;
    const auto firstDeadline = Clock::now() + std::chrono::seconds(10);
    bool ended = false;
    while (!fromStart && !AnyCompleted(text) && Clock::now() < firstDeadline && !ended) {
      ended = child.ReadAll(text, milliseconds(5));
    }
    if (!ended) child.ReadAll(text, milliseconds(rng() % 40));
    child.Kill();
    ASSERT_TRUE(child.ReadAll(text, std::chrono::seconds(5)));
    auto status = child.Wait(std::chrono::seconds(10));
    ASSERT_TRUE(status.has_value());
    ASSERT_TRUE(WIFSIGNALED(*status)) << "child failed on its own, status " << *status;
    Parse(text, reports, completed);

    auto st = Open(path_);
    ASSERT_TRUE(st.has_value()) << st.error().message();
    CheckRound(**st, reports);
    ASSERT_TRUE((*st)->Close().has_value());
    if (HasFatalFailure()) return;
  }
  // Every round but the random-start ones completed at least one operation.
  EXPECT_GE(completed, kRounds - kRounds / 5);
}

// A full disk fails the write that hits it and nothing else: the store keeps working,
// its counters stay right, and once space is back writes succeed again.
TEST_F(CrashTest, FullDiskIsAnErrorNotACrash) {
  ASSERT_TRUE(st_->Close().has_value());
  st_.reset();
  edge::testing::Process child(EDGE_STORE_CHILD, {"fulldisk", path_});
  std::string out;
  ASSERT_TRUE(child.ReadAll(out, std::chrono::seconds(60))) << "the child hung";
  auto status = child.Wait(std::chrono::seconds(10));
  ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "the child crashed";
  std::vector<std::string> parts;
  std::stringstream in(out);
  for (std::string p; std::getline(in, p, '|');) parts.push_back(p);
  ASSERT_EQ(parts.size(), 5u) << out;
  const int ok = std::stoi(parts[0]);
  EXPECT_GT(ok, 0);
  EXPECT_FALSE(parts[1].empty());
  EXPECT_EQ(parts[2], std::to_string(ok)) << "counters include a failed write";
  EXPECT_EQ(parts[3], "ok");
  EXPECT_EQ(parts[4], "ok");

  auto st = Open(path_);
  ASSERT_TRUE(st.has_value()) << st.error().message();
  auto v = (*st)->Verify();
  EXPECT_TRUE(v.has_value()) << v.error().message();
  auto stats = (*st)->EventStats();
  ASSERT_TRUE(stats.has_value());
  EXPECT_EQ(stats->Count, ok + 1);
  ASSERT_TRUE((*st)->Close().has_value());
}

}  // namespace
}  // namespace edge::store::testing
