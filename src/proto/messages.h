// Channel records exchanged with the server (and reused by the store, the status file and
// enrollment). Each record's field list fixes its JSON member order and optional members.
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/record.h"

namespace edge::proto {

// ---- message types --------------------------------------------------------------------

// Server to agent.
inline constexpr std::string_view kTypeWelcome = "welcome";
inline constexpr std::string_view kTypeHeartbeatAck = "heartbeat_ack";
inline constexpr std::string_view kTypeConfig = "config";
inline constexpr std::string_view kTypeRotateCredential = "rotate_credential";
inline constexpr std::string_view kTypeHTTPRequest = "http_request";
inline constexpr std::string_view kTypeEventAck = "event_ack";
inline constexpr std::string_view kTypeClose = "close";
// Agent to server.
inline constexpr std::string_view kTypeHello = "hello";
inline constexpr std::string_view kTypeHeartbeat = "heartbeat";
inline constexpr std::string_view kTypeConfigAck = "config_ack";
inline constexpr std::string_view kTypeRotateAck = "rotate_ack";
inline constexpr std::string_view kTypeHTTPResponse = "http_response";
inline constexpr std::string_view kTypeEvent = "event";

// ---- the frame ------------------------------------------------------------------------

// One frame: a message type and the message record, kept as raw JSON text (empty when the
// frame had no data). Built and taken apart by Encode/Decode (proto/frame.h); read the
// record with ReadData.
struct Envelope {
  std::string Type{};
  json::RawJSON Data{};
  // Decode leaves the parsed form of Data here so that ReadData does not parse it again.
  // Not part of the JSON; whoever changes Data afterwards must reset it.
  std::shared_ptr<const boost::json::value> parsed{};
  EDGE_RECORD(Envelope, EDGE_FIELD("type", Type), EDGE_FIELD("data", Data))
};

// ---- session --------------------------------------------------------------------------

// First frame of every session (server to agent).
struct Welcome {
  std::string SessionID{};
  int64_t ProtocolVersion = 0;
  int64_t ServerTime = 0;  // Unix milliseconds, server clock
  int64_t LeaseSec = 0;
  int64_t HeartbeatSec = 0;
  int64_t MaxFrame = 0;
  EDGE_RECORD(Welcome, EDGE_FIELD("session_id", SessionID),
              EDGE_FIELD("protocol_version", ProtocolVersion),
              EDGE_FIELD("server_time", ServerTime), EDGE_FIELD("lease_sec", LeaseSec),
              EDGE_FIELD("heartbeat_sec", HeartbeatSec), EDGE_FIELD("max_frame", MaxFrame))
};

// The agent's answer to each welcome.
struct Hello {
  std::string AgentVersion{};
  std::string Platform{};
  std::string LanIP{};
  std::string EventListen{};
  int64_t ConfigVersion = 0;
  int64_t QueuedEvents = 0;
  EDGE_RECORD(Hello, EDGE_FIELD("agent_version", AgentVersion), EDGE_FIELD("platform", Platform),
              EDGE_FIELD("lan_ip", LanIP), EDGE_FIELD("event_listen", EventListen),
              EDGE_FIELD("config_version", ConfigVersion),
              EDGE_FIELD("queued_events", QueuedEvents))
};

// Latest reachability of one device (heartbeats and the status file).
struct DeviceStatus {
  uint64_t DeviceID = 0;
  bool Online = false;
  int64_t CheckedAt = 0;  // Unix milliseconds, server clock
  std::string Error{};
  EDGE_RECORD(DeviceStatus, EDGE_FIELD("device_id", DeviceID), EDGE_FIELD("online", Online),
              EDGE_FIELD("checked_at", CheckedAt), EDGE_FIELD_OPT("error", Error))
};

// Periodic liveness report (agent to server).
struct Heartbeat {
  int64_t Seq = 0;
  int64_t ConfigVersion = 0;
  std::vector<DeviceStatus> Devices{};
  int64_t QueuedEvents = 0;
  bool Suspended = false;
  EDGE_RECORD(Heartbeat, EDGE_FIELD("seq", Seq), EDGE_FIELD("config_version", ConfigVersion),
              EDGE_FIELD_OPT("devices", Devices), EDGE_FIELD("queued_events", QueuedEvents),
              EDGE_FIELD_OPT("suspended", Suspended))
};

// Acknowledgement of one heartbeat; renews the lease.
struct HeartbeatAck {
  int64_t Seq = 0;
  int64_t ServerTime = 0;
  int64_t LeaseSec = 0;
  EDGE_RECORD(HeartbeatAck, EDGE_FIELD("seq", Seq), EDGE_FIELD("server_time", ServerTime),
              EDGE_FIELD("lease_sec", LeaseSec))
};

// The server ends the session.
struct Close {
  std::string Reason{};
  EDGE_RECORD(Close, EDGE_FIELD("reason", Reason))
};

// ---- pushed configuration and credentials --------------------------------------------

// One device this agent serves.
struct DeviceMapping {
  uint64_t DeviceID = 0;
  std::string IP{};
  int64_t Port = 0;
  EDGE_RECORD(DeviceMapping, EDGE_FIELD("device_id", DeviceID), EDGE_FIELD("ip", IP),
              EDGE_FIELD("port", Port))
};

// The server's device mapping and the agent's state (also stored in the state database).
struct Config {
  int64_t ConfigVersion = 0;
  std::string State{};
  std::vector<DeviceMapping> Devices{};
  EDGE_RECORD(Config, EDGE_FIELD("config_version", ConfigVersion), EDGE_FIELD("state", State),
              EDGE_FIELD("devices", Devices))
};

// The state in which requests run and events upload.
inline constexpr std::string_view kStateActive = "active";

struct ConfigAck {
  int64_t ConfigVersion = 0;
  EDGE_RECORD(ConfigAck, EDGE_FIELD("config_version", ConfigVersion))
};

// A new bearer token (server to agent).
struct RotateCredential {
  std::string Token{};
  int64_t CredVersion = 0;
  int64_t NotAfter = 0;
  EDGE_RECORD(RotateCredential, EDGE_FIELD("token", Token), EDGE_FIELD("cred_version", CredVersion),
              EDGE_FIELD("not_after", NotAfter))
};

struct RotateAck {
  int64_t CredVersion = 0;
  EDGE_RECORD(RotateAck, EDGE_FIELD("cred_version", CredVersion))
};

// ---- device requests ------------------------------------------------------------------

// An address to probe instead of a mapped device.
struct ProbeTarget {
  std::string IP{};
  int64_t Port = 0;
  EDGE_RECORD(ProbeTarget, EDGE_FIELD("ip", IP), EDGE_FIELD("port", Port))
};

// One HTTP call to make on a device (server to agent).
struct HTTPRequest {
  std::string RequestID{};
  std::string OperationID{};
  std::string SessionID{};
  int64_t ConfigVersion = 0;
  uint64_t DeviceID = 0;
  std::optional<ProbeTarget> Probe{};
  std::string Method{};
  std::string Path{};
  std::string RawQuery{};
  json::Header Header{};
  Bytes Body{};
  int64_t DeadlineMs = 0;  // Unix milliseconds, server clock
  int64_t PersonVersion = 0;
  EDGE_RECORD(HTTPRequest, EDGE_FIELD("request_id", RequestID),
              EDGE_FIELD("operation_id", OperationID), EDGE_FIELD("session_id", SessionID),
              EDGE_FIELD("config_version", ConfigVersion), EDGE_FIELD("device_id", DeviceID),
              EDGE_FIELD_OPT("probe", Probe), EDGE_FIELD("method", Method),
              EDGE_FIELD("path", Path), EDGE_FIELD_OPT("raw_query", RawQuery),
              EDGE_FIELD_OPT("header", Header), EDGE_FIELD_OPT("body", Body),
              EDGE_FIELD("deadline_ms", DeadlineMs),
              EDGE_FIELD_OPT("person_version", PersonVersion))
};

// Class of failure of a request; empty on success.
using ErrorKind = std::string;

inline constexpr std::string_view kErrorAuthFailed = "auth_failed";
inline constexpr std::string_view kErrorAgentUnavailable = "agent_unavailable";
inline constexpr std::string_view kErrorDeadlineExceeded = "deadline_exceeded";
inline constexpr std::string_view kErrorDeviceUnreachable = "device_unreachable";
inline constexpr std::string_view kErrorResultUnknown = "result_unknown";

// The outcome of one request (agent to server; also the journalled result).
struct HTTPResponse {
  std::string RequestID{};
  std::string SessionID{};
  int64_t Status = 0;
  json::Header Header{};
  Bytes Body{};
  proto::ErrorKind ErrorKind{};
  bool NotSent = false;
  std::string ErrorMessage{};
  EDGE_RECORD(HTTPResponse, EDGE_FIELD("request_id", RequestID),
              EDGE_FIELD("session_id", SessionID), EDGE_FIELD_OPT("status", Status),
              EDGE_FIELD_OPT("header", Header), EDGE_FIELD_OPT("body", Body),
              EDGE_FIELD_OPT("error_kind", ErrorKind), EDGE_FIELD_OPT("not_sent", NotSent),
              EDGE_FIELD_OPT("error_message", ErrorMessage))
};

// Largest device response body carried in an HTTPResponse.
inline constexpr int64_t kMaxResponseBody = 4194304;

// ---- events ---------------------------------------------------------------------------

// One device event (agent to server; also the queued event).
struct Event {
  std::string EventID{};
  uint64_t DeviceID = 0;
  int64_t ConfigVersion = 0;
  int64_t ReceivedAt = 0;  // Unix milliseconds, server clock
  std::string SourceIP{};
  std::string ContentType{};
  Bytes Body{};
  EDGE_RECORD(Event, EDGE_FIELD("event_id", EventID), EDGE_FIELD("device_id", DeviceID),
              EDGE_FIELD("config_version", ConfigVersion), EDGE_FIELD("received_at", ReceivedAt),
              EDGE_FIELD("source_ip", SourceIP), EDGE_FIELD("content_type", ContentType),
              EDGE_FIELD("body", Body))
};

// Acknowledgement of one event (server to agent).
struct EventAck {
  std::string EventID{};
  std::string Status{};
  std::string Reason{};
  EDGE_RECORD(EventAck, EDGE_FIELD("event_id", EventID), EDGE_FIELD("status", Status),
              EDGE_FIELD_OPT("reason", Reason))
};

inline constexpr std::string_view kAckAccepted = "accepted";
inline constexpr std::string_view kAckDuplicate = "duplicate";
inline constexpr std::string_view kAckRejected = "rejected";

// ---- enrollment (HTTPS, outside the channel) ------------------------------------------

struct ActivateRequest {
  std::string Code{};
  std::string AgentVersion{};
  std::string Platform{};
  std::string LanIP{};
  EDGE_RECORD(ActivateRequest, EDGE_FIELD("code", Code), EDGE_FIELD("agent_version", AgentVersion),
              EDGE_FIELD("platform", Platform), EDGE_FIELD("lan_ip", LanIP))
};

struct ActivateResponse {
  std::string AgentKey{};
  std::string Token{};
  int64_t CredVersion = 0;
  int64_t NotAfter = 0;
  EDGE_RECORD(ActivateResponse, EDGE_FIELD("agent_key", AgentKey), EDGE_FIELD("token", Token),
              EDGE_FIELD("cred_version", CredVersion), EDGE_FIELD("not_after", NotAfter))
};

// The body of a failed enrollment.
struct ActivateError {
  std::string Error{};
  EDGE_RECORD(ActivateError, EDGE_FIELD("error", Error))
};

}  // namespace edge::proto
