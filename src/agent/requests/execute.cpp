// Request execution: admission, the journal that lets a request id reach its device at
// most once, the device call, and the reply.
#include "agent/agent.h"
#include "agent/requests/admission.h"
#include "proto/rules.h"
#include "store/store.h"

namespace edge::agent {

namespace asio = boost::asio;

proto::HTTPResponse Agent::reject(const proto::HTTPRequest& req, std::string_view kind,
                                  std::string message) {
  proto::HTTPResponse r;
  r.RequestID = req.RequestID;
  r.SessionID = req.SessionID;
  r.ErrorKind = std::string(kind);
  r.NotSent = true;
  r.ErrorMessage = std::move(message);
  return r;
}

asio::awaitable<proto::HTTPResponse> Agent::execute(proto::HTTPRequest req) {
  // One consistent view of the session, lease, configuration and suspension; a refusal
  // leaves no trace.
  AdmissionView view;
  {
    MutexLock l(mu);
    view.session = session;
    view.leaseUntil = leaseUntil;
    view.config = config;
    view.suspension = suspended;
  }
  view.now = now();
  view.serverNowMs = UnixMillis(serverNow());
  std::expected<Target, Refusal> admitted = admit(view, req);
  if (!admitted) co_return reject(req, admitted.error().kind, std::move(admitted.error().message));
  Target target = std::move(*admitted);

  // A request id seen before is answered from the journal, never run again; a new
  // one is on disk as "executing" before its device is called. The lookup and the entry
  // are one transaction, on one trip to the store pool: of two workers carrying the same
  // id, only the one whose entry went in calls the device.
  store::ExecRecord rec;
  rec.RequestID = req.RequestID;
  rec.OperationID = req.OperationID;
  rec.DeviceID = req.Probe ? 0 : req.DeviceID;
  const std::string id = req.RequestID;
  auto lookupAndBegin = [this, &rec] { return st.ExecBeginOrGet(rec, now()); };
  Result<std::optional<store::ExecRecord>> prior = co_await onStore(std::move(lookupAndBegin));
  if (!prior) {
    co_return reject(req, proto::kErrorAgentUnavailable, "state store: " + prior.error().message());
  }
  if (*prior) {
    const store::ExecRecord& e = **prior;
    if (e.State == store::kExecCompleted && e.Result) {
      proto::HTTPResponse again = *e.Result;
      again.SessionID = req.SessionID;
      co_return again;
    }
    proto::HTTPResponse unknown;
    unknown.RequestID = req.RequestID;
    unknown.SessionID = req.SessionID;
    unknown.ErrorKind = std::string(proto::kErrorResultUnknown);
    // An entry still "executing" was begun by another worker of this run (a start turns
    // the ones an earlier run left into "unknown"): the same id is under way right now.
    unknown.ErrorMessage =
        e.State == store::kExecExecuting ? "duplicate request" : "request previously " + e.State;
    co_return unknown;
  }

  // The call, its outcome on disk, the reply.
  proto::HTTPResponse reply = co_await doHTTP(std::move(target.address), target.port, req);
  const SystemTime finished = now();
  auto finish = [this, &id, &reply, finished] { return st.ExecFinish(id, reply, finished); };
  Result<void> stored = co_await onStore(std::move(finish));
  if (!stored) log->Printf("[执行] 结果落盘失败 req=%s: %v", loggable(id), stored.error());
  co_return reply;
}

asio::awaitable<void> Agent::respond(proto::HTTPResponse reply) {
  // send encodes the frame at the call: the reply (up to 4 MiB of body) is released
  // before the write, so a body is not held twice while the channel is busy.
  auto sending = send(proto::kTypeHTTPResponse, reply);
  const std::string id = std::move(reply.RequestID);
  reply = proto::HTTPResponse{};
  Result<void> sent = co_await std::move(sending);
  if (!sent) log->Printf("[执行] 回执发送失败 req=%s: %v", loggable(id), sent.error());
}

}  // namespace edge::agent
