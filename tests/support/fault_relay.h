// A TCP relay for network-fault tests: it listens on an address of its own and forwards
// every connection to a target, each direction through a paced, delayed pipe. What it
// can make of a link, changed at any time while connections run:
//   - a rate in bytes per second (a slow uplink);
//   - a delay with jitter (each piece arrives delay ± jitter later, in order);
//   - silence: bytes are held, not forwarded and not refused, as a link that stopped.
//
//   edge::fake::FaultRelay relay({.listen_ip = "127.0.0.1", .target_port = cloud.port()});
//   relay.SetUp({.rate = 100'000});      // 100 KB/s toward the target
//   relay.SetDown({.delay = 300ms, .jitter = 200ms});
//
// Every connection is closed when the relay is destroyed. Memory is bounded: each pipe
// holds at most kPipeBytes, and a full pipe stops reading from its side. At a rate a pipe
// holds only a fiftieth of a second's worth, and the relay's sockets have small buffers,
// so that the sender, not the relay, holds what the link cannot carry yet (and a sender
// that measures its own write rate sees the link's).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace edge::fake {

struct LinkShape {
  int64_t rate = 0;                     // bytes per second; 0: as fast as it goes
  std::chrono::milliseconds delay{0};   // added to every piece
  std::chrono::milliseconds jitter{0};  // each piece's delay drawn from delay ± jitter
  bool silent = false;                  // hold everything until the shape changes
};

class FaultRelay {
 public:
  struct Options {
    std::string listen_ip = "127.0.0.1";
    uint16_t listen_port = 0;  // 0: an ephemeral port
    std::string target_ip = "127.0.0.1";
    uint16_t target_port = 0;
  };
  static constexpr size_t kPipeBytes = 4u << 20;
  static constexpr int kSocketBuffer = 16 * 1024;

  explicit FaultRelay(Options options);
  ~FaultRelay();
  FaultRelay(const FaultRelay&) = delete;
  FaultRelay& operator=(const FaultRelay&) = delete;

  bool listening() const;
  uint16_t port() const;
  std::string url() const;  // "http://LISTEN_IP:PORT"
  // The shape of what clients send toward the target (up) and of the answers (down).
  void SetUp(LinkShape shape);
  void SetDown(LinkShape shape);
  // Closes every relayed connection at once (both sides see a reset-free close).
  void CloseAll();
  int connections() const;   // accepted so far
  uint64_t carried() const;  // bytes delivered toward the target so far

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace edge::fake
