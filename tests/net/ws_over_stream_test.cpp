// A WebSocket client runs over the Stream that Dial hands back, plain and TLS alike:
// handshake, messages both ways, and the closing handshake (teardown).
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <thread>

#include "net/connect.h"
#include "net_test_util.h"
#include "support/test_cert.h"

// Designated initializers name only the options a case needs.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace edge::net {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// Echoes every message of one WebSocket connection, then answers the close.
class EchoServer {
 public:
  explicit EchoServer(bool tls) : tls_(tls), cert_(edge::testing::MakeTestCert()) {
    ssl_.use_certificate_chain(asio::buffer(cert_.cert_pem));
    ssl_.use_private_key(asio::buffer(cert_.key_pem), asio::ssl::context::pem);
    tcp::endpoint ep(asio::ip::address_v4::loopback(), 0);
    acceptor_.open(ep.protocol());
    acceptor_.bind(ep);
    acceptor_.listen();
    asio::co_spawn(ioc_, Accept(), asio::detached);
    thread_ = std::thread([this] { ioc_.run(); });
  }
  ~EchoServer() {
    ioc_.stop();
    thread_.join();
  }
  std::string URL() const {
    return std::string(tls_ ? "wss" : "ws") +
           "://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/echo";
  }
  const edge::testing::TestCert& cert() const { return cert_; }

 private:
  // The server side runs over net::Stream too, so the WebSocket code is instantiated
  // for one stream type only (it is heavy to compile).
  static asio::awaitable<void> Echo(websocket::stream<Stream>& ws) {
    auto [aec] = co_await ws.async_accept(asio::as_tuple(asio::use_awaitable));
    if (aec) co_return;
    for (;;) {
      beast::flat_buffer buf;
      auto [rec, n] = co_await ws.async_read(buf, asio::as_tuple(asio::use_awaitable));
      if (rec) co_return;  // closed by the client
      ws.text(ws.got_text());
      auto [wec, wn] = co_await ws.async_write(buf.data(), asio::as_tuple(asio::use_awaitable));
      if (wec) co_return;
    }
  }
  asio::awaitable<void> Accept() {
    auto [ec, sock] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    beast::tcp_stream tcp(std::move(sock));
    if (!tls_) {
      websocket::stream<Stream> ws(Stream(std::move(tcp)));
      co_await Echo(ws);
      co_return;
    }
    Stream::Tls t(std::move(tcp), ssl_);
    auto [hec] = co_await t.async_handshake(asio::ssl::stream_base::server,
                                            asio::as_tuple(asio::use_awaitable));
    if (hec) co_return;
    websocket::stream<Stream> ws(Stream(std::move(t), nullptr));
    co_await Echo(ws);
  }

  bool tls_;
  edge::testing::TestCert cert_;
  asio::io_context ioc_{1};
  asio::ssl::context ssl_{asio::ssl::context::tls_server};
  tcp::acceptor acceptor_{ioc_};
  std::thread thread_;
};

// Dials, upgrades, sends one message, reads the echo and closes; returns the echo.
asio::awaitable<Result<std::string>> RoundTrip(std::string url, DialOptions opts) {
  auto s = co_await Dial(Cancellation(), url, opts);
  if (!s) co_return Fail(s.error());
  const bool tls = s->is_tls();
  websocket::stream<Stream> ws(std::move(*s));
  EXPECT_EQ(ws.next_layer().is_tls(), tls);
  beast::get_lowest_layer(ws).expires_after(10s);  // the socket underneath, TLS or not
  auto [hec] =
      co_await ws.async_handshake("127.0.0.1", "/echo", asio::as_tuple(asio::use_awaitable));
  if (hec) co_return Fail(Error("handshake: " + hec.message()));
  ws.text(true);
  auto [wec, wn] = co_await ws.async_write(asio::buffer(std::string("ping over the stream")),
                                           asio::as_tuple(asio::use_awaitable));
  if (wec) co_return Fail(Error("write: " + wec.message()));
  beast::flat_buffer buf;
  auto [rec, rn] = co_await ws.async_read(buf, asio::as_tuple(asio::use_awaitable));
  if (rec) co_return Fail(Error("read: " + rec.message()));
  auto [cec] =
      co_await ws.async_close(websocket::close_code::normal, asio::as_tuple(asio::use_awaitable));
  if (cec) co_return Fail(Error("close: " + cec.message()));
  co_return beast::buffers_to_string(buf.data());
}

TEST(WebSocketOverStream, Plain) {
  EchoServer server(false);
  auto r = edge::nettest::RunCoro(RoundTrip(server.URL(), {.deadline = DeadlineAfter(10s)}));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, "ping over the stream");
}

TEST(WebSocketOverStream, Tls) {
  EchoServer server(true);
  auto r = edge::nettest::RunCoro(RoundTrip(
      server.URL(), {.deadline = DeadlineAfter(10s), .extra_ca_pem = server.cert().ca_pem}));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, "ping over the stream");
}

}  // namespace
}  // namespace edge::net
