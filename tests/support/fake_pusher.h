// A stand-in for a device that pushes events to the agent's listener over HTTP/1.1, and
// the bodies such devices send: multipart events with a JSON description and JPEG
// pictures, XML and JSON heartbeats, bodies of an exact size.
//
//   edge::fake::FakePusher dev("127.0.0.1", port);   // one keep-alive connection
//   auto ev = edge::fake::MultipartEvent(R"({"eventType":"AccessControllerEvent"})",
//                                        {edge::fake::FakeJpeg(200000)});
//   auto r = dev.Push("/edge/isapi/event", ev.body, {.content_type = ev.content_type});
//   EXPECT_EQ(r.status, 200);
//
// Every call is bounded by its time-out. A pusher is used by one thread at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace edge::fake {

struct PushOptions {
  std::string method = "POST";
  std::string content_type{};  // no Content-Type header when empty
  bool chunked = false;        // chunked transfer coding instead of Content-Length
  // When set, the body goes out in pieces of this many bytes with a pause after each;
  // sending stops early when the agent has answered.
  size_t trickle_bytes = 0;
  std::chrono::milliseconds trickle_pause{0};
  bool expect_continue = false;  // "Expect: 100-continue", and wait for the 100
  bool close = false;            // "Connection: close"
  std::vector<std::pair<std::string, std::string>> headers{};
  std::chrono::milliseconds timeout{30000};
};

struct PushReply {
  bool ok = false;    // a complete response arrived
  std::string error;  // why not, otherwise
  int status = 0;
  std::string body;
  std::string content_type;
  std::string connection;  // the Connection header ("close" when the agent ends it)
  bool got_continue = false;
};

class FakePusher {
 public:
  // Pushes to host:port; with `source_ip`, connections are bound to that local address
  // (any 127.x.y.z works on Linux), so one test can play several devices.
  FakePusher(std::string host, uint16_t port, std::string source_ip = "");
  ~FakePusher();
  FakePusher(const FakePusher&) = delete;
  FakePusher& operator=(const FakePusher&) = delete;

  // One request on the open connection (opened, or opened again, when needed).
  PushReply Push(std::string_view target, std::string_view body, const PushOptions& opts = {});
  // Sends raw bytes and reads one response (for malformed requests).
  PushReply Raw(std::string_view bytes,
                std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Opens a connection and sends nothing (an idle device); true when connected.
  bool Connect();
  // True when the agent has closed the connection (EOF within `wait`).
  bool WaitClosedByPeer(std::chrono::milliseconds wait);
  void Close();
  // Connections opened so far.
  int connections() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Bytes that start and end like a JPEG picture, `size` long.
std::string FakeJpeg(size_t size, uint8_t seed = 0);
// {"eventType":"heartBeat"} with the given white space around the colon and letter case.
std::string JsonHeartbeat(std::string_view space = "", std::string_view word = "heartBeat");
// <EventNotificationAlert><eventType>heartBeat</eventType></EventNotificationAlert>.
std::string XmlHeartbeat(std::string_view word = "heartBeat");
// An ordinary event description: {"eventType":"AccessControllerEvent","serial":N,...},
// padded to at least `size` bytes when that is larger.
std::string JsonEvent(int serial, size_t size = 0);

struct MultipartPush {
  std::string content_type;  // multipart/form-data; boundary=...
  std::string body;
};
// A multipart body: a JSON part named "event" and one image/jpeg part per picture.
MultipartPush MultipartEvent(std::string_view json, const std::vector<std::string>& jpegs,
                             std::string boundary = "MIME_boundary_7f3a");

}  // namespace edge::fake
