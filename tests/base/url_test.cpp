/*
 * Runs ParseURL over tables of inputs, comparing the parts of accepted URLs and the error text of
 * refused ones. Each loop checks the result before it reads the parts or the error. HostPort() and
 * Target() are called on the same parsed value, so they are checked against the fields beside
 * them.
 */
#include "base/url.h"

#include <gtest/gtest.h>

namespace edge {
namespace {

TEST(ParseURL, SplitsTheParts) {
  struct Case {
    std::string in;
    // host is decoded and loses its brackets, while hostText stays as written: "[fe80::1%25en%30]"
    // gives host "fe80::1%en0".
    std::string scheme, host, hostText, port, hostPort, target;
    bool hasPort;
  };
  const Case cases[] = {
      {"HTTPS://Cloud.Example.com:8443/a/b?x=1&y=%20", "https", "Cloud.Example.com",
       "Cloud.Example.com", "8443", "Cloud.Example.com:8443", "/a/b?x=1&y=%20", true},
      {"https://h", "https", "h", "h", "", "h", "/", false},
      {"https://h:", "https", "h", "h", "", "h:", "/", true},
      {"http://u:p@10.0.0.1:80/", "http", "10.0.0.1", "10.0.0.1", "80", "10.0.0.1:80", "/", true},
      {"https://[2001:db8::1]:8443/p", "https", "2001:db8::1", "[2001:db8::1]", "8443",
       "[2001:db8::1]:8443", "/p", true},
      {"https://[fe80::1%25eth0]:8443/p?q", "https", "fe80::1%eth0", "[fe80::1%25eth0]", "8443",
       "[fe80::1%25eth0]:8443", "/p?q", true},
      {"wss://[fe80::1%25en%30]/", "wss", "fe80::1%en0", "[fe80::1%25en%30]", "",
       "[fe80::1%25en%30]", "/", false},
      {"//h/x", "", "h", "h", "", "h", "/x", false},
  };
  for (const Case& c : cases) {
    auto u = ParseURL(c.in);
    ASSERT_TRUE(u) << c.in << ": " << u.error().message();
    EXPECT_TRUE(u->hasAuthority) << c.in;
    EXPECT_EQ(u->scheme, c.scheme) << c.in;
    EXPECT_EQ(u->host, c.host) << c.in;
    EXPECT_EQ(u->hostText, c.hostText) << c.in;
    EXPECT_EQ(u->hasPort, c.hasPort) << c.in;
    EXPECT_EQ(u->port, c.port) << c.in;
    EXPECT_EQ(u->HostPort(), c.hostPort) << c.in;
    // A URL without a path still yields "/"; the query stays attached with its escapes undecoded.
    EXPECT_EQ(u->Target(), c.target) << c.in;
  }
}

TEST(ParseURL, RefusesWhatIsNotAURL) {
  const std::pair<std::string, std::string> cases[] = {
      {"https://h:abc", "parse \"https://h:abc\": invalid port \":abc\" after host"},
      {"https://h:8a/x", "parse \"https://h:8a/x\": invalid port \":8a\" after host"},
      {"https://[::1]x", "parse \"https://[::1]x\": invalid port \"x\" after host"},
      {"https://[::1", "parse \"https://[::1\": missing ']' in host"},
      {"https://[fe80::1%25]:1", "parse \"https://[fe80::1%25]:1\": invalid IPv6 zone"},
      {"https://[fe80::1%25a%2fb]:1", "parse \"https://[fe80::1%25a%2fb]:1\": invalid IPv6 zone"},
      {"https://[v1.x%25a]:1", "parse \"https://[v1.x%25a]:1\": a zone needs an IPv6 address"},
  };
  for (const auto& [in, want] : cases) {
    auto u = ParseURL(in);
    ASSERT_FALSE(u) << in;
    EXPECT_EQ(u.error().message(), want);
  }
  // Refusal alone is checked here, not the wording: a space, a zone's bare % instead of %25, a
  // non-hex digit.
  for (const char* in : {"https://bad host", "https://[fe80::1%eth0]:1", "https://[::g]"}) {
    EXPECT_FALSE(ParseURL(in)) << in;
  }
}

}  // namespace
}  // namespace edge
