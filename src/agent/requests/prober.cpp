// Reachability probing: every 30 seconds, and whenever a configuration push asks for
// it, one serial pass opens and closes a bare TCP connection to each mapped device and
// records it online or offline. Nothing is sent to the devices.
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <variant>

#include "agent/agent.h"
#include "base/ip.h"

namespace edge::agent {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using Steady = std::chrono::steady_clock;

bool Agent::mappingHas(const std::vector<proto::DeviceMapping>& devices, uint64_t id) {
  for (const auto& d : devices) {
    if (d.DeviceID == id) return true;
  }
  return false;
}

void Agent::markDevice(uint64_t id, bool online, std::string text) {
  MutexLock l(mu);
  if (!config || !mappingHas(config->Devices, id)) return;
  activity.Reachability(id, online, text);
  proto::DeviceStatus s;
  s.DeviceID = id;
  s.Online = online;
  s.CheckedAt = UnixMillis(now() + std::chrono::duration_cast<SystemTime::duration>(clockOffset));
  s.Error = std::move(text);
  statuses[id] = std::move(s);
}

asio::awaitable<void> Agent::probeAll(const Cancellation& ctx) {
  std::vector<proto::DeviceMapping> devices;
  {
    MutexLock l(mu);
    if (config) devices = config->Devices;
  }
  for (const auto& d : devices) {
    if (ctx.Cancelled()) co_return;
    if (d.Port < 0 || d.Port > 65535) {
      markDevice(d.DeviceID, false,
                 Sprintf("dial tcp %s: invalid port", JoinHostPort(d.IP, std::to_string(d.Port))));
      continue;
    }
    const uint16_t port = static_cast<uint16_t>(d.Port);
    const Duration timeout = opts_.timings.probeConnectTimeout;
    auto sock = co_await DialTCP(ioc_.get_executor(), ctx, d.IP, port, timeout);
    if (!sock) {
      markDevice(d.DeviceID, false, sock.error().message());
      continue;
    }
    boost::system::error_code ec;
    sock->close(ec);
    markDevice(d.DeviceID, true, "");
  }
}

asio::awaitable<void> Agent::proberLoop() {
  // The ticker keeps its own rhythm from the start: a pass started by probeNow does not
  // move it, and ticks missed during a long pass collapse into one.
  const Duration every = opts_.timings.probeInterval;
  Steady::time_point next = Steady::now() + every;
  for (;;) {
    co_await probeAll(runCtx);
    if (runCtx.Cancelled()) co_return;
    const Steady::time_point t = Steady::now();
    if (t >= next) {
      // One tick fell due while the pass ran: the next pass starts at once.
      while (next <= t) next += every;
      continue;
    }
    const Duration wait = next - t;
    std::variant<std::monostate, bool> woke = co_await (probeNow.Wait() || SleepFor(runCtx, wait));
    if (runCtx.Cancelled()) co_return;
    if (woke.index() == 1) {
      if (!std::get<1>(woke)) co_return;  // cancelled
      next += every;
    }
  }
}

}  // namespace edge::agent
