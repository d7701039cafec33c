// One open WebSocket channel to the server. All operations run on the connection's own
// strand; Read is used by the session's reader alone, Write by `send` under `wmu`, and
// Close may be called from anywhere, any number of times.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/format.h"

namespace edge::agent {

class ChannelConn {
 public:
  virtual ~ChannelConn() = default;
  // Reads one whole message (text or binary). Fails when the peer closed the channel,
  // the network failed or the message exceeded the read limit.
  virtual boost::asio::awaitable<Result<std::string>> Read() = 0;
  // Writes one text message; the connection is closed when it takes longer than
  // `deadline`, which fails the write.
  virtual boost::asio::awaitable<Result<void>> Write(std::string msg, Duration deadline) = 0;
  // Closes the network connection without a close frame; pending operations fail.
  virtual void Close() = 0;
};

using ChannelPtr = std::shared_ptr<ChannelConn>;

}  // namespace edge::agent
