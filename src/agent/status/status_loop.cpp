// The status file kept current: the status loop, the snapshot it writes, and the queue
// figures kept in line with the store.
#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "agent/agent.h"
#include "agent/status/status_file.h"
#include "base/ticker.h"
#include "store/store.h"

namespace edge::agent {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

asio::awaitable<void> Agent::statusLoop() {
  const Timings& t = opts_.timings;
  Ticker ticker(t.statusPeriod);
  for (;;) {
    co_await writeStatus();
    {
      MutexLock l(mu);
      activity.MaybeSummary(queueCount, queueBytes);  // hourly, while anything happened
    }
    auto woke = co_await (SleepFor(runCtx, ticker.untilNext()) || statusDirty.Wait());
    if (woke.index() == 0) {
      if (!std::get<0>(woke)) co_return;  // cancelled; no final write
      ticker.taken();
      continue;
    }
    // A change was announced: wait a moment so that a burst of them makes one write. A
    // signal during this wait stays pending and makes exactly one more write after it.
    if (!co_await SleepFor(runCtx, t.statusCoalesce)) co_return;
  }
}

asio::awaitable<void> Agent::writeStatus() {
  StatusSnapshot s;
  {
    MutexLock l(mu);
    s.UpdatedAt = RFC3339(now());
    s.Version = std::string(kAgentVersion);
    s.Platform = platform;
    s.Connected = conn != nullptr;
    s.Session = session;
    s.Suspended = suspended;
    s.QueuedEvents = queueCount;
    s.QueueBytes = queueBytes;
    if (config) {
      s.ConfigVersion = config->ConfigVersion;
      s.State = config->State;
      s.DeviceCount = static_cast<int64_t>(config->Devices.size());
    }
    if (!statuses.empty()) {
      s.Devices.emplace();
      s.Devices->reserve(statuses.size());
      for (const auto& [id, ds] : statuses) s.Devices->push_back(ds);
    }
    s.PendingRequests.reserve(pending.size());
    for (const auto& [id, p] : pending) s.PendingRequests.push_back(p);
  }
  std::sort(
      s.PendingRequests.begin(), s.PendingRequests.end(),
      [](const PendingRequest& a, const PendingRequest& b) { return a.QueuedAt < b.QueuedAt; });
  s.EventListen = eventListenAddr();
  const std::string path = StatusPath(cfg.DataDir);
  // The orphan count and the file write touch the disk: off the network threads.
  co_await onStore([&] {
    auto creds = st.Credentials();
    const std::string key = creds && *creds ? (*creds)->AgentKey : std::string();
    auto orphans = st.OrphanEvents(key);
    s.OrphanEvents = orphans ? *orphans : 0;
    writeJSONFile(path, s);
    return 0;
  });
  if (opts_.onStatusWritten) opts_.onStatusWritten();
}

asio::awaitable<void> Agent::refreshQueueStats() {
  auto stats = co_await onStore([this] { return st.EventStats(); });
  if (!stats) co_return;
  {
    MutexLock l(mu);
    queueCount = stats->Count;
    queueBytes = stats->Bytes;
  }
  markStatus();
}

}  // namespace edge::agent
