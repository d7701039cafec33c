// The event listener's connection loop and the intake's decision, on a connection held in
// memory. The first input byte picks the sender's address, whether the queue is at its
// byte budget, the body limit and the size of the reads; the rest is what a device sends
// on one connection: one or more requests. Each is parsed as the listener parses it, routed,
// attributed to a device of a fixed mapping, its body read, and the event made of it as
// the intake makes it. The answers are the intake's own; the connection's outcome does
// not depend on how its bytes are split into reads; a queued event fits one frame and
// encodes and decodes to itself.
#include <algorithm>
#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/field.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "agent/events/intake.h"
#include "base/utf8.h"
#include "check.h"
#include "net/http_server.h"
#include "proto/frame.h"

using namespace edge;
using namespace edge::agent;
using namespace edge::net;
namespace http = boost::beast::http;

namespace {

const proto::Config& mapping() {
  static const proto::Config c = [] {
    proto::Config cfg;
    cfg.ConfigVersion = 42;
    cfg.State = "active";
    cfg.Devices = {{7, "127.0.0.1", 80},
                   {8, "10.0.0.8", 80},
                   {9, "10.0.0.9", 80},
                   {10, "10.0.0.9", 8080},
                   {11, "fd00::11", 80}};
    return cfg;
  }();
  return c;
}

constexpr const char* kSenders[] = {"127.0.0.1",   "10.0.0.8",        "10.0.0.9", "fd00::11",
                                    "192.168.1.1", "::ffff:10.0.0.8", "",         "fe80::1%eth0"};

bool validUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    char32_t r;
    const size_t n = utf8::Decode(s, i, r);
    if (r == utf8::kRuneError && s.substr(i, 3) != "\xEF\xBF\xBD") return false;
    i += n;
  }
  return true;
}

struct Seen {
  std::vector<MemoryExchange> exchanges;
  std::vector<PushedEvent> events;  // one per request that reached the event builder
};

// The intake, on a request from memory: the same steps and answers as the agent's, with
// the queue taking every event.
Seen serve(std::string_view bytes, const std::string& sender, bool overBudget, size_t bodyLimit,
           size_t readSize) {
  Seen seen;
  uint64_t serial = 0;
  auto handler = [&](ServerRequest& req) -> boost::asio::awaitable<ServerResponse> {
    if (!isEventPath(req.path())) co_return notFoundAnswer();
    const EventSource src = resolveEventSource(&mapping(), req.path(), req.remoteIP());
    if (src.deviceID == 0) {
      FUZZ_CHECK(!src.reason.empty(), "a refusal without a reason");
      co_return textAnswer(http::status::forbidden, "unknown device");
    }
    FUZZ_CHECK(src.reason.empty(), "device %llu with reason %s",
               static_cast<unsigned long long>(src.deviceID), src.reason.c_str());
    Result<std::string> body = co_await req.ReadBody(bodyLimit);
    if (!body) co_return textAnswer(http::status::payload_too_large, "body too large");
    FUZZ_CHECK(body->size() <= bodyLimit, "a body of %zu bytes passed the limit %zu", body->size(),
               bodyLimit);
    const auto ct = req.header()[http::field::content_type];
    const PushOrigin origin{src.deviceID, mapping().ConfigVersion, req.remoteIP(),
                            std::string(ct.data(), ct.size())};
    const std::string original = *body;
    const PushStamp stamp{[&] { return overBudget; },
                          [&] { return "18f0c3a2b4d5e6f7-" + std::to_string(++serial); },
                          [] { return int64_t{1766400000000}; }};
    PushedEvent pushed = prepareEvent(origin, std::move(*body), stamp);
    switch (pushed.verdict) {
      case PushedEvent::kHeartbeat:
        FUZZ_CHECK(isHeartbeat(original), "a heartbeat that the filter does not match");
        seen.events.push_back(pushed);
        co_return okAnswer();
      case PushedEvent::kTooLarge:
        FUZZ_CHECK(false, "an event of at most %zu bytes is too large for a frame",
                   original.size());
        co_return textAnswer(http::status::payload_too_large, "event too large");
      case PushedEvent::kQueue:
        break;
    }
    const proto::Event& ev = pushed.ev;
    FUZZ_CHECK(ev.DeviceID == src.deviceID && ev.ConfigVersion == 42 &&
                   ev.SourceIP == req.remoteIP() && ev.ContentType == origin.contentType,
               "the event does not carry its origin");
    FUZZ_CHECK(!pushed.frameStripped, "pictures removed from a small event for the frame");
    const std::string_view kept(reinterpret_cast<const char*>(ev.Body.data()), ev.Body.size());
    if (pushed.budgetStripped) {
      FUZZ_CHECK(overBudget, "pictures removed below the byte budget");
      auto again = stripImages(origin.contentType, original);
      FUZZ_CHECK(again && *again == kept, "the stripped body is not stripImages of the body");
    } else {
      FUZZ_CHECK(kept == original, "the body changed without stripping");
      FUZZ_CHECK(!overBudget || !stripImages(origin.contentType, original),
                 "over the budget, a strippable body was queued whole");
    }
    FUZZ_CHECK(fitsFrame(ev), "a queued event does not fit a frame");
    auto frame = proto::Encode(proto::kTypeEvent, ev);
    FUZZ_CHECK(frame.has_value(), "a queued event does not encode: %s",
               frame.error().message().c_str());
    FUZZ_CHECK(frame->size() <= kEventFrameLimit, "the frame is %zu bytes", frame->size());
    auto env = proto::Decode(*frame);
    FUZZ_CHECK(env.has_value(), "the event frame does not decode");
    auto back = proto::ReadData<proto::Event>(*env);
    FUZZ_CHECK(back.has_value(), "the event frame's data does not read");
    // Text that is not UTF-8 is carried with U+FFFD in place of its bad bytes, as every
    // JSON text of the channel; the body is bytes and arrives exactly.
    FUZZ_CHECK(back->Body == ev.Body && back->EventID == ev.EventID &&
                   back->SourceIP == ev.SourceIP && back->DeviceID == ev.DeviceID,
               "the event changed through its frame");
    FUZZ_CHECK(!validUTF8(ev.ContentType) || back->ContentType == ev.ContentType,
               "the content type changed through the frame");
    seen.events.push_back(std::move(pushed));
    co_return okAnswer();
  };
  seen.exchanges = ServeMemory(bytes, sender, ServerOptions{}, handler, readSize).exchanges;
  return seen;
}

void checkAnswers(const std::vector<MemoryExchange>& xs) {
  for (size_t i = 0; i < xs.size(); ++i) {
    const MemoryExchange& x = xs[i];
    const int st = x.answer.result_int();
    const std::string& body = x.answer.body();
    switch (st) {
      case 200:
        FUZZ_CHECK(body.empty(), "200 with a body");
        break;
      case 403:
        FUZZ_CHECK(body == "unknown device\n", "403 with %s", body.c_str());
        break;
      case 404:
        FUZZ_CHECK(body == "404 page not found\n", "404 with %s", body.c_str());
        FUZZ_CHECK(x.path && !isEventPath(*x.path), "an event path answered 404");
        break;
      case 413:
        FUZZ_CHECK(body == "body too large\n", "413 with %s", body.c_str());
        break;
      case 400:
      case 431:
        FUZZ_CHECK(i + 1 == xs.size() && !x.keep, "the connection went on after %d", st);
        FUZZ_CHECK(body == (st == 400 ? "400 Bad Request" : "431 Request Header Fields Too Large"),
                   "%d with %s", st, body.c_str());
        break;
      default:
        FUZZ_CHECK(false, "unexpected status %d", st);
    }
    // A body whose framing breaks (a chunk line too long) is answered 400 on any path.
    if (x.path && st != 404 && st != 400)
      FUZZ_CHECK(isEventPath(*x.path), "%s reached the intake", x.path->c_str());
    if (!x.keep) FUZZ_CHECK(i + 1 == xs.size(), "the connection went on after it was closed");
    FUZZ_CHECK(x.answer.keep_alive() == x.keep, "the answer's Connection disagrees");
    FUZZ_CHECK(x.answer.has_content_length(), "an answer without its length");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t sel = data[0];
  const std::string sender = kSenders[sel & 7];
  const bool overBudget = (sel & 8) != 0;
  const size_t bodyLimit = (sel & 16) ? 64 : kEventBodyLimit;
  static constexpr size_t kReads[] = {1, 7, 512, kServerReadChunk};
  const size_t readSize = kReads[(sel >> 5) & 3];
  const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);

  Seen whole = serve(bytes, sender, overBudget, bodyLimit, kServerReadChunk);
  checkAnswers(whole.exchanges);
  if (readSize == kServerReadChunk) return 0;
  Seen split = serve(bytes, sender, overBudget, bodyLimit, readSize);
  // The parser reports a malformed header as soon as it sees it: in one read that can be
  // a 400 where, in small reads, it waits for the header's end and meets the end of the
  // connection first (or its limit: 431). Everything before is the same.
  const auto refused = [](const MemoryExchange& x) { return !x.path.has_value(); };
  const size_t common = std::min(split.exchanges.size(), whole.exchanges.size());
  FUZZ_CHECK(
      split.exchanges.size() == whole.exchanges.size() ||
          (split.exchanges.size() + 1 == whole.exchanges.size() && refused(whole.exchanges.back())),
      "%zu exchanges in reads of %zu bytes, %zu in one", split.exchanges.size(), readSize,
      whole.exchanges.size());
  for (size_t i = 0; i < common; ++i) {
    const MemoryExchange& a = whole.exchanges[i];
    const MemoryExchange& b = split.exchanges[i];
    if (refused(a) && refused(b)) continue;
    FUZZ_CHECK(a.answer.result_int() == b.answer.result_int() && a.keep == b.keep &&
                   a.path == b.path && a.continueSent == b.continueSent,
               "exchange %zu differs in reads of %zu bytes: %d/%d", i, readSize,
               a.answer.result_int(), b.answer.result_int());
  }
  FUZZ_CHECK(split.events.size() == whole.events.size(), "events differ with the read size");
  for (size_t i = 0; i < whole.events.size(); ++i) {
    FUZZ_CHECK(split.events[i].ev.Body == whole.events[i].ev.Body,
               "event %zu's body differs with the read size", i);
  }
  return 0;
}
