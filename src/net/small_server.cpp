#include "net/small_server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <charconv>

#include "base/format.h"
#include "base/ip.h"

namespace edge::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

struct SmallServer::Conn : std::enable_shared_from_this<Conn> {
  explicit Conn(tcp::socket s) : stream(std::move(s)) {}
  beast::tcp_stream stream;
  void close() {
    asio::post(stream.get_executor(), [self = shared_from_this()] {
      boost::system::error_code ec;
      self->stream.socket().shutdown(tcp::socket::shutdown_both, ec);
      self->stream.socket().close(ec);
    });
  }
};

SmallServer::SmallServer(asio::io_context& ioc, SmallServerOptions opts) : ioc_(ioc), opts_(opts) {}

// Close throws only when memory or a mutex fails, where ending the process is the answer.
// NOLINTNEXTLINE(bugprone-exception-escape)
SmallServer::~SmallServer() { Close(); }

Result<void> SmallServer::Listen(const std::string& addr) {
  auto fail = [&](std::string_view what) {
    return Fail(Error(Sprintf("listen tcp %s: %s", addr, what)));
  };
  auto hp = SplitHostPort(addr);
  if (!hp) return fail(hp.error().message());
  uint16_t port = 0;
  const std::string& p = hp->port;
  if (!p.empty()) {
    auto [end, err] = std::from_chars(p.data(), p.data() + p.size(), port);
    if (err != std::errc() || end != p.data() + p.size()) {
      return fail(Sprintf("address %s: invalid port", p));
    }
  }
  boost::system::error_code ec;
  const bool local = hp->host.size() == 9 && (hp->host == "localhost" || hp->host == "LOCALHOST");
  auto a = local ? asio::ip::address(asio::ip::address_v4::loopback())
                 : asio::ip::make_address(hp->host, ec);
  if (ec) return fail(Sprintf("address %s: not an IP address", hp->host));
  const tcp::endpoint ep(a, port);
  auto acc = std::make_shared<tcp::acceptor>(asio::make_strand(ioc_));
  acc->open(ep.protocol(), ec);
  if (ec) return fail("socket: " + ec.message());
#ifdef _WIN32
  acc->set_option(asio::detail::socket_option::boolean<SOL_SOCKET, SO_EXCLUSIVEADDRUSE>(true), ec);
#else
  acc->set_option(tcp::acceptor::reuse_address(true), ec);
#endif
  if (acc->bind(ep, ec); ec) return fail("bind: " + ec.message());
  if (acc->listen(asio::socket_base::max_listen_connections, ec); ec) {
    return fail("listen: " + ec.message());
  }
  acceptor_ = std::move(acc);
  backoff_ = std::make_shared<asio::steady_timer>(acceptor_->get_executor());
  return {};
}

tcp::endpoint SmallServer::local() const {
  boost::system::error_code ec;
  return acceptor_ ? acceptor_->local_endpoint(ec) : tcp::endpoint{};
}

size_t SmallServer::connections() {
  std::lock_guard l(mu_);
  return conns_.size();
}

void SmallServer::Serve(SmallHandler handler) {
  handler_ = std::move(handler);
  asio::co_spawn(acceptor_->get_executor(), acceptLoop(), [](std::exception_ptr) {});
}

void SmallServer::Close() {
  std::map<uint64_t, std::weak_ptr<Conn>> conns;
  {
    std::lock_guard l(mu_);
    if (closed_) return;
    closed_ = true;
    conns.swap(conns_);
  }
  if (acceptor_) {
    asio::post(acceptor_->get_executor(), [acc = acceptor_, timer = backoff_] {
      boost::system::error_code ec;
      acc->close(ec);
      timer->cancel();
    });
  }
  for (auto& [id, w] : conns) {
    if (auto c = w.lock()) c->close();
  }
}

asio::awaitable<void> SmallServer::acceptLoop() {
  auto acc = acceptor_;
  auto timer = backoff_;
  std::chrono::nanoseconds backoff{0};
  for (;;) {
    auto [ec, sock] =
        co_await acc->async_accept(asio::make_strand(ioc_), asio::as_tuple(asio::use_awaitable));
    if (ec) {
      if (!acc->is_open() || ec == asio::error::operation_aborted) co_return;
      backoff = backoff.count() == 0 ? opts_.acceptBackoffFirst
                                     : std::min(backoff * 2, opts_.acceptBackoffMax);
      timer->expires_after(backoff);
      co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    backoff = std::chrono::nanoseconds{0};
    boost::system::error_code nd;
    sock.set_option(tcp::no_delay(true), nd);  // one answer is one write: no need to wait
    auto c = std::make_shared<Conn>(std::move(sock));
    uint64_t id = 0;
    {
      std::lock_guard l(mu_);
      if (closed_) co_return;
      if (conns_.size() >= opts_.maxConnections) {
        boost::system::error_code ignored;
        c->stream.socket().close(ignored);  // over the cap: the client tries again later
        continue;
      }
      id = ++nextID_;
      conns_[id] = c;
    }
    asio::co_spawn(c->stream.get_executor(), serve(c), [this, id](std::exception_ptr) {
      std::lock_guard l(mu_);
      conns_.erase(id);
    });
  }
}

asio::awaitable<void> SmallServer::serve(std::shared_ptr<Conn> c) {
  // The buffer never grows past the header limit: nothing a client sends is held beyond it.
  beast::flat_buffer buf(opts_.headerLimit);
  for (size_t n = 0; n < opts_.requestsPerConnection; ++n) {
    http::request_parser<http::empty_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(opts_.headerLimit));
    parser.body_limit(0);
    c->stream.expires_after(opts_.headerTimeout);
    auto [ec, read] =
        co_await http::async_read(c->stream, buf, parser, asio::as_tuple(asio::use_awaitable));
    if (ec) {
      // A malformed request, one with a body or one too large gets 400; a closed
      // connection or a time-out gets nothing.
      const bool answer =
          ec.category() == http::make_error_code(http::error::bad_target).category() &&
          ec != http::error::end_of_stream && ec != http::error::partial_message;
      if (answer) {
        SmallResponse bad{http::status::bad_request, 11};
        bad.set(http::field::content_type, "text/plain; charset=utf-8");
        bad.set(http::field::connection, "close");
        bad.body() = "bad request\n";
        bad.prepare_payload();
        c->stream.expires_after(opts_.writeTimeout);
        co_await http::async_write(c->stream, bad, asio::as_tuple(asio::use_awaitable));
      }
      break;
    }
    const auto& h = parser.get();
    SmallRequest req{h.method(), std::string(h.target())};
    SmallResponse res = handler_(req);
    const bool keep = h.keep_alive() && n + 1 < opts_.requestsPerConnection;
    res.version(h.version());
    const size_t length = res.body().size();
    if (req.method == http::verb::head) res.body().clear();
    res.content_length(length);
    res.keep_alive(keep);
    c->stream.expires_after(opts_.writeTimeout);
    http::serializer<false, http::string_body> sr(res);
    if (req.method == http::verb::head) {
      auto [hec, hn] =
          co_await http::async_write_header(c->stream, sr, asio::as_tuple(asio::use_awaitable));
      if (hec) break;
    } else {
      auto [wec, wn] =
          co_await http::async_write(c->stream, sr, asio::as_tuple(asio::use_awaitable));
      if (wec) break;
    }
    if (!keep) break;
  }
  boost::system::error_code ec;
  c->stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  c->stream.socket().close(ec);
}

}  // namespace edge::net
