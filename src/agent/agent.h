// The agent: holds the local settings, the state database, the channel to the server
// with its session state, the pushed configuration and the suspension, and runs the
// connect loop, the session, the event listener and the background loops until its
// caller cancels.
//
// Threading: one io_context run by a small pool of threads; every task (run loop,
// session reader, listener connection, background loop) runs on a strand of its own.
// Store calls run on a separate small thread pool. `mu` guards the shared in-memory
// state and is held only for short in-memory work. Channel writes are serialised by the
// connection's write queue, which never blocks a thread and is never entered under `mu`.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/async.h"
#include "agent/channel.h"
#include "agent/listener.h"
#include "agent/timings.h"
#include "agent/version.h"
#include "base/cancel.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/log.h"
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

inline constexpr std::string_view kChannelPath = "/api/edge_agent/channel";
inline constexpr std::string_view kProtocolVersion = "1";
// Largest incoming channel message.
inline constexpr std::size_t kReadLimit = 8388608;
// Frames read ahead of the session loop.
inline constexpr std::size_t kFrameQueue = 64;
// Bytes of a refused handshake's body kept for the error.
inline constexpr std::size_t kRefusalBodyMax = 512;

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

  // ---- operations other parts of the agent use ---------------------------------------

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

 private:
  friend struct AgentPeer;  // tests
  Agent(store::Store& st, Logger* logger, const config::Config& cfg, Options opts);

  // Run and the connect loop.
  boost::asio::awaitable<Result<void>> runMain();
  boost::asio::awaitable<void> connectLoop();
  boost::asio::awaitable<void> sleepCtx(const Cancellation& ctx, Duration d);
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
  void renewLease(int64_t seq, int64_t leaseSec);  // mu held

  // Pushed configuration, rotation, suspension.
  boost::asio::awaitable<void> applyConfig(proto::Config config);
  boost::asio::awaitable<bool> rotateCredential(std::string token, int64_t credVersion,
                                                int64_t notAfter);
  boost::asio::awaitable<void> suspend(std::string reason);
  boost::asio::awaitable<void> resume();

  // Work of later parts reached from the session loop.
  boost::asio::awaitable<void> enqueueRequest(proto::HTTPRequest req);
  void onEventAck(const proto::EventAck& ack);

  // The event listener's handler: device pushes and the multiplexer's 404.
  boost::asio::awaitable<HttpResponse> eventRequest(HttpRequest req, std::string remoteIP);

  // Background loops, each counted in wg.
  boost::asio::awaitable<void> proberLoop();
  boost::asio::awaitable<void> housekeepingLoop();
  boost::asio::awaitable<void> statusLoop();
  boost::asio::awaitable<void> uploaderLoop();

  // Runs a store call on the store pool.
  template <class F>
  boost::asio::awaitable<std::invoke_result_t<F>> onStore(F f) {
    return OnPool(storePool_, std::move(f));
  }
  Duration seconds(int64_t n) const { return n * opts_.timings.protocolSecond; }

  // The executor machinery comes first: everything below may hold its objects.
  boost::asio::io_context ioc_;
  boost::asio::thread_pool storePool_{2};
  Options opts_;
  std::unique_ptr<Logger> ownLog_;

 public:
  // ---- the record (names as the rest of the system refers to them) -----------------
  const config::Config cfg;
  store::Store& st;
  Logger* const log;
  const NowFn now;
  const std::string platform{kPlatform};

  std::mutex mu;
  ChannelPtr conn;                                      // mu
  std::string session;                                  // mu
  SystemTime leaseUntil{};                              // mu; epoch = no lease
  std::optional<std::map<int64_t, SystemTime>> hbSent;  // mu
  SystemTime dialAt{};                                  // mu
  Duration clockOffset{0};                              // mu
  Duration heartbeat;                                   // mu
  std::shared_ptr<const proto::Config> config;          // mu; replaced whole, never changed
  std::optional<store::Suspension> suspended;           // mu
  std::map<uint64_t, proto::DeviceStatus> statuses;     // mu
  std::map<std::string, SystemTime> evInflight;         // mu
  SystemTime evRetryAt{};                               // mu
  int64_t queueCount = 0;                               // mu
  int64_t queueBytes = 0;                               // mu
  std::string advertise;                                // mu

  Signal eventSignal;
  Signal statusDirty;
  Signal probeNow;
  WaitGroup wg;
  Cancellation runCtx;

 private:
  std::unique_ptr<EventListener> listener_;
};

}  // namespace edge::agent
