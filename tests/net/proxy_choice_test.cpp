// The proxy choice: proxy_url, then the variables, then the WinHTTP default proxy with
// its bypass list; and how it is described to people.
#include <gtest/gtest.h>

#include "net/connect.h"

namespace {

using edge::net::Endpoint;
using edge::net::ProxySettings;
using edge::net::ProxySource;

Endpoint Ep(const std::string& url) {
  auto ep = edge::net::ParseEndpoint(url);
  EXPECT_TRUE(ep) << url;
  return ep ? *ep : Endpoint{};
}

TEST(ProxyChoice, ConfigThenVariablesThenSystem) {
  struct Case {
    const char* name;
    ProxySettings s;
    std::string url;
    ProxySource source;
    std::string hostport;  // of the chosen proxy, "" for direct
  };
  const Case cases[] = {
      {"config wins over everything",
       {.https_proxy = "http://env:1", .proxy_url = "http://cfg:2", .system_proxy = "sys:3"},
       "https://cloud.example",
       ProxySource::kConfig,
       "cfg:2"},
      {"config ignores NO_PROXY",
       {.no_proxy = "cloud.example", .proxy_url = "cfg:2"},
       "wss://cloud.example/x",
       ProxySource::kConfig,
       "cfg:2"},
      {"variables before the system",
       {.https_proxy = "http://env:1", .system_proxy = "sys:3"},
       "https://cloud.example",
       ProxySource::kEnvironment,
       "env:1"},
      {"NO_PROXY exempts from the variables, and the system is not asked then",
       {.https_proxy = "http://env:1", .no_proxy = ".example", .system_proxy = "sys:3"},
       "https://cloud.example",
       ProxySource::kNone,
       ""},
      {"system per scheme",
       {.system_proxy = "http=plain:80;https=secure:8443"},
       "wss://cloud.example",
       ProxySource::kSystem,
       "secure:8443"},
      {"system for every scheme",
       {.system_proxy = "sys:3128"},
       "http://cloud.example",
       ProxySource::kSystem,
       "sys:3128"},
      {"system bypass by wildcard",
       {.system_proxy = "sys:3128", .system_bypass = "*.corp.local; *.example"},
       "https://cloud.example",
       ProxySource::kNone,
       ""},
      {"system bypass <local> takes dotless names only",
       {.system_proxy = "sys:3128", .system_bypass = "<local>"},
       "https://cloud.example",
       ProxySource::kSystem,
       "sys:3128"},
      {"loopback is never proxied",
       {.proxy_url = "cfg:2"},
       "https://127.0.0.1:8443",
       ProxySource::kNone,
       ""},
      {"nothing set", {}, "https://cloud.example", ProxySource::kNone, ""},
  };
  for (const Case& c : cases) {
    const Endpoint ep = Ep(c.url);
    EXPECT_EQ(c.s.SourceFor(ep), c.source) << c.name;
    auto p = c.s.ProxyFor(ep);
    ASSERT_TRUE(p) << c.name << ": " << p.error().message();
    EXPECT_EQ(*p ? (*p)->HostPort() : "", c.hostport) << c.name;
  }
}

TEST(ProxyChoice, BypassListEntries) {
  EXPECT_TRUE(edge::net::WinHttpBypassMatches("<local>", "intranet"));
  EXPECT_FALSE(edge::net::WinHttpBypassMatches("<local>", "10.0.0.1"));
  EXPECT_TRUE(edge::net::WinHttpBypassMatches("10.*", "10.1.2.3"));
  EXPECT_TRUE(edge::net::WinHttpBypassMatches("https://cloud.example:443", "CLOUD.example."));
  EXPECT_FALSE(edge::net::WinHttpBypassMatches("*.example", "example"));
  EXPECT_FALSE(edge::net::WinHttpBypassMatches("", "cloud.example"));
}

TEST(ProxyChoice, DescriptionNamesTheSourceAndNeverThePassword) {
  const ProxySettings s{.proxy_url = "http://user:s3cret@proxy.corp:8080"};
  const std::string d = s.Describe(Ep("https://cloud.example"));
  EXPECT_EQ(d, "代理 proxy.corp:8080(来源 proxy_url)");
  EXPECT_EQ(d.find("s3cret"), std::string::npos);
  EXPECT_EQ(ProxySettings{}.Describe(Ep("https://cloud.example")), "直连");
  // A proxy that does not parse is reported, without echoing it.
  const ProxySettings bad{.https_proxy = "ftp://user:pw@x:1"};
  const std::string b = bad.Describe(Ep("https://cloud.example"));
  EXPECT_NE(b.find("HTTPS_PROXY"), std::string::npos) << b;
  EXPECT_EQ(b.find("pw@"), std::string::npos) << b;
}

TEST(ProxyChoice, TheConfiguredProxyReachesFromEnvironment) {
  edge::net::SetConfiguredProxy("http://cfg.example:3128");
  EXPECT_EQ(ProxySettings::FromEnvironment().proxy_url, "http://cfg.example:3128");
  edge::net::SetConfiguredProxy("");
  EXPECT_EQ(ProxySettings::FromEnvironment().proxy_url, "");
}

}  // namespace
