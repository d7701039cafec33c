// The agent's local settings file, config.json: the record, its two default locations,
// loading with defaults and validation, saving, and the channel's WebSocket address.
// A Config is a plain value, loaded once per process and then only copied.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/record.h"

namespace edge::config {

struct Config {
  std::string ServerURL;           // base URL of the server: scheme, host, optional port and prefix
  std::string DataDir;             // directory of state.db and status.json
  std::string EventListen;         // host:port of the device event listener
  std::string AdvertiseIP;         // local address the devices reach this machine by, or ""
  std::string LogFile;             // log file path, or ""
  int64_t EventQueueMaxMB = 0;     // queue byte budget in MiB; above it pictures are dropped
  int64_t EventQueueMaxCount = 0;  // most events the queue holds
  int64_t EventRetentionDays = 0;  // age after which queued events are pruned
  bool AllowInsecureServer = false;  // accept http:// and skip TLS verification
  std::string HealthListen;          // ip:port of the health and metrics endpoint, or "" (off)
  std::string ProxyURL;  // "http://[user:pass@]host:port" for the server's connections, or ""
  std::string LogLevel;  // "info" (also when empty) or "debug"

  EDGE_RECORD(Config, EDGE_FIELD("server_url", ServerURL), EDGE_FIELD("data_dir", DataDir),
              EDGE_FIELD("event_listen", EventListen), EDGE_FIELD_OPT("advertise_ip", AdvertiseIP),
              EDGE_FIELD_OPT("log_file", LogFile),
              EDGE_FIELD("event_queue_max_mb", EventQueueMaxMB),
              EDGE_FIELD("event_queue_max_count", EventQueueMaxCount),
              EDGE_FIELD("event_retention_days", EventRetentionDays),
              EDGE_FIELD_OPT("allow_insecure_server", AllowInsecureServer),
              EDGE_FIELD_OPT("health_listen", HealthListen), EDGE_FIELD_OPT("proxy_url", ProxyURL),
              EDGE_FIELD_OPT("log_level", LogLevel))

  // Checks the server URL, its scheme, the listen address, the advertised address, the
  // health address, the proxy and the log level, in that order; returns the first
  // failure. No side effects.
  Result<void> Validate() const;

  // True at log_level "debug".
  bool Debug() const { return LogLevel == "debug"; }

  // The WebSocket address of `path` on the server: trailing "/" of ServerURL removed,
  // path appended, scheme https -> wss, anything else -> ws. Only for a validated record.
  std::string WSURL(std::string_view path) const;
};

inline constexpr std::string_view kDefaultEventListen = "0.0.0.0:18090";
inline constexpr int64_t kDefaultEventQueueMaxMB = 1024;
inline constexpr int64_t kDefaultEventQueueMaxCount = 50000;
inline constexpr int64_t kDefaultEventRetentionDays = 30;

// Whether addr is a health_listen value that may be used: an IP literal (or "localhost")
// with a port. An address on every interface (empty host, 0.0.0.0, ::) is refused: beyond
// loopback the endpoint listens only on an interface's address written out.
bool ValidHealthListen(std::string_view addr);

// The defaults: DataDir from DefaultDataDir, EventListen "0.0.0.0:18090", limits 1024 MiB,
// 50000 events and 30 days; every other field empty or false.
Config Default();

// The ProgramData folder: $ProgramData, or "C:\ProgramData" when unset or empty.
std::string programData();
// ProgramData/QuorvaneEdgeAgent/config.json, joined with the platform separator.
std::string DefaultPath();
// ProgramData/QuorvaneEdgeAgent/data.
std::string DefaultDataDir();

// Reads the file (its read error is returned unchanged), decodes it onto Default()
// ("解析配置 %s: %w"), replaces empty strings and non-positive limits with their defaults,
// and validates.
Result<Config> Load(const std::string& path);

// A service starts in the system directory, where a relative data_dir or log_file names
// another place: an error naming the first relative key and how to fix it.
Result<void> RequireAbsolutePaths(const Config& cfg);

// Validates, creates the file's directory (0755), and writes the record as two-space
// indented JSON plus one newline (a new file gets mode 0600). Nothing is written when the
// record is invalid.
Result<void> Save(const std::string& path, const Config& cfg);

}  // namespace edge::config
