/*
 * Accepts local TCP connections and turns each HTTP request into an HttpIn for the handler, then
 * writes the HttpOut it returns. Listen checks and binds the address and starts the Accept
 * coroutine, which starts one Serve coroutine per connection; ServeLoop reads, calls the handler
 * and writes until the peer or an error ends it. These coroutines share one Impl, whose `open`
 * flag and set of connections carry no lock, so they belong to the thread that runs the
 * io_context. Close clears the flag and closes the sockets, and the coroutines then end by
 * themselves.
 */
#include "common/local_http.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <set>

#include "base/format.h"
#include "base/ip.h"

namespace edge::devtools {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {
// Operations awaited with this token return their error code as the first tuple element instead of
// throwing, so callers have to check it.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

// An escape needs two hex digits after the percent sign: "%2F" gives 2 * 16 + 15 = 47, a slash,
// while "%4" at the end is copied unchanged.
std::string QueryUnescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && HexDigit(s[i + 1]) >= 0 &&
               HexDigit(s[i + 2]) >= 0) {
      out += static_cast<char>(HexDigit(s[i + 1]) * 16 + HexDigit(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string HttpIn::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFoldAscii(k, name)) return v;
  }
  return "";
}

std::string HttpIn::Param(std::string_view name) const {
  std::string_view q = query;
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view kv = q.substr(0, amp);
    size_t eq = kv.find('=');
    // Names are compared undecoded and the first match wins. Without "=" the whole piece is the
    // name, so "a&b=1" yields "" for "a" and "1" for "b".
    if (kv.substr(0, eq) == name) {
      return eq == std::string_view::npos ? "" : QueryUnescape(kv.substr(eq + 1));
    }
    if (amp == std::string_view::npos) break;
    q.remove_prefix(amp + 1);
  }
  return "";
}

HttpOut HttpOut::Json(int status, std::string body) {
  HttpOut o;
  o.status = status;
  o.body = std::move(body);
  if (o.body.empty() || o.body.back() != '\n') o.body += '\n';
  return o;
}

HttpOut HttpOut::Text(int status, std::string body) {
  HttpOut o;
  o.status = status;
  o.content_type = "text/plain; charset=utf-8";
  o.body = std::move(body);
  return o;
}

HttpOut HttpOut::Error(int status, std::string_view message) {
  boost::json::object o;
  // Serializing through a JSON object escapes quotes and control characters in the message.
  o["error"] = message;
  return Json(status, boost::json::serialize(o));
}

struct LocalHttpServer::Impl {
  Impl(asio::io_context& io, HttpHandler h) : ioc(io), handler(std::move(h)) {}
  asio::io_context& ioc;
  HttpHandler handler;
  Options options;
  std::optional<tcp::acceptor> acceptor;
  // Close reaches open sockets through this set, and Accept compares its size with the limit;
  // Serve removes its own entry.
  std::set<std::shared_ptr<beast::tcp_stream>> conns;
  uint16_t port = 0;
  bool open = false;

  asio::awaitable<void> Accept(std::shared_ptr<Impl> self) {
    while (open && acceptor) {
      auto [ec, sock] = co_await acceptor->async_accept(kAwait);
      if (ec || !open) break;
      if (conns.size() >= options.max_connections) continue;  // closed as `sock` goes
      auto s = std::make_shared<beast::tcp_stream>(std::move(sock));
      conns.insert(s);
      asio::co_spawn(ioc, Serve(self, s), asio::detached);
    }
  }

  // `self` keeps the server state alive while the connection runs.
  asio::awaitable<void> Serve(std::shared_ptr<Impl> self, std::shared_ptr<beast::tcp_stream> s) {
    (void)self;
    try {
      co_await ServeLoop(*s);
    } catch (const std::exception&) {
      // A handler that throws loses its connection, nothing more.
    }
    error_code ec;
    s->socket().close(ec);
    conns.erase(s);
  }

  asio::awaitable<void> ServeLoop(beast::tcp_stream& s) {
    // The buffer outlives a single request because a read may already take in bytes of the next
    // one.
    beast::flat_buffer buf;
    std::string remote;
    {
      error_code ec;
      auto ep = s.socket().remote_endpoint(ec);
      if (!ec) {
        auto a = ep.address();
        if (a.is_v6() && a.to_v6().is_v4_mapped()) {
          a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
        }
        remote = a.to_string();
      }
    }
    for (;;) {
      // A parser handles one message only, so each round makes a new one.
      http::request_parser<http::string_body> parser;
      parser.body_limit(options.body_limit);
      // The 60 seconds cover the idle wait for the next request as well as reading it.
      s.expires_after(std::chrono::seconds(60));
      auto [ec, n] = co_await http::async_read(s, buf, parser, kAwait);
      if (ec) co_return;
      // The handler may take longer than the read limit, so no deadline runs meanwhile.
      s.expires_never();
      auto& req = parser.get();
      HttpIn in;
      in.method = std::string(req.method_string());
      in.target = std::string(req.target());
      size_t q = in.target.find('?');
      in.path = in.target.substr(0, q);
      if (q != std::string::npos) in.query = in.target.substr(q + 1);
      for (const auto& f : req) in.headers.emplace_back(f.name_string(), f.value());
      in.body = std::move(req.body());
      in.remote = remote;
      const bool keep = req.keep_alive();
      const unsigned version = req.version();
      HttpOut out = co_await handler(std::move(in));
      http::response<http::string_body> res{static_cast<http::status>(out.status), version};
      if (!out.content_type.empty()) res.set(http::field::content_type, out.content_type);
      for (const auto& [k, v] : out.headers) res.insert(k, v);
      res.body() = std::move(out.body);
      res.keep_alive(keep);
      // Sets Content-Length from the body, so it has to follow the body assignment.
      res.prepare_payload();
      s.expires_after(std::chrono::seconds(30));
      auto [wec, wn] = co_await http::async_write(s, res, kAwait);
      if (wec || !keep) co_return;
    }
  }
};

LocalHttpServer::LocalHttpServer(asio::io_context& ioc, HttpHandler handler)
    : impl_(std::make_shared<Impl>(ioc, std::move(handler))) {}

LocalHttpServer::~LocalHttpServer() { Close(); }

Result<void> LocalHttpServer::Listen(const Options& options) {
  auto ip = ParseIP(options.address);
  if (!ip || !ip->IsLoopback()) {
    return Fail(Error(Sprintf("listen address %q is not a loopback address", options.address)));
  }
  impl_->options = options;
  error_code ec;
  // A local acceptor is moved into Impl only once all steps succeed; a failed bind leaves the
  // stored one untouched.
  tcp::acceptor a(impl_->ioc);
  tcp::endpoint ep(asio::ip::make_address(ip->String(), ec), options.port);
  if (ec) return Fail(Error(Sprintf("listen address %q: %s", options.address, ec.message())));
  a.open(ep.protocol(), ec);
  if (!ec) a.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) a.bind(ep, ec);
  if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    return Fail(
        Error(Sprintf("listen on %s: %s",
                      JoinHostPort(options.address, std::to_string(options.port)), ec.message())));
  }
  // With port 0 the system picks the port, so the real one is read back here.
  impl_->port = a.local_endpoint().port();
  impl_->acceptor.emplace(std::move(a));
  // Must precede the spawn, since Accept leaves its loop when `open` is false.
  impl_->open = true;
  asio::co_spawn(impl_->ioc, impl_->Accept(impl_), asio::detached);
  return {};
}

uint16_t LocalHttpServer::port() const { return impl_->port; }

void LocalHttpServer::Close() {
  impl_->open = false;
  error_code ec;
  if (impl_->acceptor) {
    impl_->acceptor->close(ec);
  }
  // Closing leaves the set unchanged during this loop; each Serve erases its entry later, when its
  // pending operation fails.
  for (auto& c : impl_->conns) c->socket().close(ec);
}

}  // namespace edge::devtools
