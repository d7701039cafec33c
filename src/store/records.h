// Records kept in the state database: the settings records of the meta bucket, the
// execution journal's entries and the event queue's entries.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/record.h"
#include "proto/messages.h"

namespace edge::store {

// The agent's identity and bearer tokens. Token and PrevToken are secrets: never logged.
struct Credentials {
  std::string ServerURL{};
  std::string AgentKey{};
  std::string Token{};
  int64_t CredVersion = 0;
  int64_t NotAfter = 0;
  std::string PrevToken{};
  int64_t PrevCredVersion = 0;
  EDGE_RECORD(Credentials, EDGE_FIELD("server_url", ServerURL), EDGE_FIELD("agent_key", AgentKey),
              EDGE_FIELD("token", Token), EDGE_FIELD("cred_version", CredVersion),
              EDGE_FIELD("not_after", NotAfter), EDGE_FIELD_OPT("prev_token", PrevToken),
              EDGE_FIELD_OPT("prev_cred_version", PrevCredVersion))
};

// A suspension in force: why, and since when (Unix milliseconds, local clock).
struct Suspension {
  std::string Reason{};
  int64_t Since = 0;
  EDGE_RECORD(Suspension, EDGE_FIELD("reason", Reason), EDGE_FIELD("since", Since))
};

// Journal states.
inline constexpr std::string_view kExecExecuting = "executing";
inline constexpr std::string_view kExecCompleted = "completed";
inline constexpr std::string_view kExecUnknown = "unknown";

// One journal entry, keyed by RequestID. Result is present only when "completed";
// UpdatedAt is Unix milliseconds of the agent's local clock.
struct ExecRecord {
  std::string RequestID{};
  std::string OperationID{};
  uint64_t DeviceID = 0;
  std::string State{};
  std::optional<proto::HTTPResponse> Result{};
  int64_t UpdatedAt = 0;
  EDGE_RECORD(ExecRecord, EDGE_FIELD("request_id", RequestID),
              EDGE_FIELD("operation_id", OperationID), EDGE_FIELD("device_id", DeviceID),
              EDGE_FIELD("state", State), EDGE_FIELD_OPT("result", Result),
              EDGE_FIELD("updated_at", UpdatedAt))
};

// The value stored in the events bucket: the event as it will be uploaded, and the agent
// key it was received under (empty when no credentials were stored).
struct storedEvent {
  std::string AgentKey{};
  proto::Event Event{};
  // When the agent received the event, in Unix milliseconds on its own clock; 0 in
  // records written before this was kept. Retention counts on it beside received_at, so
  // that a clock offset learnt after the event was stamped cannot age it.
  int64_t LocalAt = 0;
  EDGE_RECORD(storedEvent, EDGE_FIELD("agent_key", AgentKey), EDGE_FIELD("event", Event),
              EDGE_FIELD_OPT("local_received_at", LocalAt))
};

// What PeekEvents hands out: a copy of the 8-byte queue key and the decoded record.
struct QueuedEvent {
  std::string Key{};
  std::string AgentKey{};
  proto::Event Event{};
};

// The queue's running totals: number of queued records and the sum of their encoded
// lengths in bytes.
struct QueueStats {
  int64_t Count = 0;
  int64_t Bytes = 0;
};

// What Store::DeleteEventsByID did: for each id in its order, whether it was queued, and
// the queue's totals after the deletions.
struct DeletedEvents {
  std::vector<bool> Found;
  QueueStats Stats;
};

}  // namespace edge::store
