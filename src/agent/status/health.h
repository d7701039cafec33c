// The health endpoint on health_listen: /healthz, /readyz and /metrics for the site's
// monitoring, on a small listener of its own (separate from the devices' listener, with
// its own cap, limits and time-outs). GET and HEAD only, read-only, answered from memory
// on the network thread: it shows no token, agent key or body. A probe loop asks the
// store a few small questions now and then (whether it answers, the orphan count, the
// oldest queued event), so that a scrape never waits for the disk.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "base/error.h"
#include "base/mutex.h"
#include "net/small_server.h"
#include "platform/process_stats.h"

namespace edge::agent {

class Agent;

class HealthEndpoint {
 public:
  // Binds cfg.HealthListen and starts serving and probing; the error of the bind.
  static Result<std::unique_ptr<HealthEndpoint>> Start(Agent& a);
  ~HealthEndpoint();

  // Stops serving and detaches from the store. Idempotent; the probe loop ends with the
  // agent's run.
  void Close();
  boost::asio::ip::tcp::endpoint local() const { return server_.local(); }

  // The answer to one request (exposed for tests and the benchmark).
  net::SmallResponse Handle(const net::SmallRequest& req);
  // "" when ready, else the one-line reason.
  std::string notReady();
  // The /metrics text.
  std::string Scrape();

 private:
  explicit HealthEndpoint(Agent& a);
  void addCollectors();
  boost::asio::awaitable<void> probeLoop();

  Agent& a_;
  net::SmallServer server_;
  std::atomic<bool> closed_{false};
  // What the probe loop found.
  Mutex mu_;
  using Steady = std::chrono::steady_clock;
  Steady::time_point started_;
  Steady::time_point lastAnswer_ GUARDED_BY(mu_){};  // the store's last answer; epoch = none yet
  Steady::time_point lastBeat_ GUARDED_BY(mu_){};    // the probe loop's last round
  std::string storeError_ GUARDED_BY(mu_);
  bool enrolled_ GUARDED_BY(mu_) = false;
  bool enrollKnown_ GUARDED_BY(mu_) = false;
  int64_t orphans_ GUARDED_BY(mu_) = 0;
  // Server-clock Unix ms of the oldest queued event; 0 none.
  int64_t oldestReceivedAt_ GUARDED_BY(mu_) = 0;
  // One scrape at a time; the process figures it read, under scrapeMu_ (read by the
  // registry's collectors, which run inside Scrape: the analysis cannot follow them there).
  Mutex scrapeMu_;
  platform::os::ProcessStats proc_;
};

}  // namespace edge::agent
