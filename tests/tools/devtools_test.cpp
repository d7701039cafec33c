// The development cloud and device, held to what the agent relies on: enrollment over
// verified TLS with a code accepted once, the channel's welcome, configuration and
// acknowledgements, a request through the local interface and back, and a device that
// answers, counts and pushes well-formed events.
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <filesystem>
#include <future>
#include <thread>

#include "agent/agent.h"
#include "agent/enroll/enroll.h"
#include "agent/session/dial.h"
#include "base/async_util.h"
#include "base/json.h"
#include "common/multipart_view.h"
#include "devcloud/devcloud.h"
#include "devdevice/devdevice.h"
#include "devdevice/jpeg.h"
#include "net/http_client.h"
#include "proto/frame.h"
#include "proto/messages.h"
#include "store/store.h"
#include "support/tls_server.h"

namespace edge {
namespace {

using namespace std::chrono_literals;
using edge::testing::ThreadedIo;

// Bounds each single wait, not a whole test, so a step that never answers fails instead of
// hanging.
constexpr auto kWait = 10s;

boost::json::value ParseJson(std::string_view text) {
  boost::system::error_code ec;
  // On bad input the failure is recorded, the test goes on, and the caller gets a JSON null.
  auto v = boost::json::parse(text, ec);
  EXPECT_FALSE(ec) << text;
  return v;
}

// Blocks the calling thread for one exchange. An HTTP error status still counts as a result, so
// tests check the status themselves. The 30 s limit is longer than the 20 s a relayed request is
// given further down, so the cloud's answer can arrive first.
Result<net::HttpResponse> Call(const std::string& method, const std::string& url,
                               std::string body = "",
                               std::vector<std::pair<std::string, std::string>> headers = {}) {
  net::HttpRequest req;
  req.method = method;
  req.url = url;
  req.body = std::move(body);
  req.headers = std::move(headers);
  net::HttpClientOptions o;
  o.timeout = 30s;
  o.max_body = 1 << 20;
  return net::ExchangeSync(Cancellation(), req, o);
}

// A temporary data directory with an open store, and the agent's configuration for `url`.
class Enrollee {
 public:
  explicit Enrollee(std::string server_url) {
    // mkdtemp replaces the X's in place, so it needs a writable array and not a literal.
    char tmpl[] = "/tmp/devtools-test-XXXXXX";
    // EXPECT, because a fatal ASSERT cannot be used in a constructor.
    EXPECT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    auto st = store::Open(dir_ + "/state.db");
    EXPECT_TRUE(st) << st.error().message();
    st_ = std::move(*st);
    cfg_ = config::Default();
    cfg_.ServerURL = std::move(server_url);
    cfg_.DataDir = dir_;
  }
  ~Enrollee() {
    (void)st_->Close();
    // Comes after Close, so the database file is not deleted while the store has it open.
    std::filesystem::remove_all(dir_);
  }
  Result<store::Credentials> Activate(const std::string& code, const std::string& ca) {
    agent::ActivateOptions o;
    o.timeout = 20s;
    o.dial.extra_ca_pem = ca;
    o.local_ip = [](std::string_view) { return std::string("127.0.0.1"); };
    return agent::Activate(Cancellation(), *st_, code, cfg_, nullptr, o);
  }

 private:
  std::string dir_;
  std::unique_ptr<store::Store> st_;
  config::Config cfg_;
};

devcloud::Options CloudOptions(std::vector<proto::DeviceMapping> devices = {}) {
  devcloud::Options o;
  o.devices = std::move(devices);
  o.heartbeat_sec = 1;
  o.log = [](const std::string&) {};
  return o;
}

// ---- enrollment ------------------------------------------------------------------------

TEST(DevCloudEnroll, CodeIsAcceptedOnceOverVerifiedTls) {
  devcloud::DevCloud cloud(CloudOptions());
  ASSERT_TRUE(cloud.Start());
  ASSERT_TRUE(cloud.server_url().starts_with("https://127.0.0.1:"));
  const std::string code = cloud.code();
  // Four groups of four and three dashes: 16 + 3 = 19.
  ASSERT_EQ(code.size(), 19u) << code;  // XXXX-XXXX-XXXX-XXXX

  struct Case {
    const char* name;
    std::string code;
    bool trust;
    std::string error;  // "" for success
  };
  // The order matters. The first two attempts must fail without using up the code, the third
  // spends it with white space around it, and the fourth shows that it cannot be spent twice.
  const std::vector<Case> cases = {
      {"untrusted certificate", code, false, "连接 " + cloud.server_url() + " 失败"},
      {"wrong code", "AAAA-BBBB-CCCC-DDDD", true, "激活失败(HTTP 403): invalid enrollment code"},
      {"the code, with white space", "  " + code + "\n", true, ""},
      {"the code again", code, true, "激活失败(HTTP 403): enrollment code already used"},
  };
  Enrollee agent(cloud.server_url());
  for (const auto& c : cases) {
    auto creds = agent.Activate(c.code, c.trust ? cloud.ca_pem() : "");
    if (c.error.empty()) {
      ASSERT_TRUE(creds) << c.name << ": " << creds.error().message();
      EXPECT_EQ(creds->AgentKey, cloud.summary().agent_key) << c.name;
      EXPECT_FALSE(creds->Token.empty()) << c.name;
    } else {
      ASSERT_FALSE(creds) << c.name;
      EXPECT_TRUE(creds.error().message().starts_with(c.error))
          << c.name << ": " << creds.error().message();
    }
  }
  EXPECT_TRUE(cloud.summary().enrolled);
}

// ---- the channel and the local interface ------------------------------------------------

class DevCloudChannel : public ::testing::Test {
 protected:
  // Each test gets its own cloud and an agent already enrolled with it, so creds_ holds a token
  // the cloud accepts. The tests play the agent's side of the channel themselves; nothing has to
  // listen at device 7's address.
  void SetUp() override {
    cloud_ = std::make_unique<devcloud::DevCloud>(CloudOptions({{7, "127.0.0.1", 8081}}));
    ASSERT_TRUE(cloud_->Start());
    enrollee_ = std::make_unique<Enrollee>(cloud_->server_url());
    auto creds = enrollee_->Activate(cloud_->code(), cloud_->ca_pem());
    ASSERT_TRUE(creds) << creds.error().message();
    creds_ = *creds;
  }

  Result<agent::ChannelPtr> Dial(std::string token) {
    agent::DialTarget t;
    t.serverURL = cloud_->server_url();
    // substr(5) drops https and keeps ://host:port, so the channel has the same host and port
    // under wss.
    t.channelURL = "wss" + t.serverURL.substr(5) + "/api/edge_agent/channel";
    t.agentKey = creds_.AgentKey;
    t.token = std::move(token);
    agent::DialSettings s;
    s.extraCA = cloud_->ca_pem();
    // The coroutine runs on io_'s strand while the test thread waits on the future, which turns
    // dialing into a blocking call.
    auto f = io_.Spawn(agent::DialChannel(io_.strand(), Cancellation(), t, s));
    if (!testing::Ready(f, kWait)) return Fail(Error("dial did not finish"));
    return f.get();
  }

  // The next frame of `type`, skipping heartbeat acknowledgements.
  std::optional<proto::Envelope> Next(agent::ChannelPtr c, std::string_view type) {
    // Any other type is dropped, not kept, so callers must ask for frames in the order the cloud
    // sends them. At most 20 frames are read, each with its own kWait; a timeout, a failed read or
    // an undecodable frame gives nullopt.
    for (int i = 0; i < 20; ++i) {
      auto f = io_.Spawn(c->Read());
      if (!testing::Ready(f, kWait)) return std::nullopt;
      auto text = f.get();
      if (!text) return std::nullopt;
      auto env = proto::Decode(*text);
      if (!env) return std::nullopt;
      if (env->Type == type) return *env;
    }
    return std::nullopt;
  }

  template <class T>
  bool Send(agent::ChannelPtr c, std::string_view type, const T& record) {
    // True means that the frame was written, not that the cloud has acted on it; tests read a
    // later answer to know that.
    auto frame = proto::Encode(type, record);
    if (!frame) return false;
    auto f = io_.Spawn(c->Write(*frame, 5s, agent::Lane::kUrgent));
    return testing::Ready(f, kWait) && f.get().has_value();
  }

  ThreadedIo io_{1};
  std::unique_ptr<devcloud::DevCloud> cloud_;
  std::unique_ptr<Enrollee> enrollee_;
  store::Credentials creds_;
};

TEST_F(DevCloudChannel, RefusesUnknownTokensWith401) {
  // The agent key is the enrolled one, so the token is the one thing wrong. The error must be
  // recognisable as rejected credentials, not just as a failed dial.
  auto c = Dial("not-the-token");
  ASSERT_FALSE(c);
  EXPECT_TRUE(Is(c.error(), agent::ErrCredentialsRejected)) << c.error().message();
}

TEST_F(DevCloudChannel, WelcomesPushesConfigurationUntilStoredAndAcksEvents) {
  auto c = Dial(creds_.Token);
  ASSERT_TRUE(c) << c.error().message();
  auto welcome = Next(*c, proto::kTypeWelcome);
  ASSERT_TRUE(welcome);
  proto::Welcome w;
  ASSERT_TRUE(json::Unmarshal(welcome->Data.text, w));
  EXPECT_EQ(w.ProtocolVersion, 1);
  EXPECT_EQ(w.HeartbeatSec, 1);
  EXPECT_GT(w.LeaseSec, 0);

  proto::Hello hello;
  hello.AgentVersion = "0.3.1";
  hello.Platform = "windows/amd64";
  // The configuration comes in answer to a hello, so the hello must go out before waiting for it.
  ASSERT_TRUE(Send(*c, proto::kTypeHello, hello));
  auto pushed = Next(*c, proto::kTypeConfig);
  ASSERT_TRUE(pushed);
  proto::Config cfg;
  ASSERT_TRUE(json::Unmarshal(pushed->Data.text, cfg));
  EXPECT_EQ(cfg.ConfigVersion, 1);
  EXPECT_EQ(cfg.State, "active");
  ASSERT_EQ(cfg.Devices.size(), 1u);
  EXPECT_EQ(cfg.Devices[0].DeviceID, 7u);
  EXPECT_EQ(cfg.Devices[0].Port, 8081);

  // Unacknowledged, it is pushed again at the next hello; acknowledged, it is on record.
  ASSERT_TRUE(Send(*c, proto::kTypeHello, hello));
  ASSERT_TRUE(Next(*c, proto::kTypeConfig));
  ASSERT_TRUE(Send(*c, proto::kTypeConfigAck, proto::ConfigAck{1}));

  // No answer to the config ack is awaited, so the heartbeat serves as a barrier: it follows the
  // ack on the same channel, and once its own answer is back config_acked can be read.
  proto::Heartbeat hb;
  hb.Seq = 1;
  hb.ConfigVersion = 1;
  ASSERT_TRUE(Send(*c, proto::kTypeHeartbeat, hb));
  auto ack = Next(*c, proto::kTypeHeartbeatAck);
  ASSERT_TRUE(ack);
  proto::HeartbeatAck ha;
  ASSERT_TRUE(json::Unmarshal(ack->Data.text, ha));
  EXPECT_EQ(ha.Seq, 1);
  EXPECT_EQ(cloud_->summary().config_acked, 1);

  // An event is accepted once, then known by its id.
  proto::Event ev;
  ev.EventID = "18f2a-0123456789ab";
  ev.DeviceID = 7;
  ev.ConfigVersion = 1;
  ev.SourceIP = "127.0.0.1";
  ev.ContentType = "multipart/form-data; boundary=b1";
  const std::string jpeg = devdevice::EventPicture(1);
  // The picture is added as a std::string, so zero bytes in it do not cut the body short.
  ev.Body = Bytes(
      "--b1\r\nContent-Type: application/json\r\n\r\n{\"serialNo\":\"m1\"}\r\n"
      "--b1\r\nContent-Type: image/jpeg\r\n\r\n" +
      jpeg + "\r\n--b1--\r\n");
  // The same event goes out twice with its id unchanged, which is what makes the second a
  // duplicate.
  for (std::string want : {"accepted", "duplicate"}) {
    ASSERT_TRUE(Send(*c, proto::kTypeEvent, ev));
    auto ea = Next(*c, proto::kTypeEventAck);
    ASSERT_TRUE(ea) << want;
    proto::EventAck a;
    ASSERT_TRUE(json::Unmarshal(ea->Data.text, a));
    EXPECT_EQ(a.EventID, ev.EventID);
    EXPECT_EQ(a.Status, want);
  }
  auto events = Call("GET", cloud_->api_url() + "/events");
  ASSERT_TRUE(events);
  auto list = ParseJson(events->body);
  ASSERT_TRUE(list.is_array());
  // Two receipts, one entry: the duplicate raises times_received to 2 and does not add to the
  // list.
  ASSERT_EQ(list.as_array().size(), 1u);
  const auto& e = list.as_array()[0].as_object();
  EXPECT_EQ(e.at("event_id").as_string(), ev.EventID);
  EXPECT_EQ(e.at("times_received").as_int64(), 2);
  EXPECT_EQ(e.at("description").as_string(), "{\"serialNo\":\"m1\"}");
  const auto& parts = e.at("parts").as_array();
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[1].as_object().at("content_type").as_string(), "image/jpeg");
  // Just the picture's own length: the line break before the closing delimiter belongs to the
  // delimiter.
  EXPECT_EQ(parts[1].as_object().at("bytes").as_int64(), static_cast<int64_t>(jpeg.size()));
  EXPECT_TRUE(parts[1].as_object().at("jpeg").as_bool());
}

TEST_F(DevCloudChannel, RequestThroughTheLocalInterfaceCarriesSessionAndReturnsTheReply) {
  // Before an agent has a session there is nobody to ask.
  auto early =
      Call("POST", cloud_->api_url() + "/request", R"({"path":"/ISAPI/System/deviceInfo"})");
  ASSERT_TRUE(early);
  EXPECT_EQ(early->status, 503) << early->body;

  auto c = Dial(creds_.Token);
  ASSERT_TRUE(c) << c.error().message();
  auto welcome = Next(*c, proto::kTypeWelcome);
  ASSERT_TRUE(welcome);
  proto::Welcome w;
  ASSERT_TRUE(json::Unmarshal(welcome->Data.text, w));
  // The configuration pushed in answer to the hello shows that the cloud has the session.
  ASSERT_TRUE(Send(*c, proto::kTypeHello, proto::Hello{}));
  ASSERT_TRUE(Next(*c, proto::kTypeConfig));
  ASSERT_TRUE(cloud_->summary().hello);

  // The call returns when the agent's reply comes back, and the test itself is that agent, so the
  // call has to run on another thread. If an assertion below ends the test early, the future's
  // destructor still waits for the call, which keeps the captured references valid.
  auto call = std::async(std::launch::async, [&] {
    return Call("POST", cloud_->api_url() + "/request",
                R"({"method":"PUT","path":"/ISAPI/AccessControl/RemoteControl/door/1",)"
                R"("body":"{\"cmd\":\"open\"}","request_id":"r-42","timeout_ms":20000,)"
                R"("header":{"Content-Type":["application/json"]}})");
  });
  auto frame = Next(*c, proto::kTypeHTTPRequest);
  ASSERT_TRUE(frame);
  proto::HTTPRequest req;
  ASSERT_TRUE(json::Unmarshal(frame->Data.text, req));
  EXPECT_EQ(req.RequestID, "r-42");
  EXPECT_EQ(req.SessionID, w.SessionID);
  EXPECT_EQ(req.ConfigVersion, 1);
  EXPECT_EQ(req.DeviceID, 7u);  // the first device when none is named
  EXPECT_EQ(req.Method, "PUT");
  EXPECT_EQ(std::string(req.Body), "{\"cmd\":\"open\"}");
  ASSERT_EQ(req.Header["Content-Type"], std::vector<std::string>{"application/json"});
  // The deadline is in wall-clock milliseconds since the epoch. With timeout_ms at 20000 it should
  // lie about 20 s ahead; asking for more than 10 s leaves room for a slow machine.
  const int64_t now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
  EXPECT_GT(req.DeadlineMs, now_ms + 10000);

  proto::HTTPResponse res;
  // Both ids are taken from the request, tying the reply to the call that waits for it.
  res.RequestID = req.RequestID;
  res.SessionID = req.SessionID;
  res.Status = 200;
  res.Body = Bytes("{\"result\":\"opened\"}");
  ASSERT_TRUE(Send(*c, proto::kTypeHTTPResponse, res));

  ASSERT_EQ(call.wait_for(kWait), std::future_status::ready);
  auto out = call.get();
  ASSERT_TRUE(out) << out.error().message();
  // This is the local interface's own status; the device's status is inside the JSON, under reply.
  ASSERT_EQ(out->status, 200) << out->body;
  auto v = ParseJson(out->body);
  EXPECT_EQ(v.at("request_id").as_string(), "r-42");
  EXPECT_EQ(v.at("reply").at("status").as_int64(), 200);
  EXPECT_EQ(v.at("body_text").as_string(), "{\"result\":\"opened\"}");
}

// ---- the device -------------------------------------------------------------------------

devdevice::Options DeviceOptions() {
  devdevice::Options o;
  o.device_id = 7;
  o.log = [](const std::string&) {};
  return o;
}

TEST(DevDevice, AnswersDeviceInformationCountsDoorOpensAndChallenges) {
  devdevice::DevDevice dev(DeviceOptions());
  ASSERT_TRUE(dev.Start());
  const std::string base = dev.url();
  const std::string door = base + "/ISAPI/AccessControl/RemoteControl/door/1";
  struct Case {
    std::string method, url, body;
    int status;
    std::string contains;
  };
  // Cases run in order against one device: the two opens, one as JSON and one as XML, bring
  // times_opened to 1 and then 2. The refused command, the GET and the unknown door must leave
  // that count alone.
  const std::vector<Case> cases = {
      {"GET", base + "/ISAPI/System/deviceInfo", "", 200, "\"device_name\":\"dev door 1\""},
      {"PUT", door, R"({"cmd":"open"})", 200, "\"times_opened\":1"},
      {"PUT", door, "<RemoteControlDoor><cmd>open</cmd></RemoteControlDoor>", 200,
       "\"times_opened\":2"},
      {"PUT", door, R"({"cmd":"dance"})", 400, "unknown command"},
      {"GET", door, "", 405, "method not allowed"},
      {"PUT", base + "/ISAPI/AccessControl/RemoteControl/door/2", R"({"cmd":"open"})", 404, "door"},
      {"GET", base + "/ISAPI/Security/userCheck", "", 401, "authentication required"},
      {"GET", base + "/ISAPI/Other", "", 404, "not supported"},
  };
  for (const auto& c : cases) {
    auto r = Call(c.method, c.url, c.body);
    ASSERT_TRUE(r) << c.method << " " << c.url;
    EXPECT_EQ(r->status, c.status) << c.method << " " << c.url << ": " << r->body;
    EXPECT_NE(r->body.find(c.contains), std::string::npos) << c.url << ": " << r->body;
    if (c.status == 401) {
      EXPECT_EQ(r->Header("WWW-Authenticate"), "Basic realm=\"edge-devdevice\"");
    }
  }
  // Read before the request for /dev/counters, so requests covers just the loop's 8 calls, refused
  // ones included. door_open stays at the 2 that succeeded.
  auto n = dev.counters();
  EXPECT_EQ(n.door_open, 2);
  EXPECT_EQ(n.challenges, 1);
  EXPECT_EQ(n.requests, static_cast<int64_t>(cases.size()));
  auto counters = Call("GET", base + "/dev/counters");
  ASSERT_TRUE(counters);
  EXPECT_EQ(ParseJson(counters->body).at("door_open").as_int64(), 2);
}

TEST(DevDevice, WithCredentialsEveryDevicePathWantsThem) {
  auto o = DeviceOptions();
  o.auth = "admin:s3cret";
  devdevice::DevDevice dev(o);
  ASSERT_TRUE(dev.Start());
  const std::string info = dev.url() + "/ISAPI/System/deviceInfo";
  struct Case {
    std::string authorization;
    int status;
  };
  // No credentials, a wrong password, then the Base64 form of the pair set in o.auth.
  for (const auto& c : std::vector<Case>{{"", 401},
                                         {"Basic YWRtaW46d3Jvbmc=", 401},  // admin:wrong
                                         {"Basic YWRtaW46czNjcmV0", 200}}) {
    std::vector<std::pair<std::string, std::string>> h;
    if (!c.authorization.empty()) h.emplace_back("Authorization", c.authorization);
    auto r = Call("GET", info, "", h);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << c.authorization;
  }
}

TEST(DevDevice, PushesMultipartEventsWithAPictureAndHeartbeatsTheAgentRecognises) {
  // Atomic because the listener's thread reads it while the test changes it. It is declared before
  // the listener, so it is still there until that thread has been joined.
  std::atomic<int> answer{200};
  testing::TlsServer::Options lo;
  lo.tls = false;
  testing::TlsServer listener(lo, [&](const testing::TlsServer::Request&) {
    testing::TlsServer::Reply r;
    r.status = answer.load();
    return r;
  });
  auto o = DeviceOptions();
  o.push_to = listener.URL();
  devdevice::DevDevice dev(o);
  ASSERT_TRUE(dev.Start());

  auto pushed = dev.PushEvent();
  ASSERT_EQ(pushed.status, 200) << pushed.error;
  auto beat = dev.PushHeartbeat();
  ASSERT_EQ(beat.status, 200) << beat.error;
  // Both earlier pushes have returned by now, so the new status can reach just the next one.
  answer = 503;
  EXPECT_EQ(dev.PushEvent(false).status, 503);
  ASSERT_TRUE(listener.WaitForRequests(3, kWait));
  // Two events were sent but the count is 1: the one answered with 503 is not counted as pushed.
  EXPECT_EQ(dev.counters().events_pushed, 1);
  EXPECT_EQ(dev.counters().heartbeats_pushed, 1);

  // In the order of the pushes: 0 is the event with a picture, 1 the heartbeat, 2 the event
  // without one.
  const auto reqs = listener.requests();
  const auto& ev = reqs[0];
  EXPECT_EQ(ev.method, "POST");
  EXPECT_EQ(ev.target, "/edge/isapi/event/7");
  const std::string ct = ev.Header("Content-Type").value_or("");
  auto parts = devtools::SplitMultipart(ct, ev.body);
  ASSERT_TRUE(parts) << ct;
  ASSERT_EQ(parts->size(), 2u);
  EXPECT_EQ((*parts)[0].content_type, "application/json");
  auto desc = ParseJson((*parts)[0].content);
  // The marker PushEvent returned is found in the body as serialNo, which ties the result to the
  // request.
  EXPECT_EQ(desc.at("serialNo").as_string(), pushed.marker);
  EXPECT_EQ((*parts)[1].content_type, "image/jpeg");
  EXPECT_TRUE(devtools::LooksLikeJpeg((*parts)[1].content));

  // The agent drops heartbeats by this expression, and must not drop events by it.
  RE2 heartbeat(
      R"re((?i)("eventType"\s*:\s*"heartBeat"|<eventType>\s*heartBeat\s*</eventType>))re");
  ASSERT_TRUE(heartbeat.ok());
  // A partial match, since the pattern has to be found inside a larger body; it takes the JSON and
  // the XML spelling, in either letter case.
  EXPECT_TRUE(RE2::PartialMatch(reqs[1].body, heartbeat)) << reqs[1].body;
  EXPECT_FALSE(RE2::PartialMatch(ev.body, heartbeat));
  auto without =
      devtools::SplitMultipart(reqs[2].Header("Content-Type").value_or(""), reqs[2].body);
  ASSERT_TRUE(without);
  EXPECT_EQ(without->size(), 1u);  // picture=false: the description alone
}

TEST(DevDevice, PictureIsABaselineJpegOfTheAnnouncedSize) {
  for (int seq : {0, 1, 9, 40}) {
    const std::string j = devdevice::EventPicture(seq);
    ASSERT_TRUE(devtools::LooksLikeJpeg(j)) << seq;
    // Walk the marker segments up to the start of the scan; find the frame header.
    size_t pos = 2;
    // Filled from a baseline frame header; any other kind leaves them 0 and fails the size checks.
    int width = 0, height = 0;
    bool scan = false;
    while (pos + 4 <= j.size()) {
      ASSERT_EQ(static_cast<unsigned char>(j[pos]), 0xFF) << "at " << pos;
      const unsigned char marker = static_cast<unsigned char>(j[pos + 1]);
      // Big-endian, and it counts its own two bytes but not the marker: 00 10 is 16, so the next
      // segment starts 18 bytes on.
      const size_t len =
          (static_cast<unsigned char>(j[pos + 2]) << 8) | static_cast<unsigned char>(j[pos + 3]);
      // 0xC0 is the baseline frame header. After the length comes one byte of precision, then
      // height at pos + 5 and width at pos + 7; a width of 96 is stored as 00 60.
      if (marker == 0xC0) {
        height =
            (static_cast<unsigned char>(j[pos + 5]) << 8) | static_cast<unsigned char>(j[pos + 6]);
        width =
            (static_cast<unsigned char>(j[pos + 7]) << 8) | static_cast<unsigned char>(j[pos + 8]);
      }
      // 0xDA starts the scan. Compressed data follows it with no length to step over, so the walk
      // ends here.
      if (marker == 0xDA) {
        scan = true;
        break;
      }
      pos += 2 + len;
    }
    EXPECT_TRUE(scan) << seq;
    EXPECT_EQ(width, 96);
    EXPECT_EQ(height, 64);
    EXPECT_LT(j.size(), 4096u);
  }
  EXPECT_NE(devdevice::EventPicture(1), devdevice::EventPicture(2));
}

// ---- reading multipart bodies -----------------------------------------------------------

TEST(MultipartView, SplitsOnlyWellFormedBodies) {
  struct Case {
    const char* name;
    std::string content_type, body;
    int parts;  // -1: not split
  };
  // The first case has a part with no headers, just a blank line. The second has a boundary with a
  // space, text ahead of the first delimiter and no line break after the last. A body whose
  // closing delimiter is absent is refused whole, not split as far as it goes.
  const std::vector<Case> cases = {
      {"two parts", "multipart/mixed; boundary=xy",
       "--xy\r\nContent-Type: text/plain\r\n\r\nhi\r\n--xy\r\n\r\nraw\r\n--xy--\r\n", 2},
      {"quoted boundary and preamble", "Multipart/Form-Data; boundary=\"a b\"",
       "preamble\r\n--a b\r\nContent-Type: image/png\r\n\r\n\x89PNG\r\n--a b--", 1},
      {"no boundary", "multipart/mixed", "--xy\r\n\r\nx\r\n--xy--\r\n", -1},
      {"not multipart", "application/json; boundary=xy", "--xy\r\n\r\nx\r\n--xy--\r\n", -1},
      {"no closing delimiter", "multipart/mixed; boundary=xy", "--xy\r\n\r\nx\r\n", -1},
      {"no delimiter at all", "multipart/mixed; boundary=xy", "just text", -1},
  };
  for (const auto& c : cases) {
    auto parts = devtools::SplitMultipart(c.content_type, c.body);
    if (c.parts < 0) {
      EXPECT_FALSE(parts) << c.name;
    } else {
      ASSERT_TRUE(parts) << c.name;
      EXPECT_EQ(static_cast<int>(parts->size()), c.parts) << c.name;
    }
  }
  auto two = devtools::SplitMultipart(cases[0].content_type, cases[0].body);
  ASSERT_TRUE(two);
  EXPECT_EQ((*two)[0].content_type, "text/plain");
  // The line break ahead of a delimiter is not content: hi, without \r\n.
  EXPECT_EQ((*two)[0].content, "hi");
  // A part without a Content-Type reports none, not a default such as text/plain.
  EXPECT_EQ((*two)[1].content_type, "");
  EXPECT_EQ((*two)[1].content, "raw");
  EXPECT_TRUE(devtools::IsPicture("Image/PNG"));
  EXPECT_TRUE(devtools::IsPicture("application/octet-stream"));
  // application/octet-stream passes as a picture when it stands alone; a parameter after it rules
  // it out.
  EXPECT_FALSE(devtools::IsPicture("application/octet-stream; x=1"));
}

TEST(DevCloudOptions, ParsesDeviceArguments) {
  struct Case {
    const char* text;
    bool ok;
    uint64_t id;
    std::string ip;
    int64_t port;
  };
  // ID=IP:PORT, with brackets around IPv6 that are stripped from the result. Refused are id 0, a
  // host name, port 0, a port above 65535, an id that is not a number and a missing id.
  for (const auto& c : std::vector<Case>{{"1=127.0.0.1:8081", true, 1, "127.0.0.1", 8081},
                                         {"12=[::1]:80", true, 12, "::1", 80},
                                         {"0=127.0.0.1:80", false, 0, "", 0},
                                         {"1=localhost:80", false, 0, "", 0},
                                         {"1=127.0.0.1:0", false, 0, "", 0},
                                         {"1=127.0.0.1:65536", false, 0, "", 0},
                                         {"x=127.0.0.1:80", false, 0, "", 0},
                                         {"127.0.0.1:80", false, 0, "", 0}}) {
    auto d = devcloud::ParseDevice(c.text);
    EXPECT_EQ(d.has_value(), c.ok) << c.text;
    if (d && c.ok) {
      EXPECT_EQ(d->DeviceID, c.id);
      EXPECT_EQ(d->IP, c.ip);
      EXPECT_EQ(d->Port, c.port);
    }
  }
}

}  // namespace
}  // namespace edge
