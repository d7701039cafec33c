// edge-devcloud: a development cloud server for running the agent on one machine. It is
// the tests' fake cloud with a face: enrollment with a one-time code (accepted once),
// the channel over TLS with a certificate made at start (welcome, heartbeat acks, the
// pushed device configuration, event acks), and a local HTTP interface on loopback that
// sends a device request to the connected agent and hands back its reply as JSON. Every
// step is logged as a readable line.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "proto/messages.h"

namespace edge::devcloud {

struct Options {
  uint16_t port = 0;                          // HTTPS and wss for the agent (0: ephemeral)
  uint16_t api_port = 0;                      // the local HTTP interface (0: ephemeral)
  std::vector<proto::DeviceMapping> devices;  // pushed as configuration version 1
  int64_t heartbeat_sec = 10;
  int64_t lease_sec = 30;
  std::string code;  // the one-time enrollment code; a random one when empty
  // Receives each log line (without time stamp or newline); standard output when empty.
  std::function<void(const std::string&)> log;
};

// What the local interface reports at GET /status, also available in-process.
struct Summary {
  bool enrolled = false;
  std::string agent_key;
  bool connected = false;
  std::string session_id;  // of the open connection, "" when none
  bool hello = false;      // the agent has answered the welcome on that connection
  int64_t config_version = 0;
  int64_t config_acked = 0;  // the last version the agent acknowledged
  int64_t heartbeats = 0;
  size_t events = 0;  // distinct events received
};

class DevCloud {
 public:
  explicit DevCloud(Options options);
  ~DevCloud();
  DevCloud(const DevCloud&) = delete;
  DevCloud& operator=(const DevCloud&) = delete;

  // Makes the certificate, starts the server and the local interface.
  Result<void> Start();
  void Stop();

  std::string server_url() const;  // "https://127.0.0.1:PORT": the agent's server_url
  std::string api_url() const;     // "http://127.0.0.1:PORT"
  std::string code() const;        // the one-time enrollment code
  std::string ca_pem() const;      // the certificate authority that signed the server's
  Summary summary() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Parses "ID=IP:PORT" (e.g. "1=127.0.0.1:8081", "2=[::1]:8082").
Result<proto::DeviceMapping> ParseDevice(std::string_view text);

}  // namespace edge::devcloud
