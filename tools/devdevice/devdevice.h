// edge-devdevice: a simulated access-control device on loopback for trying the agent on
// one machine. It answers the device paths the demonstration uses over HTTP/1.1 (device
// information, a door-open command that it counts, a 401 challenge when asked) and
// pushes events to the agent's listener: a JSON description with a small JPEG picture as
// multipart, and heartbeats. A few paths outside /ISAPI/ let a person or a script look
// at its counters and make it push.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"

namespace edge::devdevice {

struct Options {
  uint16_t port = 0;       // 0: an ephemeral port; always on 127.0.0.1
  uint64_t device_id = 0;  // pushes go to /edge/isapi/event/ID (0: /edge/isapi/event)
  // The agent's event listener, "http://127.0.0.1:18090"; "" means no pushes.
  std::string push_to;
  int heartbeat_sec = 0;  // a heartbeat push this often (0: only when asked)
  // "user:password": every /ISAPI/ path then wants these Basic credentials. Without it
  // only /ISAPI/Security/userCheck challenges (always).
  std::string auth;
  std::string name = "dev door 1";
  // Receives each log line (without time stamp or newline); standard output when empty.
  std::function<void(const std::string&)> log;
};

struct Counters {
  int64_t requests = 0;       // /ISAPI/ requests answered
  int64_t door_open = 0;      // door-open commands carried out
  int64_t challenges = 0;     // 401 answers
  int64_t events_pushed = 0;  // event pushes the listener answered 200
  int64_t heartbeats_pushed = 0;
};

// The outcome of one push to the listener.
struct PushResult {
  int status = 0;      // the listener's status, 0 when it could not be reached
  std::string error;   // why not, when status is 0
  std::string marker;  // the event's "serialNo" text, to find it again upstream
  size_t bytes = 0;    // body size pushed
};

class DevDevice {
 public:
  explicit DevDevice(Options options);
  ~DevDevice();
  DevDevice(const DevDevice&) = delete;
  DevDevice& operator=(const DevDevice&) = delete;

  Result<void> Start();
  void Stop();

  uint16_t port() const;
  std::string url() const;  // "http://127.0.0.1:PORT"
  Counters counters() const;

  // Pushes one event (with a picture unless `picture` is false) or one heartbeat now,
  // and waits for the listener's answer. Not from the device's own thread.
  PushResult PushEvent(bool picture = true);
  PushResult PushHeartbeat();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace edge::devdevice
