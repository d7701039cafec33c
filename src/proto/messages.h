// Channel records exchanged with the server (and reused by the store and the status
// file). Each record's field list fixes its JSON member order and optional members.
#pragma once

#include <cstdint>
#include <string>

#include "base/json.h"
#include "base/record.h"

namespace edge::proto {

// Latest reachability of one device (heartbeats and the status file).
struct DeviceStatus {
  uint64_t DeviceID = 0;
  bool Online = false;
  int64_t CheckedAt = 0;  // Unix milliseconds, server clock
  std::string Error;
  EDGE_RECORD(DeviceStatus, EDGE_FIELD("device_id", DeviceID), EDGE_FIELD("online", Online),
              EDGE_FIELD("checked_at", CheckedAt), EDGE_FIELD_OPT("error", Error))
};

}  // namespace edge::proto
