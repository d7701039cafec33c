/*
 * Turns a parsed device response into a DeviceResult and then into the reply for the requester.
 * The header is copied first, which also settles whether the body needs gunzipping. ResponseBody
 * then moves the body through one reusable chunk: Start once, Prepare before and Commit after each
 * read, Finish at the end. The size limit applies to the bytes produced, after any decoding.
 * Failures travel as a CallOutcome with an error, and fillReply maps each outcome to what the
 * reply says, including whether the request is known not to have been sent.
 */
#include "agent/requests/device_response.h"

#include <zlib.h>

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <limits>

#include "base/format.h"
#include "base/fs.h"
#include "proto/rules.h"

namespace edge::agent {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

// ASCII only, so the result does not depend on the process locale.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

// Streaming gzip decoder (RFC 1952, concatenated members too) with an output cap.
class ResponseBody::Gunzip {
 public:
  // Adding 16 to the window bits makes zlib expect a gzip wrapper and check its trailer. A failed
  // initialisation is remembered and reported by the first Feed.
  Gunzip() { ok_ = inflateInit2(&zs_, 16 + MAX_WBITS) == Z_OK; }
  ~Gunzip() { inflateEnd(&zs_); }
  // zlib's internal state points back at zs_, so a copied object would not work.
  Gunzip(const Gunzip&) = delete;
  Gunzip& operator=(const Gunzip&) = delete;

  // Decodes in, appending to out while out stays within cap + 1 bytes.
  Result<void> Feed(const char* in, size_t n, std::string& out, size_t cap) {
    if (!ok_) return Fail(Error("gzip: cannot initialise the decoder"));
    // Lets Finish tell an empty body, which is accepted, from a stream that began and was cut off.
    if (n > 0) seen_ = true;
    zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in));
    zs_.avail_in = static_cast<uInt>(n);
    // Stops one byte past the cap, leaving the rest of the input undecoded. With a cap of 10 the
    // output can reach 11 bytes, which is enough for Commit to see that the limit is passed,
    // however far the input would expand.
    while (zs_.avail_in > 0 && out.size() <= cap) {
      // The reset waits until more input is there, so a stream that ends after one member stays
      // marked as ended.
      if (ended_) {
        // Another member follows.
        inflateReset(&zs_);
        ended_ = false;
      }
      // At least 1, since the loop condition holds out.size() to the cap or less.
      const size_t room = std::min(kDeviceReadChunk, cap + 1 - out.size());
      const size_t before = out.size();
      out.resize(before + room);
      zs_.next_out = reinterpret_cast<Bytef*>(out.data() + before);
      zs_.avail_out = static_cast<uInt>(room);
      const int rc = inflate(&zs_, Z_NO_FLUSH);
      // The string was grown to give inflate room; this cuts it back to what was really written,
      // on error paths too.
      out.resize(before + (room - zs_.avail_out));
      if (rc == Z_STREAM_END) {
        ended_ = true;
        continue;
      }
      if (rc == Z_BUF_ERROR) break;  // needs more input
      if (rc != Z_OK) {
        return Fail(Error(std::string("gzip: ") + (zs_.msg ? zs_.msg : "invalid data")));
      }
    }
    return {};
  }
  // The body ended: a member cut short is an error.
  Result<void> Finish() const {
    if (seen_ && !ended_) return Fail(Error("unexpected EOF"));
    return {};
  }

 private:
  z_stream zs_{};
  bool ok_ = false, ended_ = false, seen_ = false;
};

void prepareResponseParser(DeviceResponseParser& p) {
  p.header_limit(kDeviceHeaderLimit);
  // Beast's own body limit is lifted because it would count undecoded bytes and end in a parser
  // error. ResponseBody keeps the limit and reports kBodyTooLarge.
  p.body_limit(std::numeric_limits<std::uint64_t>::max());
}

Result<void> checkStatus(int status) {
  if (status >= 100) return {};
  std::string code = std::to_string(status);
  // Pads to three digits, so 99 is shown as "099" and 7 as "007".
  code.insert(0, 3 - std::min<size_t>(3, code.size()), '0');
  return Fail(Error(Sprintf("malformed HTTP status code %q", code)));
}

// 101 counts as final: after a protocol switch no further HTTP response follows.
bool isInterimStatus(int status) { return status >= 100 && status < 200 && status != 101; }

bool takeResponseHeader(const DeviceResponseParser::value_type& msg, bool askGzip,
                        DeviceResult& res) {
  res.status = msg.result_int();
  bool gz = false;
  for (const auto& f : msg) {
    // Spellings that differ only in case land under one key, with their values in the order
    // received.
    std::string name = proto::CanonicalHeaderKey(std::string_view(f.name_string()));
    std::string value(f.value());
    // Only the single coding matches, in any case: "GZIP" is decoded, while "gzip, br" is passed
    // on untouched.
    if (askGzip && name == "Content-Encoding" && lower(value) == "gzip") gz = true;
    res.header[std::move(name)].push_back(std::move(value));
  }
  // Both fields describe the compressed bytes and would be false for the decoded body.
  if (gz) {
    res.header.erase("Content-Encoding");
    res.header.erase("Content-Length");
  }
  return gz;
}

std::string responseErrorText(const boost::system::error_code& ec) {
  // System errors in lower case, as the rest of the program prints them.
  if (ec.category() == boost::system::system_category()) return ErrnoText(ec.value());
  if (ec == asio::error::eof || ec == http::error::end_of_stream) return "EOF";
  return ec.message();
}

std::string bodyErrorText(const boost::system::error_code& ec) {
  // In a body only a chunk line can outgrow the read buffer (or pass its own limit).
  if (ec == http::error::buffer_overflow) return "http: chunk line too long";
  // A stream that ends inside a body has cut it short, so this differs from the plain "EOF" used
  // while waiting for a header.
  if (ec == http::error::partial_message || ec == asio::error::eof ||
      ec == http::error::end_of_stream) {
    return "unexpected EOF";
  }
  return responseErrorText(ec);
}

// Keeps a reference to out, which must outlive this object. The chunk is allocated once and used
// for every read.
ResponseBody::ResponseBody(bool gzip, std::size_t limit, std::string& out)
    : limit_(limit), out_(out), chunk_(kDeviceReadChunk, '\0') {
  if (gzip) unzip_ = std::make_unique<Gunzip>();
}

ResponseBody::~ResponseBody() = default;

std::optional<BodyFault> ResponseBody::Start(const DeviceResponseParser& p) {
  // An answer without a body (204, 304) may still declare the length of the resource it
  // stands for: that is no body to refuse.
  const auto contentLength = p.content_length();
  // With gzip the declared length is that of the compressed data and says nothing about the
  // decoded size, so only Commit can judge it.
  if (unzip_ || p.is_done() || !contentLength) return std::nullopt;
  // Refused before any of the body is read. A length equal to the limit passes, and the reserve
  // below is therefore bounded by the limit.
  if (*contentLength > limit_) return BodyFault{CallOutcome::kBodyTooLarge, Error()};
  out_.reserve(*contentLength);
  return std::nullopt;
}

// Needed before each read, because the parser advances data and shrinks size as it fills the
// chunk.
void ResponseBody::Prepare(DeviceResponseParser& p) {
  p.get().body().data = chunk_.data();
  p.get().body().size = chunk_.size();
}

std::optional<BodyFault> ResponseBody::Commit(DeviceResponseParser& p) {
  // size now holds the space left over: with a chunk of 1000 and 300 left, 700 bytes arrived.
  const size_t got = chunk_.size() - p.get().body().size;
  p.get().body().data = nullptr;
  if (unzip_) {
    if (auto r = unzip_->Feed(chunk_.data(), got, out_, limit_); !r) {
      return BodyFault{CallOutcome::kBodyRead, r.error()};
    }
  } else {
    out_.append(chunk_.data(), got);
  }
  // Needed for plain bodies as well, since a chunked one declares no length. Such a body can pass
  // the limit by up to one chunk before it is refused.
  if (out_.size() > limit_) return BodyFault{CallOutcome::kBodyTooLarge, Error()};
  return std::nullopt;
}

std::optional<BodyFault> ResponseBody::Finish() {
  if (unzip_) {
    if (auto r = unzip_->Finish(); !r) return BodyFault{CallOutcome::kBodyRead, r.error()};
  }
  return std::nullopt;
}

// "POST" becomes "Post". The first letter is left as given, and an empty method stays empty.
std::string callOperation(std::string_view method) {
  std::string op(method);
  for (size_t i = 1; i < op.size(); ++i) {
    if (op[i] >= 'A' && op[i] <= 'Z') op[i] = static_cast<char>(op[i] - 'A' + 'a');
  }
  return op;
}

// NotSent is set only where no request byte can have gone out. The outcome chooses the branch and
// the error text is merely passed on. Status, header and body are filled in for kOK alone, even if
// a failed read had collected some of them.
void fillReply(proto::HTTPResponse& reply, DeviceResult r, std::size_t bodyLimit) {
  switch (r.outcome) {
    case CallOutcome::kOK:
      reply.Status = r.status;
      reply.Header = proto::SanitizeHeader(r.header);
      reply.Body = std::move(r.body);
      break;
    case CallOutcome::kNotBuilt:
      reply.ErrorKind = std::string(proto::kErrorAuthFailed);
      reply.NotSent = true;
      reply.ErrorMessage = r.error.message();
      break;
    case CallOutcome::kConnectFailed:
      reply.ErrorKind = std::string(proto::kErrorDeviceUnreachable);
      reply.NotSent = true;
      reply.ErrorMessage = r.error.message();
      break;
    // A stop during the dial is reported as kConnectFailed, so this outcome means that writing had
    // at least been attempted and the device may have acted.
    case CallOutcome::kInterrupted:
      reply.ErrorKind = std::string(proto::kErrorResultUnknown);
      reply.ErrorMessage = r.error.message();
      break;
    // The same kind as a failed connect but without NotSent, because part or all of the request
    // may have reached the device.
    case CallOutcome::kTransport:
      reply.ErrorKind = std::string(proto::kErrorDeviceUnreachable);
      reply.ErrorMessage = r.error.message();
      break;
    case CallOutcome::kBodyRead:
      reply.ErrorKind = std::string(proto::kErrorResultUnknown);
      reply.ErrorMessage = "read response: " + r.error.message();
      break;
    // This fault carries an empty error, so the text is made here from the limit.
    case CallOutcome::kBodyTooLarge:
      reply.ErrorKind = std::string(proto::kErrorResultUnknown);
      reply.ErrorMessage = Sprintf("response exceeds %d bytes", bodyLimit);
      break;
  }
}

}  // namespace edge::agent
