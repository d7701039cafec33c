/*
 * Turns the parser's results into answers and gathers a body in one string that the parser fills
 * directly. The connection loop sets the limits on a fresh parser, reads the header and has the
 * result judged; only a verdict with a path goes on to the handler. A body read then alternates
 * Prepare and Commit around each read until it is done or full. Nothing here reads or writes the
 * connection.
 */
#include "net/http_request.h"

#include <algorithm>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/url/parse.hpp>

#include "base/ascii.h"
#include "base/fs.h"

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

// The category sets HTTP parse errors apart from socket errors; bad_target only serves to name it.
// The four codes excluded share that category but mean input that ended or a read to continue.
bool malformedInput(const boost::system::error_code& ec) {
  return ec && ec.category() == http::make_error_code(http::error::bad_target).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message &&
         ec != http::error::need_buffer && ec != http::error::need_more;
}

ChunkLineLimit::ChunkLineLimit(const beast::flat_buffer& buf, std::size_t max)
    : buf_(buf), max_(max) {
  check_ = [this](std::uint64_t, std::string_view ext, boost::system::error_code& ec) {
    // The extensions lie in the read buffer right after the size's digits: count those
    // back to the start of the line (leading zeros are digits too).
    const char* begin = static_cast<const char*>(buf_.data().data());
    const char* p = ext.data();
    std::size_t line = ext.size();
    auto hex = [](char c) {
      return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    };
    // With max 4096 and 4090 bytes of extensions, the seventh digit makes 4097 and ends the count.
    while (p > begin && hex(p[-1]) && line <= max_) {
      --p;
      ++line;
    }
    if (line > max_) ec = http::error::buffer_overflow;
  };
}

HeaderVerdict judgeHeader(const boost::system::error_code& ec, bool timedOut, RequestParser& p,
                          http::status tooLarge) {
  HeaderVerdict v;
  const bool parseError = !timedOut && malformedInput(ec);
  // This comes before the parseError test, since header_limit is in the same category and would
  // otherwise be answered 400.
  if (ec == http::error::header_limit) {
    // "431 Request Header Fields Too Large", or "400 Bad Request".
    const std::string text = std::to_string(static_cast<unsigned>(tooLarge)) + " " +
                             std::string(http::obsolete_reason(tooLarge));
    v.refusal = plainResponse(tooLarge, text, 11);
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
  // Call declaredTooLarge first: the peer's number sizes this allocation.
  if (contentLength) body_.reserve(static_cast<size_t>(*contentLength));
}

void RequestBody::Prepare(RequestParser& p) {
  const size_t cap = max_ + 1;  // one byte more than allowed tells a body that is too long
  if (body_.capacity() == body_.size()) {
    body_.reserve(std::min(cap, std::max(body_.capacity() * 2, kServerReadChunk)));
  }
  old_ = body_.size();
  // reserve may give more than asked, so cap bounds the chunk too: with max 100000 and 65536 bytes
  // held, it is 100001 - 65536 = 34465.
  chunk_ = std::min(body_.capacity(), cap) - old_;
  body_.resize(old_ + chunk_);
  p.get().body().data = body_.data() + old_;
  p.get().body().size = chunk_;
}

void RequestBody::Commit(RequestParser& p) {
  // The parser leaves the unused room in size: a chunk of 100 with 70 left keeps 30 bytes. Needed
  // after a failed read too, or the filler would count as body.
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
  // The version goes first because keep_alive writes the Connection field to suit it.
  res.version(version);
  res.keep_alive(keep);
  res.prepare_payload();
}

}  // namespace edge::net
