// The status file, status.json in the data directory: the snapshot the running agent
// writes for people and for the `status` command, which reads it back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/record.h"
#include "proto/messages.h"
#include "store/records.h"

namespace edge::agent {

// A device request that waits in its device queue and has not been taken by the worker.
struct PendingRequest {
  std::string RequestID;
  std::string OperationID;
  uint64_t DeviceID = 0;
  std::string SessionID;
  std::string QueuedAt;  // local RFC 3339 time with up to nine fractional digits

  EDGE_RECORD(PendingRequest, EDGE_FIELD("request_id", RequestID),
              EDGE_FIELD("operation_id", OperationID), EDGE_FIELD("device_id", DeviceID),
              EDGE_FIELD("session_id", SessionID), EDGE_FIELD("queued_at", QueuedAt))
};

// The content of status.json.
struct StatusSnapshot {
  std::string Version;
  std::string Platform;
  bool Connected = false;
  std::string Session;                         // left out when empty
  std::optional<store::Suspension> Suspended;  // left out when not suspended
  int64_t ConfigVersion = 0;
  std::string State;  // left out when empty
  // Written as null when absent: leave it nullopt (not an empty list) when no device has
  // a reachability record.
  std::optional<std::vector<proto::DeviceStatus>> Devices;
  int64_t DeviceCount = 0;
  int64_t QueuedEvents = 0;
  int64_t OrphanEvents = 0;  // left out when 0
  int64_t QueueBytes = 0;
  std::vector<PendingRequest> PendingRequests;  // sorted by QueuedAt; left out when empty
  std::string EventListen;
  std::string UpdatedAt;  // local RFC 3339 time, whole seconds

  EDGE_RECORD(StatusSnapshot, EDGE_FIELD("version", Version), EDGE_FIELD("platform", Platform),
              EDGE_FIELD("connected", Connected), EDGE_FIELD_OPT("session", Session),
              EDGE_FIELD_OPT("suspended", Suspended), EDGE_FIELD("config_version", ConfigVersion),
              EDGE_FIELD_OPT("state", State), EDGE_FIELD("devices", Devices),
              EDGE_FIELD("device_count", DeviceCount), EDGE_FIELD("queued_events", QueuedEvents),
              EDGE_FIELD_OPT("orphan_events", OrphanEvents), EDGE_FIELD("queue_bytes", QueueBytes),
              EDGE_FIELD_OPT("pending_requests", PendingRequests),
              EDGE_FIELD("event_listen", EventListen), EDGE_FIELD("updated_at", UpdatedAt))
};

// dataDir joined with "status.json".
std::string StatusPath(const std::string& dataDir);

// Puts data in place of the file at path by way of path + ".tmp" (created with mode 0644
// or truncated), then a rename over path: a reader sees the old or the new file whole,
// never a half-written one. On an error the old file stays (and perhaps the .tmp file).
Result<void> replaceFile(const std::string& path, std::string_view data);

// Writes value as JSON indented by two spaces through replaceFile. Errors are swallowed:
// the previous file stays, and the caller's next write tries again.
template <class T>
void writeJSONFile(const std::string& path, const T& value) {
  auto data = json::MarshalIndent(value);
  if (!data) return;
  (void)replaceFile(path, *data);
}

// Reads and decodes StatusPath(dataDir). A read error is returned unchanged (a missing
// file gives the file system's not-found error); a decoding error is returned as the
// decoder gives it.
Result<StatusSnapshot> ReadStatus(const std::string& dataDir);

}  // namespace edge::agent
