// The HTTP client for device calls: plain HTTP/1.1 to IP literals (never through a
// resolver or a proxy), no redirects, a 10 s connect, TCP keep-alive, and a pool of at
// most 4 idle keep-alive connections per device address, each dropped after 30 s idle.
// A call reports where it ended (before anything was sent, while connecting, after the
// request may have been written, while reading the body) as a typed outcome, so the
// caller never has to read error texts to know whether a device may have acted.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "agent/requests/device_response.h"
#include "agent/version.h"
#include "base/cancel.h"
#include "base/error.h"
#include "base/format.h"
#include "base/json.h"

namespace edge::agent {

struct DeviceClientSettings {
  Duration connectTimeout = std::chrono::seconds(10);
  // Idle time before TCP keep-alive probes, and the interval between them.
  Duration keepAlive = std::chrono::seconds(30);
  std::size_t maxIdlePerHost = 4;
  Duration idleTimeout = std::chrono::seconds(30);
  // Time allowed for the response headers once the request has been written.
  Duration headerTimeout = std::chrono::seconds(30);
  std::size_t bodyLimit = kDeviceBodyLimit;
  // Sent when the request carries no User-Agent of its own.
  std::string userAgent = "edge-agent/" + std::string(kAgentVersion);
};

// One request to a device. The header is sent as given (the caller has sanitised it);
// the client adds Host, Content-Length and, when absent, User-Agent and Accept-Encoding.
struct DeviceCall {
  std::string method;
  std::string host;  // an IP literal, without brackets
  uint16_t port = 0;
  std::string path;
  std::string rawQuery;  // appended after "?" unchanged when not empty
  json::Header header;
  std::string body;
};

class DeviceClient {
 public:
  DeviceClient(boost::asio::any_io_executor ex, DeviceClientSettings settings);
  ~DeviceClient();
  DeviceClient(const DeviceClient&) = delete;
  DeviceClient& operator=(const DeviceClient&) = delete;

  // Performs one call, ended by `deadline` (steady clock) or by ctx, whichever comes
  // first. Run it on a strand (every agent task is on one). The arguments are taken by
  // value, so the awaitable may be handed to co_spawn.
  boost::asio::awaitable<DeviceResult> Do(Cancellation ctx,
                                          std::chrono::steady_clock::time_point deadline,
                                          DeviceCall call);

  // Closes every idle connection; later calls still work, and their connections are not
  // kept. Called when the agent stops, so that no idle timer keeps its threads alive.
  void CloseIdle();
  // Idle connections kept for "host:port" (host bracketed when IPv6).
  std::size_t IdleCount(const std::string& hostPort);

  const DeviceClientSettings& settings() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

std::unique_ptr<DeviceClient> newDeviceClient(boost::asio::any_io_executor ex,
                                              DeviceClientSettings settings);

// A response read from `raw` by the client's own reading steps, on a connection held in
// memory: in reads of at most `readSize` bytes, the connection ending after the last byte.
// Errors are worded as a call words them for `method` and `url`.
struct ReadResponse {
  DeviceResult result;
  // Whether the client would keep the connection for another call.
  bool reusable = false;
};
ReadResponse ReadResponseInMemory(std::string_view raw, bool askGzip, std::string_view method,
                                  std::string_view url, std::size_t limit = kDeviceBodyLimit,
                                  std::size_t readSize = kDeviceReadChunk);

// Opens a TCP connection to an IP literal and port on the calling coroutine's executor,
// without the resolver, ended by `timeout` or by ctx. The socket is created on `ex`.
// Errors read "dial tcp ADDR: connect: connection refused", "dial tcp ADDR: i/o timeout",
// "dial tcp ADDR: operation was canceled", "dial tcp ADDR: address is not an IP literal".
boost::asio::awaitable<Result<boost::asio::ip::tcp::socket>> DialTCP(
    boost::asio::any_io_executor ex, Cancellation ctx, std::string ip, uint16_t port,
    Duration timeout);

}  // namespace edge::agent
