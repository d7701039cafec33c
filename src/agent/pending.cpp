// Work reached from the run loop that later parts of the agent carry out: the device
// request queues and three of the background loops. Until they are filled in, requests are refused
// as not sent (safe for the server to send again) and the loops only wait for the run to end.
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "agent/agent.h"

namespace edge::agent {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using namespace asio::experimental::awaitable_operators;

asio::awaitable<void> Agent::enqueueRequest(proto::HTTPRequest req) {
  proto::HTTPResponse res;
  res.RequestID = req.RequestID;
  res.SessionID = req.SessionID;
  res.ErrorKind = std::string(proto::kErrorAgentUnavailable);
  res.NotSent = true;
  res.ErrorMessage = "request execution not available";
  co_await send(proto::kTypeHTTPResponse, res);
}

namespace {
// Waits on a loop's signal until the run ends.
asio::awaitable<void> idleLoop(const Cancellation& ctx, Signal* sig) {
  while (!ctx.Cancelled()) {
    if (sig) {
      co_await (sig->Wait() || ctx.Wait());
    } else {
      co_await ctx.Wait();
    }
  }
}
}  // namespace

asio::awaitable<void> Agent::proberLoop() { co_await idleLoop(runCtx, &probeNow); }
asio::awaitable<void> Agent::housekeepingLoop() { co_await idleLoop(runCtx, nullptr); }
asio::awaitable<void> Agent::statusLoop() { co_await idleLoop(runCtx, &statusDirty); }

}  // namespace edge::agent
