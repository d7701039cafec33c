/*
 * Exercises the platform layer as it behaves on a POSIX host: text helpers for command lines and
 * service outcomes, the service calls, which here answer no or refuse, and the console signal
 * watcher. The text helpers run through tables of input and expected output, so a new rule is one
 * more row. The first watcher test changes signal handling for the whole process: it installs its
 * own handler, raises real signals, reads the effects through a locked counter and a global
 * atomic, and puts the default handlers back at the end.
 */
#include "platform/platform.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

namespace edge::platform {
namespace {

// An argument gets outer quotes when it is empty or holds a space or tab; an inner quote alone
// only gets a backslash. Backslashes double just in front of a quote character: in a\"b the one
// backslash becomes two and the quote adds its own, so three stand before it.
TEST(EscapeArg, FollowsTheWindowsCommandLineRules) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", "\"\""},
      {"run", "run"},
      {"C:\\ProgramData\\QuorvaneEdgeAgent\\config.json",
       "C:\\ProgramData\\QuorvaneEdgeAgent\\config.json"},
      {"C:\\Program Files\\edge-agent.exe", "\"C:\\Program Files\\edge-agent.exe\""},
      {"a\tb", "\"a\tb\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"a\\\"b", "a\\\\\\\"b"},                        // a\"b: the backslash before a quote doubles
      {"dir with space\\", "\"dir with space\\\\\""},  // and so does one before the closing quote
      {"trailing\\", "trailing\\"},                    // no quotes: backslashes stay as they are
      {"配置 文件", "\"配置 文件\""},
  };
  for (const Case& tc : cases) EXPECT_EQ(os::EscapeArg(tc.in), tc.want) << tc.in;

  // Each argument is escaped by itself and joined with one space, so the space in the path puts
  // quotes around the path alone.
  EXPECT_EQ(os::JoinCommandLine({"C:\\a b\\edge-agent.exe", "run", "-config", "conf.json"}),
            "\"C:\\a b\\edge-agent.exe\" run -config conf.json");
}

// The call succeeds and its value is false, so a caller can tell "not a service" from a query that
// failed.
TEST(PosixStandIn, IsNeverAService) {
  auto r = isWindowsService();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(*r);
}

TEST(PosixStandIn, InstallAndUninstallFailClearly) {
  auto in = InstallService("config.json");
  ASSERT_FALSE(in);
  EXPECT_EQ(in.error().message(), "当前系统不是 Windows,无法注册系统服务");
  auto un = UninstallService();
  ASSERT_FALSE(un);
  EXPECT_EQ(un.error().message(), "当前系统不是 Windows,无法删除系统服务");
}

TEST(ServiceOutcome, IsWordedForTheUser) {
  using os::ServiceStep;
  struct Case {
    ServiceStep step;
    std::string error, cleanup, want;  // want "" means success
  };
  // kStartCleanup is the row that needs both texts: the start error comes first, then the cleanup
  // error.
  const Case install[] = {
      {ServiceStep::kNone, "", "", ""},
      {ServiceStep::kConnect, "Access is denied.", "",
       "连接服务管理器失败(需管理员权限): Access is denied."},
      {ServiceStep::kExists, "", "", "服务 QuorvaneEdgeAgent 已存在"},
      {ServiceStep::kCreate, "The account name is invalid.", "", "The account name is invalid."},
      {ServiceStep::kExecutablePath, "The system cannot find the file specified.", "",
       "The system cannot find the file specified."},
      {ServiceStep::kStart, "The service did not respond.", "",
       "服务启动失败，已清理本次注册: The service did not respond."},
      {ServiceStep::kStartCleanup, "The service did not respond.", "Access is denied.",
       "服务启动失败: The service did not respond.；清理已注册服务失败: Access is denied."},
  };
  for (const Case& tc : install) {
    auto r = InstallResult({tc.step, tc.error, tc.cleanup});
    if (tc.want.empty()) {
      EXPECT_TRUE(r) << static_cast<int>(tc.step);
    } else {
      ASSERT_FALSE(r) << static_cast<int>(tc.step);
      EXPECT_EQ(r.error().message(), tc.want);
    }
  }
  const Case uninstall[] = {
      {ServiceStep::kNone, "", "", ""},
      {ServiceStep::kConnect, "Access is denied.", "", "Access is denied."},  // no hint here
      {ServiceStep::kMissing, "The specified service does not exist as an installed service.", "",
       "服务 QuorvaneEdgeAgent 不存在"},
      {ServiceStep::kDelete, "The specified service has been marked for deletion.", "",
       "The specified service has been marked for deletion."},
  };
  for (const Case& tc : uninstall) {
    auto r = UninstallResult({tc.step, tc.error, tc.cleanup});
    if (tc.want.empty()) {
      EXPECT_TRUE(r) << static_cast<int>(tc.step);
    } else {
      ASSERT_FALSE(r) << static_cast<int>(tc.step);
      EXPECT_EQ(r.error().message(), tc.want);
    }
  }
}

TEST(CommandLine, KeepsTheArguments) {
  // Writable arrays, because argv holds char*. The closing null pointer is not counted in argc, so
  // 3 arguments come back.
  char a0[] = "edge-agent", a1[] = "init", a2[] = "-server";
  char* argv[] = {a0, a1, a2, nullptr};
  EXPECT_EQ(CommandLine(3, argv), (std::vector<std::string>{"edge-agent", "init", "-server"}));
}

// Counts callbacks and lets the test wait for one, bounded.
class Counter {
 public:
  // The returned function keeps a plain pointer to this counter, so the counter has to outlive the
  // watcher it is given to.
  std::function<void()> callback() {
    return [this] {
      std::lock_guard lock(mu_);
      ++n_;
      cv_.notify_all();
    };
  }
  // The predicate looks at the total so far, so a callback that ran before the wait began still
  // satisfies it. False means 10 seconds went by without reaching n.
  bool WaitFor(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return n_ >= n; });
  }
  int count() {
    std::lock_guard lock(mu_);
    return n_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int n_ = 0;
};

std::atomic<int> g_previous_handler_calls{0};
void PreviousHandler(int) { g_previous_handler_calls++; }

TEST(ConsoleSignals, FiresOnceForTheFirstSignalAndRestoresTheOldHandlers) {
  struct sigaction prev {};
  prev.sa_handler = PreviousHandler;
  sigemptyset(&prev.sa_mask);
  ASSERT_EQ(::sigaction(SIGINT, &prev, nullptr), 0);
  ASSERT_EQ(::sigaction(SIGTERM, &prev, nullptr), 0);

  // Each kind of signal gets a turn as the first one, with a fresh watcher and counter.
  for (int first : {SIGINT, SIGTERM}) {
    Counter counter;
    {
      // The inner scope ends the watcher before the count is read, while the counter declared
      // outside it still exists.
      ConsoleSignals watch(counter.callback());
      ASSERT_TRUE(watch.ok());
      ASSERT_EQ(::raise(first), 0);
      ASSERT_TRUE(counter.WaitFor(1));
      // Later signals are swallowed while the watcher lives: the process survives them
      // and the callback does not run again.
      ASSERT_EQ(::raise(SIGINT), 0);
      ASSERT_EQ(::raise(SIGTERM), 0);
    }
    EXPECT_EQ(counter.count(), 1);
  }
  // Six signals were raised under the two watchers, three each, and none may reach the earlier
  // handler.
  EXPECT_EQ(g_previous_handler_calls.load(), 0);

  // After the watcher is gone the earlier handlers are back.
  ASSERT_EQ(::raise(SIGINT), 0);
  ASSERT_EQ(::raise(SIGTERM), 0);
  EXPECT_EQ(g_previous_handler_calls.load(), 2);

  // Signals swallowed by an earlier watcher do not fire a later one. (raise() delivers
  // to this thread before it returns, so every handler call above is already counted.)
  Counter later;
  {
    ConsoleSignals watch(later.callback());
    ASSERT_TRUE(watch.ok());
  }
  EXPECT_EQ(later.count(), 0);

  ::signal(SIGINT, SIG_DFL);
  ::signal(SIGTERM, SIG_DFL);
}

TEST(ConsoleSignals, DestroyingAnIdleWatcherReturnsPromptly) {
  Counter counter;
  for (int i = 0; i < 20; ++i) {
    // Built in place inside an optional so that reset() runs the destructor between the two clock
    // readings.
    std::optional<ConsoleSignals> watch(std::in_place, counter.callback());
    EXPECT_TRUE(watch->ok());
    const auto start = std::chrono::steady_clock::now();
    watch.reset();
    // Promptly: not after some poll interval or time-out of the watcher (generous for load).
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500)) << i;
  }
  EXPECT_EQ(counter.count(), 0);
}

}  // namespace
}  // namespace edge::platform
