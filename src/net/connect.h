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

#include <array>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

// Where the proxy of a connection comes from, in the order they are tried.
enum class ProxySource { kNone, kConfig, kEnvironment, kSystem };

// The proxy choice: config.json's proxy_url first, then the standard variables, then (on
// Windows) the machine's WinHTTP proxy with its bypass list. Read once from the process
// (FromEnvironment) or given by a test.
struct ProxySettings {
  std::string http_proxy{};   // HTTP_PROXY, else http_proxy: for http and ws
  std::string https_proxy{};  // HTTPS_PROXY, else https_proxy: for https and wss
  std::string no_proxy{};     // NO_PROXY, else no_proxy
  // proxy_url of config.json: for every scheme, before the variables; NO_PROXY does not
  // apply to it.
  std::string proxy_url{};
  // The WinHTTP default proxy ("host:port", or per scheme "http=h:p;https=h:p") and its
  // bypass list ("*.corp;<local>"), used when neither of the above names a proxy.
  std::string system_proxy{};
  std::string system_bypass{};
  // The variables, the process's configured proxy (SetConfiguredProxy) and, on Windows,
  // the WinHTTP default proxy.
  static ProxySettings FromEnvironment();

  // The proxy to use for ep, or nullopt for a direct connection. Loopback hosts
  // ("localhost", "*.localhost", 127.0.0.0/8, ::1) are never proxied. A proxy setting
  // that does not parse is an error rather than a silent direct connection.
  Result<std::optional<ProxyURL>> ProxyFor(const Endpoint& ep) const;
  // Which setting ProxyFor takes its answer from (kNone: a direct connection).
  ProxySource SourceFor(const Endpoint& ep) const;
  // For people: "直连" or "代理 host:port(来源 proxy_url)"; never a password.
  std::string Describe(const Endpoint& ep) const;
};

// Sets the proxy_url that FromEnvironment reports from now on (the app calls it once,
// after loading config.json, before anything dials). Empty: none.
void SetConfiguredProxy(std::string proxy_url);

// The proxy that a WinHTTP proxy string names for ep's scheme ("" when none), and whether
// the bypass list exempts ep's host. Entries are separated by ';' or white space;
// "<local>" matches names without a dot, "*" wildcards match any run of characters.
std::string WinHttpProxyFor(std::string_view proxy, const Endpoint& ep);
bool WinHttpBypassMatches(std::string_view bypass, std::string_view host);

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
  // The TLS context; when empty, the one cached for (insecure, extra_ca_pem) is used,
  // built at the first TLS dial with these settings.
  std::shared_ptr<boost::asio::ssl::context> tls_context;
};

// Builds a TLS client context: TLS 1.2 or later, and unless insecure the system trust
// store plus extra_ca_pem with peer verification. It parses the whole trust store, so
// build it once per settings change, never per connection.
Result<std::shared_ptr<boost::asio::ssl::context>> MakeTlsContext(bool insecure,
                                                                  std::string_view extra_ca_pem);
// How many contexts MakeTlsContext has built in this process (tests).
int TlsContextsBuilt();

// Name lookups. IP literals never reach them. Each lookup of a host name runs on a thread
// of its own, so one slow lookup never delays another, and a dial whose deadline passes
// or whose context is cancelled abandons its lookup at once instead of waiting for it.
// A lookup function blocks until it has an answer (getaddrinfo by default).
using LookupFn = std::function<Result<std::vector<boost::asio::ip::tcp::endpoint>>(
    const std::string& host, const std::string& port)>;
// Replaces the lookup function (tests: a resolver that stalls or maps names to loopback);
// nullptr restores the system's. Returns the previous one.
LookupFn SetLookupForTesting(LookupFn fn);
// At most this many lookups run at once, abandoned ones included; more fail at once.
inline constexpr int kMaxLookups = 16;

// A buffer sequence of at most kMaxPieces pieces, held by value, so that one type stands
// for every buffer sequence Beast hands to a stream. A sequence of more pieces keeps its
// first kMaxPieces: a read_some or write_some may always transfer less than asked.
template <class Buffer>
class BufferPieces {
 public:
  static constexpr std::size_t kMaxPieces = 16;
  using value_type = Buffer;
  using const_iterator = const Buffer*;

  template <class Sequence>
  explicit BufferPieces(const Sequence& seq) {
    for (auto it = boost::asio::buffer_sequence_begin(seq);
         it != boost::asio::buffer_sequence_end(seq) && n_ < kMaxPieces; ++it) {
      Buffer b(*it);
      if (b.size() > 0) pieces_[n_++] = b;
    }
  }
  const Buffer* begin() const { return pieces_.data(); }
  const Buffer* end() const { return pieces_.data() + n_; }

 private:
  std::array<Buffer, kMaxPieces> pieces_{};
  std::size_t n_ = 0;
};
using MutablePieces = BufferPieces<boost::asio::mutable_buffer>;
using ConstPieces = BufferPieces<boost::asio::const_buffer>;

// A type-erased completion handler for void(Args...). It keeps the wrapped handler's
// associated executor (as an any_io_executor, so that Beast can post to it), and calls
// the handler through it. (Asio's own any_completion_handler cannot be posted by Beast in
// Boost 1.81: its executor lacks the blocking.never property.)
template <class... Args>
class ErasedHandler {
 public:
  using executor_type = boost::asio::any_io_executor;

  template <class Handler>
  ErasedHandler(Handler&& h, const boost::asio::any_io_executor& fallback)
      : ex_(boost::asio::get_associated_executor(h, fallback)),
        p_(std::make_unique<Holder<std::decay_t<Handler>>>(std::forward<Handler>(h))) {}
  ErasedHandler(ErasedHandler&&) noexcept = default;
  ErasedHandler& operator=(ErasedHandler&&) noexcept = default;

  executor_type get_executor() const noexcept { return ex_; }
  void operator()(Args... args) {
    auto p = std::move(p_);
    p->call(std::forward<Args>(args)...);
  }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void call(Args... args) = 0;
  };
  template <class H>
  struct Holder final : Base {
    // A Holder is made once, from the handler, and never copied or moved (it lives
    // behind a unique_ptr).
    template <class T>
    // NOLINTNEXTLINE(bugprone-forwarding-reference-overload)
    explicit Holder(T&& t) : h(std::forward<T>(t)) {}
    void call(Args... args) override { std::move(h)(std::forward<Args>(args)...); }
    H h;
  };
  boost::asio::any_io_executor ex_;
  std::unique_ptr<Base> p_;
};

// A connected stream: plain TCP, or TLS over TCP. Movable, not copyable.
//
// Its reads, writes and WebSocket teardown are type-erased: every buffer sequence becomes
// a ConstPieces or MutablePieces and every handler an ErasedHandler, and the
// work is done out of line. So each Beast operation over a Stream is compiled once, not
// once for TCP and once more for TLS.
class Stream {
 public:
  using Tcp = boost::beast::tcp_stream;
  using Tls = boost::beast::ssl_stream<boost::beast::tcp_stream>;
  using executor_type = boost::asio::any_io_executor;
  using next_layer_type = Tcp;
  using IoHandler = ErasedHandler<boost::system::error_code, std::size_t>;
  using TeardownHandler = ErasedHandler<boost::system::error_code>;

  explicit Stream(Tcp tcp);
  Stream(Tls tls, std::shared_ptr<boost::asio::ssl::context> ctx);
  Stream(Stream&&) noexcept;
  Stream& operator=(Stream&&) noexcept;
  ~Stream();

  // The server's certificate as the handshake presented it (TLS only, else nullopt):
  // subject and issuer as one-line names, expiry as "YYYY-MM-DD HH:MM:SS UTC", and the
  // number of certificates the server sent.
  struct PeerCertificate {
    std::string subject;
    std::string issuer;
    std::string not_after;
    int chain_length = 0;
  };
  std::optional<PeerCertificate> peer_certificate();
  executor_type get_executor();
  // The TCP stream underneath (also under TLS): close(), expires_after(), socket().
  Tcp& next_layer();
  Tcp& tcp() { return next_layer(); }
  // Closes the socket; pending operations complete with an error.
  void close();

  template <class MutableBufferSequence, class Token>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto h, const MutablePieces& b) {
          readSome(b, IoHandler(std::move(h), get_executor()));
        },
        token, MutablePieces(buffers));
  }
  template <class ConstBufferSequence, class Token>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto h, const ConstPieces& b) {
          writeSome(b, IoHandler(std::move(h), get_executor()));
        },
        token, ConstPieces(buffers));
  }

  // The erased operations themselves.
  void readSome(const MutablePieces& b, IoHandler h);
  void writeSome(const ConstPieces& b, IoHandler h);
  void asyncTeardown(boost::beast::role_type role, TeardownHandler h);

  // WebSocket teardown: a TLS close_notify first, then the TCP shutdown.
  friend void teardown(boost::beast::role_type role, Stream& s, boost::system::error_code& ec);
  template <class Handler>
  friend void async_teardown(boost::beast::role_type role, Stream& s, Handler&& h) {
    s.asyncTeardown(role, TeardownHandler(std::forward<Handler>(h), s.get_executor()));
  }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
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
