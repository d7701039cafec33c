// The event intake: source resolution, the heartbeat filter, picture removal, event ids
// and the frame check as pure functions; then pushes through the listener with every
// answer, body text, Content-Type and log line.
#include "agent/events/intake.h"

#include <re2/re2.h>

#include <chrono>
#include <future>
#include <random>
#include <set>
#include <thread>

#include "agent/events/events_fixture.h"
#include "agent/events/intake.h"
#include "net/http_server.h"
#include "proto/frame.h"

namespace edge::agent {
namespace {

// Checks the intake in two layers. The plain tests call its functions directly on tables and on
// seeded random input, with no agent running. The tests on the EventsTest fixture store a device
// mapping, start a real agent, push over loopback and then read back the answer, the log and the
// queue. In those tests either the fake cloud refuses the connection with 503 or no credentials
// are stored, so events stay queued while they are compared. The stripImages output is first
// pinned by literal text and later serves as the expected value for stored bodies.
proto::Config Mapping(std::vector<proto::DeviceMapping> devices) {
  proto::Config c;
  c.ConfigVersion = 1;
  c.State = "active";
  c.Devices = std::move(devices);
  return c;
}

TEST(ResolveEventSource, AttributesByAddressOrByPath) {
  const proto::Config two = Mapping({{7, "192.168.1.10", 80}, {8, "192.168.1.11", 80}});
  const proto::Config shared = Mapping({{7, "192.168.1.10", 80}, {9, "192.168.1.10", 81}});
  const proto::Config v6 = Mapping({{5, "fd00::5", 80}});
  struct Case {
    // Null stands for an agent that has no configuration yet.
    const proto::Config* config;
    const char* path;
    const char* sender;
    // 0 means the push is refused, which is why an id of 0 in the path is rejected too. The reason
    // is empty exactly when a device was found.
    uint64_t device;
    const char* reason;
  };
  const Case cases[] = {
      {&two, "/edge/isapi/event", "192.168.1.10", 7, ""},
      {&two, "/edge/isapi/event", "192.168.1.11", 8, ""},
      {&two, "/edge/isapi/event", "::ffff:192.168.1.10", 7, ""},
      {&two, "/edge/isapi/event", "192.168.1.12", 0, "source not in device mapping"},
      {&shared, "/edge/isapi/event", "192.168.1.10", 0, "source ip maps to multiple devices"},
      {&shared, "/edge/isapi/event/9", "192.168.1.10", 9, ""},
      {&two, "/edge/isapi/event/8", "192.168.1.10", 0, "source ip does not match device"},
      {&two, "/edge/isapi/event/8", "192.168.1.11", 8, ""},
      {&two, "/edge/isapi/event/008", "192.168.1.11", 8, ""},
      {&two, "/edge/isapi/event/", "192.168.1.10", 0, "bad device id in path"},
      {&two, "/edge/isapi/event/0", "192.168.1.10", 0, "bad device id in path"},
      {&two, "/edge/isapi/event/-1", "192.168.1.10", 0, "bad device id in path"},
      {&two, "/edge/isapi/event/+8", "192.168.1.11", 0, "bad device id in path"},
      {&two, "/edge/isapi/event/8/x", "192.168.1.11", 0, "bad device id in path"},
      {&two, "/edge/isapi/event/18446744073709551616", "192.168.1.11", 0, "bad device id in path"},
      {&two, "/edge/isapi/event/99", "192.168.1.10", 0, "device not in mapping"},
      {&two, "/edge/isapi/event/99", "10.9.9.9", 0, "device not in mapping"},
      {&v6, "/edge/isapi/event", "fd00:0:0::5", 5, ""},
      {nullptr, "/edge/isapi/event", "192.168.1.10", 0, "no device mapping"},
      {nullptr, "/edge/isapi/event/7", "192.168.1.10", 0, "no device mapping"},
  };
  for (const Case& c : cases) {
    EventSource s = resolveEventSource(c.config, c.path, c.sender);
    EXPECT_EQ(s.deviceID, c.device) << c.path << " from " << c.sender;
    EXPECT_EQ(s.reason, c.reason) << c.path << " from " << c.sender;
  }
}

TEST(HeartbeatFilter, MatchesHeartbeatsInAnyCaseAndSpacingOnly) {
  // Pins the length of the pattern, so an edit that adds or drops a character has to be made here
  // as well.
  EXPECT_EQ(kHeartbeatPattern.size(), 74u);
  EXPECT_TRUE(re2::RE2(re2::StringPiece(kHeartbeatPattern.data(), kHeartbeatPattern.size())).ok());
  // The word has to be the whole value of eventType. "heartBeatX" is an ordinary event, and so is
  // a body that carries the word under another key or element; taking either for a heartbeat would
  // drop a real event without a trace in the queue.
  const std::pair<std::string, bool> cases[] = {
      {fake::JsonHeartbeat(), true},
      {fake::JsonHeartbeat(" \t\r\n ", "HEARTBEAT"), true},
      {fake::JsonHeartbeat("", "heartbeat"), true},
      {"{\"EVENTTYPE\" :\"HeartBeat\"}", true},
      {fake::XmlHeartbeat(), true},
      {"<EventType>\n  HEARTBEAT \n</EventType>", true},
      {"binary\xff\xd8 before " + fake::XmlHeartbeat() + " \x00\x01 after", true},
      {fake::JsonHeartbeat("", "heartBeatX"), false},
      {"{\"eventType\":\"AccessControllerEvent\",\"note\":\"heartBeat\"}", false},
      {"{\"eventDescription\":\"heartBeat\"}", false},
      {"<eventDescription>heartBeat</eventDescription>", false},
      {fake::JsonEvent(1), false},
  };
  for (const auto& [body, want] : cases) EXPECT_EQ(isHeartbeat(body), want) << body;
}

// The filter runs only where its name stands; that must give the answer of a search of
// the whole body, wherever the name falls (first byte, last bytes, across the eight-byte
// steps), among bodies dense with the letters the search looks for.
TEST(HeartbeatFilter, AgreesWithASearchOfTheWholeBody) {
  // Latin-1 makes each byte one character. In RE2's default UTF-8 mode, bytes such as \xff in the
  // bodies below would not be read as single characters, and the reference answer could differ for
  // that reason alone.
  const re2::RE2 whole(re2::StringPiece(kHeartbeatPattern.data(), kHeartbeatPattern.size()), [] {
    re2::RE2::Options o;
    o.set_encoding(re2::RE2::Options::EncodingLatin1);
    return o;
  }());
  // Full matches stand beside near misses: a lost opening quote, a name one letter short, a space
  // inside the word. No expected result is listed, because the whole-body search decides each
  // round.
  const std::string fragments[] = {
      "\"eventType\":\"heartBeat\"",
      "\"EventTYPE\" : \"HEARTbeat\"",
      "<eventtype> heartbeat </EVENTTYPE>",
      "<eventType>heartBeat</eventType>",
      "\"eventType\":\"heartBeatX\"",
      "eventType\":\"heartBeat\"",
      "\"eventTyp\":\"heartBeat\"",
      "<eventType>heart Beat</eventType>",
      "vVvVv",
      "eventtype",
      "\"\"eventType\":\"heartBeat\"",
  };
  // The fixed seed gives the same bodies on each run, so the round number in a failure message is
  // enough to reproduce it.
  std::mt19937 rng(16);
  for (int round = 0; round < 4000; ++round) {
    // Lengths run from 0 to 63, which includes the empty body and bodies shorter than one
    // eight-byte step.
    std::string body(rng() % 64, '\0');
    // The literal has eleven bytes, the last one an explicit NUL, so the index runs from 0 to 10.
    for (char& c : body) c = "vVeE\"<:x \xff\x00"[rng() % 11];
    const int pieces = static_cast<int>(rng() % 3);
    for (int k = 0; k < pieces; ++k) {
      const std::string& f = fragments[rng() % std::size(fragments)];
      // The + 1 allows an insert at the very end and avoids a modulo by zero on an empty body. A
      // second fragment can land inside the first and break it up, which yields further near
      // misses.
      body.insert(rng() % (body.size() + 1), f);
    }
    const bool want = re2::RE2::PartialMatch(re2::StringPiece(body.data(), body.size()), whole);
    ASSERT_EQ(isHeartbeat(body), want) << "round " << round << ": " << body;
  }
  // A heartbeat behind megabytes of picture bytes, and one cut off by the body's end.
  std::string big = fake::FakeJpeg(4 << 20, 3);
  EXPECT_FALSE(isHeartbeat(big));
  big += "{\"eventType\":\"heartBeat\"}";
  EXPECT_TRUE(isHeartbeat(big));
  // The last two bytes are the quote and the brace. What is left ends in heartBeat with nothing to
  // close the value, so it must not count as a match.
  big.resize(big.size() - 2);  // the closing quote is gone
  EXPECT_FALSE(isHeartbeat(big));
  EXPECT_TRUE(isHeartbeat(fake::XmlHeartbeat() + fake::FakeJpeg(1 << 20, 4)));
}

TEST(IntakeStripImages, RemovesPicturePartsOnly) {
  const std::string boundary = "b-1";
  auto part = [&](std::string headers, std::string content) {
    return "--" + boundary + "\r\n" + headers + "\r\n" + content + "\r\n";
  };
  const std::string ct = "multipart/form-data; boundary=" + boundary;
  const std::string body =
      "preamble\r\n" + part("Content-Type: application/json\r\n", "{\"a\":1}") +
      part("Content-Type: image/jpeg\r\n", fake::FakeJpeg(100)) +
      part("Content-Type: Image/PNG\r\n", "png") +
      part("Content-Type: application/octet-stream\r\n", "raw") +
      part("Content-Type: application/octet-stream; x=y\r\n", "kept") +
      part("X-Note: no type\r\n", "untyped") + "--" + boundary + "--\r\nepilogue";
  // Image types are matched in any case, so Image/PNG goes as well. A bare
  // application/octet-stream counts as a picture, while the same type with a parameter is kept,
  // and so is a part without a type.
  auto out = stripImages(ct, body);
  ASSERT_TRUE(out);
  // The preamble and the epilogue are dropped too, since the body is written anew from the parts
  // that are kept. The first delimiter has no line break before it; each later one begins with the
  // CRLF that ends the content above it.
  EXPECT_EQ(*out,
            "--b-1\r\nContent-Type: application/json\r\n\r\n{\"a\":1}"
            "\r\n--b-1\r\nContent-Type: application/octet-stream; x=y\r\n\r\nkept"
            "\r\n--b-1\r\nX-Note: no type\r\n\r\nuntyped"
            "\r\n--b-1--\r\n");
  // The result is a well-formed body of the same boundary: stripping it again changes
  // nothing.
  EXPECT_EQ(stripImages(ct, *out), *out);

  // With no part left to write, the closing delimiter stands alone, still preceded by its CRLF.
  auto onlyPictures =
      stripImages(ct, part("Content-Type: image/jpeg\r\n", "x") + "--" + boundary + "--\r\n");
  ASSERT_TRUE(onlyPictures);
  EXPECT_EQ(*onlyPictures, "\r\n--b-1--\r\n");
}

// An empty result tells the caller that there is no smaller version of the body, which is
// different from a body that was read and held no pictures: that one comes back rewritten.
TEST(IntakeStripImages, NeverTouchesABodyItCannotReadWhole) {
  const auto ev = fake::MultipartEvent("{}", {fake::FakeJpeg(64)}, "bnd");
  struct Case {
    const char* name;
    std::string contentType;
    std::string body;
  };
  // The 71-character boundary is one longer than MIME allows. The truncated case matters most: the
  // parts before the cut could still be read, but returning them would pass off half an event as a
  // whole one.
  const std::vector<Case> cases = {
      {"not multipart", "application/json", "{\"a\":1}"},
      {"no boundary", "multipart/mixed", ev.body},
      {"empty boundary", "multipart/mixed; boundary=\"\"", ev.body},
      {"boundary the writer refuses", "multipart/mixed; boundary=\"" + std::string(71, 'x') + "\"",
       ev.body},
      {"body ignores its boundary", "multipart/mixed; boundary=other", ev.body},
      {"truncated body", ev.content_type, ev.body.substr(0, ev.body.size() - 10)},
      {"unparsable content type", "multipart/mixed; boundary", ev.body},
      {"no content type", "", ev.body},
  };
  for (const Case& c : cases) EXPECT_FALSE(stripImages(c.contentType, c.body)) << c.name;
  // Quoted-printable parts are written decoded.
  const std::string qp =
      "--q\r\nContent-Type: text/plain\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n"
      "a=3Db=\r\nc\r\n--q--\r\n";
  // "a=3Db=" followed by a line break and "c" decodes to "a=bc": =3D is an equals sign and the
  // trailing = joins the lines. The transfer encoding header has to go with it, or a reader would
  // decode the text a second time.
  EXPECT_EQ(stripImages("multipart/mixed; boundary=q", qp),
            "--q\r\nContent-Type: text/plain\r\n\r\na=bc\r\n--q--\r\n");
}

TEST(NewEventID, IsClockHexAndRandomHex) {
  // This value has 16 hex digits and must appear unchanged at the front of the id. With the dash
  // and 12 random digits that makes 16 + 1 + 12 = 29 characters.
  const SystemTime t = SystemTime{} + std::chrono::nanoseconds(0x18f2c3d4e5f60718);
  const std::string id = newEventID(t);
  EXPECT_EQ(id.size(), 29u);
  EXPECT_TRUE(re2::RE2::FullMatch(id, "18f2c3d4e5f60718-[0-9a-f]{12}")) << id;
  EXPECT_EQ(newEventID(RealNow()).size(), 29u);
  // The same nanosecond, many times: the random part keeps them apart.
  std::set<std::string> ids;
  // Twelve hex digits are 48 bits, about 2.8e14 values. Ten thousand ids form some 50 million
  // pairs, so with evenly spread digits a chance collision comes about once in 5.6 million runs.
  for (int i = 0; i < 10000; ++i) ids.insert(newEventID(t));
  EXPECT_EQ(ids.size(), 10000u);
}

TEST(FitsFrame, AgreesWithTheEncodedFrameAtTheLimit) {
  proto::Event ev;
  ev.EventID = newEventID(RealNow());
  ev.DeviceID = 7;
  ev.ConfigVersion = 3;
  ev.ReceivedAt = 1766400000000;
  ev.SourceIP = "fd00::5";
  // The quotes take more room once escaped, so a frame check that added up raw string lengths
  // would come out too low here.
  ev.ContentType = "multipart/form-data; boundary=\"<&>\"";  // escaped in JSON
  // Measured while the body is still empty, so what remains of the limit is room for base64, four
  // characters for each three bytes begun.
  const size_t head = proto::Encode(proto::kTypeEvent, ev).value().size();
  // Largest body (a multiple of 3, so base64 has no padding) that still fits.
  size_t n = (kEventFrameLimit - head) / 4 * 3;
  // Dividing before multiplying counts whole base64 groups. If 10 characters were left, n would be
  // 10 / 4 * 3 = 6 bytes, which encode to 8, while 7 bytes need 12 and no longer fit. The sizes n
  // - 1 and n fill the same groups; n + 1 to n + 3 all take one group more.
  for (size_t size : {n - 1, n, n + 1, n + 2, n + 3}) {
    ev.Body = Bytes(std::string(size, 'x'));
    const size_t encoded = proto::Encode(proto::kTypeEvent, ev).value().size();
    EXPECT_EQ(fitsFrame(ev), encoded <= kEventFrameLimit) << size << " encodes to " << encoded;
  }
  // The loop proves agreement only. These two checks prove that the sizes tried really lie on both
  // sides of the limit.
  ev.Body = Bytes(std::string(n, 'x'));
  EXPECT_TRUE(fitsFrame(ev));
  ev.Body = Bytes(std::string(n + 1, 'x'));
  EXPECT_FALSE(fitsFrame(ev));
}

// ---- through the listener ---------------------------------------------------------

struct Answer {
  int status;
  // Compared exactly, including the newline that ends each refusal text.
  std::string body;
};

void ExpectAnswer(const fake::PushReply& r, Answer want, const std::string& what) {
  // Returns from this helper alone: after a failed push the calling test goes on with its next
  // step.
  ASSERT_TRUE(r.ok) << what << ": " << r.error;
  EXPECT_EQ(r.status, want.status) << what;
  EXPECT_EQ(r.body, want.body) << what;
  if (want.status != 200) {
    EXPECT_EQ(r.content_type, "text/plain; charset=utf-8") << what;
  } else {
    EXPECT_EQ(r.content_type, "") << what;
  }
}

TEST_F(EventsTest, AnswersEveryOutcomeAsTheDeviceExpects) {
  // The steps below share one agent and one queue, so their order matters: each expected count
  // rests on what the pushes before it left behind.
  SaveCreds("t1");
  InstallConfig();
  cloud.SetUpgradePolicy([](const fake::UpgradeAttempt&) {
    return fake::UpgradeDecision::Refuse(503);  // no uploads: the queue keeps what comes
  });
  StartListening();
  auto dev = Device();

  ExpectAnswer(dev->Push("/other", "x"), {404, "404 page not found\n"}, "/other");
  ExpectAnswer(dev->Push("/edge/isapi/events", "x"), {404, "404 page not found\n"}, "events");
  ExpectAnswer(dev->Push("/edge/isapi/event/99", "x"), {403, "unknown device\n"}, "99");
  EXPECT_TRUE(
      log.waitFor("[事件] 拒收:来源 127.0.0.1 路径 /edge/isapi/event/99:device not in mapping"));
  // A decoded path cannot forge a log line.
  ExpectAnswer(dev->Push("/edge/isapi/event/%0A2026", "x"), {403, "unknown device\n"}, "%0A");
  // The %0A in the request is decoded to a line feed, and the log writes it as the four characters
  // \x0a, so the entry stays on one line.
  EXPECT_TRUE(log.waitFor("路径 /edge/isapi/event/\\x0a2026:bad device id in path"));

  ExpectAnswer(dev->Push("/edge/isapi/event", fake::JsonHeartbeat(" ", "HEARTBEAT")), {200, ""},
               "json heartbeat");
  ExpectAnswer(dev->Push("/edge/isapi/event/7", fake::XmlHeartbeat()), {200, ""}, "xml heartbeat");
  EXPECT_EQ(QueueCount(), 0) << "heartbeats are not queued";

  // Any method reaches the intake; the event is stored as it will be uploaded.
  fake::PushOptions put;
  put.method = "PUT";
  put.content_type = "application/json; charset=utf-8";
  // This reading and the one taken after the answer bracket the receipt time. Both are cut to
  // milliseconds like the stored value, so the bounds hold even within one millisecond.
  const SystemTime before = RealNow();
  ExpectAnswer(dev->Push("/edge/isapi/event?x=1", fake::JsonEvent(1), put), {200, ""}, "event");
  auto q = Queued();
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(q[0].AgentKey, "agent-1");
  const proto::Event& ev = q[0].Event;
  EXPECT_TRUE(re2::RE2::FullMatch(ev.EventID, "[0-9a-f]{16}-[0-9a-f]{12}")) << ev.EventID;
  EXPECT_EQ(ev.DeviceID, 7u);
  EXPECT_EQ(ev.ConfigVersion, 3);
  EXPECT_GE(ev.ReceivedAt, UnixMillis(before));
  EXPECT_LE(ev.ReceivedAt, UnixMillis(RealNow()));
  EXPECT_EQ(ev.SourceIP, "127.0.0.1");
  EXPECT_EQ(ev.ContentType, "application/json; charset=utf-8");
  EXPECT_EQ(std::string(ev.Body), fake::JsonEvent(1));
  EXPECT_EQ(dev->connections(), 1) << "every answer so far kept the connection open";

  // Exactly 16 MiB passes the read limit (and then cannot fit one frame); one byte more
  // is refused before anything else, by length or counted in a chunked body.
  ExpectAnswer(dev->Push("/edge/isapi/event", std::string(kEventBodyLimit, 'a')),
               {413, "event too large\n"}, "16 MiB");
  // Base64 turns 16,777,216 bytes into 22,369,624 characters, and this body has no picture part
  // that could be removed.
  EXPECT_TRUE(log.waitFor("[事件] 拒收:设备 7 的事件编码后超过单帧上限"));
  // Taken after the wait above, so the line for the previous push is already counted and cannot
  // look like one caused by the next two.
  const size_t linesBefore = log.matching("[事件]").size();
  ExpectAnswer(dev->Push("/edge/isapi/event", std::string(kEventBodyLimit + 1, 'a')),
               {413, "body too large\n"}, "16 MiB + 1");
  fake::PushOptions chunked;
  chunked.chunked = true;
  ExpectAnswer(dev->Push("/edge/isapi/event", std::string(kEventBodyLimit + 1, 'a'), chunked),
               {413, "body too large\n"}, "16 MiB + 1 chunked");
  EXPECT_EQ(log.matching("[事件]").size(), linesBefore) << "a body that is too large is not logged";

  // Over the frame limit with a picture: queued without it.
  const std::string json = fake::JsonEvent(2);
  // A picture of 7,340,032 bytes stays below the 16 MiB read limit but becomes 9,786,712
  // characters in base64, so the push gets past the reader and fails at the frame check.
  auto big = fake::MultipartEvent(json, {fake::FakeJpeg(7u << 20)});
  fake::PushOptions mp;
  mp.content_type = big.content_type;
  ExpectAnswer(dev->Push("/edge/isapi/event", big.body, mp), {200, ""}, "big multipart");
  EXPECT_TRUE(log.waitFor("[事件] 设备 7 的事件超过单帧上限,去掉图片后入队"));
  q = Queued();
  ASSERT_EQ(q.size(), 2u);
  EXPECT_EQ(std::string(q[1].Event.Body), *stripImages(big.content_type, big.body));
  EXPECT_NE(std::string(q[1].Event.Body).find(json), std::string::npos);
  // The type is kept as sent because the stripped body still uses the same boundary.
  EXPECT_EQ(q[1].Event.ContentType, big.content_type);
  // The description alone is too large: refused.
  auto huge = fake::MultipartEvent(fake::JsonEvent(3, 7u << 20), {fake::FakeJpeg(1000)});
  // Removing the small picture leaves a description of 7 MiB, so the size has to be checked again
  // after stripping.
  mp.content_type = huge.content_type;
  ExpectAnswer(dev->Push("/edge/isapi/event", huge.body, mp), {413, "event too large\n"},
               "huge description");
  // A plain body over the frame limit cannot be made smaller.
  ExpectAnswer(dev->Push("/edge/isapi/event", fake::JsonEvent(4, 7u << 20)),
               {413, "event too large\n"}, "plain over frame limit");
  // Still the plain event and the stripped one: a push refused for its size leaves nothing in the
  // queue.
  EXPECT_EQ(QueueCount(), 2);
}

TEST_F(EventsTest, ABodyThatCannotBeReadInTimeIsRefusedAsTooLarge) {
  SaveCreds("t1");
  InstallConfig();
  // At one byte every 50 ms, about ten bytes get through before this runs out.
  opts.timings.listenRequestTimeout = 500ms;
  cloud.SetUpgradePolicy(
      [](const fake::UpgradeAttempt&) { return fake::UpgradeDecision::Refuse(503); });
  StartListening();
  fake::PushOptions slow;
  slow.trickle_bytes = 1;
  slow.trickle_pause = 50ms;
  const size_t eventLines = log.matching("[事件]").size();
  auto r = Device()->Push("/edge/isapi/event", fake::JsonEvent(1), slow);
  ExpectAnswer(r, {413, "body too large\n"}, "trickled");
  // The rest of the body was never read. On a connection kept open, those bytes would be taken for
  // the start of the next request.
  EXPECT_EQ(r.connection, "close");
  EXPECT_EQ(QueueCount(), 0);
  EXPECT_EQ(log.matching("[事件]").size(), eventLines);
}

TEST_F(EventsTest, ByteBudgetRemovesPicturesWithoutRefusing) {
  SaveCreds("t1");
  InstallConfig();
  // 1 MB means 1,048,576 bytes here. The check looks at what is queued already, not at the sum
  // with the new event: the filler of about 800,000 bytes arrives at roughly 300,000 and is taken
  // unchanged, and the third push is the first to find the queue above the budget.
  cfg.EventQueueMaxMB = 1;
  cloud.SetUpgradePolicy(
      [](const fake::UpgradeAttempt&) { return fake::UpgradeDecision::Refuse(503); });
  StartListening();
  auto dev = Device();
  auto ev = fake::MultipartEvent(fake::JsonEvent(1), {fake::FakeJpeg(300000)});
  fake::PushOptions mp;
  mp.content_type = ev.content_type;
  // Below the budget: queued unchanged (it brings the queue over 1 MiB).
  ExpectAnswer(dev->Push("/edge/isapi/event", ev.body, mp), {200, ""}, "below");
  ExpectAnswer(dev->Push("/edge/isapi/event", fake::JsonEvent(2, 800000)), {200, ""}, "filler");
  EXPECT_TRUE(log.matching("去掉图片").empty());
  // At or above it: the picture goes.
  ExpectAnswer(dev->Push("/edge/isapi/event", ev.body, mp), {200, ""}, "above");
  EXPECT_TRUE(log.waitFor("[事件] 队列超过 1 MB,本条去掉图片后入队"));
  // Above it, a body without pictures is queued as it is, without a line.
  ExpectAnswer(dev->Push("/edge/isapi/event", fake::JsonEvent(3)), {200, ""}, "plain");
  auto q = Queued();
  ASSERT_EQ(q.size(), 4u);
  EXPECT_EQ(std::string(q[0].Event.Body), ev.body);
  EXPECT_EQ(std::string(q[2].Event.Body), *stripImages(ev.content_type, ev.body));
  EXPECT_EQ(std::string(q[3].Event.Body), fake::JsonEvent(3));
  // The plain event also came in above the budget, but nothing was removed from it, so the
  // stripped event's line stays the only one.
  EXPECT_EQ(log.matching("去掉图片").size(), 1u);
}

TEST_F(EventsTest, FullQueueAndFailedStoreAreRefusedWith503) {
  SaveCreds("t1");
  InstallConfig();
  cfg.EventQueueMaxCount = 2;
  cloud.SetUpgradePolicy(
      [](const fake::UpgradeAttempt&) { return fake::UpgradeDecision::Refuse(503); });
  StartListening();
  auto dev = Device();
  ExpectAnswer(dev->Push("/edge/isapi/event", fake::JsonEvent(1)), {200, ""}, "1");
  ExpectAnswer(dev->Push("/edge/isapi/event", fake::JsonEvent(2)), {200, ""}, "2");
  ExpectAnswer(dev->Push("/edge/isapi/event", fake::JsonEvent(3)), {503, "queue full\n"}, "3");
  EXPECT_TRUE(log.waitFor("[事件] 队列已满(2 条),拒收,设备会重推"));
  EXPECT_EQ(QueueCount(), 2);
  // The figures grew by the bodies of the two queued events only.
  {
    // The agent's own threads use these figures under the same mutex. The braces release it before
    // the next push, which could otherwise stall.
    std::lock_guard l(agent().mu);
    EXPECT_EQ(agent().queueCount, 2);
    EXPECT_EQ(agent().queueBytes,
              static_cast<int64_t>(fake::JsonEvent(1).size() + fake::JsonEvent(2).size()));
  }
  // Closes the store under the running agent. The queue is still at its limit of 2, yet the answer
  // becomes "store failed", so the closed store is noticed before the limit is.
  ASSERT_TRUE(st().Close());
  ExpectAnswer(dev->Push("/edge/isapi/event", fake::JsonEvent(4)), {503, "store failed\n"}, "4");
  EXPECT_TRUE(log.waitFor("[事件] 入队失败: store: closed"));
}

TEST_F(EventsTest, PushesMarkTheDeviceOnlineAndRefusalsDoNot) {
  SaveCreds("t1");
  InstallConfig("active", {{7, "127.0.0.1", 80}, {8, "127.0.0.2", 80}});
  cloud.SetUpgradePolicy(
      [](const fake::UpgradeAttempt&) { return fake::UpgradeDecision::Refuse(503); });
  StartListening();
  // The prober's first pass finds nothing listening on either address; wait for it so
  // that only the pushes change the statuses from here on.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    {
      // Held for the look at the map only and released before the sleep, so the prober can get in
      // to write its results.
      std::lock_guard l(agent().mu);
      if (agent().statuses.contains(7) && agent().statuses.contains(8)) break;
    }
    ASSERT_LT(std::chrono::steady_clock::now(), until) << "no probe pass";
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  auto dev7 = Device();
  ExpectAnswer(dev7->Push("/edge/isapi/event/8", fake::JsonEvent(1)), {403, "unknown device\n"},
               "7 claims 8");
  EXPECT_TRUE(log.waitFor("source ip does not match device"));
  // A heartbeat is never queued but still proves that the device is alive, so it has to mark
  // device 7 online.
  ExpectAnswer(dev7->Push("/edge/isapi/event", fake::JsonHeartbeat()), {200, ""}, "heartbeat");
  // No wait stands between the answer and this read, so the online mark must be set before the 200
  // goes out.
  std::lock_guard l(agent().mu);
  EXPECT_TRUE(agent().statuses[7].Online);
  EXPECT_FALSE(agent().statuses[8].Online);
}

TEST_F(EventsTest, EventsBeforeEnrollmentAreQueuedWithoutAgentKey) {
  // No credentials are saved, so the agent has no key to put on the event.
  InstallConfig();
  StartListening();
  auto dev = Device();
  ExpectAnswer(dev->Push("/edge/isapi/event", fake::JsonEvent(1)), {200, ""}, "1");
  auto q = Queued();
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(q[0].AgentKey, "");
  // An event with an empty key counts as an orphan for agent-1, so it can still be found once the
  // agent has a key.
  EXPECT_EQ(st().OrphanEvents("agent-1").value(), 1);
}

TEST_F(EventsTest, ManyDevicesPushAtOnce) {
  SaveCreds("t1");
  std::vector<proto::DeviceMapping> devices;
  for (int i = 1; i <= 8; ++i) {
    devices.push_back({static_cast<uint64_t>(i), "127.0.0." + std::to_string(i), 80});
  }
  InstallConfig("active", devices);
  cloud.SetUpgradePolicy(
      [](const fake::UpgradeAttempt&) { return fake::UpgradeDecision::Refuse(503); });
  StartListening();
  constexpr int kEach = 12;
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int d = 1; d <= 8; ++d) {
    // d is captured by value because the loop changes it while the threads run. The rest is shared
    // by reference and outlives them thanks to the joins below.
    threads.emplace_back([&, d] {
      fake::FakePusher dev("127.0.0.1", port_, "127.0.0." + std::to_string(d));
      auto pic = fake::MultipartEvent(fake::JsonEvent(d), {fake::FakeJpeg(20000, d)});
      fake::PushOptions o;
      o.content_type = pic.content_type;
      for (int i = 0; i < kEach; ++i) {
        if (dev.Push("/edge/isapi/event", pic.body, o).status == 200) ++ok;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 8 * kEach);
  auto q = Queued();
  ASSERT_EQ(q.size(), static_cast<size_t>(8 * kEach));
  std::set<std::string> ids;
  for (const auto& e : q) {
    ids.insert(e.Event.EventID);
    // Recomputes the address from the device id, so an event credited to the wrong one of the
    // eight simultaneous connections would show up here.
    EXPECT_EQ(e.Event.SourceIP, "127.0.0." + std::to_string(e.Event.DeviceID));
  }
  EXPECT_EQ(ids.size(), q.size());
  EXPECT_TRUE(st().Verify());
}

// A push waits for its bytes of the intake budget before its body is read, so the bytes
// of the pushes in progress at once stay bounded; it goes on as soon as enough are given
// back, to the byte.
TEST_F(EventsTest, PushesWaitForTheirBytesOfTheIntakeBudget) {
  InstallConfig();
  StartListening();
  ByteBudget& budget = agent().intakeBudget;
  ASSERT_EQ(budget.Capacity(), kIntakeBytes);
  // A small push holds kIntakeMinBytes: one byte short of that is left.
  auto held = budget.TryAcquire(budget.Capacity() - kIntakeMinBytes + 1);
  // What is left is kIntakeMinBytes - 1, so the push below has to queue for its bytes.
  ASSERT_TRUE(held.has_value());

  auto dev = Device();
  // Runs on a thread of its own because Push does not return until the answer is in, and that
  // depends on bytes this thread still holds.
  auto reply = std::async(std::launch::async,
                          [&] { return dev->Push("/edge/isapi/event", fake::JsonEvent(1)); });
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (budget.Waiting() == 0) {
    ASSERT_LT(std::chrono::steady_clock::now(), until) << "the push never asked for its bytes";
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(QueueCount(), 0);
  // Gives back a single byte, which brings the free amount to exactly kIntakeMinBytes. A push that
  // asked for more would go on waiting and miss the deadline below.
  held->Shrink(held->bytes() - 1);
  ASSERT_EQ(reply.wait_for(10s), std::future_status::ready);
  ExpectAnswer(reply.get(), {200, ""}, "after one byte was given back");
  EXPECT_EQ(QueueCount(), 1);
  held.reset();
  // The full capacity is free again, so the finished push has kept none of its bytes.
  EXPECT_EQ(budget.Available(), kIntakeBytes);
}

}  // namespace
}  // namespace edge::agent
