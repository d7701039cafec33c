// Frames: exact bytes of what the agent writes, decoding rules, reading records.
#include "proto/frame.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "base/json.h"
#include "proto/messages.h"

namespace edge::proto {
namespace {

// The exact comparison also fixes the member order. queued_events is written even at 0, while an
// empty device list and a false suspended flag leave no member behind.
TEST(Encode, HeartbeatWithoutDevicesWritesOnlyRequiredMembers) {
  Heartbeat hb;
  hb.Seq = 1;
  hb.ConfigVersion = 3;
  auto frame = Encode(kTypeHeartbeat, hb);
  ASSERT_TRUE(frame) << frame.error().message();
  EXPECT_EQ(*frame,
            R"({"type":"heartbeat","data":{"seq":1,"config_version":3,"queued_events":0}})");
}

// config_version was never set and still appears as 0. Within a device the error is optional:
// device 7 has none and the member is left out, device 8 shows it.
TEST(Encode, HeartbeatWithDevicesAndSuspension) {
  Heartbeat hb;
  hb.Seq = 2;
  hb.Devices = {{7, true, 1700000000000, ""}, {8, false, 5, "dial tcp: refused"}};
  hb.QueuedEvents = 4;
  hb.Suspended = true;
  auto frame = Encode(kTypeHeartbeat, hb);
  ASSERT_TRUE(frame);
  EXPECT_EQ(*frame, R"({"type":"heartbeat","data":{"seq":2,"config_version":0,"devices":[)"
                    R"({"device_id":7,"online":true,"checked_at":1700000000000},)"
                    R"({"device_id":8,"online":false,"checked_at":5,"error":"dial tcp: refused"}],)"
                    R"("queued_events":4,"suspended":true}})");
}

// Status, header and body stay at their defaults here and must vanish from the frame, so the
// receiver does not see a status of 0 as a device's answer.
TEST(Encode, RefusalCarriesNoStatusHeaderOrBody) {
  HTTPResponse r;
  r.RequestID = "r-1";
  r.SessionID = "s-1";
  r.ErrorKind = kErrorAuthFailed;
  r.NotSent = true;
  r.ErrorMessage = "method/path not allowed";
  auto frame = Encode(kTypeHTTPResponse, r);
  ASSERT_TRUE(frame);
  EXPECT_EQ(*frame, R"({"type":"http_response","data":{"request_id":"r-1","session_id":"s-1",)"
                    R"("error_kind":"auth_failed","not_sent":true,)"
                    R"("error_message":"method/path not allowed"}})");
}

TEST(Encode, DeviceAnswerWithHeadersBodyAndEscapes) {
  HTTPResponse r;
  r.RequestID = "a<b>&c";
  r.SessionID = "s";
  r.Status = 200;
  r.Header = {{"X-B", {"2"}}, {"Content-Type", {"text/xml", "x"}}};
  // The length is explicit because the first byte is NUL, which would otherwise end the string at
  // once. The 7 bytes become three base64 groups, the last holding one byte and therefore ending
  // in two padding signs.
  r.Body = Bytes(std::string("\x00\xff<ok/>", 7));
  auto frame = Encode(kTypeHTTPResponse, r);
  ASSERT_TRUE(frame);
  EXPECT_EQ(*frame,
            R"({"type":"http_response","data":{"request_id":"a\u003cb\u003e\u0026c",)"
            R"("session_id":"s","status":200,)"
            R"("header":{"Content-Type":["text/xml","x"],"X-B":["2"]},"body":"AP88b2svPg=="}})");
}

// An empty, absent or null type all count as missing, and so does a frame that is null as a whole.
// Callers can recognise the case by the error's identity as well as by its text.
TEST(Decode, MissingOrEmptyTypeIsRejected) {
  for (std::string_view frame :
       {R"({"type":"","data":{}})", R"({"data":{}})", R"({"type":null,"data":{}})", R"({})",
        R"(null)", R"( { "Type" : "" } )"}) {
    auto env = Decode(frame);
    ASSERT_FALSE(env) << frame;
    EXPECT_TRUE(Is(env.error(), ErrMissingFrameType)) << frame;
    EXPECT_EQ(env.error().message(), "edgeproto: missing frame type");
  }
}

TEST(Decode, MalformedFramesFailWithTheParserError) {
  // Most rows are broken JSON, including damage inside members the envelope does not know. The
  // last four are valid JSON of the wrong shape: a type that is no string, or a frame that is no
  // object.
  for (std::string_view frame : {
           "",
           "heartbeat",
           "{",
           R"({"type":"a","data":{})",
           R"({"type":"a","data":{}} x)",
           R"({"type":"a","data":{}}{})",
           R"({"type":"a","data":{"seq":}})",
           R"({"type":"a","data":{"seq":1,}})",
           R"({"type":"a","data":"unterminated})",
           R"({"type":"a","junk":[1,}})",
           R"({"type":"a","junk":tru})",
           R"({"type":"a" "data":{}})",
           R"({"type":"a",})",
           R"({"type":"a\x"})",
           "{\"type\":\"a\nb\"}",
           R"({"type":1,"data":{}})",
           R"({"type":["x"]})",
           R"([{"type":"a"}])",
           R"("heartbeat")",
       }) {
    auto env = Decode(frame);
    ASSERT_FALSE(env) << frame;
    // A broken frame must stay distinguishable from a well-formed one that lacks its type.
    EXPECT_FALSE(Is(env.error(), ErrMissingFrameType)) << frame;
    EXPECT_FALSE(env.error().message().empty()) << frame;
  }
}

// Whatever path Decode takes, it reads an envelope exactly as the JSON reader would.
TEST(Decode, AgreesWithTheRecordReader) {
  // The rows cover what a hand-written splitter could get wrong: spaces, escaped or differently
  // cased names, braces inside strings, members in either order, repeated members and invalid
  // UTF-8. For a repeated member the test does not say which one counts, only that both readers
  // choose the same.
  for (std::string_view frame : {
           R"({"type":"config","data":{"config_version":5}})",
           R"(  {"type" : "config" ,"data" : { "config_version" : 5 } }  )",
           R"({"typ\u0065":"config","d\u0061ta":{"config_version":5}})",
           R"({"TYPE":"config","Data":{"config_version":5},"extra":[1,{"a":"}"}]})",
           R"({"type":"conf\u0069g","data":{"config_version":5}})",
           R"({"data":{"config_version":5},"type":"config"})",
           R"({"type":"a","Type":"config","data":{"config_version":5}})",
           R"({"type":"config","data":{"config_version":1},"DATA":{"config_version":5}})",
           R"({"type":"\u00e9t\u00e9","data":{"a":"\"}\\"}})",
           R"({"type":"config","data":[1,2]})",
           R"({"type":"config","data":"x"})",
           R"({"type":"config","data":7})",
           "{\"type\":\"config\",\"data\":{\"state\":\"a\xff\xfe\",\"config_version\":5}}",
           "{\"type\":\"c\xc3\",\"data\":{}}",
       }) {
    auto env = Decode(frame);
    ASSERT_TRUE(env) << frame << ": " << env.error().message();
    Envelope want;
    ASSERT_TRUE(json::Unmarshal(frame, want)) << frame;
    EXPECT_EQ(env->Type, want.Type) << frame;
    // Data is compared as parsed values, so a difference in spacing alone would not fail the test.
    auto got_data = json::Parse(env->Data.text);
    auto want_data = json::Parse(want.Data.text);
    ASSERT_TRUE(got_data && want_data) << frame;
    EXPECT_EQ(*got_data, *want_data) << frame;
  }
}

// Decode splits ordinary frames itself; on any frame at all it must agree with reading
// the whole text as an envelope record: same failure (and message), or same type and data.
TEST(Decode, MutatedFramesAgreeWithTheRecordReader) {
  // The seeds put brackets, escaped quotes and a backslash inside strings, where a scanner that
  // loses track of the string would stop too early.
  const std::string seeds[] = {
      R"({"type":"config","data":{"config_version":5,"devices":[{"ip":"a]}\"","port":1}]}})",
      R"({"data":[1,{"x":"\\"}],"type":"heartbeat_ack","more":null})",
      R"( {"type" : "close" , "data" : {"reason":"revoked"} } )",
  };
  // Mostly syntax characters, so that a random edit tends to hit the structure of the frame and
  // not just its text.
  const std::string alphabet = R"({}[]":,\ aeltu01.-)";
  // With a fixed seed and the raw generator output, every run builds the same mutants, and a
  // failure can be repeated.
  std::mt19937 rng(12345);
  int checked = 0;
  for (const auto& seed : seeds) {
    for (int round = 0; round < 1500; ++round) {
      std::string frame = seed;
      const int edits = 1 + static_cast<int>(rng() % 3);
      // One to three edits per mutant. The check for an empty frame protects the remainder by
      // frame.size() below, which is undefined for zero.
      for (int e = 0; e < edits && !frame.empty(); ++e) {
        const size_t at = rng() % frame.size();
        const char c = alphabet[rng() % alphabet.size()];
        switch (rng() % 3) {
          case 0:
            frame[at] = c;
            break;
          case 1:
            // The position is below the current size, so a character is put in front of an
            // existing one and never after the last.
            frame.insert(frame.begin() + static_cast<long>(at), c);
            break;
          default:
            frame.erase(at, 1);
            break;
        }
      }
      auto got = Decode(frame);
      auto whole = json::Parse(frame);
      // First outcome: the text is not JSON, and Decode has to report the very message the parser
      // gives for the whole frame.
      if (!whole) {
        ASSERT_FALSE(got) << frame;
        EXPECT_EQ(got.error().message(), whole.error().message()) << frame;
        continue;
      }
      Envelope want;
      // Second outcome: valid JSON that does not fit an envelope, for example a type that has
      // become a number. The message must match here too.
      if (auto r = json::ReadValue(*whole, want, ""); !r) {
        ASSERT_FALSE(got) << frame;
        EXPECT_EQ(got.error().message(), r.error().message()) << frame;
        continue;
      }
      // Third outcome: the record reads but has no type. The record reader accepts that, so the
      // refusal is Decode's own rule.
      if (want.Type.empty()) {
        ASSERT_FALSE(got) << frame;
        EXPECT_TRUE(Is(got.error(), ErrMissingFrameType)) << frame;
        continue;
      }
      ASSERT_TRUE(got) << frame << ": " << got.error().message();
      EXPECT_EQ(got->Type, want.Type) << frame;
      // Presence is compared before content, because an absent data member leaves no text to parse
      // and value() needs a parse that succeeded.
      EXPECT_EQ(got->Data.empty(), want.Data.empty()) << frame;
      if (!want.Data.empty()) {
        EXPECT_EQ(json::Parse(got->Data.text).value(), json::Parse(want.Data.text).value())
            << frame;
      }
      // Only mutants that passed both readers get here; the 4500 frames include many that leave
      // the loop early. Without this count the test could pass while comparing failures alone.
      ++checked;
    }
  }
  EXPECT_GT(checked, 50);  // enough mutants stay valid frames to compare
}

// The bad token x sits inside data, yet the message must be the one for parsing the complete
// frame, not for parsing the data member by itself.
TEST(Decode, ErrorsAreAboutTheWholeFrame) {
  const std::string_view frame = R"({"type":"config","data":{"config_version":x}})";
  auto env = Decode(frame);
  ASSERT_FALSE(env);
  auto want = json::Parse(frame);
  ASSERT_FALSE(want);
  EXPECT_EQ(env.error().message(), want.error().message());
}

// The lone byte 0xff is no valid UTF-8 and reads as the three bytes of the replacement character
// instead of failing the frame.
TEST(Decode, InvalidUTF8AndDeepNestingReadAsTheJSONReaderReadsThem) {
  auto env = Decode("{\"type\":\"config\",\"data\":{\"state\":\"a\xffz\"}}");
  ASSERT_TRUE(env) << env.error().message();
  auto cfg = ReadData<Config>(*env);
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(cfg->State, "a\xef\xbf\xbdz");  // U+FFFD

  // A hundred nested arrays sit under a member Config does not know. They must be skipped in full,
  // or the config_version behind them would not be read.
  std::string deep = "{\"type\":\"config\",\"data\":{\"x\":";
  for (int i = 0; i < 100; ++i) deep += "[";
  for (int i = 0; i < 100; ++i) deep += "]";
  deep += ",\"config_version\":3}}";
  env = Decode(deep);
  ASSERT_TRUE(env) << env.error().message();
  cfg = ReadData<Config>(*env);
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(cfg->ConfigVersion, 3);
}

// Data holds the member's own characters, not a rewritten form, and so a compact frame with type
// before data comes back byte for byte.
TEST(Decode, DataKeepsTheMemberText) {
  auto env = Decode(R"({"type":"config","data":{"config_version":5,"devices":[]}})");
  ASSERT_TRUE(env);
  EXPECT_EQ(env->Type, "config");
  EXPECT_EQ(env->Data.text, R"({"config_version":5,"devices":[]})");
  // Written out again, the envelope is the frame it came from.
  EXPECT_EQ(json::Marshal(*env).value(),
            R"({"type":"config","data":{"config_version":5,"devices":[]}})");
}

// An absent data member is no decoding error, because the type alone can be read. Both forms of
// ReadData refuse it, unlike an explicit null, which the next test accepts.
TEST(Decode, FrameWithoutDataDecodesButItsRecordDoesNotRead) {
  auto env = Decode(R"({"type":"heartbeat_ack"})");
  ASSERT_TRUE(env) << env.error().message();
  EXPECT_EQ(env->Type, "heartbeat_ack");
  EXPECT_TRUE(env->Data.empty());
  HeartbeatAck ack;
  EXPECT_FALSE(ReadData(*env, ack));
  EXPECT_FALSE(ReadData<HeartbeatAck>(*env));
}

// Null counts as present data: its text is kept and every member of the record stays at its
// default.
TEST(ReadData, NullDataReadsAsAnEmptyRecord) {
  auto env = Decode(R"({"type":"welcome","data":null})");
  ASSERT_TRUE(env);
  EXPECT_EQ(env->Data.text, "null");
  auto w = ReadData<Welcome>(*env);
  ASSERT_TRUE(w) << w.error().message();
  EXPECT_EQ(w->SessionID, "");
  EXPECT_EQ(w->ProtocolVersion, 0);
  EXPECT_EQ(w->LeaseSec, 0);
}

// Case is ignored for the names of record members, also in the nested probe. Header names are
// data, not members, so "accept" keeps its spelling. The body aGk= decodes to "hi", and the
// unknown member is passed over.
TEST(ReadData, MemberNamesMatchWithoutRegardToCase) {
  auto env = Decode(
      R"({"TYPE":"http_request","DATA":{"REQUEST_ID":"r9","Session_Id":"s","DEVICE_ID":7,)"
      R"("Method":"GET","PATH":"/ISAPI/System/deviceInfo","Probe":{"IP":"10.0.0.9","PORT":80},)"
      R"("Header":{"accept":["*/*"]},"BODY":"aGk=","Deadline_MS":123,"Unknown":{"x":[1]}}})");
  ASSERT_TRUE(env) << env.error().message();
  EXPECT_EQ(env->Type, "http_request");
  auto req = ReadData<HTTPRequest>(*env);
  ASSERT_TRUE(req) << req.error().message();
  EXPECT_EQ(req->RequestID, "r9");
  EXPECT_EQ(req->SessionID, "s");
  EXPECT_EQ(req->DeviceID, 7u);
  EXPECT_EQ(req->Method, "GET");
  EXPECT_EQ(req->Path, "/ISAPI/System/deviceInfo");
  ASSERT_TRUE(req->Probe.has_value());
  EXPECT_EQ(req->Probe->IP, "10.0.0.9");
  EXPECT_EQ(req->Probe->Port, 80);
  EXPECT_EQ(req->Header, (json::Header{{"accept", {"*/*"}}}));
  EXPECT_EQ(req->Body, "hi");
  EXPECT_EQ(req->DeadlineMs, 123);
}

TEST(ReadData, ValuesThatDoNotFitFailTheRecord) {
  // The long integers lie one step outside their range: 2^64 for the unsigned id, 2^63 and -2^63 -
  // 1 for the signed version. The bad bodies lack padding, contain a space or use a character
  // outside the standard base64 alphabet. The last two rows are not objects at all.
  for (std::string_view data : {
           R"({"device_id":1.5})",
           R"({"device_id":-1})",
           R"({"device_id":18446744073709551616})",
           R"({"config_version":9223372036854775808})",
           R"({"config_version":-9223372036854775809})",
           R"({"config_version":"5"})",
           R"({"event_id":5})",
           R"({"body":123})",
           R"({"body":"aGk"})",
           R"({"body":"aG k="})",
           R"({"body":"aGk-"})",
           R"([])",
           R"("x")",
       }) {
    const std::string frame = std::string(R"({"type":"event","data":)") + std::string(data) + "}";
    auto env = Decode(frame);
    // The envelope itself has to decode, which shows that the failure comes from reading the
    // record.
    ASSERT_TRUE(env) << frame << ": " << env.error().message();
    EXPECT_FALSE(ReadData<Event>(*env)) << frame;
  }
}

// The counterpart of the test above: the outermost values are accepted and kept exactly. Reading
// them through a double would fail here, since it cannot hold 2^64 - 1.
TEST(ReadData, NumbersAtTheEdgesOfTheirRange) {
  auto env = Decode(R"({"type":"event","data":{"device_id":18446744073709551615,)"
                    R"("config_version":-9223372036854775808,"received_at":9223372036854775807}})");
  ASSERT_TRUE(env);
  auto ev = ReadData<Event>(*env);
  ASSERT_TRUE(ev) << ev.error().message();
  EXPECT_EQ(ev->DeviceID, UINT64_MAX);
  EXPECT_EQ(ev->ConfigVersion, INT64_MIN);
  EXPECT_EQ(ev->ReceivedAt, INT64_MAX);
}

// This envelope never went through Decode, so ReadData has nothing but the text to work from.
TEST(ReadData, EnvelopeBuiltByHandParsesItsText) {
  Envelope env;
  env.Type = "close";
  env.Data.text = R"({"reason":"revoked"})";
  auto c = ReadData<Close>(env);
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->Reason, "revoked");
  // The same envelope was just read successfully; the changed text must be looked at again and
  // fail, not answered from the earlier read.
  env.Data.text = "{";
  EXPECT_FALSE(ReadData<Close>(env));
}

// Encodes `in`, decodes the frame and reads it back; the result must write the same JSON.
template <class T>
void ExpectRoundTrip(std::string_view type, const T& in) {
  auto frame = Encode(type, in);
  ASSERT_TRUE(frame) << type;
  auto env = Decode(*frame);
  ASSERT_TRUE(env) << type << ": " << env.error().message();
  EXPECT_EQ(env->Type, type);
  auto out = ReadData<T>(*env);
  ASSERT_TRUE(out) << type << ": " << out.error().message();
  // Comparing the JSON works for any record without an equality operator on T. The next check
  // compares the entire frame, byte for byte.
  EXPECT_EQ(json::Marshal(*out).value(), json::Marshal(in).value()) << type;
  EXPECT_EQ(Encode(type, *out).value(), *frame) << type;
}

// Most records are filled by position, so the values depend on the order in which the members are
// declared. Inserting or moving a member means revisiting these lists.
TEST(RoundTrip, EveryRecord) {
  ExpectRoundTrip(kTypeWelcome, Welcome{"sess-1", 1, 1700000000123, 90, 20, 8388608});
  ExpectRoundTrip(kTypeHello,
                  Hello{"0.3.1", "windows/amd64", "192.168.1.10", "192.168.1.10:18090", 12, 3});
  ExpectRoundTrip(kTypeHeartbeat,
                  Heartbeat{9, 12, {{7, true, 100, ""}, {9, false, 101, "x"}}, 3, true});
  ExpectRoundTrip(kTypeHeartbeatAck, HeartbeatAck{9, 1700000000999, 90});
  // The second device takes the largest id and the largest port, to show that neither is cut on
  // the way.
  ExpectRoundTrip(kTypeConfig,
                  Config{12, "active", {{7, "10.0.0.5", 80}, {UINT64_MAX, "fe80::1", 65535}}});
  ExpectRoundTrip(kTypeConfigAck, ConfigAck{12});
  ExpectRoundTrip(kTypeRotateCredential, RotateCredential{"tok-2", 4, 1800000000000});
  ExpectRoundTrip(kTypeRotateAck, RotateAck{4});
  HTTPRequest req;
  req.RequestID = "r-1";
  req.OperationID = "op-1";
  req.SessionID = "sess-1";
  req.ConfigVersion = 12;
  req.Probe = ProbeTarget{"::ffff:10.0.0.1", 8000};
  req.Method = "PUT";
  req.Path = "/ISAPI/AccessControl/UserInfo/Record";
  req.RawQuery = "format=json&a=%20";
  req.Header = {{"Authorization", {"Digest x"}}, {"Content-Type", {"application/json"}}};
  // The 12 counts 11 bytes of JSON, with the three-byte character U+2028 in it, and a trailing NUL
  // that only the explicit length keeps.
  req.Body = Bytes(std::string("{\"k\":\"\xe2\x80\xa8\"}\x00", 12));
  req.DeadlineMs = 1700000005000;
  req.PersonVersion = 77;
  ExpectRoundTrip(kTypeHTTPRequest, req);
  // A request with nothing set must survive as well, including the probe that is absent.
  ExpectRoundTrip(kTypeHTTPRequest, HTTPRequest{});
  HTTPResponse resp;
  resp.RequestID = "r-1";
  resp.SessionID = "sess-1";
  resp.Status = 401;
  resp.Header = {{"Www-Authenticate", {"Digest realm=\"x\""}}};
  resp.Body = Bytes(std::string(300, '\x01'));
  resp.ErrorKind = kErrorResultUnknown;
  resp.ErrorMessage = "read response: EOF";
  ExpectRoundTrip(kTypeHTTPResponse, resp);
  ExpectRoundTrip(kTypeEvent, Event{"ev-1", 7, 12, 1700000000000, "10.0.0.5",
                                    "multipart/form-data; boundary=x", Bytes("--x\r\n")});
  ExpectRoundTrip(kTypeEventAck, EventAck{"ev-1", "rejected", "bad <xml>"});
  ExpectRoundTrip(kTypeClose, Close{"reactivated"});
  ExpectRoundTrip("device_status", DeviceStatus{7, false, 5, "timeout"});
  ExpectRoundTrip("activate", ActivateRequest{"ABCD-1234", "0.3.1", "windows/amd64", ""});
  ExpectRoundTrip("activated", ActivateResponse{"agent-1", "tok-1", 1, 1800000000000});
  ExpectRoundTrip("error", ActivateError{"code expired"});
}

TEST(RoundTrip, LargeEventBody) {
  Event ev;
  ev.EventID = "big";
  // The size is 3 MiB plus one byte. 3 MiB divides evenly by three, so the extra byte leaves a
  // last base64 group of one byte with full padding.
  ev.Body = Bytes(std::string(3 * 1024 * 1024 + 1, '\0'));
  // 131 is odd, so each run of 256 bytes contains every byte value once: 7, 138, 13 and so on. A
  // shifted or dropped piece would show.
  for (size_t i = 0; i < ev.Body.size(); ++i) ev.Body[i] = static_cast<char>(i * 131 + 7);
  auto frame = Encode(kTypeEvent, ev);
  ASSERT_TRUE(frame);
  auto env = Decode(*frame);
  ASSERT_TRUE(env);
  auto out = ReadData<Event>(*env);
  ASSERT_TRUE(out);
  // A plain truth check keeps a failure from printing megabytes of body.
  EXPECT_TRUE(out->Body == ev.Body);
}

TEST(Envelope, CopiesShareTheParsedData) {
  auto env = Decode(R"({"type":"event_ack","data":{"event_id":"e","status":"accepted"}})");
  ASSERT_TRUE(env);
  Envelope copy = *env;
  // Overwriting the original drops its hold on the data; the copy must still read, so it may not
  // depend on the envelope it was copied from.
  env = Envelope{};
  auto ack = ReadData<EventAck>(copy);
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->EventID, "e");
  EXPECT_EQ(ack->Status, kAckAccepted);
}

}  // namespace
}  // namespace edge::proto
