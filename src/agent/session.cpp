// The session: the reader task, the session loop with its 1-second tick, heartbeats and
// the lease, the dispatch of incoming frames, and the one way to write a frame.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <variant>

#include "agent/agent.h"

namespace edge::agent {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

// What the reader and the ticker hand to the session loop, in arrival order.
struct SessionItem {
  enum Kind { kFrame, kReadError, kTick } kind = kTick;
  proto::Envelope env;
  std::string error;
};

using ItemChannel =
    asio::experimental::concurrent_channel<void(boost::system::error_code, SessionItem)>;
using DoneChannel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// Puts an item on the queue, waiting while it is full; false when the session stopped.
asio::awaitable<bool> put(ItemChannel& ch, const Cancellation& stop, SessionItem item) {
  // Checked first because the wait below runs both sides: with room in the queue, an item could
  // still go in after the stop.
  if (stop.Cancelled()) co_return false;
  auto r =
      co_await (ch.async_send(boost::system::error_code{}, std::move(item), asio::use_awaitable) ||
                stop.Wait());
  co_return r.index() == 0;
}

// Reads a frame's record outside any coroutine frame; nothing when it does not read.
template <class T>
std::optional<T> readRecord(const proto::Envelope& env) {
  auto r = proto::ReadData<T>(env);
  if (!r) return std::nullopt;
  return std::move(*r);
}

}  // namespace

asio::awaitable<Result<void>> Agent::sendFrame(Result<std::string> frame) {
  if (!frame) co_return Fail(frame.error());
  ChannelPtr c;
  {
    std::lock_guard l(mu);
    // The shared pointer is copied under `mu`, so the channel object outlives a session that ends
    // while this write still waits its turn.
    c = conn;
  }
  if (!c) co_return Fail(ErrNoChannel);
  // The guard lives until the coroutine returns, so it is held across the whole write and frames
  // from different tasks go out one after another.
  auto guard = co_await wmu.Lock();
  co_return co_await c->Write(std::move(*frame), opts_.timings.writeTimeout);
}

// Runs one connection from the open channel to its end and returns the reason it ended. State
// shared with other tasks is set up under `mu` first and cleared under `mu` last.
asio::awaitable<std::string> Agent::runSession(const Cancellation& ctx, ChannelPtr c,
                                               SystemTime dialStart) {
  {
    std::lock_guard l(mu);
    conn = c;
    session.clear();
    dialAt = dialStart;
    hbSent.emplace();
  }
  // The queue is bounded: while the loop is busy and the queue is full, the reader waits in `put`
  // and reads nothing more from the connection.
  auto items = std::make_shared<ItemChannel>(asio::make_strand(ioc_), kFrameQueue);
  // Room for one message lets the completion handler leave its signal before anyone waits for it;
  // with no room, try_send would fail and the wait at the end would hang.
  auto readerDone = std::make_shared<DoneChannel>(asio::make_strand(ioc_), 1);
  auto tickerDone = std::make_shared<DoneChannel>(asio::make_strand(ioc_), 1);
  Cancellation stop;

  // The reader: the only reader of the connection.
  asio::co_spawn(
      asio::make_strand(ioc_),
      [this, c, items, stop]() -> asio::awaitable<void> {
        for (;;) {
          Result<std::string> msg = co_await c->Read();
          SessionItem item;
          if (!msg) {
            item.kind = SessionItem::kReadError;
            item.error = msg.error().message();
            // The error takes the same queue as the frames, so frames that arrived before the
            // break are still handled first.
            co_await put(*items, stop, std::move(item));
            co_return;
          }
          Result<proto::Envelope> env = proto::Decode(*msg);
          if (!env) {
            log->Printf("[会话] 无法解析的帧: %v", env.error());
            continue;
          }
          item.kind = SessionItem::kFrame;
          item.env = std::move(*env);
          const bool queued = co_await put(*items, stop, std::move(item));
          if (!queued) co_return;
        }
      },
      [readerDone](std::exception_ptr) { readerDone->try_send(boost::system::error_code{}); });

  // The ticker.
  asio::co_spawn(
      asio::make_strand(ioc_),
      [items, stop, tick = opts_.timings.tick]() -> asio::awaitable<void> {
        for (;;) {
          const bool slept = co_await SleepFor(stop, tick);
          if (!slept) co_return;
          SessionItem item;
          // The next sleep starts only after this tick is queued, so a busy loop finds at most one
          // tick waiting to get in, not a pile of them.
          const bool queued = co_await put(*items, stop, std::move(item));
          if (!queued) co_return;
        }
      },
      [tickerDone](std::exception_ptr) { tickerDone->try_send(boost::system::error_code{}); });

  int64_t seq = 0;
  std::optional<SystemTime> lastHeartbeat;
  std::string reason;
  SessionItem it;
  for (;;) {
    std::variant<SessionItem, std::monostate> next =
        co_await (items->async_receive(asio::use_awaitable) || ctx.Wait());
    if (next.index() == 1) {
      reason = "shutdown";
      break;
    }
    it = std::move(std::get<0>(next));
    if (it.kind == SessionItem::kReadError) {
      reason = "read: " + it.error;
      break;
    }
    if (it.kind == SessionItem::kFrame) {
      // Awaited to its end before the next item is taken: frames are handled one at a time, and a
      // slow handler also delays the lease check and the heartbeat.
      std::optional<std::string> end = co_await handleFrame(std::move(it.env));
      if (end) {
        reason = std::move(*end);
        break;
      }
      continue;
    }
    // A tick: the lease and the heartbeat, once the welcome has named the session.
    SystemTime lease;
    Duration interval;
    bool established;
    {
      std::lock_guard l(mu);
      lease = leaseUntil;
      interval = heartbeat;
      established = !session.empty();
    }
    if (!established) continue;
    if (lease != SystemTime{} && now() > lease) {
      reason = "lease_lost";
      break;
    }
    // The first tick after the welcome sends at once. Later ones round up to a tick: with a 1 s
    // tick and a 10 s interval, a heartbeat sent at 3 s is followed by one on the first tick at or
    // after 13 s.
    if (lastHeartbeat && now() - *lastHeartbeat < interval) continue;
    // Taken before the send, so the time spent writing does not stretch the interval.
    const SystemTime t = now();
    ++seq;
    co_await sendHeartbeat(seq);
    lastHeartbeat = t;
  }

  // Ending: the ticker and the reader stop before the state is cleared, so no frame of
  // this connection is handled afterwards.
  stop.Cancel();
  // The reader's Read does not watch `stop`; closing the connection is what makes it fail. With
  // `stop` cancelled beforehand, the reader's last `put` returns at once instead of waiting on a
  // queue nobody empties.
  c->Close();
  co_await tickerDone->async_receive(asio::use_awaitable);
  co_await readerDone->async_receive(asio::use_awaitable);
  {
    std::lock_guard l(mu);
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

asio::awaitable<void> Agent::sendHeartbeat(int64_t seq) {
  proto::Heartbeat hb;
  hb.Seq = seq;
  {
    std::lock_guard l(mu);
    // The time is noted before the write, since a renewed lease is counted from it.
    if (hbSent) (*hbSent)[seq] = now();
    hb.QueuedEvents = queueCount;
    hb.Suspended = suspended.has_value();
    hb.ConfigVersion = config ? config->ConfigVersion : 0;
    for (const auto& [id, s] : statuses) hb.Devices.push_back(s);
  }
  co_await send(proto::kTypeHeartbeat, hb);  // a failed write is noticed by the reader
}

// The caller holds `mu`. The lease runs from when the heartbeat was sent, not from when its ack
// came: sent at 100 s, acked at 102 s with 30 s of lease, it ends at 130 s.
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
  // Drops this heartbeat and those before it, so a repeated or late ack finds no entry and cannot
  // move the lease back.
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
    std::lock_guard l(mu);
    session = w.SessionID;
    // Server time minus local time, to be added to a local time: server 12:00:05 against local
    // 12:00:02 gives +3 s.
    clockOffset = FromUnixMillis(w.ServerTime) - t;
    if (w.HeartbeatSec > 0) heartbeat = seconds(w.HeartbeatSec);
    // Counted from the start of the dial, so time spent connecting uses up lease: a dial begun at
    // 10:00:00 with 30 s ends at 10:00:30, even if the welcome came at 10:00:04.
    leaseUntil = dialAt + std::chrono::duration_cast<SystemTime::duration>(seconds(w.LeaseSec));
    hello.ConfigVersion = config ? config->ConfigVersion : 0;
    hello.QueuedEvents = queueCount;
    sid = session;
    offset = clockOffset;
  }
  log->Printf("[会话] 已建立 session=%s 时钟偏差=%v", sid, offset);
  markStatus();
  hello.AgentVersion = std::string(kAgentVersion);
  hello.Platform = platform;
  hello.LanIP = advertiseIP();
  hello.EventListen = eventListenAddr();
  co_await send(proto::kTypeHello, hello);  // a send error is ignored
  co_return std::nullopt;
}

asio::awaitable<std::optional<std::string>> Agent::handleFrame(proto::Envelope env) {
  // A reference into `env`: the welcome branch moves `env` away, so it has to return without
  // looking at `type` again.
  const std::string& type = env.Type;
  if (type == proto::kTypeWelcome) {
    std::optional<std::string> end = co_await onWelcome(std::move(env));
    co_return end;
  }
  if (type == proto::kTypeHeartbeatAck) {
    // Unlike a welcome, an ack that cannot be read is skipped and the session goes on.
    if (auto ack = readRecord<proto::HeartbeatAck>(env)) {
      std::lock_guard l(mu);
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
    // Returns once the request is queued, so the device call does not hold up this loop; only the
    // refusal for a full queue is sent from here.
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
  // Frames of an unknown type also end up here and are ignored.
  co_return std::nullopt;
}

}  // namespace edge::agent
