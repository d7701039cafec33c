// The activity lines: reachability changes, the hourly summary, and the debug lines that
// never carry a body, a token or a query string.
#include "agent/activity_log.h"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

namespace {

using edge::agent::ActivityLog;
using Steady = std::chrono::steady_clock;

// Captures what a Logger writes, so tests can compare whole lines. The logger is declared last: it
// is built after the mutex and the vector its callback uses, and destroyed before them.
class Lines {
 public:
  Lines()
      : log_({[this](std::string_view l) {
          // The callback may run on another thread than Take, so both lock. The prefix cut below
          // is 10 + 1 + 8 + 1 = 20 characters; a shorter line would make substr throw.
          std::lock_guard g(mu_);
          // The timestamp ("2006/01/02 15:04:05 ") and the newline off.
          std::string s(l.substr(20));
          if (!s.empty() && s.back() == '\n') s.pop_back();
          lines_.push_back(s);
        }}) {}
  std::vector<std::string> Take() {
    // The flush must come before the lock: a callback waiting for the mutex could not finish while
    // Take held it. The exchange leaves the vector empty, so each call returns just the lines
    // since the last one.
    log_.Flush(std::chrono::seconds(10));
    std::lock_guard g(mu_);
    return std::exchange(lines_, {});
  }
  edge::Logger* log() { return &log_; }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
  edge::Logger log_;
};

// State is kept per device, and a line appears when the verdict changes or the first one is
// offline. Six calls give three lines: the repeated online and the second offline with another
// reason are both quiet.
TEST(ActivityLogLines, ReachabilityChangesOnly) {
  Lines out;
  ActivityLog a(out.log(), false);
  a.Reachability(7, true, "");                                    // first verdict, online: quiet
  a.Reachability(8, false, "dial tcp 10.0.0.8:80: i/o timeout");  // first verdict, offline
  a.Reachability(7, true, "");
  // An overlong reason with a line break must still give one line; it is cut to kMaxReason
  // characters.
  a.Reachability(7, false, std::string(500, 'x') + "\nnext");
  a.Reachability(7, false, "again");
  a.Reachability(7, true, "");
  const auto lines = out.Take();
  ASSERT_EQ(lines.size(), 3u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[0], "[设备] 8 离线: dial tcp 10.0.0.8:80: i/o timeout");
  EXPECT_EQ(lines[1], "[设备] 7 离线: " + std::string(ActivityLog::kMaxReason, 'x'));
  EXPECT_EQ(lines[2], "[设备] 7 恢复在线");
}

TEST(ActivityLogLines, DebugLinesNameNoBodyTokenOrQuery) {
  for (bool debug : {false, true}) {
    Lines out;
    ActivityLog a(out.log(), debug);
    edge::proto::HTTPRequest req;
    req.RequestID = "req-1";
    req.DeviceID = 7;
    req.Method = "PUT";
    // The path carries a query of its own besides RawQuery, so the logged path has to end before
    // the question mark in either case.
    req.Path = "/ISAPI/AccessControl/UserInfo/Modify?format=json&token=SECRET-Q";
    req.RawQuery = "format=json&password=SECRET-R";
    req.Body = edge::Bytes{'S', 'E', 'C', 'R', 'E', 'T', '-', 'B'};
    const Steady::time_point t0{};
    auto s = ActivityLog::Start(req, t0);
    edge::proto::HTTPResponse reply;
    reply.Status = 200;
    // The reply gets the same marked body, so a leak from the response side would show too.
    reply.Body = req.Body;
    a.Executed(s, reply, t0 + std::chrono::milliseconds(42));
    edge::proto::Event ev;
    ev.EventID = "ev-1";
    ev.DeviceID = 7;
    ev.Body = edge::Bytes(1234, 'x');
    a.EventTaken(ev, true);
    // The size 1300 is passed in and differs from the body's 1234, which shows that the upload
    // line reports the argument.
    a.EventUploaded(ev, 1300);
    a.EventAcknowledged("ev-1", "accepted");
    const auto lines = out.Take();
    if (!debug) {
      EXPECT_TRUE(lines.empty()) << ::testing::PrintToString(lines);
      continue;
    }
    ASSERT_EQ(lines.size(), 4u) << ::testing::PrintToString(lines);
    EXPECT_EQ(
        lines[0],
        "[调试] 请求 req-1 设备 7 PUT /ISAPI/AccessControl/UserInfo/Modify -> HTTP 200,42 ms");
    EXPECT_EQ(lines[1], "[调试] 事件 ev-1 设备 7 入队,1234 字节,已去掉图片");
    EXPECT_EQ(lines[2], "[调试] 事件 ev-1 设备 7 已上行,1300 字节");
    EXPECT_EQ(lines[3], "[调试] 事件 ev-1 已确认: accepted");
    // The three markers share the prefix SECRET, so one search covers query, raw query and body.
    for (const auto& l : lines) EXPECT_EQ(l.find("SECRET"), std::string::npos) << l;
  }
}

TEST(ActivityLogLines, HourlySummaryOnlyWhileAnythingHappened) {
  Lines out;
  const Steady::time_point t0{};
  // The start time is passed in, so the hour is measured from t0 and the test needs no waiting.
  ActivityLog a(out.log(), false, t0);
  edge::proto::HTTPResponse ok, failed;
  ok.Status = 200;
  failed.ErrorKind = "device_unreachable";
  const auto s = ActivityLog::Start(edge::proto::HTTPRequest{}, t0);
  a.Executed(s, ok, t0);
  a.Executed(s, ok, t0);
  // Requests are grouped by outcome: "HTTP 200" twice, and the error kind once for the reply that
  // has one.
  a.Executed(s, failed, t0);
  edge::proto::Event ev;
  a.EventTaken(ev, false);
  a.EventUploaded(ev, 0);
  a.EventAcknowledged("e", "rejected");

  // The early call writes nothing and also keeps the counts, since they appear in full at 61
  // minutes. Writing the summary resets them: at 125 minutes another 64 have passed, but there is
  // nothing to report.
  a.MaybeSummary(3, 300, t0 + std::chrono::minutes(59));  // not yet
  EXPECT_TRUE(out.Take().empty());
  a.MaybeSummary(3, 300, t0 + std::chrono::minutes(61));
  auto lines = out.Take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            "[汇总] 近一小时:请求 HTTP 200 2,device_unreachable 1;事件 收到 1,上行 1,被拒 1;队列 3 "
            "条 300 字节");
  // A quiet hour writes nothing.
  a.MaybeSummary(0, 0, t0 + std::chrono::minutes(125));
  EXPECT_TRUE(out.Take().empty());
}

}  // namespace
