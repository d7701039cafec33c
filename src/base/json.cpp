// The JSON writer (Go's encoding/json output, byte for byte) and the reader's helpers.
#include "base/json.h"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/parser.hpp>
#include <charconv>
#include <cmath>
#include <cstring>
#include <optional>

#include "base/base64.h"
#include "base/float_format.h"
#include "base/format.h"
#include "base/utf8.h"

namespace edge::json {
namespace {

// Nesting deeper than this is refused (Boost.JSON's default of 32 is too tight for
// device payloads; unbounded depth would let a hostile text exhaust the stack).
constexpr std::size_t kMaxDepth = 1000;

constexpr char kHex[] = "0123456789abcdef";

// Bytes below 0x80 that are copied as they are.
struct SafeTable {
  bool v[128]{};
  constexpr SafeTable() {
    for (int c = 0x20; c < 0x80; ++c) v[c] = true;
    v[static_cast<int>('"')] = false;
    v[static_cast<int>('\\')] = false;
    v[static_cast<int>('<')] = false;
    v[static_cast<int>('>')] = false;
    v[static_cast<int>('&')] = false;
  }
};
constexpr SafeTable kSafe;

constexpr uint64_t kOnes = 0x0101010101010101ULL;
constexpr uint64_t kHigh = 0x8080808080808080ULL;

// Nonzero when some byte of v is zero: subtracting 1 borrows into that byte's top bit, and ~v
// discards bytes that had the bit already. The borrow can also mark the byte above, so the result
// answers whether there is a zero byte, not where.
constexpr uint64_t HasZero(uint64_t v) { return (v - kOnes) & ~v & kHigh; }
// kOnes * b repeats b in all eight bytes, and the XOR turns each matching byte into zero.
constexpr uint64_t HasByte(uint64_t w, unsigned char b) { return HasZero(w ^ (kOnes * b)); }
// True when any of the eight bytes is not a plain safe ASCII byte.
constexpr bool NeedsCare(uint64_t w) {
  if (w & kHigh) return true;
  // A byte under 0x20 wraps and gains its top bit (0x0A becomes 0xEA), while 0x20 to 0x7F stays
  // under 0x80. A borrow reaches a neighbour only after a lower byte has wrapped, so the yes-or-no
  // answer holds.
  const uint64_t below_space = (w - kOnes * 0x20) & ~w & kHigh;
  return ((w & kHigh) | below_space | HasByte(w, '"') | HasByte(w, '\\') | HasByte(w, '<') |
          HasByte(w, '>') | HasByte(w, '&')) != 0;
}

// Appends s as a quoted JSON string with encoding/json's escaping.
void AppendQuoted(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  const char* p = s.data();
  const size_t n = s.size();
  size_t i = 0;
  size_t start = 0;
  // Bytes from start up to i are accepted but not yet copied. A branch that writes an escape must
  // flush first and then move start past the input it replaced; otherwise text would be lost or
  // written twice.
  auto flush = [&] {
    if (i > start) out.append(p + start, i - start);
  };
  while (i < n) {
    const auto b = static_cast<unsigned char>(p[i]);
    if (b < 0x80) {
      if (kSafe.v[b]) {
        // Skip runs of safe ASCII sixteen, then eight bytes at a time.
        ++i;
        // memcpy allows loads from unaligned addresses. When a block needs care, i stays put and
        // the outer loop goes on from there, a single byte before the next block attempt.
        while (i + 16 <= n) {
          uint64_t w0, w1;
          std::memcpy(&w0, p + i, 8);
          std::memcpy(&w1, p + i + 8, 8);
          if (NeedsCare(w0) || NeedsCare(w1)) break;
          i += 16;
        }
        while (i + 8 <= n) {
          uint64_t w;
          std::memcpy(&w, p + i, 8);
          if (NeedsCare(w)) break;
          i += 8;
        }
        continue;
      }
      flush();
      switch (b) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          out += "\\u00";
          out += kHex[b >> 4];
          out += kHex[b & 0xF];
      }
      start = ++i;
      continue;
    }
    // Fast path for the common three-byte sequences (CJK text), U+2028/U+2029 excluded.
    if ((b & 0xF0) == 0xE0 && i + 2 < n) {
      const auto b1 = static_cast<unsigned char>(p[i + 1]);
      const auto b2 = static_cast<unsigned char>(p[i + 2]);
      // E0 followed by a byte under A0 is an overlong form, and ED followed by A0 or more is a
      // surrogate; neither is valid UTF-8. These, like U+2028 (E2 80 A8) and U+2029 (E2 80 A9),
      // fall through to the decoder below.
      if ((b1 & 0xC0) == 0x80 && (b2 & 0xC0) == 0x80 && (b != 0xE0 || b1 >= 0xA0) &&
          (b != 0xED || b1 < 0xA0) && !(b == 0xE2 && b1 == 0x80 && (b2 == 0xA8 || b2 == 0xA9))) {
        i += 3;
        continue;
      }
    }
    char32_t r;
    const size_t w = utf8::Decode(s, i, r);
    // ASCII was handled above and valid non-ASCII takes at least two bytes, so a width of 1 means
    // an invalid byte. Just that byte is replaced, and decoding resumes at the next one.
    if (w == 1) {
      flush();
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    if (r == 0x2028 || r == 0x2029) {
      flush();
      out += r == 0x2028 ? "\\u2028" : "\\u2029";
      i += w;
      start = i;
      continue;
    }
    i += w;
  }
  flush();
  out += '"';
}

template <class T>
void AppendNumber(std::string& out, T v) {
  // The longest 64-bit integer text is 20 characters, so the conversion cannot run out of room and
  // its error code is not examined.
  char buf[32];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

boost::json::parse_options ParseOptions() {
  boost::json::parse_options opt;
  // Invalid bytes have to get through the parser because they are repaired afterwards: Raw's
  // strings by AppendQuoted, Parse's values by FixValue.
  opt.allow_invalid_utf8 = true;
  opt.max_depth = kMaxDepth;
  return opt;
}

// A Boost.JSON parser handler that re-emits what it reads through a Writer: strings are
// escaped anew, numbers keep their exact text.
class RawHandler {
 public:
  // The parser takes these limits from its handler. The largest size_t leaves lengths
  // unrestricted; nesting is bounded separately by ParseOptions.
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);
  using ec_t = boost::system::error_code;
  using sv = boost::json::string_view;

  explicit RawHandler(Writer* w) : w_(w) {}

  bool on_document_begin(ec_t&) { return true; }
  bool on_document_end(ec_t&) { return true; }
  bool on_array_begin(ec_t&) {
    w_->BeginArray();
    return true;
  }
  bool on_array_end(std::size_t, ec_t&) {
    w_->EndArray();
    return true;
  }
  bool on_object_begin(ec_t&) {
    w_->BeginObject();
    return true;
  }
  bool on_object_end(std::size_t, ec_t&) {
    w_->EndObject();
    return true;
  }
  // The parser may deliver one string in several pieces. They collect in buf_ until on_string
  // brings the last, since the Writer needs the whole string in one call.
  bool on_string_part(sv s, std::size_t, ec_t&) {
    buf_.append(s.data(), s.size());
    return true;
  }
  bool on_string(sv s, std::size_t, ec_t&) {
    // A string that came in one piece goes to the Writer without a copy. buf_ must be empty again
    // afterwards because strings, keys and numbers share it.
    if (buf_.empty()) {
      w_->String(std::string_view(s.data(), s.size()));
    } else {
      buf_.append(s.data(), s.size());
      w_->String(buf_);
      buf_.clear();
    }
    return true;
  }
  bool on_key_part(sv s, std::size_t, ec_t&) {
    buf_.append(s.data(), s.size());
    return true;
  }
  bool on_key(sv s, std::size_t, ec_t&) {
    buf_.append(s.data(), s.size());
    w_->Key(buf_);
    buf_.clear();
    return true;
  }
  bool on_number_part(sv s, ec_t&) {
    buf_.append(s.data(), s.size());
    return true;
  }
  // The converted value is ignored in favour of the source text: 1.50 written from a double would
  // lose its last digit.
  bool on_int64(int64_t, sv s, ec_t&) { return Number(s); }
  bool on_uint64(uint64_t, sv s, ec_t&) { return Number(s); }
  bool on_double(double, sv s, ec_t&) { return Number(s); }
  bool on_bool(bool b, ec_t&) {
    w_->Bool(b);
    return true;
  }
  bool on_null(ec_t&) {
    w_->Null();
    return true;
  }
  bool on_comment_part(sv, ec_t&) { return true; }
  bool on_comment(sv, ec_t&) { return true; }

 private:
  bool Number(sv s) {
    buf_.append(s.data(), s.size());
    w_->Literal(buf_);
    buf_.clear();
    return true;
  }
  Writer* w_;
  std::string buf_;
};

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Go's quoteChar for syntax errors: 'x', '\'', '"', or an escaped form.
std::string QuoteChar(unsigned char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  // The first and last characters, Quote's own double quotes, are cut off so that single quotes
  // can take their place.
  std::string q = Quote(std::string_view(reinterpret_cast<const char*>(&c), 1));
  return "'" + q.substr(1, q.size() - 2) + "'";
}

// Replaces every invalid UTF-8 byte in strings and member names by U+FFFD, as Go reads them.
std::string FixUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 8);
  for (size_t i = 0; i < s.size();) {
    char32_t r;
    const size_t w = utf8::Decode(s, i, r);
    // Width 1 also fits plain ASCII, so the 0x80 test is what marks an invalid byte.
    if (w == 1 && static_cast<unsigned char>(s[i]) >= 0x80) {
      utf8::AppendRune(out, utf8::kRuneError);
    } else {
      out.append(s, i, w);
    }
    i += w;
  }
  return out;
}

// Repairs the tree in place. It recurses once per nesting level, a depth that Parse has already
// capped through ParseOptions.
void FixValue(boost::json::value& v) {
  if (v.is_string()) {
    auto& s = v.get_string();
    const std::string_view sv(s.data(), s.size());
    if (!utf8::Valid(sv)) {
      const std::string fixed = FixUtf8(sv);
      s.assign(fixed.data(), fixed.size());
    }
  } else if (v.is_array()) {
    for (auto& e : v.get_array()) FixValue(e);
  } else if (v.is_object()) {
    auto& obj = v.get_object();
    bool bad_key = false;
    for (auto& kv : obj) {
      FixValue(kv.value());
      if (!utf8::Valid(std::string_view(kv.key().data(), kv.key().size()))) bad_key = true;
    }
    if (bad_key) {
      // Keys of a Boost.JSON object cannot be edited in place, so the object is rebuilt on the
      // same storage, moving the values repaired above. If two keys become equal once repaired,
      // insert_or_assign keeps the later value.
      boost::json::object fixed(obj.storage());
      for (auto& kv : obj) {
        const std::string k = FixUtf8(std::string_view(kv.key().data(), kv.key().size()));
        fixed.insert_or_assign(boost::json::string_view(k.data(), k.size()), std::move(kv.value()));
      }
      obj = std::move(fixed);
    }
  }
}

// Numbers come out in the Writer's own form here, since the tree holds converted values; Raw, by
// contrast, keeps their source text.
void WriteBoost(Writer& w, const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null:
      w.Null();
      break;
    case boost::json::kind::bool_:
      w.Bool(v.get_bool());
      break;
    case boost::json::kind::int64:
      w.Int(v.get_int64());
      break;
    case boost::json::kind::uint64:
      w.Uint(v.get_uint64());
      break;
    case boost::json::kind::double_:
      w.Double(v.get_double());
      break;
    case boost::json::kind::string:
      w.String(std::string_view(v.get_string().data(), v.get_string().size()));
      break;
    case boost::json::kind::array:
      w.BeginArray();
      for (const auto& e : v.get_array()) WriteBoost(w, e);
      w.EndArray();
      break;
    case boost::json::kind::object:
      w.BeginObject();
      for (const auto& kv : v.get_object()) {
        w.Key(std::string_view(kv.key().data(), kv.key().size()));
        WriteBoost(w, kv.value());
      }
      w.EndObject();
      break;
  }
}

const char* KindName(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null:
      return "null";
    case boost::json::kind::bool_:
      return "bool";
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_:
      return "number";
    case boost::json::kind::string:
      return "string";
    case boost::json::kind::array:
      return "array";
    case boost::json::kind::object:
      return "object";
  }
  return "value";
}

std::string NumberText(const boost::json::value& v) {
  if (v.is_int64()) return std::to_string(v.get_int64());
  if (v.is_uint64()) return std::to_string(v.get_uint64());
  if (v.is_double()) return FormatFloatJSON(v.get_double());
  return "";
}

Error NumberError(const boost::json::value& v, std::string_view where, std::string_view type) {
  if (where.empty()) {
    return Error(
        Sprintf("json: cannot unmarshal number %s into value of type %s", NumberText(v), type));
  }
  return Error(Sprintf("json: cannot unmarshal number %s into field %s of type %s", NumberText(v),
                       where, type));
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of the \uXXXX escape at text[i] (text[i] == '\\'), or -1.
int EscapedUnit(std::string_view text, size_t i) {
  // The length test comes first, so a caller may pass an index at or beyond the end, as the search
  // for a low surrogate does with i + 6.
  if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') return -1;
  int v = 0;
  for (size_t k = i + 2; k < i + 6; ++k) {
    const int h = HexValue(text[k]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

// Go reads an unpaired surrogate escape (\ud800 without its partner) as U+FFFD; Boost.JSON
// refuses it. Returns the text with such escapes replaced by \ufffd, or nothing when
// there are none.
std::optional<std::string> ReplaceLoneSurrogates(std::string_view text) {
  if (text.find("\\u") == std::string_view::npos) return std::nullopt;
  std::optional<std::string> out;
  size_t copied = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (!in_string) {
      if (c == '"') in_string = true;
      continue;
    }
    if (c == '"') {
      in_string = false;
      continue;
    }
    if (c != '\\') continue;
    const int u = EscapedUnit(text, i);
    // Stepping over the character after the backslash matters: the quote in \" must not end the
    // string, and the second backslash of a pair must not start an escape.
    if (u < 0) {
      ++i;  // a two-character escape (or a malformed one, left to the parser)
      continue;
    }
    if (u >= 0xD800 && u <= 0xDBFF) {
      const int lo = EscapedUnit(text, i + 6);
      if (lo >= 0xDC00 && lo <= 0xDFFF) {
        // With the loop's own step this moves 12 characters, the length of two escapes; the 5 used
        // further down likewise passes one.
        i += 11;  // a proper pair
        continue;
      }
    } else if (u < 0xDC00 || u > 0xDFFF) {
      i += 5;
      continue;
    }
    // Reached by a high surrogate without its partner and by a low one on its own. out is created
    // at the first replacement, and copied marks how much input it already covers, so each append
    // carries over the untouched text in between.
    if (!out) out.emplace().reserve(text.size());
    out->append(text, copied, i - copied);
    out->append("\\ufffd");
    copied = i + 6;
    i += 5;
  }
  if (out) out->append(text, copied);
  return out;
}

}  // namespace

// ---- writer -------------------------------------------------------------------------

void Writer::Newline() {
  if (!indent_) return;
  out_ += '\n';
  out_.append(stack_.size() * 2, ' ');
}

// Writes whatever separates the next item from what precedes it. After a key the flag is cleared
// and nothing is added; at the top level nothing is needed; inside a container every item but the
// first gets a comma, and each starts a new line when indenting.
void Writer::BeforeValue() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (stack_.empty()) return;
  if (stack_.back()) out_ += ',';
  stack_.back() = true;
  Newline();
}

void Writer::BeginObject() {
  BeforeValue();
  out_ += '{';
  stack_.push_back(false);
}

void Writer::EndObject() {
  // Read before the pop, because the entry tells whether anything was written: an empty object
  // closes as {} on one line. The pop must precede Newline, which indents by stack depth, so that
  // the brace lines up with its opening line.
  const bool had = !stack_.empty() && stack_.back();
  if (!stack_.empty()) stack_.pop_back();
  if (had) Newline();
  out_ += '}';
}

void Writer::BeginArray() {
  BeforeValue();
  out_ += '[';
  stack_.push_back(false);
}

void Writer::EndArray() {
  const bool had = !stack_.empty() && stack_.back();
  if (!stack_.empty()) stack_.pop_back();
  if (had) Newline();
  out_ += ']';
}

void Writer::Key(std::string_view k) {
  // A flag still set would make BeforeValue take this key for the previous key's value and leave
  // out the comma.
  after_key_ = false;
  BeforeValue();
  AppendQuoted(out_, k);
  out_ += indent_ ? ": " : ":";
  after_key_ = true;
}

void Writer::String(std::string_view s) {
  BeforeValue();
  AppendQuoted(out_, s);
}

void Writer::Base64(std::string_view bytes) {
  BeforeValue();
  // Base64 gives four characters for each started group of three bytes, plus the two quotes: 4
  // bytes need (4 + 2) / 3 * 4 + 2 = 10.
  out_.reserve(out_.size() + (bytes.size() + 2) / 3 * 4 + 2);
  out_ += '"';
  Base64EncodeTo(out_, bytes);
  out_ += '"';
}

void Writer::Int(int64_t v) {
  BeforeValue();
  AppendNumber(out_, v);
}

void Writer::Uint(uint64_t v) {
  BeforeValue();
  AppendNumber(out_, v);
}

void Writer::Bool(bool v) {
  BeforeValue();
  out_ += v ? "true" : "false";
}

void Writer::Double(double v) {
  BeforeValue();
  // JSON has no NaN or infinities; they are written as null.
  if (!std::isfinite(v)) {
    out_ += "null";
    return;
  }
  out_ += FormatFloatJSON(v);
}

void Writer::Null() {
  BeforeValue();
  out_ += "null";
}

// The text is neither checked nor escaped, so the caller must pass one complete JSON token.
void Writer::Literal(std::string_view text) {
  BeforeValue();
  out_ += text;
}

bool Writer::Raw(std::string_view json_text) {
  const std::optional<std::string> fixed = ReplaceLoneSurrogates(json_text);
  // json_text now points into fixed, which therefore has to outlive the parse.
  if (fixed) json_text = *fixed;
  // The handler writes into this Writer while the parser runs, so an error found late leaves
  // partial output behind. These three copies restore the text, the open containers and the
  // pending key, and a false return leaves the Writer as it was.
  const size_t saved_size = out_.size();
  const std::vector<bool> saved_stack = stack_;
  const bool saved_after_key = after_key_;
  boost::json::basic_parser<RawHandler> p(ParseOptions(), this);
  boost::system::error_code ec;
  // The first argument says that no more input follows, so a text that breaks off is reported as
  // an error instead of waiting for the rest.
  size_t n = p.write_some(false, json_text.data(), json_text.size(), ec);
  while (!ec && n < json_text.size() && IsSpace(json_text[n])) ++n;
  if (ec || !p.done() || n != json_text.size()) {
    out_.resize(saved_size);
    stack_ = saved_stack;
    after_key_ = saved_after_key;
    return false;
  }
  return true;
}

// ---- reader -------------------------------------------------------------------------

namespace detail {

// An empty where stands for the top-level value, which is what Unmarshal passes; the message then
// names no field.
Error TypeError(const boost::json::value& v, std::string_view where, std::string_view type) {
  if (where.empty()) {
    return Error(Sprintf("json: cannot unmarshal %s into value of type %s", KindName(v), type));
  }
  return Error(
      Sprintf("json: cannot unmarshal %s into field %s of type %s", KindName(v), where, type));
}

Result<int64_t> ToInt(const boost::json::value& v, std::string_view where, int64_t lo, int64_t hi,
                      std::string_view type) {
  if (v.is_int64()) {
    const int64_t x = v.get_int64();
    if (x < lo || x > hi) return Fail(NumberError(v, where, type));
    return x;
  }
  // The parser yields uint64 only for integers above the int64 maximum, so none can fit. Doubles
  // are refused even when whole: 1.0 and 1e3 both fail.
  if (v.is_uint64() || v.is_double()) return Fail(NumberError(v, where, type));
  return Fail(TypeError(v, where, type));
}

Result<uint64_t> ToUint(const boost::json::value& v, std::string_view where, uint64_t hi,
                        std::string_view type) {
  if (v.is_int64()) {
    const int64_t x = v.get_int64();
    // The sign is tested before the cast: -1 would turn into the largest uint64_t and pass when hi
    // is that same value.
    if (x < 0 || static_cast<uint64_t>(x) > hi) return Fail(NumberError(v, where, type));
    return static_cast<uint64_t>(x);
  }
  if (v.is_uint64()) {
    const uint64_t x = v.get_uint64();
    if (x > hi) return Fail(NumberError(v, where, type));
    return x;
  }
  if (v.is_double()) return Fail(NumberError(v, where, type));
  return Fail(TypeError(v, where, type));
}

Result<double> ToDouble(const boost::json::value& v, std::string_view where) {
  // Integers beyond 2^53 in magnitude may be rounded to the nearest double; that is not treated as
  // an error.
  if (v.is_int64()) return static_cast<double>(v.get_int64());
  if (v.is_uint64()) return static_cast<double>(v.get_uint64());
  if (v.is_double()) {
    // The parser reads an exponent too large for a double as infinity.
    if (!std::isfinite(v.get_double())) return Fail(NumberError(v, where, "float64"));
    return v.get_double();
  }
  return Fail(TypeError(v, where, "float64"));
}

Result<void> ToBytes(const boost::json::value& v, std::string_view where, Bytes& out) {
  if (!v.is_string()) return Fail(TypeError(v, where, "[]uint8"));
  const auto& s = v.get_string();
  auto r = Base64Decode(std::string_view(s.data(), s.size()));
  // The decoder's error is passed on as it is, without the field name. out changes only on
  // success.
  if (!r) return Fail(r.error());
  out = Bytes(std::move(*r));
  return {};
}

// RawJSON fields are filled from this when read, so their text is rebuilt from the parsed tree
// rather than cut out of the input.
std::string Serialize(const boost::json::value& v) {
  Writer w(false);
  WriteBoost(w, v);
  return w.Take();
}

bool EqualFold(std::string_view a, std::string_view b) {
  // Folding ASCII case never changes the length, so different sizes settle it at once. Bytes
  // outside A-Z are compared as they stand, including those of non-ASCII letters.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

}  // namespace detail

Result<boost::json::value> Parse(std::string_view text) {
  // Offsets in error texts refer to the rewritten text; the rewrite keeps lengths (six
  // characters for six), so they match the input.
  const std::optional<std::string> fixed = ReplaceLoneSurrogates(text);
  if (fixed) text = *fixed;
  boost::json::parser p(boost::json::storage_ptr(), ParseOptions());
  boost::system::error_code ec;
  // Parsing stops after the first complete value, so text behind it is no error yet; the loop and
  // the test further down allow white space and refuse the rest.
  size_t n = p.write_some(text.data(), text.size(), ec);
  if (ec) {
    // An error with all input consumed also counts as a text cut short. This keeps text[n] within
    // bounds in the message below.
    if (ec == boost::json::error::incomplete || n >= text.size()) {
      return Fail(Error("unexpected end of JSON input"));
    }
    if (ec == boost::json::error::too_deep) return Fail(Error("exceeded max depth"));
    return Fail(Error(Sprintf("invalid character %s at input byte %d",
                              QuoteChar(static_cast<unsigned char>(text[n])), n)));
  }
  while (n < text.size() && IsSpace(text[n])) ++n;
  if (n < text.size()) {
    return Fail(Error(Sprintf("invalid character %s after top-level value",
                              QuoteChar(static_cast<unsigned char>(text[n])))));
  }
  boost::json::value v = p.release();
  // One check over the text spares valid input the walk through the whole tree.
  if (!utf8::Valid(text)) FixValue(v);
  return v;
}

}  // namespace edge::json
