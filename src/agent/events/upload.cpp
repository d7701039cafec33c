// The uploader: queued events of the current agent key go to the server as "event"
// frames, at most eight unacknowledged at a time, each sent again after a minute without
// acknowledgement; an event leaves the queue only when the server settles it.
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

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
  SystemTime retryAt;
  {
    MutexLock l(mu);
    const bool allowed =
        conn && !session.empty() && !suspended && config && config->State == proto::kStateActive;
    if (!allowed) co_return;
    retryAt = evRetryAt;
  }
  if (now() < retryAt) co_return;
  // The agent key and the oldest events of that key, in one trip to the store. Only
  // this key's events: those of an earlier enrollment are never uploaded. Reading up to
  // sixteen bodies is bulk work: it must not hold a thread of the urgent lane, nor wait
  // for a bulk thread behind the intakes.
  auto events = co_await onStoreUpload([this]() -> Result<std::vector<store::QueuedEvent>> {
    const std::string key = storedAgentKey();
    if (key.empty()) return std::vector<store::QueuedEvent>{};
    return st.PeekEvents(key, kUploadBatch);
  });
  if (!events) co_return;
  const SystemTime passTime = now();
  const auto resend = std::chrono::duration_cast<SystemTime::duration>(opts_.timings.eventResend);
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
  }
}

asio::awaitable<void> Agent::onEventAck(std::string eventID, std::string status,
                                        std::string reason) {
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
  // The deletion and, when the event was there, the counters read after it, in one trip
  // to the store (the figures are refreshed as refreshQueueStats would).
  struct Deleted {
    bool found = false;
    std::optional<store::QueueStats> stats;
  };
  Deleted d = co_await onStore([this, &eventID] {
    Deleted out;
    auto found = st.DeleteEventByID(eventID);
    out.found = found && *found;
    if (out.found) {
      if (auto s = st.EventStats()) out.stats = *s;
    }
    return out;
  });
  {
    // Removed from the window only once deleted, so that a pass running meanwhile does
    // not send the event again.
    MutexLock l(mu);
    evInflight.erase(eventID);
    if (d.stats) {
      queueCount = d.stats->Count;
      queueBytes = d.stats->Bytes;
    }
  }
  if (d.stats) markStatus();
  signalEvents();
}

}  // namespace edge::agent
