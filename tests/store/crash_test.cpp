// Crash safety: a child process works on the queue and the journal and reports each
// operation only after it returned; it is killed at random moments. After every kill the
// file must open, hold every reported operation, and keep its index and counters equal
// to what a full scan computes, with no entry half-written.
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <random>
#include <set>
#include <sstream>

#include "base/clock.h"
#include "store/store.h"
#include "store_fixture.h"

namespace edge::store::testing {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Contents derived from the id, so any stored copy can be checked for completeness.
std::string BodyFor(const std::string& id) {
  const size_t n = (std::hash<std::string>{}(id) % 48) * 1024 + id.size();
  std::string b;
  b.reserve(n);
  while (b.size() < n) b += id;
  b.resize(n);
  return b;
}

proto::HTTPResponse ReplyFor(const std::string& id) {
  return {.RequestID = id, .SessionID = "s", .Status = 200, .Body = Bytes(BodyFor(id))};
}

// The child's work loop. Lines on out: "e id" before an enqueue, "E id" after it
// returned; "d"/"D" for deletes, "b"/"B" for ExecBegin, "f"/"F" for ExecFinish.
[[noreturn]] void Work(const std::string& path, int round, int out) {
  auto say = [out](char tag, const std::string& id) {
    const std::string line = std::string(1, tag) + " " + id + "\n";
    if (write(out, line.data(), line.size()) != static_cast<ssize_t>(line.size())) _exit(6);
  };
  auto st = Open(path);
  if (!st) _exit(2);
  if (!(*st)->RecoverExecuting(RealNow())) _exit(3);
  std::mt19937 rng(static_cast<unsigned>(round) * 7919u + 1);
  std::vector<std::string> open;  // begun, not yet finished
  for (int i = 0; i < 100000; ++i) {
    const std::string n = std::to_string(round) + "-" + std::to_string(i);
    switch (rng() % 4) {
      case 0:
      case 1: {
        const std::string id = "ev" + n;
        say('e', id);
        proto::Event ev{.EventID = id, .ReceivedAt = i, .Body = Bytes(BodyFor(id))};
        if (!(*st)->EnqueueEvent(rng() % 2 ? "A" : "B", 0, ev)) _exit(4);
        say('E', id);
        break;
      }
      case 2: {
        auto q = (*st)->PeekEvents("", 1);
        if (!q) _exit(4);
        if (q->empty()) break;
        const std::string id = (*q)[0].Event.EventID;
        say('d', id);
        if (!(*st)->DeleteEventByID(id)) _exit(4);
        say('D', id);
        break;
      }
      default:
        if (!open.empty() && rng() % 2) {
          const std::string id = open.back();
          open.pop_back();
          say('f', id);
          if (!(*st)->ExecFinish(id, ReplyFor(id), RealNow())) _exit(4);
          say('F', id);
        } else {
          const std::string id = "rq" + n;
          say('b', id);
          if (!(*st)->ExecBegin({.RequestID = id, .OperationID = "op"}, RealNow())) _exit(4);
          say('B', id);
          open.push_back(id);
        }
    }
  }
  _exit(0);
}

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
      if (tags.count('D')) EXPECT_FALSE(present.count(id)) << "deleted event is back: " << id;
      if (tags.count('E') && !tags.count('d')) {
        EXPECT_TRUE(present.count(id)) << "acknowledged enqueue lost: " << id;
      }
      continue;
    }
    auto rec = st.ExecGet(id);
    ASSERT_TRUE(rec.has_value()) << id << ": " << rec.error().message();
    if (tags.count('B')) ASSERT_TRUE(rec->has_value()) << "begun request lost: " << id;
    if (!rec->has_value()) continue;
    const ExecRecord& r = **rec;
    EXPECT_EQ(r.RequestID, id);
    if (tags.count('F')) EXPECT_EQ(r.State, "completed") << id;
    if (!tags.count('f')) EXPECT_NE(r.State, "completed") << id;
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
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(fds[0]);
      Work(path_, round, fds[1]);
    }
    close(fds[1]);

    // Most rounds die a little after the first completed operation; every fifth at a
    // random moment from the start, which may be inside Open.
    std::string text;
    const bool fromStart = round % 5 == 4;
    const auto firstDeadline = Clock::now() + std::chrono::seconds(10);
    while (!fromStart && !AnyCompleted(text) && Clock::now() < firstDeadline) {
      if (ReadUntilEOF(fds[0], text, std::min(firstDeadline, Clock::now() + milliseconds(5)))) {
        break;
      }
    }
    ReadUntilEOF(fds[0], text, Clock::now() + milliseconds(rng() % 40));
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(ReadUntilEOF(fds[0], text, Clock::now() + std::chrono::seconds(5)));
    close(fds[0]);
    ASSERT_TRUE(WIFSIGNALED(status)) << "child failed on its own, status " << status;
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
  Child child([this]() -> std::string {
    signal(SIGXFSZ, SIG_IGN);  // writes past the limit fail with EFBIG instead
    auto st = Open(path_);
    if (!st) return "open: " + st.error().message();
    rlimit old{};
    getrlimit(RLIMIT_FSIZE, &old);
    rlimit small = old;
    small.rlim_cur = 1 << 20;  // no file may grow past 1 MiB
    setrlimit(RLIMIT_FSIZE, &small);
    int ok = 0;
    std::string failure;
    for (int i = 0; i < 100 && failure.empty(); ++i) {
      proto::Event ev{.EventID = "big" + std::to_string(i),
                      .Body = Bytes(std::string(64 << 10, 'z'))};
      if (auto r = (*st)->EnqueueEvent("A", 0, ev); r) {
        ++ok;
      } else {
        failure = r.error().message();
      }
    }
    if (failure.empty()) return "no failure";
    std::string out = std::to_string(ok) + "|" + failure;
    auto stats = (*st)->EventStats();
    out += "|" + (stats ? std::to_string(stats->Count) : stats.error().message());
    setrlimit(RLIMIT_FSIZE, &old);
    auto again = (*st)->EnqueueEvent("A", 0, proto::Event{.EventID = "after"});
    out += "|" + (again ? std::string("ok") : again.error().message());
    auto v = (*st)->Verify();
    out += "|" + (v ? std::string("ok") : v.error().message());
    return out;
  });
  child.Go();
  auto got = child.Wait(std::chrono::seconds(60));
  ASSERT_TRUE(got.has_value()) << "the child crashed or hung";
  std::vector<std::string> parts;
  std::stringstream in(*got);
  for (std::string p; std::getline(in, p, '|');) parts.push_back(p);
  ASSERT_EQ(parts.size(), 5u) << *got;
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
