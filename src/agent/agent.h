// The agent: holds the local settings, the state database, the channel to the server
// with its session state, the pushed configuration and the suspension, and runs the
// connect loop, the session, the event listener and the background loops until its
// caller cancels.
//
// Its interface to the program is New and Run, at the top of the class. Everything after
// the line "shared by the agent's jobs" is the state and the operations that the jobs in
// session/, requests/, events/ and status/ share; nothing outside src/agent uses them
// (tests reach them through their peers).
//
// Threading: one io_context run by a small pool of threads; every task (run loop,
// session reader, listener connection, background loop) runs on a strand of its own.
// Store calls run on two separate small thread pools, one per lane (onStore, onStoreBulk),
// the uploader's queue reads on a thread of their own (onStoreUpload), and the intakes'
// appends on another (intakeWriter).
// `mu` guards the shared in-memory state (GUARDED_BY) and is held only for short
// in-memory work.
// Channel writes are serialised by the connection's write queue, which never blocks a
// thread and is never entered under `mu`.
#pragma once

#include <algorithm>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agent/activity_log.h"
#include "agent/events/intake.h"
#include "agent/events/intake_budget.h"
#include "agent/events/intake_writer.h"
#include "agent/requests/device_client.h"
#include "agent/session/dial.h"
#include "agent/status/agent_metrics.h"
#include "agent/status/status_file.h"
#include "agent/timings.h"
#include "agent/version.h"
#include "base/async.h"
#include "base/cancel.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/log.h"
#include "base/log_limit.h"
#include "base/mutex.h"
#include "base/semaphore.h"
#include "base/signal.h"
#include "config/config.h"
#include "proto/frame.h"
#include "proto/messages.h"
#include "store/records.h"

namespace edge::store {
class Store;
}

namespace edge::agent {

struct SessionQueue;
class HealthEndpoint;

inline constexpr std::string_view kChannelPath = "/api/edge_agent/channel";
inline constexpr std::string_view kProtocolVersion = "1";
// Largest incoming channel message.
inline constexpr std::size_t kReadLimit = 8388608;
// Frames read ahead of the session loop.
inline constexpr std::size_t kFrameQueue = 64;
// Bytes of a refused handshake's body kept for the error.
inline constexpr std::size_t kRefusalBodyMax = 512;
// Threads of each store lane. Bulk calls beyond these wait for a thread, in order.
// Intakes take no bulk thread: they wait in the intake writer's line, which one thread
// of its own appends to the store (events/intake_writer.h). The urgent lane has
// a thread for each call that may be under way at once — a journal step for each of the
// devices being called, the deletions of the events awaiting acknowledgement, a few
// settings and counters — so that those calls wait in the store's line, where they share
// one commit, and not for a thread behind each other's commits.
inline constexpr int kUrgentStoreThreads = 32;
// How long an urgent thread done with a call keeps looking for the next one: a journal's
// finish follows its begin by about a device call, and a thread still looking starts it
// without a wake-up.
inline constexpr auto kUrgentStoreWarm = std::chrono::milliseconds(1);
inline constexpr int kBulkStoreThreads = 8;
// Bytes of device pushes that may be read and waiting to be written to the store at once
// (events/intake_budget.h): a push holds its declared length, or kEventBodyLimit when it
// declares none, from before its body is read until its event is stored; this bounds the
// memory of concurrent pushes to about eight 16 MiB bodies, as many small pushes as the
// listener has connections can wait for the same commit, and a few slow senders cannot
// hold up every other device.
inline constexpr std::size_t kIntakeBytes = 8 * (kEventBodyLimit + 1);
// What a push holds at least, whatever its length: its header and bookkeeping.
inline constexpr std::size_t kIntakeMinBytes = 4096;

// "凭据被拒绝": the server refused the credentials at the handshake (status 401).
extern const Error ErrCredentialsRejected;
// "websocket: close sent": a write between sessions.
extern const Error ErrNoChannel;

class Agent {
 public:
  // Builds the agent. `logger` may be null: then lines go to standard output.
  static std::unique_ptr<Agent> New(store::Store& st, Logger* logger, const config::Config& cfg,
                                    Options opts = {});
  ~Agent();
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // Runs until ctx is cancelled (then no error), or fails at start. Called once. Blocks
  // the calling thread, which must not be one of the agent's own.
  Result<void> Run(const Cancellation& ctx);

  // ==== shared by the agent's jobs (not for callers outside src/agent) ==================

  // ---- the channel, the clock and the signals between the jobs ------------------------

  // Writes one frame to the channel; "websocket: close sent" between sessions.
  // The frame is encoded at the call, so the record need not outlive it. It waits behind
  // at most the one frame being written (send is for heartbeats, replies and
  // acknowledgements); sendBulk is for large frames (events), which go out one at a time
  // whenever no urgent frame waits. Either way a started frame is written whole or the
  // connection is closed: the write is bounded by its 30-second deadline and by the
  // close at stop, and giving up on the wait (a lost `||`) does not cut it.
  template <class T>
  boost::asio::awaitable<Result<void>> send(std::string_view type, const T& record) {
    return sendFrame(proto::Encode(type, record), Lane::kUrgent);
  }
  template <class T>
  boost::asio::awaitable<Result<void>> sendBulk(std::string_view type, const T& record) {
    return sendFrame(proto::Encode(type, record), Lane::kBulk);
  }
  // The local clock plus the clock offset of the last welcome.
  SystemTime serverNow();
  // Non-blocking signals to the status loop and the uploader.
  void markStatus();
  void signalEvents();
  bool isSuspended();
  // The LAN address reported to the server, and where devices reach the event listener.
  std::string advertiseIP();
  std::string eventListenAddr();

  boost::asio::io_context& ioContext() { return ioc_; }
  const Options& options() const { return opts_; }

  // ---- store calls ---------------------------------------------------------------------
  // Both run f() on a thread of their own lane and resume the caller on its executor with
  // the result. Bind f's arguments to named variables first (GCC 12 destroys a temporary
  // inside a co_await expression twice).
  //
  // onStore: the session's small, urgent calls: settings, credentials, suspension,
  // journal, deletions on acknowledgement, counters. Such a call waits behind at most
  // the one store transaction in progress, never behind a line of intakes.
  template <class F>
  boost::asio::awaitable<std::invoke_result_t<F>> onStore(F f) {
    return OnPool(storeUrgent_, std::move(f));
  }
  // onStoreBulk: large store work: EnqueueEvent, PeekEvents, pruning, vacuum. At most
  // kBulkStoreThreads run at once; later calls wait for a thread in arrival order. Never
  // put bulk work on onStore: it would hold an urgent thread while it waits its turn.
  template <class F>
  boost::asio::awaitable<std::invoke_result_t<F>> onStoreBulk(F f) {
    return OnPool(storeBulk_, std::move(f));
  }
  // onStoreUpload: the uploader's queue reads, on a thread of their own. A read takes the
  // bulk lane of the store but never queues for a bulk thread behind a line of intakes
  // (under sustained pushes the uploads would fall behind and the queue would grow), and
  // never holds an urgent thread.
  template <class F>
  boost::asio::awaitable<std::invoke_result_t<F>> onStoreUpload(F f) {
    return OnPool(storeUpload_, std::move(f));
  }

 private:
  friend struct AgentPeer;  // tests
  Agent(store::Store& st, Logger* logger, const config::Config& cfg, Options opts);

  // Run and the connect loop.
  boost::asio::awaitable<Result<void>> runMain();
  boost::asio::awaitable<void> connectLoop();
  boost::asio::awaitable<Result<std::string>> connectOnce(const Cancellation& ctx,
                                                          store::Credentials creds);
  boost::asio::awaitable<Result<ChannelPtr>> dial(const Cancellation& ctx, std::string agentKey,
                                                  std::string token);
  void startLoops();
  // Runs a task counted in wg on a strand of its own; an exception that ends it is logged
  // with `name` (a topic tag and the task's name).
  void spawnTask(boost::asio::awaitable<void> task, std::string_view name = "[会话] 后台任务");

  // The session.
  boost::asio::awaitable<std::string> runSession(const Cancellation& ctx, ChannelPtr conn,
                                                 SystemTime dialAt);
  boost::asio::awaitable<std::string> sessionLoop(const Cancellation& ctx, SessionQueue& q);
  boost::asio::awaitable<Result<void>> sendFrame(Result<std::string> frame, Lane lane);
  boost::asio::awaitable<void> sendHeartbeat(int64_t seq);
  // The end reason when the frame ends the session.
  boost::asio::awaitable<std::optional<std::string>> handleFrame(proto::Envelope env);
  boost::asio::awaitable<std::optional<std::string>> onWelcome(proto::Envelope env);
  void renewLease(int64_t seq, int64_t leaseSec) REQUIRES(mu);

  // Pushed configuration, rotation, suspension.
  boost::asio::awaitable<void> applyConfig(proto::Config config);
  boost::asio::awaitable<bool> rotateCredential(std::string token, int64_t credVersion,
                                                int64_t notAfter);
  boost::asio::awaitable<void> suspend(std::string reason);
  boost::asio::awaitable<void> resume();

  // Device requests from the session loop: queued per device, run by the workers.
  boost::asio::awaitable<void> enqueueRequest(proto::HTTPRequest req);

  // ---- device events: listener, intake, upload and acknowledgement -----------------
  // The listener's handler: the two event paths go to the intake, others get 404.
  HttpHandler eventHandler();
  boost::asio::awaitable<HttpResponse> routeEvent(DeviceRequest& req);
  boost::asio::awaitable<HttpResponse> handleDeviceEvent(DeviceRequest& req);
  // The stored agent key, or "" when none is stored or it cannot be read.
  boost::asio::awaitable<std::string> agentKey();
  std::string storedAgentKey();  // the same, on the calling (store) thread
  boost::asio::awaitable<void> uploadOnce();
  void deferEvent(const std::string& id, bool endedSession) REQUIRES(mu);
  // Called by the session for every event_ack that reads. A settled event leaves the
  // window at once, so the next one can go out; its deletion is left to deleteAcked, so
  // the session goes on to its next frame at once.
  boost::asio::awaitable<void> onEventAck(std::string eventID, std::string status,
                                          std::string reason);
  // Deletes the settled events in ackBatch, those that came together in one transaction,
  // until none is left.
  boost::asio::awaitable<void> deleteAcked();
  // The window and the queue's figures after deleting ids (d: what the deletion did).
  void settleDeleted(const std::vector<std::string>& ids, const Result<store::DeletedEvents>& d);
  // ---- end of device events ----------------------------------------------------------

  // Background loops, each counted in wg.
  boost::asio::awaitable<void> proberLoop();
  boost::asio::awaitable<void> housekeepingLoop();
  boost::asio::awaitable<void> statusLoop();
  boost::asio::awaitable<void> uploaderLoop();

  // Status file and housekeeping.
  boost::asio::awaitable<void> writeStatus();
  // Sets queueCount and queueBytes from the store's counters; unchanged on an error.
  boost::asio::awaitable<void> refreshQueueStats();
  // One housekeeping pass: the journal and expired events pruned, free pages given back.
  boost::asio::awaitable<void> housekeep();
  // Gives free pages of the state database back in bounded steps when they are a large
  // share of the file, or after pruning.
  boost::asio::awaitable<void> reclaimSpace(bool pruned);

  // n seconds of the protocol. A count beyond a century either way (a lease, an interval,
  // a clock the server sent) is taken as a century, so that no clock reading overflows.
  static constexpr int64_t kCenturySeconds = 100LL * 365 * 24 * 3600;
  Duration seconds(int64_t n) const {
    return std::clamp(n, -kCenturySeconds, kCenturySeconds) * opts_.timings.protocolSecond;
  }

  // Device requests from their queueing to their reply's write, and a moment after the
  // last one. While there are any, the network threads and the urgent store lane look
  // for their next step for a moment before they sleep (Options::ioSpin,
  // kUrgentStoreWarm): a request hands over between threads four times, and waking a
  // sleeping thread costs tens of microseconds each time. Intake and uploads alone never
  // keep a thread looking.
  WantedWork requestsRunning_{kUrgentStoreWarm};
  // The executor machinery comes first: everything below may hold its objects.
  boost::asio::io_context ioc_;
  WarmPool storeUrgent_{kUrgentStoreThreads, kUrgentStoreWarm, requestsRunning_};
  boost::asio::thread_pool storeBulk_{kBulkStoreThreads};
  boost::asio::thread_pool storeUpload_{1};
  boost::asio::thread_pool storeIntake_{1};  // the intake writer's appends
  Options opts_;
  std::unique_ptr<Logger> ownLog_;

 public:
  // ---- the record (names as the rest of the system refers to them) -----------------
  const config::Config cfg;
  store::Store& st;
  Logger* const log;
  // For the lines a remote peer (a LAN host, a device, the server) can cause at will:
  // each source gets a few lines a minute, then one line with the count held back.
  LogLimiter peerLog;
  ActivityLog activity;  // reachability changes, the hourly summary, debug lines
  const NowFn now;
  const std::string platform{kPlatform};

  // Guards the shared in-memory state below; held only for short in-memory work.
  Mutex mu;
  ChannelPtr conn GUARDED_BY(mu);
  std::string session GUARDED_BY(mu);
  SystemTime leaseUntil GUARDED_BY(mu){};  // epoch = no lease
  std::optional<std::map<int64_t, SystemTime>> hbSent GUARDED_BY(mu);
  SystemTime dialAt GUARDED_BY(mu){};
  Duration clockOffset GUARDED_BY(mu){0};
  Duration heartbeat GUARDED_BY(mu);
  std::shared_ptr<const proto::Config> config GUARDED_BY(mu);  // replaced whole, never changed
  std::optional<store::Suspension> suspended GUARDED_BY(mu);
  std::map<std::string, PendingRequest> pending GUARDED_BY(mu);  // by request id
  std::map<uint64_t, proto::DeviceStatus> statuses GUARDED_BY(mu);
  std::map<std::string, SystemTime> evInflight GUARDED_BY(mu);
  std::vector<std::string> ackBatch GUARDED_BY(mu);  // settled, not yet deleted
  bool ackDeleting GUARDED_BY(mu) = false;           // deleteAcked runs
  // Settled events whose deletion is not done yet: out of the window already, and never
  // sent again meanwhile. Bounded by the batches of deletion (upload.cpp); kept across
  // the end of a session, since the deletions go on.
  std::set<std::string> evDeleting GUARDED_BY(mu);
  SystemTime evRetryAt GUARDED_BY(mu){};
  // Events held back from upload (upload.cpp): one the uplink cannot carry well inside
  // the lease at its measured rate, or whose transfer was under way when a session ended.
  // It waits behind the rest until `until`; each new hold doubles `pause`.
  struct DeferredEvent {
    SystemTime until{};
    Duration pause{0};
    bool endedSession = false;  // a session ended while it was being sent
  };
  std::map<std::string, DeferredEvent> evDeferred GUARDED_BY(mu);  // bounded (upload.cpp)
  // The channel's last measured write rate, bytes/s (0: unknown).
  double uplinkRate GUARDED_BY(mu) = 0;
  // Large events sent and not yet acknowledged, with the session they went out in
  // (upload.cpp); bounded.
  std::map<std::string, std::string> evLargeSent GUARDED_BY(mu);
  int64_t queueCount GUARDED_BY(mu) = 0;
  int64_t queueBytes GUARDED_BY(mu) = 0;
  std::string advertise GUARDED_BY(mu);

  Signal eventSignal;
  Signal statusDirty;
  Signal probeNow;
  // Taken by a device push before it reads its body and held until its intake has
  // written it to the store (or refused it): bounds the memory of concurrent pushes by
  // their bytes. Usable in `co_await (a || b)`.
  ByteBudget intakeBudget{kIntakeBytes};
  // Where intakes append their events: every push waiting joins the next commit.
  IntakeWriter intakeWriter{st, storeIntake_, [this] { return storedAgentKey(); }};
  WaitGroup wg;
  Cancellation runCtx;
  AgentMetrics metrics;

 private:
  std::unique_ptr<net::HttpServer> listener_;
  std::unique_ptr<HealthEndpoint> health_;  // status/health.cpp; only with health_listen
  void startHealth();

  // ---- device requests and reachability probing -------------------------------------
  // In requests/: queue.cpp, the per-key queues and their workers; execute.cpp, admission,
  // the journal and the replies; device_client.cpp, the device call (doHTTP); prober.cpp,
  // reachability.
 public:
  // Waiting requests of one queue key; the worker runs them one at a time in order.
  struct RequestQueue;
  // Waiting requests per queue key, not counting the one being executed.
  static constexpr size_t kRequestQueueCap = 64;
  inline static const std::string kProbeKey = "probe";

  std::unique_ptr<DeviceClient> deviceClient;
  std::map<std::string, std::shared_ptr<RequestQueue>> workers GUARDED_BY(mu);

  // A refusal: request and session id from req, this kind and message, not sent.
  static proto::HTTPResponse reject(const proto::HTTPRequest& req, std::string_view kind,
                                    std::string message);
  // Records a device's reachability (ignored for ids outside the mapping).
  void markDevice(uint64_t id, bool online, std::string text);
  static bool mappingHas(const std::vector<proto::DeviceMapping>& devices, uint64_t id);

 private:
  friend struct RequestsPeer;  // tests
  static std::string workerKey(const proto::HTTPRequest& req);
  void dequeued(const std::string& requestID);
  boost::asio::awaitable<void> worker(std::shared_ptr<RequestQueue> q);
  boost::asio::awaitable<proto::HTTPResponse> execute(proto::HTTPRequest req);
  boost::asio::awaitable<void> respond(proto::HTTPResponse reply);
  boost::asio::awaitable<proto::HTTPResponse> doHTTP(std::string address, int64_t port,
                                                     const proto::HTTPRequest& req);
  boost::asio::awaitable<void> probeAll(const Cancellation& ctx);
};

}  // namespace edge::agent
