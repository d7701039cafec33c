#include "net/connect.h"

// Designated initializers name only the options a case needs.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <set>
#include <thread>

#include "net_test_util.h"
#include "support/connect_proxy.h"
#include "support/test_cert.h"
#include "support/tls_server.h"

namespace edge::net {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using namespace std::chrono_literals;
using edge::nettest::RunCoro;
using edge::testing::ConnectProxy;
using edge::testing::MakeTestCert;
using edge::testing::TlsServer;

TlsServer::Reply Ok(const TlsServer::Request&) {
  TlsServer::Reply r;
  r.body = "ok";
  return r;
}

// Dials url and performs one GET over the stream; returns the body or the error text.
Result<std::string> DialAndGet(const std::string& url, DialOptions opts,
                               const std::string& target = "/") {
  return RunCoro([](std::string to, DialOptions with,
                    std::string path) -> asio::awaitable<Result<std::string>> {
    auto s = co_await Dial(Cancellation(), to, with);
    if (!s) co_return Fail(s.error());
    http::request<http::empty_body> req(http::verb::get, path, 11);
    req.set(http::field::host, "test");
    auto [wec, wn] = co_await http::async_write(*s, req, asio::as_tuple(asio::use_awaitable));
    if (wec) co_return Fail(Error("write: " + wec.message()));
    boost::beast::flat_buffer buf;
    http::response<http::string_body> res;
    auto [rec, rn] = co_await http::async_read(*s, buf, res, asio::as_tuple(asio::use_awaitable));
    if (rec) co_return Fail(Error("read: " + rec.message()));
    co_return res.body();
  }(url, std::move(opts), target));
}

// ---- the NO_PROXY matcher --------------------------------------------------------------

struct NoProxyCase {
  const char* no_proxy;
  const char* host;
  const char* port;
  bool matches;
};

TEST(NoProxyMatches, Table) {
  const NoProxyCase cases[] = {
      {"", "example.com", "443", false},
      {" , ,", "example.com", "443", false},
      {"*", "example.com", "443", true},
      {"*", "10.1.2.3", "80", true},
      // A bare name covers itself and its subdomains, never a longer name.
      {"example.com", "example.com", "443", true},
      {"example.com", "api.example.com", "443", true},
      {"example.com", "badexample.com", "443", false},
      {"example.com", "example.com.evil.net", "443", false},
      // A leading dot or "*." means subdomains only.
      {".example.com", "example.com", "443", false},
      {".example.com", "a.b.example.com", "443", true},
      {"*.example.com", "example.com", "443", false},
      {"*.example.com", "api.example.com", "443", true},
      // Case and a trailing dot do not matter.
      {"EXAMPLE.com", "Api.Example.COM.", "443", true},
      // Lists: white space around entries is ignored; any entry may match.
      {"intranet.local, example.com ,other", "example.com", "443", true},
      {"intranet.local,other", "example.com", "443", false},
      // IP addresses: compared as addresses, not as text.
      {"192.168.1.5", "192.168.1.5", "443", true},
      {"192.168.1.5", "192.168.1.6", "443", false},
      {"2001:db8::1", "2001:DB8:0:0::1", "443", true},
      {"192.168.1.5", "example.com", "443", false},
      // CIDR ranges, IPv4 and IPv6; an IPv4-mapped address is the IPv4 address.
      {"10.0.0.0/8", "10.200.3.4", "443", true},
      {"10.0.0.0/8", "11.0.0.1", "443", false},
      {"10.0.0.0/8", "::ffff:10.0.0.1", "443", true},
      {"10.0.0.0/8", "example.com", "443", false},
      {"172.16.0.0/12", "172.31.255.255", "443", true},
      {"172.16.0.0/12", "172.32.0.0", "443", false},
      {"2001:db8::/32", "2001:db8:ffff::1", "443", true},
      {"2001:db8::/32", "2001:db9::1", "443", false},
      {"0.0.0.0/0", "203.0.113.9", "443", true},
      {"10.0.0.0/99", "10.0.0.1", "443", false},
      // Ports: an entry with a port matches only that port.
      {"example.com:8443", "example.com", "8443", true},
      {"example.com:8443", "example.com", "443", false},
      {"192.168.1.5:80", "192.168.1.5", "80", true},
      {"192.168.1.5:80", "192.168.1.5", "443", false},
      {"[2001:db8::1]:443", "2001:db8::1", "443", true},
      {"[2001:db8::1]:443", "2001:db8::1", "80", false},
      {"[2001:db8::1]", "2001:db8::1", "80", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NoProxyMatches(c.no_proxy, c.host, c.port), c.matches)
        << "NO_PROXY=" << Quote(c.no_proxy) << " host=" << c.host << " port=" << c.port;
  }
}

TEST(IsLoopbackHost, Table) {
  const std::pair<const char*, bool> cases[] = {
      {"localhost", true},
      {"LocalHost", true},
      {"localhost.", true},
      {"api.localhost", true},
      {"127.0.0.1", true},
      {"127.8.9.10", true},
      {"::1", true},
      {"::ffff:127.0.0.1", true},
      {"localhost.example.com", false},
      {"mylocalhost", false},
      {"128.0.0.1", false},
      {"::2", false},
      {"10.0.0.1", false},
      {"", false},
  };
  for (const auto& [host, loopback] : cases) {
    EXPECT_EQ(IsLoopbackHost(host), loopback) << host;
  }
}

// ---- which connections are proxied -----------------------------------------------------

struct ProxyForCase {
  const char* url;
  ProxySettings env;
  const char* want;  // proxy host:port, "" for direct, "error" for a failure
};

TEST(ProxyFor, Table) {
  const ProxySettings both{.http_proxy = "http://plain-proxy:3128",
                           .https_proxy = "http://tls-proxy:8080"};
  const ProxyForCase cases[] = {
      {"https://cloud.example.com/x", both, "tls-proxy:8080"},
      {"wss://cloud.example.com/x", both, "tls-proxy:8080"},
      {"http://cloud.example.com/x", both, "plain-proxy:3128"},
      {"ws://cloud.example.com/x", both, "plain-proxy:3128"},
      // Each scheme uses only its own variable.
      {"https://cloud.example.com", {.http_proxy = "http://plain-proxy:3128"}, ""},
      {"http://cloud.example.com", {.https_proxy = "http://tls-proxy:8080"}, ""},
      {"https://cloud.example.com", {}, ""},
      // Without a scheme the proxy is http; without a port it is 80.
      {"https://cloud.example.com", {.https_proxy = "proxy.corp:3128"}, "proxy.corp:3128"},
      {"https://cloud.example.com", {.https_proxy = "http://proxy.corp"}, "proxy.corp:80"},
      {"https://cloud.example.com",
       {.https_proxy = "http://[2001:db8::7]:3128"},
       "[2001:db8::7]:3128"},
      // NO_PROXY exempts hosts, by name, address, range or port.
      {"https://cloud.example.com", {.https_proxy = "http://p:1", .no_proxy = "example.com"}, ""},
      {"https://cloud.example.com:8443",
       {.https_proxy = "http://p:1", .no_proxy = "cloud.example.com:443"},
       "p:1"},
      {"https://cloud.example.com",
       {.https_proxy = "http://p:1", .no_proxy = "cloud.example.com:443"},
       ""},
      {"https://10.1.2.3", {.https_proxy = "http://p:1", .no_proxy = "10.0.0.0/8"}, ""},
      {"https://[2001:db8::5]", {.https_proxy = "http://p:1", .no_proxy = "2001:db8::/32"}, ""},
      {"https://cloud.example.com", {.https_proxy = "http://p:1", .no_proxy = "*"}, ""},
      // Loopback hosts are never proxied, whatever the variables say.
      {"https://127.0.0.1:9443", both, ""},
      {"https://[::1]:9443", both, ""},
      {"https://localhost", both, ""},
      {"wss://LOCALHOST:1/api", both, ""},
      {"http://127.10.0.1", both, ""},
      // A variable that cannot be used is an error, not a silent direct connection.
      {"https://cloud.example.com", {.https_proxy = "socks5://p:1080"}, "error"},
      {"https://cloud.example.com", {.https_proxy = "http://p:99999"}, "error"},
      {"https://cloud.example.com", {.https_proxy = "http://p:1", .no_proxy = "other"}, "p:1"},
  };
  for (const auto& c : cases) {
    auto ep = ParseEndpoint(c.url);
    ASSERT_TRUE(ep) << c.url << ": " << ep.error().message();
    auto p = c.env.ProxyFor(*ep);
    std::string got = !p ? "error" : (*p ? (*p)->HostPort() : "");
    EXPECT_EQ(got, c.want) << c.url << " http_proxy=" << c.env.http_proxy
                           << " https_proxy=" << c.env.https_proxy
                           << " no_proxy=" << c.env.no_proxy;
  }
}

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(ProxySettings, FromEnvironmentPrefersUpperCase) {
  ScopedEnv a("HTTPS_PROXY", "http://upper:1"), b("https_proxy", "http://lower:2");
  ScopedEnv c("HTTP_PROXY", nullptr), d("http_proxy", "http://lower-plain:3");
  ScopedEnv e("NO_PROXY", ""), f("no_proxy", "corp.example");
  ProxySettings s = ProxySettings::FromEnvironment();
  EXPECT_EQ(s.https_proxy, "http://upper:1");
  EXPECT_EQ(s.http_proxy, "http://lower-plain:3");
  EXPECT_EQ(s.no_proxy, "corp.example");  // an empty upper-case variable counts as unset
}

TEST(ParseProxyURL, CredentialsAreDecodedAndNeverEchoed) {
  auto p = ParseProxyURL("http://alice:s%40cret@proxy.corp:3128");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->userinfo, "alice:s@cret");
  EXPECT_EQ(p->HostPort(), "proxy.corp:3128");
  auto bad = ParseProxyURL("ftp://alice:s3cret@proxy.corp:21");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message().find("s3cret"), std::string::npos) << bad.error().message();
}

TEST(ParseEndpoint, Table) {
  const std::tuple<const char*, const char*> cases[] = {
      {"https://cloud.example.com", "https cloud.example.com 443"},
      {"HTTPS://Cloud.Example.com/a/b?c", "https Cloud.Example.com 443"},
      {"http://cloud.example.com", "http cloud.example.com 80"},
      {"ws://h:81/x", "ws h 81"},
      {"wss://h", "wss h 443"},
      {"https://[2001:db8::1]:8443/", "https 2001:db8::1 8443"},
      {"https://[::1]", "https ::1 443"},
      {"https://h:/x", "https h 443"},
      {"https://[fe80::1%25eth0]:8443", "https fe80::1%eth0 8443"},
      {"ftp://h", "error"},
      {"https://", "error"},
      {"https://h:70000", "error"},
      {"https://h:x1", "error"},
      {"no scheme", "error"},
  };
  for (const auto& [url, want] : cases) {
    auto ep = ParseEndpoint(url);
    std::string got = ep ? ep->scheme + " " + ep->host + " " + ep->port : "error";
    EXPECT_EQ(got, want) << url;
  }
}

// ---- dialing ---------------------------------------------------------------------------

TEST(Dial, PlainConnection) {
  TlsServer server({.tls = false}, Ok);
  auto body = DialAndGet(server.URL() + "/x", {.deadline = DeadlineAfter(10s)});
  ASSERT_TRUE(body) << body.error().message();
  EXPECT_EQ(*body, "ok");
}

TEST(Dial, UntrustedCertificateFails) {
  TlsServer server(Ok);
  auto body = DialAndGet(server.URL(), {.deadline = DeadlineAfter(10s)});
  ASSERT_FALSE(body);
  EXPECT_NE(body.error().message().find("certificate verify failed"), std::string::npos)
      << body.error().message();
  EXPECT_TRUE(server.requests().empty());
}

TEST(Dial, InsecureAcceptsAnUntrustedCertificate) {
  TlsServer server(Ok);
  auto body = DialAndGet(server.URL(), {.deadline = DeadlineAfter(10s), .insecure = true});
  ASSERT_TRUE(body) << body.error().message();
  EXPECT_EQ(*body, "ok");
}

TEST(Dial, TrustedCertificateVerifiesNamesAndAddresses) {
  TlsServer server(Ok);
  const std::string port = std::to_string(server.port());
  for (const std::string host : {"127.0.0.1", "localhost"}) {
    auto body = DialAndGet("https://" + host + ":" + port,
                           {.deadline = DeadlineAfter(10s), .extra_ca_pem = server.cert().ca_pem});
    EXPECT_TRUE(body) << host << ": " << body.error().message();
  }
}

TEST(Dial, CertificateForAnotherAddressFails) {
  TlsServer server({.cert = MakeTestCert({"other.example"}, {})}, Ok);
  auto body = DialAndGet(server.URL(),
                         {.deadline = DeadlineAfter(10s), .extra_ca_pem = server.cert().ca_pem});
  ASSERT_FALSE(body);
  EXPECT_NE(body.error().message().find("certificate verify failed"), std::string::npos)
      << body.error().message();
}

TEST(Dial, IPv6Loopback) {
  std::optional<TlsServer> server;
  try {
    server.emplace(TlsServer::Options{.address = "::1"}, Ok);
  } catch (const std::exception& e) {
    GTEST_SKIP() << "no IPv6 loopback here: " << e.what();
  }
  auto body = DialAndGet(server->URL(),
                         {.deadline = DeadlineAfter(10s), .extra_ca_pem = server->cert().ca_pem});
  ASSERT_TRUE(body) << body.error().message();
}

TEST(Dial, RefusedConnectionNamesTheAddress) {
  unsigned short port;
  {
    edge::nettest::SilentListener l;
    port = l.port();
  }  // closed again: nothing listens there now
  auto body =
      DialAndGet("http://127.0.0.1:" + std::to_string(port), {.deadline = DeadlineAfter(10s)});
  ASSERT_FALSE(body);
  EXPECT_NE(body.error().message().find("dial tcp 127.0.0.1:" + std::to_string(port)),
            std::string::npos)
      << body.error().message();
}

TEST(Dial, SilentServerHitsTheDeadline) {
  edge::nettest::SilentListener silent;
  auto body = DialAndGet("https://127.0.0.1:" + std::to_string(silent.port()),
                         {.deadline = DeadlineAfter(300ms)});
  ASSERT_FALSE(body);
  EXPECT_TRUE(Is(body.error(), ErrTimeout)) << body.error().message();
}

TEST(Dial, PassedDeadlineFailsAtOnce) {
  TlsServer server({.tls = false}, Ok);
  auto body = DialAndGet(server.URL(), {.deadline = DeadlineAfter(-1s)});
  ASSERT_FALSE(body);
  EXPECT_TRUE(Is(body.error(), ErrTimeout)) << body.error().message();
  EXPECT_EQ(server.connections(), 0);
}

TEST(Dial, CancellationStopsAHandshake) {
  edge::nettest::SilentListener silent;
  Cancellation ctx;
  std::thread canceller([&] {
    if (silent.WaitForAccepted(1, 10s)) ctx.Cancel();
  });
  auto s = RunCoro(Dial(ctx, "https://127.0.0.1:" + std::to_string(silent.port()),
                        {.deadline = DeadlineAfter(30s)}));
  canceller.join();
  ASSERT_FALSE(s);
  EXPECT_TRUE(Is(s.error(), ErrCanceled)) << s.error().message();
}

// ---- name lookups -----------------------------------------------------------------------

// Replaces the lookup for the life of a test: names in `stall` block until Release (or
// the end of the test); names in `map` resolve to 127.0.0.1; others fail. Every call is
// recorded.
class FakeLookup {
 public:
  FakeLookup(std::set<std::string> stall, std::set<std::string> map)
      : stall_(std::move(stall)), map_(std::move(map)) {
    prev_ = SetLookupForTesting(
        [this](const std::string& host,
               const std::string& port) -> Result<std::vector<asio::ip::tcp::endpoint>> {
          std::unique_lock l(mu_);
          calls_.push_back(host);
          cv_.notify_all();
          if (stall_.contains(host)) {
            ++stalled_;
            cv_.wait(l, [&] { return released_; });
            --stalled_;
            cv_.notify_all();
            return Fail(Error("released"));
          }
          if (map_.contains(host)) {
            return std::vector<asio::ip::tcp::endpoint>{
                {asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(std::stoi(port))}};
          }
          return Fail(Error("no such host"));
        });
  }
  ~FakeLookup() {
    Release();
    // Abandoned lookups finish on their own threads: wait for them before `this` goes.
    std::unique_lock l(mu_);
    cv_.wait_for(l, 10s, [&] { return stalled_ == 0; });
    l.unlock();
    SetLookupForTesting(prev_);
  }
  void Release() {
    std::lock_guard l(mu_);
    released_ = true;
    cv_.notify_all();
  }
  bool WaitStalled(int n, std::chrono::milliseconds timeout) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, timeout, [&] { return stalled_ >= n; });
  }
  std::vector<std::string> calls() {
    std::lock_guard l(mu_);
    return calls_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::set<std::string> stall_, map_;
  std::vector<std::string> calls_;
  int stalled_ = 0;
  bool released_ = false;
  LookupFn prev_;
};

// Runs DialAndGet on a thread of its own and times it. The thread is declared last, so
// that what it writes exists before it starts.
struct TimedDial {
  TimedDial(std::string url, DialOptions opts)
      : thread([this, url = std::move(url), opts = std::move(opts)] {
          const auto start = std::chrono::steady_clock::now();
          auto r = DialAndGet(url, opts);
          std::lock_guard l(mu);
          result = std::move(r);
          took = std::chrono::steady_clock::now() - start;
        }) {}
  ~TimedDial() {
    if (thread.joinable()) thread.join();
  }
  Result<std::string> Get() {
    thread.join();
    return result;
  }
  std::mutex mu;
  Result<std::string> result;
  std::chrono::steady_clock::duration took{};
  std::thread thread;
};

TEST(Lookup, StalledLookupIsAbandonedAtTheDeadlineAndQueuesNothingBehindIt) {
  TlsServer server({.tls = false}, Ok);
  const std::string port = std::to_string(server.port());
  FakeLookup lookup({"stall-a.test", "stall-b.test"}, {"fast.test"});
  // Two lookups that never answer, each under a short deadline...
  TimedDial a("http://stall-a.test:" + port, {.deadline = DeadlineAfter(500ms)});
  TimedDial b("http://stall-b.test:" + port, {.deadline = DeadlineAfter(500ms)});
  ASSERT_TRUE(lookup.WaitStalled(2, 10s));
  // ...and meanwhile an IP literal and a name that resolves get through at once.
  const auto start = std::chrono::steady_clock::now();
  auto literal = DialAndGet(server.URL(), {.deadline = DeadlineAfter(10s)});
  ASSERT_TRUE(literal) << literal.error().message();
  auto named = DialAndGet("http://fast.test:" + port, {.deadline = DeadlineAfter(10s)});
  ASSERT_TRUE(named) << named.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  for (TimedDial* d : {&a, &b}) {
    auto r = d->Get();
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), ErrTimeout)) << r.error().message();
    EXPECT_NE(r.error().message().find(": lookup stall-"), std::string::npos)
        << r.error().message();
    // Given up at its deadline, not when the lookup answered (it never did).
    EXPECT_LT(d->took, 5s);
  }
  // The literal never reached the lookup.
  for (const auto& host : lookup.calls()) EXPECT_NE(host, "127.0.0.1");
}

TEST(Lookup, CancellationAbandonsAStalledLookup) {
  FakeLookup lookup({"stall.test"}, {});
  Cancellation ctx;
  std::thread canceller([&] {
    if (lookup.WaitStalled(1, 10s)) ctx.Cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  auto s = RunCoro(Dial(ctx, "https://stall.test:443", {.deadline = DeadlineAfter(60s)}));
  canceller.join();
  ASSERT_FALSE(s);
  EXPECT_TRUE(Is(s.error(), ErrCanceled)) << s.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST(Lookup, FailedLookupNamesTheHost) {
  FakeLookup lookup({}, {});
  auto body = DialAndGet("http://nowhere.test:80", {.deadline = DeadlineAfter(10s)});
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().message(), "dial tcp nowhere.test:80: lookup nowhere.test: no such host");
}

// ---- TLS -------------------------------------------------------------------------------

TEST(Tls, CertificateForAnotherNameFailsAndSNINamesTheHost) {
  TlsServer server({.cert = MakeTestCert({"right.test"}, {})}, Ok);
  FakeLookup lookup({}, {"right.test", "wrong.test"});
  const std::string port = std::to_string(server.port());
  const DialOptions opts{.deadline = DeadlineAfter(10s), .extra_ca_pem = server.cert().ca_pem};
  auto right = DialAndGet("https://right.test:" + port, opts);
  EXPECT_TRUE(right) << right.error().message();
  auto wrong = DialAndGet("https://wrong.test:" + port, opts);
  ASSERT_FALSE(wrong);
  EXPECT_NE(wrong.error().message().find("certificate verify failed"), std::string::npos)
      << wrong.error().message();
  // The server learnt the name from SNI in both handshakes (the failed one ends on the
  // server's side a little after the client gave up).
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (server.server_names().size() < 2 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(server.server_names(), (std::vector<std::string>{"right.test", "wrong.test"}));
}

TEST(Tls, NoServerNameIsSentForAnAddress) {
  TlsServer server(Ok);
  auto body = DialAndGet(server.URL(), {.deadline = DeadlineAfter(10s), .insecure = true});
  ASSERT_TRUE(body) << body.error().message();
  EXPECT_EQ(server.server_names(), std::vector<std::string>{""});
}

TEST(Tls, BelowVersion12IsRefusedEvenWhenInsecure) {
  TlsServer server({.max_tls_version = TLS1_1_VERSION}, Ok);
  for (bool insecure : {false, true}) {
    auto body = DialAndGet(server.URL(), {.deadline = DeadlineAfter(10s),
                                          .insecure = insecure,
                                          .extra_ca_pem = server.cert().ca_pem});
    ASSERT_FALSE(body) << insecure;
    EXPECT_NE(body.error().message().find("tls handshake with 127.0.0.1:"), std::string::npos)
        << body.error().message();
  }
  EXPECT_TRUE(server.requests().empty());
}

TEST(Tls, ContextIsBuiltOncePerSettings) {
  TlsServer server(Ok);
  // A trust anchor no earlier test used: settings of their own.
  const std::string ca = server.cert().ca_pem;
  const int before = TlsContextsBuilt();
  for (int i = 0; i < 3; ++i) {
    auto body = DialAndGet(server.URL(), {.deadline = DeadlineAfter(10s), .extra_ca_pem = ca});
    ASSERT_TRUE(body) << body.error().message();
  }
  EXPECT_EQ(TlsContextsBuilt() - before, 1);
  // Other settings, another context; a context handed in is used as it is.
  auto insecure = DialAndGet(server.URL(), {.deadline = DeadlineAfter(10s), .insecure = true});
  ASSERT_TRUE(insecure) << insecure.error().message();
  EXPECT_EQ(TlsContextsBuilt() - before, 2);
  auto own = MakeTlsContext(false, ca);
  ASSERT_TRUE(own);
  auto viaOwn = DialAndGet(server.URL(), {.deadline = DeadlineAfter(10s), .tls_context = *own});
  ASSERT_TRUE(viaOwn) << viaOwn.error().message();
  EXPECT_EQ(TlsContextsBuilt() - before, 3);  // only MakeTlsContext itself
}

// ---- through the proxy -----------------------------------------------------------------

TEST(Dial, TunnelsThroughTheProxyForRemoteHosts) {
  // The proxy sends every tunnel to 127.0.0.1, so "cloud.test" is reached without any
  // name lookup; its certificate is made for that name.
  TlsServer server({.cert = MakeTestCert({"cloud.test"}, {})}, Ok);
  ConnectProxy proxy;
  const std::string target = "cloud.test:" + std::to_string(server.port());
  auto body =
      DialAndGet("https://" + target + "/p", {.deadline = DeadlineAfter(10s),
                                              .proxy = ProxySettings{.https_proxy = proxy.URL()},
                                              .extra_ca_pem = server.cert().ca_pem});
  ASSERT_TRUE(body) << body.error().message();
  EXPECT_EQ(*body, "ok");
  auto tunnels = proxy.tunnels();
  ASSERT_EQ(tunnels.size(), 1u);
  EXPECT_EQ(tunnels[0].target, target);
  EXPECT_FALSE(tunnels[0].auth);
}

TEST(Dial, PlainConnectionsTunnelToo) {
  TlsServer server({.tls = false}, Ok);
  ConnectProxy proxy;
  const std::string target = "cloud.test:" + std::to_string(server.port());
  auto body = DialAndGet("ws://" + target + "/p",
                         {.deadline = DeadlineAfter(10s),
                          .proxy = ProxySettings{.http_proxy = "http://u:p%20w@127.0.0.1:" +
                                                               std::to_string(proxy.port())}});
  ASSERT_TRUE(body) << body.error().message();
  auto tunnels = proxy.tunnels();
  ASSERT_EQ(tunnels.size(), 1u);
  EXPECT_EQ(tunnels[0].target, target);
  EXPECT_EQ(tunnels[0].auth.value_or(""), "Basic dTpwIHc=");  // base64("u:p w")
}

TEST(Dial, LoopbackTargetsBypassTheProxy) {
  TlsServer server(Ok);
  ConnectProxy proxy;
  auto body = DialAndGet(server.URL(), {.deadline = DeadlineAfter(10s),
                                        .proxy = ProxySettings{.https_proxy = proxy.URL()},
                                        .extra_ca_pem = server.cert().ca_pem});
  ASSERT_TRUE(body) << body.error().message();
  EXPECT_EQ(proxy.connections(), 0);
  EXPECT_EQ(server.connections(), 1);
}

TEST(Dial, ProxyRefusalIsReported) {
  ConnectProxy proxy({.refuse_status = 407});
  auto body = DialAndGet(
      "https://cloud.test:443",
      {.deadline = DeadlineAfter(10s), .proxy = ProxySettings{.https_proxy = proxy.URL()}});
  ASSERT_FALSE(body);
  EXPECT_NE(body.error().message().find("CONNECT cloud.test:443: 407"), std::string::npos)
      << body.error().message();
}

TEST(Dial, SilentProxyHitsTheDeadline) {
  edge::nettest::SilentListener silent;
  auto body = DialAndGet(
      "https://cloud.test:443",
      {.deadline = DeadlineAfter(300ms),
       .proxy = ProxySettings{.https_proxy = "127.0.0.1:" + std::to_string(silent.port())}});
  ASSERT_FALSE(body);
  EXPECT_TRUE(Is(body.error(), ErrTimeout)) << body.error().message();
  EXPECT_NE(body.error().message().find("proxyconnect"), std::string::npos);
}

}  // namespace
}  // namespace edge::net
