// The channel dial: opens the WebSocket channel to the server through the connector
// (proxy, TLS, one deadline, cancellation) with the agent's authentication headers, and
// turns a failed handshake into one of three errors: ErrCredentialsRejected (401, declared
// in agent.h), "握手失败 HTTP %d: %s" (any other answer) or "连接 %s 失败: %w" (no answer).
// The open channel itself (its write queue and lanes, the reads, the close and every time
// limit of the upgrade) is net/ws_channel.*.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>

#include "base/cancel.h"
#include "base/error.h"
#include "base/format.h"
#include "net/connect.h"
#include "net/ws_channel.h"

namespace edge::agent {

using net::ChannelConn;
using net::ChannelPtr;
using net::Lane;

struct DialSettings {
  Duration handshakeTimeout = std::chrono::seconds(15);
  bool insecure = false;                    // allow_insecure_server
  std::optional<net::ProxySettings> proxy;  // from the environment when empty
  std::string extraCA;                      // extra trust anchors (tests)
};

struct DialTarget {
  std::string channelURL;  // ws(s)://host[:port]/prefix/api/edge_agent/channel
  std::string serverURL;   // the configured server_url, named in errors
  std::string agentKey;
  std::string token;
};

// Dials on `strand` (the caller passes a fresh one); the returned channel keeps that
// strand for all its operations. `ctx` abandons the attempt.
boost::asio::awaitable<Result<ChannelPtr>> DialChannel(boost::asio::any_io_executor strand,
                                                       const Cancellation& ctx, DialTarget target,
                                                       DialSettings settings);

}  // namespace edge::agent
