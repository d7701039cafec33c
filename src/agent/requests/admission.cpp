/*
 * Decides whether a server request may run and where it goes, using only its two arguments. admit
 * returns at the first failed check, and later checks lean on earlier ones. Requests that pass
 * them all get their target from probeTarget if they carry a probe, otherwise from the configured
 * devices.
 */
#include "agent/requests/admission.h"

#include "base/ip.h"
#include "proto/rules.h"

namespace edge::agent {

namespace {

std::unexpected<Refusal> refuse(std::string_view kind, std::string message) {
  return std::unexpected<Refusal>(Refusal{std::string(kind), std::move(message)});
}

// The probe rules: only GET of the device information, at a literal, non-loopback,
// specified address and a valid port; called at the address's canonical text.
std::expected<Target, Refusal> probeTarget(const proto::HTTPRequest& req) {
  if (req.DeviceID != 0 || req.Method != proto::kProbeMethod || req.Path != proto::kProbePath) {
    return refuse(proto::kErrorAuthFailed, std::string(proto::kMsgProbeOnlyDeviceInfo));
  }
  const proto::ProbeTarget& t = *req.Probe;
  std::optional<IP> ip = ParseIP(t.IP);
  if (!ip || ip->IsLoopback() || ip->IsUnspecified() || t.Port < 1 || t.Port > 65535) {
    return refuse(proto::kErrorAuthFailed, std::string(proto::kMsgInvalidProbeTarget));
  }
  return Target{ip->String(), t.Port};
}

}  // namespace

std::expected<Target, Refusal> admit(const AdmissionView& v, const proto::HTTPRequest& req) {
  if (v.suspension) {
    return refuse(proto::kErrorAgentUnavailable, "agent suspended: " + v.suspension->Reason);
  }
  // Without the empty test, a request with no session id would match an agent that has no session.
  if (v.session.empty() || req.SessionID != v.session) {
    return refuse(proto::kErrorAuthFailed, "stale session");
  }
  // A request at exactly leaseUntil still passes.
  if (v.leaseUntil != SystemTime{} && v.now > v.leaseUntil) {
    return refuse(proto::kErrorAuthFailed, "stale session");
  }
  const proto::Config* conf = v.config.get();
  // Past this point conf is not null.
  if (!conf || req.ConfigVersion != conf->ConfigVersion) {
    return refuse(proto::kErrorAuthFailed, "config version mismatch");
  }
  if (conf->State != proto::kStateActive) {
    return refuse(proto::kErrorAgentUnavailable, "agent " + conf->State);
  }
  // The deadline itself is too late: at 1000, a deadline of 1000 is refused and 1001 passes.
  if (!(v.serverNowMs < req.DeadlineMs)) {
    return refuse(proto::kErrorDeadlineExceeded, "deadline passed");
  }
  if (!proto::AllowedMethod(req.Method) || !proto::AllowedPath(req.Path)) {
    return refuse(proto::kErrorAuthFailed, std::string(proto::kMsgMethodPathNotAllowed));
  }
  if (req.Probe) return probeTarget(req);
  for (const auto& d : conf->Devices) {
    if (d.DeviceID == req.DeviceID) return Target{d.IP, d.Port};
  }
  return refuse(proto::kErrorAuthFailed, "device not in mapping");
}

}  // namespace edge::agent
