// Admission rules: methods, paths, header filtering and what may reach a request line.
#include "proto/rules.h"

#include <gtest/gtest.h>

#include <string>

namespace edge::proto {
namespace {

// The match is on the whole string and its exact case: "get" fails for its case, "GET " and
// "GET\r\n" for the extra bytes, so a caller must not expect trimming or folding.
TEST(AllowedMethod, OnlyTheFourOrdinaryMethods) {
  for (std::string_view m : {"GET", "PUT", "POST", "DELETE"}) EXPECT_TRUE(AllowedMethod(m)) << m;
  using namespace std::string_view_literals;
  // The sv suffix on the last entry keeps its NUL and gives a view of 5 bytes. Built from a plain
  // literal, the view would end at the NUL, equal "POST" and be allowed.
  const std::string_view refused[] = {"HEAD", "PATCH", "OPTIONS", "CONNECT", "TRACE",   "get",
                                      "Get",  "",      "GET ",    " GET",    "GET\r\n", "POST\0"sv};
  for (std::string_view m : refused) {
    EXPECT_FALSE(AllowedMethod(m)) << m;
  }
}

// AllowedPath judges the raw bytes. The prefix must be "/ISAPI/" in that case and with its closing
// slash, so "/ISAPI" alone fails. Two dots in a row are refused even inside a segment ("a..b"),
// while single dots pass ("a.b/c.").
TEST(AllowedPath, Table) {
  struct Case {
    std::string_view path;
    bool allowed;
  };
  // The NUL row gives its length, 7 bytes of prefix plus "a", NUL and "b" makes 10; without it the
  // view would end after "a" and hold no NUL to refuse.
  const Case cases[] = {
      {"/ISAPI/", true},
      {"/ISAPI/System/deviceInfo", true},
      {"/ISAPI/%2e%2e/x", true},  // no decoding
      {"/ISAPI/a.b/c.", true},
      {"/ISAPI/AccessControl/UserInfo/Search;x=1", true},
      {"/ISAPI", false},
      {"/isapi/System/deviceInfo", false},
      {"ISAPI/System", false},
      {"//ISAPI/System", false},
      {"", false},
      {"/ISAPI/a..b", false},
      {"/ISAPI/../x", false},
      {"/ISAPI/x/..", false},
      {"/ISAPI/System/deviceInfo?format=json", false},
      {"/ISAPI/System/deviceInfo#frag", false},
      {"/ISAPI/a\\b", false},
      // Nothing that could break the request line reaches a device.
      {"/ISAPI/a b", false},
      {"/ISAPI/a\r\nHost: evil", false},
      {"/ISAPI/a\nb", false},
      {"/ISAPI/a\tb", false},
      {std::string_view("/ISAPI/a\0b", 10), false},
      {"/ISAPI/a\x7f", false},
      {"/ISAPI/a\x1b[0m", false},
  };
  for (const auto& c : cases) EXPECT_EQ(AllowedPath(c.path), c.allowed) << c.path;
}

// A letter is upper-cased at the start and after a hyphen, and lower-cased elsewhere, so
// "X-Real-IP" turns into "X-Real-Ip". Digits and underscores start no new word ("a1b", "x_y"). One
// byte that may not stand in a name leaves the whole input as it was, with no partial change.
TEST(CanonicalHeaderKey, Table) {
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      {"content-length", "Content-Length"},
      {"CONTENT-LENGTH", "Content-Length"},
      {"cOnTeNt-lEnGtH", "Content-Length"},
      {"TE", "Te"},
      {"X-Real-IP", "X-Real-Ip"},
      {"x-forwarded-for", "X-Forwarded-For"},
      {"www-authenticate", "Www-Authenticate"},
      {"-x--y-", "-X--Y-"},
      {"a1b", "A1b"},
      {"x_y", "X_y"},
      {"", ""},
      // Not header names: left exactly as they are.
      {"content length", "content length"},
      {"host ", "host "},
      {"x:y", "x:y"},
      {"x\r\ny", "x\r\ny"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"a(b)", "a(b)"},
  };
  for (const auto& c : cases) EXPECT_EQ(CanonicalHeaderKey(c.in), c.want) << c.in;
}

// Names are matched whatever their case, and the survivors come out in canonical spelling with
// their values in order. The "proxy-" family goes by prefix: "proxy-anything" and even the bare
// "Proxy-" are dropped. Host and Content-Length go too.
TEST(SanitizeHeader, DropsHopByHopProxyAndForwardingNames) {
  const json::Header in = {
      {"authorization", {"Digest a=1"}},
      {"Cookie", {"a=1", "b=2"}},
      {"content-type", {"application/xml"}},
      {"Accept-Encoding", {"identity"}},
      {"host", {"10.0.0.1"}},
      {"CONNECTION", {"close"}},
      {"proxy-connection", {"x"}},
      {"Proxy-Authorization", {"Basic x"}},
      {"PROXY-AUTHENTICATE", {"x"}},
      {"proxy-anything", {"x"}},
      {"Proxy-", {"x"}},
      {"keep-alive", {"300"}},
      {"TE", {"trailers"}},
      {"trailer", {"x"}},
      {"Transfer-Encoding", {"chunked"}},
      {"upgrade", {"websocket"}},
      {"forwarded", {"for=1.2.3.4"}},
      {"x-forwarded-for", {"1.2.3.4"}},
      {"X-Forwarded-HOST", {"h"}},
      {"x-forwarded-proto", {"https"}},
      {"X-REAL-IP", {"1.2.3.4"}},
      {"content-length", {"5"}},
  };
  // Four of the 22 input names survive; a name newly added to the filter belongs in the input
  // above and not here.
  const json::Header want = {
      {"Authorization", {"Digest a=1"}},
      {"Cookie", {"a=1", "b=2"}},
      {"Content-Type", {"application/xml"}},
      {"Accept-Encoding", {"identity"}},
  };
  const json::Header before = in;
  EXPECT_EQ(SanitizeHeader(in), want);
  EXPECT_EQ(in, before);  // the input is not modified
}

TEST(SanitizeHeader, NamesThatAreNotTokensAreKeptUnchanged) {
  // They are not canonicalised, so they do not match a removed name; CheckHeader refuses
  // them before anything is written to a device.
  const json::Header in = {{"host ", {"x"}}, {"x-a b", {"1"}}};
  // "host " must come back with its space and value; if the name were trimmed before matching, it
  // would be dropped as "host" is in the test above.
  EXPECT_EQ(SanitizeHeader(in), in);
  EXPECT_FALSE(CheckHeader(SanitizeHeader(in)));
}

TEST(SanitizeHeader, EmptyAndCollidingNames) {
  EXPECT_TRUE(SanitizeHeader({}).empty());
  // A name with no values is kept with its empty list, not taken for an absent header.
  EXPECT_EQ(SanitizeHeader({{"X-Empty", {}}}), (json::Header{{"X-Empty", {}}}));
  // One list survives, not a merge; the canonical spelling wins.
  EXPECT_EQ(SanitizeHeader({{"content-type", {"a"}}, {"Content-Type", {"b"}}}),
            (json::Header{{"Content-Type", {"b"}}}));
  // Neither spelling is canonical here. The winner is the one that comes first, both as listed and
  // in byte order ('C' is 67, 'c' is 99), so "a" stays, now under the canonical name.
  EXPECT_EQ(SanitizeHeader({{"CONTENT-TYPE", {"a"}}, {"content-type", {"b"}}}),
            (json::Header{{"Content-Type", {"a"}}}));
}

TEST(CheckHeader, RefusesWhatCannotBeWrittenIntoAHeaderBlock) {
  EXPECT_TRUE(CheckHeader({}));
  // Values are looser than names: a tab, a quote, bytes above 0x7f and a value of no length all
  // pass.
  EXPECT_TRUE(CheckHeader({{"Authorization", {"Digest username=\"a\", nonce=\"b\""}},
                           {"X-Tab", {"a\tb"}},
                           {"X-Empty", {""}},
                           {"X-Utf8", {"caf\xc3\xa9"}}}));
  struct Case {
    json::Header h;
    std::string_view message;
  };
  // The expected texts are raw strings: the header holds a real CR and LF, the message shows them
  // as the escapes \r\n. A value error names the header but does not repeat the value. The row
  // with "ok" first shows that values after the first are checked as well.
  const Case cases[] = {
      {{{"", {"x"}}}, R"(net/http: invalid header field name "")"},
      {{{"X A", {"x"}}}, R"(net/http: invalid header field name "X A")"},
      {{{"X:A", {"x"}}}, R"(net/http: invalid header field name "X:A")"},
      {{{"X\r\nEvil", {"x"}}}, R"(net/http: invalid header field name "X\r\nEvil")"},
      {{{"X-A", {"ok", "a\r\nEvil: 1"}}}, R"(net/http: invalid header field value for "X-A")"},
      {{{"X-A", {"a\nb"}}}, R"(net/http: invalid header field value for "X-A")"},
      {{{"X-A", {std::string("a\0b", 3)}}}, R"(net/http: invalid header field value for "X-A")"},
      {{{"X-A", {"a\x7f"}}}, R"(net/http: invalid header field value for "X-A")"},
  };
  for (const auto& c : cases) {
    auto r = CheckHeader(c.h);
    // ASSERT and not EXPECT, because the next line reads the error, which a successful result does
    // not have. A failure here ends the test, so later rows do not run.
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().message(), c.message);
  }
}

TEST(CheckRequestTarget, Table) {
  // The error column picks the branch in the loop below: a row without a text must succeed, any
  // other must fail with exactly that text.
  struct Case {
    std::string_view path, query, error;
  };
  // The escape message quotes the percent sign and at most two bytes after it: "%g1/x" is reported
  // as "%g1", and a path cut short as "%4" or "%". Hex digits of either case pass. A space counts
  // as a control character in path and query alike; in a query it would end the target and let the
  // rest pose as the HTTP version and a header line.
  const Case cases[] = {
      {"/ISAPI/System/deviceInfo", "", ""},
      {"/ISAPI/%2e%2E/x", "format=json&q=a%20b+c", ""},
      {"/ISAPI/x", "a=%zz", ""},  // a query's escapes are not checked
      {"/ISAPI/%41", "", ""},
      {"/ISAPI/%zz", "", R"(invalid URL escape "%zz")"},
      {"/ISAPI/%4", "", R"(invalid URL escape "%4")"},
      {"/ISAPI/%", "", R"(invalid URL escape "%")"},
      {"/ISAPI/%g1/x", "", R"(invalid URL escape "%g1")"},
      {"/ISAPI/a b", "", "net/url: invalid control character in URL"},
      {"/ISAPI/x", "a=1 HTTP/1.1\r\nHost: x", "net/url: invalid control character in URL"},
      {"/ISAPI/x", "a=\x01", "net/url: invalid control character in URL"},
      {"/ISAPI/x", "a=\x7f", "net/url: invalid control character in URL"},
  };
  for (const auto& c : cases) {
    auto r = CheckRequestTarget(c.path, c.query);
    if (c.error.empty()) {
      // The streamed operands are evaluated only when the expectation fails, so error() is not
      // called on a successful result.
      EXPECT_TRUE(r) << c.path << "?" << c.query << ": " << r.error().message();
    } else {
      ASSERT_FALSE(r) << c.path << "?" << c.query;
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

}  // namespace
}  // namespace edge::proto
