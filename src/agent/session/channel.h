// One open WebSocket channel to the server. All operations run on the connection's own
// strand; Read is used by the session's reader alone, Write by `send` from any task, and
// Close may be called from anywhere, any number of times.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/format.h"

namespace edge::agent {

// Which line a frame waits in. The connection writes one frame at a time, and takes the
// next from the urgent line whenever it has one: a heartbeat, reply or acknowledgement
// waits behind at most the one frame being written, never behind queued bulk frames
// (events of up to 8 MiB).
enum class Lane { kUrgent, kBulk };

class ChannelConn {
 public:
  virtual ~ChannelConn() = default;
  // Reads one whole message (text or binary). Fails when the peer closed the channel,
  // the network failed or the message exceeded the read limit.
  virtual boost::asio::awaitable<Result<std::string>> Read() = 0;
  // Writes one text message. A frame, once started, is written whole or the connection
  // is closed: if writing it takes longer than `deadline` the connection is closed, which
  // fails this write and the session's reader. The caller giving up on the wait (a lost
  // `||`, a cancellation) never cuts a frame: the write goes on without it.
  virtual boost::asio::awaitable<Result<void>> Write(std::string msg, Duration deadline,
                                                     Lane lane) = 0;
  // Closes the network connection without a close frame; pending and queued operations
  // fail.
  virtual void Close() = 0;
  // The write throughput of the data frames so far, in bytes per second; 0 while it is
  // not known (the writes have not had to wait). Callable from any thread, also after
  // the connection closed.
  virtual double WriteRate() const { return 0; }
};

using ChannelPtr = std::shared_ptr<ChannelConn>;

}  // namespace edge::agent
