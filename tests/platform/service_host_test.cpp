// The service handler's logic against a fake dispatcher: the dispatcher's thread posts
// change requests, a recorder stands in for SetServiceStatus, and a fake agent stands in
// for runAgent.
#include "platform/service_host.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace edge::platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kBound = 20s;  // generous bound on every wait

const ServiceStatus kStartPending{ServiceState::kStartPending, false};
const ServiceStatus kRunning{ServiceState::kRunning, true};
const ServiceStatus kStopPending{ServiceState::kStopPending, false};

// Stands in for SetServiceStatus.
class Recorder {
 public:
  StatusReporter reporter() {
    return [this](const ServiceStatus& s) {
      std::lock_guard lock(mu_);
      reports_.push_back(s);
      cv_.notify_all();
    };
  }
  bool WaitFor(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kBound, [&] { return reports_.size() >= n; });
  }
  std::vector<ServiceStatus> reports() {
    std::lock_guard lock(mu_);
    return reports_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<ServiceStatus> reports_;
};

// Stands in for runAgent. Its state is shared with the agent task, which may outlive the
// handler (and the test's locals) after a stop that timed out.
class FakeAgent {
 public:
  enum class Mode { kStopsOnCancel, kIgnoresCancel };

  FakeAgent(Mode mode, Result<void> result) : s_(std::make_shared<State>()) {
    s_->mode = mode;
    s_->result = std::move(result);
  }

  std::function<Result<void>(const Cancellation&)> fn() {
    return [s = s_](const Cancellation& ctx) -> Result<void> {
      {
        std::lock_guard lock(s->mu);
        s->ctx = ctx;
        s->started = true;
        s->cv.notify_all();
      }
      // Registered outside the lock: the callback takes it, and it runs at once when the
      // context is already cancelled.
      auto reg = ctx.OnCancel([s] {
        std::lock_guard l(s->mu);
        s->cancelled = true;
        s->cv.notify_all();
      });
      std::unique_lock lock(s->mu);
      s->cv.wait(lock, [&] {
        return s->finish_now || s->released || (s->cancelled && s->mode == Mode::kStopsOnCancel);
      });
      Result<void> result = s->result;
      lock.unlock();
      return result;
    };
  }

  bool WaitStarted() {
    return WaitUntil([&] { return s_->started; });
  }
  bool WaitCancelled() {
    return WaitUntil([&] { return s_->cancelled; });
  }
  // Makes the agent end by itself with its result.
  void Finish() { Set(&State::finish_now); }
  // Lets an agent that ignores the cancellation return.
  void Release() { Set(&State::released); }
  bool ContextCancelled() {
    std::lock_guard lock(s_->mu);
    return s_->ctx && s_->ctx->Cancelled();
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    Mode mode = Mode::kStopsOnCancel;
    Result<void> result;
    std::optional<Cancellation> ctx;
    bool started = false, cancelled = false, finish_now = false, released = false;
  };

  template <class Pred>
  bool WaitUntil(Pred pred) {
    std::unique_lock lock(s_->mu);
    return s_->cv.wait_for(lock, kBound, pred);
  }
  void Set(bool State::*flag) {
    std::lock_guard lock(s_->mu);
    (*s_).*flag = true;
    s_->cv.notify_all();
  }

  std::shared_ptr<State> s_;
};

// The dispatcher's side: runs the handler on a thread of its own (as ServiceMain runs)
// and posts change requests to it.
class FakeDispatcher {
 public:
  FakeDispatcher(FakeAgent& agent, Recorder& recorder, std::chrono::nanoseconds stop_wait = 20s)
      : inbox_(std::make_shared<ServiceInbox>()) {
    auto done = std::make_shared<std::promise<ServiceExit>>();
    exit_ = done->get_future();
    thread_ =
        std::thread([inbox = inbox_, report = recorder.reporter(), fn = agent.fn(), stop_wait,
                     done] { done->set_value(ExecuteService(inbox, report, fn, stop_wait)); });
  }
  ~FakeDispatcher() {
    if (thread_.joinable()) {
      if (exit_.valid() && exit_.wait_for(kBound) != std::future_status::ready) {
        ADD_FAILURE() << "the handler did not return";
        thread_.detach();
        return;
      }
      thread_.join();
    }
  }

  void Post(ServiceControl c, ServiceStatus current = {}) { inbox_->PostRequest({c, current}); }

  // The handler's exit, or nullopt when it did not return within `bound`.
  std::optional<ServiceExit> Exit(std::chrono::nanoseconds bound = kBound) {
    if (exit_.wait_for(bound) != std::future_status::ready) return std::nullopt;
    return exit_.get();
  }

 private:
  std::shared_ptr<ServiceInbox> inbox_;
  std::future<ServiceExit> exit_;
  std::thread thread_;
};

TEST(ServiceHandler, StopAndShutdownReportStopPendingCancelTheAgentAndExitWithZero) {
  struct Case {
    ServiceControl control;
    Result<void> agent_result;
  };
  const Case cases[] = {
      {ServiceControl::kStop, {}},
      {ServiceControl::kShutdown, {}},
      // Whatever the agent returns after a stop request, the exit code is 0.
      {ServiceControl::kStop, Fail(Error("open state: disk gone"))},
      {ServiceControl::kShutdown, Fail(Error("open state: disk gone"))},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(static_cast<int>(tc.control));
    FakeAgent agent(FakeAgent::Mode::kStopsOnCancel, tc.agent_result);
    Recorder rec;
    FakeDispatcher d(agent, rec);
    // Running is reported without waiting for the agent to be ready (it never is here).
    ASSERT_TRUE(rec.WaitFor(2));
    ASSERT_TRUE(agent.WaitStarted());
    EXPECT_EQ(rec.reports(), (std::vector<ServiceStatus>{kStartPending, kRunning}));

    d.Post(tc.control, kRunning);
    auto exit = d.Exit();
    ASSERT_TRUE(exit);
    EXPECT_EQ(*exit, (ServiceExit{false, 0}));
    EXPECT_TRUE(agent.WaitCancelled());
    EXPECT_EQ(rec.reports(), (std::vector<ServiceStatus>{kStartPending, kRunning, kStopPending}));
  }
}

TEST(ServiceHandler, AgentEndingByItselfStopsTheServiceWithItsExitCode) {
  struct Case {
    Result<void> agent_result;
    ServiceExit want;
  };
  const Case cases[] = {
      {Fail(Error("listen tcp 0.0.0.0:18090: bind: address in use")), {true, 1}},
      {{}, {false, 0}},
  };
  for (const Case& tc : cases) {
    FakeAgent agent(FakeAgent::Mode::kStopsOnCancel, tc.agent_result);
    Recorder rec;
    FakeDispatcher d(agent, rec);
    ASSERT_TRUE(agent.WaitStarted());
    agent.Finish();
    auto exit = d.Exit();
    ASSERT_TRUE(exit);
    EXPECT_EQ(*exit, tc.want);
    // No stop pending: the platform reports stopped directly. The cancellation is fired.
    EXPECT_EQ(rec.reports(), (std::vector<ServiceStatus>{kStartPending, kRunning}));
    EXPECT_TRUE(agent.ContextCancelled());
  }
}

TEST(ServiceHandler, StopWaitsForAnAgentThatDoesNotStopOnlyUpToTheStopWait) {
  constexpr auto kStopWait = 300ms;
  FakeAgent agent(FakeAgent::Mode::kIgnoresCancel, {});
  Recorder rec;
  FakeDispatcher d(agent, rec, kStopWait);
  ASSERT_TRUE(agent.WaitStarted());

  const auto asked = Clock::now();
  d.Post(ServiceControl::kStop, kRunning);
  auto exit = d.Exit();
  const auto took = Clock::now() - asked;
  ASSERT_TRUE(exit);
  EXPECT_EQ(*exit, (ServiceExit{false, 0}));
  EXPECT_GE(took, kStopWait);
  EXPECT_LT(took, kBound);
  EXPECT_TRUE(agent.WaitCancelled());

  // The agent task is still running; when it ends, its result goes into the slot of one
  // without blocking, though nobody waits for it any more.
  agent.Release();
}

TEST(ServiceHandler, StopIsAnsweredAsSoonAsTheAgentHasStopped) {
  FakeAgent agent(FakeAgent::Mode::kStopsOnCancel, {});
  Recorder rec;
  FakeDispatcher d(agent, rec, 1h);  // a wait that would never end in a test run
  ASSERT_TRUE(agent.WaitStarted());
  d.Post(ServiceControl::kStop, kRunning);
  auto exit = d.Exit();
  ASSERT_TRUE(exit);
  EXPECT_EQ(*exit, (ServiceExit{false, 0}));
}

TEST(ServiceHandler, InterrogateIsAnsweredWithTheStatusThatCameWithItAndOtherControlsIgnored) {
  FakeAgent agent(FakeAgent::Mode::kStopsOnCancel, {});
  Recorder rec;
  FakeDispatcher d(agent, rec);
  ASSERT_TRUE(agent.WaitStarted());
  ASSERT_TRUE(rec.WaitFor(2));

  // A status that differs from anything the handler reported itself, to see that it is
  // the one that came with the request.
  const ServiceStatus came{ServiceState::kRunning, false};
  d.Post(ServiceControl::kInterrogate, came);
  ASSERT_TRUE(rec.WaitFor(3));
  d.Post(ServiceControl::kOther, kRunning);  // pause, parameter change...: ignored
  d.Post(ServiceControl::kInterrogate, kRunning);
  ASSERT_TRUE(rec.WaitFor(4));
  EXPECT_FALSE(agent.ContextCancelled());
  EXPECT_FALSE(d.Exit(0ms));

  d.Post(ServiceControl::kStop, kRunning);
  ASSERT_TRUE(d.Exit());
  EXPECT_EQ(rec.reports(),
            (std::vector<ServiceStatus>{kStartPending, kRunning, came, kRunning, kStopPending}));
}

TEST(ServiceInbox, KeepsTheFirstResultAndDeliversItemsInOrderOfArrival) {
  ServiceInbox inbox;
  inbox.PostRequest({ServiceControl::kInterrogate, kRunning});
  inbox.PostResult(true);
  inbox.PostResult(false);  // dropped: the slot holds one result
  inbox.PostRequest({ServiceControl::kStop, kRunning});

  const auto soon = Clock::now() + kBound;
  auto a = inbox.Wait(soon);
  ASSERT_EQ(a.kind, ServiceInbox::Item::kRequest);
  EXPECT_EQ(a.request.control, ServiceControl::kInterrogate);
  auto b = inbox.Wait(soon);
  ASSERT_EQ(b.kind, ServiceInbox::Item::kResult);
  EXPECT_TRUE(b.failed);
  auto c = inbox.Wait(soon);
  ASSERT_EQ(c.kind, ServiceInbox::Item::kRequest);
  EXPECT_EQ(c.request.control, ServiceControl::kStop);

  const auto start = Clock::now();
  EXPECT_EQ(inbox.Wait(start + 50ms).kind, ServiceInbox::Item::kTimeout);
  EXPECT_GE(Clock::now() - start, 50ms);
  EXPECT_FALSE(inbox.WaitResult(Clock::now() + 10ms));  // the one result was taken
}

TEST(ServiceInbox, WaitResultSkipsRequestsUntilTheResult) {
  ServiceInbox inbox;
  inbox.PostRequest({ServiceControl::kInterrogate, kStopPending});
  inbox.PostRequest({ServiceControl::kStop, kStopPending});
  std::thread late([&] { inbox.PostResult(false); });
  EXPECT_TRUE(inbox.WaitResult(Clock::now() + kBound));
  late.join();
  EXPECT_EQ(inbox.Wait(Clock::now()).kind, ServiceInbox::Item::kTimeout);
}

}  // namespace
}  // namespace edge::platform
