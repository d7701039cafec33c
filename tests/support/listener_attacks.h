// Hostile peers of the event listener, for the load campaign and the benchmarks: a
// request whose chunk line never ends, and connections that trickle their headers.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

namespace edge::fake {

struct ChunkLineAttack {
  size_t sent = 0;      // bytes of the chunk line written before the listener stopped it
  int status = 0;       // the answer's status, 0 when none came
  bool closed = false;  // the listener closed the connection
  double ms = 0;        // from the first byte to the end
};

// Posts to `target` from `source` with a chunked body whose first chunk line grows by
// `most` bytes of extension at most, as fast as the listener takes them; gives up after
// `limit`.
ChunkLineAttack EndlessChunkLine(uint16_t port, const std::string& source,
                                 const std::string& target, size_t most,
                                 std::chrono::milliseconds limit);

// `count` connections from `source`, each sending a push header one byte every `pace`
// and opened again when the listener closes it, on a thread of their own until Stop.
class Tricklers {
 public:
  Tricklers(uint16_t port, std::string source, int count,
            std::chrono::milliseconds pace = std::chrono::seconds(1));
  ~Tricklers();
  Tricklers(const Tricklers&) = delete;
  Tricklers& operator=(const Tricklers&) = delete;
  void Stop();
  // Connections made so far, and those the listener closed.
  size_t opened() const { return opened_; }
  size_t closed() const { return closed_; }
  // Connections open now.
  size_t open() const { return open_; }

  struct Impl;

 private:
  std::atomic<size_t> opened_{0}, closed_{0}, open_{0};
  std::unique_ptr<Impl> impl_;
  std::thread thread_;
};

}  // namespace edge::fake
