/*
 * Serves HTTP/1.1 from coroutines on one background thread, with or without TLS, and records what
 * clients do for the test to inspect. Accept starts a Connection per client; that does the
 * handshake when TLS is on and passes the stream to Serve, which reads requests, calls the handler
 * and writes its reply. The records and counters are shared with test threads under mu, and cv
 * wakes the WaitFor methods. The handler and the TLS settings are put in place before the thread
 * starts and are read without a lock.
 */
#include "support/tls_server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cctype>

namespace edge::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // tolower is undefined for negative values, which a plain char may hold.
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}
}  // namespace

std::optional<std::string> TlsServer::Request::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return v;
  }
  return std::nullopt;
}

struct TlsServer::Impl {
  asio::io_context ioc{1};
  asio::ssl::context ssl{asio::ssl::context::tls_server};
  tcp::acceptor acceptor{ioc};
  Handler handler;
  bool tls = true;
  std::thread thread;

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::vector<Request> requests;
  int handshake_failures = 0;
  int connections = 0;
  std::vector<std::string> server_names;

  template <class S>
  asio::awaitable<void> Serve(S& s) {
    // Lives across requests, because a read may take in the start of the next one.
    beast::flat_buffer buf;
    for (;;) {
      // A parser handles one message, hence a new one each time round. A body over 64 MiB fails
      // the read and ends the connection.
      http::request_parser<http::string_body> p;
      p.body_limit(64 * 1024 * 1024);
      auto [ec, n] = co_await http::async_read(s, buf, p, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      Request req;
      const auto& m = p.get();
      req.method = std::string(m.method_string());
      req.target = std::string(m.target());
      for (const auto& f : m) req.headers.emplace_back(f.name_string(), f.value());
      req.body = m.body();
      {
        // Recorded before the handler runs, so a client that has its reply can count on the
        // request being in requests(). The lock is released first, which lets the handler call the
        // accessors.
        std::lock_guard lk(mu);
        requests.push_back(req);
      }
      cv.notify_all();
      Reply r = handler(req);
      if (r.raw) {
        auto [wec, wn] = co_await asio::async_write(s, asio::buffer(*r.raw),
                                                    asio::as_tuple(asio::use_awaitable));
        if (wec) co_return;
      } else {
        // 11 is HTTP/1.1 in Beast's notation; prepare_payload then sets Content-Length from the
        // body.
        http::response<http::string_body> res(static_cast<http::status>(r.status), 11);
        for (const auto& [k, v] : r.headers) res.insert(k, v);
        res.body() = r.body;
        res.prepare_payload();
        auto [wec, wn] = co_await http::async_write(s, res, asio::as_tuple(asio::use_awaitable));
        if (wec) co_return;
      }
      // A timer that never expires keeps this coroutine, and with it the socket, alive. hang is
      // tested before raw, so a raw reply can hang too.
      if (r.hang) {
        asio::steady_timer forever(ioc, asio::steady_timer::time_point::max());
        co_await forever.async_wait(asio::as_tuple(asio::use_awaitable));
        co_return;
      }
      if (r.raw) co_return;  // raw replies end the connection
    }
  }

  asio::awaitable<void> Connection(tcp::socket sock) {
    if (!tls) {
      co_await Serve(sock);
      co_return;
    }
    asio::ssl::stream<tcp::socket> s(std::move(sock), ssl);
    auto [ec] = co_await s.async_handshake(asio::ssl::stream_base::server,
                                           asio::as_tuple(asio::use_awaitable));
    {
      // Noted before the result is checked, so a failed handshake adds an entry too.
      const char* sni = SSL_get_servername(s.native_handle(), TLSEXT_NAMETYPE_host_name);
      std::lock_guard lk(mu);
      server_names.emplace_back(sni ? sni : "");
    }
    if (ec) {
      {
        std::lock_guard lk(mu);
        ++handshake_failures;
      }
      cv.notify_all();
      co_return;
    }
    co_await Serve(s);
  }

  asio::awaitable<void> Accept() {
    for (;;) {
      auto [ec, sock] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      {
        std::lock_guard lk(mu);
        // Counted at accept, before the handshake, so clients that later fail it are included.
        ++connections;
      }
      cv.notify_all();
      asio::co_spawn(ioc, Connection(std::move(sock)), asio::detached);
    }
  }
};

TlsServer::TlsServer(Options opts, Handler handler)
    : impl_(std::make_unique<Impl>()), tls_(opts.tls), address_(opts.address) {
  cert_ = opts.cert ? *opts.cert : MakeTestCert();
  impl_->handler = std::move(handler);
  impl_->tls = opts.tls;
  if (opts.tls) {
    impl_->ssl.use_certificate_chain(asio::buffer(cert_.cert_pem));
    impl_->ssl.use_private_key(asio::buffer(cert_.key_pem), asio::ssl::context::pem);
    if (opts.max_tls_version != 0) {
      // TLS1_1_VERSION is numerically below TLS1_2_VERSION and takes this branch; newer OpenSSL
      // releases refuse such versions at their default security level. A minimum of 0 means the
      // lowest version the library supports.
      if (opts.max_tls_version < TLS1_2_VERSION)
        SSL_CTX_set_security_level(impl_->ssl.native_handle(), 0);
      SSL_CTX_set_min_proto_version(impl_->ssl.native_handle(), 0);
      SSL_CTX_set_max_proto_version(impl_->ssl.native_handle(), opts.max_tls_version);
    }
  }
  tcp::endpoint ep(asio::ip::make_address(opts.address), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  port_ = impl_->acceptor.local_endpoint().port();
  // Queued before run is called, which would otherwise find no work and return.
  asio::co_spawn(impl_->ioc, impl_->Accept(), asio::detached);
  impl_->thread = std::thread([this] { impl_->ioc.run(); });
}

TlsServer::~TlsServer() {
  // Ends run even with hanging replies pending; their coroutines are destroyed with the
  // io_context, after the join.
  impl_->ioc.stop();
  impl_->thread.join();
}

std::string TlsServer::URL() const {
  // ::1 becomes [::1], as its colons would otherwise run into the port.
  std::string host = address_.find(':') != std::string::npos ? "[" + address_ + "]" : address_;
  return std::string(tls_ ? "https" : "http") + "://" + host + ":" + std::to_string(port_);
}

std::vector<TlsServer::Request> TlsServer::requests() const {
  std::lock_guard lk(impl_->mu);
  return impl_->requests;
}

int TlsServer::handshake_failures() const {
  std::lock_guard lk(impl_->mu);
  return impl_->handshake_failures;
}

std::vector<std::string> TlsServer::server_names() const {
  std::lock_guard lk(impl_->mu);
  return impl_->server_names;
}

int TlsServer::connections() const {
  std::lock_guard lk(impl_->mu);
  return impl_->connections;
}

bool TlsServer::WaitForRequests(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(impl_->mu);
  // The condition is tested before waiting, so a count already reached returns at once; on timeout
  // the result is its last value.
  return impl_->cv.wait_for(lk, timeout, [&] { return impl_->requests.size() >= n; });
}

bool TlsServer::WaitForConnections(int n, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(impl_->mu);
  return impl_->cv.wait_for(lk, timeout, [&] { return impl_->connections >= n; });
}

}  // namespace edge::testing
