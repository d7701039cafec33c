// Admission: whether a request from the server may run, decided from one consistent view
// of the agent's state, without touching the store or the network; and where its call
// goes.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "base/clock.h"
#include "proto/messages.h"
#include "store/records.h"

namespace edge::agent {

// Where an admitted request's call goes.
struct Target {
  std::string address;
  int64_t port = 0;
};

// Why a request was refused: its reply's error kind and message (the reply says that
// nothing was sent).
struct Refusal {
  std::string kind;
  std::string message;
};

// The agent's state as admission sees it, taken at once.
struct AdmissionView {
  std::string session;      // the current session id; empty: none
  SystemTime leaseUntil{};  // zero: no lease yet
  SystemTime now{};         // the local clock
  int64_t serverNowMs = 0;  // the server's clock
  std::shared_ptr<const proto::Config> config;
  std::optional<store::Suspension> suspension;
};

// The checks in their fixed order: suspension, session, lease, configuration version,
// state, deadline, method and path; then the target: the probe rules, or the device's
// mapping. The first that fails gives the refusal.
std::expected<Target, Refusal> admit(const AdmissionView& v, const proto::HTTPRequest& req);

}  // namespace edge::agent
