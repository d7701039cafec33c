/*
 * Pins the exact text of the printf-style formatter, the error builder on top of it, the duration
 * printer and the string quoter. The formatting, duration and quoting tests are tables: a row
 * pairs a result or an input with the expected text, and one loop compares them. The error tests
 * go further than text and check identity, that is, which cause an error made with %w can be
 * traced back to. The tests share no state and can run in any order.
 */
#include "base/format.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"

namespace edge {
namespace {

using namespace std::chrono_literals;

// The member names differ from the JSON keys on purpose. %+v labels values with the member name,
// so DeviceID:7 appears and device_id does not, while %v prints the same values without labels.
struct Mapping {
  uint64_t DeviceID = 0;
  std::string IP;
  int64_t Port = 0;
  EDGE_RECORD(Mapping, EDGE_FIELD("device_id", DeviceID), EDGE_FIELD("ip", IP),
              EDGE_FIELD("port", Port))
};

// Has no text form registered here, so %v falls back to the underlying number, 3.
enum class Mode { kA = 3 };

TEST(Format, Verbs) {
  const Error boom("boom");
  // A default-constructed Error means no error. It prints as <nil> under both %v and %s.
  const Error nil;
  struct Case {
    std::string got, want;
  };
  // The Sprintf calls run while this array is being built. A bad verb, a missing argument or a
  // surplus one is reported inside the result text: %d given "abc" yields %!d(string=abc), and the
  // remaining format is still processed.
  const Case cases[] = {
      {Sprintf("plain"), "plain"},
      {Sprintf("%s|%v", "a", std::string("b")), "a|b"},
      {Sprintf("%d %v", 42, -7), "42 -7"},
      {Sprintf("%d", std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
      {Sprintf("%d", std::numeric_limits<uint64_t>::max()), "18446744073709551615"},
      {Sprintf("%v %v", true, false), "true false"},
      {Sprintf("%x %X %x", 255, 255u, -255), "ff FF -ff"},
      {Sprintf("%x", std::string_view("hi\xff")), "6869ff"},
      {Sprintf("%d", "abc"), "%!d(string=abc)"},
      {Sprintf("%s", 5), "%!s(int=5)"},
      {Sprintf("%q", "a\"b"), "\"a\\\"b\""},
      {Sprintf("100%%"), "100%"},
      {Sprintf("%v|%s|%w", boom, boom, boom), "boom|boom|boom"},
      {Sprintf("%v %s", nil, nil), "<nil> <nil>"},
      {Sprintf("%v", 1500ms), "1.5s"},
      {Sprintf("%s", 2min + 3s), "2m3s"},
      {Sprintf("%d", 1500ms), "1500000000"},
      {Sprintf("%v", 1.5), "1.5"},
      {Sprintf("%v %v", 1e6, 123456.0), "1e+06 123456"},
      {Sprintf("%v", 0.0001), "0.0001"},
      {Sprintf("%v", 0.00001), "1e-05"},
      {Sprintf("%.2f", 3.14159), "3.14"},
      {Sprintf("%+v", Mapping{7, "10.0.0.5", 0}), "{DeviceID:7 IP:10.0.0.5 Port:0}"},
      {Sprintf("%v", Mapping{7, "10.0.0.5", 0}), "{7 10.0.0.5 0}"},
      {Sprintf("%v", std::vector<int>{1, 2, 3}), "[1 2 3]"},
      {Sprintf("%q", std::vector<std::string>{"a", "b"}), "[\"a\" \"b\"]"},
      {Sprintf("%v", std::map<std::string, int>{{"b", 2}, {"a", 1}}), "map[a:1 b:2]"},
      {Sprintf("%v %v", std::optional<int>(), std::optional<int>(4)), "<nil> &4"},
      {Sprintf("%v", Mode::kA), "3"},
      {Sprintf("%s", Bytes("raw")), "raw"},
      {Sprintf("%x", Bytes("\x01\x02")), "0102"},
      {Sprintf("%5d|%-5d|%05d", 42, 42, -42), "   42|42   |-0042"},
      {Sprintf("%3s|%-3s|", "a", "b"), "  a|b  |"},
      {Sprintf("%c", 0x4e2d), "中"},
      {Sprintf("%s %d"), "%!s(MISSING) %!d(MISSING)"},
      {Sprintf("%d", 1, "x", true), "1%!(EXTRA string=x, bool=true)"},
      {Sprintf("end %"), "end %!(NOVERB)"},
      {Sprintf("%z", 3), "%!z(int=3)"},
      {Sprintf("%t", true), "true"},
      {Sprintf("%v", "中文"), "中文"},
      {Sprintf("%s", static_cast<const char*>(nullptr)), "<nil>"},
  };
  // EXPECT rather than ASSERT, so one wrong row does not hide the rows after it.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// Is() compares identity along the chain of causes, not message text. Errorf must therefore keep
// the error passed to %w itself, not just its message.
TEST(Format, ErrorfWrapsTheFirstW) {
  const Error root("root cause");
  const Error other("other");
  const Error e = Errorf("reading %s: %w", "config.json", root);
  EXPECT_EQ(e.message(), "reading config.json: root cause");
  EXPECT_TRUE(Is(e, root));
  EXPECT_EQ(e.Unwrap(), root);

  // Both %w verbs print their argument, but one cause is kept, the first. Is() finds root and not
  // other.
  const Error twice = Errorf("%w then %w", root, other);
  EXPECT_EQ(twice.message(), "root cause then other");
  EXPECT_TRUE(Is(twice, root));
  EXPECT_FALSE(Is(twice, other));

  // Wrapping through several layers keeps the identity.
  const Error outer = Errorf("outer: %w", e);
  EXPECT_TRUE(Is(outer, root));
  EXPECT_EQ(outer.message(), "outer: reading config.json: root cause");
}

// %v copies the text of an error into the message without linking to it, so no cause can be
// unwrapped.
TEST(Format, ErrorfWithoutWIsFresh) {
  const Error root("root");
  const Error e = Errorf("saw %v", root);
  EXPECT_EQ(e.message(), "saw root");
  EXPECT_FALSE(Is(e, root));
  EXPECT_FALSE(e.Unwrap());
  // Two errors with the same text are still different errors.
  EXPECT_FALSE(Is(Errorf("x"), Errorf("x")));

  // An argument that is not an Error cannot be a cause. It is printed as a verb mismatch and
  // Unwrap() stays empty.
  const Error bad = Errorf("bad: %w", 5);
  EXPECT_EQ(bad.message(), "bad: %!w(int=5)");
  EXPECT_FALSE(bad.Unwrap());
  // An empty Error gives no cause either, yet the result is itself a real error and tests true.
  const Error nil_cause = Errorf("nil: %w", Error());
  EXPECT_EQ(nil_cause.message(), "nil: %!w(<nil>)");
  EXPECT_FALSE(nil_cause.Unwrap());
  EXPECT_TRUE(nil_cause);
}

// Below one second a single unit with a fraction is used, as in 2.2ms. From one second up the form
// is hours, minutes and seconds, and lower units stay even when zero, so 1h is 1h0m0s. The int64
// minimum is a row of its own because its magnitude, one more than the maximum, does not fit in
// int64 and cannot simply be negated.
TEST(Format, DurationString) {
  using std::chrono::nanoseconds;
  struct Case {
    Duration d;
    const char* want;
  };
  const Case cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {1100ns, "1.1µs"},
      {1500ns, "1.5µs"},
      {2200us, "2.2ms"},
      {350ms, "350ms"},
      {-350ms, "-350ms"},
      {1500ms, "1.5s"},
      {1s, "1s"},
      {2min + 3s, "2m3s"},
      {1h, "1h0m0s"},
      {-1h, "-1h0m0s"},
      {1h + 2min + 3s + 4ms, "1h2m3.004s"},
      {90min, "1h30m0s"},
      {nanoseconds(std::numeric_limits<int64_t>::max()), "2562047h47m16.854775807s"},
      {nanoseconds(std::numeric_limits<int64_t>::min()), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(DurationString(c.d), c.want) << c.want;
}

TEST(Format, Quote) {
  struct Case {
    std::string_view in;
    const char* want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"hello", R"("hello")"},
      {"tab\there", R"("tab\there")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {"q\"b\\", R"("q\"b\\")"},
      {std::string_view("\x00\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")"},
      {"中文 ok", "\"中文 ok\""},
      {"\xff", R"("\xff")"},
      {"a\xe4\xb8", R"("a\xe4\xb8")"},        // truncated sequence: every byte
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // encoded surrogate
      {"\xc2\xa0", R"("\u00a0")"},            // no-break space is not printable
      {"\xe2\x80\xa8", R"("\u2028")"},
      {"\xef\xbb\xbf", R"("\ufeff")"},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},  // a real U+FFFD is kept
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},
      {"😀", "\"😀\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.want;
  // %q on an Error quotes its message, so the newline comes out as an escape.
  EXPECT_EQ(Sprintf("%q", Error("a\nb")), R"("a\nb")");
}

}  // namespace
}  // namespace edge
