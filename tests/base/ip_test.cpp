// IP literals: what parses, loopback/unspecified, canonical text, host:port handling.
#include "base/ip.h"

#include <gtest/gtest.h>

#include <string>

namespace edge {
namespace {

// One address has one text. Hex is lower case without leading zeros, the longest run of two or
// more zero groups becomes "::", and the first run wins a tie. IPv4-mapped addresses print in
// dotted form.
TEST(ParseIP, CanonicalTextOfAcceptedLiterals) {
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      {"10.0.0.5", "10.0.0.5"},
      {"0.0.0.0", "0.0.0.0"},
      {"255.255.255.255", "255.255.255.255"},
      {"192.168.0.10", "192.168.0.10"},
      {"::ffff:10.0.0.1", "10.0.0.1"},
      {"::FFFF:127.0.0.1", "127.0.0.1"},
      {"0:0:0:0:0:ffff:a00:1", "10.0.0.1"},
      {"::", "::"},
      {"::1", "::1"},
      {"1::", "1::"},
      {"FE80::1", "fe80::1"},
      {"fe80:0:0:0:0:0:0:1", "fe80::1"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},     // first of two equal runs
      {"2001:db8:0:1:0:0:0:1", "2001:db8:0:1::1"},       // the longest run
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // a single zero stays
      {"2001:0db8:0000:0000:0000:0000:0000:0001", "2001:db8::1"},
      {"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8"},
      {"1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:102:304"},
      {"::1.2.3.4", "::102:304"},
      {"64:ff9b::192.0.2.33", "64:ff9b::c000:221"},
      {"0:0:0:0:0:0:0:0", "::"},
      {"1:0:0:0:0:0:0:0", "1::"},
      {"0:0:0:0:0:0:0:1", "::1"},
  };
  for (const auto& c : cases) {
    auto ip = ParseIP(c.in);
    // Fatal on failure, because the next line dereferences the result.
    ASSERT_TRUE(ip) << c.in;
    EXPECT_EQ(ip->String(), c.want) << c.in;
  }
}

// The parser is strict. Leading zeros, shortened or plain-number IPv4 forms, signs, spaces, ports,
// brackets and zone suffixes are refused rather than interpreted. A "::" must stand for at least
// one group, so "1:2:3:4:5:6:7::8", which already has eight, fails. A dotted part is accepted only
// at the end and must leave exactly eight groups in total.
TEST(ParseIP, RejectsWhatIsNotAnIPLiteral) {
  for (std::string_view in : {
           "",
           "localhost",
           "device.local",
           "10.0.0",
           "10.0.0.5.6",
           "10.0.0.256",
           "010.0.0.1",
           "10.00.0.1",
           "1.2.3.04",
           "0x7f.0.0.1",
           "127.1",
           "2130706433",
           "10..0.1",
           ".10.0.0.1",
           "10.0.0.1.",
           " 10.0.0.1",
           "10.0.0.1 ",
           "10.0.0.-1",
           "+1.2.3.4",
           "1.2.3.4:80",
           "fe80::1%eth0",
           "fe80::1%",
           "::1%1",
           "%eth0",
           "[::1]",
           ":::",
           "1:::2",
           "1::2::3",
           ":1::2",
           "1::2:",
           "1:2:3:4:5:6:7",
           "1:2:3:4:5:6:7:8:9",
           "1:2:3:4:5:6:7::8",
           "1:2:3:4:5:6:7:8::",
           "::1:2:3:4:5:6:7:8",
           "12345::1",
           "g::1",
           "::1.2.3",
           "::1.2.3.4.5",
           "1.2.3.4::",
           "::1.2.3.4:5",
           "1:2:3:4:5:6:7:1.2.3.4",
           "1:2:3:4:5:1.2.3.4",
           "::ffff:010.0.0.1",
           "::ffff:1.2.3.256",
           ":",
           "1",
           "::1 ",
       }) {
    EXPECT_FALSE(ParseIP(in)) << in;
  }
}

TEST(IP, LoopbackAndUnspecified) {
  struct Case {
    std::string_view in;
    bool loopback, unspecified;
  };
  const Case cases[] = {
      {"127.0.0.1", true, false},        {"127.255.255.254", true, false},
      {"127.0.0.0", true, false},        {"::1", true, false},
      {"::ffff:127.0.0.1", true, false}, {"::ffff:127.3.2.1", true, false},
      {"0.0.0.0", false, true},          {"::", false, true},
      {"::ffff:0.0.0.0", false, true},   {"10.0.0.1", false, false},
      {"128.0.0.1", false, false},       {"126.255.255.255", false, false},
      {"fe80::1", false, false},         {"::2", false, false},
      {"::127.0.0.1", false, false},  // IPv4-compatible, not IPv4-mapped
      {"0.0.0.1", false, false},         {"::ffff:0.0.0.1", false, false},
  };
  // Both properties are checked for each address, so a row also shows that the other one stays
  // false.
  for (const auto& c : cases) {
    auto ip = ParseIP(c.in);
    ASSERT_TRUE(ip) << c.in;
    EXPECT_EQ(ip->IsLoopback(), c.loopback) << c.in;
    EXPECT_EQ(ip->IsUnspecified(), c.unspecified) << c.in;
  }
  EXPECT_TRUE(ParseIP("10.0.0.1")->Is4());
  // The mapped form counts as IPv4, in line with its dotted text.
  EXPECT_TRUE(ParseIP("::ffff:10.0.0.1")->Is4());
  EXPECT_FALSE(ParseIP("::1")->Is4());
  EXPECT_EQ(ParseIP("10.0.0.1"), ParseIP("::ffff:a00:1"));
}

// A colon in the host is what calls for brackets, since it would otherwise run into the port
// separator. The host is not required to be an address: names, a zone suffix and an empty host
// pass through unchanged.
TEST(JoinHostPort, BracketsAroundIPv6) {
  EXPECT_EQ(JoinHostPort("10.0.0.5", "80"), "10.0.0.5:80");
  EXPECT_EQ(JoinHostPort("fe80::1", "8000"), "[fe80::1]:8000");
  EXPECT_EQ(JoinHostPort("fe80::1%eth0", "1"), "[fe80::1%eth0]:1");
  EXPECT_EQ(JoinHostPort("device.local", "443"), "device.local:443");
  EXPECT_EQ(JoinHostPort("", "18090"), ":18090");
}

// Splitting looks at punctuation alone. The port may be a service name or empty, and the host may
// be empty, so callers that need a number or an address must check that themselves. Brackets are
// removed from the host.
TEST(SplitHostPort, Accepted) {
  struct Case {
    std::string_view in, host, port;
  };
  const Case cases[] = {
      {"0.0.0.0:18090", "0.0.0.0", "18090"},
      {":18090", "", "18090"},
      {"[::]:18090", "::", "18090"},
      {"[fe80::1%eth0]:80", "fe80::1%eth0", "80"},
      {"host.example:http", "host.example", "http"},
      {"10.0.0.1:", "10.0.0.1", ""},
      {"[::1]:", "::1", ""},
      {"[]:80", "", "80"},
  };
  for (const auto& c : cases) {
    auto hp = SplitHostPort(c.in);
    // The error text is streamed only when the assertion fails, which is when there is an error to
    // read.
    ASSERT_TRUE(hp) << c.in << ": " << hp.error().message();
    EXPECT_EQ(hp->host, c.host) << c.in;
    EXPECT_EQ(hp->port, c.port) << c.in;
    // Joining gives the input back.
    if (c.in.front() != '[' || c.host.find(':') != std::string_view::npos) {
      // Joining adds brackets only around a host with a colon. "[]:80" splits into an empty host
      // and would come back as ":80", so the condition leaves that row out.
      EXPECT_EQ(JoinHostPort(hp->host, hp->port), c.in);
    }
  }
}

// The message repeats the whole input before the reason. "::1:80" is refused because without
// brackets nothing shows where the host ends. A stray bracket is reported even when a host and a
// port could be cut out, as in "[a]:8]0".
TEST(SplitHostPort, Errors) {
  struct Case {
    std::string_view in, message;
  };
  const Case cases[] = {
      {"10.0.0.1", "address 10.0.0.1: missing port in address"},
      {"", "address : missing port in address"},
      {"::1:80", "address ::1:80: too many colons in address"},
      {"fe80::1", "address fe80::1: too many colons in address"},
      {"[::1]", "address [::1]: missing port in address"},
      {"[::1]80", "address [::1]80: missing port in address"},
      {"[::1]:80:81", "address [::1]:80:81: too many colons in address"},
      {"[::1:80", "address [::1:80: missing ']' in address"},
      {"a[b:80", "address a[b:80: unexpected '[' in address"},
      {"[a[b]:80", "address [a[b]:80: unexpected '[' in address"},
      {"a]b:80", "address a]b:80: unexpected ']' in address"},
      {"[a]:8]0", "address [a]:8]0: unexpected ']' in address"},
  };
  for (const auto& c : cases) {
    auto hp = SplitHostPort(c.in);
    ASSERT_FALSE(hp) << c.in;
    // The full message is compared, so a changed reason fails as surely as a changed input.
    EXPECT_EQ(hp.error().message(), c.message);
  }
}

}  // namespace
}  // namespace edge
