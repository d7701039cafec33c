// Admission on its own: each check in its order, with the refusal it gives, and the
// target of an admitted request; no agent, no store, no cloud.
#include "agent/requests/admission.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace edge::agent {
namespace {

using namespace std::chrono_literals;

// A fixed instant instead of the wall clock, so the lease checks give the same answer on every
// run. It lies far from a default SystemTime{}, which the cases below use for a lease that has not
// been granted yet.
const SystemTime kNow = SystemTime{} + 1000000h;

// A view that admits goodRequest() as it stands, so a case has to break only what it tests. It
// holds two independent clocks: the lease is checked against now, the request's deadline against
// serverNowMs.
AdmissionView goodView() {
  auto c = std::make_shared<proto::Config>();
  c->ConfigVersion = 5;
  c->State = "active";
  c->Devices = {{7, "10.0.0.7", 80}, {8, "10.0.0.8", 8080}};
  AdmissionView v;
  v.session = "s-1";
  v.leaseUntil = kNow + 30s;
  v.now = kNow;
  v.serverNowMs = 1766400000000;
  v.config = c;
  return v;
}

proto::HTTPRequest goodRequest() {
  proto::HTTPRequest r;
  r.RequestID = "r-1";
  r.SessionID = "s-1";
  r.ConfigVersion = 5;
  r.DeviceID = 8;
  r.Method = "GET";
  r.Path = "/ISAPI/System/deviceInfo";
  r.DeadlineMs = 1766400000000 + 5000;
  return r;
}

// The view holds its configuration as const, so the state is changed on a copy.
std::shared_ptr<const proto::Config> withState(const AdmissionView& v, std::string state) {
  auto c = std::make_shared<proto::Config>(*v.config);
  c->State = std::move(state);
  return c;
}

TEST(Admission, EachCheckInItsOrder) {
  struct Case {
    const char* name;
    std::function<void(AdmissionView&, proto::HTTPRequest&)> change;
    std::string kind;     // empty: admitted
    std::string message;  // the refusal's, or "address:port" of the target
  };
  // Most rows break a single check. The suspended row breaks two, which is what pins the order.
  const Case cases[] = {
      {"admitted", [](auto&, auto&) {}, "", "10.0.0.8:8080"},
      {"no lease yet", [](auto& v, auto&) { v.leaseUntil = SystemTime{}; }, "", "10.0.0.8:8080"},
      {"suspended, before everything else",
       [](auto& v, auto& r) {
         // The session is wrong as well, yet the answer must be the suspension's and not "stale
         // session".
         v.suspension = store::Suspension{"quota", 1};
         r.SessionID = "old";
       },
       "agent_unavailable", "agent suspended: quota"},
      {"no session", [](auto& v, auto&) { v.session.clear(); }, "auth_failed", "stale session"},
      {"another session", [](auto&, auto& r) { r.SessionID = "s-0"; }, "auth_failed",
       "stale session"},
      {"lease lapsed", [](auto& v, auto&) { v.now = v.leaseUntil + 1ms; }, "auth_failed",
       "stale session"},
      {"no configuration", [](auto& v, auto&) { v.config = nullptr; }, "auth_failed",
       "config version mismatch"},
      {"another version", [](auto&, auto& r) { r.ConfigVersion = 4; }, "auth_failed",
       "config version mismatch"},
      {"not active", [](auto& v, auto&) { v.config = withState(v, "standby"); },
       "agent_unavailable", "agent standby"},
      {"deadline now", [](auto& v, auto& r) { r.DeadlineMs = v.serverNowMs; }, "deadline_exceeded",
       "deadline passed"},
      {"method", [](auto&, auto& r) { r.Method = "TRACE"; }, "auth_failed",
       "method/path not allowed"},
      {"path", [](auto&, auto& r) { r.Path = "/ISAPI/../etc"; }, "auth_failed",
       "method/path not allowed"},
      {"device not mapped", [](auto&, auto& r) { r.DeviceID = 9; }, "auth_failed",
       "device not in mapping"},
      {"probe",
       [](auto&, auto& r) {
         // A probe names its own target, so the device id has to be 0. The address comes back in
         // canonical form: "FD00:0::9" becomes "fd00::9", and the plain join below makes that
         // "fd00::9:80", without brackets.
         r.DeviceID = 0;
         r.Probe = proto::ProbeTarget{"FD00:0::9", 80};
       },
       "", "fd00::9:80"},
      {"probe of a loopback address",
       [](auto&, auto& r) {
         // Method and path stay those a probe may use, so only the address can be the reason for
         // the refusal.
         r.DeviceID = 0;
         r.Probe = proto::ProbeTarget{"127.0.0.1", 80};
       },
       "auth_failed", "invalid probe target"},
      {"probe with a device id",
       [](auto&, auto& r) {
         // DeviceID is still 8 here, and a probe together with a device id is refused although its
         // address would do.
         r.Probe = proto::ProbeTarget{"10.0.0.9", 80};
       },
       "auth_failed", "probe only allows GET /ISAPI/System/deviceInfo"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case, so no change leaks into the next one.
    AdmissionView v = goodView();
    proto::HTTPRequest r = goodRequest();
    c.change(v, r);
    auto got = admit(v, r);
    if (c.kind.empty()) {
      ASSERT_TRUE(got) << got.error().message;
      if (!c.message.empty()) {
        EXPECT_EQ(got->address + ":" + std::to_string(got->port), c.message);
      }
      continue;
    }
    ASSERT_FALSE(got) << got->address;
    EXPECT_EQ(got.error().kind, c.kind);
    EXPECT_EQ(got.error().message, c.message);
  }
}

}  // namespace
}  // namespace edge::agent
