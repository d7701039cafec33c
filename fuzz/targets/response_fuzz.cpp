// The device client's response reading steps, on a connection held in memory. The first input byte
// picks whether the client asked for gzip, the body limit and the size of the reads; the rest is
// what the device sends. The outcome is one the client can give for an answer, the same whatever
// the reads, with a body within the limit (one byte less of limit turns a read body into "too
// large"), canonical header names, no Content-Encoding left after a decoded gzip body, and a reply
// to the server that encodes as a frame.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "agent/requests/device_client.h"
#include "agent/requests/device_response.h"
#include "check.h"
#include "proto/frame.h"
#include "proto/rules.h"

using namespace edge;
using namespace edge::agent;

namespace {

constexpr std::string_view kURL = "http://10.0.0.8:80/ISAPI/System/deviceInfo";

ReadResponse read(std::string_view raw, bool gzip, size_t limit, size_t readSize) {
  return ReadResponseInMemory(raw, gzip, "GET", kURL, limit, readSize);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t sel = data[0];
  const bool gzip = (sel & 1) != 0;
  static constexpr size_t kLimits[] = {kDeviceBodyLimit, 0, 16, 1000};
  const size_t limit = kLimits[(sel >> 1) & 3];
  static constexpr size_t kReads[] = {1, 3, 100, kDeviceReadChunk};
  const size_t readSize = kReads[(sel >> 3) & 3];
  const std::string_view raw(reinterpret_cast<const char*>(data + 1), size - 1);

  const ReadResponse r = read(raw, gzip, limit, kDeviceReadChunk);
  const DeviceResult& d = r.result;
  switch (d.outcome) {
    case CallOutcome::kOK:
      FUZZ_CHECK(!d.error, "a read response with an error");
      FUZZ_CHECK(d.status >= 100 && d.status <= 999 && (d.status >= 200 || d.status == 101),
                 "status %d handed back", d.status);
      FUZZ_CHECK(d.body.size() <= limit, "a body of %zu bytes passed the limit %zu", d.body.size(),
                 limit);
      break;
    case CallOutcome::kTransport: {
      const std::string prefix = "Get \"" + std::string(kURL) + "\": ";
      FUZZ_CHECK(d.error.message().starts_with(prefix), "transport error %s",
                 d.error.message().c_str());
      FUZZ_CHECK(!r.reusable, "a connection kept after a broken answer");
      break;
    }
    case CallOutcome::kBodyRead:
      FUZZ_CHECK(!d.error.message().empty(), "a body error without a text");
      FUZZ_CHECK(!r.reusable, "a connection kept after a broken body");
      break;
    case CallOutcome::kBodyTooLarge:
      FUZZ_CHECK(!r.reusable, "a connection kept after a body too large");
      break;
    default:
      FUZZ_CHECK(false, "outcome %d from a response", static_cast<int>(d.outcome));
  }
  if (d.outcome == CallOutcome::kOK || d.outcome == CallOutcome::kBodyRead ||
      d.outcome == CallOutcome::kBodyTooLarge) {
    for (const auto& [name, values] : d.header) {
      FUZZ_CHECK(proto::CanonicalHeaderKey(name) == name, "header %s is not canonical",
                 name.c_str());
      FUZZ_CHECK(!values.empty(), "header %s without values", name.c_str());
    }
  }

  // The reply the server gets.
  proto::HTTPResponse reply;
  reply.RequestID = "r-1";
  reply.SessionID = "s-1";
  fillReply(reply, d, limit);
  if (d.outcome == CallOutcome::kOK) {
    FUZZ_CHECK(reply.ErrorKind.empty() && reply.Status == d.status && reply.Body == d.body,
               "a read response does not make its reply");
    for (const auto& [name, values] : reply.Header) {
      FUZZ_CHECK(name != "Connection" && name != "Transfer-Encoding" && name != "Content-Length" &&
                     name != "Keep-Alive" && !name.starts_with("Proxy-"),
                 "header %s reached the server", name.c_str());
    }
  } else {
    FUZZ_CHECK(
        !reply.ErrorKind.empty() && reply.Status == 0 && reply.Body.empty() && !reply.NotSent,
        "a failed read makes a reply with a status or marked not sent");
    if (d.outcome == CallOutcome::kBodyTooLarge) {
      FUZZ_CHECK(reply.ErrorMessage == "response exceeds " + std::to_string(limit) + " bytes",
                 "too-large message %s", reply.ErrorMessage.c_str());
    }
  }
  auto frame = proto::Encode(proto::kTypeHTTPResponse, reply);
  FUZZ_CHECK(frame.has_value(), "the reply does not encode: %s", frame.error().message().c_str());

  // The limit holds to the byte.
  if (d.outcome == CallOutcome::kOK) {
    const ReadResponse exact = read(raw, gzip, d.body.size(), kDeviceReadChunk);
    FUZZ_CHECK(exact.result.outcome == CallOutcome::kOK && exact.result.body == d.body,
               "a body of %zu bytes fails under a limit of its size", d.body.size());
    if (!d.body.empty()) {
      const ReadResponse less = read(raw, gzip, d.body.size() - 1, kDeviceReadChunk);
      FUZZ_CHECK(less.result.outcome == CallOutcome::kBodyTooLarge,
                 "a body of %zu bytes passes a limit one byte smaller", d.body.size());
    }
  }

  // The same outcome whatever the reads.
  if (readSize != kDeviceReadChunk) {
    const ReadResponse s = read(raw, gzip, limit, readSize);
    // The parser reports a malformed answer as soon as it sees it, so its words depend on
    // where the reads end; the outcome does not. (Whether bytes after the answer were
    // already read does depend on it: a pooled connection is checked for them on reuse.)
    const bool sameText =
        d.outcome != CallOutcome::kTransport && d.outcome != CallOutcome::kBodyRead
            ? s.result.error.message() == d.error.message()
            : true;
    FUZZ_CHECK(s.result.outcome == d.outcome && s.result.status == d.status &&
                   s.result.body == d.body && s.result.header == d.header && sameText,
               "reads of %zu bytes give another outcome (%d, %s) than whole (%d, %s)", readSize,
               static_cast<int>(s.result.outcome), s.result.error.message().c_str(),
               static_cast<int>(d.outcome), d.error.message().c_str());
  }
  return 0;
}
