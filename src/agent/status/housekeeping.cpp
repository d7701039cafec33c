// The housekeeping loop: once a minute the settled journal entries older than an hour
// and the queued events older than the retention period leave the state database, and
// the pages they held go back to the file system; the write-ahead log is copied back
// into the file while the store is idle.
#include "agent/status/housekeeping.h"

#include <algorithm>
#include <ctime>

#include "agent/agent.h"
#include "base/ticker.h"
#include "store/store.h"

namespace edge::agent {

namespace asio = boost::asio;

SystemTime MoveBackDays(SystemTime t, int64_t days) {
  using namespace std::chrono;
  // Far enough back that no event can be older; also keeps the arithmetic in range.
  constexpr int64_t kMaxDays = 100 * 366;
  if (days > kMaxDays) return SystemTime::min();
  const auto whole = floor<std::chrono::seconds>(t);
  const auto frac = t - whole;
  const std::time_t tt = system_clock::to_time_t(time_point_cast<system_clock::duration>(whole));
  std::tm tm{};
#ifdef _WIN32
  const bool ok = localtime_s(&tm, &tt) == 0;
#else
  const bool ok = localtime_r(&tt, &tm) != nullptr;
#endif
  if (ok) {
    tm.tm_mday -= static_cast<int>(days);
    tm.tm_isdst = -1;  // whatever holds on the earlier date
    const std::time_t back = std::mktime(&tm);
    if (back != static_cast<std::time_t>(-1)) return system_clock::from_time_t(back) + frac;
  }
  return t - days * hours(24);
}

asio::awaitable<void> Agent::housekeepingLoop() {
  Ticker ticker(opts_.timings.housekeepingPeriod);
  for (;;) {
    if (!co_await SleepFor(runCtx, ticker.untilNext())) co_return;
    ticker.taken();
    co_await housekeep();
    peerLog.Sweep();  // the count of a flood of remote-caused lines that has stopped
    if (opts_.onHousekeepingPass) opts_.onHousekeepingPass();
  }
}

asio::awaitable<void> Agent::housekeep() {
  // Settled journal entries leave an hour after their last change; "executing" ones
  // never do. A failure is retried at the next pass.
  const SystemTime journalCut =
      now() - std::chrono::duration_cast<SystemTime::duration>(opts_.timings.journalRetention);
  co_await onStoreBulk([&] { return st.PruneExec(journalCut); });

  // Event ages count on the server-aligned clock that stamped received_at at intake and,
  // for events that keep it, on the local clock's receive time as well: an event goes
  // only when both say it is old, so an offset learnt after it was stamped (a PC clock
  // days off, the link down at start) cannot age it.
  const int64_t days = std::max<int64_t>(1, cfg.EventRetentionDays);
  const SystemTime eventCut = MoveBackDays(serverNow(), days);
  const SystemTime localCut = MoveBackDays(now(), days);
  int64_t removed = 0;
  for (;;) {
    auto pruned =
        co_await onStoreBulk([&] { return st.PruneEvents(eventCut, localCut, kPruneBatch); });
    if (!pruned) break;  // counts as nothing removed; the next pass tries again
    removed += *pruned;
    if (*pruned < kPruneBatch) break;
    if (!co_await SleepFor(runCtx, opts_.timings.vacuumPause)) break;
  }
  if (removed > 0) {
    log->Printf("[事件] %d 条超过保留期 %d 天,已丢弃", removed, days);
    co_await refreshQueueStats();
  }
  co_await reclaimSpace(removed > 0);
  // The write-ahead log is copied back while nothing waits for the store, so that a
  // commit seldom reaches the size at which the copy would run inside it (and make that
  // device wait for it). A failure is retried at the next pass.
  if (st.Waiting(store::Lane::kBulk) == 0 && st.Waiting(store::Lane::kUrgent) == 0) {
    co_await onStoreBulk([this] { return st.Checkpoint(); });
  }
}

asio::awaitable<void> Agent::reclaimSpace(bool pruned) {
  auto space = co_await onStore([this] { return st.Space(); });
  if (!space || !space->Reclaimable || space->FreePages <= 0) co_return;
  const bool large = space->FreePages * kReclaimShare >= space->Pages &&
                     space->FreePages * space->PageSize >= kReclaimMinBytes;
  if (!pruned && !large) co_return;
  // Small steps, each its own short transaction with a pause after it, so intake and
  // acknowledgements are never held up for long.
  int64_t left = space->FreePages;
  while (left > 0) {
    auto step = co_await onStoreBulk([this] { return st.IncrementalVacuumStep(kVacuumStepPages); });
    if (!step || *step >= left) break;  // an error, or no progress: the next pass retries
    left = *step;
    if (left > 0 && !co_await SleepFor(runCtx, opts_.timings.vacuumPause)) co_return;
  }
  // The file shrinks when the log is copied back into it.
  co_await onStoreBulk([this] { return st.Checkpoint(); });
}

}  // namespace edge::agent
