/*
 * Checks the Base64 encoder and its strict decoder against known pairs, against each other, and on
 * malformed input. A failed decode must name the byte offset at which it gave up, so the exact
 * messages are part of what is tested.
 */
#include "base/base64.h"

#include <gtest/gtest.h>

#include <string>

namespace edge {
namespace {

// The last pair needs an explicit length, since its final byte is zero. Its bits fb ff 00 split
// into 62, 63, 60 and 0, which are "+", "/", "8" and "A".
TEST(Base64, RFC4648Vectors) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\xfb\xff\x00", 3), "+/8A"},
  };
  for (const auto& [raw, enc] : cases) {
    EXPECT_EQ(Base64Encode(raw), enc);
    auto d = Base64Decode(enc);
    ASSERT_TRUE(d) << enc;
    EXPECT_EQ(*d, raw);
  }
  // Base64EncodeTo appends and keeps what the string already holds.
  std::string out = "prefix:";
  Base64EncodeTo(out, "foo");
  EXPECT_EQ(out, "prefix:Zm9v");
}

TEST(Base64, RoundTripsEveryByteAndLength) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  // Steps of 7 give lengths 0, 7, 14 and so on up to 252. Divided by 3 they leave 0, 1 and 2 in
  // turn, so no padding, double padding and single padding all occur.
  for (size_t n = 0; n <= all.size(); n += 7) {
    const std::string part = all.substr(0, n);
    auto d = Base64Decode(Base64Encode(part));
    ASSERT_TRUE(d);
    EXPECT_EQ(*d, part);
  }
}

// The offset is not always that of a wrong character. When the input ends inside a group without
// padding, it is the start of that group: 0 for "Zg", 4 for "Zm9vY". When half the padding is
// there, it is the end of the input: 3 for "Zg=".
TEST(Base64, StrictDecodeReportsTheOffendingByte) {
  const std::pair<const char*, const char*> cases[] = {
      {"Zg", "illegal base64 data at input byte 0"},     // padding missing
      {"Zg=", "illegal base64 data at input byte 3"},    // half the padding
      {"Zm9vY", "illegal base64 data at input byte 4"},  // a lone character
      {"Z===", "illegal base64 data at input byte 1"},
      {"====", "illegal base64 data at input byte 0"},
      {"Zm 9v", "illegal base64 data at input byte 2"},  // white space is not skipped
      {"Zm9v\n", "illegal base64 data at input byte 4"},
      {"Zm9v!AAA", "illegal base64 data at input byte 4"},
      {"Zg==Zg==", "illegal base64 data at input byte 4"},  // data after the padding
      {"Zm8=x", "illegal base64 data at input byte 4"},
      {"Zm-_", "illegal base64 data at input byte 2"},  // URL alphabet
  };
  for (const auto& [in, want] : cases) {
    auto d = Base64Decode(in);
    ASSERT_FALSE(d) << in;
    EXPECT_EQ(d.error().message(), want) << in;
  }
}

}  // namespace
}  // namespace edge
