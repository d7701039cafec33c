// The device call as the server sees it: every outcome row (error kind, not_sent,
// message), the URL and headers that reach the device, gzip, the deadline moved onto the
// local clock, and the reuse of connections.
#include <gtest/gtest.h>

#include "agent/requests/requests_fixture.h"

namespace edge::agent {
namespace {

using fake::DeviceReply;
using fake::FakeDevice;

// Shortens the wait for response headers to 700 ms. That keeps the silent-device row quick, yet
// leaves room for a 400 ms deadline to expire first. Tests that need other timings change opts
// before they call Establish().
class DeviceCallTest : public RequestsTest {
 protected:
  void SetUp() override {
    RequestsTest::SetUp();
    opts.timings.deviceHeaderTimeout = 700ms;
  }
};

// One fake device picks its behaviour by path, and each row calls one path and checks the reply
// and its journal entry. NotSent is the delicate part: it may be true only when the device cannot
// have seen the request.
TEST_F(DeviceCallTest, EveryOutcomeGetsItsKindAndNotSent) {
  FakeDevice dev;
  FakeDevice gone;  // nothing listens on its port once stopped
  gone.Stop();
  const std::string big(4194304, 'b');
  dev.SetHandler([&](const fake::DeviceRequest& r) {
    // The query is cut off so that the path alone selects the behaviour.
    const std::string p = r.target.substr(0, r.target.find('?'));
    DeviceReply rep;
    // The device is equally silent for both paths; the rows differ in their deadline. With 400 ms
    // the deadline ends the call and the result is unknown; with 30 s the 700 ms header timeout
    // comes first and the device counts as unreachable.
    if (p == "/ISAPI/never" || p == "/ISAPI/noheader") {
      rep.never_answer = true;
    } else if (p == "/ISAPI/hangup") {
      rep.raw = "";
    } else if (p == "/ISAPI/garbage") {
      rep.raw = "this is not HTTP\r\n\r\n";
    } else if (p == "/ISAPI/cut") {
      // The response starts properly and breaks off inside its body, so the device has acted on
      // the request and the outcome is result_unknown, not device_unreachable.
      rep.body = std::string(1000, 'c');
      rep.cut_at = 10;
    } else if (p == "/ISAPI/exact") {
      rep.body = big;
    } else if (p == "/ISAPI/over") {
      // One byte past the limit, 4194305 in all, while "/ISAPI/exact" sits right on it and must
      // pass.
      rep.body = big + "!";
    } else if (p == "/ISAPI/overchunked") {
      // Chunked framing announces no total length, so the excess can only be noticed by counting
      // while the body is read.
      rep.body = big + "!";
      rep.framing = DeviceReply::Framing::kChunked;
      rep.chunk_size = 65536;
    } else if (p == "/ISAPI/redirect") {
      rep.status = 302;
      rep.headers = {{"Location", "http://10.9.9.9/elsewhere"}};
    } else if (p == "/ISAPI/challenge") {
      rep.status = 401;
      rep.headers = {{"WWW-Authenticate", "Digest realm=\"dev\", nonce=\"abc\", qop=\"auth\""}};
    } else if (p == "/ISAPI/error") {
      rep.status = 500;
      rep.body = "oops";
    }
    return rep;
  });
  Establish({Mapping(1, dev), Mapping(2, gone)});

  struct Row {
    std::string id;
    uint64_t device;
    std::string path;
    int64_t deadlineMs;  // from now on the server's clock
    std::string kind;
    bool notSent;
    std::string message;  // a part of error_message ("" when none is expected)
    int64_t status;
  };
  // Only the refused connection is marked as not sent. A 302, 401 or 500 is a valid answer and is
  // passed on with an empty error kind. Of the 12 rows one goes to the stopped device, so 11
  // requests must reach dev; a retry or a followed redirect would raise that count.
  const std::vector<Row> rows = {
      {"unreachable", 2, "/ISAPI/x", 30000, "device_unreachable", true, "connection refused", 0},
      {"deadline", 1, "/ISAPI/never", 400, "result_unknown", false, "context deadline exceeded", 0},
      {"noheader", 1, "/ISAPI/noheader", 30000, "device_unreachable", false,
       "timeout awaiting response headers", 0},
      {"hangup", 1, "/ISAPI/hangup", 30000, "device_unreachable", false, "EOF", 0},
      {"garbage", 1, "/ISAPI/garbage", 30000, "device_unreachable", false, "", 0},
      {"cut", 1, "/ISAPI/cut", 30000, "result_unknown", false, "read response: unexpected EOF", 0},
      {"over", 1, "/ISAPI/over", 30000, "result_unknown", false, "response exceeds 4194304 bytes",
       0},
      {"overchunked", 1, "/ISAPI/overchunked", 30000, "result_unknown", false,
       "response exceeds 4194304 bytes", 0},
      {"exact", 1, "/ISAPI/exact", 30000, "", false, "", 200},
      {"redirect", 1, "/ISAPI/redirect", 30000, "", false, "", 302},
      {"challenge", 1, "/ISAPI/challenge", 30000, "", false, "", 401},
      {"error", 1, "/ISAPI/error", 30000, "", false, "", 500},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.id);
    auto r = Req(row.id, row.device, row.path);
    // Computed just before the call and not in the table, so the time spent on earlier rows does
    // not eat into this row's deadline.
    r.DeadlineMs = ServerNowMs() + row.deadlineMs;
    auto reply = Call(r);
    EXPECT_EQ(reply.ErrorKind, row.kind);
    EXPECT_EQ(reply.NotSent, row.notSent);
    EXPECT_EQ(reply.Status, row.status);
    if (!row.message.empty()) {
      EXPECT_NE(reply.ErrorMessage.find(row.message), std::string::npos) << reply.ErrorMessage;
    }
    if (row.kind.empty()) {
      EXPECT_EQ(reply.ErrorMessage, "");
    } else {
      // The garbage row names no expected text, but even there some message has to be present.
      EXPECT_FALSE(reply.ErrorMessage.empty());
      // A failed call hands back no part of a response.
      EXPECT_TRUE(reply.Header.empty());
      EXPECT_TRUE(reply.Body.empty());
    }
    // Every executed request is journalled with exactly the reply sent.
    auto j = Journal(row.id);
    ASSERT_TRUE(j);
    EXPECT_EQ(j->State, "completed");
    ASSERT_TRUE(j->Result);
    EXPECT_EQ(j->Result->ErrorKind, row.kind);
    EXPECT_EQ(j->Result->Body.size(), reply.Body.size());
  }
  auto exact = Journal("exact");
  EXPECT_EQ(exact->Result->Body.size(), 4194304u);
  auto redirect = Journal("redirect")->Result;
  EXPECT_EQ(redirect->Header["Location"], std::vector<std::string>{"http://10.9.9.9/elsewhere"});
  auto challenge = Journal("challenge")->Result;
  // The device sent "WWW-Authenticate"; reply headers are keyed by their canonical spelling, with
  // only the first letter of each part in upper case.
  EXPECT_EQ(challenge->Header["Www-Authenticate"],
            std::vector<std::string>{"Digest realm=\"dev\", nonce=\"abc\", qop=\"auth\""});
  // The redirect was not followed: every request went to the device once.
  EXPECT_EQ(dev.Requests().size(), rows.size() - 1);
  for (const auto& req : dev.Requests()) EXPECT_NE(req.target, "/elsewhere");
}

// Each case damages one part of an otherwise good request. The refusal must come before any
// connection is opened or taken, so the device's connection count must not move.
TEST_F(DeviceCallTest, RequestThatCannotBeBuiltNeverReachesTheSocket) {
  // With an hour between probe passes, no second pass can open a connection during the test and
  // upset the count.
  opts.timings.probeInterval = 1h;
  FakeDevice dev;
  Establish({Mapping(1, dev)});
  // The configuration's probe pass opens (and closes) one connection; nothing else may.
  ASSERT_TRUE(dev.WaitForClosed(1, 10s));
  // The baseline is taken only once the probe's connection has closed, so whatever comes on top of
  // it was caused by a case below.
  const size_t probes = dev.Connections().size();
  struct Case {
    std::string id;
    std::function<void(proto::HTTPRequest&)> change;
    std::string message;
  };
  // Strings with a NUL or control byte are built with an explicit length; without it "a\0b" would
  // end at the NUL and the case would test a plain "a".
  const std::vector<Case> cases = {
      {"crlf-value", [](auto& r) { r.Header["X-Note"] = {"a\r\nInjected: 1"}; },
       "invalid header field value"},
      {"lf-value", [](auto& r) { r.Header["X-Note"] = {"a\nb"}; }, "invalid header field value"},
      {"nul-value", [](auto& r) { r.Header["X-Note"] = {std::string("a\0b", 3)}; },
       "invalid header field value"},
      {"bad-name", [](auto& r) { r.Header["X Note"] = {"a"}; }, "invalid header field name"},
      {"crlf-name", [](auto& r) { r.Header["X-A\r\nX-B"] = {"a"}; }, "invalid header field name"},
      {"query-space", [](auto& r) { r.RawQuery = "a=1 HTTP/1.1\r\nX: y"; },
       "invalid control character in URL"},
      {"query-ctl", [](auto& r) { r.RawQuery = std::string("a=\x01", 3); },
       "invalid control character in URL"},
      {"bad-escape", [](auto& r) { r.Path = "/ISAPI/%zz"; }, "invalid URL escape"},
      {"short-escape", [](auto& r) { r.Path = "/ISAPI/a%2"; }, "invalid URL escape"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto r = Req(c.id, 1);
    c.change(r);
    auto reply = Call(r);
    // These share the error kind of the admission refusals, and NotSent is true since nothing was
    // written.
    EXPECT_EQ(reply.ErrorKind, "auth_failed");
    EXPECT_TRUE(reply.NotSent);
    EXPECT_NE(reply.ErrorMessage.find(c.message), std::string::npos) << reply.ErrorMessage;
  }
  EXPECT_EQ(dev.Connections().size(), probes);
  EXPECT_EQ(dev.Requests().size(), 0u);
}

// Sends one request with headers that must pass, be replaced or be dropped, and a reply with the
// same mix for the way back. Two bare requests then check the target and the length without a
// query or a body.
TEST_F(DeviceCallTest, UrlAndHeadersReachTheDeviceAsBuilt) {
  FakeDevice dev;
  DeviceReply rep = DeviceReply::Ok("fine");
  rep.headers.push_back({"Connection", "keep-alive"});
  rep.headers.push_back({"Keep-Alive", "timeout=30"});
  rep.headers.push_back({"Proxy-Agent", "x"});
  rep.headers.push_back({"X-Device", "one"});
  rep.headers.push_back({"X-Device", "two"});
  dev.SetReply(rep);
  Establish({Mapping(1, dev)});

  auto r = Req("q", 1, "/ISAPI/AccessControl/UserInfo/Search", "POST");
  // Mixes "%20" and "+" on purpose: the query must arrive byte for byte, since decoding and
  // encoding it again could turn one into the other.
  r.RawQuery = "format=json&name=%E5%BC%A0%20x&a=b+c";
  // Lower-case names are used here and for the content type to show that the spelling does not
  // decide whether a header passes.
  r.Header["authorization"] = {"Digest username=\"admin\""};
  r.Header["Cookie"] = {"sid=1"};
  r.Header["content-type"] = {"application/json"};
  r.Header["X-Forwarded-For"] = {"1.2.3.4"};
  r.Header["Proxy-Authorization"] = {"Basic x"};
  // Host and Content-Length belong to the agent. The values given here must be replaced by the
  // mapped address and by the real body length, 7 bytes for {"a":1}.
  r.Header["Host"] = {"evil.example"};
  r.Header["Content-Length"] = {"999"};
  r.Header["Te"] = {"trailers"};
  r.Header["X-Multi"] = {"1", "2"};
  r.Body = std::string("{\"a\":1}");
  auto reply = Call(r);
  ASSERT_EQ(reply.Status, 200);
  const auto all = dev.Requests();
  ASSERT_EQ(all.size(), 1u);
  const auto& got = all[0];
  EXPECT_EQ(got.method, "POST");
  EXPECT_EQ(got.target,
            "/ISAPI/AccessControl/UserInfo/Search?format=json&name=%E5%BC%A0%20x&a=b+c");
  EXPECT_EQ(got.Header("Host"), "127.0.0.1:" + std::to_string(dev.port()));
  // Exactly one Host shows that the given one was replaced, not joined by a second.
  EXPECT_EQ(got.HeaderCount("Host"), 1u);
  EXPECT_EQ(got.Header("Authorization"), "Digest username=\"admin\"");
  EXPECT_EQ(got.Header("Cookie"), "sid=1");
  EXPECT_EQ(got.Header("Content-Type"), "application/json");
  EXPECT_EQ(got.Header("Content-Length"), "7");
  EXPECT_EQ(got.body, "{\"a\":1}");
  // Two values stay two header lines and are not folded into one.
  EXPECT_EQ(got.HeaderCount("X-Multi"), 2u);
  EXPECT_FALSE(got.HasHeader("X-Forwarded-For"));
  EXPECT_FALSE(got.HasHeader("Proxy-Authorization"));
  EXPECT_FALSE(got.HasHeader("Te"));
  // The request named no encoding, so the agent asks for gzip itself and will also undo it.
  EXPECT_EQ(got.Header("Accept-Encoding"), "gzip");
  EXPECT_FALSE(got.Header("User-Agent").empty());
  // Hop-by-hop and proxy headers do not come back; the rest does, values in order.
  EXPECT_FALSE(reply.Header.contains("Connection"));
  EXPECT_FALSE(reply.Header.contains("Keep-Alive"));
  EXPECT_FALSE(reply.Header.contains("Proxy-Agent"));
  // The length described the body on the wire, which need not match the body handed back.
  EXPECT_FALSE(reply.Header.contains("Content-Length"));
  EXPECT_EQ(reply.Header["X-Device"], (std::vector<std::string>{"one", "two"}));

  // No query: no "?"; a GET without body announces no length, a DELETE announces 0.
  EXPECT_EQ(Call(Req("plain", 1, "/ISAPI/a%2Fb")).Status, 200);
  EXPECT_EQ(Call(Req("del", 1, "/ISAPI/x", "DELETE")).Status, 200);
  auto reqs = dev.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  // The escaped slash stays escaped; decoded, it would name a different path.
  EXPECT_EQ(reqs[1].target, "/ISAPI/a%2Fb");
  EXPECT_FALSE(reqs[1].HasHeader("Content-Length"));
  EXPECT_EQ(reqs[2].Header("Content-Length"), "0");
}

// Whoever asks for gzip has to decode it. If the agent added the header, the body comes back
// plain; if the request carried it, the compressed bytes are passed through untouched.
TEST_F(DeviceCallTest, GzipIsAskedForAndDecodedOnlyWhenTheServerDidNotAsk) {
  FakeDevice dev;
  const std::string text(100000, 'z');
  DeviceReply rep = DeviceReply::Ok(text, "text/plain");
  rep.gzip = true;
  dev.SetReply(rep);
  Establish({Mapping(1, dev)});
  auto decoded = Call(Req("gz", 1));
  EXPECT_EQ(decoded.Status, 200);
  EXPECT_EQ(decoded.Body, text);
  // The body is plain by now, so the header would mislead its reader.
  EXPECT_FALSE(decoded.Header.contains("Content-Encoding"));

  auto own = Req("own", 1);
  own.Header["Accept-Encoding"] = {"gzip"};
  auto raw = Call(own);
  EXPECT_EQ(raw.Status, 200);
  // Compares the exact bytes, which shows that the agent did not unpack and repack the body.
  EXPECT_EQ(raw.Body, fake::Gzip(text));
  EXPECT_EQ(raw.Header["Content-Encoding"], std::vector<std::string>{"gzip"});

  // Chunked and gzip together, and a body that ends with the connection.
  rep.framing = DeviceReply::Framing::kChunked;
  dev.SetReply(rep);
  EXPECT_EQ(Call(Req("gzchunked", 1)).Body, text);
  DeviceReply untilClose = DeviceReply::Ok("to the end");
  // With neither a length nor chunks, the closing of the connection is the regular end of the
  // body, unlike the cut response above, where it is an error.
  untilClose.framing = DeviceReply::Framing::kUntilClose;
  dev.SetReply(untilClose);
  EXPECT_EQ(Call(Req("eof", 1)).Body, "to the end");
  // A gzip body that decodes past the limit is too large, whatever its wire size.
  DeviceReply bomb = DeviceReply::Ok(std::string(4194305, '\0'));
  // Zeros compress to a small fraction of their 4194305 bytes, so a limit on wire bytes would let
  // this pass. The decoded bytes have to be counted.
  bomb.gzip = true;
  dev.SetReply(bomb);
  auto big = Call(Req("bomb", 1));
  EXPECT_EQ(big.ErrorKind, "result_unknown");
  EXPECT_EQ(big.ErrorMessage, "response exceeds 4194304 bytes");
}

TEST_F(DeviceCallTest, DeadlineIsMovedOntoTheLocalClock) {
  // The server's clock runs 5 s ahead; a deadline 1.5 s after server now limits the call
  // to 1.5 s of local time.
  serverOffsetMs = 5000;
  fake::WelcomeOptions ahead;
  // The welcome tells the agent the same offset that the fixture uses; if the two differed, the
  // deadline would be off by the difference.
  ahead.server_time_offset_ms = 5000;
  cloud.SetWelcome(ahead);
  FakeDevice dev;
  DeviceReply hold;
  hold.never_answer = true;
  dev.SetReply(hold);
  // Raised well above the deadline, so that only the deadline can end this call.
  opts.timings.deviceHeaderTimeout = 30s;
  Establish({Mapping(1, dev)});
  auto r = Req("late", 1);
  r.DeadlineMs = ServerNowMs() + 1500;
  const auto t0 = std::chrono::steady_clock::now();
  auto reply = Call(r);
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(reply.ErrorKind, "result_unknown");
  EXPECT_FALSE(reply.NotSent);
  // An agent that ignored the offset would see a deadline 5 + 1.5 = 6.5 s away and break the upper
  // bound. The lower bound leaves 100 ms for timing noise.
  EXPECT_GE(took, 1400ms);
  EXPECT_LT(took, 5000ms);
  EXPECT_EQ(dev.Requests().size(), 1u);
}

TEST_F(DeviceCallTest, SequentialRequestsShareOneConnection) {
  FakeDevice dev;
  Establish({Mapping(1, dev)});
  // Each call has its reply before the next begins, so the connection is idle again and can be
  // taken from the pool.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(Call(Req("s" + std::to_string(i), 1)).Status, 200);
  auto reqs = dev.Requests();
  ASSERT_EQ(reqs.size(), 5u);
  for (const auto& r : reqs) EXPECT_EQ(r.connection, reqs[0].connection);
}

TEST_F(DeviceCallTest, IdleConnectionIsDroppedAfterItsTime) {
  opts.timings.deviceIdleTimeout = 300ms;
  FakeDevice dev;
  Establish({Mapping(1, dev)});
  EXPECT_EQ(Call(Req("i1", 1)).Status, 200);
  // The moment the device finished its answer is where the idle time is measured from.
  const auto answered = *dev.Requests()[0].ended;
  // Connection numbers start at 1 and the probe may have used the first ones, so the number is
  // read from the request and the list is indexed with used - 1.
  const int used = dev.Requests()[0].connection;
  ASSERT_TRUE(dev.WaitForClosed(used, 10s));
  auto c = dev.Connections()[used - 1];
  // The agent's idle timer has to be what closed it, not the device. The 250 ms below allow some
  // slack under the configured 300 ms.
  EXPECT_FALSE(c.closed_by_device);
  EXPECT_GE(*c.closed - answered, 250ms);
  // The next request opens a new connection.
  EXPECT_EQ(Call(Req("i2", 1)).Status, 200);
  EXPECT_GT(dev.Requests()[1].connection, used);
}

TEST_F(DeviceCallTest, ConnectionTheDeviceClosedIsNotHandedARequest) {
  fake::FakeDevice::Options o;
  // The device hangs up on a connection after 100 ms without a request, while the agent may still
  // hold it as idle.
  o.idle_close = 100ms;
  FakeDevice dev(o);
  Establish({Mapping(1, dev)});
  int last = 0;
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    auto reply = Call(Req("c" + std::to_string(i), 1));
    EXPECT_EQ(reply.Status, 200) << reply.ErrorMessage;
    const int used = dev.Requests().back().connection;
    EXPECT_GT(used, last);  // never the connection the device closed
    last = used;
    // Waits for the hang-up before the next round, so each later request meets a pool whose last
    // connection is already dead.
    ASSERT_TRUE(dev.WaitForClosed(used, 10s));
    EXPECT_TRUE(dev.Connections()[used - 1].closed_by_device);
  }
}

TEST_F(DeviceCallTest, Ipv6DeviceIsCalledInBrackets) {
  fake::FakeDevice::Options o;
  o.ip = "::1";
  // Starting is left to the call below, whose result tells whether the machine has an IPv6
  // loopback; without one the test is skipped, not failed.
  o.start = false;
  FakeDevice dev(o);
  if (!dev.Start()) GTEST_SKIP() << "no IPv6 loopback here";
  Establish({Mapping(1, dev)});
  auto reply = Call(Req("v6", 1));
  EXPECT_EQ(reply.Status, 200) << reply.ErrorMessage;
  ASSERT_EQ(dev.Requests().size(), 1u);
  // The brackets keep the port apart from the colons of the address.
  EXPECT_EQ(dev.Requests()[0].Header("Host"), "[::1]:" + std::to_string(dev.port()));
}

}  // namespace
}  // namespace edge::agent
