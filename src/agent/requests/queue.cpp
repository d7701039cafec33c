// Request queueing: one first-in first-out queue per device (and one shared by all
// probes), each with a worker task that runs its requests one after the other. The
// session loop only ever tries to queue: a full queue is refused at once. A worker that
// finds its queue empty ends and takes the queue with it, so that the ids the cloud
// names leave nothing behind; the next request for the id makes both again. The old
// worker is gone before the new one can start (both steps happen under `mu`), so the
// requests of one device still run one at a time, in order.
#include <deque>

#include "agent/agent.h"

namespace edge::agent {

namespace asio = boost::asio;

// The queue is in `workers` under its key exactly while its worker runs. Its items have a
// mutex of their own, always taken inside the agent's `mu`: a request is queued, and an
// empty queue leaves `workers`, in one step under both.
struct Agent::RequestQueue {
  explicit RequestQueue(std::string k) : key(std::move(k)) {}
  const std::string key;
  Mutex mu;
  std::deque<proto::HTTPRequest> items GUARDED_BY(mu);
};

std::string Agent::workerKey(const proto::HTTPRequest& req) {
  if (req.Probe) return kProbeKey;
  return "device:" + std::to_string(req.DeviceID);
}

asio::awaitable<void> Agent::enqueueRequest(proto::HTTPRequest req) {
  const std::string key = workerKey(req);
  std::shared_ptr<RequestQueue> q;
  bool queued = false, created = false;
  {
    MutexLock l(mu);
    auto it = workers.find(key);
    if (it == workers.end()) {
      q = std::make_shared<RequestQueue>(key);
      workers.emplace(key, q);
      created = true;
    } else {
      q = it->second;
    }
    MutexLock ql(q->mu);
    if (q->items.size() < kRequestQueueCap) {
      PendingRequest p;
      p.RequestID = req.RequestID;
      p.OperationID = req.OperationID;
      p.DeviceID = req.DeviceID;
      p.SessionID = req.SessionID;
      p.QueuedAt = RFC3339Nano(now());
      pending[req.RequestID] = std::move(p);
      q->items.push_back(std::move(req));
      queued = true;
      // The first request under way wakes an urgent store thread now, so that one is
      // looking for its journal entry by the time the worker gets there.
      if (requestsRunning_.Begin()) {
        asio::post(storeUrgent_.get_executor(), [] {});
      }
    }
  }
  // The worker starts outside mu: spawning may run its first steps on this thread.
  if (created) spawnTask(worker(q), "[执行] 请求队列");
  if (queued) {
    markStatus();
    co_return;
  }
  // req is moved only into a queue with room, and that path returned above.
  proto::HTTPResponse refusal =
      // NOLINTNEXTLINE(bugprone-use-after-move)
      reject(req, proto::kErrorAgentUnavailable, std::string("device queue full"));
  metrics.requestDone(refusal.ErrorKind, std::nullopt);
  co_await respond(std::move(refusal));
}

void Agent::dequeued(const std::string& requestID) {
  {
    MutexLock l(mu);
    pending.erase(requestID);
  }
  markStatus();
}

asio::awaitable<void> Agent::worker(std::shared_ptr<RequestQueue> q) {
  for (;;) {
    if (runCtx.Cancelled()) {
      // What still waits is dropped without a reply.
      MutexLock l(mu);
      MutexLock ql(q->mu);
      requestsRunning_.End(static_cast<int>(q->items.size()));
      q->items.clear();
      co_return;
    }
    std::optional<proto::HTTPRequest> req;
    {
      MutexLock l(mu);
      MutexLock ql(q->mu);
      if (q->items.empty()) {
        // Nothing waits: the worker ends and its queue goes. A request queued from now
        // on finds no queue and makes a new one with its own worker.
        if (auto it = workers.find(q->key); it != workers.end() && it->second == q) {
          workers.erase(it);
        }
        co_return;
      }
      req.emplace(std::move(q->items.front()));
      q->items.pop_front();
    }
    dequeued(req->RequestID);
    // Counted from its queueing until its reply is written.
    struct Done {
      WantedWork& w;
      ~Done() { w.End(); }
    } done{requestsRunning_};
    const auto taken = std::chrono::steady_clock::now();
    const std::string id = req->RequestID, sid = req->SessionID;
    const ActivityLog::Started started = ActivityLog::Start(*req);
    proto::HTTPResponse reply;
    try {
      reply = co_await execute(std::move(*req));
    } catch (const std::exception& e) {
      // The queue keeps its worker. Whether the device was reached is not known here.
      log->Printf("[执行] 请求 %s 执行异常: %s", loggable(id), loggable(e.what()));
      reply = proto::HTTPResponse{};
      reply.RequestID = id;
      reply.SessionID = sid;
      reply.ErrorKind = std::string(proto::kErrorResultUnknown);
      reply.ErrorMessage = "internal error";
    }
    metrics.requestDone(reply.ErrorKind, taken);
    activity.Executed(started, reply);
    co_await respond(std::move(reply));
  }
}

}  // namespace edge::agent
