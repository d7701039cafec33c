/*
 * Runs a CONNECT proxy as coroutines on one io_context, driven by a single thread that the
 * constructor starts and the destructor stops. The accept loop spawns a coroutine for each
 * connection, which reads the request header, records the target, and either answers with an error
 * status or connects to loopback and relays. Relaying is two one-way pumps that share ownership of
 * both sockets. The test's threads meet the proxy's thread only at the recorded tunnels and the
 * connection count, which a mutex guards.
 */
#include "support/connect_proxy.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <mutex>
#include <thread>

namespace edge::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

struct ConnectProxy::Impl {
  asio::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  Options opts;
  std::thread thread;
  mutable std::mutex mu;
  std::vector<Tunnel> tunnels;
  int connections = 0;

  // Copies one direction until a read or write fails. The shared pointers keep both sockets open
  // until the pumps of both directions have ended.
  static asio::awaitable<void> Pump(std::shared_ptr<tcp::socket> from,
                                    std::shared_ptr<tcp::socket> to) {
    std::array<char, 16 * 1024> buf;
    for (;;) {
      auto [ec, n] =
          co_await from->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      // Forward what was read before looking at the read's error, so bytes delivered along with it
      // are not lost.
      if (n > 0) {
        auto [wec, wn] = co_await asio::async_write(*to, asio::buffer(buf.data(), n),
                                                    asio::as_tuple(asio::use_awaitable));
        if (wec) break;
      }
      if (ec) break;
    }
    // Pass the end of the stream on as a half-close: the receiver sees end of file while the
    // opposite pump can still carry its answer.
    boost::system::error_code ignored;
    to->shutdown(tcp::socket::shutdown_send, ignored);
    from->shutdown(tcp::socket::shutdown_receive, ignored);
  }

  asio::awaitable<void> Connection(tcp::socket sock) {
    auto client = std::make_shared<tcp::socket>(std::move(sock));
    beast::flat_buffer buf;
    http::request_parser<http::empty_body> p;
    auto [ec, n] =
        co_await http::async_read_header(*client, buf, p, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    const auto& req = p.get();
    Tunnel t;
    t.target = std::string(req.target());
    if (auto it = req.find(http::field::proxy_authorization); it != req.end()) {
      t.auth = std::string(it->value());
    }
    {
      // Recorded before any check, so requests answered with 405, 400 or the refusal status are
      // listed too.
      std::lock_guard lk(mu);
      tunnels.push_back(t);
    }
    // The text is taken by value so that it lives in the coroutine frame until the write has
    // finished.
    auto reply = [&](std::string text) -> asio::awaitable<void> {
      co_await asio::async_write(*client, asio::buffer(text), asio::as_tuple(asio::use_awaitable));
    };
    if (req.method() != http::verb::connect) {
      co_await reply("HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n");
      co_return;
    }
    if (opts.refuse_status != 0) {
      co_await reply("HTTP/1.1 " + std::to_string(opts.refuse_status) +
                     " Refused\r\nContent-Length: 0\r\n\r\n");
      co_return;
    }
    // Only the port of the target is used: every tunnel ends on 127.0.0.1.
    auto colon = t.target.rfind(':');
    // "cloud.test:8443" gives "8443". With no colon the string is empty, stoul throws, and the
    // zero port is answered with 400.
    std::string port = colon == std::string::npos ? "" : t.target.substr(colon + 1);
    auto upstream = std::make_shared<tcp::socket>(ioc);
    unsigned long pn = 0;
    try {
      pn = std::stoul(port);
    } catch (...) {
      pn = 0;
    }
    if (pn == 0 || pn > 65535) {
      co_await reply("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
      co_return;
    }
    auto [uec] = co_await upstream->async_connect(
        tcp::endpoint(asio::ip::address_v4::loopback(), static_cast<unsigned short>(pn)),
        asio::as_tuple(asio::use_awaitable));
    if (uec) {
      co_await reply("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
      co_return;
    }
    co_await reply("HTTP/1.1 200 Connection established\r\n\r\n");
    if (buf.size() > 0) {  // bytes the client sent right behind its request
      // These must be written before the client's pump starts, or later bytes could overtake them.
      co_await asio::async_write(*upstream, buf.data(), asio::as_tuple(asio::use_awaitable));
    }
    asio::co_spawn(ioc, Pump(upstream, client), asio::detached);
    co_await Pump(client, upstream);
  }

  asio::awaitable<void> Accept() {
    for (;;) {
      auto [ec, sock] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      {
        std::lock_guard lk(mu);
        ++connections;
      }
      asio::co_spawn(ioc, Connection(std::move(sock)), asio::detached);
    }
  }
};

ConnectProxy::ConnectProxy(Options opts) : impl_(std::make_unique<Impl>()) {
  impl_->opts = opts;
  // Port 0 lets the system pick a free port, read back below once bound.
  tcp::endpoint ep(asio::ip::address_v4::loopback(), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  port_ = impl_->acceptor.local_endpoint().port();
  // Queued before the thread starts, since run() returns at once when there is no work.
  asio::co_spawn(impl_->ioc, impl_->Accept(), asio::detached);
  impl_->thread = std::thread([this] { impl_->ioc.run(); });
}

ConnectProxy::~ConnectProxy() {
  // Stopping does not wait for open tunnels; the join must precede the release of impl_, which the
  // thread uses.
  impl_->ioc.stop();
  impl_->thread.join();
}

std::string ConnectProxy::URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<ConnectProxy::Tunnel> ConnectProxy::tunnels() const {
  std::lock_guard lk(impl_->mu);
  return impl_->tunnels;
}

int ConnectProxy::connections() const {
  std::lock_guard lk(impl_->mu);
  return impl_->connections;
}

}  // namespace edge::testing
