// Reading a device's answer from bytes: what the device client makes of plain, chunked
// and gzip answers, of answers cut short or malformed, of the body limit, and the reply
// the server gets for each way a call ends.
#include "agent/requests/device_response.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "agent/requests/device_client.h"
#include "net/http_request.h"

namespace edge::agent {
namespace {

// Canned HTTP answers are built as strings and fed to ReadResponseInMemory, mostly through
// readEvery, which replays each one at several read sizes. The tests then check the outcome, body,
// headers and whether the connection may be reused. The reply tests pass a DeviceResult, hand-made
// or just read, to fillReply and check what the server would be told. No state is shared between
// tests; this URL is common to them because transport errors quote it.
constexpr std::string_view kURL = "http://10.0.0.8:80/ISAPI/System/deviceInfo";

// Compresses in one call, so the output buffer must hold the whole stream before deflate starts. A
// window bits value of 16 + MAX_WBITS makes zlib write a gzip header and trailer instead of its
// own wrapper.
std::string gzipped(std::string_view text) {
  z_stream zs{};
  EXPECT_EQ(deflateInit2(&zs, Z_BEST_SPEED, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY),
            Z_OK);
  // deflateBound gives the worst case for this input. With that much room a single Z_FINISH call
  // must reach Z_STREAM_END; a smaller buffer would make it return early with output pending.
  std::string out(deflateBound(&zs, text.size()) + 32, '\0');
  // zlib declares next_in without const but does not write through it, so casting away the const
  // is harmless.
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  zs.avail_in = static_cast<uInt>(text.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  // Cuts the buffer to the bytes really written. Without this, padding zeros would follow the gzip
  // trailer and be counted in Content-Length.
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// The head is the status line without its version, optionally followed by more header lines joined
// with CRLF. It must not end in CRLF itself: that would close the header before Content-Length is
// added.
std::string answer(std::string_view head, std::string_view body) {
  return "HTTP/1.1 " + std::string(head) + "\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + std::string(body);
}

// Sends the body in chunks of at most piece bytes, then the zero chunk that ends it. Ten bytes
// with a piece of 4 become chunks of 4, 4 and 2. An empty body gives the zero chunk alone. The
// piece must be above zero or the loop would not advance.
std::string chunked(std::string_view head, std::string_view body, size_t piece) {
  std::string out = "HTTP/1.1 " + std::string(head) + "\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (size_t i = 0; i < body.size(); i += piece) {
    const std::string_view p = body.substr(i, piece);
    // Chunk sizes are hexadecimal. Sixteen digits for a 64-bit size, CRLF and the terminating null
    // take 19 bytes, so 20 are enough.
    char size[20];
    std::snprintf(size, sizeof size, "%zx\r\n", p.size());
    out += size + std::string(p) + "\r\n";
  }
  return out + "0\r\n\r\n";
}

ReadResponse readEvery(std::string_view raw, bool gzip, size_t limit,
                       std::vector<size_t> reads = {1, 5, kDeviceReadChunk}) {
  // The outcome must not depend on how the bytes arrive.
  ReadResponse first = ReadResponseInMemory(raw, gzip, "GET", kURL, limit, reads.back());
  for (size_t r : reads) {
    ReadResponse again = ReadResponseInMemory(raw, gzip, "GET", kURL, limit, r);
    EXPECT_EQ(again.result.outcome, first.result.outcome) << "reads of " << r;
    EXPECT_EQ(again.result.body, first.result.body) << "reads of " << r;
  }
  return first;
}

TEST(DeviceResponse, ReadsPlainChunkedAndGzipAnswers) {
  const std::string xml = "<DeviceInfo><deviceName>Door 1</deviceName></DeviceInfo>";
  const std::string gz = gzipped(xml);
  // A gzip stream may consist of several members back to back, and the reader must go on after the
  // first trailer. Stopping there would yield only "<a/>".
  const std::string twoMembers = gzipped("<a/>") + gzipped("<b/>");
  struct Case {
    const char* name;
    std::string raw;
    // Whether the client itself asked for gzip. If it did, the body is decompressed and
    // Content-Encoding dropped; if not, the compressed bytes and the header pass through
    // unchanged.
    bool askGzip;
    std::string body;
    bool hasContentEncoding;
  };
  const Case cases[] = {
      {"plain", answer("200 OK\r\nContent-Type: application/xml", xml), true, xml, false},
      {"chunked", chunked("200 OK", xml, 7), true, xml, false},
      {"gzip asked", answer("200 OK\r\nContent-Encoding: gzip", gz), true, xml, false},
      {"gzip in capitals", answer("200 OK\r\nContent-Encoding: GZIP", gz), true, xml, false},
      {"gzip chunked", chunked("200 OK\r\nContent-Encoding: gzip", gz, 5), true, xml, false},
      {"two gzip members", answer("200 OK\r\nContent-Encoding: gzip", twoMembers), true, "<a/><b/>",
       false},
      {"gzip not asked", answer("200 OK\r\nContent-Encoding: gzip", gz), false, gz, true},
      {"until close", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + xml, true, xml, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReadResponse r = readEvery(c.raw, c.askGzip, kDeviceBodyLimit);
    ASSERT_EQ(r.result.outcome, CallOutcome::kOK) << r.result.error.message();
    EXPECT_EQ(r.result.status, 200);
    EXPECT_EQ(r.result.body, c.body);
    EXPECT_EQ(r.result.header.count("Content-Encoding") == 1, c.hasContentEncoding);
    // Content-Length counted the compressed bytes, so after decompression it would contradict the
    // body and must be gone.
    if (!c.hasContentEncoding && c.askGzip && c.raw.find("gzip") != std::string::npos) {
      EXPECT_EQ(r.result.header.count("Content-Length"), 0u) << "the compressed length stayed";
    }
  }
}

TEST(DeviceResponse, SkipsInformationalAnswersAndKeepsHeadersCanonical) {
  // Two interim 1xx answers come first, and both have to be skipped to reach the 401. The
  // mixed-case cookie lines must end up under one canonical name, with their values in the order
  // of arrival.
  const std::string raw = "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 102 Processing\r\n\r\n" +
                          answer(
                              "401 Unauthorized\r\nwww-authenticate: Digest realm=\"x\"\r\n"
                              "set-cookie: a=1\r\nSet-Cookie: b=2",
                              "");
  ReadResponse r = readEvery(raw, true, kDeviceBodyLimit);
  ASSERT_EQ(r.result.outcome, CallOutcome::kOK);
  EXPECT_EQ(r.result.status, 401);
  EXPECT_EQ(r.result.header["Www-Authenticate"], std::vector<std::string>{"Digest realm=\"x\""});
  EXPECT_EQ(r.result.header["Set-Cookie"], (std::vector<std::string>{"a=1", "b=2"}));
  EXPECT_TRUE(r.reusable);
}

TEST(DeviceResponse, BodyLimitHoldsToTheByte) {
  const std::string body(100, 'x');
  // The limit applies to the decoded body. A hundred equal bytes compress to far fewer than 99,
  // yet a limit of 99 must still refuse them, and chunk framing must not count towards the 100.
  for (bool gz : {false, true}) {
    SCOPED_TRACE(gz ? "gzip" : "plain");
    const std::string raw =
        gz ? answer("200 OK\r\nContent-Encoding: gzip", gzipped(body)) : answer("200 OK", body);
    const std::string rawChunked =
        chunked(gz ? "200 OK\r\nContent-Encoding: gzip" : "200 OK", gz ? gzipped(body) : body, 9);
    for (const std::string& r : {raw, rawChunked}) {
      EXPECT_EQ(readEvery(r, true, 100).result.outcome, CallOutcome::kOK);
      ReadResponse over = readEvery(r, true, 99);
      EXPECT_EQ(over.result.outcome, CallOutcome::kBodyTooLarge);
      EXPECT_FALSE(over.reusable);
    }
  }
}

TEST(DeviceResponse, AnswersWithoutABodyAreNotRefusedForTheLengthTheyDeclare) {
  for (const char* head : {"204 No Content", "304 Not Modified"}) {
    SCOPED_TRACE(head);
    // HTTP gives 204 and 304 no body whatever length they declare. 5000000 is above the
    // 4194304-byte body limit, so checking the declared length before the status would wrongly end
    // in kBodyTooLarge.
    const std::string raw = "HTTP/1.1 " + std::string(head) + "\r\nContent-Length: 5000000\r\n\r\n";
    ReadResponse r = readEvery(raw, true, kDeviceBodyLimit);
    ASSERT_EQ(r.result.outcome, CallOutcome::kOK);
    EXPECT_TRUE(r.result.body.empty());
    EXPECT_TRUE(r.reusable);
  }
}

TEST(DeviceResponse, BrokenAnswersEndWhereTheyBroke) {
  const std::string gz = gzipped("<DeviceInfo/>");
  struct Case {
    const char* name;
    std::string raw;
    CallOutcome outcome;
    std::string message;  // empty: any
  };
  // Transport errors carry the method and URL in front of their cause; errors while reading the
  // body do not.
  const std::string prefix = "Get \"" + std::string(kURL) + "\": ";
  // The dividing line is the header: failing before a valid one is complete is kTransport, failing
  // later is kBodyRead. In "body cut" the header takes 39 bytes, so 40 leave one of ten body
  // bytes. In "chunk cut" it takes 47, so 50 end just after the first size line, "4". "gzip cut"
  // declares the shortened length correctly, so only the decompressor can notice the missing
  // trailer bytes.
  const Case cases[] = {
      {"nothing", "", CallOutcome::kTransport, prefix + "EOF"},
      {"header cut", "HTTP/1.1 200 OK\r\nContent-Ty", CallOutcome::kTransport, ""},
      {"not HTTP", "SSH-2.0-OpenSSH_8.4\r\n\r\n", CallOutcome::kTransport, ""},
      {"status 000", answer("000 OK", ""), CallOutcome::kTransport,
       prefix + "malformed HTTP status code \"000\""},
      {"status 099", answer("099 OK", "x"), CallOutcome::kTransport,
       prefix + "malformed HTTP status code \"099\""},
      {"body cut", answer("200 OK", "0123456789").substr(0, 40), CallOutcome::kBodyRead,
       "unexpected EOF"},
      {"chunk cut", chunked("200 OK", "0123456789", 4).substr(0, 50), CallOutcome::kBodyRead,
       "unexpected EOF"},
      {"gzip cut", answer("200 OK\r\nContent-Encoding: gzip", gz.substr(0, gz.size() - 4)),
       CallOutcome::kBodyRead, "unexpected EOF"},
      {"not gzip", answer("200 OK\r\nContent-Encoding: gzip", "plain text"), CallOutcome::kBodyRead,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReadResponse r = readEvery(c.raw, true, kDeviceBodyLimit);
    EXPECT_EQ(r.result.outcome, c.outcome) << r.result.error.message();
    EXPECT_FALSE(r.reusable);
    if (!c.message.empty()) {
      EXPECT_EQ(r.result.error.message(), c.message);
    }
    // Also covers the cases that accept any message: their wording is free, but the prefix is not.
    if (c.outcome == CallOutcome::kTransport) {
      EXPECT_TRUE(r.result.error.message().starts_with(prefix)) << r.result.error.message();
    }
  }
}

TEST(DeviceResponse, ConnectionIsKeptOnlyAfterACleanAnswer) {
  EXPECT_TRUE(readEvery(answer("200 OK", "ok"), true, kDeviceBodyLimit).reusable);
  EXPECT_FALSE(
      readEvery(answer("200 OK\r\nConnection: close", "ok"), true, kDeviceBodyLimit).reusable);
  // HTTP/1.0 closes after an answer unless keep-alive is agreed, so a complete body with a correct
  // length is not enough for reuse.
  EXPECT_FALSE(
      readEvery("HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok", true, kDeviceBodyLimit).reusable);
  // Bytes after the answer, read with it, leave the connection unusable.
  EXPECT_FALSE(ReadResponseInMemory(answer("200 OK", "ok") + "HTTP/1.1 200 OK\r\n", true, "GET",
                                    kURL, kDeviceBodyLimit, kDeviceReadChunk)
                   .reusable);
}

TEST(DeviceResponse, EveryOutcomeMakesItsReply) {
  struct Case {
    CallOutcome outcome;
    std::string kind;
    bool notSent;
    std::string message;
  };
  // kConnectFailed and kTransport share the kind "device_unreachable"; NotSent alone tells them
  // apart. It is true for just the first two rows, and the server may rely on it to know that the
  // device never got the request.
  const Case cases[] = {
      {CallOutcome::kNotBuilt, "auth_failed", true, "bad"},
      {CallOutcome::kConnectFailed, "device_unreachable", true, "bad"},
      {CallOutcome::kInterrupted, "result_unknown", false, "bad"},
      {CallOutcome::kTransport, "device_unreachable", false, "bad"},
      {CallOutcome::kBodyRead, "result_unknown", false, "read response: bad"},
      {CallOutcome::kBodyTooLarge, "result_unknown", false, "response exceeds 4194304 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind + " " + c.message);
    DeviceResult r;
    r.outcome = c.outcome;
    // kBodyTooLarge has no error of its own: fillReply makes that message from the limit it is
    // given.
    if (c.outcome != CallOutcome::kBodyTooLarge) r.error = Error("bad");
    r.status = 200;  // never handed on with an error
    r.body = "partial";
    proto::HTTPResponse reply;
    fillReply(reply, r, kDeviceBodyLimit);
    EXPECT_EQ(reply.ErrorKind, c.kind);
    EXPECT_EQ(reply.NotSent, c.notSent);
    EXPECT_EQ(reply.ErrorMessage, c.message);
    EXPECT_EQ(reply.Status, 0);
    EXPECT_TRUE(reply.Body.empty());
  }
  // The outcome is left at its default, which fillReply must treat as success. A 302 is handed on
  // as it is, with its Location.
  DeviceResult ok;
  ok.status = 302;
  ok.header["Location"] = {"/doc"};
  ok.header["Connection"] = {"keep-alive"};
  // Deliberately differs from the five bytes of "moved". Headers that describe the connection or
  // the framing to the device must not travel on with the reply.
  ok.header["Content-Length"] = {"4"};
  ok.body = "moved";
  proto::HTTPResponse reply;
  fillReply(reply, ok, kDeviceBodyLimit);
  EXPECT_EQ(reply.Status, 302);
  EXPECT_TRUE(reply.ErrorKind.empty());
  EXPECT_EQ(reply.Body, "moved");
  EXPECT_EQ(reply.Header.count("Location"), 1u);
  EXPECT_EQ(reply.Header.count("Connection"), 0u);
  EXPECT_EQ(reply.Header.count("Content-Length"), 0u);
}

}  // namespace
}  // namespace edge::agent

namespace edge::agent {
namespace {

TEST(DeviceResponseChunkLines, AChunkLineTooLongIsABodyReadFailure) {
  const std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Case {
    const char* name;
    std::string raw;
    bool refused;
  };
  // The limit counts the characters of the line before its CRLF. "2;" plus kChunkLineMax - 2
  // fillers is exactly at it and passes. Leading zeros leave the chunk size at 2 but make the line
  // one character too long, so length decides, not value.
  const Case cases[] = {
      {"line at the limit",
       head + "2;" + std::string(net::kChunkLineMax - 2, 'x') + "\r\nok\r\n0\r\n\r\n", false},
      {"long extension", head + "2;" + std::string(64 * 1024, 'x') + "\r\nok\r\n0\r\n\r\n", true},
      {"leading zeros", head + std::string(net::kChunkLineMax, '0') + "2\r\nok\r\n0\r\n\r\n", true},
      // More than the read buffer may hold, and no end: refused without being held whole.
      {"line without end",
       head + "2;" + std::string(kDeviceHeaderLimit + 2 * kDeviceReadChunk, 'x'), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Reads of 7 bytes spread a chunk line over many reads, so its length has to be tracked across
    // them.
    ReadResponse r = readEvery(c.raw, true, kDeviceBodyLimit, {7, kDeviceReadChunk});
    if (!c.refused) {
      EXPECT_EQ(r.result.outcome, CallOutcome::kOK) << r.result.error.message();
      EXPECT_EQ(r.result.body, "ok");
      continue;
    }
    EXPECT_EQ(r.result.outcome, CallOutcome::kBodyRead);
    EXPECT_EQ(r.result.error.message(), "http: chunk line too long");
    EXPECT_FALSE(r.reusable);
    // Follows the failure through to the reply: the request did go out, so the result is unknown
    // rather than not sent, and the reader's message gains the "read response: " prefix.
    proto::HTTPResponse reply;
    fillReply(reply, r.result, kDeviceBodyLimit);
    EXPECT_EQ(reply.ErrorKind, "result_unknown");
    EXPECT_FALSE(reply.NotSent);
    EXPECT_EQ(reply.ErrorMessage, "read response: http: chunk line too long");
  }
}

}  // namespace
}  // namespace edge::agent
