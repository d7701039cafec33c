// The pieces of the event intake that need no agent: the heartbeat filter, removal of
// pictures, event ids, the frame check, the answers, and the event made of a push.
#include <openssl/rand.h>
#include <re2/re2.h>

#include <atomic>
#include <boost/beast/http/field.hpp>
#include <cstdint>
#include <cstring>
#include <random>

#include "agent/events/intake.h"
#include "base/format.h"
#include "net/mime.h"
#include "net/multipart.h"
#include "proto/frame.h"

namespace edge::agent {

namespace http = boost::beast::http;

HttpResponse textAnswer(http::status status, std::string_view text) {
  HttpResponse res{status, 11};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set("X-Content-Type-Options", "nosniff");
  res.body() = std::string(text) + "\n";
  return res;
}

HttpResponse okAnswer() { return HttpResponse{http::status::ok, 11}; }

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
    const net::Part& p = **part;
    if (p.decoded && p.decoded->find("--" + *boundary) != std::string::npos) {
      // Decoded, the content would hold a delimiter line of its own and split the part
      // (or forge new ones): such a part is kept as it was sent.
      net::MIMEHeader h = p.header;
      h.Add("Content-Transfer-Encoding", "quoted-printable");
      w.WritePart(h, p.raw);
      continue;
    }
    w.WritePart(p.header, p.content());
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

bool isEventPath(std::string_view path) {
  return path == kEventPath || path.starts_with(kEventPathPrefix);
}

HttpResponse notFoundAnswer() { return textAnswer(http::status::not_found, "404 page not found"); }

PushedEvent prepareEvent(const PushOrigin& origin, std::string body, const PushStamp& stamp) {
  PushedEvent out;
  if (isHeartbeat(body)) {
    out.verdict = PushedEvent::kHeartbeat;
    return out;
  }
  if (stamp.overBudget()) {
    if (auto stripped = stripImages(origin.contentType, body)) {
      out.budgetStripped = true;
      body = std::move(*stripped);
    }
  }

  proto::Event& ev = out.ev;
  ev.EventID = stamp.eventID();
  ev.DeviceID = origin.deviceID;
  ev.ConfigVersion = origin.configVersion;
  ev.ReceivedAt = stamp.receivedAt();
  ev.SourceIP = origin.senderIP;
  ev.ContentType = origin.contentType;
  ev.Body = Bytes(std::move(body));

  if (!fitsFrame(ev)) {
    if (auto stripped = stripImages(origin.contentType, ev.Body))
      ev.Body = Bytes(std::move(*stripped));
    if (!fitsFrame(ev)) {
      out.verdict = PushedEvent::kTooLarge;
      return out;
    }
    out.frameStripped = true;
  }
  out.verdict = PushedEvent::kQueue;
  return out;
}

}  // namespace edge::agent
