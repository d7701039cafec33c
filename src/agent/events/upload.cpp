// The uploader: queued events of the current agent key go to the server as "event"
// frames, at most eight unacknowledged at a time, each sent again after a minute without
// acknowledgement; an event leaves the queue only when the server settles it.
#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <set>

#include "agent/agent.h"
#include "agent/events/intake.h"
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

}  // namespace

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
  // The events in flight that are not due for sending again are passed over by the read
  // (never decoded again); the read takes only as many as can be sent now. With the
  // window full and nothing due, there is nothing to read.
  std::set<std::string> inFlight;
  int64_t want = 0;
  {
    MutexLock l(mu);
    const bool allowed =
        conn && !session.empty() && !suspended && config && config->State == proto::kStateActive;
    if (!allowed || passTime < evRetryAt) co_return;
    for (const auto& [id, sentAt] : evInflight) {
      if (passTime - sentAt < resend) inFlight.insert(id);
    }
    const size_t due = evInflight.size() - inFlight.size();
    const size_t room = kUploadWindow - std::min(kUploadWindow, evInflight.size());
    want = std::min<int64_t>(kUploadBatch, static_cast<int64_t>(room + due));
  }
  if (want == 0) co_return;
  // The agent key and the oldest events of that key, in one trip to the store. Only
  // this key's events: those of an earlier enrollment are never uploaded. Reading
  // bodies is bulk work: it must not hold a thread of the urgent lane, nor wait for a
  // bulk thread behind the intakes.
  auto events =
      co_await onStoreUpload([this, want, &inFlight]() -> Result<std::vector<store::QueuedEvent>> {
        const std::string key = storedAgentKey();
        if (key.empty()) return std::vector<store::QueuedEvent>{};
        return st.PeekEvents(key, want, inFlight);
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
      if (auto it = evInflight.find(id); it != evInflight.end()) prev = it->second;
      if (prev && passTime - *prev < resend) continue;
      if (!prev && evInflight.size() >= kUploadWindow) co_return;
      // Recorded before the write: the acknowledgement may come back before the write
      // returns, and must find the entry to remove.
      evInflight[id] = passTime;
    }
    Result<void> sent = co_await sendBulk(proto::kTypeEvent, qe.Event);
    Bytes().swap(qe.Event.Body);
    if (!sent) {
      MutexLock l(mu);
      if (auto it = evInflight.find(id); it != evInflight.end() && it->second == passTime) {
        if (prev) {
          it->second = *prev;
        } else {
          evInflight.erase(it);
        }
      }
      co_return;
    }
    metrics.eventsUploaded->Inc();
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
  // Acknowledgements that arrive while a deletion is under way are deleted together in
  // the next one. The batch is bounded: past kAckBatch waiting, the session waits for
  // this one's deletion.
  bool start = false, inline_ = false;
  {
    MutexLock l(mu);
    if (ackBatch.size() >= kAckBatch) {
      inline_ = true;
    } else {
      ackBatch.push_back(std::move(eventID));
      start = !ackDeleting;
      ackDeleting = ackDeleting || start;
    }
  }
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
    // Removed from the window only once deleted, so that a pass running meanwhile does
    // not send the event again. The figures are refreshed as refreshQueueStats would.
    MutexLock l(mu);
    for (const auto& id : ids) evInflight.erase(id);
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
