// Shared fixture of the agent tests: a temporary data directory with its state
// database, a fake cloud, an agent with shortened timings and a captured log, run on a
// thread of its own and stopped through its cancellation.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/agent.h"
#include "store/store.h"
#include "support/fake_cloud.h"

namespace edge::agent {

using namespace std::chrono_literals;

// Reaches the agent's internals from the tests.
struct AgentPeer {
  static void renewLease(Agent& a, int64_t seq, int64_t leaseSec) {
    std::lock_guard l(a.mu);
    a.renewLease(seq, leaseSec);
  }
  // The event listener's port once Run has bound it (0 before).
  static uint16_t listenPort(Agent& a) { return a.listener_ ? a.listener_->local().port() : 0; }
  // Heartbeats recorded as sent and not yet acknowledged in the current session.
  static size_t heartbeatsRecorded(Agent& a) {
    std::lock_guard l(a.mu);
    return a.hbSent ? a.hbSent->size() : 0;
  }
  // Starts writing `frames` in this order, each on its lane, from one strand of the
  // running agent, without waiting for one before the next is queued; one future each.
  static std::vector<std::future<Result<void>>> sendAll(
      Agent& a, std::vector<std::pair<std::string, Lane>> frames) {
    std::vector<std::future<Result<void>>> out;
    auto ex = boost::asio::make_strand(a.ioContext());
    for (auto& [text, lane] : frames) {
      auto one = std::make_shared<std::promise<Result<void>>>();
      out.push_back(one->get_future());
      boost::asio::co_spawn(ex, a.sendFrame(Result<std::string>(std::move(text)), lane),
                            [one](std::exception_ptr e, Result<void> r) {
                              one->set_value(e ? Result<void>(Fail(Error("send threw"))) : r);
                            });
    }
    return out;
  }
  // Starts a bulk write of `text` and gives up waiting for it after `wait` (a lost `||`);
  // true when the wait was given up before the write completed.
  static std::future<bool> sendAndGiveUp(Agent& a, std::string text, Duration wait) {
    using namespace boost::asio::experimental::awaitable_operators;
    auto p = std::make_shared<std::promise<bool>>();
    auto f = p->get_future();
    auto ex = boost::asio::make_strand(a.ioContext());
    boost::asio::co_spawn(
        ex,
        [&a, ex, text = std::move(text), wait]() -> boost::asio::awaitable<bool> {
          boost::asio::steady_timer t(ex, wait);
          auto r = co_await (a.sendFrame(Result<std::string>(text), Lane::kBulk) ||
                             t.async_wait(boost::asio::use_awaitable));
          co_return r.index() == 1;
        },
        [p](std::exception_ptr e, bool gaveUp) { p->set_value(!e && gaveUp); });
    return f;
  }
  static Result<void> sendBetweenSessions(Agent& a) {
    std::promise<Result<void>> p;
    boost::asio::co_spawn(a.ioContext(), a.send(proto::kTypeHeartbeat, proto::Heartbeat{}),
                          [&p](std::exception_ptr, Result<void> r) { p.set_value(std::move(r)); });
    a.ioContext().restart();
    a.ioContext().run();
    return p.get_future().get();
  }
};

// Collects log lines; tests wait for a line instead of sleeping.
class LogCapture {
 public:
  Logger::Sink sink() {
    return [this](std::string_view line) {
      std::lock_guard l(mu_);
      lines_.emplace_back(line);
      cv_.notify_all();
    };
  }
  // Every line logged before the call (the logger writes on a thread of its own).
  std::vector<std::string> lines() {
    if (flush_) flush_();
    std::lock_guard l(mu_);
    return lines_;
  }
  void setFlush(std::function<void()> f) { flush_ = std::move(f); }
  // Lines that contain `part`.
  std::vector<std::string> matching(std::string_view part) {
    std::vector<std::string> out;
    for (auto& l : lines()) {
      if (l.find(part) != std::string::npos) out.push_back(l);
    }
    return out;
  }
  // Waits until `count` lines contain `part`.
  bool waitFor(std::string_view part, size_t count = 1, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, timeout, [&] {
      size_t n = 0;
      for (auto& line : lines_) {
        if (line.find(part) != std::string::npos) ++n;
      }
      return n >= count;
    });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  std::function<void()> flush_;
};

// Records every pause the connect loop takes.
class WaitRecorder {
 public:
  std::function<void(Duration)> hook() {
    return [this](Duration d) {
      std::lock_guard l(mu_);
      waits_.push_back(d);
      cv_.notify_all();
    };
  }
  bool waitFor(size_t n, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, timeout, [&] { return waits_.size() >= n; });
  }
  std::vector<Duration> waits() {
    std::lock_guard l(mu_);
    return waits_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Duration> waits_;
};

// Short timings: a protocol second of 100 ms, a 20 ms tick, quick reconnects.
inline Timings FastTimings() {
  Timings t;
  t.heartbeat = 1s;
  t.tick = 20ms;
  t.protocolSecond = 100ms;
  t.backoffFirst = 10ms;
  t.backoffCap = 60ms;
  t.suspendedWait = 50ms;
  t.noCredentialsWait = 50ms;
  t.handshakeTimeout = 5s;
  t.writeTimeout = 5s;
  return t;
}

class AgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("agent-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++));
    std::filesystem::create_directories(dir_);
    auto st = store::Open((dir_ / "state.db").string());
    ASSERT_TRUE(st) << st.error().message();
    st_ = std::move(*st);
    cfg.ServerURL = cloud.url();
    cfg.DataDir = dir_.string();
    cfg.EventListen = "127.0.0.1:0";
    cfg.AdvertiseIP = "127.0.0.1";
    cfg.AllowInsecureServer = true;
    cfg.EventQueueMaxMB = 1024;
    cfg.EventQueueMaxCount = 50000;
    cfg.EventRetentionDays = 30;
    opts.timings = FastTimings();
    opts.jitter = [] { return Duration(0); };
    opts.onConnectWait = waits.hook();
    logger_ = std::make_unique<Logger>(std::vector<Logger::Sink>{log.sink()});
    log.setFlush([l = logger_.get()] { l->Flush(10s); });
  }

  void TearDown() override {
    Stop();
    agent_.reset();
    log.setFlush(nullptr);
    if (st_) (void)st_->Close();
    st_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  static int& counter() {
    static int n = 0;
    return n;
  }

  store::Store& st() { return *st_; }

  void SaveCreds(const std::string& token, const std::string& prev = "", int64_t ver = 1,
                 int64_t prevVer = 0) {
    store::Credentials c;
    c.ServerURL = cfg.ServerURL;
    c.AgentKey = "agent-1";
    c.Token = token;
    c.CredVersion = ver;
    c.PrevToken = prev;
    c.PrevCredVersion = prevVer;
    ASSERT_TRUE(st().SaveCredentials(c));
  }
  store::Credentials StoredCreds() {
    auto c = st().Credentials();
    EXPECT_TRUE(c && *c);
    return c && *c ? **c : store::Credentials{};
  }

  Agent& agent() {
    if (!agent_) agent_ = Agent::New(*st_, logger_.get(), cfg, opts);
    return *agent_;
  }

  void Start() {
    Agent& a = agent();
    done_ = std::async(std::launch::async, [this, &a] { return a.Run(ctx_); });
  }
  // Cancels and waits (bounded) for Run to return; its result. A Run that does not return
  // in time fails the test at once: the binary stops (the agent cannot be torn down while
  // it runs) instead of hanging until the test runner's time-out.
  Result<void> Stop(std::chrono::milliseconds timeout = 10s) {
    if (!done_.valid()) return result_;
    ctx_.Cancel();
    if (done_.wait_for(timeout) != std::future_status::ready) {
      ADD_FAILURE() << "Run did not return within " << timeout.count() << " ms after cancellation";
      std::fprintf(stderr, "Run hung after cancellation; the log so far:\n");
      for (const auto& line : log.lines()) std::fprintf(stderr, "  %s", line.c_str());
      std::fflush(stderr);
      std::abort();
    }
    result_ = done_.get();
    return result_;
  }
  // Waits (bounded) for Run to return by itself.
  std::optional<Result<void>> WaitRun(std::chrono::milliseconds timeout = 10s) {
    if (done_.wait_for(timeout) != std::future_status::ready) return std::nullopt;
    result_ = done_.get();
    return result_;
  }

  std::string EndReasonLine(const std::string& reason) { return "[连接] 会话结束: " + reason; }

  fake::FakeCloud cloud;
  config::Config cfg;
  Options opts;
  LogCapture log;
  WaitRecorder waits;

 private:
  std::filesystem::path dir_;
  std::unique_ptr<store::Store> st_;
  std::unique_ptr<Logger> logger_;
  std::unique_ptr<Agent> agent_;
  Cancellation ctx_;
  std::future<Result<void>> done_;
  Result<void> result_;
};

}  // namespace edge::agent
