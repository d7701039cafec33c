// Media types, MIME header blocks and quoted-printable decoding.
#include "net/mime.h"

#include <gtest/gtest.h>

namespace edge::net {
namespace {

TEST(ParseMediaType, AcceptsTheSyntaxSendersUse) {
  struct Case {
    const char* in;
    const char* type;
    std::map<std::string, std::string> params;
  };
  const Case cases[] = {
      {"multipart/mixed; boundary=abc", "multipart/mixed", {{"boundary", "abc"}}},
      {"Multipart/Form-Data;Boundary=\"a b:c\"", "multipart/form-data", {{"boundary", "a b:c"}}},
      {"  text/plain ;  charset = utf-8 ; ", "text/plain", {{"charset", "utf-8"}}},
      {"multipart/related; type=\"application/json\"; boundary=--x--",
       "multipart/related",
       {{"type", "application/json"}, {"boundary", "--x--"}}},
      {"application/x; q=\"a\\\"b\\\\c\"", "application/x", {{"q", "a\"b\\c"}}},
      {"application/json", "application/json", {}},
      {"image/png; x=\"\"", "image/png", {{"x", ""}}},
  };
  for (const Case& c : cases) {
    auto mt = ParseMediaType(c.in);
    ASSERT_TRUE(mt) << c.in << ": " << mt.error().message();
    EXPECT_EQ(mt->type, c.type) << c.in;
    EXPECT_EQ(mt->params, c.params) << c.in;
  }
}

TEST(ParseMediaType, RefusesWhatIsNotAMediaType) {
  for (const char* in : {"", "multipart", "multipart/", "/mixed", "multipart/mixed boundary=x",
                         "multipart/mixed; boundary", "multipart/mixed; boundary=",
                         "multipart/mixed; boundary=\"open", "multipart/mixed; =x",
                         "multipart/mixed; boundary=a; Boundary=b", "multi part/mixed",
                         "multipart/mixed; boundary=a b", "text/plain; a=b;; c=d"}) {
    EXPECT_FALSE(ParseMediaType(in)) << in;
  }
  EXPECT_FALSE(ParseMediaType("multipart/mixed; boundary=x").value().Param("charset"));
}

TEST(MIMEHeaderBlock, ReadsFieldsWithCanonicalNamesAndContinuations) {
  const std::string in =
      "content-type: image/jpeg\r\n"
      "X-LONG: first\r\n"
      "  second \r\n"
      "\tthird\r\n"
      "x-long: again\n"
      "Content-ID:<a@b>\r\n"
      "\r\n"
      "body";
  size_t used = 0;
  auto h = ReadMIMEHeader(in, used);
  ASSERT_TRUE(h) << h.error().message();
  EXPECT_EQ(in.substr(used), "body");
  const std::vector<MIMEHeader::Field> want = {{"Content-Type", "image/jpeg"},
                                               {"X-Long", "first second third"},
                                               {"X-Long", "again"},
                                               {"Content-Id", "<a@b>"}};
  EXPECT_EQ(h->fields(), want);
  EXPECT_EQ(h->Get("CONTENT-TYPE"), "image/jpeg");
  EXPECT_EQ(h->Get("x-long"), "first second third");
  h->Del("X-LONG");
  EXPECT_FALSE(h->Has("X-Long"));
  EXPECT_EQ(h->fields().size(), 2u);
}

TEST(MIMEHeaderBlock, RefusesMalformedBlocks) {
  for (const char* in : {" leading: space\r\n\r\n", "no colon here\r\n\r\n", ": empty name\r\n\r\n",
                         "bad name: x\r\n\r\n", "Content-Type: a/b\r\n", "Content-Type: a/b"}) {
    size_t used = 0;
    EXPECT_FALSE(ReadMIMEHeader(in, used)) << in;
  }
  size_t used = 0;
  auto empty = ReadMIMEHeader("\r\nrest", used);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  EXPECT_EQ(used, 2u);
}

TEST(QuotedPrintable, DecodesEscapesSoftBreaksAndTrailingSpace) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"caf=C3=A9", "caf\xC3\xA9"},
      {"lower =c3=a9 too", "lower \xC3\xA9 too"},
      {"soft=\r\nbreak", "softbreak"},
      {"soft=  \r\nbreak", "softbreak"},
      {"lf soft=\nbreak", "lf softbreak"},
      {"hard\r\nbreak", "hard\r\nbreak"},
      {"trailing   \r\nspace\t\n", "trailing\r\nspace\n"},
      {"a=3D1", "a=1"},
      {"ends in =", "ends in "},
      {"\x80 8-bit kept", "\x80 8-bit kept"},
  };
  for (const Case& c : cases) {
    auto d = DecodeQuotedPrintable(c.in);
    ASSERT_TRUE(d) << c.in;
    EXPECT_EQ(*d, c.out) << c.in;
  }
  for (const char* bad : {"=G1", "a=1", "=\r", "x=4"}) {
    EXPECT_FALSE(DecodeQuotedPrintable(bad)) << bad;
  }
}

}  // namespace
}  // namespace edge::net
