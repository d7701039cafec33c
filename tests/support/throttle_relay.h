// A TCP relay on 127.0.0.1 with a thread of its own that forwards every connection to a
// port on 127.0.0.1, carrying the bytes toward that port at a set rate (a slow uplink)
// and those coming back at full speed. Its own receive buffer is kept small, so that the
// sender, not the relay, holds what the link cannot carry yet.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace edge::testing {

class ThrottleRelay {
 public:
  // Toward `targetPort` at `bytesPerSecond`.
  ThrottleRelay(uint16_t targetPort, size_t bytesPerSecond);
  ~ThrottleRelay();
  ThrottleRelay(const ThrottleRelay&) = delete;
  ThrottleRelay& operator=(const ThrottleRelay&) = delete;

  uint16_t port() const { return port_; }
  std::string URL() const;  // "http://127.0.0.1:PORT"
  // Bytes carried toward the target so far.
  uint64_t carried() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  uint16_t port_ = 0;
};

}  // namespace edge::testing
