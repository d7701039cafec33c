#include "net/http_request.h"

#include <algorithm>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/url/parse.hpp>

#include "base/ascii.h"
#include "base/fs.h"
#include "net/bytes_stream.h"

namespace edge::net {

namespace beast = boost::beast;
namespace http = beast::http;

const Error ErrBodyTooLarge{"http: request body too large"};

ServerResponse plainResponse(http::status status, std::string_view text, unsigned version) {
  ServerResponse res{status, version};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.body() = std::string(text);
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

void prepareRequestParser(RequestParser& p, size_t headerLimit) {
  p.header_limit(static_cast<uint32_t>(headerLimit));
  p.body_limit(boost::none);  // the handler decides how much body it takes
}

HeaderVerdict judgeHeader(const boost::system::error_code& ec, bool timedOut, RequestParser& p) {
  HeaderVerdict v;
  const bool parseError =
      ec && !timedOut &&
      ec.category() == http::make_error_code(http::error::bad_target).category() &&
      ec != http::error::end_of_stream && ec != http::error::partial_message;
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

bool expectsContinue(const RequestHeader& h) {
  return EqualFold(h[http::field::expect], "100-continue");
}

RequestBody::RequestBody(size_t max, std::optional<std::uint64_t> contentLength) : max_(max) {
  if (contentLength) body_.reserve(static_cast<size_t>(*contentLength));
}

void RequestBody::Prepare(RequestParser& p) {
  const size_t cap = max_ + 1;  // one byte more than allowed tells a body that is too long
  if (body_.capacity() == body_.size()) {
    body_.reserve(std::min(cap, std::max(body_.capacity() * 2, kServerReadChunk)));
  }
  old_ = body_.size();
  chunk_ = std::min(body_.capacity(), cap) - old_;
  body_.resize(old_ + chunk_);
  p.get().body().data = body_.data() + old_;
  p.get().body().size = chunk_;
}

void RequestBody::Commit(RequestParser& p) {
  body_.resize(old_ + chunk_ - p.get().body().size);
  p.get().body().data = nullptr;
}

Result<std::string> RequestBody::Take() {
  if (body_.size() > max_) return Fail(ErrBodyTooLarge);
  return std::move(body_);
}

bool drainable(RequestParser& p) {
  auto len = p.content_length_remaining();
  return !(len && *len > kDrainMax);
}

void finishAnswer(ServerResponse& res, unsigned version, bool keep) {
  res.version(version);
  res.keep_alive(keep);
  res.prepare_payload();
}

// ---- one connection from memory ------------------------------------------------------

namespace {

std::optional<std::uint64_t> declaredLength(const RequestParser& p) {
  auto len = p.content_length();
  if (!len) return std::nullopt;
  return *len;
}

std::string readErrorText(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category()) return SystemErrorText(ec.value());
  return ec.message();
}

class MemoryPush final : public BufferedPush {
 public:
  MemoryPush(BytesStream& s, beast::flat_buffer& buf, RequestParser& p, std::string path,
             const std::string& remote)
      : s_(s), buf_(buf), p_(p), path_(std::move(path)), remote_(remote) {
    expectContinue_ = expectsContinue(p_.get());
  }

  const RequestHeader& header() const override { return p_.get(); }
  const std::string& path() const override { return path_; }
  const std::string& remoteIP() const override { return remote_; }

  Result<std::string> ReadBody(size_t max) override {
    if (taken_) return Fail(Error("http: body already read"));
    taken_ = true;
    if (p_.is_done()) return std::string();
    if (RequestBody::declaredTooLarge(declaredLength(p_), max)) return Fail(ErrBodyTooLarge);
    if (expectContinue_) continueSent_ = true;
    RequestBody body(max, declaredLength(p_));
    while (!p_.is_done() && !body.full()) {
      body.Prepare(p_);
      boost::system::error_code ec;
      http::read(s_, buf_, p_, ec);
      body.Commit(p_);
      if (ec == http::error::need_buffer) continue;
      if (ec) return Fail(Error(readErrorText(ec)));
    }
    return body.Take();
  }

  bool bodyDone() const { return p_.is_done(); }
  bool bodyTaken() const { return taken_; }
  bool bodyWithheld() const { return expectContinue_ && !continueSent_ && !p_.is_done(); }
  bool continueSent() const { return continueSent_; }

 private:
  BytesStream& s_;
  beast::flat_buffer& buf_;
  RequestParser& p_;
  std::string path_;
  const std::string& remote_;
  bool taken_ = false;
  bool expectContinue_ = false;
  bool continueSent_ = false;
};

// Reads and discards up to kDrainMax bytes of an unread body; true when it ended.
bool drainBody(BytesStream& s, beast::flat_buffer& buf, RequestParser& p) {
  if (p.is_done()) return true;
  if (!drainable(p)) return false;
  std::string scratch(kServerReadChunk, '\0');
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

std::vector<PushExchange> ServePushBytes(
    std::string_view bytes, const std::string& remoteIP,
    const std::function<ServerResponse(BufferedPush&)>& handler, size_t readSize,
    size_t headerLimit, size_t maxRequests) {
  std::vector<PushExchange> out;
  BytesStream s(bytes, readSize);
  beast::flat_buffer buf;
  buf.reserve(kServerReadChunk);
  while (out.size() < maxRequests) {
    RequestParser parser;
    prepareRequestParser(parser, headerLimit);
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
    ServerResponse res = handler(req);
    bool keep = parser.get().keep_alive();
    if (!req.bodyDone()) {
      const bool drained = !req.bodyTaken() && !req.bodyWithheld() && drainBody(s, buf, parser);
      if (!drained) keep = false;
    }
    finishAnswer(res, parser.get().version(), keep);
    out.push_back(PushExchange{std::move(v.path), std::move(res), req.continueSent(), keep});
    if (!keep) break;
  }
  return out;
}

}  // namespace edge::net
