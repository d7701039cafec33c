// Request queueing: one first-in first-out queue per device (and one shared by all
// probes), each with a worker task that runs its requests one after the other. The
// session loop only ever tries to queue: a full queue is refused at once.
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <deque>

#include "agent/agent.h"

namespace edge::agent {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

// The waiting requests live under the agent's `mu`; `ready` wakes the worker.
struct Agent::RequestQueue {
  explicit RequestQueue(asio::any_io_executor ex) : ready(std::move(ex)) {}
  std::deque<proto::HTTPRequest> items;  // mu
  Signal ready;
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
      q = std::make_shared<RequestQueue>(asio::make_strand(ioc_));
      workers.emplace(key, q);
      created = true;
    } else {
      q = it->second;
    }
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
    }
  }
  // The worker starts outside mu: spawning may run its first steps on this thread.
  if (created) spawnTask(worker(q), "[执行] 请求队列");
  if (queued) {
    q->ready.Notify();
    markStatus();
    co_return;
  }
  // req is moved only into a queue with room, and that path returned above.
  proto::HTTPResponse refusal =
      // NOLINTNEXTLINE(bugprone-use-after-move)
      reject(req, proto::kErrorAgentUnavailable, std::string("device queue full"));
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
    if (runCtx.Cancelled()) co_return;  // what still waits is dropped without a reply
    std::optional<proto::HTTPRequest> req;
    {
      MutexLock l(mu);
      if (!q->items.empty()) {
        req.emplace(std::move(q->items.front()));
        q->items.pop_front();
      }
    }
    if (!req) {
      co_await (q->ready.Wait() || runCtx.Wait());
      continue;
    }
    dequeued(req->RequestID);
    const std::string id = req->RequestID, sid = req->SessionID;
    proto::HTTPResponse reply;
    try {
      reply = co_await execute(std::move(*req));
    } catch (const std::exception& e) {
      // The queue keeps its worker. Whether the device was reached is not known here.
      log->Printf("[执行] 请求 %s 执行异常: %s", id, e.what());
      reply = proto::HTTPResponse{};
      reply.RequestID = id;
      reply.SessionID = sid;
      reply.ErrorKind = std::string(proto::kErrorResultUnknown);
      reply.ErrorMessage = "internal error";
    }
    co_await respond(std::move(reply));
  }
}

}  // namespace edge::agent
