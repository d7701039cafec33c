// Outside text in log lines (escaped and capped) and the per-source rate limit of lines
// that remote peers can cause.
#include "base/log_limit.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace edge {
namespace {

using namespace std::chrono_literals;

struct QuoteCase {
  std::string name;
  std::string in;
  size_t max;
  std::string want;
};

TEST(LogLimitQuote, EscapesAndCaps) {
  const std::string cut256 = "…(截断,共 300 字节)";
  const std::vector<QuoteCase> cases = {
      {"plain", "/edge/isapi/event", 256, "/edge/isapi/event"},
      {"forged line", "s1\n2026/01/01 00:00:00 [会话] x", 256,
       "s1\\x0a2026/01/01 00:00:00 [会话] x"},
      {"carriage return and tab", "a\rb\tc", 256, "a\\x0db\\x09c"},
      {"delete and nul",
       std::string("a\x7f"
                   "b\0c",
                   5),
       256, "a\\x7fb\\x00c"},
      {"exactly the cap", std::string(256, 'p'), 256, std::string(256, 'p')},
      {"over the cap", std::string(300, 'p'), 256, std::string(256, 'p') + cut256},
      // "界" is three bytes: a cap inside it keeps the character out whole.
      {"cut inside a character", "ab界cd", 3, "ab…(截断,共 7 字节)"},
      {"cut after a character", "ab界cd", 5, "ab界…(截断,共 7 字节)"},
      {"escapes count after the cut", std::string(10, '\n'), 2, "\\x0a\\x0a…(截断,共 10 字节)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(loggable(c.in, c.max), c.want) << c.name;
  }
  // The default cap is 256 bytes of the text.
  EXPECT_EQ(loggable(std::string(300, 'p')), std::string(256, 'p') + cut256);
  // A 64 KiB path makes a line of a few hundred bytes.
  EXPECT_LT(loggable(std::string(65536, '/')).size(), 300u);
}

class FakeSteady {
 public:
  LogLimiter::Clock clock() {
    return [this] { return t; };
  }
  LogLimiter::SteadyTime t{std::chrono::hours(1)};
};

class Lines {
 public:
  Lines()
      : log_(std::vector<Logger::Sink>{[this](std::string_view l) {
          std::lock_guard g(mu_);
          lines_.emplace_back(l.substr(20));  // without the time stamp
        }}) {}
  Logger* log() { return &log_; }
  std::vector<std::string> take() {
    log_.Flush(5s);
    std::lock_guard g(mu_);
    return std::exchange(lines_, {});
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
  Logger log_;
};

TEST(LogLimitRate, AFewLinesPerSourceThenTheCount) {
  Lines out;
  FakeSteady clk;
  LogLimiter lim(out.log(), LogLimitSettings{3, 60s, 16}, clk.clock());
  int printed = 0;
  for (int i = 0; i < 1000; ++i)
    printed += lim.Print("10.0.0.9", "[事件] 拒收:来源 10.0.0.9") ? 1 : 0;
  EXPECT_EQ(printed, 3);
  // Another source has a budget of its own.
  EXPECT_TRUE(lim.Print("10.0.0.8", "[事件] 拒收:来源 10.0.0.8"));
  auto lines = out.take();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "[事件] 拒收:来源 10.0.0.9\n");
  EXPECT_EQ(lim.heldBack(), 997u);

  // The next window: first the count held back, then the line.
  clk.t += 61s;
  EXPECT_TRUE(lim.Print("10.0.0.9", "[事件] 拒收:来源 10.0.0.9"));
  lines = out.take();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "[事件] 来源 10.0.0.9 另有 997 行日志未写出(每 1m0s 至多 3 行)\n");
  EXPECT_EQ(lines.back(), "[事件] 拒收:来源 10.0.0.9\n");
}

TEST(LogLimitRate, SweepReportsAFloodThatStopped) {
  Lines out;
  FakeSteady clk;
  LogLimiter lim(out.log(), LogLimitSettings{2, 60s, 16}, clk.clock());
  for (int i = 0; i < 10; ++i) lim.Print("server", "[会话] 无法解析的帧: x");
  out.take();
  lim.Sweep();  // the window has not ended: nothing yet
  EXPECT_TRUE(out.take().empty());
  EXPECT_EQ(lim.tracked(), 1u);
  clk.t += 60s;
  lim.Sweep();
  EXPECT_EQ(out.take(), std::vector<std::string>{
                            "[会话] 来源 server 另有 8 行日志未写出(每 1m0s 至多 2 行)\n"});
  EXPECT_EQ(lim.tracked(), 0u);
}

TEST(LogLimitRate, SourcesBeyondTheTableShareOneBudget) {
  Lines out;
  FakeSteady clk;
  LogLimiter lim(out.log(), LogLimitSettings{2, 60s, 4}, clk.clock());
  int printed = 0;
  for (int i = 0; i < 10000; ++i) {
    printed +=
        lim.Print("10.9." + std::to_string(i / 250) + "." + std::to_string(i % 250), "[事件] 拒收")
            ? 1
            : 0;
    EXPECT_LE(lim.tracked(), 5u);  // four sources and the shared one
  }
  // One line each of the four sources tracked, then two for all the others together.
  EXPECT_EQ(printed, 4 + 2);
  clk.t += 60s;
  lim.Sweep();
  auto lines = out.take();
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.back().find("来源 其他来源 另有 9994 行"), std::string::npos) << lines.back();
}

}  // namespace
}  // namespace edge
