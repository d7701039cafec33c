// Self-tests of the fake cloud server, driven by a small Beast client and raw sockets, so
// that the agent's integration tests can trust what it records and sends.
#include "support/fake_cloud.h"

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json/parse.hpp>
#include <functional>
#include <string>
#include <thread>

namespace edge::fake {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using namespace std::chrono_literals;

constexpr Duration kWait = 5s;

// A WebSocket client whose every operation is bounded: each runs asynchronously on the
// client's own io_context for at most `timeout`, and is cancelled by closing the socket.
class Client {
 public:
  explicit Client(size_t read_max = 16u << 20) { ws_.read_message_max(read_max); }

  // Connects and performs the upgrade with the channel's headers; `res` receives the
  // server's answer (a refusal's status and body).
  error_code Dial(uint16_t port, std::string token, std::string key = "k1") {
    error_code result = asio::error::timed_out;
    auto& sock = beast::get_lowest_layer(ws_);
    sock.async_connect(
        tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), [&](error_code ec) {
          if (ec) {
            result = ec;
            return;
          }
          ws_.set_option(
              websocket::stream_base::decorator([token, key](websocket::request_type& req) {
                req.set(http::field::authorization, "Bearer " + token);
                req.set("X-Edge-Agent-Key", key);
                req.set("X-Edge-Protocol", "1");
                req.set("X-Edge-Agent-Version", "0.3.1");
              }));
          ws_.async_handshake(res, "127.0.0.1", "/api/edge_agent/channel",
                              [&](error_code hs) { result = hs; });
        });
    Run(kWait);
    return result;
  }

  // One message; the error is timed_out when none arrived in time.
  std::pair<error_code, std::string> Read(Duration timeout = kWait) {
    error_code result = asio::error::timed_out;
    beast::flat_buffer buf;
    ws_.async_read(buf, [&](error_code ec, size_t) { result = ec; });
    Run(timeout);
    return {result, beast::buffers_to_string(buf.data())};
  }

  // One frame's worth (read_some); `done` reports whether the message is complete.
  std::pair<error_code, std::string> ReadSome(bool& done) {
    error_code result = asio::error::timed_out;
    beast::flat_buffer buf;
    ws_.async_read_some(buf, 1 << 20, [&](error_code ec, size_t) { result = ec; });
    Run(kWait);
    done = ws_.is_message_done();
    return {result, beast::buffers_to_string(buf.data())};
  }

  error_code Write(const std::string& text) {
    error_code result = asio::error::timed_out;
    ws_.text(true);
    ws_.async_write(asio::buffer(text), [&](error_code ec, size_t) { result = ec; });
    Run(kWait);
    return result;
  }

  error_code Close(uint16_t code) {
    error_code result = asio::error::timed_out;
    ws_.async_close(websocket::close_reason(static_cast<websocket::close_code>(code)),
                    [&](error_code ec) { result = ec; });
    Run(kWait);
    return result;
  }

  websocket::stream<beast::tcp_stream>& ws() { return ws_; }
  websocket::response_type res;

 private:
  void Run(Duration timeout) {
    ioc_.restart();
    ioc_.run_for(timeout);
    if (!ioc_.stopped()) {
      // Timed out: cut the socket so the pending operation finishes, and drain it.
      beast::get_lowest_layer(ws_).socket().close();
      ioc_.restart();
      ioc_.run();
    }
  }

  asio::io_context ioc_;
  websocket::stream<beast::tcp_stream> ws_{ioc_};
};

// Sends `request` on a raw TCP connection and collects everything the server writes until
// it closes the connection or `quiet` passes without data. `closed` tells which.
std::string RawExchange(uint16_t port, const std::string& request, bool& closed,
                        Duration quiet = 300ms) {
  asio::io_context ioc;
  beast::tcp_stream s(ioc);
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  asio::write(s.socket(), asio::buffer(request));
  std::string got;
  closed = false;
  char buf[4096];
  std::function<void()> next = [&] {
    s.expires_after(quiet);
    s.async_read_some(asio::buffer(buf), [&](error_code ec, size_t n) {
      got.append(buf, n);
      if (ec == asio::error::eof) {
        closed = true;
      } else if (!ec) {
        next();
      }
    });
  };
  next();
  ioc.run_for(10s);
  return got;
}

std::string UpgradeRequest(uint16_t port, const std::string& token) {
  return "GET /api/edge_agent/channel HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nAuthorization: Bearer " +
         token + "\r\n\r\n";
}

TEST(FakeCloud, AcceptedSessionRecordsHeadersFramesAndAnswersHeartbeats) {
  FakeCloud cloud;
  WelcomeOptions w;
  w.lease_sec = 42;
  w.heartbeat_sec = 5;
  w.server_time = 1700000000123;
  cloud.SetWelcome(w);
  HeartbeatOptions hb;
  hb.lease_sec = 7;
  hb.drop = [](int, int64_t seq) { return seq == 2; };
  cloud.SetHeartbeat(hb);

  Client c;
  ASSERT_FALSE(c.Dial(cloud.port(), "t1", "agent-9"));
  auto [ec, welcome] = c.Read();
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(
      welcome,
      R"({"type":"welcome","data":{"session_id":"s1","protocol_version":1,)"
      R"("server_time":1700000000123,"lease_sec":42,"heartbeat_sec":5,"max_frame":8388608}})");

  ASSERT_TRUE(cloud.WaitForAttempts(1, kWait));
  UpgradeAttempt a = cloud.Attempts()[0];
  EXPECT_TRUE(a.accepted);
  EXPECT_EQ(a.status, 101);
  EXPECT_EQ(a.connection, 1);
  EXPECT_EQ(a.target, "/api/edge_agent/channel");
  EXPECT_EQ(a.Authorization(), "Bearer t1");
  EXPECT_EQ(a.Token(), "t1");
  EXPECT_EQ(a.AgentKey(), "agent-9");
  EXPECT_EQ(a.Protocol(), "1");
  EXPECT_EQ(a.AgentVersion(), "0.3.1");
  EXPECT_EQ(a.Header("x-edge-agent-key"), "agent-9");  // names match without regard to case

  const std::string hello = R"({"type":"hello","data":{"agent_version":"0.3.1"}})";
  ASSERT_FALSE(c.Write(hello));
  for (int seq = 1; seq <= 3; ++seq) {
    ASSERT_FALSE(c.Write(R"({"type":"heartbeat","data":{"seq":)" + std::to_string(seq) +
                         R"(,"config_version":0,"queued_events":0}})"));
  }
  // Heartbeat 2 is dropped: the acks that arrive are 1 and then 3.
  for (int64_t want : {1, 3}) {
    auto [rec, text] = c.Read();
    ASSERT_FALSE(rec) << rec.message();
    auto v = boost::json::parse(text).as_object();
    EXPECT_EQ(v.at("type").as_string(), "heartbeat_ack");
    EXPECT_EQ(v.at("data").at("seq").as_int64(), want);
    EXPECT_EQ(v.at("data").at("lease_sec").as_int64(), 7);
  }

  auto beats = cloud.WaitForFrames([](const Frame& f) { return f.type == "heartbeat"; }, 3, kWait);
  ASSERT_EQ(beats.size(), 3u);
  EXPECT_EQ(beats[2].DataInt("seq"), 3);
  EXPECT_LE(beats[0].at, beats[2].at);
  auto h = cloud.WaitForFrame("hello", kWait);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->index, 0u);
  EXPECT_EQ(h->connection, 1);
  EXPECT_EQ(h->text, hello);
  EXPECT_EQ(h->DataString("agent_version"), "0.3.1");
  EXPECT_FALSE(cloud.WaitForFrame("hello", 50ms, 1)) << "only one hello was sent";

  ASSERT_FALSE(c.Close(websocket::close_code::going_away));
  ASSERT_TRUE(cloud.WaitForDisconnect(1, kWait));
  auto info = cloud.Connection(1);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->session_id, "s1");
  EXPECT_TRUE(info->agent_sent_close);
  EXPECT_EQ(info->agent_close_code, 1001);
  EXPECT_EQ(info->frames, 4u);
}

TEST(FakeCloud, QueuedDecisionsComeFirstThenThePolicy) {
  FakeCloud cloud;
  cloud.QueueRefusal(503, "maintenance");
  cloud.SetUpgradePolicy(AcceptTokens({"t2"}));

  struct Case {
    std::string token;
    int status;
    std::string body;
  };
  for (const Case& tc :
       {Case{"t2", 503, "maintenance"}, Case{"t1", 401, "unauthorized"}, Case{"t2", 101, ""}}) {
    SCOPED_TRACE(tc.token + " " + std::to_string(tc.status));
    Client c;
    error_code ec = c.Dial(cloud.port(), tc.token);
    EXPECT_EQ(static_cast<int>(c.res.result_int()), tc.status);
    EXPECT_EQ(c.res.body(), tc.body);
    EXPECT_EQ(!ec, tc.status == 101) << ec.message();
  }
  auto attempts = cloud.Attempts();
  ASSERT_EQ(attempts.size(), 3u);
  EXPECT_EQ(attempts[0].status, 503);
  EXPECT_EQ(attempts[1].status, 401);
  EXPECT_FALSE(attempts[1].accepted);
  EXPECT_EQ(attempts[1].Token(), "t1");
  EXPECT_TRUE(attempts[2].accepted);
  EXPECT_EQ(attempts[2].connection, 1);
  EXPECT_EQ(cloud.latest_connection(), 1);
}

TEST(FakeCloud, RefusalFramingIsExactlyAsScripted) {
  struct Case {
    const char* name;
    Framing framing;
    bool has_length;
    bool closed;  // the server closed the connection after the body
  };
  const Case cases[] = {
      {"length", Framing::kContentLength, true, false},
      {"length, close", Framing::kContentLengthClose, true, true},
      {"no length, close", Framing::kNoLengthClose, false, true},
      {"no length, kept open", Framing::kNoLengthKeepOpen, false, false},
  };
  FakeCloud cloud;
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    cloud.QueueRefusal(403, "agent disabled by admin", tc.framing);
    bool closed = false;
    std::string got = RawExchange(cloud.port(), UpgradeRequest(cloud.port(), "t1"), closed);
    EXPECT_TRUE(got.starts_with("HTTP/1.1 403 Forbidden\r\n")) << got;
    EXPECT_TRUE(got.ends_with("\r\n\r\nagent disabled by admin")) << got;
    EXPECT_EQ(got.find("Content-Length: 23\r\n") != std::string::npos, tc.has_length) << got;
    EXPECT_EQ(closed, tc.closed);
  }
  // No answer at all: the request is recorded, nothing comes back, the line stays open.
  cloud.QueueUpgradeDecision(UpgradeDecision::Refuse(HttpReply{.framing = Framing::kNoAnswer}));
  bool closed = true;
  EXPECT_EQ(RawExchange(cloud.port(), UpgradeRequest(cloud.port(), "t9"), closed), "");
  EXPECT_FALSE(closed);
  ASSERT_TRUE(cloud.WaitForAttempts(5, kWait));
  EXPECT_EQ(cloud.Attempts()[4].Token(), "t9");
  EXPECT_EQ(cloud.Attempts()[4].status, 0);
}

TEST(FakeCloud, FragmentedAndOversizedMessages) {
  FakeCloud cloud;
  WelcomeOptions w;
  w.auto_send = false;
  cloud.SetWelcome(w);
  Client c(8u << 20);
  ASSERT_FALSE(c.Dial(cloud.port(), "t1"));
  ASSERT_TRUE(cloud.WaitForConnection(1, kWait));

  // Fragmented: the first read_some ends with the first 100-byte frame, and the pieces
  // make up the message.
  std::string text = R"({"type":"config","data":{"pad":")" + std::string(300, 'p') + R"("}})";
  ASSERT_TRUE(cloud.SendFragmented(text, 100));
  std::string got;
  bool done = false;
  auto [ec, part] = c.ReadSome(done);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(part.size(), 100u);
  EXPECT_FALSE(done);
  got += part;
  while (!done) {
    auto [ec2, more] = c.ReadSome(done);
    ASSERT_FALSE(ec2) << ec2.message();
    got += more;
  }
  EXPECT_EQ(got, text);

  // Exactly at the limit: delivered whole, as a valid envelope of that size.
  const size_t limit = 8u << 20;
  std::thread sender([&] { EXPECT_TRUE(cloud.SendOversized(limit)); });
  auto [ec3, big] = c.Read();
  sender.join();
  ASSERT_FALSE(ec3) << ec3.message();
  EXPECT_EQ(big.size(), limit);
  EXPECT_EQ(boost::json::parse(big).at("type").as_string(), "oversized");

  // One byte more: the client refuses it. Its close 1009 is followed at once by a reset
  // (Beast's teardown stops draining after one read), so the server may or may not get to
  // read it; when it does, the code is recorded.
  std::thread sender2([&] { cloud.SendOversized(limit + 1); });
  auto [ec4, none] = c.Read();
  sender2.join();
  EXPECT_EQ(ec4, websocket::error::message_too_big) << ec4.message();
  ASSERT_TRUE(cloud.WaitForDisconnect(1, kWait));
  auto info = cloud.Connection(1);
  if (info->agent_sent_close) {
    EXPECT_EQ(info->agent_close_code, 1009);
  }
}

TEST(FakeCloud, CloseFrameAbortAndRestartOnTheSamePort) {
  FakeCloud cloud;
  const uint16_t port = cloud.port();

  Client a;
  ASSERT_FALSE(a.Dial(port, "t1"));
  ASSERT_FALSE(a.Read().first);  // welcome
  std::thread closer([&] { EXPECT_TRUE(cloud.SendClose(4000, "bye")); });
  auto [ec, text] = a.Read();
  closer.join();
  EXPECT_EQ(ec, websocket::error::closed);
  EXPECT_EQ(a.ws().reason().code, 4000);
  ASSERT_TRUE(cloud.WaitForDisconnect(1, kWait));
  EXPECT_TRUE(cloud.Connection(1)->server_sent_close);

  Client b;
  ASSERT_FALSE(b.Dial(port, "t1"));
  ASSERT_FALSE(b.Read().first);
  ASSERT_FALSE(b.Write(R"({"type":"hello","data":{}})"));
  ASSERT_TRUE(cloud.WaitForFrame("hello", kWait));
  ASSERT_TRUE(cloud.Abort(2, /*reset=*/true));
  EXPECT_TRUE(b.Read().first);  // the connection is gone, without a close frame
  ASSERT_TRUE(cloud.WaitForDisconnect(2, kWait));
  EXPECT_FALSE(cloud.Connection(2)->agent_sent_close);
  EXPECT_FALSE(cloud.SendText("{}", 2));

  // Stop cuts live connections and refuses new ones; Start listens on the same port and
  // keeps what was recorded.
  Client d;
  ASSERT_FALSE(d.Dial(port, "t1"));
  ASSERT_TRUE(cloud.WaitForConnection(3, kWait));
  cloud.Stop();
  EXPECT_FALSE(cloud.running());
  EXPECT_TRUE(cloud.Connections()[2].closed_at.has_value());
  Client refused;
  EXPECT_TRUE(refused.Dial(port, "t1"));
  ASSERT_TRUE(cloud.Start());
  EXPECT_EQ(cloud.port(), port);
  Client e;
  ASSERT_FALSE(e.Dial(port, "t1"));
  ASSERT_TRUE(cloud.WaitForConnection(4, kWait));
  EXPECT_EQ(cloud.Frames().size(), 1u);
  EXPECT_EQ(cloud.Attempts().size(), 4u);
}

TEST(FakeCloud, EnrollmentIsRecordedAndAnsweredAsScripted) {
  FakeCloud cloud;
  auto post = [&](const std::string& target) {
    asio::io_context ioc;
    beast::tcp_stream s(ioc);
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), cloud.port()));
    http::request<http::string_body> req(http::verb::post, target, 11);
    req.set(http::field::host, "127.0.0.1");
    req.set(http::field::content_type, "application/json");
    req.body() = R"({"code":"ABC"})";
    req.prepare_payload();
    http::write(s, req);
    beast::flat_buffer buf;
    http::response<http::string_body> res;
    s.expires_after(kWait);
    http::read(s, buf, res);
    return res;
  };

  auto ok = post("/base/api/edge_agent/activate");
  EXPECT_EQ(ok.result_int(), 200u);
  EXPECT_EQ(boost::json::parse(ok.body()).at("token").as_string(), "t1");

  cloud.SetActivateHandler([](const HttpExchange& ex) {
    return HttpReply::Status(400, R"({"error":"bad code )" + ex.body.substr(9, 3) + R"("})");
  });
  auto bad = post("/api/edge_agent/activate");
  EXPECT_EQ(bad.result_int(), 400u);
  EXPECT_EQ(bad.body(), R"({"error":"bad code ABC"})");

  EXPECT_EQ(post("/elsewhere").result_int(), 404u);

  ASSERT_TRUE(cloud.WaitForActivateRequests(2, kWait));
  auto reqs = cloud.ActivateRequests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].target, "/base/api/edge_agent/activate");
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].Header("content-type"), "application/json");
  EXPECT_EQ(reqs[1].body, R"({"code":"ABC"})");
}

}  // namespace
}  // namespace edge::fake
