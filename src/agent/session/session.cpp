// The session: the reader task, the session loop with its 1-second tick, heartbeats and
// the lease, the dispatch of incoming frames, and the one way to write a frame.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <functional>

#include "agent/agent.h"

namespace edge::agent {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

// What the reader and the ticker hand to the session loop. The frame queue holds at most
// kFrameQueue envelopes; the tick and the read error are cases of their own beside it, so
// a tick never waits behind queued frames.
struct SessionQueue {
  explicit SessionQueue(asio::any_io_executor ex) : wake(ex), room(ex) {}

  Mutex mu;
  std::deque<proto::Envelope> frames GUARDED_BY(mu);
  std::optional<std::string> readError GUARDED_BY(mu);  // set once, when the reader ends
  bool tick GUARDED_BY(mu) = false;
  Signal wake;  // the session loop: a frame, a tick or the read error is waiting
  Signal room;  // the reader: the frame queue has room again
};

namespace {

using DoneChannel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// The session's tasks (reader and ticker) under one guard: they are always stopped, the
// connection closed, and both awaited before the session's state is cleared, also when an
// exception leaves the session loop. The destructor stops and closes as a last resort
// (a coroutine frame destroyed without being resumed); Finish also awaits.
class SessionTasks {
 public:
  SessionTasks(asio::any_io_executor ex, ChannelPtr conn, Logger* log)
      : conn_(std::move(conn)), log_(log), done_(std::make_shared<DoneChannel>(ex, 8)) {}
  ~SessionTasks() {
    stop.Cancel();
    conn_->Close();
  }
  SessionTasks(const SessionTasks&) = delete;
  SessionTasks& operator=(const SessionTasks&) = delete;

  void Spawn(asio::any_io_executor strand, asio::awaitable<void> task, std::string_view name) {
    ++running_;
    asio::co_spawn(strand, std::move(task),
                   [done = done_, log = log_, name = std::string(name)](std::exception_ptr e) {
                     if (e) log->Printf("[会话] %s任务异常结束: %s", name, loggable(describe(e)));
                     done->try_send(boost::system::error_code{});
                   });
  }

  asio::awaitable<void> Finish() {
    stop.Cancel();
    conn_->Close();
    for (; running_ > 0; --running_) {
      co_await done_->async_receive(asio::as_tuple(asio::use_awaitable));
    }
  }

  // Raised when the session ends: the tasks give up whatever they wait for.
  Cancellation stop;

 private:
  ChannelPtr conn_;
  Logger* log_;
  std::shared_ptr<DoneChannel> done_;
  int running_ = 0;
};

// Reads a frame's record outside any coroutine frame; nothing when it does not read.
template <class T>
std::optional<T> readRecord(const proto::Envelope& env) {
  auto r = proto::ReadData<T>(env);
  if (!r) return std::nullopt;
  return std::move(*r);
}

// The only reader of the connection.
asio::awaitable<void> readerTask(ChannelPtr c, std::shared_ptr<SessionQueue> q, Cancellation stop,
                                 LogLimiter* peerLog) {
  for (;;) {
    Result<std::string> msg = co_await c->Read();
    if (!msg) {
      MutexLock l(q->mu);
      q->readError = msg.error().message();
      q->wake.Notify();
      co_return;
    }
    Result<proto::Envelope> env = proto::Decode(*msg);
    if (!env) {
      peerLog->Printf("server", "[会话] 无法解析的帧: %s", loggable(env.error().message()));
      continue;
    }
    // Waits while the queue is full; gives up when the session ends.
    for (;;) {
      if (stop.Cancelled()) co_return;
      {
        MutexLock l(q->mu);
        if (q->frames.size() < kFrameQueue) {
          q->frames.push_back(std::move(*env));
          q->wake.Notify();
          break;
        }
      }
      co_await (q->room.Wait() || stop.Wait());
    }
  }
}

// Raises the tick every `tick`, on a fixed schedule; a tick not yet taken absorbs the next.
// A tick that finds the one before it still untaken means the loop is held up (a write of
// it waits behind a large frame on a stalled link, for example): `onStalled` runs then, on
// the ticker's own strand.
asio::awaitable<void> tickerTask(std::shared_ptr<SessionQueue> q, Cancellation stop, Duration tick,
                                 std::function<void()> onStalled) {
  const auto step = std::chrono::duration_cast<std::chrono::steady_clock::duration>(tick);
  auto next = std::chrono::steady_clock::now() + step;
  for (;;) {
    const bool slept = co_await SleepFor(stop, next - std::chrono::steady_clock::now());
    if (!slept) co_return;
    const auto now = std::chrono::steady_clock::now();
    next = std::max(next + step, now + step / 2);
    bool untaken;
    {
      MutexLock l(q->mu);
      untaken = q->tick;
      q->tick = true;
      q->wake.Notify();
    }
    if (untaken) onStalled();
  }
}

}  // namespace

asio::awaitable<Result<void>> Agent::sendFrame(Result<std::string> frame, Lane lane) {
  if (!frame) co_return Fail(frame.error());
  ChannelPtr c;
  {
    MutexLock l(mu);
    c = conn;
  }
  if (!c) co_return Fail(ErrNoChannel);
  co_return co_await c->Write(std::move(*frame), opts_.timings.writeTimeout, lane);
}

asio::awaitable<std::string> Agent::runSession(const Cancellation& ctx, ChannelPtr c,
                                               SystemTime dialStart) {
  {
    MutexLock l(mu);
    conn = c;
    session.clear();
    dialAt = dialStart;
    hbSent.emplace();
  }
  auto q = std::make_shared<SessionQueue>(asio::make_strand(ioc_));
  SessionTasks tasks(asio::make_strand(ioc_), c, log);
  // Cancellation closes the connection at once, so that every read and write pending on
  // it ends, wherever the session loop is waiting.
  Cancellation::Registration onCancel = ctx.OnCancel([c] { c->Close(); });
  tasks.Spawn(asio::make_strand(ioc_), readerTask(c, q, tasks.stop, &peerLog), "读取");
  // While the session loop is held up, a lapsed lease closes the connection from the
  // ticker: the loop may wait for a heartbeat or a reply to get behind a large frame on a
  // stalled link, and the close ends that write, so the loop takes the tick and ends the
  // session "lease_lost" within two ticks of the lease instead of at the write's deadline.
  auto closeOnLapsedLease = [this, c] {
    bool lapsed = false;
    try {
      MutexLock l(mu);
      lapsed = !session.empty() && leaseUntil != SystemTime{} && now() > leaseUntil;
    } catch (...) {
      // A clock that fails here fails the session loop's own check as well.
    }
    if (lapsed) c->Close();
  };
  tasks.Spawn(asio::make_strand(ioc_),
              tickerTask(q, tasks.stop, opts_.timings.tick, std::move(closeOnLapsedLease)), "计时");

  std::string reason;
  std::exception_ptr failure;
  try {
    reason = co_await sessionLoop(ctx, *q);
  } catch (...) {
    failure = std::current_exception();
  }
  // Ending: the ticker and the reader stop before the state is cleared, so no frame of
  // this connection is handled afterwards.
  onCancel.Reset();
  co_await tasks.Finish();
  if (failure) {
    const std::string what = describe(failure);
    log->Printf("[会话] 会话循环异常结束: %s", loggable(what));
    reason = "error: " + what;
  }
  {
    MutexLock l(mu);
    conn.reset();
    session.clear();
    leaseUntil = SystemTime{};
    hbSent.reset();
    evInflight.clear();
  }
  c->Close();
  markStatus();
  co_return reason;
}

asio::awaitable<std::string> Agent::sessionLoop(const Cancellation& ctx, SessionQueue& q) {
  // The loop waits on its own signal alone, which a cancellation raises as a frame would:
  // a `||` with ctx.Wait() would cost every frame two more channels, a parallel group and
  // the loser's cancellation (an exception) before the frame is looked at.
  const Cancellation::Registration onCancel = ctx.OnCancel([&q] { q.wake.Notify(); });
  int64_t seq = 0;
  std::optional<SystemTime> lastHeartbeat;
  for (;;) {
    if (ctx.Cancelled()) co_return "shutdown";
    bool tick = false;
    std::optional<proto::Envelope> frame;
    std::optional<std::string> readError;
    {
      MutexLock l(q.mu);
      if (q.tick) {
        tick = true;
        q.tick = false;
      } else if (!q.frames.empty()) {
        frame = std::move(q.frames.front());
        q.frames.pop_front();
        q.room.Notify();
      } else if (q.readError) {
        readError = q.readError;
      }
    }
    if (frame) {
      std::optional<std::string> end = co_await handleFrame(std::move(*frame));
      if (ctx.Cancelled()) co_return "shutdown";
      if (end) co_return std::move(*end);
      continue;
    }
    if (readError) co_return "read: " + *readError;
    if (!tick) {
      co_await q.wake.Wait();
      continue;
    }
    // A tick: the lease and the heartbeat, once the welcome has named the session.
    SystemTime lease;
    Duration interval;
    bool established;
    {
      MutexLock l(mu);
      lease = leaseUntil;
      interval = heartbeat;
      established = !session.empty();
    }
    if (!established) continue;
    if (lease != SystemTime{} && now() > lease) co_return "lease_lost";
    if (lastHeartbeat && now() - *lastHeartbeat < interval) continue;
    const SystemTime t = now();
    ++seq;
    co_await sendHeartbeat(seq);
    lastHeartbeat = t;
  }
}

asio::awaitable<void> Agent::sendHeartbeat(int64_t seq) {
  proto::Heartbeat hb;
  hb.Seq = seq;
  {
    MutexLock l(mu);
    if (hbSent) (*hbSent)[seq] = now();
    hb.QueuedEvents = queueCount;
    hb.Suspended = suspended.has_value();
    hb.ConfigVersion = config ? config->ConfigVersion : 0;
    for (const auto& [id, s] : statuses) hb.Devices.push_back(s);
  }
  co_await send(proto::kTypeHeartbeat, hb);  // a failed write is noticed by the reader
}

void Agent::renewLease(int64_t seq, int64_t leaseSec) {
  if (leaseUntil == SystemTime{} || !(now() < leaseUntil)) {
    // A lapsed lease is not renewed; the next tick ends the session.
    hbSent.reset();
    return;
  }
  if (!hbSent) return;
  auto it = hbSent->find(seq);
  if (it == hbSent->end()) return;
  const SystemTime sentAt = it->second;
  hbSent->erase(hbSent->begin(), std::next(it));
  leaseUntil = sentAt + std::chrono::duration_cast<SystemTime::duration>(seconds(leaseSec));
}

asio::awaitable<std::optional<std::string>> Agent::onWelcome(proto::Envelope env) {
  std::optional<proto::Welcome> read = readRecord<proto::Welcome>(env);
  if (!read) co_return std::string("bad welcome");
  const proto::Welcome w = std::move(*read);
  if (w.ProtocolVersion != 1) co_return std::string("protocol mismatch");
  const SystemTime t = now();
  std::string sid;
  Duration offset;
  proto::Hello hello;
  {
    MutexLock l(mu);
    session = w.SessionID;
    // A server clock more than a century away from ours is taken as a century away.
    const int64_t localMs = UnixMillis(t), century = kCenturySeconds * 1000;
    clockOffset =
        FromUnixMillis(std::clamp(w.ServerTime, localMs - century, localMs + century)) - t;
    if (w.HeartbeatSec > 0) heartbeat = seconds(w.HeartbeatSec);
    leaseUntil = dialAt + std::chrono::duration_cast<SystemTime::duration>(seconds(w.LeaseSec));
    hello.ConfigVersion = config ? config->ConfigVersion : 0;
    hello.QueuedEvents = queueCount;
    sid = session;
    offset = clockOffset;
  }
  log->Printf("[会话] 已建立 session=%s 时钟偏差=%v", loggable(sid), offset);
  markStatus();
  hello.AgentVersion = std::string(kAgentVersion);
  hello.Platform = platform;
  hello.LanIP = advertiseIP();
  hello.EventListen = eventListenAddr();
  co_await send(proto::kTypeHello, hello);  // a send error is ignored
  co_return std::nullopt;
}

asio::awaitable<std::optional<std::string>> Agent::handleFrame(proto::Envelope env) {
  const std::string& type = env.Type;
  if (type == proto::kTypeWelcome) {
    std::optional<std::string> end = co_await onWelcome(std::move(env));
    co_return end;
  }
  if (type == proto::kTypeHeartbeatAck) {
    if (auto ack = readRecord<proto::HeartbeatAck>(env)) {
      MutexLock l(mu);
      renewLease(ack->Seq, ack->LeaseSec);
    }
  } else if (type == proto::kTypeConfig) {
    if (auto c = readRecord<proto::Config>(env)) co_await applyConfig(std::move(*c));
  } else if (type == proto::kTypeRotateCredential) {
    proto::RotateCredential r;
    if (proto::ReadData(env, r)) {
      const bool rotated = co_await rotateCredential(std::move(r.Token), r.CredVersion, r.NotAfter);
      if (rotated) co_return std::string("credential_rotated");
    }
  } else if (type == proto::kTypeHTTPRequest) {
    if (auto req = readRecord<proto::HTTPRequest>(env)) co_await enqueueRequest(std::move(*req));
  } else if (type == proto::kTypeEventAck) {
    if (auto ack = readRecord<proto::EventAck>(env)) {
      co_await onEventAck(std::move(ack->EventID), std::move(ack->Status), std::move(ack->Reason));
    }
  } else if (type == proto::kTypeClose) {
    // An unreadable close still ends the session, with an empty reason.
    const proto::Close c = readRecord<proto::Close>(env).value_or(proto::Close{});
    if (c.Reason == "revoked" || c.Reason == "reactivated") {
      std::string why = "server: " + c.Reason;
      co_await suspend(std::move(why));
    }
    co_return "server closed: " + c.Reason;
  }
  co_return std::nullopt;
}

}  // namespace edge::agent
