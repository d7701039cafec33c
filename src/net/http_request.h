// Reading one request of an HTTP server connection, apart from the connection it comes
// on: the parser's limits, the answer to a request that cannot be served (431, 400), the
// decoded path, the body read up to the handler's limit, what may be skipped of an unread
// body, and the keep-alive decision. The server's connection loop (ServeConnection) runs
// these, on a socket or on bytes held in memory.
#pragma once

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace edge::net {

using ServerResponse = boost::beast::http::response<boost::beast::http::string_body>;
using RequestHeader = boost::beast::http::request_header<>;
using RequestParser = boost::beast::http::request_parser<boost::beast::http::buffer_body>;

// "http: request body too large": more bytes arrived than ReadBody allowed.
extern const Error ErrBodyTooLarge;

// Bytes of an unread body discarded to keep a connection open; beyond that it closes.
inline constexpr size_t kDrainMax = 256 * 1024;
// The size of one read from a connection.
inline constexpr size_t kServerReadChunk = 64 * 1024;
// Largest request header.
inline constexpr size_t kServerHeaderLimit = 64 * 1024;

// A plain-text answer that ends the connection.
ServerResponse plainResponse(boost::beast::http::status status, std::string_view text,
                             unsigned version);

// The decoded path of a request target (origin or absolute form), or nothing.
std::optional<std::string> targetPath(std::string_view target);

// Longest chunk line (its size and extensions) taken from a peer. A longer one, like any
// input that outgrows its read buffer (at most the header limit plus one read), ends the
// read with http::error::buffer_overflow.
inline constexpr size_t kChunkLineMax = 4096;

// The read buffer of a connection: room for a header at its limit and one read more.
inline boost::beast::flat_buffer boundedReadBuffer(size_t headerLimit, size_t readChunk) {
  boost::beast::flat_buffer buf(headerLimit + readChunk);
  buf.reserve(readChunk);
  return buf;
}

// Refuses chunk lines over `max` bytes, on the parsers it is attached to, which read from
// `buf`. Keep it in place (not moved) while they parse.
class ChunkLineLimit {
 public:
  ChunkLineLimit(const boost::beast::flat_buffer& buf, std::size_t max = kChunkLineMax);
  ChunkLineLimit(const ChunkLineLimit&) = delete;
  ChunkLineLimit& operator=(const ChunkLineLimit&) = delete;
  template <class Parser>
  void Attach(Parser& p) {
    p.on_chunk_header(check_);
  }

 private:
  const boost::beast::flat_buffer& buf_;
  std::size_t max_;
  std::function<void(std::uint64_t, std::string_view, boost::system::error_code&)> check_;
};

// Whether a read ended because the input breaks HTTP's framing (a malformed header or
// chunk, a chunk line too long), rather than because the connection ended.
bool malformedInput(const boost::system::error_code& ec);

// A fresh parser's limits: the header at most headerLimit bytes, the body without a limit
// of the parser's own (the handler decides how much it takes).
void prepareRequestParser(RequestParser& p, size_t headerLimit);

// What follows the reading of a request header that ended with `ec` (timedOut: the
// header's time ran out). Either the request is served (path set), or refused with an
// answer that ends the connection (refusal set: 431 for a header over the limit, 400 for
// a malformed request or target), or the connection just ends (neither: the peer left or
// went quiet).
struct HeaderVerdict {
  std::optional<std::string> path;
  std::optional<ServerResponse> refusal;
};
// A header over the parser's limit is refused with `tooLarge`.
HeaderVerdict judgeHeader(const boost::system::error_code& ec, bool timedOut, RequestParser& p,
                          boost::beast::http::status tooLarge =
                              boost::beast::http::status::request_header_fields_too_large);

// Whether the client waits for "100 Continue" before it sends its body.
bool expectsContinue(const RequestHeader& h);

// Collects a request body of at most `max` bytes: one byte more is read to tell a body
// that is too long. Use: while the parser is not done and !full(), Prepare, read, Commit;
// then Take.
class RequestBody {
 public:
  RequestBody(size_t max, std::optional<std::uint64_t> contentLength);
  // A declared length over max: the body is refused before any of it is read.
  static bool declaredTooLarge(std::optional<std::uint64_t> contentLength, size_t max) {
    return contentLength && *contentLength > max;
  }
  bool full() const { return body_.size() >= max_ + 1; }
  void Prepare(RequestParser& p);
  void Commit(RequestParser& p);
  // The body, or ErrBodyTooLarge.
  Result<std::string> Take();

 private:
  size_t max_;
  size_t old_ = 0, chunk_ = 0;
  std::string body_;
};

// Whether an unread body may be skipped to keep the connection: its declared rest is
// within kDrainMax (an undeclared one is skipped until kDrainMax is passed).
bool drainable(RequestParser& p);

// The answer as written: the request's version, keep-alive as decided, the length set.
void finishAnswer(ServerResponse& res, unsigned version, bool keep);

}  // namespace edge::net
