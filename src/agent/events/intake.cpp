// The event intake: a device's push is attributed, read, filtered for heartbeats, kept
// within the byte budget and the frame limit, stamped and queued durably; the device is
// answered 200 only once the event is on disk.
#include "agent/events/intake.h"

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/beast/http/field.hpp>
#include <charconv>

#include "agent/agent.h"
#include "store/store.h"

namespace edge::agent {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

// The bytes a push holds of the intake budget while its body is read: its declared
// length (up to one byte over the limit, which the reading refuses), or the limit when it
// declares none (chunked); at least kIntakeMinBytes.
size_t pushBytes(const HttpHeader& h) {
  size_t n = kEventBodyLimit + 1;
  const auto field = h[http::field::content_length];
  uint64_t declared = 0;
  const auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), declared);
  if (!field.empty() && ec == std::errc() && end == field.data() + field.size() &&
      h.find(http::field::transfer_encoding) == h.end()) {
    n = static_cast<size_t>(std::min<uint64_t>(declared, n));
  }
  return std::max(n, kIntakeMinBytes);
}

}  // namespace

// ---- the agent's side ------------------------------------------------------------------

HttpHandler Agent::eventHandler() {
  return [this](DeviceRequest& req) { return routeEvent(req); };
}

asio::awaitable<HttpResponse> Agent::routeEvent(DeviceRequest& req) {
  if (isEventPath(req.path())) {
    HttpResponse res = co_await handleDeviceEvent(req);
    co_return res;
  }
  co_return notFoundAnswer();
}

std::string Agent::storedAgentKey() {
  auto c = st.Credentials();
  if (!c || !*c) return "";
  return (*c)->AgentKey;
}

asio::awaitable<std::string> Agent::agentKey() {
  co_return co_await onStore([this] { return storedAgentKey(); });
}

asio::awaitable<HttpResponse> Agent::handleDeviceEvent(DeviceRequest& req) {
  const std::string senderIP = req.remoteIP();
  std::shared_ptr<const proto::Config> current;
  {
    MutexLock l(mu);
    current = config;
  }
  const EventSource src = resolveEventSource(current.get(), req.path(), senderIP);
  if (src.deviceID == 0) {
    peerLog.Printf(senderIP, "[事件] 拒收:来源 %s 路径 %s:%s", loggable(senderIP),
                   loggable(req.path()), loggable(src.reason));
    metrics.eventReceived(event_result::kUnknownDevice);
    co_return textAnswer(http::status::forbidden, "unknown device");
  }
  // The body is read only with its bytes of the intake budget held, until the event is
  // stored or refused: its declared length, or the most a body may be when it declares
  // none.
  std::optional<ByteBudget::Hold> held;
  {
    auto got = co_await (intakeBudget.Acquire(pushBytes(req.header())) || runCtx.Wait());
    if (got.index() != 0) {
      metrics.eventReceived(event_result::kShutdown);
      co_return textAnswer(http::status::service_unavailable, "store failed");
    }
    held = std::move(std::get<0>(got));
  }
  Result<std::string> body = co_await req.ReadBody(kEventBodyLimit);
  if (!body) {
    metrics.eventReceived(event_result::kBodyTooLarge);
    co_return textAnswer(http::status::payload_too_large, "body too large");
  }
  held->Shrink(std::max(kIntakeMinBytes, body->size()));
  const auto ctField = req.header()[http::field::content_type];
  const PushOrigin origin{src.deviceID, current->ConfigVersion, senderIP,
                          std::string(ctField.data(), ctField.size())};
  const PushStamp stamp{[this] {
                          MutexLock l(mu);
                          return queueBytes >= cfg.EventQueueMaxMB * int64_t{1048576};
                        },
                        [this] { return newEventID(now()); },
                        [this] { return UnixMillis(serverNow()); }};
  PushedEvent pushed = prepareEvent(origin, std::move(*body), stamp);
  if (pushed.verdict == PushedEvent::kHeartbeat) {
    markDevice(src.deviceID, true, "");
    metrics.eventReceived(event_result::kHeartbeat);
    co_return okAnswer();
  }
  if (pushed.budgetStripped) {
    peerLog.Printf(senderIP, "[事件] 队列超过 %d MB,本条去掉图片后入队", cfg.EventQueueMaxMB);
  }
  if (pushed.verdict == PushedEvent::kTooLarge) {
    peerLog.Printf(senderIP, "[事件] 拒收:设备 %d 的事件编码后超过单帧上限", src.deviceID);
    metrics.eventReceived(event_result::kEventTooLarge);
    co_return textAnswer(http::status::payload_too_large, "event too large");
  }
  if (pushed.frameStripped) {
    peerLog.Printf(senderIP, "[事件] 设备 %d 的事件超过单帧上限,去掉图片后入队", src.deviceID);
  }
  proto::Event& ev = pushed.ev;

  // The local receive time is kept beside received_at: retention counts on both, so an
  // event stamped before any clock offset was known is not aged by the offset learnt later.
  const int64_t limit = cfg.EventQueueMaxCount;
  const int64_t localAt = UnixMillis(now());
  Result<void> queued = co_await intakeWriter.Enqueue(ev, limit, localAt);
  if (!queued) {
    if (Is(queued.error(), store::ErrEventQueueFull)) {
      peerLog.Printf(senderIP, "[事件] 队列已满(%d 条),拒收,设备会重推", limit);
      metrics.eventReceived(event_result::kQueueFull);
      co_return textAnswer(http::status::service_unavailable, "queue full");
    }
    peerLog.Printf(senderIP, "[事件] 入队失败: %v", queued.error());
    metrics.eventReceived(event_result::kStoreFailed);
    co_return textAnswer(http::status::service_unavailable, "store failed");
  }
  {
    MutexLock l(mu);
    queueCount += 1;
    queueBytes += static_cast<int64_t>(ev.Body.size());
  }
  activity.EventTaken(ev, pushed.budgetStripped || pushed.frameStripped);
  markStatus();
  markDevice(src.deviceID, true, "");
  metrics.eventReceived(pushed.budgetStripped || pushed.frameStripped ? event_result::kStripped
                                                                      : event_result::kQueued);
  signalEvents();
  co_return okAnswer();
}

}  // namespace edge::agent
