// The multipart reader and writer: well-formed bodies of the shapes senders produce,
// bodies that do not follow their boundary, and the writer's exact output.
#include "net/multipart.h"

#include <gtest/gtest.h>

#include <vector>

namespace edge::net {
namespace {

struct ReadPart {
  std::vector<MIMEHeader::Field> fields;
  std::string content;
  bool operator==(const ReadPart&) const = default;
};

// Every part, or the error text.
Result<std::vector<ReadPart>> readAll(std::string_view body, std::string_view boundary) {
  MultipartReader r(body, boundary);
  std::vector<ReadPart> out;
  for (;;) {
    auto p = r.NextPart();
    if (!p) return Fail(p.error());
    if (!*p) return out;
    out.push_back({(*p)->header.fields(), std::string((*p)->content())});
  }
}

TEST(MultipartReader, ReadsWellFormedBodies) {
  struct Case {
    const char* name;
    std::string body;
    std::vector<ReadPart> want;
    const char* boundary = "b";
  };
  const std::vector<Case> cases = {
      {"two parts with preamble and epilogue",
       "preamble line\r\n--XyZ\r\nContent-Type: application/json\r\n\r\n{\"a\":1}\r\n"
       "--XyZ\r\ncontent-type: image/jpeg\r\n\r\n\xff\xd8\r\n--XyZ--\r\nepilogue",
       {{{{"Content-Type", "application/json"}}, "{\"a\":1}"},
        {{{"Content-Type", "image/jpeg"}}, "\xff\xd8"}},
       "XyZ"},
      {"LF line ends",
       "--b\nA: 1\n\none\n--b\n\ntwo\n--b--\n",
       {{{{"A", "1"}}, "one"}, {{}, "two"}}},
      {"white space after delimiters, final without line break",
       "--b \t\r\n\r\nx\r\n--b--  ",
       {{{}, "x"}}},
      {"content holding near-delimiters",
       "--b\r\n\r\nline\r\n--bb\r\n--b-x\r\n--b\r\n\r\nlast\r\n--b--\r\n",
       {{{}, "line\r\n--bb\r\n--b-x"}, {{}, "last"}}},
      {"empty content directly followed by the delimiter",
       "--b\r\nA: 1\r\n\r\n--b\r\n\r\nz\r\n--b--",
       {{{{"A", "1"}}, ""}, {{}, "z"}}},
      {"no parts at all", "--b--\r\n", {}},
      {"quoted-printable decoded and its header dropped",
       "--b\r\nContent-Transfer-Encoding: Quoted-Printable\r\nX: y\r\n\r\ncaf=C3=A9=\r\n!\r\n--b--",
       {{{{"X", "y"}}, "caf\xC3\xA9!"}}},
      {"quoted-printable that does not decode kept as sent",
       "--b\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\nbad=ZZ\r\n--b--",
       {{{{"Content-Transfer-Encoding", "quoted-printable"}}, "bad=ZZ"}}},
  };
  for (const Case& c : cases) {
    auto parts = readAll(c.body, c.boundary);
    ASSERT_TRUE(parts) << c.name << ": " << parts.error().message();
    EXPECT_EQ(*parts, c.want) << c.name;
  }
}

TEST(MultipartReader, FailsOnBodiesThatDoNotFollowTheBoundary) {
  struct Case {
    const char* name;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"no delimiter line", "{\"eventType\":\"x\"}"},
      {"another boundary", "--other\r\n\r\nx\r\n--other--\r\n"},
      {"empty body", ""},
      {"part never ends", "--b\r\n\r\ncontent without end"},
      {"no closing delimiter", "--b\r\n\r\nx\r\n--b\r\n"},
      {"header without empty line", "--b\r\nA: 1"},
      {"malformed part header", "--b\r\nnot a header\r\n\r\nx\r\n--b--"},
      {"junk between parts", "--b\r\n\r\nx\r\n--b\r\n\r\ny\r\n--b junk\r\n--b--"},
      {"CRLF body with LF-only final", "--b\r\n\r\nx\r\n--b--\n"},
  };
  for (const Case& c : cases) {
    auto parts = readAll(c.body, "b");
    EXPECT_FALSE(parts) << c.name;
  }
  // After an error the reader keeps failing.
  MultipartReader r("garbage", "b");
  EXPECT_FALSE(r.NextPart());
  EXPECT_FALSE(r.NextPart());
}

TEST(MultipartReader, FindsTheDelimiterInLargeContentInLinearTime) {
  // 8 MiB of near-delimiters: a quadratic scan would take minutes.
  std::string content;
  while (content.size() < (8u << 20)) content += "\r\n--bound\r\n--boun";
  const std::string body = "--boundX\r\n\r\n" + content + "\r\n--boundX--\r\n";
  auto parts = readAll(body, "boundX");
  ASSERT_TRUE(parts);
  ASSERT_EQ(parts->size(), 1u);
  EXPECT_EQ(parts->at(0).content, content);
}

TEST(MultipartWriter, WritesTheStandardForm) {
  std::string out;
  MultipartWriter w(out);
  ASSERT_TRUE(w.SetBoundary("b0"));
  MIMEHeader h;
  h.Add("x-b", "2");
  h.Add("Content-Type", "application/json");
  h.Add("X-A", "1");
  h.Add("x-b", "3");
  w.WritePart(h, "{}");
  w.WritePart(MIMEHeader{}, "plain");
  w.Close();
  EXPECT_EQ(out,
            "--b0\r\nContent-Type: application/json\r\nX-A: 1\r\nX-B: 2\r\nX-B: 3\r\n\r\n{}"
            "\r\n--b0\r\n\r\nplain"
            "\r\n--b0--\r\n");
  std::string none;
  MultipartWriter empty(none);
  ASSERT_TRUE(empty.SetBoundary("b0"));
  empty.Close();
  EXPECT_EQ(none, "\r\n--b0--\r\n");
}

TEST(MultipartWriter, AcceptsOnlyValidBoundaries) {
  EXPECT_TRUE(ValidBoundary("a"));
  EXPECT_TRUE(ValidBoundary("'()+_,-./:=? x"));
  EXPECT_TRUE(ValidBoundary(std::string(70, 'z')));
  for (const std::string& b :
       {std::string(), std::string(71, 'z'), std::string("ends "), std::string("semi;colon"),
        std::string("quo\"te"), std::string("t\tab"), std::string("\xc3\xa9")}) {
    EXPECT_FALSE(ValidBoundary(b)) << b;
    std::string out;
    MultipartWriter w(out);
    EXPECT_FALSE(w.SetBoundary(b)) << b;
  }
}

TEST(Multipart, ReadThenWriteKeepsEveryPartAndItsHeaders) {
  const std::string body =
      "--sep\r\nContent-Type: application/json\r\nContent-Disposition: form-data; "
      "name=\"event\"\r\n\r\n{\"k\":\"v\"}\r\n--sep\r\nContent-Type: text/plain\r\n\r\nhello\r\n"
      "--sep--\r\n";
  MultipartReader r(body, "sep");
  std::string out;
  MultipartWriter w(out);
  ASSERT_TRUE(w.SetBoundary("sep"));
  for (;;) {
    auto p = r.NextPart();
    ASSERT_TRUE(p);
    if (!*p) break;
    w.WritePart((*p)->header, (*p)->content());
  }
  w.Close();
  // Headers come out sorted by name; everything else is byte for byte the same.
  EXPECT_EQ(out,
            "--sep\r\nContent-Disposition: form-data; name=\"event\"\r\nContent-Type: "
            "application/json\r\n\r\n{\"k\":\"v\"}\r\n--sep\r\nContent-Type: "
            "text/plain\r\n\r\nhello\r\n--sep--\r\n");
}

}  // namespace
}  // namespace edge::net
