/*
 * Takes HTTP pushes from raw bytes to finished answers and attributes each to a configured device.
 * ServePushBytes runs the whole path over a byte string: it sets up a parser, reads and judges the
 * header, calls the handler, drains what the handler left unread, and completes the answer. The
 * request the handler sees reads its body on demand through PushBody, whose Prepare and Commit
 * must bracket each parser read. Attribution stands apart and needs only the mapping, the path and
 * the sender's address.
 */
#include "agent/events/push_request.h"

#include <algorithm>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/url/parse.hpp>
#include <charconv>

#include "base/fs.h"
#include "base/ip.h"
#include "net/bytes_stream.h"

namespace edge::agent {

namespace beast = boost::beast;
namespace http = beast::http;

const Error ErrBodyTooLarge{"http: request body too large"};

// Folds ASCII letters only, whatever the locale: 'E' (69) plus 32 is 'e' (101). The size test
// comes first because std::equal would otherwise read past a shorter b.
bool equalFold(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [&](char x, char y) { return lower(x) == lower(y); });
}

HttpResponse plainResponse(http::status status, std::string_view text, unsigned version) {
  HttpResponse res{status, version};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.body() = std::string(text);
  // Stays in force for refusals, which end the connection; finishAnswer overwrites it on an answer
  // that goes through there.
  res.keep_alive(false);
  return res;
}

std::optional<std::string> targetPath(std::string_view target) {
  if (target.starts_with('/')) {
    auto u = boost::urls::parse_origin_form(target);
    if (!u) return std::nullopt;
    return std::string(u->path());
  }
  auto u = boost::urls::parse_absolute_uri(target);
  if (!u) return std::nullopt;
  std::string p = u->path();
  return p.empty() ? "/" : p;
}

void preparePushParser(PushParser& p, size_t headerLimit) {
  p.header_limit(static_cast<uint32_t>(headerLimit));
  // Beast would otherwise apply its own default body limit to requests and fail the read before
  // the handler's limit counts.
  p.body_limit(boost::none);  // the handler decides how much body it takes
}

// Has three outcomes: a refusal to send, a path to serve, or neither, which means the connection
// ends without an answer.
HeaderVerdict judgeHeader(const boost::system::error_code& ec, bool timedOut, PushParser& p) {
  HeaderVerdict v;
  // The category separates malformed HTTP from transport errors. The two codes excluded share that
  // category but only say that the peer stopped sending, so no 400 is due.
  const bool parseError =
      ec && !timedOut &&
      ec.category() == http::make_error_code(http::error::bad_target).category() &&
      ec != http::error::end_of_stream && ec != http::error::partial_message;
  // Tested before parseError, which is also true for this code and would turn the 431 into a 400.
  if (ec == http::error::header_limit) {
    v.refusal = plainResponse(http::status::request_header_fields_too_large,
                              "431 Request Header Fields Too Large", 11);
    return v;
  }
  if (parseError) {
    v.refusal = plainResponse(http::status::bad_request, "400 Bad Request", 11);
    return v;
  }
  if (ec) return v;
  v.path = targetPath(std::string_view(p.get().target().data(), p.get().target().size()));
  if (!v.path)
    v.refusal = plainResponse(http::status::bad_request, "400 Bad Request", p.get().version());
  return v;
}

bool expectsContinue(const HttpHeader& h) {
  return equalFold(h[http::field::expect], "100-continue");
}

// Reserves the declared length as given, so it has to be checked against max beforehand, as
// ReadBody does.
PushBody::PushBody(size_t max, std::optional<std::uint64_t> contentLength) : max_(max) {
  if (contentLength) body_.reserve(static_cast<size_t>(*contentLength));
}

void PushBody::Prepare(PushParser& p) {
  const size_t cap = max_ + 1;  // one byte more than allowed tells a body that is too long
  if (body_.capacity() == body_.size()) {
    body_.reserve(std::min(cap, std::max(body_.capacity() * 2, kPushReadChunk)));
  }
  old_ = body_.size();
  // The string may hold more capacity than was asked for, so the window is cut at cap. With max
  // 10, cap is 11; at capacity 15 and 4 bytes held, the chunk is 7. The size thus never passes
  // cap, and the subtraction cannot wrap.
  chunk_ = std::min(body_.capacity(), cap) - old_;
  body_.resize(old_ + chunk_);
  p.get().body().data = body_.data() + old_;
  p.get().body().size = chunk_;
}

// After a read the parser leaves in size the bytes it did not fill: with 4 held, a chunk of 7 and
// 5 left over, 6 remain. Needed after a failed read too, to trim the padding; clearing data drops
// a pointer that the next reserve may invalidate.
void PushBody::Commit(PushParser& p) {
  body_.resize(old_ + chunk_ - p.get().body().size);
  p.get().body().data = nullptr;
}

Result<std::string> PushBody::Take() {
  if (body_.size() > max_) return Fail(ErrBodyTooLarge);
  return std::move(body_);
}

// A chunked body has no known length and passes here; drainBody then bounds it by counting.
bool drainable(PushParser& p) {
  auto len = p.content_length_remaining();
  return !(len && *len > kDrainMax);
}

void finishAnswer(HttpResponse& res, unsigned version, bool keep) {
  // The version goes first because keep_alive depends on it: a kept HTTP/1.0 connection needs an
  // explicit header, a 1.1 one does not.
  res.version(version);
  res.keep_alive(keep);
  res.prepare_payload();
}

// ---- source resolution ---------------------------------------------------------------

namespace {

// The sender's address as an IP; a zone suffix plays no part.
std::optional<IP> senderAddress(std::string_view text) {
  // Without a '%', find gives npos and the whole text is parsed; "fe80::1%eth0" is parsed as
  // "fe80::1".
  return ParseIP(text.substr(0, text.find('%')));
}

bool sameIP(const std::string& mappingIP, const std::optional<IP>& sender) {
  if (!sender) return false;
  auto ip = ParseIP(mappingIP);
  return ip && *ip == *sender;
}

// Digits only (leading zeros allowed), no overflow, not 0.
std::optional<uint64_t> parseDeviceID(std::string_view s) {
  if (s.empty()) return std::nullopt;
  for (char ch : s) {
    if (ch < '0' || ch > '9') return std::nullopt;
  }
  uint64_t v = 0;
  auto [end, err] = std::from_chars(s.data(), s.data() + s.size(), v);
  // 0 is refused because EventSource uses it for "no device". "007" gives 7, while
  // 18446744073709551616 is out of range.
  if (err != std::errc() || end != s.data() + s.size() || v == 0) return std::nullopt;
  return v;
}

}  // namespace

EventSource resolveEventSource(const proto::Config* config, std::string_view path,
                               std::string_view senderIP) {
  if (!config) return {0, "no device mapping"};
  const std::optional<IP> sender = senderAddress(senderIP);
  if (!path.starts_with(kEventPathPrefix)) {
    uint64_t found = 0;
    for (const auto& m : config->Devices) {
      if (!sameIP(m.IP, sender)) continue;
      // A second matching entry is refused rather than letting the mapping's order choose the
      // device.
      if (found != 0) return {0, "source ip maps to multiple devices"};
      found = m.DeviceID;
    }
    if (found == 0) return {0, "source not in device mapping"};
    return {found, ""};
  }
  std::optional<uint64_t> id = parseDeviceID(path.substr(kEventPathPrefix.size()));
  if (!id) return {0, "bad device id in path"};
  for (const auto& m : config->Devices) {
    if (m.DeviceID != *id) continue;
    if (!sameIP(m.IP, sender)) return {0, "source ip does not match device"};
    return {*id, ""};
  }
  return {0, "device not in mapping"};
}

// ---- one connection from memory ------------------------------------------------------

namespace {

std::optional<std::uint64_t> declaredLength(const PushParser& p) {
  auto len = p.content_length();
  if (!len) return std::nullopt;
  return *len;
}

std::string readErrorText(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category()) return SystemErrorText(ec.value());
  return ec.message();
}

// Holds references to the stream, buffer, parser and remote address, so it must not outlive the
// loop pass that made it.
class MemoryPush final : public BufferedPush {
 public:
  MemoryPush(BytesStream& s, beast::flat_buffer& buf, PushParser& p, std::string path,
             const std::string& remote)
      : s_(s), buf_(buf), p_(p), path_(std::move(path)), remote_(remote) {
    expectContinue_ = expectsContinue(p_.get());
  }

  const HttpHeader& header() const override { return p_.get(); }
  const std::string& path() const override { return path_; }
  const std::string& remoteIP() const override { return remote_; }

  Result<std::string> ReadBody(size_t max) override {
    if (taken_) return Fail(Error("http: body already read"));
    // Set before any check, so a failed or refused read also uses up the one attempt.
    taken_ = true;
    if (p_.is_done()) return std::string();
    // Refuses on the declared length before continueSent_ is set, so an oversized body is never
    // invited.
    if (PushBody::declaredTooLarge(declaredLength(p_), max)) return Fail(ErrBodyTooLarge);
    if (expectContinue_) continueSent_ = true;
    PushBody body(max, declaredLength(p_));
    while (!p_.is_done() && !body.full()) {
      body.Prepare(p_);
      boost::system::error_code ec;
      http::read(s_, buf_, p_, ec);
      body.Commit(p_);
      // The chunk is full but the body goes on; the loop supplies another window unless the limit
      // was passed, which Take then reports.
      if (ec == http::error::need_buffer) continue;
      if (ec) return Fail(Error(readErrorText(ec)));
    }
    return body.Take();
  }

  bool bodyDone() const { return p_.is_done(); }
  bool bodyTaken() const { return taken_; }
  // Such a client may still be waiting for the go-ahead, so there may be no body to drain.
  bool bodyWithheld() const { return expectContinue_ && !continueSent_ && !p_.is_done(); }
  bool continueSent() const { return continueSent_; }

 private:
  BytesStream& s_;
  beast::flat_buffer& buf_;
  PushParser& p_;
  std::string path_;
  const std::string& remote_;
  bool taken_ = false;
  bool expectContinue_ = false;
  bool continueSent_ = false;
};

// Reads and discards up to kDrainMax bytes of an unread body; true when it ended.
bool drainBody(BytesStream& s, beast::flat_buffer& buf, PushParser& p) {
  if (p.is_done()) return true;
  if (!drainable(p)) return false;
  std::string scratch(kPushReadChunk, '\0');
  size_t total = 0;
  while (!p.is_done() && total <= kDrainMax) {
    p.get().body().data = scratch.data();
    p.get().body().size = scratch.size();
    boost::system::error_code ec;
    http::read(s, buf, p, ec);
    total += scratch.size() - p.get().body().size;
    p.get().body().data = nullptr;
    if (ec && ec != http::error::need_buffer) break;
  }
  return p.is_done();
}

}  // namespace

std::vector<PushExchange> ServePushBytes(std::string_view bytes, const std::string& remoteIP,
                                         const std::function<HttpResponse(BufferedPush&)>& handler,
                                         size_t readSize, size_t headerLimit, size_t maxRequests) {
  std::vector<PushExchange> out;
  BytesStream s(bytes, readSize);
  // Outlives the single requests: a read may take in the start of the next one, which the next
  // parser must find here.
  beast::flat_buffer buf;
  buf.reserve(kPushReadChunk);
  while (out.size() < maxRequests) {
    PushParser parser;
    preparePushParser(parser, headerLimit);
    boost::system::error_code ec;
    http::read_header(s, buf, parser, ec);
    HeaderVerdict v = judgeHeader(ec, false, parser);
    if (v.refusal) {
      v.refusal->prepare_payload();
      out.push_back(PushExchange{std::nullopt, std::move(*v.refusal), false, false});
      break;
    }
    if (!v.path) break;
    MemoryPush req(s, buf, parser, *v.path, remoteIP);
    HttpResponse res = handler(req);
    bool keep = parser.get().keep_alive();
    if (!req.bodyDone()) {
      // Unread body bytes would be parsed as the next request's header, so the connection is kept
      // only if they were drained. A body the handler began but did not finish also ends it.
      const bool drained = !req.bodyTaken() && !req.bodyWithheld() && drainBody(s, buf, parser);
      if (!drained) keep = false;
    }
    finishAnswer(res, parser.get().version(), keep);
    out.push_back(PushExchange{std::move(v.path), std::move(res), req.continueSent(), keep});
    if (!keep) break;
  }
  return out;
}

}  // namespace edge::agent
