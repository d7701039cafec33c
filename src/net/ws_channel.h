// A WebSocket channel, client side: the upgrade over an open stream (TCP or TLS), and the
// open channel with its write queue in two lanes, write deadlines and close handling.
// All operations of a channel run on the strand it was opened on; Read is used by one
// reader alone, Write from any task, and Close may be called from anywhere, any number of
// times.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"
#include "base/format.h"
#include "base/lane.h"
#include "net/connect.h"

namespace edge::net {

// Which line a frame waits in (base/lane.h). The connection writes one frame at a time,
// and takes the next from the urgent line whenever it has one: a heartbeat, reply or
// acknowledgement waits behind at most the one frame being written, never behind queued
// bulk frames (events of up to 8 MiB).
using edge::Lane;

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

// The upgrade request and what the channel may receive.
struct WsHandshake {
  std::string host;    // the Host header
  std::string target;  // the request target
  // Headers added to the upgrade request, in this order.
  std::vector<std::pair<std::string, std::string>> headers;
  std::size_t readLimit = 0;  // largest message Read accepts
  Deadline deadline = kNoDeadline;
  // Of a refused upgrade's body, at most this many bytes are read, and only when
  // bodyWanted(status) says so (an answer decided on its status alone needs none).
  std::size_t refusalBodyMax = 512;
  std::function<bool(int status)> bodyWanted;
};

// The server answered the upgrade, but not with "101": its status and the start of its
// body.
struct WsRefusal {
  int status = 0;
  std::string body;
};

// How an upgrade ended: an open channel, a refusal, or (neither) no answer, with why
// (ErrTimeout, ErrCanceled or the connection's error).
struct WsOpened {
  ChannelPtr channel;
  std::optional<WsRefusal> refusal;
  Error error;
};

// Upgrades `stream` to a WebSocket channel on the calling coroutine's executor (a strand),
// which the channel keeps for all its operations. The upgrade request is written under
// hs.deadline, and the answer read within it; `ctx` abandons the attempt. A refused
// upgrade's body is read for at most 2 s after its header.
boost::asio::awaitable<WsOpened> OpenWebSocket(const Cancellation& ctx, Stream stream,
                                               WsHandshake hs);

}  // namespace edge::net
