// doHTTP: one admitted request turned into a device call, and the call's outcome into the
// reply the server gets.
#include <algorithm>
#include <boost/asio/awaitable.hpp>

#include "agent/agent.h"
#include "agent/requests/device_client.h"
#include "proto/rules.h"

namespace edge::agent {

namespace asio = boost::asio;
using SteadyTime = std::chrono::steady_clock::time_point;

asio::awaitable<proto::HTTPResponse> Agent::doHTTP(std::string address, int64_t port,
                                                   const proto::HTTPRequest& req) {
  proto::HTTPResponse reply;
  reply.RequestID = req.RequestID;
  reply.SessionID = req.SessionID;

  // The deadline is a point on the server's clock: moved onto the local one.
  Duration offset;
  {
    MutexLock l(mu);
    offset = clockOffset;
  }
  // Worked out in milliseconds, so that no deadline the server sends can overflow a clock;
  // a call is never given more than 30 days.
  constexpr int64_t kMaxCallMs = 30LL * 24 * 3600 * 1000;
  const int64_t localNowMs = UnixMillis(now());
  const int64_t offsetMs = std::chrono::duration_cast<std::chrono::milliseconds>(offset).count();
  int64_t leftMs;
  if (__builtin_sub_overflow(req.DeadlineMs, localNowMs, &leftMs) ||
      __builtin_sub_overflow(leftMs, offsetMs, &leftMs)) {
    leftMs = req.DeadlineMs > 0 ? kMaxCallMs : -1;
  }
  leftMs = std::clamp<int64_t>(leftMs, -1, kMaxCallMs);
  const SteadyTime deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(leftMs);
  const Cancellation callCtx = runCtx.Child();

  DeviceCall call;
  call.method = req.Method;
  call.host = std::move(address);
  call.port = static_cast<uint16_t>(port);
  call.path = req.Path;
  call.rawQuery = req.RawQuery;
  call.header = proto::SanitizeHeader(req.Header);
  call.body = req.Body;

  DeviceResult r = co_await deviceClient->Do(callCtx, deadline, std::move(call));
  fillReply(reply, std::move(r), deviceClient->settings().bodyLimit);
  co_return reply;
}

}  // namespace edge::agent
