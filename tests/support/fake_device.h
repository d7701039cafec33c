// A scriptable, in-process stand-in for a field device's HTTP interface, for tests and
// benchmarks.
//
// It listens on a loopback address (127.0.0.1 by default, or ::1) with plain HTTP/1.1
// and runs its own io_context on its own thread. Every request is recorded with its
// connection number, its arrival time (header and body read) and the time its answer
// ended (written in full, or the connection closed), then answered as scripted: a fixed
// reply or a handler's. A reply can be delayed before its status line, framed with a
// length, chunked or ended by closing; gzip-compressed; never sent; or cut off in the
// middle of its body. Idle keep-alive connections can be closed by the device after a
// set time, as real devices do.
//
//   edge::fake::FakeDevice dev;                                   // listening at once
//   dev.SetReply(edge::fake::DeviceReply::Ok("<DeviceInfo/>"));
//   ... the agent calls 127.0.0.1:dev.port() ...
//   ASSERT_TRUE(dev.WaitForRequests(1, 5s));
//   EXPECT_EQ(dev.Requests()[0].target, "/ISAPI/System/deviceInfo");
//
// Threading: every public method is thread-safe. The handler runs on the device's own
// thread and must not call the blocking methods (Wait*, Stop, Start).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace edge::fake {

using DeviceClock = std::chrono::steady_clock;
using DeviceDuration = std::chrono::milliseconds;

// How the device answers one request.
struct DeviceReply {
  enum class Framing {
    kLength,      // Content-Length
    kChunked,     // Transfer-Encoding: chunked, in chunks of at most chunk_size bytes
    kUntilClose,  // no length; the body ends when the device closes the connection
  };
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // written as given, in order
  std::string body;                                          // before compression
  Framing framing = Framing::kLength;
  size_t chunk_size = 4096;
  bool gzip = false;             // compress the body and send Content-Encoding: gzip
  bool close = false;            // "Connection: close", then close after the answer
  DeviceDuration delay{0};       // wait this long before the status line
  bool never_answer = false;     // keep the connection open and say nothing
  std::optional<size_t> cut_at;  // announce the full body, send this many bytes, close
  // Write exactly these bytes instead of an answer, then close ("" hangs up at once).
  std::optional<std::string> raw;
  // An answer that never ends: after the status line, header lines without end
  // (kHeaders), or a chunked body whose chunks never end (kChunks). Writing goes on,
  // `endless_pace` between two pieces, until the client hangs up, `endless_cap` bytes
  // have been written or the device stops.
  enum class Endless { kNone, kHeaders, kChunks };
  Endless endless = Endless::kNone;
  DeviceDuration endless_pace{0};
  size_t endless_cap = size_t{1} << 30;

  static DeviceReply Ok(std::string body, std::string content_type = "application/xml");
  static DeviceReply Status(int status, std::string body = "");
};

// One request as the device read it.
struct DeviceRequest {
  size_t index = 0;    // 0-based, in arrival order
  int connection = 0;  // 1-based connection number
  DeviceClock::time_point arrived;
  std::optional<DeviceClock::time_point> ended;  // answer written, or connection gone
  std::string method;
  std::string target;                                        // as sent: path and query
  std::vector<std::pair<std::string, std::string>> headers;  // in arrival order, as sent
  std::string body;
  // Bytes of an endless answer written before it stopped (0 for other answers).
  size_t endless_written = 0;

  // First value of the named header (any case), or "".
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
  size_t HeaderCount(std::string_view name) const;
};

struct DeviceConnection {
  int id = 0;
  DeviceClock::time_point opened;
  std::optional<DeviceClock::time_point> closed;
  bool closed_by_device = false;  // the device closed it (idle close, close reply, Stop)
  size_t requests = 0;
};

using DeviceHandler = std::function<DeviceReply(const DeviceRequest&)>;

class FakeDevice {
 public:
  struct Options {
    std::string ip = "127.0.0.1";  // or "::1"
    uint16_t port = 0;             // 0: an ephemeral port, kept across Stop/Start
    // Close a keep-alive connection that has waited this long for its next request
    // (0: never).
    DeviceDuration idle_close{0};
    bool start = true;
  };

  FakeDevice();
  explicit FakeDevice(Options options);
  ~FakeDevice();
  FakeDevice(const FakeDevice&) = delete;
  FakeDevice& operator=(const FakeDevice&) = delete;

  // Start listens (false when the port cannot be bound); Stop stops listening and closes
  // every connection, and returns once they are closed.
  bool Start();
  void Stop();
  uint16_t port() const;
  std::string ip() const;

  // The reply to every request (default: 200 with body "ok"), unless a handler is set.
  void SetReply(DeviceReply reply);
  void SetHandler(DeviceHandler handler);  // nullptr removes it

  std::vector<DeviceRequest> Requests() const;
  std::vector<DeviceConnection> Connections() const;
  // Bounded waits: at least n requests arrived / n answers ended / n connections opened /
  // connection id closed. False on time-out.
  bool WaitForRequests(size_t n, DeviceDuration timeout);
  bool WaitForEnded(size_t n, DeviceDuration timeout);
  bool WaitForConnections(size_t n, DeviceDuration timeout);
  bool WaitForClosed(int id, DeviceDuration timeout);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// gzip (RFC 1952) of data, for scripting replies and checking decoded bodies.
std::string Gzip(std::string_view data);

}  // namespace edge::fake
