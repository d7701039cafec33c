/*
 * Registers the agent's metric families once, at construction, and reduces session end reasons and
 * acknowledgement statuses to a fixed set of labels before counting them. The counting methods go
 * straight through the pointers the constructor sets. A failed connect also leaves a shortened
 * text behind, guarded by mu_, which the readiness answer shows while there is no session. End
 * reasons are texts composed by the session code and matched here by prefix, so the two have to
 * change together.
 */
#include "agent/status/agent_metrics.h"

namespace edge::agent {

namespace {

// Unwraps a registration or throws, so a bad family stops the construction of AgentMetrics instead
// of leaving a null pointer for a later count.
template <class T>
T* must(Result<T*> r) {
  // The families below are fixed and distinct: a failure is a programming error.
  if (!r) throw std::logic_error(r.error().message());
  return *r;
}

}  // namespace

AgentMetrics::AgentMetrics() {
  using metrics::ExponentialBounds;
  // The members are plain pointers to families registered here; nothing in this struct frees them.
  auto& r = registry;
  sessions = must(r.AddCounterVec("edge_agent_sessions_total",
                                  "Sessions with the server that ended, by end reason.",
                                  "end_reason", 16));
  connectFailures = must(
      r.AddCounter("edge_agent_connect_failures_total",
                   "Connect attempts that failed before a session (dial, proxy, TLS, handshake)."));
  requests = must(r.AddCounterVec(
      "edge_agent_requests_total",
      "Device requests answered, by outcome: ok or the reply's error kind.", "outcome", 16));
  requestDuration = must(r.AddHistogram("edge_agent_request_duration_seconds",
                                        "Time of a device request from its worker taking it to its "
                                        "reply: admission, journal, device call.",
                                        ExponentialBounds(0.005, 2, 14)));
  eventsReceived =
      must(r.AddCounterVec("edge_agent_events_received_total",
                           "Device pushes to the event listener, by result.", "result", 16));
  eventsUploaded = must(r.AddCounter("edge_agent_events_uploaded_total",
                                     "Event frames sent to the server (a resend counts again)."));
  eventsAcked =
      must(r.AddCounterVec("edge_agent_events_acked_total",
                           "Event acknowledgements from the server, by status.", "status", 8));
  commitDuration = must(r.AddHistogram(
      "edge_agent_store_commit_duration_seconds",
      "Time of one shared write transaction of the state database, BEGIN to durable COMMIT.",
      ExponentialBounds(0.0005, 2, 14)));
  callsPerCommit = must(r.AddHistogram("edge_agent_store_calls_per_commit",
                                       "Store calls answered by one shared write transaction.",
                                       {1, 2, 4, 8, 16, 32, 64, 128}));
  // The usual values exist from the start, so that a rate over them is defined at once.
  for (std::string_view v : {"ok"}) requests->With(v);
  for (std::string_view v :
       {event_result::kQueued, event_result::kStripped, event_result::kHeartbeat,
        event_result::kUnknownDevice, event_result::kBodyTooLarge, event_result::kEventTooLarge,
        event_result::kQueueFull, event_result::kStoreFailed}) {
    eventsReceived->With(v);
  }
  for (std::string_view v : {proto::kAckAccepted, proto::kAckDuplicate, proto::kAckRejected}) {
    eventsAcked->With(v);
  }
}

// The rest of a reason can hold free text, such as an error message, and would give each message
// its own series. So "read: connection reset" counts as read_error and "server closed: revoked" as
// server_closed. A reason that matches no prefix falls to kOtherLabel.
std::string_view AgentMetrics::endReasonLabel(std::string_view reason) {
  static constexpr std::pair<std::string_view, std::string_view> kPrefixes[] = {
      {"shutdown", "shutdown"},
      {"lease_lost", "lease_lost"},
      {"credential_rotated", "credential_rotated"},
      {"bad welcome", "bad_welcome"},
      {"protocol mismatch", "protocol_mismatch"},
      {"read: ", "read_error"},
      {"server closed: ", "server_closed"},
      {"error: ", "error"},
  };
  for (const auto& [prefix, label] : kPrefixes) {
    if (reason.starts_with(prefix)) return label;
  }
  return metrics::kOtherLabel;
}

void AgentMetrics::sessionEnded(std::string_view reason) {
  sessions->With(endReasonLabel(reason)).Inc();
}

// Shortens in a fixed order: the server's body goes first, then all after the first line, then the
// bytes over the limit. "握手失败 HTTP 502: <html>" becomes "握手失败 HTTP 502".
std::string AgentMetrics::readyText(std::string_view text) {
  static constexpr std::string_view kRefused = "握手失败 HTTP ";
  if (text.starts_with(kRefused)) {
    size_t end = kRefused.size();
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
    text = text.substr(0, end);
  }
  if (auto nl = text.find_first_of("\r\n"); nl != std::string_view::npos) text = text.substr(0, nl);
  constexpr size_t kMax = 160;
  if (text.size() > kMax) {
    // Steps back over UTF-8 continuation bytes so that no character is split. With a three-byte
    // character at bytes 159 to 161, text[160] is a continuation byte and text[159] is not, so 159
    // bytes are kept. text[160] exists because the size is above 160.
    size_t cut = kMax;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    text = text.substr(0, cut);
  }
  std::string out;
  out.reserve(text.size());
  // The cast keeps bytes from 0x80 up, which belong to UTF-8 characters, out of the control range;
  // as signed chars they would be negative and turn into spaces.
  for (char c : text) out.push_back(static_cast<unsigned char>(c) < 0x20 || c == 0x7f ? ' ' : c);
  return out;
}

void AgentMetrics::connectFailed(const Error& e) {
  connectFailures->Inc();
  // The text is built before the lock is taken, so a reader waits only for a move.
  std::string text = readyText(e.message());
  std::lock_guard l(mu_);
  lastConnectError_ = std::move(text);
}

std::string AgentMetrics::lastConnectError() const {
  std::lock_guard l(mu_);
  return lastConnectError_;
}

void AgentMetrics::requestDone(std::string_view errorKind,
                               std::optional<Steady::time_point> started) {
  requests->With(errorKind.empty() ? std::string_view("ok") : errorKind).Inc();
  // Without a start time the request is only counted, so a refusal at queueing does not pull the
  // durations towards zero.
  if (started) {
    requestDuration->Observe(std::chrono::duration<double>(Steady::now() - *started).count());
  }
}

void AgentMetrics::eventAcked(std::string_view status) {
  // A status outside the three known words is counted under kOtherLabel, so unexpected text cannot
  // open new series.
  const bool known = status == proto::kAckAccepted || status == proto::kAckDuplicate ||
                     status == proto::kAckRejected;
  eventsAcked->With(known ? status : metrics::kOtherLabel).Inc();
}

void AgentMetrics::storeCommitted(std::chrono::nanoseconds took, int64_t calls) {
  commitDuration->Observe(std::chrono::duration<double>(took).count());
  callsPerCommit->Observe(static_cast<double>(calls));
}

}  // namespace edge::agent
