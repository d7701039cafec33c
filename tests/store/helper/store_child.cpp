// A helper process for the tests that need a second process on a state database: the
// tests start it with posix_spawn (a test process has threads, and a forked child of a
// threaded process may block for good on a lock another thread held at the fork).
//
//   store_child hold PATH        opens the store, prints "ok" (or "open: <error>") and a
//                                newline, keeps the store open until its standard input
//                                ends, then closes it
//   store_child open PATH        opens the store and prints "<milliseconds> ok" or
//                                "<milliseconds> <error>"
//   store_child work PATH ROUND  the crash test's writer: works on the queue and the
//                                journal until killed, reporting each operation
//   store_child fulldisk PATH    fills the file past a 1 MiB size limit and prints what
//                                happened: "<ok>|<failure>|<count>|<after>|<verify>"
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "base/clock.h"
#include "crash_work.h"
#include "store/store.h"

namespace {

using edge::store::Open;
using edge::store::testing::BodyFor;
using edge::store::testing::ReplyFor;

void WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n <= 0) _exit(6);
    done += static_cast<size_t>(n);
  }
}

int Hold(const std::string& path) {
  auto st = Open(path);
  WriteAll(1, st ? "ok\n" : "open: " + st.error().message() + "\n");
  if (!st) return 1;
  char c;
  while (read(0, &c, 1) > 0) {
  }
  return (*st)->Close() ? 0 : 1;
}

int OpenOnce(const std::string& path) {
  const auto t0 = std::chrono::steady_clock::now();
  auto s = Open(path);
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
          .count();
  WriteAll(1, std::to_string(ms) + " " + (s ? std::string("ok") : s.error().message()));
  if (s) (void)(*s)->Close();
  return 0;
}

// Lines on standard output: "e id" before an enqueue, "E id" after it returned;
// "d"/"D" for deletes, "b"/"B" for ExecBegin, "f"/"F" for ExecFinish.
int Work(const std::string& path, int round) {
  auto say = [](char tag, const std::string& id) {
    WriteAll(1, std::string(1, tag) + " " + id + "\n");
  };
  auto st = Open(path);
  if (!st) return 2;
  if (!(*st)->RecoverExecuting(edge::RealNow())) return 3;
  std::mt19937 rng(static_cast<unsigned>(round) * 7919u + 1);
  std::vector<std::string> open;  // begun, not yet finished
  for (int i = 0; i < 100000; ++i) {
    const std::string n = std::to_string(round) + "-" + std::to_string(i);
    switch (rng() % 4) {
      case 0:
      case 1: {
        const std::string id = "ev" + n;
        say('e', id);
        edge::proto::Event ev;
        ev.EventID = id;
        ev.ReceivedAt = i;
        ev.Body = edge::Bytes(BodyFor(id));
        if (!(*st)->EnqueueEvent(rng() % 2 ? "A" : "B", 0, ev)) return 4;
        say('E', id);
        break;
      }
      case 2: {
        auto q = (*st)->PeekEvents("", 1);
        if (!q) return 4;
        if (q->empty()) break;
        const std::string id = (*q)[0].Event.EventID;
        say('d', id);
        if (!(*st)->DeleteEventByID(id)) return 4;
        say('D', id);
        break;
      }
      default:
        if (!open.empty() && rng() % 2) {
          const std::string id = open.back();
          open.pop_back();
          say('f', id);
          if (!(*st)->ExecFinish(id, ReplyFor(id), edge::RealNow())) return 4;
          say('F', id);
        } else {
          const std::string id = "rq" + n;
          say('b', id);
          edge::store::ExecRecord rec;
          rec.RequestID = id;
          rec.OperationID = "op";
          if (!(*st)->ExecBegin(rec, edge::RealNow())) return 4;
          say('B', id);
          open.push_back(id);
        }
    }
  }
  return 0;
}

int FullDisk(const std::string& path) {
  signal(SIGXFSZ, SIG_IGN);  // writes past the limit fail with EFBIG instead
  auto st = Open(path);
  if (!st) {
    WriteAll(1, "open: " + st.error().message());
    return 0;
  }
  rlimit old{};
  getrlimit(RLIMIT_FSIZE, &old);
  rlimit small = old;
  small.rlim_cur = 1 << 20;  // no file may grow past 1 MiB
  setrlimit(RLIMIT_FSIZE, &small);
  int ok = 0;
  std::string failure;
  for (int i = 0; i < 100 && failure.empty(); ++i) {
    edge::proto::Event ev;
    ev.EventID = "big" + std::to_string(i);
    ev.Body = edge::Bytes(std::string(64 << 10, 'z'));
    if (auto r = (*st)->EnqueueEvent("A", 0, ev); r) {
      ++ok;
    } else {
      failure = r.error().message();
    }
  }
  if (failure.empty()) {
    WriteAll(1, "no failure");
    return 0;
  }
  std::string out = std::to_string(ok) + "|" + failure;
  auto stats = (*st)->EventStats();
  out += "|" + (stats ? std::to_string(stats->Count) : stats.error().message());
  setrlimit(RLIMIT_FSIZE, &old);
  edge::proto::Event after;
  after.EventID = "after";
  auto again = (*st)->EnqueueEvent("A", 0, after);
  out += "|" + (again ? std::string("ok") : again.error().message());
  auto v = (*st)->Verify();
  out += "|" + (v ? std::string("ok") : v.error().message());
  WriteAll(1, out);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 2 && args[0] == "hold") return Hold(args[1]);
  if (args.size() == 2 && args[0] == "open") return OpenOnce(args[1]);
  if (args.size() == 3 && args[0] == "work") return Work(args[1], std::stoi(args[2]));
  if (args.size() == 2 && args[0] == "fulldisk") return FullDisk(args[1]);
  std::fprintf(stderr, "usage: store_child hold|open|work|fulldisk PATH [ROUND]\n");
  return 2;
}
