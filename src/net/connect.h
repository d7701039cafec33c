// Outbound connections to the server: one helper opens a TCP or TLS stream to the host and
// port of an http, https, ws or wss URL, through the proxy named by the environment (an
// HTTP CONNECT tunnel), under one deadline and a Cancellation. Enrollment's HTTP exchange
// and the WebSocket channel both run over the Stream it hands back.
//
//   auto s = co_await net::Dial(ctx, "wss://cloud.example/api/edge_agent/channel",
//                               {.deadline = net::DeadlineAfter(10s)});
//   if (!s) ...;                      // s.error() says what failed
//   websocket::stream<net::Stream> ws(std::move(*s));
//   co_await ws.async_handshake(host, target, asio::use_awaitable);
//
// Stream models Asio's AsyncReadStream and AsyncWriteStream, so Beast's http::async_read /
// async_write run over it directly, and it provides the WebSocket teardown hooks, so
// websocket::stream<Stream> works for plain and TLS connections alike. Its next_layer()
// is the TCP stream underneath (for TLS too), so beast::get_lowest_layer(ws) reaches the
// socket for close() and expires_after().
//
// Threading: Dial, and every operation on the Stream, must run on one strand (or a
// single-threaded io_context): a cancellation fired on another thread is carried over to
// that executor before it touches the socket.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "base/cancel.h"
#include "base/error.h"

namespace edge::net {

using Deadline = std::chrono::steady_clock::time_point;
// The point in time d from now.
inline Deadline DeadlineAfter(std::chrono::nanoseconds d) {
  return std::chrono::steady_clock::now() + d;
}
inline constexpr Deadline kNoDeadline = Deadline::max();

// The parts of a server URL that a connection needs.
struct Endpoint {
  std::string scheme;  // "http", "https", "ws" or "wss", lower case
  std::string host;    // host name or IP literal, without brackets
  std::string port;    // explicit port, or 80 / 443 by scheme
  bool tls() const { return scheme == "https" || scheme == "wss"; }
  // "host:port", with the host bracketed when it is an IPv6 literal.
  std::string HostPort() const;
};
// Parses an absolute http(s) or ws(s) URL. Other schemes, a missing host or a bad port
// are errors.
Result<Endpoint> ParseEndpoint(std::string_view url);

// A proxy to tunnel through: "http://[user:pass@]host[:port]" (a bare "host:port" means
// http). Its credentials, if any, go into Proxy-Authorization and are never printed.
struct ProxyURL {
  std::string host;      // without brackets
  std::string port;      // default 80
  std::string userinfo;  // "user:pass", percent-decoded, or empty
  std::string HostPort() const;
};
Result<ProxyURL> ParseProxyURL(std::string_view text);

// The standard proxy variables, read once from the environment or given by a test.
struct ProxySettings {
  std::string http_proxy;   // HTTP_PROXY, else http_proxy: for http and ws
  std::string https_proxy;  // HTTPS_PROXY, else https_proxy: for https and wss
  std::string no_proxy;     // NO_PROXY, else no_proxy
  static ProxySettings FromEnvironment();

  // The proxy to use for ep, or nullopt for a direct connection. Loopback hosts
  // ("localhost", "*.localhost", 127.0.0.0/8, ::1) are never proxied. A proxy variable
  // that does not parse is an error rather than a silent direct connection.
  Result<std::optional<ProxyURL>> ProxyFor(const Endpoint& ep) const;
};

// Whether no_proxy (a comma-separated list) exempts host:port from the proxy. Entries:
// "*" (everything), a host name ("example.com" matches it and its subdomains; ".example.com"
// and "*.example.com" only subdomains), an IP address, a CIDR range ("10.0.0.0/8"), each
// optionally with ":port" (then only that port matches). Case-insensitive. host carries
// no brackets; port is the connection's port.
bool NoProxyMatches(std::string_view no_proxy, std::string_view host, std::string_view port);
// True for "localhost", names ending in ".localhost" and loopback IP literals.
bool IsLoopbackHost(std::string_view host);

struct DialOptions {
  // One deadline for resolving, connecting, the proxy's CONNECT and the TLS handshake.
  Deadline deadline = kNoDeadline;
  // Turns off certificate and host-name verification (allow_insecure_server). TLS 1.2 or
  // later is still required.
  bool insecure = false;
  // Proxy variables; nullopt reads them from the environment at the time of the dial.
  std::optional<ProxySettings> proxy;
  // Extra trust anchors (PEM) besides the system store; for tests with a made-up CA.
  std::string extra_ca_pem;
};

// A connected stream: plain TCP, or TLS over TCP. Movable, not copyable.
class Stream {
 public:
  using Tcp = boost::beast::tcp_stream;
  using Tls = boost::beast::ssl_stream<boost::beast::tcp_stream>;
  using executor_type = boost::asio::any_io_executor;
  using next_layer_type = Tcp;

  explicit Stream(Tcp tcp) : v_(std::move(tcp)) {}
  Stream(Tls tls, std::shared_ptr<boost::asio::ssl::context> ctx)
      : v_(std::move(tls)), ssl_ctx_(std::move(ctx)) {}
  Stream(Stream&&) = default;
  Stream& operator=(Stream&&) = default;

  bool is_tls() const { return std::holds_alternative<Tls>(v_); }
  executor_type get_executor() { return tcp().get_executor(); }
  // The TCP stream underneath (also under TLS): close(), expires_after(), socket().
  Tcp& next_layer() {
    if (auto* t = std::get_if<Tls>(&v_)) return t->next_layer();
    return std::get<Tcp>(v_);
  }
  Tcp& tcp() { return next_layer(); }
  // Closes the socket; pending operations complete with an error.
  void close() { tcp().close(); }

  template <class MutableBufferSequence, class Token>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const MutableBufferSequence& b) {
          std::visit([&](auto& s) { s.async_read_some(b, std::move(handler)); }, v_);
        },
        token, buffers);
  }
  template <class ConstBufferSequence, class Token>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const ConstBufferSequence& b) {
          std::visit([&](auto& s) { s.async_write_some(b, std::move(handler)); }, v_);
        },
        token, buffers);
  }

  // WebSocket teardown: a TLS close_notify first, then the TCP shutdown.
  friend void teardown(boost::beast::role_type role, Stream& s, boost::system::error_code& ec) {
    std::visit(
        [&](auto& x) {
          using boost::beast::websocket::teardown;
          teardown(role, x, ec);
        },
        s.v_);
  }
  template <class TeardownHandler>
  friend void async_teardown(boost::beast::role_type role, Stream& s, TeardownHandler&& h) {
    std::visit(
        [&](auto& x) {
          using boost::beast::websocket::async_teardown;
          async_teardown(role, x, std::forward<TeardownHandler>(h));
        },
        s.v_);
  }

 private:
  std::variant<Tcp, Tls> v_;
  std::shared_ptr<boost::asio::ssl::context> ssl_ctx_;  // outlives the TLS engine
};

// Opens a stream to the URL's host and port on the calling coroutine's executor:
// resolve, connect (to each resolved address in turn), CONNECT through the proxy when
// one applies, then for https/wss the TLS handshake (TLS 1.2 minimum, SNI for host names,
// certificate and host-name verification unless insecure). Fails when the deadline
// passes ("... i/o timeout") or ctx is cancelled ("context canceled"); each error names
// the step and address that failed. The arguments are taken by value, so the returned
// awaitable may be handed to co_spawn.
boost::asio::awaitable<Result<Stream>> Dial(Cancellation ctx, std::string url, DialOptions opts);

// The text of a socket, TLS or HTTP parser error code: system errors in lower case
// ("connection refused"), end of stream as "EOF".
std::string ErrorText(const boost::system::error_code& ec);

// The error texts for a passed deadline and a cancelled context; Is() recognises them.
extern const Error ErrTimeout;   // "i/o timeout"
extern const Error ErrCanceled;  // "context canceled"

}  // namespace edge::net
