/*
 * Answers monitoring requests for liveness, readiness and metrics over a small HTTP server. A
 * probe loop reads the store every quarter of the status period and leaves its findings in fields
 * guarded by mu_; the request handlers use those fields and the agent's memory and never query the
 * store themselves. Start listens, registers the collectors, begins serving and then spawns the
 * loop, in that order. Close stops the server and removes the commit hook, while the loop ends
 * with the agent's runCtx.
 */
#include "agent/status/health.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/http/field.hpp>

#include "agent/agent.h"
#include "agent/version.h"
#include "base/format.h"
#include "base/ip.h"
#include "platform/process_stats.h"
#include "store/store.h"

namespace edge::agent {

namespace asio = boost::asio;
namespace http = boost::beast::http;

namespace {

// The listener's bounds: monitoring polls with a connection or two.
net::SmallServerOptions serverOptions() {
  net::SmallServerOptions o;
  o.maxConnections = 8;
  o.headerLimit = 8 * 1024;
  o.headerTimeout = std::chrono::seconds(5);
  o.writeTimeout = std::chrono::seconds(10);
  o.requestsPerConnection = 1000;
  return o;
}

net::SmallResponse text(http::status s, std::string_view body,
                        std::string_view type = "text/plain; charset=utf-8") {
  net::SmallResponse r{s, 11};
  r.set(http::field::content_type, type);
  // A cached copy would show monitoring a state that has passed.
  r.set(http::field::cache_control, "no-store");
  r.body() = std::string(body);
  return r;
}

double seconds(Duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

// An empty HealthListen turns the endpoint off; health_ then stays unset, as it does when the
// start fails.
void Agent::startHealth() {
  if (cfg.HealthListen.empty()) return;
  auto h = HealthEndpoint::Start(*this);
  if (!h) {
    // The agent's own work goes on without the endpoint; monitoring sees it missing.
    log->Printf("[状态] 健康检查端点未启动: %v", h.error());
    return;
  }
  health_ = std::move(*h);
  const auto ep = health_->local();
  log->Printf("[状态] 健康检查端点 http://%s",
              JoinHostPort(ep.address().to_string(), std::to_string(ep.port())));
}

// started_ stands in for the first beat until the probe loop has finished a round.
HealthEndpoint::HealthEndpoint(Agent& a)
    : a_(a), server_(a.ioContext(), serverOptions()), started_(Steady::now()) {}

HealthEndpoint::~HealthEndpoint() { Close(); }

// Listening comes first because it is the step that reports failure to the caller: at that point
// no collector, commit hook or loop exists yet. The collectors are added before Serve, so the
// first scrape already finds every family.
Result<std::unique_ptr<HealthEndpoint>> HealthEndpoint::Start(Agent& a) {
  std::unique_ptr<HealthEndpoint> h(new HealthEndpoint(a));
  if (auto r = h->server_.Listen(a.cfg.HealthListen); !r) return Fail(r.error());
  h->addCollectors();
  // The object lives on the heap, so this pointer stays valid when the unique_ptr is moved to the
  // caller.
  HealthEndpoint* self = h.get();
  // The hook captures the agent's metrics, not the endpoint, so a commit never reaches into this
  // object.
  a.st.OnCommit([m = &a.metrics](std::chrono::nanoseconds took, int64_t calls) {
    m->storeCommitted(took, calls);
  });
  h->server_.Serve([self](const net::SmallRequest& req) { return self->Handle(req); });
  // Counted before the spawn, so that a wait on wg cannot miss the loop; Done runs in the
  // completion handler, also after an exception. The loop uses this object until runCtx ends it,
  // so the endpoint must outlive it.
  a.wg.Add();
  asio::co_spawn(asio::make_strand(a.ioContext()), h->probeLoop(), [&a](std::exception_ptr e) {
    if (e) a.log->Print("[状态] 健康检查探测循环异常结束");
    a.wg.Done();
  });
  return h;
}

void HealthEndpoint::Close() {
  // Only the first call does the work; the destructor calls Close again after an explicit one.
  if (closed_.exchange(true)) return;
  server_.Close();
  a_.st.OnCommit({});
}

asio::awaitable<void> HealthEndpoint::probeLoop() {
  // Every quarter of the status period (15 s): small urgent reads only. The oldest event
  // is read once a status period, and when events arrived in an empty queue: it decodes
  // that event's body.
  const Duration period = a_.options().timings.statusPeriod / 4;
  for (int round = 0;; ++round) {
    // The optionals stay empty when a read fails or is not reached. The fields they feed then keep
    // their last known value instead of falling back to a default.
    struct Found {
      Result<store::QueueStats> stats;
      std::optional<bool> enrolled;
      std::optional<int64_t> orphans;
    };
    Found f = co_await a_.onStore([this] {
      Found out{a_.st.EventStats(), std::nullopt, std::nullopt};
      if (!out.stats) return out;
      auto creds = a_.st.Credentials();
      if (!creds) return out;
      out.enrolled = creds->has_value();
      auto orphans = a_.st.OrphanEvents(*creds ? (**creds).AgentKey : std::string());
      if (orphans) out.orphans = *orphans;
      return out;
    });
    std::optional<int64_t> oldest;
    bool unknownOldest;
    {
      MutexLock l(mu_);
      // Zero stands both for an empty queue and for an age not yet read.
      unknownOldest = oldestReceivedAt_ == 0;
    }
    // With a status period of 60 s the rounds are 15 s apart, and the oldest event is read in
    // rounds 0, 4, 8 and so on. If an event arrives in an empty queue after round 4, round 5 reads
    // it without waiting for round 8.
    if (f.stats && (round % 4 == 0 || (unknownOldest && f.stats->Count > 0))) {
      if (f.stats->Count == 0) {
        oldest = 0;
      } else {
        auto peek = co_await a_.onStoreUpload([this] { return a_.st.PeekEvents("", 1); });
        // A failed peek leaves oldest empty, so the earlier time stays in place.
        if (peek) oldest = peek->empty() ? 0 : peek->front().Event.ReceivedAt;
      }
    }
    {
      MutexLock l(mu_);
      // The beat is marked also when the store answered with an error, while lastAnswer_ moves
      // only on success. That keeps liveness apart from the store's health, which readiness
      // reports.
      lastBeat_ = Steady::now();
      if (f.stats) {
        lastAnswer_ = lastBeat_;
        storeError_.clear();
      } else {
        storeError_ = AgentMetrics::readyText(f.stats.error().message());
      }
      if (f.enrolled) {
        enrolled_ = *f.enrolled;
        enrollKnown_ = true;
      }
      if (f.orphans) orphans_ = *f.orphans;
      // An empty queue clears the old time in any round, not only in every fourth, so a drained
      // queue does not keep showing an age.
      if (f.stats && f.stats->Count == 0) oldest = 0;
      if (oldest) oldestReceivedAt_ = *oldest;
    }
    // A false result means that runCtx was cancelled during the sleep.
    if (!co_await SleepFor(a_.runCtx, period)) co_return;
  }
}

// Returns the first reason found, or an empty string when ready. The order matters: a suspended
// agent without a session reports the suspension, not the missing session. State is copied under
// mu_ and then under a_.mu, and the two locks are never held together here.
std::string HealthEndpoint::notReady() {
  const Duration within = a_.options().timings.statusPeriod;  // a minute
  bool enrolled, known;
  Steady::time_point answered;
  std::string storeError;
  {
    MutexLock l(mu_);
    enrolled = enrolled_;
    known = enrollKnown_;
    answered = lastAnswer_;
    storeError = storeError_;
  }
  // Until a round has read the credentials the enrolment is unknown, and the checks go on instead
  // of claiming that it is missing.
  if (known && !enrolled) return "not enrolled";
  bool up;
  std::optional<store::Suspension> susp;
  {
    MutexLock l(a_.mu);
    susp = a_.suspended;
    // The channel is set before the welcome arrives and the session id only with it, so both are
    // needed for an established session.
    up = a_.conn != nullptr && !a_.session.empty();
  }
  if (susp) return "suspended: " + AgentMetrics::readyText(susp->Reason);
  if (!up) {
    std::string why = a_.metrics.lastConnectError();
    return "no session: " + (why.empty() ? std::string("connecting") : why);
  }
  if (!storeError.empty()) {
    // Avoids a doubled "store: store: " when the error already carries the prefix.
    return storeError.starts_with("store: ") ? storeError : "store: " + storeError;
  }
  if (answered == Steady::time_point{}) return "store: no answer yet";
  // A store call that does not return leaves no error text, so only the age of the last answer
  // shows it.
  if (Steady::now() - answered > within) {
    // Rounded down to whole seconds: 75.4 s is reported as 75.
    const Duration silent = std::chrono::floor<std::chrono::seconds>(Steady::now() - answered);
    return Sprintf("store: no answer for %v", silent);
  }
  return "";
}

net::SmallResponse HealthEndpoint::Handle(const net::SmallRequest& req) {
  if (req.method != http::verb::get && req.method != http::verb::head) {
    auto r = text(http::status::method_not_allowed, "method not allowed\n");
    r.set(http::field::allow, "GET, HEAD");
    return r;
  }
  std::string_view path = req.target;
  // The query is cut off before the comparison, so "/metrics?x=1" still matches.
  if (auto q = path.find('?'); q != std::string_view::npos) path = path.substr(0, q);
  if (path == "/healthz") {
    if (a_.runCtx.Cancelled()) return text(http::status::service_unavailable, "stopping\n");
    // The probe loop runs beside the agent's other loops on the same threads: when it
    // misses three rounds, the loops are not running.
    const Duration period = a_.options().timings.statusPeriod / 4;
    Steady::time_point beat;
    {
      MutexLock l(mu_);
      // A clock value never set would look like a very old beat and report a stall right after the
      // start.
      beat = lastBeat_ == Steady::time_point{} ? started_ : lastBeat_;
    }
    // With 15 s rounds the limit is 3 × 15 + 5 = 50 s since the last beat.
    if (Steady::now() - beat > 3 * period + std::chrono::seconds(5)) {
      return text(http::status::service_unavailable, "loops stalled\n");
    }
    return text(http::status::ok, "ok\n");
  }
  if (path == "/readyz") {
    std::string why = notReady();
    if (why.empty()) return text(http::status::ok, "ok\n");
    return text(http::status::service_unavailable, why + "\n");
  }
  if (path == "/metrics") return text(http::status::ok, Scrape(), metrics::kContentType);
  return text(http::status::not_found, "404 page not found\n");
}

std::string HealthEndpoint::Scrape() {
  std::string out;
  out.reserve(8192);
  // Held through Write, because the collectors read proc_ while it runs and a second scrape would
  // overwrite it. The collectors take a.mu or mu_ themselves, so the caller must hold neither.
  MutexLock l(scrapeMu_);
  proc_ = platform::os::ReadProcessStats();  // once for the three families below
  a_.metrics.registry.Write(out);
  return out;
}

// Registers callbacks that read the current values when scraped. Those that capture this depend on
// the endpoint being alive, which holds because scrapes come in through its own server. A failed
// registration throws out of Start instead of being returned as an error.
void HealthEndpoint::addCollectors() {
  using metrics::Sample;
  using metrics::Type;
  auto& r = a_.metrics.registry;
  Agent& a = a_;
  // Every name here is distinct from the counters': a clash is a programming error.
  auto add = [&r](std::string name, std::string help, Type t, metrics::Registry::Collect c) {
    if (auto ok = r.AddCollector(std::move(name), std::move(help), t, std::move(c)); !ok) {
      throw std::logic_error(ok.error().message());
    }
  };
  auto one = [](double v) { return std::vector<Sample>{Sample{{}, v}}; };
  add("edge_agent_build_info", "The agent's version and platform (always 1).", Type::kGauge,
      [&a](std::vector<Sample>& s) {
        // The value is constant; the information is in the labels.
        s.push_back({{{"version", std::string(kAgentVersion)}, {"platform", a.platform}}, 1});
      });
  add("edge_agent_session_up", "1 while a session with the server is established.", Type::kGauge,
      [&a, one](std::vector<Sample>& s) {
        MutexLock l(a.mu);
        s = one(a.conn != nullptr && !a.session.empty() ? 1 : 0);
      });
  add("edge_agent_suspended", "1 while the agent is suspended (no requests, no uploads).",
      Type::kGauge, [&a, one](std::vector<Sample>& s) {
        MutexLock l(a.mu);
        s = one(a.suspended ? 1 : 0);
      });
  add("edge_agent_lease_seconds_remaining",
      "Seconds left of the session's lease (0 without a session).", Type::kGauge,
      [&a, one](std::vector<Sample>& s) {
        MutexLock l(a.mu);
        double left = 0;
        if (a.leaseUntil != SystemTime{} && !a.session.empty()) {
          // A lease can run out before the next tick ends the session; the remaining time then
          // shows as 0, not as a negative number.
          left = std::max(0.0, seconds(a.leaseUntil - a.now()));
        }
        s = one(left);
      });
  add("edge_agent_clock_offset_seconds",
      "The server's clock minus the local clock, from the last welcome.", Type::kGauge,
      [&a, one](std::vector<Sample>& s) {
        MutexLock l(a.mu);
        // The end of a session does not clear the offset, so the last known one is still shown
        // while disconnected.
        s = one(seconds(a.clockOffset));
      });
  add("edge_agent_requests_pending", "Device requests waiting in their device queues.",
      Type::kGauge, [&a, one](std::vector<Sample>& s) {
        MutexLock l(a.mu);
        s = one(static_cast<double>(a.pending.size()));
      });
  add("edge_agent_events_queued", "Events in the local queue (every agent key).", Type::kGauge,
      [&a, one](std::vector<Sample>& s) {
        MutexLock l(a.mu);
        s = one(static_cast<double>(a.queueCount));
      });
  add("edge_agent_events_queued_bytes", "Stored size of the queued events in bytes.", Type::kGauge,
      [&a, one](std::vector<Sample>& s) {
        MutexLock l(a.mu);
        s = one(static_cast<double>(a.queueBytes));
      });
  add("edge_agent_events_orphaned",
      "Queued events of an earlier agent key (never uploaded; they leave by age).", Type::kGauge,
      [this, one](std::vector<Sample>& s) {
        // This is the probe loop's last finding, not a fresh read, so it can lag by a round.
        MutexLock l(mu_);
        s = one(static_cast<double>(orphans_));
      });
  add("edge_agent_event_queue_oldest_age_seconds",
      "Age of the oldest queued event on the server's clock (0 when the queue is empty).",
      Type::kGauge, [this, &a, one](std::vector<Sample>& s) {
        int64_t oldest;
        {
          // Copied in a scope of its own, so that serverNow runs without mu_ held.
          MutexLock l(mu_);
          oldest = oldestReceivedAt_;
        }
        // Both times are in milliseconds: received at 1,000,000 and now 1,002,500 gives 2.5 s. A
        // time ahead of the server's clock gives 0.
        const double age =
            oldest == 0 ? 0 : std::max<double>(0, (UnixMillis(a.serverNow()) - oldest) / 1000.0);
        s = one(age);
      });
  add("edge_agent_device_up",
      "1 when a mapped device was last seen reachable, 0 when not (mapped devices only).",
      Type::kGauge, [&a](std::vector<Sample>& s) {
        MutexLock l(a.mu);
        if (!a.config) return;
        for (const auto& d : a.config->Devices) {
          auto it = a.statuses.find(d.DeviceID);
          // A mapped device without a status yet has no sample at all, which keeps "not known"
          // apart from "down".
          if (it == a.statuses.end()) continue;
          s.push_back({{{"device_id", std::to_string(d.DeviceID)}}, it->second.Online ? 1.0 : 0.0});
        }
      });
  add("edge_agent_log_lines_dropped_total", "Log lines dropped because the log writer fell behind.",
      Type::kCounter,
      [&a, one](std::vector<Sample>& s) { s = one(static_cast<double>(a.log->dropped())); });
  add("edge_agent_process_resident_memory_bytes", "Resident memory of the process in bytes.",
      Type::kGauge,
      [this, one](std::vector<Sample>& s) { s = one(static_cast<double>(proc_.residentBytes)); });
  add("edge_agent_process_open_handles",
      "Open file descriptors of the process (handles on Windows).", Type::kGauge,
      [this, one](std::vector<Sample>& s) { s = one(static_cast<double>(proc_.openFiles)); });
  add("edge_agent_process_start_time_seconds", "Start time of the process, Unix seconds.",
      Type::kGauge, [this, one](std::vector<Sample>& s) { s = one(proc_.startTimeUnix); });
}

}  // namespace edge::agent
