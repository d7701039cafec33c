// The event intake: a device's push is attributed, read, filtered for heartbeats, kept
// within the byte budget and the frame limit, stamped and queued durably; the device is
// answered 200 only once the event is on disk.
#include "agent/intake.h"

#include <openssl/rand.h>
#include <re2/re2.h>

#include <atomic>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/beast/http/field.hpp>
#include <cstdint>
#include <cstring>
#include <random>

#include "agent/agent.h"
#include "net/mime.h"
#include "net/multipart.h"
#include "store/store.h"

namespace edge::agent {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

// Compiled once, when the program starts. Latin-1 so that binary bodies (pictures) are
// matched byte by byte; the expression itself is plain ASCII.
const re2::RE2& heartbeatFilter() {
  static const re2::RE2 re(re2::StringPiece(kHeartbeatPattern.data(), kHeartbeatPattern.size()),
                           [] {
                             re2::RE2::Options o;
                             o.set_encoding(re2::RE2::Options::EncodingLatin1);
                             o.set_log_errors(false);
                             return o;
                           }());
  return re;
}
[[maybe_unused]] const re2::RE2& kCompiledAtStart = heartbeatFilter();

HttpResponse textAnswer(http::status status, std::string_view text) {
  HttpResponse res{status, 11};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set("X-Content-Type-Options", "nosniff");
  res.body() = std::string(text) + "\n";
  return res;
}

HttpResponse okAnswer() { return HttpResponse{http::status::ok, 11}; }

std::string lowerASCII(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

bool isPicture(const net::MIMEHeader& h) {
  const std::string ct = lowerASCII(h.Get("Content-Type"));
  return ct.starts_with("image/") || ct == "application/octet-stream";
}

}  // namespace

std::string loggable(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) {
      out += Sprintf("\\x%02x", static_cast<unsigned>(u));
    } else {
      out.push_back(c);
    }
  }
  return out;
}

namespace {

// The name both forms of the heartbeat filter begin with, right after their opening
// quote or '<'. Compared with bit 0x20 set on the body's side: for a letter that is a
// match in either case, and every byte of the name is a letter.
constexpr std::string_view kEventTypeName = "eventtype";

bool eventTypeAt(const char* p) {
  for (size_t k = 0; k < kEventTypeName.size(); ++k) {
    if ((static_cast<unsigned char>(p[k]) | 0x20) != static_cast<unsigned char>(kEventTypeName[k]))
      return false;
  }
  return true;
}

// The first position at or after `from` where the name stands in any letter case, or npos.
// Eight positions are passed over at once while the eight bytes where their second
// letter would be hold no 'v' or 'V', so a picture of megabytes is crossed at memory
// speed.
size_t findEventType(std::string_view s, size_t from) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHigh = 0x8080808080808080ULL;
  constexpr uint64_t kCase = 0x2020202020202020ULL;
  const char* p = s.data();
  const size_t n = s.size();
  const size_t len = kEventTypeName.size();
  for (size_t i = from; i + len <= n;) {
    if (i + 9 <= n) {
      uint64_t w;
      std::memcpy(&w, p + i + 1, 8);
      const uint64_t x = (w | kCase) ^ (kOnes * 'v');  // a zero byte where 'v' or 'V' is
      if (((x - kOnes) & ~x & kHigh) == 0) {
        i += 8;
        continue;
      }
    }
    if (eventTypeAt(p + i)) return i;
    ++i;
  }
  return std::string_view::npos;
}

}  // namespace

bool isHeartbeat(std::string_view body) {
  // Every match of the filter begins one byte before the name, so the expression only
  // runs, anchored, from those places: the same answer as a search of the whole body,
  // without running the expression over the pictures.
  const re2::RE2& re = heartbeatFilter();
  const re2::StringPiece text(body.data(), body.size());
  for (size_t at = findEventType(body, 1); at != std::string_view::npos;
       at = findEventType(body, at + 1)) {
    if (re.Match(text, at - 1, text.size(), re2::RE2::ANCHOR_START, nullptr, 0)) return true;
  }
  return false;
}

std::optional<std::string> stripImages(std::string_view contentType, std::string_view body) {
  auto mt = net::ParseMediaType(contentType);
  if (!mt || !mt->type.starts_with("multipart/")) return std::nullopt;
  const std::optional<std::string> boundary = mt->Param("boundary");
  if (!boundary || boundary->empty()) return std::nullopt;
  std::string out;
  net::MultipartWriter w(out);
  if (!w.SetBoundary(*boundary)) return std::nullopt;
  net::MultipartReader r(body, *boundary);
  for (;;) {
    auto part = r.NextPart();
    if (!part) return std::nullopt;  // not well-formed: no partial result is used
    if (!*part) break;
    if (isPicture((*part)->header)) continue;
    w.WritePart((*part)->header, (*part)->content());
  }
  w.Close();
  return out;
}

std::string newEventID(SystemTime t) {
  const int64_t nanos =
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  unsigned char b[6];
  if (RAND_bytes(b, sizeof b) != 1) {
    // The system's source failed: a process-wide counter mixed with a seeded generator
    // still keeps the ids of this process apart.
    static std::atomic<uint64_t> counter{std::random_device{}()};
    uint64_t v = counter.fetch_add(0x9E3779B97F4A7C15ull);
    for (auto& x : b) {
      x = static_cast<unsigned char>(v);
      v >>= 8;
    }
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string rnd;
  for (unsigned char x : b) {
    rnd.push_back(kHex[x >> 4]);
    rnd.push_back(kHex[x & 15]);
  }
  return Sprintf("%x-%s", nanos, rnd);
}

bool fitsFrame(const proto::Event& ev) {
  // Everything but the body, encoded for real; the body is base64 without escapes, so
  // its share of the frame is known from its length.
  proto::Event head;
  head.EventID = ev.EventID;
  head.DeviceID = ev.DeviceID;
  head.ConfigVersion = ev.ConfigVersion;
  head.ReceivedAt = ev.ReceivedAt;
  head.SourceIP = ev.SourceIP;
  head.ContentType = ev.ContentType;
  auto frame = proto::Encode(proto::kTypeEvent, head);
  if (!frame) return false;
  const size_t body = (ev.Body.size() + 2) / 3 * 4;
  return frame->size() + body <= kEventFrameLimit;
}

// ---- the agent's side ------------------------------------------------------------------

HttpHandler Agent::eventHandler() {
  return [this](DeviceRequest& req) { return routeEvent(req); };
}

asio::awaitable<HttpResponse> Agent::routeEvent(DeviceRequest& req) {
  const std::string& p = req.path();
  if (p == kEventPath || p.starts_with(kEventPathPrefix)) {
    HttpResponse res = co_await handleDeviceEvent(req);
    co_return res;
  }
  co_return textAnswer(http::status::not_found, "404 page not found");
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
    std::lock_guard l(mu);
    current = config;
  }
  const EventSource src = resolveEventSource(current.get(), req.path(), senderIP);
  if (src.deviceID == 0) {
    log->Printf("[事件] 拒收:来源 %s 路径 %s:%s", senderIP, loggable(req.path()), src.reason);
    co_return textAnswer(http::status::forbidden, "unknown device");
  }
  // The body is read only with an intake slot held, until the event is stored or refused.
  std::optional<AsyncSemaphore::Permit> slot;
  {
    auto got = co_await (intakeSlots.Acquire() || runCtx.Wait());
    if (got.index() != 0) co_return textAnswer(http::status::service_unavailable, "store failed");
    slot = std::move(std::get<0>(got));
  }
  Result<std::string> body = co_await req.ReadBody(kEventBodyLimit);
  if (!body) co_return textAnswer(http::status::payload_too_large, "body too large");
  if (isHeartbeat(*body)) {
    markDevice(src.deviceID, true, "");
    co_return okAnswer();
  }
  const auto ctField = req.header()[http::field::content_type];
  const std::string contentType(ctField.data(), ctField.size());

  int64_t bytesNow;
  {
    std::lock_guard l(mu);
    bytesNow = queueBytes;
  }
  if (bytesNow >= cfg.EventQueueMaxMB * int64_t{1048576}) {
    if (auto stripped = stripImages(contentType, *body)) {
      log->Printf("[事件] 队列超过 %d MB,本条去掉图片后入队", cfg.EventQueueMaxMB);
      *body = std::move(*stripped);
    }
  }

  proto::Event ev;
  ev.EventID = newEventID(now());
  ev.DeviceID = src.deviceID;
  ev.ConfigVersion = current->ConfigVersion;
  ev.ReceivedAt = UnixMillis(serverNow());
  ev.SourceIP = senderIP;
  ev.ContentType = contentType;
  ev.Body = Bytes(std::move(*body));

  if (!fitsFrame(ev)) {
    if (auto stripped = stripImages(contentType, ev.Body)) ev.Body = Bytes(std::move(*stripped));
    if (!fitsFrame(ev)) {
      log->Printf("[事件] 拒收:设备 %d 的事件编码后超过单帧上限", src.deviceID);
      co_return textAnswer(http::status::payload_too_large, "event too large");
    }
    log->Printf("[事件] 设备 %d 的事件超过单帧上限,去掉图片后入队", src.deviceID);
  }

  // The agent key is read in the same trip to the store as the write: one hop less
  // for every push.
  const int64_t limit = cfg.EventQueueMaxCount;
  Result<void> queued = co_await onStoreBulk(
      [this, limit, &ev] { return st.EnqueueEvent(storedAgentKey(), limit, ev); });
  if (!queued) {
    if (Is(queued.error(), store::ErrEventQueueFull)) {
      log->Printf("[事件] 队列已满(%d 条),拒收,设备会重推", limit);
      co_return textAnswer(http::status::service_unavailable, "queue full");
    }
    log->Printf("[事件] 入队失败: %v", queued.error());
    co_return textAnswer(http::status::service_unavailable, "store failed");
  }
  {
    std::lock_guard l(mu);
    queueCount += 1;
    queueBytes += static_cast<int64_t>(ev.Body.size());
  }
  markStatus();
  markDevice(src.deviceID, true, "");
  signalEvents();
  co_return okAnswer();
}

}  // namespace edge::agent
