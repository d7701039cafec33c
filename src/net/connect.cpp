/*
 * Opens outgoing connections: it picks a proxy or a direct route, resolves, connects, asks the
 * proxy for a tunnel, and runs the TLS handshake if the URL needs one. Dial drives these steps in
 * order under one StepGuard, whose stop callback wakes or closes whatever the current step waits
 * on; the callback must be replaced or cleared before the object it refers to moves. The result is
 * a Stream that hides whether TLS is in use. Lookups, the last TLS context and the configured
 * proxy are process-wide, each behind its own mutex.
 */
#include "net/connect.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <variant>

#include "base/base64.h"
#include "base/format.h"
#include "base/fs.h"
#include "base/ip.h"
#include "base/url.h"
#include "net/guard.h"
#ifdef _WIN32
#include "platform/os.h"
#endif

namespace edge::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

const Error ErrTimeout("i/o timeout");
const Error ErrCanceled("context canceled");

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  // The cast matters: std::tolower on a negative char is undefined, and bytes above 0x7F are
  // negative where char is signed.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool ValidPort(std::string_view p) {
  // Five digits at most keep std::stoi below 100000, so it cannot overflow or throw; the digit
  // check also shuts out signs and spaces.
  if (p.empty() || p.size() > 5) return false;
  if (!std::all_of(p.begin(), p.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  return std::stoi(std::string(p)) <= 65535;
}

// Whether ip lies in net/bits. IPv4 addresses are held in their IPv4-mapped form, so an
// IPv4 range only ever contains IPv4 addresses.
bool InPrefix(const IP& ip, const IP& net, int bits) {
  if (net.Is4()) {
    if (!ip.Is4() || bits > 32) return false;
    bits += 96;
  }
  if (bits < 0 || bits > 128) return false;
  for (int i = 0; i < bits; ++i) {
    // Bits are counted from the most significant end of each byte, so bit 0 of the range is bit 7
    // of byte 0, and bit 104 is bit 7 of byte 13.
    int byte = i / 8, bit = 7 - i % 8;
    if (((ip.bytes[byte] >> bit) & 1) != ((net.bytes[byte] >> bit) & 1)) return false;
  }
  return true;
}

// Splits a NO_PROXY entry into host (no brackets) and optional port.
void SplitEntry(std::string_view e, std::string_view& host, std::string_view& port) {
  port = {};
  if (!e.empty() && e.front() == '[') {
    auto close = e.find(']');
    if (close != std::string_view::npos) {
      host = e.substr(1, close - 1);
      auto rest = e.substr(close + 1);
      if (rest.size() > 1 && rest.front() == ':') port = rest.substr(1);
      return;
    }
  }
  auto colon = e.find(':');
  if (colon != std::string_view::npos && e.find(':', colon + 1) == std::string_view::npos) {
    host = e.substr(0, colon);
    port = e.substr(colon + 1);
    return;
  }
  host = e;  // a name, an IPv4 address or CIDR, or a bare IPv6 address or CIDR
}

// A variable that is set but empty counts as unset, so an empty upper-case name falls through to
// the lower-case one.
std::string Getenv2(const char* upper, const char* lower) {
  if (const char* v = std::getenv(upper); v && *v) return v;
  if (const char* v = std::getenv(lower); v && *v) return v;
  return "";
}

std::string SslErrorText(const boost::system::error_code& ec, SSL* ssl) {
  std::string text = ErrorText(ec);
  if (ssl != nullptr) {
    // A failed handshake reports only a general error; the verify result adds the certificate's
    // own reason, such as expiry or an unknown issuer.
    long vr = SSL_get_verify_result(ssl);
    if (vr != X509_V_OK) {
      text += ": ";
      text += X509_verify_cert_error_string(vr);
    }
  }
  return text;
}

}  // namespace

std::string ErrorText(const boost::system::error_code& ec) {
  // System errors in lower case, as the rest of the program prints them.
  if (ec.category() == boost::system::system_category()) return ErrnoText(ec.value());
  if (ec == boost::asio::error::eof || ec == boost::beast::http::error::end_of_stream) {
    return "EOF";
  }
  return ec.message();
}

namespace {

// The error for a failed step: the guard's reason when it fired, else the system's text.
Error StepError(StepGuard& g, std::string_view what, const boost::system::error_code& ec) {
  // A fired guard closes the socket, which makes the pending operation fail with a system error
  // that would hide the cause, so the guard's reason is preferred. It is wrapped with %w and stays
  // recognisable to callers.
  if (Error r = g.Reason()) return Errorf("%s: %w", what, r);
  return Error(Sprintf("%s: %s", what, ErrorText(ec)));
}

// The process-wide lookup function and the count of lookups running.
struct Lookups {
  std::mutex mu;
  LookupFn fn;  // guarded by mu; empty: the system's
  // Guarded by mu. Counts threads, not waiting dials: an abandoned lookup keeps its place until
  // its function returns.
  int running = 0;
};
Lookups& lookups() {
  static Lookups* l = new Lookups;  // never destroyed: lookup threads may outlive main
  return *l;
}

// Blocks until the system answers, so Resolve runs it on a thread of its own, with a private
// io_context that no other work shares. numeric_service stops the port from being looked up as a
// service name.
Result<std::vector<tcp::endpoint>> SystemLookup(const std::string& host, const std::string& port) {
  asio::io_context io(1);
  tcp::resolver r(io);
  boost::system::error_code ec;
  auto results = r.resolve(host, port, tcp::resolver::numeric_service, ec);
  if (ec) return Fail(Error(ErrorText(ec)));
  std::vector<tcp::endpoint> out;
  for (const auto& e : results) out.push_back(e.endpoint());
  if (out.empty()) return Fail(Error("no such host"));
  return out;
}

// One lookup's answer, handed from its thread to the dial that may still be waiting.
struct LookupState {
  std::mutex mu;
  bool done = false;
  Result<std::vector<tcp::endpoint>> result;
  std::function<void()> wake;  // set by the waiter; called once with the answer
};

// Runs a blocking lookup without blocking the executor: a detached thread stores its answer in
// LookupState and wakes this coroutine through a channel. A stop by the guard uses the same
// channel, so the wait ends even if the lookup never does. host and port are taken by value
// because they must survive suspension.
asio::awaitable<Result<std::vector<tcp::endpoint>>> Resolve(StepGuard& g, std::string host,
                                                            std::string port) {
  const std::string what = Sprintf("dial tcp %s: lookup %s", JoinHostPort(host, port), host);
  if (auto ip = ParseIP(host)) {
    // An IP literal is its own answer; the resolver is never involved.
    boost::system::error_code ec;
    auto addr = asio::ip::make_address(host, ec);
    uint16_t p = static_cast<uint16_t>(std::stoi(port));
    if (ec) co_return Fail(Error(Sprintf("%s: %s", what, ErrorText(ec))));
    co_return std::vector<tcp::endpoint>{tcp::endpoint(addr, p)};
  }
  if (Error r = g.Check()) co_return Fail(Errorf("%s: %w", what, r));
  LookupFn fn;
  {
    Lookups& l = lookups();
    std::lock_guard lk(l.mu);
    // Abandoned lookups cannot be stopped, so a resolver that hangs would otherwise pile up one
    // thread for each attempt. The place is taken under the same lock as the test, which keeps two
    // dials from sharing the last one.
    if (l.running >= kMaxLookups) {
      co_return Fail(Error(Sprintf("%s: too many lookups in progress", what)));
    }
    ++l.running;
    fn = l.fn ? l.fn : LookupFn(&SystemLookup);
  }
  auto st = std::make_shared<LookupState>();
  auto ex = co_await asio::this_coro::executor;
  // The waiter parks on a one-slot channel; the lookup thread or the guard wakes it.
  using WakeCh = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  // The single buffer slot keeps a wake that arrives before async_receive starts. A second wake
  // finds the slot full and try_send simply returns false, so the thread and the guard may both
  // fire.
  auto ch = std::make_shared<WakeCh>(ex, 1);
  {
    std::lock_guard lk(st->mu);
    st->wake = [ch] { ch->try_send(boost::system::error_code{}); };
  }
  g.OnStop([ch] { ch->try_send(boost::system::error_code{}); });
  // Gives back the place taken above. It must run once for each increment: at the end of the
  // thread, or in the catch block when no thread could be started.
  auto finish = [](Lookups& l) {
    std::lock_guard lk(l.mu);
    --l.running;
  };
  try {
    std::thread([st, fn = std::move(fn), host, port, finish] {
      auto r = fn(host, port);
      std::function<void()> wake;
      {
        std::lock_guard lk(st->mu);
        st->result = std::move(r);
        st->done = true;
        // The callback is taken under the lock but called after it is released, so waking never
        // runs with mu held. If the waiter has given up, it is empty and the answer is dropped.
        wake = std::move(st->wake);
      }
      finish(lookups());
      if (wake) wake();
    }).detach();
  } catch (const std::system_error& e) {
    finish(lookups());
    g.OnStop(nullptr);
    co_return Fail(Error(Sprintf("%s: cannot start a lookup: %s", what, e.what())));
  }
  // Either waker may have ended this wait, so the received value says nothing; done and the guard
  // are examined instead.
  co_await ch->async_receive(asio::as_tuple(asio::use_awaitable));
  g.OnStop(nullptr);
  Result<std::vector<tcp::endpoint>> result;
  bool done;
  {
    std::lock_guard lk(st->mu);
    done = st->done;
    st->wake = nullptr;  // an abandoned lookup finishes on its own and is dropped
    if (done) result = std::move(st->result);
  }
  // A stop wins even over an answer that arrived at the same moment. With no answer and no reason
  // from the guard, the failure is reported as ErrTimeout.
  if (!done || g.Reason()) {
    Error r = g.Reason() ? g.Reason() : g.Check();
    co_return Fail(Errorf("%s: %w", what, r ? r : ErrTimeout));
  }
  if (!result) co_return Fail(Error(Sprintf("%s: %s", what, result.error().message())));
  co_return std::move(*result);
}

// On success the stop callback stays installed and still refers to s, so it also covers
// ProxyConnect. The caller has to clear it before s is moved or destroyed.
asio::awaitable<Result<void>> ConnectTcp(StepGuard& g, beast::tcp_stream& s,
                                         const std::string& host, const std::string& port,
                                         std::string_view what) {
  auto results = co_await Resolve(g, host, port);
  if (!results) co_return Fail(results.error());
  if (Error r = g.Check()) co_return Fail(Errorf("%s %s: %w", what, JoinHostPort(host, port), r));
  g.OnStop([&s] { s.close(); });
  // Given the whole endpoint list, Beast tries the addresses in turn until one connects, so ec
  // describes a failure of them all.
  auto [ec, ep] = co_await s.async_connect(*results, asio::as_tuple(asio::use_awaitable));
  // The guard may fire just as the connect succeeds; its reason is tested too, because the socket
  // has then been closed.
  if (ec || g.Reason()) {
    co_return Fail(StepError(g, Sprintf("%s %s: connect", what, JoinHostPort(host, port)), ec));
  }
  co_return Result<void>();
}

// Asks the proxy on s for a tunnel to target.
asio::awaitable<Result<void>> ProxyConnect(StepGuard& g, beast::tcp_stream& s,
                                           const ProxyURL& proxy, const std::string& target) {
  std::string what = Sprintf("proxyconnect tcp %s: CONNECT %s", proxy.HostPort(), target);
  http::request<http::empty_body> req(http::verb::connect, target, 11);
  // CONNECT takes host:port as its target in place of a path, and Host repeats it.
  req.set(http::field::host, target);
  if (!proxy.userinfo.empty()) {
    // userinfo is the decoded "user:password" text, which is what Basic authentication encodes.
    req.set(http::field::proxy_authorization, "Basic " + Base64Encode(proxy.userinfo));
  }
  auto [wec, wn] = co_await http::async_write(s, req, asio::as_tuple(asio::use_awaitable));
  if (wec || g.Reason()) co_return Fail(StepError(g, what, wec));

  // Read the reply one byte at a time past its header, so no byte of the tunnel is
  // consumed here: the server may speak first on a plain connection.
  beast::flat_buffer buf(16 * 1024);
  http::response_parser<http::empty_body> parser;
  parser.skip(true);  // a reply to CONNECT has no body
  std::array<char, 1> one;
  while (!parser.is_header_done()) {
    auto [rec, rn] =
        co_await s.async_read_some(asio::buffer(one), asio::as_tuple(asio::use_awaitable));
    if (rec || g.Reason()) co_return Fail(StepError(g, what, rec));
    // Bounds what a proxy can make this loop hold: a header that never ends fails here or in the
    // parser, not by using up memory.
    if (buf.size() >= buf.max_size()) co_return Fail(Error(what + ": reply header too long"));
    auto mb = buf.prepare(1);
    std::memcpy(mb.data(), one.data(), 1);
    buf.commit(1);
    boost::system::error_code pec;
    auto used = parser.put(buf.data(), pec);
    // Only the bytes the parser accepted are dropped. On need_more the unfinished part stays in
    // buf, so the next byte extends it and the parser sees the line from its start.
    buf.consume(used);
    if (pec == http::error::need_more) continue;
    if (pec) co_return Fail(Error(Sprintf("%s: malformed reply: %s", what, pec.message())));
  }
  const auto& res = parser.get();
  // Every 2xx status opens the tunnel; 407, for example, gives 4 and is reported with the proxy's
  // reason phrase.
  if (res.result_int() / 100 != 2) {
    co_return Fail(Error(Sprintf("%s: %d %s", what, res.result_int(), std::string(res.reason()))));
  }
  co_return Result<void>();
}

Result<std::shared_ptr<asio::ssl::context>> BuildTlsContext(bool insecure,
                                                            std::string_view extra_ca_pem) {
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  SSL_CTX* h = ctx->native_handle();
  if (SSL_CTX_set_min_proto_version(h, TLS1_2_VERSION) != 1) {
    return Fail(Error("tls: cannot require TLS 1.2"));
  }
  // Returns before any roots are loaded, so extra_ca_pem has no effect in this mode and an
  // unreadable trust store cannot fail the call.
  if (insecure) {
    ctx->set_verify_mode(asio::ssl::verify_none);
    return ctx;
  }
  boost::system::error_code ec;
  ctx->set_default_verify_paths(ec);
  if (ec) return Fail(Error(Sprintf("tls: loading the system trust store: %s", ec.message())));
#ifdef _WIN32
  // OpenSSL's default paths mean nothing on Windows: the system's roots live in the
  // certificate store, and OpenSSL 3.0 has no loader for it. The "ROOT" store's
  // certificates (read once per process) go into the context's trust store.
  X509_STORE* roots = SSL_CTX_get_cert_store(h);
  for (const std::string& der : platform::os::SystemRootCertificates()) {
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    // A certificate that does not parse is skipped, so one bad entry does not lose the others. The
    // store takes its own reference, which is why x is freed here in either case.
    if (X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size())); x != nullptr) {
      X509_STORE_add_cert(roots, x);  // a duplicate is refused harmlessly
      X509_free(x);
    }
  }
  // Failed parses leave entries in this thread's OpenSSL error queue, and SSL_get_error consults
  // that queue, so leftovers could make a later, unrelated TLS call look failed.
  ERR_clear_error();
#endif
  if (!extra_ca_pem.empty()) {
    ctx->add_certificate_authority(asio::buffer(extra_ca_pem.data(), extra_ca_pem.size()), ec);
    if (ec) return Fail(Error(Sprintf("tls: adding a trusted certificate: %s", ec.message())));
  }
  ctx->set_verify_mode(asio::ssl::verify_peer);
  return ctx;
}

std::atomic<int> g_tls_built{0};

// The context of the last settings a dial asked for without bringing its own.
struct TlsCache {
  std::mutex mu;
  bool valid = false;
  bool insecure = false;
  std::string extra_ca_pem;
  std::shared_ptr<asio::ssl::context> ctx;
};
TlsCache& tlsCache() {
  static TlsCache* c = new TlsCache;
  return *c;
}

// A context supplied by the caller bypasses the cache. Otherwise the lock is held through the
// build, so simultaneous first dials wait for one context instead of each making their own. A
// failed build leaves the previous entry intact.
Result<std::shared_ptr<asio::ssl::context>> TlsContextFor(const DialOptions& opts) {
  if (opts.tls_context) return opts.tls_context;
  TlsCache& c = tlsCache();
  std::lock_guard lk(c.mu);
  if (c.valid && c.insecure == opts.insecure && c.extra_ca_pem == opts.extra_ca_pem) return c.ctx;
  auto built = MakeTlsContext(opts.insecure, opts.extra_ca_pem);
  if (!built) return Fail(built.error());
  c.valid = true;
  c.insecure = opts.insecure;
  c.extra_ca_pem = opts.extra_ca_pem;
  c.ctx = *built;
  return c.ctx;
}

// SNI for host names (never for IP literals) and the name or address to verify.
Result<void> ConfigureTls(SSL* ssl, const std::string& host, bool insecure) {
  bool ip = ParseIP(host).has_value();
  if (!ip && SSL_set_tlsext_host_name(ssl, host.c_str()) != 1) {
    return Fail(Error(Sprintf("tls: cannot set server name %q", host)));
  }
  // Without verification there is no name to check, but the server name has already been set
  // above, because servers choose their certificate by it.
  if (insecure) return {};
  X509_VERIFY_PARAM* p = SSL_get0_param(ssl);
  // Refuses wildcards inside a label, such as "w*.example.com"; a whole label, as in
  // "*.example.com", still matches.
  X509_VERIFY_PARAM_set_hostflags(p, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  // Addresses and names are matched against different certificate entries, so an IP literal has to
  // go through the address call.
  int ok = ip ? X509_VERIFY_PARAM_set1_ip_asc(p, host.c_str())
              : X509_VERIFY_PARAM_set1_host(p, host.c_str(), host.size());
  if (ok != 1) return Fail(Error(Sprintf("tls: cannot verify server name %q", host)));
  return {};
}

}  // namespace

Result<std::shared_ptr<asio::ssl::context>> MakeTlsContext(bool insecure,
                                                           std::string_view extra_ca_pem) {
  auto r = BuildTlsContext(insecure, extra_ca_pem);
  // Counts successful builds only, whether they come from the cache's miss or from a direct
  // caller.
  if (r) g_tls_built.fetch_add(1);
  return r;
}

int TlsContextsBuilt() { return g_tls_built.load(); }

LookupFn SetLookupForTesting(LookupFn fn) {
  Lookups& l = lookups();
  std::lock_guard lk(l.mu);
  // Hands back the previous function so that the caller can restore it. Lookups already started
  // keep the copy they took.
  return std::exchange(l.fn, std::move(fn));
}

// ---- Stream ----------------------------------------------------------------------------

struct Stream::Impl {
  explicit Impl(Tcp t) : v(std::move(t)) {}
  Impl(Tls t, std::shared_ptr<asio::ssl::context> c) : v(std::move(t)), ssl_ctx(std::move(c)) {}
  std::variant<Tcp, Tls> v;
  std::shared_ptr<asio::ssl::context> ssl_ctx;  // outlives the TLS engine
};

Stream::Stream(Tcp tcp) : impl_(std::make_unique<Impl>(std::move(tcp))) {}
Stream::Stream(Tls tls, std::shared_ptr<asio::ssl::context> ctx)
    : impl_(std::make_unique<Impl>(std::move(tls), std::move(ctx))) {}
// The moves and the destructor are defined here because unique_ptr needs the complete Impl to
// destroy it. A moved-from Stream has a null impl_ and may only be assigned to or destroyed.
Stream::Stream(Stream&&) noexcept = default;
Stream& Stream::operator=(Stream&&) noexcept = default;
Stream::~Stream() = default;

Stream::executor_type Stream::get_executor() { return tcp().get_executor(); }

std::optional<Stream::PeerCertificate> Stream::peer_certificate() {
  auto* t = std::get_if<Tls>(&impl_->v);
  if (t == nullptr) return std::nullopt;
  SSL* ssl = t->native_handle();
  // The get1 form returns a reference owned by this function, released by X509_free below; the
  // chain further down is borrowed and must not be freed.
  X509* cert = SSL_get1_peer_certificate(ssl);
  if (cert == nullptr) return std::nullopt;
  auto name = [](X509_NAME* n) {
    char buf[512];
    X509_NAME_oneline(n, buf, sizeof buf);
    return std::string(buf);
  };
  PeerCertificate pc;
  pc.subject = name(X509_get_subject_name(cert));
  pc.issuer = name(X509_get_issuer_name(cert));
  struct tm tm {};
  if (ASN1_TIME_to_tm(X509_get0_notAfter(cert), &tm) == 1) {
    char buf[64];
    // struct tm counts years from 1900 and months from 0: tm_year 130 and tm_mon 0 print as
    // 2030-01.
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d UTC", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    pc.not_after = buf;
  }
  if (STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl)) pc.chain_length = sk_X509_num(chain);
  X509_free(cert);
  return pc;
}
Stream::Tcp& Stream::next_layer() {
  if (auto* t = std::get_if<Tls>(&impl_->v)) return t->next_layer();
  return std::get<Tcp>(impl_->v);
}
void Stream::close() { tcp().close(); }

void Stream::readSome(const MutablePieces& b, IoHandler h) {
  // Only one alternative is visited, so moving the handler inside the generic lambda happens once.
  std::visit([&](auto& s) { s.async_read_some(b, std::move(h)); }, impl_->v);
}
void Stream::writeSome(const ConstPieces& b, IoHandler h) {
  std::visit([&](auto& s) { s.async_write_some(b, std::move(h)); }, impl_->v);
}
void Stream::asyncTeardown(beast::role_type role, TeardownHandler h) {
  std::visit(
      [&](auto& x) {
        using boost::beast::websocket::async_teardown;
        // The using declaration and argument-dependent lookup select Beast's overload for the
        // actual layer, so a TLS stream gets its TLS shutdown and a plain one just the TCP close
        // sequence.
        async_teardown(role, x, std::move(h));
      },
      impl_->v);
}
// Synchronous counterpart of asyncTeardown. The using declaration inside also hides this
// function's own name, so the inner call resolves to Beast's overloads.
void teardown(beast::role_type role, Stream& s, boost::system::error_code& ec) {
  std::visit(
      [&](auto& x) {
        using boost::beast::websocket::teardown;
        teardown(role, x, ec);
      },
      s.impl_->v);
}

std::string Endpoint::HostPort() const { return JoinHostPort(host, port); }
std::string ProxyURL::HostPort() const { return JoinHostPort(host, port); }

Result<Endpoint> ParseEndpoint(std::string_view url) {
  // The same parser as the configuration's check, so every server_url that passes it
  // can be dialled: an empty port ("https://h:") means the scheme's default, and an IPv6
  // zone ("[fe80::1%25eth0]") comes out decoded ("fe80::1%eth0").
  auto u = ParseURL(url);
  if (!u) return Fail(u.error());
  Endpoint ep;
  ep.scheme = u->scheme;
  if (ep.scheme != "http" && ep.scheme != "https" && ep.scheme != "ws" && ep.scheme != "wss") {
    return Fail(Error(Sprintf("unsupported protocol scheme %q", ep.scheme)));
  }
  ep.host = u->host;
  if (ep.host.empty()) return Fail(Error(Sprintf("parse %q: missing host", url)));
  if (!u->port.empty()) {
    ep.port = u->port;
    if (!ValidPort(ep.port)) return Fail(Error(Sprintf("parse %q: invalid port", url)));
  } else {
    ep.port = ep.tls() ? "443" : "80";
  }
  return ep;
}

Result<ProxyURL> ParseProxyURL(std::string_view text) {
  std::string s(text);
  if (s.find("://") == std::string::npos) s = "http://" + s;
  auto u = boost::urls::parse_uri(s);
  // The proxy's address is never echoed: it may carry a password.
  if (!u) return Fail(Error("invalid proxy address"));
  std::string scheme = Lower(u->scheme());
  if (scheme != "http") {
    return Fail(Error(Sprintf("proxy scheme %q not supported (only http)", scheme)));
  }
  ProxyURL p;
  p.host = u->host_address();
  if (p.host.empty()) return Fail(Error("invalid proxy address: missing host"));
  p.port = u->has_port() ? std::string(u->port()) : "80";
  if (!ValidPort(p.port)) return Fail(Error("invalid proxy address: bad port"));
  // Boost.URL returns this percent-decoded, so a password written as "p%40ss" reaches ProxyConnect
  // as "p@ss".
  if (u->has_userinfo()) p.userinfo = u->userinfo();
  return p;
}

namespace {

std::mutex g_configured_mu;
std::string g_configured;  // g_configured_mu

// Glob match of a bypass entry: '*' is any run of characters, the rest literal.
bool GlobMatch(std::string_view pat, std::string_view s) {
  size_t p = 0, i = 0, star = std::string_view::npos, mark = 0;
  while (i < s.size()) {
    if (p < pat.size() && pat[p] == '*') {
      star = p++;
      mark = i;
    } else if (p < pat.size() && pat[p] == s[i]) {
      ++p;
      ++i;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      i = ++mark;
    } else {
      return false;
    }
  }
  while (p < pat.size() && pat[p] == '*') ++p;
  return p == pat.size();
}

// The entries of a WinHTTP list: separated by ';' or white space, empty ones skipped.
std::vector<std::string_view> WinHttpEntries(std::string_view list) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < list.size()) {
    while (i < list.size() && (list[i] == ';' || std::isspace(static_cast<unsigned char>(list[i]))))
      ++i;
    size_t j = i;
    while (j < list.size() && list[j] != ';' && !std::isspace(static_cast<unsigned char>(list[j])))
      ++j;
    if (j > i) out.push_back(list.substr(i, j - i));
    i = j;
  }
  return out;
}

}  // namespace

void SetConfiguredProxy(std::string proxy_url) {
  std::lock_guard lock(g_configured_mu);
  g_configured = std::move(proxy_url);
}

// A scheme's own entry wins wherever it stands, so the whole list is scanned before the general
// one is used: "c:3;https=b:2" gives "b:2" for a TLS endpoint and "c:3" otherwise. Of several
// general entries the first counts; an empty result means no proxy.
std::string WinHttpProxyFor(std::string_view proxy, const Endpoint& ep) {
  // "http=a:1;https=b:2" names one per scheme; an entry without "=" serves every scheme.
  const std::string want = ep.tls() ? "https" : "http";
  std::string any;
  for (std::string_view e : WinHttpEntries(proxy)) {
    const size_t eq = e.find('=');
    if (eq == std::string_view::npos) {
      if (any.empty()) any = std::string(e);
      continue;
    }
    if (Lower(e.substr(0, eq)) == want) return std::string(e.substr(eq + 1));
  }
  return any;
}

bool WinHttpBypassMatches(std::string_view bypass, std::string_view host_in) {
  std::string host = Lower(host_in);
  while (!host.empty() && host.back() == '.') host.pop_back();
  for (std::string_view e : WinHttpEntries(bypass)) {
    std::string entry = Lower(e);
    if (entry == "<local>") {
      // "<local>" stands for names without a dot. An IPv6 literal has none either, hence the
      // ParseIP test.
      if (host.find('.') == std::string::npos && !ParseIP(host)) return true;
      continue;
    }
    // A scheme prefix ("http://") and a port suffix play no part in the host match.
    if (auto sep = entry.find("://"); sep != std::string::npos) entry.erase(0, sep + 3);
    // A lone colon introduces a port, so "10.*:80" becomes "10.*"; several colons mean an IPv6
    // address, which is left whole.
    if (auto colon = entry.rfind(':'); colon != std::string::npos && entry.find(':') == colon) {
      entry.erase(colon);
    }
    if (!entry.empty() && GlobMatch(entry, host)) return true;
  }
  return false;
}

// Takes a snapshot of all the sources without choosing between them; SourceFor does that for each
// endpoint. Dial calls it anew when given no settings, so a changed configured proxy applies from
// the next dial on.
ProxySettings ProxySettings::FromEnvironment() {
  ProxySettings s;
  s.http_proxy = Getenv2("HTTP_PROXY", "http_proxy");
  s.https_proxy = Getenv2("HTTPS_PROXY", "https_proxy");
  s.no_proxy = Getenv2("NO_PROXY", "no_proxy");
  {
    std::lock_guard lock(g_configured_mu);
    s.proxy_url = g_configured;
  }
#ifdef _WIN32
  // A service running as LocalSystem sees no session variables: the machine's WinHTTP
  // setting (netsh winhttp set proxy) is the last choice.
  (void)edge::platform::os::WinHttpDefaultProxy(&s.system_proxy, &s.system_bypass);
#endif
  return s;
}

bool IsLoopbackHost(std::string_view host) {
  std::string h = Lower(host);
  while (!h.empty() && h.back() == '.') h.pop_back();
  if (h == "localhost" || h.ends_with(".localhost")) return true;
  auto ip = ParseIP(h);
  return ip && ip->IsLoopback();
}

// Compares the host with each comma-separated entry until one matches. Case and trailing dots are
// ignored, and an entry that names a port matches only that port. Addresses are compared as parsed
// values, so two spellings of one IPv6 address are equal.
bool NoProxyMatches(std::string_view no_proxy, std::string_view host_in, std::string_view port) {
  std::string host = Lower(host_in);
  while (!host.empty() && host.back() == '.') host.pop_back();
  auto ip = ParseIP(host);
  std::string list = Lower(no_proxy);
  std::string_view rest = list;
  while (!rest.empty()) {
    auto comma = rest.find(',');
    std::string_view e = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    while (!e.empty() && std::isspace(static_cast<unsigned char>(e.front()))) e.remove_prefix(1);
    while (!e.empty() && std::isspace(static_cast<unsigned char>(e.back()))) e.remove_suffix(1);
    if (e.empty()) continue;
    if (e == "*") return true;

    // CIDR ranges: the port plays no part.
    if (auto slash = e.find('/'); slash != std::string_view::npos) {
      auto net = ParseIP(e.substr(0, slash));
      std::string_view bits = e.substr(slash + 1);
      // Three digits at most keep std::stoi in range; InPrefix then turns down lengths that are
      // too long for the address family.
      if (net && ip && !bits.empty() && bits.size() <= 3 &&
          std::all_of(bits.begin(), bits.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
          InPrefix(*ip, *net, std::stoi(std::string(bits)))) {
        return true;
      }
      continue;
    }
    std::string_view eh, ep;
    SplitEntry(e, eh, ep);
    if (!ep.empty() && ep != port) continue;
    if (auto eip = ParseIP(eh)) {
      if (ip && *ip == *eip) return true;
      continue;
    }
    std::string name(eh);
    while (!name.empty() && name.back() == '.') name.pop_back();
    // "*.example.com" becomes ".example.com", which matches subdomains but not the domain itself.
    if (name.starts_with("*.")) name.erase(0, 1);
    if (name.empty()) continue;
    if (name.front() == '.') {
      if (host.ends_with(name)) return true;  // subdomains only
    } else if (host == name || host.ends_with("." + name)) {
      return true;
    }
  }
  return false;
}

// The order of the tests is the precedence. Loopback hosts never use a proxy, not even the
// configured one, and proxy_url ignores NO_PROXY.
ProxySource ProxySettings::SourceFor(const Endpoint& ep) const {
  if (IsLoopbackHost(ep.host)) return ProxySource::kNone;
  if (!proxy_url.empty()) return ProxySource::kConfig;
  const std::string& var = ep.tls() ? https_proxy : http_proxy;
  if (!var.empty()) {
    // A NO_PROXY match settles on a direct connection; it does not fall through to the WinHTTP
    // setting, which has its own bypass list.
    if (NoProxyMatches(no_proxy, ep.host, ep.port)) return ProxySource::kNone;
    return ProxySource::kEnvironment;
  }
  if (!WinHttpProxyFor(system_proxy, ep).empty() && !WinHttpBypassMatches(system_bypass, ep.host)) {
    return ProxySource::kSystem;
  }
  return ProxySource::kNone;
}

// An empty optional means connect directly. An unusable address is an error, so a bad proxy
// setting stops the dial and is not silently replaced by a direct connection.
Result<std::optional<ProxyURL>> ProxySettings::ProxyFor(const Endpoint& ep) const {
  std::string text;
  switch (SourceFor(ep)) {
    case ProxySource::kNone:
      return std::optional<ProxyURL>();
    case ProxySource::kConfig:
      text = proxy_url;
      break;
    case ProxySource::kEnvironment:
      text = ep.tls() ? https_proxy : http_proxy;
      break;
    case ProxySource::kSystem:
      text = WinHttpProxyFor(system_proxy, ep);
      break;
  }
  auto p = ParseProxyURL(text);
  if (!p) return Fail(p.error());
  return std::optional<ProxyURL>(std::move(*p));
}

std::string ProxySettings::Describe(const Endpoint& ep) const {
  const ProxySource src = SourceFor(ep);
  if (src == ProxySource::kNone) return "直连";
  auto p = ProxyFor(ep);
  const char* from = src == ProxySource::kConfig        ? "proxy_url"
                     : src == ProxySource::kEnvironment ? (ep.tls() ? "HTTPS_PROXY" : "HTTP_PROXY")
                                                        : "WinHTTP";
  // Only host and port: a userinfo part may hold a password.
  if (!p) return Sprintf("代理(来源 %s,地址无效: %v)", from, p.error());
  // The optional is engaged here: ProxyFor makes the same choice from the same fields, and kNone
  // has already returned.
  return Sprintf("代理 %s(来源 %s)", (*p)->HostPort(), from);
}

// The parameters are taken by value because the coroutine suspends and references to the caller's
// temporaries could dangle. Every failure comes back as an error result, with the partly opened
// socket closed by its destructor.
asio::awaitable<Result<Stream>> Dial(Cancellation ctx, std::string url, DialOptions opts) {
  auto ex = co_await asio::this_coro::executor;
  auto ep = ParseEndpoint(url);
  if (!ep) co_return Fail(ep.error());
  ProxySettings env = opts.proxy ? *opts.proxy : ProxySettings::FromEnvironment();
  auto proxy = env.ProxyFor(*ep);
  if (!proxy) co_return Fail(proxy.error());

  // One guard and one deadline span all the steps, so a slow lookup leaves less time for the
  // connect and the handshake.
  StepGuard g(ex, ctx, opts.deadline);
  if (Error r = g.Check()) co_return Fail(Errorf("dial tcp %s: %w", ep->HostPort(), r));

  beast::tcp_stream sock(ex);
  if (*proxy) {
    auto c = co_await ConnectTcp(g, sock, (*proxy)->host, (*proxy)->port, "proxyconnect tcp");
    if (!c) co_return Fail(c.error());
    // The tunnel is requested for plain endpoints too, so past this point the socket behaves as if
    // connected straight to the server.
    auto t = co_await ProxyConnect(g, sock, **proxy, ep->HostPort());
    if (!t) co_return Fail(t.error());
  } else {
    auto c = co_await ConnectTcp(g, sock, ep->host, ep->port, "dial tcp");
    if (!c) co_return Fail(c.error());
  }
  // The callback holds a reference to sock, which is about to be moved into the Stream or the TLS
  // layer.
  g.OnStop(nullptr);
  if (!ep->tls()) co_return Stream(std::move(sock));

  auto tls_ctx = TlsContextFor(opts);
  if (!tls_ctx) co_return Fail(tls_ctx.error());
  Stream::Tls tls(std::move(sock), **tls_ctx);
  // The name verified is the server's, even through a proxy: the handshake runs inside the tunnel,
  // and the proxy only relays its bytes.
  if (auto r = ConfigureTls(tls.native_handle(), ep->host, opts.insecure); !r) {
    co_return Fail(r.error());
  }
  if (Error r = g.Check()) co_return Fail(Errorf("tls handshake with %s: %w", ep->HostPort(), r));
  g.OnStop([&tls] { tls.next_layer().close(); });
  auto [ec] = co_await tls.async_handshake(asio::ssl::stream_base::client,
                                           asio::as_tuple(asio::use_awaitable));
  // Cleared before tls is moved into the result. The guard's reason is then tested ahead of ec,
  // since closing the socket is what made the handshake fail; a handshake that finished just as
  // the guard fired is discarded as well.
  g.OnStop(nullptr);
  if (Error r = g.Reason()) co_return Fail(Errorf("tls handshake with %s: %w", ep->HostPort(), r));
  if (ec) {
    co_return Fail(Error(Sprintf("tls handshake with %s: %s", ep->HostPort(),
                                 SslErrorText(ec, tls.native_handle()))));
  }
  co_return Stream(std::move(tls), std::move(*tls_ctx));
}

}  // namespace edge::net
