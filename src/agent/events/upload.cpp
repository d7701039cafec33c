// The uploader: queued events of the current agent key go to the server as "event"
// frames, at most eight unacknowledged at a time, each sent again after a minute without
// acknowledgement; an event leaves the queue only when the server settles it.
//
// A frame once started cannot be interrupted, and heartbeats wait behind it. So no frame
// is started that the uplink, at the write rate the channel measured, cannot carry well
// inside the lease (and the write deadline): such an event goes without its pictures
// when it has any, or waits behind the rest and is tried again later, each time after a
// longer pause. An event whose transfer was under way when a session ended is held back
// the same way, so that it cannot end every session in turn.
#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <set>

#include "agent/agent.h"
#include "agent/events/intake.h"
#include "proto/frame.h"
#include "store/store.h"

namespace edge::agent {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

// Events read from the queue per pass, and the most left unacknowledged.
constexpr int64_t kUploadBatch = 16;
constexpr size_t kUploadWindow = 8;
// Acknowledgements waiting for their deletion, at most.
constexpr size_t kAckBatch = 256;
// A frame may take at most this share of the time left on the lease (and of the write
// deadline) at the measured rate.
constexpr int kUplinkShare = 3;
// Frames from this size on count as large: when the session ends before such an event
// is acknowledged, its transfer may have held the uplink until the lease lapsed.
constexpr size_t kLargeFrame = 512 * 1024;
// Events held back at most; beyond, the one due soonest is forgotten.
constexpr size_t kDeferredMax = 256;

// What the uploader does with one event's frame.
struct UplinkPlan {
  enum Kind { kSend, kStripped, kDefer };
  Kind kind = kSend;
  Result<std::string> frame = std::string();
  Duration need{0};  // the frame's time at the measured rate (0: not known)
};

Duration transferTime(size_t bytes, double rate) {
  if (rate <= 0) return Duration(0);
  return std::chrono::duration_cast<Duration>(
      std::chrono::duration<double>(static_cast<double>(bytes) / rate));
}

// The frame of the event as it goes out, at `rate` bytes/s (0: not known) within
// `budget`. A frame that would take longer goes without its pictures when the body has
// any and that is short enough, else it is deferred. An event that was being sent when
// a session ended goes without its pictures where it can, whatever the rate.
UplinkPlan planUpload(const proto::Event& ev, double rate, Duration budget, bool endedSession) {
  UplinkPlan p;
  p.frame = proto::Encode(proto::kTypeEvent, ev);
  if (!p.frame) return p;  // the write reports it
  p.need = transferTime(p.frame->size(), rate);
  const bool tooSlow = rate > 0 && p.need > budget;
  if (!tooSlow && !endedSession) return p;
  if (std::optional<std::string> body = stripImages(ev.ContentType, ev.Body)) {
    proto::Event light = ev;
    light.Body = Bytes(std::move(*body));
    Result<std::string> frame = proto::Encode(proto::kTypeEvent, light);
    const Duration need = frame ? transferTime(frame->size(), rate) : Duration(0);
    if (frame && frame->size() < p.frame->size() && !(rate > 0 && need > budget)) {
      p.kind = UplinkPlan::kStripped;
      p.frame = std::move(frame);
      p.need = need;
      return p;
    }
  }
  if (tooSlow) p.kind = UplinkPlan::kDefer;
  return p;
}

}  // namespace

// Holds the event back: behind the rest until its pause ends, each hold twice as long.
void Agent::deferEvent(const std::string& id, bool endedSession) {
  auto it = evDeferred.find(id);
  if (it == evDeferred.end()) {
    if (evDeferred.size() >= kDeferredMax) {
      auto soonest = std::min_element(evDeferred.begin(), evDeferred.end(), [](auto& a, auto& b) {
        return a.second.until < b.second.until;
      });
      evDeferred.erase(soonest);
    }
    it = evDeferred.emplace(id, DeferredEvent{}).first;
  }
  DeferredEvent& d = it->second;
  d.pause = d.pause == Duration(0) ? opts_.timings.eventDeferFirst
                                   : std::min(d.pause * 2, opts_.timings.eventDeferCap);
  d.until = now() + std::chrono::duration_cast<SystemTime::duration>(d.pause);
  d.endedSession = d.endedSession || endedSession;
}

asio::awaitable<void> Agent::uploaderLoop() {
  using Steady = std::chrono::steady_clock;
  const auto tick = std::chrono::duration_cast<Steady::duration>(opts_.timings.uploadTick);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  Steady::time_point next = Steady::now() + tick;
  while (!runCtx.Cancelled()) {
    timer.expires_at(next);
    auto woke =
        co_await (timer.async_wait(asio::use_awaitable) || eventSignal.Wait() || runCtx.Wait());
    if (woke.index() == 2 || runCtx.Cancelled()) break;
    if (woke.index() == 0) {
      // A ticker: ticks missed during a long pass are not made up, beyond one.
      next += tick;
      while (next + tick <= Steady::now()) next += tick;
    }
    co_await uploadOnce();
  }
}

asio::awaitable<void> Agent::uploadOnce() {
  const SystemTime passTime = now();
  const auto resend = std::chrono::duration_cast<SystemTime::duration>(opts_.timings.eventResend);
  // The events in flight that are not due for sending again, and those held back until
  // their pause ends, are passed over by the read (never decoded again); the read takes
  // only as many as can be sent now. With the window full and nothing due, there is
  // nothing to read.
  std::set<std::string> passOver;
  int64_t want = 0;
  SystemTime lease;
  ChannelPtr c;
  std::string sid;
  {
    MutexLock l(mu);
    const bool allowed =
        conn && !session.empty() && !suspended && config && config->State == proto::kStateActive;
    if (!allowed || passTime < evRetryAt) co_return;
    c = conn;
    sid = session;
    lease = leaseUntil;
    // Large events that went out in a session that has ended before their acknowledgement
    // came: their transfer may be what ended it.
    for (auto it = evLargeSent.begin(); it != evLargeSent.end();) {
      if (it->second == sid) {
        ++it;
        continue;
      }
      deferEvent(it->first, true);
      it = evLargeSent.erase(it);
    }
    for (const auto& [id, sentAt] : evInflight) {
      if (passTime - sentAt < resend) passOver.insert(id);
    }
    const size_t due = evInflight.size() - passOver.size();
    // Settled, with the deletion under way.
    passOver.insert(evDeleting.begin(), evDeleting.end());
    const size_t room = kUploadWindow - std::min(kUploadWindow, evInflight.size());
    want = std::min<int64_t>(kUploadBatch, static_cast<int64_t>(room + due));
    // Held back: the others go first.
    for (const auto& [id, d] : evDeferred) {
      if (passTime < d.until) passOver.insert(id);
    }
  }
  if (want == 0) co_return;
  // The agent key and the oldest events of that key, in one trip to the store. Only
  // this key's events: those of an earlier enrollment are never uploaded. Reading
  // bodies is bulk work: it must not hold a thread of the urgent lane, nor wait for a
  // bulk thread behind the intakes.
  auto events =
      co_await onStoreUpload([this, want, &passOver]() -> Result<std::vector<store::QueuedEvent>> {
        const std::string key = storedAgentKey();
        if (key.empty()) return std::vector<store::QueuedEvent>{};
        return st.PeekEvents(key, want, passOver);
      });
  if (!events) co_return;
  for (store::QueuedEvent& qe : *events) {
    const std::string id = qe.Event.EventID;
    std::optional<SystemTime> prev;
    {
      MutexLock l(mu);
      // A pause that began during this pass (an acknowledgement not understood) holds
      // from now on; it is read with the window, which the same acknowledgement changed.
      if (passTime < evRetryAt) co_return;
      // Settled after the read: its deletion is under way.
      if (evDeleting.contains(id)) continue;
      if (auto it = evInflight.find(id); it != evInflight.end()) prev = it->second;
      if (prev && passTime - *prev < resend) continue;
      if (!prev && evInflight.size() >= kUploadWindow) co_return;
    }
    // The rate this channel measured, or the last one measured; the time the frame may
    // take: a share of the write deadline and of the lease left.
    double rate = c->WriteRate();
    bool endedSession = false;
    {
      MutexLock l(mu);
      if (rate > 0) {
        uplinkRate = rate;
      } else {
        rate = uplinkRate;
      }
      if (auto it = evDeferred.find(id); it != evDeferred.end())
        endedSession = it->second.endedSession;
    }
    Duration budget = opts_.timings.writeTimeout;
    if (lease != SystemTime{}) budget = std::min(budget, Duration(lease - now()));
    budget /= kUplinkShare;
    const size_t fullSize = proto::detail::EstimateSize(qe.Event);
    UplinkPlan plan = planUpload(qe.Event, rate, budget, endedSession);
    Bytes().swap(qe.Event.Body);
    const int64_t kbps = static_cast<int64_t>(rate / 1024);
    if (plan.kind == UplinkPlan::kDefer) {
      Duration pause;
      {
        MutexLock l(mu);
        deferEvent(id, false);
        pause = evDeferred[id].pause;
      }
      peerLog.Printf("uplink",
                     "[事件] 事件 %s 约 %d KB,按上行约 %d KB/s 需 %v,超过本次可用的 %v,%v 后再试",
                     loggable(id), fullSize / 1024, kbps, plan.need, budget, pause);
      continue;
    }
    if (plan.kind == UplinkPlan::kStripped) {
      peerLog.Printf("uplink", "[事件] 事件 %s 去掉图片后上传(约 %d KB → %d KB,上行约 %d KB/s)",
                     loggable(id), fullSize / 1024, plan.frame->size() / 1024, kbps);
    }
    const size_t frameSize = plan.frame ? plan.frame->size() : 0;
    {
      // Recorded before the write: the acknowledgement may come back before the write
      // returns, and must find the entry to remove.
      MutexLock l(mu);
      evInflight[id] = passTime;
    }
    Result<void> sent = co_await sendFrame(std::move(plan.frame), Lane::kBulk);
    MutexLock l(mu);
    if (const double r = c->WriteRate(); r > 0) uplinkRate = r;
    if (sent) activity.EventUploaded(qe.Event, frameSize);
    if (!sent) {
      if (auto it = evInflight.find(id); it != evInflight.end() && it->second == passTime) {
        if (prev) {
          it->second = *prev;
        } else {
          evInflight.erase(it);
        }
      }
      // The session ended while the frame was being written.
      deferEvent(id, true);
      co_return;
    }
    metrics.eventsUploaded->Inc();
    if (frameSize >= kLargeFrame) {
      if (evLargeSent.size() >= kDeferredMax) evLargeSent.erase(evLargeSent.begin());
      evLargeSent[id] = sid;
    }
  }
}

asio::awaitable<void> Agent::onEventAck(std::string eventID, std::string status,
                                        std::string reason) {
  metrics.eventAcked(status);
  const bool settled = status == proto::kAckAccepted || status == proto::kAckDuplicate ||
                       status == proto::kAckRejected;
  if (!settled) {
    // Not understood: the event stays queued, and every upload waits a while.
    MutexLock l(mu);
    evInflight.erase(eventID);
    evRetryAt =
        now() + std::chrono::duration_cast<SystemTime::duration>(opts_.timings.eventAckPause);
    co_return;
  }
  if (status == proto::kAckRejected) {
    log->Printf("[事件] 服务端拒收 %s: %s", loggable(eventID), loggable(reason));
  }
  activity.EventAcknowledged(eventID, status);
  // Acknowledgements that arrive while a deletion is under way are deleted together in
  // the next one. The batch is bounded: past kAckBatch waiting, the session waits for
  // this one's deletion.
  bool start = false, inline_ = false;
  {
    MutexLock l(mu);
    // Out of the window now, so that the next event goes while this one is deleted; a
    // pass meanwhile passes it over.
    evInflight.erase(eventID);
    evDeleting.insert(eventID);
    if (ackBatch.size() >= kAckBatch) {
      inline_ = true;
    } else {
      ackBatch.push_back(std::move(eventID));
      start = !ackDeleting;
      ackDeleting = ackDeleting || start;
    }
  }
  signalEvents();
  if (start) spawnTask(deleteAcked(), "[事件] 确认删除");
  if (!inline_) co_return;
  // eventID was moved only into a batch with room, and then the function returned above.
  // NOLINTNEXTLINE(bugprone-use-after-move)
  auto d = co_await onStore([this, &eventID] { return st.DeleteEventsByID({eventID}); });
  settleDeleted({eventID}, d);
}

void Agent::settleDeleted(const std::vector<std::string>& ids,
                          const Result<store::DeletedEvents>& d) {
  const bool found = d && std::ranges::find(d->Found, true) != d->Found.end();
  {
    // Passed over by the uploader until deleted, so that a pass meanwhile does not send
    // the event again. The figures are refreshed as refreshQueueStats would.
    MutexLock l(mu);
    for (const auto& id : ids) {
      evDeleting.erase(id);
      evInflight.erase(id);  // sent again by a pass that read it just before it settled
      evDeferred.erase(id);
      evLargeSent.erase(id);
    }
    if (found) {
      queueCount = d->Stats.Count;
      queueBytes = d->Stats.Bytes;
    }
  }
  if (found) markStatus();
  signalEvents();
}

asio::awaitable<void> Agent::deleteAcked() {
  for (;;) {
    std::vector<std::string> ids;
    {
      MutexLock l(mu);
      if (ackBatch.empty()) {
        ackDeleting = false;
        co_return;
      }
      ids.swap(ackBatch);
    }
    auto d = co_await onStore([this, &ids] { return st.DeleteEventsByID(ids); });
    settleDeleted(ids, d);
  }
}

}  // namespace edge::agent
