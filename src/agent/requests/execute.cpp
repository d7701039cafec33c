// Request execution: the admission checks in their fixed order, the journal that lets a
// request id reach its device at most once, the device call, and the reply.
#include "agent/agent.h"
#include "base/ip.h"
#include "proto/rules.h"
#include "store/store.h"

namespace edge::agent {

namespace asio = boost::asio;

namespace {

struct Target {
  std::string address;
  int64_t port = 0;
};

// The probe rules: only GET of the device information, at a literal, non-loopback,
// specified address and a valid port; called at the address's canonical text.
Result<Target> probeTarget(const proto::HTTPRequest& req) {
  if (req.DeviceID != 0 || req.Method != proto::kProbeMethod || req.Path != proto::kProbePath) {
    return Fail(Error(std::string(proto::kMsgProbeOnlyDeviceInfo)));
  }
  const proto::ProbeTarget& t = *req.Probe;
  std::optional<IP> ip = ParseIP(t.IP);
  if (!ip || ip->IsLoopback() || ip->IsUnspecified() || t.Port < 1 || t.Port > 65535) {
    return Fail(Error(std::string(proto::kMsgInvalidProbeTarget)));
  }
  return Target{ip->String(), t.Port};
}

}  // namespace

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
  // One consistent view of the session, lease, configuration and suspension.
  std::string sess;
  SystemTime lease;
  std::shared_ptr<const proto::Config> conf;
  std::optional<store::Suspension> susp;
  {
    MutexLock l(mu);
    sess = session;
    lease = leaseUntil;
    conf = config;
    susp = suspended;
  }
  // Admission, in this order; a refusal leaves no trace.
  if (susp) {
    co_return reject(req, proto::kErrorAgentUnavailable, "agent suspended: " + susp->Reason);
  }
  if (sess.empty() || req.SessionID != sess) {
    co_return reject(req, proto::kErrorAuthFailed, "stale session");
  }
  if (lease != SystemTime{} && now() > lease) {
    co_return reject(req, proto::kErrorAuthFailed, "stale session");
  }
  if (!conf || req.ConfigVersion != conf->ConfigVersion) {
    co_return reject(req, proto::kErrorAuthFailed, "config version mismatch");
  }
  if (conf->State != proto::kStateActive) {
    co_return reject(req, proto::kErrorAgentUnavailable, "agent " + conf->State);
  }
  if (!(UnixMillis(serverNow()) < req.DeadlineMs)) {
    co_return reject(req, proto::kErrorDeadlineExceeded, "deadline passed");
  }
  if (!proto::AllowedMethod(req.Method) || !proto::AllowedPath(req.Path)) {
    co_return reject(req, proto::kErrorAuthFailed, std::string(proto::kMsgMethodPathNotAllowed));
  }
  // Where the call goes.
  Target target;
  if (req.Probe) {
    Result<Target> t = probeTarget(req);
    if (!t) co_return reject(req, proto::kErrorAuthFailed, t.error().message());
    target = std::move(*t);
  } else {
    const proto::DeviceMapping* m = nullptr;
    for (const auto& d : conf->Devices) {
      if (d.DeviceID == req.DeviceID) {
        m = &d;
        break;
      }
    }
    if (!m) co_return reject(req, proto::kErrorAuthFailed, "device not in mapping");
    target = Target{m->IP, m->Port};
  }

  // A request id seen before is answered from the journal, never run again; a new
  // one is on disk as "executing" before its device is called. Both steps go to the store
  // pool in one trip. Of two workers carrying the same id, only the one whose entry went
  // in calls the device.
  store::ExecRecord rec;
  rec.RequestID = req.RequestID;
  rec.OperationID = req.OperationID;
  rec.DeviceID = req.Probe ? 0 : req.DeviceID;
  const std::string id = req.RequestID;
  struct Entry {
    Result<std::optional<store::ExecRecord>> prior;
    Result<void> begun;
  };
  auto lookupAndBegin = [this, &rec, &id] {
    Entry e{st.ExecGet(id), Result<void>{}};
    if (e.prior && !*e.prior) e.begun = st.ExecBegin(rec, now());
    return e;
  };
  Entry entry = co_await onStore(std::move(lookupAndBegin));
  if (!entry.prior) {
    co_return reject(req, proto::kErrorAgentUnavailable,
                     "state store: " + entry.prior.error().message());
  }
  if (*entry.prior) {
    const store::ExecRecord& e = **entry.prior;
    if (e.State == store::kExecCompleted && e.Result) {
      proto::HTTPResponse again = *e.Result;
      again.SessionID = req.SessionID;
      co_return again;
    }
    proto::HTTPResponse unknown;
    unknown.RequestID = req.RequestID;
    unknown.SessionID = req.SessionID;
    unknown.ErrorKind = std::string(proto::kErrorResultUnknown);
    unknown.ErrorMessage = "request previously " + e.State;
    co_return unknown;
  }
  if (!entry.begun) {
    if (Is(entry.begun.error(), store::ErrRecordExists)) {
      proto::HTTPResponse dup;
      dup.RequestID = req.RequestID;
      dup.SessionID = req.SessionID;
      dup.ErrorKind = std::string(proto::kErrorResultUnknown);
      dup.ErrorMessage = "duplicate request";
      co_return dup;
    }
    co_return reject(req, proto::kErrorAgentUnavailable,
                     "state store: " + entry.begun.error().message());
  }

  // The call, its outcome on disk, the reply.
  proto::HTTPResponse reply = co_await doHTTP(std::move(target.address), target.port, req);
  const SystemTime finished = now();
  auto finish = [this, &id, &reply, finished] { return st.ExecFinish(id, reply, finished); };
  Result<void> stored = co_await onStore(std::move(finish));
  if (!stored) log->Printf("[执行] 结果落盘失败 req=%s: %v", id, stored.error());
  co_return reply;
}

asio::awaitable<void> Agent::respond(proto::HTTPResponse reply) {
  // send encodes the frame at the call: the reply (up to 4 MiB of body) is released
  // before the write, so a body is not held twice while the channel is busy.
  auto sending = send(proto::kTypeHTTPResponse, reply);
  const std::string id = std::move(reply.RequestID);
  reply = proto::HTTPResponse{};
  Result<void> sent = co_await std::move(sending);
  if (!sent) log->Printf("[执行] 回执发送失败 req=%s: %v", id, sent.error());
}

}  // namespace edge::agent
