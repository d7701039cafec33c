/*
 * Checks the JSON writer and reader through records, structs whose field list is declared with
 * EDGE_RECORD, and also directly through Writer and Parse. Writer tests fix the output byte for
 * byte: field order, omitted fields, escaping, number forms and indentation. Reader tests cover
 * what is accepted, what null or a missing key does to a value already in place, and the wording
 * of errors. The round trip ties the two together by reading written text back and writing it
 * again.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace edge::json {
namespace {

// Small record used as an element of lists, maps and optionals, so that nesting goes through the
// same field list as the top level.
struct Inner {
  std::string Name;
  int64_t N = 0;
  EDGE_RECORD(Inner, EDGE_FIELD("name", Name), EDGE_FIELD("n", N))
};

// Mixes fields that are always written with fields declared by EDGE_FIELD_OPT, which are left out
// when empty. The order inside EDGE_RECORD sets the order of the output.
struct Rec {
  std::string RequestID;
  uint64_t DeviceID = 0;
  int64_t Port = 0;
  bool On = false;
  Bytes Body;
  Header Headers;
  std::vector<Inner> Items;
  std::optional<int64_t> Limit;
  std::string Note;
  RawJSON Data;
  double Ratio = 0;
  EDGE_RECORD(Rec, EDGE_FIELD("request_id", RequestID), EDGE_FIELD("device_id", DeviceID),
              EDGE_FIELD("port", Port), EDGE_FIELD("on", On), EDGE_FIELD("body", Body),
              EDGE_FIELD("headers", Headers), EDGE_FIELD("items", Items),
              EDGE_FIELD_OPT("limit", Limit), EDGE_FIELD_OPT("note", Note),
              EDGE_FIELD_OPT("data", Data), EDGE_FIELD_OPT("ratio", Ratio))
};

// Every field here is optional, one for each kind of value, so a default object writes as {} and a
// test sees just the fields it sets.
struct Opt {
  std::string S;
  int64_t I = 0;
  uint64_t U = 0;
  bool B = false;
  std::vector<int> L;
  std::map<std::string, int> M;
  std::optional<std::string> O;
  Bytes Raw;
  EDGE_RECORD(Opt, EDGE_FIELD_OPT("s", S), EDGE_FIELD_OPT("i", I), EDGE_FIELD_OPT("u", U),
              EDGE_FIELD_OPT("b", B), EDGE_FIELD_OPT("l", L), EDGE_FIELD_OPT("m", M),
              EDGE_FIELD_OPT("o", O), EDGE_FIELD_OPT("raw", Raw))
};

std::string Compact(const auto& v) {
  auto r = Marshal(v);
  // A failure here is recorded but does not stop the caller. The fallback to an empty string
  // avoids reading a missing value, and the caller's comparison then fails too.
  EXPECT_TRUE(r.has_value());
  return r.value_or("");
}

TEST(JsonWriter, RecordInFieldOrder) {
  Rec r;
  r.RequestID = "r-1";
  // The largest uint64. It fits neither int64 nor the 53 exact bits of a double, so it must be
  // written from the unsigned integer itself.
  r.DeviceID = 18446744073709551615u;
  r.Port = -80;
  r.On = true;
  r.Body = Bytes("hello");
  // Given out of order to show that map keys are written sorted: Content-Type comes before X-B.
  // The values of one header keep their own order.
  r.Headers = {{"X-B", {"2"}}, {"Content-Type", {"a", "b"}}};
  r.Items = {{"x", 1}};
  EXPECT_EQ(Compact(r),
            R"({"request_id":"r-1","device_id":18446744073709551615,"port":-80,"on":true,)"
            R"("body":"aGVsbG8=","headers":{"Content-Type":["a","b"],"X-B":["2"]},)"
            R"("items":[{"name":"x","n":1}]})");
}

TEST(JsonWriter, EmptyValues) {
  Rec r;
  // Not omitempty: written even when empty; a nil-like map or list is {} or [].
  EXPECT_EQ(Compact(r),
            R"({"request_id":"","device_id":0,"port":0,"on":false,"body":"","headers":{},)"
            R"("items":[]})");
  // omitempty: left out.
  EXPECT_EQ(Compact(Opt{}), "{}");
  Opt o;
  o.O = "";  // present optional: written although its value is empty
  // A list holding one zero is not empty. Omission looks at the length of the list, not at its
  // elements.
  o.L = {0};
  EXPECT_EQ(Compact(o), R"({"l":[0],"o":""})");
}

TEST(JsonWriter, OptionalFieldsWhenSet) {
  Rec r;
  // Zero inside an optional counts as present and is written. The plain Ratio field of the same
  // record would be left out at zero.
  r.Limit = 0;
  r.Note = "n";
  // Raw JSON loses its whitespace but keeps its number spellings. 2.50 retains its last zero, and
  // 1e400 and the 23-digit integer survive although a double could not hold them exactly. Angle
  // brackets are escaped as in ordinary strings.
  r.Data.text = R"( { "a" : [1, 2.50, -0, 1e400, 12345678901234567890123] , "b":"<>" } )";
  r.Ratio = 0.5;
  // Searches for the tail alone, since the fields before it are covered by the tests above.
  const std::string got = Compact(r);
  EXPECT_NE(got.find(R"("limit":0,"note":"n",)"
                     R"("data":{"a":[1,2.50,-0,1e400,12345678901234567890123],)"
                     R"("b":"\u003c\u003e"},"ratio":0.5})"),
            std::string::npos)
      << got;
}

TEST(JsonWriter, StringEscaping) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("\x00\x01\x08\x0c\x1f\x7f", 6), R"("\u0000\u0001\u0008\u000c\u001f)"
                                                   "\x7f\""},
      {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"\xe2\x80\xa8 \xe2\x80\xa9", R"("\u2028 \u2029")"},
      {"中文😀", "\"中文😀\""},
      {"a\xffz", R"("a\ufffdz")"},
      {"\xe4\xb8", R"("\ufffd\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"\xc0\xaf", R"("\ufffd\ufffd")"},  // overlong '/'
      // Long runs, with the special byte at every offset of an 8-byte block.
      {std::string(13, 'a') + "<" + std::string(9, 'b'),
       "\"" + std::string(13, 'a') + "\\u003c" + std::string(9, 'b') + "\""},
      {std::string(16, 'x') + "\x01", "\"" + std::string(16, 'x') + "\\u0001\""},
  };
  for (const auto& c : cases) {
    // A new writer for each row, so no row sees output from an earlier one.
    Writer w;
    w.String(c.in);
    EXPECT_EQ(w.Take(), c.want);
  }
  // A special byte at every position of a long string.
  for (size_t pos = 0; pos < 24; ++pos) {
    // 24 bytes are three blocks of eight, so the special byte lands at each offset in the first,
    // middle and last block. An escape at pos leaves 23 - pos plain characters after it.
    std::string s(24, 'k');
    s[pos] = '&';
    Writer w;
    w.String(s);
    std::string want = "\"" + std::string(pos, 'k') + "\\u0026" + std::string(23 - pos, 'k') + "\"";
    EXPECT_EQ(w.Take(), want) << pos;
  }
}

// Numbers use the fewest digits that read back to the same double. Plain notation holds from 1e-6
// up to but not including 1e21, and exponents are used outside that range. They carry a sign but
// no padding zero: 1e-7, not 1e-07.
TEST(JsonWriter, Numbers) {
  struct Case {
    double in;
    const char* want;
  };
  const Case cases[] = {
      {0, "0"},
      {1, "1"},
      {-2.5, "-2.5"},
      {0.1, "0.1"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {123456789.125, "123456789.125"},
      {-1.5e-10, "-1.5e-10"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
  };
  for (const auto& c : cases) {
    Writer w;
    w.Double(c.in);
    EXPECT_EQ(w.Take(), c.want) << c.want;
  }
}

// Two spaces per level, one element per line, and map keys sorted, so "a" precedes "z" although it
// was given second. The unset fields of the record leave no blank lines or stray commas.
TEST(JsonWriter, Indented) {
  Opt o;
  o.S = "x";
  o.L = {1, 2};
  o.M = {{"z", 1}, {"a", 2}};
  auto r = MarshalIndent(o);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r,
            "{\n"
            "  \"s\": \"x\",\n"
            "  \"l\": [\n"
            "    1,\n"
            "    2\n"
            "  ],\n"
            "  \"m\": {\n"
            "    \"a\": 2,\n"
            "    \"z\": 1\n"
            "  }\n"
            "}");
  // Empty maps and lists stay on one line as {} and [], with no line break inside.
  Rec empty;
  auto e = MarshalIndent(empty);
  ASSERT_TRUE(e);
  EXPECT_NE(e->find("  \"headers\": {},\n  \"items\": []\n}"), std::string::npos) << *e;
}

// Raw text is laid out again at the depth where it is embedded. Copying it unchanged would leave
// the "data" value on one line inside an indented document.
TEST(JsonWriter, RawIsIndentedWithTheDocument) {
  struct Env {
    std::string Type;
    RawJSON Data;
    EDGE_RECORD(Env, EDGE_FIELD("type", Type), EDGE_FIELD_OPT("data", Data))
  };
  Env e{"status", {R"({"a":[1,{}],"b":{"c":null}})"}};
  auto r = MarshalIndent(e);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r,
            "{\n"
            "  \"type\": \"status\",\n"
            "  \"data\": {\n"
            "    \"a\": [\n"
            "      1,\n"
            "      {}\n"
            "    ],\n"
            "    \"b\": {\n"
            "      \"c\": null\n"
            "    }\n"
            "  }\n"
            "}");
  // A RawJSON without text counts as empty, so the optional field disappears and the empty text is
  // never checked as JSON.
  EXPECT_EQ(Marshal(Env{"t", {}}).value_or(""), R"({"type":"t"})");
}

TEST(JsonWriter, RawIsValidatedAndCompacted) {
  // The same writer takes the four failed attempts and then the good one. This shows that a
  // rejected value is undone completely and the writer can still be used.
  Writer w;
  EXPECT_FALSE(w.Raw("{\"a\":"));
  EXPECT_FALSE(w.Raw("[1,]"));
  EXPECT_FALSE(w.Raw("1 2"));
  EXPECT_FALSE(w.Raw(""));
  EXPECT_EQ(w.out(), "");  // failed attempts leave nothing behind
  EXPECT_TRUE(w.Raw(" [ \"\\u0041\\n\\u00e9\\ud83d\\ude00\" , true,null ,{ } ] "));
  EXPECT_EQ(w.Take(), "[\"A\\né😀\",true,null,{}]");

  Rec r;
  // Not empty, so the optional field is not skipped and Marshal has to fail as a whole instead of
  // writing a broken document.
  r.Data.text = "{bad";
  auto m = Marshal(r);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message(), "json: error calling MarshalJSON for type RawJSON: invalid JSON");
}

TEST(JsonReader, RoundTrip) {
  Rec r;
  r.RequestID = "r-9";
  r.DeviceID = 7;
  r.Port = 443;
  r.On = true;
  // The explicit length is needed because the data starts with a NUL byte, which would end a C
  // string at once.
  r.Body = Bytes(std::string("\x00\xff\x10", 3));
  r.Headers = {{"A", {"1", "2"}}};
  r.Items = {{"n1", -1}, {"n2", 2}};
  r.Limit = 5;
  r.Note = "note <&>";
  // Already compact, so the text can be compared unchanged after the trip. With extra spaces it
  // would come back shorter.
  r.Data.text = R"({"k":[1,2]})";
  r.Ratio = 0.25;
  auto text = Marshal(r);
  ASSERT_TRUE(text);
  Rec back;
  ASSERT_TRUE(Unmarshal(*text, back));
  EXPECT_EQ(back.RequestID, r.RequestID);
  EXPECT_EQ(back.DeviceID, r.DeviceID);
  EXPECT_EQ(back.Port, r.Port);
  EXPECT_EQ(back.On, r.On);
  EXPECT_EQ(back.Body, r.Body);
  EXPECT_EQ(back.Headers, r.Headers);
  // Fatal, because the next line indexes the second element.
  ASSERT_EQ(back.Items.size(), 2u);
  EXPECT_EQ(back.Items[1].Name, "n2");
  EXPECT_EQ(back.Limit, 5);
  EXPECT_EQ(back.Note, r.Note);
  EXPECT_EQ(back.Data.text, r.Data.text);
  EXPECT_EQ(back.Ratio, 0.25);
  // Writing the copy again covers what the checks above do not compare one by one, such as the
  // numbers inside Items.
  EXPECT_EQ(Marshal(back).value_or(""), *text);
}

TEST(JsonReader, NestedContainersOfRecords) {
  struct Outer {
    std::optional<Inner> One;
    std::map<std::string, Inner> ByName;
    std::vector<std::vector<int64_t>> Grid;
    EDGE_RECORD(Outer, EDGE_FIELD_OPT("one", One), EDGE_FIELD("by_name", ByName),
                EDGE_FIELD("grid", Grid))
  };
  Outer o;
  ASSERT_TRUE(Unmarshal(
      R"({"one":{"name":"a","n":1},"by_name":{"z":{"n":2},"b":{"name":"bb"}},"grid":[[1],[],[2,3]]})",
      o));
  ASSERT_TRUE(o.One);
  EXPECT_EQ(o.One->Name, "a");
  // This entry has no "name" key, so Name keeps its default and is written back as an empty string
  // in the output below.
  EXPECT_EQ(o.ByName.at("z").N, 2);
  EXPECT_EQ(o.ByName.at("b").Name, "bb");
  EXPECT_EQ(o.Grid, (std::vector<std::vector<int64_t>>{{1}, {}, {2, 3}}));
  EXPECT_EQ(
      Marshal(o).value_or(""),
      R"({"one":{"name":"a","n":1},"by_name":{"b":{"name":"bb","n":0},"z":{"name":"","n":2}},)"
      R"("grid":[[1],[],[2,3]]})");
  // A failure deep inside names the innermost field.
  auto r = Unmarshal(R"({"by_name":{"k":{"n":"x"}}})", o);
  ASSERT_FALSE(r);
  // The path leads through by_name, the key k and then n, and the message names n alone.
  EXPECT_EQ(r.error().message(), "json: cannot unmarshal string into field n of type int64");
}

// An exact key match takes priority over a match that ignores case. The text lists KEY first, so a
// reader that settled for the first case-insensitive match would put "U" into Lower.
TEST(JsonReader, NameMatching) {
  struct Two {
    std::string Lower;
    std::string Upper;
    EDGE_RECORD(Two, EDGE_FIELD("key", Lower), EDGE_FIELD("KEY", Upper))
  };
  Two t;
  ASSERT_TRUE(Unmarshal(R"({"KEY":"U","key":"l"})", t));
  EXPECT_EQ(t.Lower, "l");
  EXPECT_EQ(t.Upper, "U");

  Inner in;
  // Without an exact match, case is ignored: NAME fills name and N fills n. Unknown keys are
  // skipped together with their nested values.
  ASSERT_TRUE(Unmarshal(R"({"NAME":"x","N":3,"unknown":{"deep":[1,2]},"other":null})", in));
  EXPECT_EQ(in.Name, "x");
  EXPECT_EQ(in.N, 3);
}

// null means different things by type. Strings and numbers keep their value, lists and maps are
// emptied, and an optional is reset. A missing key changes nothing, and neither does null in place
// of the whole object, so a filled record can serve as a set of defaults.
TEST(JsonReader, NullAndMissingLeaveFields) {
  Opt o;
  o.S = "keep";
  o.I = 9;
  o.L = {1};
  o.M = {{"a", 1}};
  o.O = "x";
  ASSERT_TRUE(Unmarshal(R"({"s":null,"i":null,"l":null,"m":null,"o":null})", o));
  EXPECT_EQ(o.S, "keep");
  EXPECT_EQ(o.I, 9);
  EXPECT_TRUE(o.L.empty());
  EXPECT_TRUE(o.M.empty());
  EXPECT_FALSE(o.O.has_value());
  ASSERT_TRUE(Unmarshal("{}", o));
  EXPECT_EQ(o.S, "keep");
  ASSERT_TRUE(Unmarshal("null", o));
  EXPECT_EQ(o.S, "keep");
}

TEST(JsonReader, FailuresNameTheField) {
  struct Case {
    std::string text;
    std::string want;
  };
  // Integers must be written as integers. 1.0 and 1e3 are refused even though their values are
  // whole, and the message shows the parsed number, 1 and 1000, not the spelling. Base64 errors
  // carry no field name: "aG k=" fails at the space, offset 2, and "aGk" is refused for its
  // missing padding and reported at 0.
  const Case cases[] = {
      {R"({"i":"5"})", "json: cannot unmarshal string into field i of type int64"},
      {R"({"i":1.5})", "json: cannot unmarshal number 1.5 into field i of type int64"},
      {R"({"i":1.0})", "json: cannot unmarshal number 1 into field i of type int64"},
      {R"({"i":1e3})", "json: cannot unmarshal number 1000 into field i of type int64"},
      {R"({"i":9223372036854775808})",
       "json: cannot unmarshal number 9223372036854775808 into field i of type int64"},
      {R"({"u":-1})", "json: cannot unmarshal number -1 into field u of type uint64"},
      {R"({"u":18446744073709551616})",
       // Past uint64, the reader sees a float and names it in its shortest form.
       "json: cannot unmarshal number 18446744073709552000 into field u of type uint64"},
      {R"({"u":true})", "json: cannot unmarshal bool into field u of type uint64"},
      {R"({"b":1})", "json: cannot unmarshal number into field b of type bool"},
      {R"({"s":[]})", "json: cannot unmarshal array into field s of type string"},
      {R"({"l":{}})", "json: cannot unmarshal object into field l of type array"},
      {R"({"l":[1,"x"]})", "json: cannot unmarshal string into field l of type int"},
      {R"({"m":[]})", "json: cannot unmarshal array into field m of type map"},
      {R"({"raw":5})", "json: cannot unmarshal number into field raw of type []uint8"},
      {R"({"raw":"aGk"})", "illegal base64 data at input byte 0"},
      {R"({"raw":"aG k="})", "illegal base64 data at input byte 2"},
      {R"([])", "json: cannot unmarshal array into value of type object"},
  };
  for (const auto& c : cases) {
    // A new target for each row, since a failed read may already have changed some fields.
    Opt o;
    auto r = Unmarshal(c.text, o);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message(), c.want) << c.text;
  }
  // int (32-bit) range.
  struct Small {
    int32_t V = 0;
    uint8_t W = 0;
    EDGE_RECORD(Small, EDGE_FIELD("v", V), EDGE_FIELD("w", W))
  };
  // 2147483648 is 2^31, one more than int32 holds, and 256 is one more than uint8 holds. The
  // accepted values sit exactly on the limits, so neither narrowing nor an off-by-one range check
  // goes unnoticed.
  Small s;
  EXPECT_FALSE(Unmarshal(R"({"v":2147483648})", s));
  EXPECT_FALSE(Unmarshal(R"({"w":256})", s));
  ASSERT_TRUE(Unmarshal(R"({"v":-2147483648,"w":255})", s));
  EXPECT_EQ(s.V, -2147483648);
  EXPECT_EQ(s.W, 255);
}

// Input that stops early, including blank input, is told apart from input that continues after a
// complete value. Trailing whitespace is not an error.
TEST(JsonReader, ParseErrors) {
  struct Case {
    std::string_view text;
    const char* want;
  };
  const Case cases[] = {
      {"", "unexpected end of JSON input"},
      {"   ", "unexpected end of JSON input"},
      {"{\"a\":", "unexpected end of JSON input"},
      {"[1,2", "unexpected end of JSON input"},
      {"{} x", "invalid character 'x' after top-level value"},
      {"[1]]", "invalid character ']' after top-level value"},
  };
  for (const auto& c : cases) {
    auto r = Parse(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message(), c.want) << c.text;
  }
  auto bad = Parse("{\"a\":x}");
  ASSERT_FALSE(bad);
  // Only the start of the message is looked for, so whatever wording follows the character is left
  // open.
  EXPECT_NE(bad.error().message().find("invalid character 'x'"), std::string::npos)
      << bad.error().message();
  EXPECT_TRUE(Parse(" {\"a\": [1, 2]}\n\t "));
  // Deep but reasonable nesting is accepted; absurd nesting is refused without crashing.
  EXPECT_TRUE(Parse(std::string(500, '[') + std::string(500, ']')));
  EXPECT_FALSE(Parse(std::string(100000, '[') + std::string(100000, ']')));
}

TEST(JsonReader, InvalidUtf8ReadsAsReplacement) {
  Inner in;
  // The literal is split after \xff because a hex escape takes as many hex digits as follow, and
  // the b would be read as part of it. The two bytes e4 b8 begin a three-byte character that never
  // ends, so they become two replacement characters.
  ASSERT_TRUE(
      Unmarshal("{\"name\":\"a\xff"
                "b\xe4\xb8\"}",
                in));
  EXPECT_EQ(in.Name,
            "a\xef\xbf\xbd"
            "b\xef\xbf\xbd\xef\xbf\xbd");
  // A bad byte inside a key turns it into an unknown key, which is skipped. Parsing goes on and n
  // is still read.
  ASSERT_TRUE(Unmarshal("{\"na\xffme\":\"x\",\"n\":2}", in));
  EXPECT_EQ(in.N, 2);
}

TEST(JsonReader, UnpairedSurrogateEscapesReadAsReplacement) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"("\ud800")", "\xef\xbf\xbd"},
      {R"("a\udc00b")",
       "a\xef\xbf\xbd"
       "b"},
      {R"("\ud800\ud800\udc00")", "\xef\xbf\xbd\xf0\x90\x80\x80"},
      {R"("\ud83d\ude00")", "😀"},
      {R"("\\ud800")", "\\ud800"},  // an escaped backslash, not an escape
  };
  for (const auto& [text, want] : cases) {
    auto v = Parse(text);
    ASSERT_TRUE(v) << text << ": " << v.error().message();
    ASSERT_TRUE(v->is_string());
    EXPECT_EQ(std::string_view(v->get_string().data(), v->get_string().size()), want) << text;
  }
  Writer w;
  // Raw text gets the same replacement, and the new character is written as UTF-8 rather than as
  // an escape.
  ASSERT_TRUE(w.Raw(R"(["\udfff"])"));
  EXPECT_EQ(w.Take(), "[\"\xef\xbf\xbd\"]");
}

// 1e999 is beyond the range of a double and is refused rather than stored as infinity. A number
// inside quotes is not converted either.
TEST(JsonReader, FloatsMustBeFinite) {
  Rec r;
  EXPECT_TRUE(Unmarshal(R"({"ratio":1e300})", r));
  EXPECT_FALSE(Unmarshal(R"({"ratio":1e999})", r));
  EXPECT_FALSE(Unmarshal(R"({"ratio":"1"})", r));
}

TEST(JsonReader, EqualFold) {
  EXPECT_TRUE(detail::EqualFold("Request_ID", "request_id"));
  EXPECT_FALSE(detail::EqualFold("request_id", "request_ix"));
  EXPECT_FALSE(detail::EqualFold("a", "ab"));
  // '[' is 0x5b and '{' is 0x7b, which differ in the same 0x20 bit as upper and lower case
  // letters. Folding by that bit without checking for a letter would make them equal.
  EXPECT_FALSE(detail::EqualFold("[", "{"));  // only letters fold
}

}  // namespace
}  // namespace edge::json
