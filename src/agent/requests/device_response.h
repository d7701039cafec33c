// Reading a device's HTTP response, apart from the connection it comes on: the parser's
// limits, the skipping of informational answers, the header handed back, the body (gzip
// decoding, the 4 MiB limit), the texts of the errors, and the reply the server gets for
// each way a call ends. The device client's reading steps run these, on a socket or on
// bytes held in memory.
#pragma once

#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "proto/messages.h"

namespace edge::agent {

// Largest response body handed back; one byte more is an error.
inline constexpr std::size_t kDeviceBodyLimit = 4194304;
// Largest response header block, and the size of one body read.
inline constexpr std::size_t kDeviceHeaderLimit = 256 * 1024;
inline constexpr std::size_t kDeviceReadChunk = 64 * 1024;

// Where a call ended.
enum class CallOutcome {
  kOK,             // a response arrived and its body was read
  kNotBuilt,       // the request could not be built; nothing reached the network
  kConnectFailed,  // no connection could be made (also when the call's time ran out
                   // while connecting); nothing was sent
  kInterrupted,    // the call's deadline or cancellation ended it after connecting
  kTransport,      // the connection broke, or no valid response header came in time,
                   // after the request may have been written
  kBodyRead,       // the response header arrived; reading the body failed
  kBodyTooLarge,   // the body went past the limit
};

struct DeviceResult {
  CallOutcome outcome = CallOutcome::kOK;
  Error error;  // what failed (nil for kOK and kBodyTooLarge)
  int status = 0;
  // Response headers under canonical names, in arrival order per name. After a gzip
  // response was decoded, Content-Encoding and Content-Length are gone.
  json::Header header;
  std::string body;
  bool reused = false;  // sent on a pooled connection
};

using DeviceResponseParser = boost::beast::http::response_parser<boost::beast::http::buffer_body>;

// A fresh parser's limits: the header block at most kDeviceHeaderLimit, the body without
// a limit of the parser's own (the body reader counts it).
void prepareResponseParser(DeviceResponseParser& p);

// A status below 100 ("000" to "099") is no HTTP status: such an answer is malformed.
// Handed on, status 0 would even reach the server as a reply with neither a status nor
// an error.
Result<void> checkStatus(int status);

// An informational answer (1xx but 101): the real response follows on the connection.
bool isInterimStatus(int status);

// Fills res.status and res.header from the response header, names made canonical.
// Returns whether the body is gzip to be decoded: only when the client asked for it
// (askGzip); Content-Encoding and Content-Length are then dropped from res.header.
bool takeResponseHeader(const DeviceResponseParser::value_type& msg, bool askGzip,
                        DeviceResult& res);

// The text of a parser or socket error: system errors in lower case, end of stream "EOF".
std::string responseErrorText(const boost::system::error_code& ec);
// The same for an error while reading the body, where an early end is "unexpected EOF"
// and a chunk line too long "http: chunk line too long".
std::string bodyErrorText(const boost::system::error_code& ec);

// Why reading a body stopped before its end.
struct BodyFault {
  CallOutcome outcome;  // kBodyRead or kBodyTooLarge
  Error error;          // nil for kBodyTooLarge
};

// Collects a response body into `out`, decoding gzip when asked, and stops one byte past
// `limit`. Use: Start, then Prepare before and Commit after each parser read until the
// parser is done, then Finish.
class ResponseBody {
 public:
  ResponseBody(bool gzip, std::size_t limit, std::string& out);
  ~ResponseBody();
  ResponseBody(const ResponseBody&) = delete;
  ResponseBody& operator=(const ResponseBody&) = delete;

  // Before the first read: a declared length over the limit is refused at once (not for
  // gzip, whose declared length is that of the compressed form, nor for an answer that
  // has no body, such as 204 and 304).
  std::optional<BodyFault> Start(const DeviceResponseParser& p);
  // Points the parser's body at the room for the next read.
  void Prepare(DeviceResponseParser& p);
  // Takes what the last read put there.
  std::optional<BodyFault> Commit(DeviceResponseParser& p);
  // The body ended: a gzip member cut short is an error.
  std::optional<BodyFault> Finish();

  class Gunzip;

 private:
  std::size_t limit_;
  std::string& out_;
  std::unique_ptr<Gunzip> unzip_;
  std::string chunk_;
};

// "Get", "Post", ...: the method as the operation in a call's error text.
std::string callOperation(std::string_view method);

// The reply the server gets for a call's result: the response (headers sanitised) or the
// error kind, whether nothing was sent, and the message.
void fillReply(proto::HTTPResponse& reply, DeviceResult r, std::size_t bodyLimit);

}  // namespace edge::agent
