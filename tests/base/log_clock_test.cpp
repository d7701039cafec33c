/*
 * Exercises the logger and the clock helpers from outside, by what reaches a sink and what a
 * formatted time looks like. The logger hands lines to its sinks apart from the calling thread, so
 * the tests wait on Flush or Close before they read what the sinks recorded. One group covers line
 * shape, ordering, concurrency, a stalled destination and closing. The other covers millisecond
 * conversion and RFC 3339 text, where the result depends on the process time zone and a scoped
 * guard pins it.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/log.h"

namespace edge {
namespace {

using namespace std::chrono_literals;

// True when s starts with "2006/01/02 15:04:05 " (digits in the number places).
bool HasTimestamp(std::string_view s) {
  // The shape is 20 bytes long, trailing space included. Other checks here rely on that length
  // when they cut the stamp off a line.
  constexpr std::string_view shape = "dddd/dd/dd dd:dd:dd ";
  if (s.size() < shape.size()) return false;
  for (size_t i = 0; i < shape.size(); ++i) {
    // The cast matters because lines carry UTF-8 text: a byte above 0x7f can be a negative char,
    // which isdigit must not be given.
    if (shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(s[i])) : s[i] != shape[i]) {
      return false;
    }
  }
  return true;
}

TEST(Logger, LineShapeAndSinkOrder) {
  // The sinks capture this vector by reference, so it is declared before the logger and outlives
  // it. It has no lock, so it is read only once Flush has succeeded.
  std::vector<std::string> seen;
  Logger log({[&](std::string_view l) { seen.push_back("console:" + std::string(l)); },
              [&](std::string_view l) { seen.push_back("file:" + std::string(l)); }});
  log.Print("[连接] hello");
  log.Print("ends with newline\n");
  log.Printf("%s %d", "n", 3);
  ASSERT_TRUE(log.Flush(10s));
  ASSERT_EQ(seen.size(), 6u);
  // Three lines through two sinks give six entries, and each line visits the sinks in the order
  // they were listed. Even indexes are therefore console copies and odd ones file copies, so line
  // n is found at 2n, as in the checks on 0, 2 and 4 below.
  for (size_t i = 0; i < seen.size(); ++i) {
    const std::string_view tag = i % 2 == 0 ? "console:" : "file:";
    ASSERT_TRUE(std::string_view(seen[i]).starts_with(tag)) << seen[i];
    const std::string_view line = std::string_view(seen[i]).substr(tag.size());
    EXPECT_TRUE(HasTimestamp(line)) << line;
    EXPECT_TRUE(line.ends_with("\n"));
    EXPECT_FALSE(line.substr(0, line.size() - 1).ends_with("\n"));  // never doubled
  }
  EXPECT_TRUE(seen[0].ends_with(" [连接] hello\n"));
  EXPECT_TRUE(seen[2].ends_with(" ends with newline\n"));
  EXPECT_TRUE(seen[4].ends_with(" n 3\n"));

  Logger none;  // discards, without crashing
  none.Print("x");
}

TEST(Logger, TimestampIsLocalNow) {
  // The system clock, as LogTimestamp reads it: time() reads a coarser clock that may
  // still show the previous second.
  auto nowT = [] { return std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()); };
  const std::time_t before = nowT();
  const std::string ts = LogTimestamp();
  const std::time_t after = nowT();
  ASSERT_TRUE(HasTimestamp(ts)) << ts;
  ASSERT_EQ(ts.size(), 20u);
  std::set<std::string> allowed;
  // The second may tick over between the two readings, so every second from before to after is
  // accepted. If the clock moves from :07 to :08 during the call, both strings are in the set.
  for (std::time_t t = before; t <= after; ++t) {
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
    allowed.insert(buf);
  }
  EXPECT_TRUE(allowed.count(ts)) << ts;
}

TEST(Logger, ConcurrentLinesNeverInterleave) {
  std::FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  Logger log({Logger::StreamSink(f)});
  constexpr int kThreads = 8;
  constexpr int kLines = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Long lines make a torn write likely if lines were not serialised.
      const std::string pad(200, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i) log.Printf("t%d i%d %s", t, i, pad);
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_TRUE(log.Flush(30s));
  // Reading starts only after Flush, and a stream that was just written needs repositioning before
  // it can be read.
  std::rewind(f);
  std::string all;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) all.append(buf, n);
  std::fclose(f);

  std::set<std::string> lines;
  size_t start = 0;
  int count = 0;
  while (start < all.size()) {
    const size_t nl = all.find('\n', start);
    ASSERT_NE(nl, std::string::npos);
    const std::string line = all.substr(start, nl - start);
    start = nl + 1;
    ++count;
    ASSERT_TRUE(HasTimestamp(line)) << line;
    const std::string body = line.substr(20);
    int t = -1, i = -1;
    ASSERT_EQ(std::sscanf(body.c_str(), "t%d i%d", &t, &i), 2) << body;
    // The letter is derived from the thread number parsed out of the same line, so head and tail
    // must come from one Printf call.
    ASSERT_TRUE(body.ends_with(" " + std::string(200, static_cast<char>('a' + t)))) << body;
    // Keeps the text up to the second space, such as "t3 i17". The set of these finds repeats:
    // 2400 lines with 2400 distinct keys means none was lost and none written twice.
    lines.insert(body.substr(0, body.find(' ', body.find(' ') + 1)));
  }
  EXPECT_EQ(count, kThreads * kLines);
  EXPECT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
}

// A destination that blocks until released, like a paused console.
class BlockedSink {
 public:
  Logger::Sink sink() {
    // The returned function holds a pointer to this object, so the object must outlive any logger
    // using it.
    return [this](std::string_view line) {
      std::unique_lock l(mu_);
      entered_ = true;
      cv_.notify_all();
      // Waiting gives up the mutex, which lets waitEntered, release and lines run while the writer
      // is held here. Since open_ is never reset, lines after the release pass straight through.
      cv_.wait(l, [&] { return open_; });
      lines_.emplace_back(line);
    };
  }
  bool waitEntered(std::chrono::milliseconds timeout) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, timeout, [&] { return entered_; });
  }
  void release() {
    std::lock_guard l(mu_);
    open_ = true;
    cv_.notify_all();
  }
  std::vector<std::string> lines() {
    std::lock_guard l(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool entered_ = false;
  bool open_ = false;
  std::vector<std::string> lines_;
};

TEST(Logger, BlockedDestinationNeverStopsTheCallerAndDropsAreCounted) {
  BlockedSink blocked;
  constexpr size_t kCap = 8;
  Logger log({blocked.sink()}, kCap);
  log.Print("first");
  // This wait also makes the counts below exact. "first" has left the queue by now, so all 8
  // places are free; were it still queued, only 7 of the next lines would fit.
  ASSERT_TRUE(blocked.waitEntered(10s));  // the writer is stuck inside the destination
  // The caller goes on: the queue takes kCap lines, the rest are counted.
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 100; ++i) log.Printf("line %d", i);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(log.dropped(), 100u - kCap);
  EXPECT_FALSE(log.Flush(50ms));
  blocked.release();
  ASSERT_TRUE(log.Flush(10s));
  const auto lines = blocked.lines();
  // One line was already in the sink, 8 were queued and one reports the loss, which makes 10. The
  // 92 in that report is 100 - 8.
  ASSERT_EQ(lines.size(), 1 + kCap + 1);
  EXPECT_TRUE(lines[0].ends_with(" first\n"));
  for (size_t i = 0; i < kCap; ++i) {
    EXPECT_TRUE(lines[1 + i].ends_with(" line " + std::to_string(i) + "\n")) << lines[1 + i];
  }
  // Once writing goes on, the loss is reported, in order after what was kept.
  EXPECT_TRUE(HasTimestamp(lines.back()));
  EXPECT_TRUE(lines.back().ends_with(" 日志输出受阻,丢弃了 92 行\n")) << lines.back();
  log.Print("after");
  ASSERT_TRUE(log.Flush(10s));
  EXPECT_TRUE(blocked.lines().back().ends_with(" after\n"));
}

TEST(Logger, CloseWritesWhatIsQueuedAndDiscardsLaterLines) {
  std::vector<std::string> seen;
  std::mutex mu;
  Logger log({[&](std::string_view l) {
    std::lock_guard g(mu);
    seen.emplace_back(l);
  }});
  for (int i = 0; i < 50; ++i) log.Printf("n %d", i);
  // No Flush comes first: Close itself has to deliver all 50 lines before the size is checked. The
  // second Close checks that repeating it does no harm.
  log.Close();
  log.Print("late");
  log.Close();
  std::lock_guard g(mu);
  ASSERT_EQ(seen.size(), 50u);
  EXPECT_TRUE(seen.back().ends_with(" n 49\n"));
}

// Sets TZ for the scope of a test.
class ZoneGuard {
 public:
  explicit ZoneGuard(const char* tz) {
    // The value is copied because setenv may invalidate the pointer getenv returned. had_ tells an
    // unset TZ from one set to an empty string, so the destructor can restore either state.
    if (const char* old = std::getenv("TZ")) old_ = old, had_ = true;
    setenv("TZ", tz, 1);
    // Makes the C library take up the new TZ value; changing the environment alone need not affect
    // later local time conversions. The setting is process-wide.
    tzset();
  }
  ~ZoneGuard() {
    if (had_) {
      setenv("TZ", old_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::string old_;
  bool had_ = false;
};

TEST(Clock, UnixMillis) {
  EXPECT_EQ(UnixMillis(FromUnixMillis(0)), 0);
  EXPECT_EQ(UnixMillis(FromUnixMillis(1766397845123)), 1766397845123);
  EXPECT_EQ(UnixMillis(FromUnixMillis(-1)), -1);
  // Partial milliseconds round down, also before 1970.
  EXPECT_EQ(UnixMillis(SystemTime(1500us)), 1);
  // A plain duration_cast truncates towards zero and would give 0 here; rounding down gives -1.
  EXPECT_EQ(UnixMillis(SystemTime(-500us)), -1);
  // RealNow is the system clock in Unix time: between two readings of the C++ one, whose
  // epoch is Unix time. (time() may read a clock a tick coarser, which lagged a reading
  // of RealNow by 6 ms in a loaded run.)
  const auto unixMillis = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  const int64_t before = unixMillis();
  const int64_t now = UnixMillis(RealNow());
  const int64_t after = unixMillis();
  EXPECT_GE(now, before);
  EXPECT_LE(now, after);
}

TEST(Clock, RFC3339InTheLocalZone) {
  // 2026-12-22T02:04:05.120345Z
  const SystemTime t = FromUnixMillis(1797905045120) + 345us;
  {
    // Each guard has a block of its own, so the former zone is back before the next one is set.
    ZoneGuard z("UTC0");
    EXPECT_EQ(RFC3339(t), "2026-12-22T02:04:05Z");
    EXPECT_EQ(RFC3339Nano(t), "2026-12-22T02:04:05.120345Z");
  }
  {
    // POSIX TZ offsets count hours west of Greenwich, so the sign is the reverse of the one
    // printed: "CST-8" is +08:00.
    ZoneGuard z("CST-8");
    EXPECT_EQ(RFC3339(t), "2026-12-22T10:04:05+08:00");
    EXPECT_EQ(RFC3339Nano(t), "2026-12-22T10:04:05.120345+08:00");
  }
  {
    // Here the local time is behind UTC: 02:04:05 less 3:30 is 22:34:05 on the day before, so the
    // date has to change too, and the offset needs its minutes.
    ZoneGuard z("NST+3:30");
    EXPECT_EQ(RFC3339(t), "2026-12-21T22:34:05-03:30");
  }
  ZoneGuard z("UTC0");
  const SystemTime whole = FromUnixMillis(1797905045000);
  EXPECT_EQ(RFC3339Nano(whole), "2026-12-22T02:04:05Z");  // no fraction when zero
  // The fraction runs to nine digits but loses its trailing zeros, so 1 ns needs all nine while
  // 500 ms shrinks to ".5".
  EXPECT_EQ(RFC3339Nano(whole + 1ns), "2026-12-22T02:04:05.000000001Z");
  EXPECT_EQ(RFC3339Nano(whole + 500ms), "2026-12-22T02:04:05.5Z");
  EXPECT_EQ(RFC3339(FromUnixMillis(0)), "1970-01-01T00:00:00Z");
  // Before 1970 the seconds must round down: -1 ms is second -1 plus 999 ms, not second 0 with a
  // negative fraction.
  EXPECT_EQ(RFC3339Nano(FromUnixMillis(-1)), "1969-12-31T23:59:59.999Z");
}

}  // namespace
}  // namespace edge
