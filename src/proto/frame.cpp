#include "proto/frame.h"

#include <boost/json/parser.hpp>
#include <cstring>
#include <optional>
#include <vector>

namespace edge::proto {

const Error ErrMissingFrameType("edgeproto: missing frame type");

namespace {

const Error ErrNoData("edgeproto: frame has no data");

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// A cursor over a frame for the envelope's top level only. It finds where each member's
// value starts and ends; the values themselves are checked by the JSON parser.
class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}

  bool done() const { return p_ == s_.size(); }
  void skipSpace() {
    while (p_ < s_.size() && isSpace(s_[p_])) ++p_;
  }
  bool consume(char c) {
    if (p_ < s_.size() && s_[p_] == c) {
      ++p_;
      return true;
    }
    return false;
  }
  char peek() const { return p_ < s_.size() ? s_[p_] : '\0'; }

  // The body of a string starting at the cursor (which is on its opening quote), without
  // the quotes; nullopt when unterminated. `escaped` (when given) tells whether it holds
  // a backslash.
  std::optional<std::string_view> string(bool* escaped = nullptr) {
    const size_t open = p_;
    const size_t close = closingQuote(open + 1, escaped);
    if (close == std::string_view::npos) return std::nullopt;
    p_ = close + 1;
    return s_.substr(open + 1, close - open - 1);
  }

  // The text of the value starting at the cursor; nullopt when it cannot be delimited.
  std::optional<std::string_view> value() {
    const size_t start = p_;
    const char c = peek();
    if (c == '"') {
      if (!string()) return std::nullopt;
    } else if (c == '{' || c == '[') {
      int depth = 0;
      while (p_ < s_.size()) {
        const char d = s_[p_];
        if (d == '"') {
          if (!string()) return std::nullopt;
          continue;
        }
        ++p_;
        if (d == '{' || d == '[') {
          ++depth;
        } else if (d == '}' || d == ']') {
          if (--depth == 0) break;
        }
      }
      if (depth != 0) return std::nullopt;
    } else {
      while (p_ < s_.size() && !isSpace(s_[p_]) && s_[p_] != ',' && s_[p_] != '}' &&
             s_[p_] != ']') {
        ++p_;
      }
    }
    if (p_ == start) return std::nullopt;
    return s_.substr(start, p_ - start);
  }

 private:
  // Index of the quote that ends a string whose body starts at `from`.
  size_t closingQuote(size_t from, bool* escaped) const {
    const char* base = s_.data();
    size_t at = from;
    while (at < s_.size()) {
      const void* q = std::memchr(base + at, '"', s_.size() - at);
      if (q == nullptr) return std::string_view::npos;
      const size_t quote = static_cast<const char*>(q) - base;
      // The quote is escaped when an odd number of backslashes precede it.
      size_t backslashes = 0;
      while (quote - backslashes > from && base[quote - backslashes - 1] == '\\') ++backslashes;
      if (backslashes % 2 == 0) {
        if (escaped != nullptr && !*escaped) {
          *escaped = std::memchr(base + from, '\\', quote - from) != nullptr;
        }
        return quote;
      }
      if (escaped != nullptr) *escaped = true;
      at = quote + 1;
    }
    return std::string_view::npos;
  }

  std::string_view s_;
  size_t p_ = 0;
};

// A string that the JSON parser would take as it stands: no escapes, no control
// characters, plain ASCII (anything else goes through the parser).
bool plainASCII(std::string_view s) {
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u >= 0x80) return false;
  }
  return true;
}

// The envelope's members as found by one pass over the frame. nullopt means "take the
// general path": the frame is malformed, a member name is escaped, or a member is given
// twice (the general path resolves those exactly as every other record is read).
struct Spans {
  std::optional<std::string_view> type;
  std::optional<std::string_view> data;
  std::vector<std::string_view> others;
};

std::optional<Spans> scan(std::string_view bytes) {
  Scanner sc(bytes);
  Spans out;
  sc.skipSpace();
  if (!sc.consume('{')) return std::nullopt;
  sc.skipSpace();
  if (!sc.consume('}')) {
    for (;;) {
      sc.skipSpace();
      if (sc.peek() != '"') return std::nullopt;
      bool escaped = false;
      auto key = sc.string(&escaped);
      if (!key || escaped || !plainASCII(*key)) return std::nullopt;
      sc.skipSpace();
      if (!sc.consume(':')) return std::nullopt;
      sc.skipSpace();
      auto value = sc.value();
      if (!value) return std::nullopt;
      if (json::detail::EqualFold(*key, "type")) {
        if (out.type) return std::nullopt;
        out.type = *value;
      } else if (json::detail::EqualFold(*key, "data")) {
        if (out.data) return std::nullopt;
        out.data = *value;
      } else {
        out.others.push_back(*value);
      }
      sc.skipSpace();
      if (sc.consume(',')) continue;
      if (sc.consume('}')) break;
      return std::nullopt;
    }
  }
  sc.skipSpace();
  if (!sc.done()) return std::nullopt;
  return out;
}

// Parses one member of a frame. Boost.JSON is called directly with strict UTF-8 and a
// modest depth limit: for every text it accepts, the result is what json::Parse gives,
// without json::Parse's byte-at-a-time UTF-8 pass over megabytes of base64. Whatever it
// refuses (malformed, too deep, invalid UTF-8 that json::Parse repairs) is left to
// json::Parse, which decides and words the error.
Result<boost::json::value> parseMember(std::string_view text) {
  boost::json::parse_options opt;
  opt.allow_invalid_utf8 = false;
  opt.max_depth = 64;
  boost::json::parser p(boost::json::storage_ptr(), opt);
  boost::system::error_code ec;
  p.write(text.data(), text.size(), ec);
  if (ec) return json::Parse(text);
  return p.release();
}

// The general path: parse the whole frame and read it like any other record.
Result<Envelope> decodeGeneral(std::string_view bytes) {
  auto v = json::Parse(bytes);
  if (!v) return Fail(v.error());
  Envelope env;
  if (auto r = json::ReadValue(*v, env, ""); !r) return Fail(r.error());
  if (env.Type.empty()) return Fail(ErrMissingFrameType);
  return env;
}

}  // namespace

namespace detail {

void beginFrame(json::Writer& w, std::string_view type) {
  w.BeginObject();
  w.Key("type");
  w.String(type);
  w.Key("data");
}

Result<const boost::json::value*> frameData(const Envelope& env, boost::json::value& scratch) {
  if (env.parsed) return env.parsed.get();
  if (env.Data.empty()) return Fail(ErrNoData);
  auto v = parseMember(env.Data.text);
  if (!v) return Fail(v.error());
  scratch = std::move(*v);
  return &scratch;
}

}  // namespace detail

Result<Envelope> Decode(std::string_view bytes) {
  auto spans = scan(bytes);
  if (!spans) return decodeGeneral(bytes);
  // Every member must still be valid JSON, unknown ones included.
  // A member that does not parse is reported by the general path, so that the error
  // (and its byte offset) is about the whole frame.
  for (auto other : spans->others) {
    if (!parseMember(other)) return decodeGeneral(bytes);
  }
  Envelope env;
  if (spans->type) {
    std::string_view t = *spans->type;
    if (t.size() >= 2 && t.front() == '"' && plainASCII(t.substr(1, t.size() - 2)) &&
        t.substr(1, t.size() - 2).find_first_of("\"\\") == std::string_view::npos) {
      env.Type.assign(t.substr(1, t.size() - 2));
    } else {
      auto v = parseMember(t);
      if (!v) return decodeGeneral(bytes);
      if (auto r = json::ReadValue(*v, env.Type, "type"); !r) return Fail(r.error());
    }
  }
  if (spans->data) {
    auto v = parseMember(*spans->data);
    if (!v) return decodeGeneral(bytes);
    env.Data.text.assign(*spans->data);
    env.parsed = std::make_shared<const boost::json::value>(std::move(*v));
  }
  if (env.Type.empty()) return Fail(ErrMissingFrameType);
  return env;
}

}  // namespace edge::proto
