/*
 * Parses media types and MIME header blocks, and decodes quoted-printable text, each in one
 * forward pass over a string_view. The small consume helpers take their view by reference and cut
 * what they read off its front, so the media type parser moves on by calling them in grammar
 * order. The header reader and the decoder instead walk the input line by line with an index.
 * Malformed input ends the pass with an error and no partial result.
 */
#include "net/mime.h"

#include <algorithm>

#include "base/ascii.h"
#include "base/format.h"

namespace edge::net {

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

void skipSpace(std::string_view& s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
}

// Leaves CR and LF alone, unlike skipSpace, so a stray CR at the edge of a header value is kept as
// data.
std::string_view trimSpaceTab(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Takes a token off the front of s; empty when s does not begin with one.
std::string_view consumeToken(std::string_view& s) {
  size_t n = 0;
  while (n < s.size() && IsTokenChar(s[n])) ++n;
  std::string_view tok = s.substr(0, n);
  s.remove_prefix(n);
  return tok;
}

// A token or a quoted string (with quoted pairs) off the front of s.
std::optional<std::string> consumeValue(std::string_view& s) {
  // The value is returned as a copy because quoted pairs are unescaped on the way. A quoted ""
  // gives an empty string, which is a valid value; nullopt means there was none. An unclosed quote
  // leaves s where it was.
  if (s.empty()) return std::nullopt;
  if (s.front() != '"') {
    std::string_view tok = consumeToken(s);
    if (tok.empty()) return std::nullopt;
    return std::string(tok);
  }
  std::string out;
  for (size_t i = 1; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '"') {
      s.remove_prefix(i + 1);
      return out;
    }
    if (c == '\\') {
      if (i + 1 == s.size()) break;
      // The character after a backslash is taken as it is, so an escaped quote does not end the
      // string.
      out.push_back(s[++i]);
      continue;
    }
    if (c == '\r' || c == '\n') break;
    out.push_back(c);
  }
  return std::nullopt;  // no closing quote
}

const Error ErrMediaType{"mime: no media type"};
const Error ErrMediaParameter{"mime: invalid media parameter"};

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool IsTokenChar(char c) {
  // Where char is signed, bytes from 0x80 up are negative and would pass as below 0x20; unsigned,
  // they fall under the 0x7f test.
  const unsigned char u = static_cast<unsigned char>(c);
  if (u <= 0x20 || u >= 0x7f) return false;
  return std::string_view("()<>@,;:\\\"/[]?=").find(c) == std::string_view::npos;
}

// The lookup is exact and the parser stores names in lower case, so a name with capitals finds
// nothing.
std::optional<std::string> MediaType::Param(std::string_view name) const {
  auto it = params.find(std::string(name));
  if (it == params.end()) return std::nullopt;
  return it->second;
}

Result<MediaType> ParseMediaType(std::string_view v) {
  MediaType mt;
  skipSpace(v);
  std::string_view type = consumeToken(v);
  if (type.empty()) return Fail(ErrMediaType);
  skipSpace(v);
  if (v.empty() || v.front() != '/') return Fail(Error("mime: expected slash after first token"));
  v.remove_prefix(1);
  skipSpace(v);
  std::string_view sub = consumeToken(v);
  if (sub.empty()) return Fail(Error("mime: expected token after slash"));
  mt.type = Lower(type) + "/" + Lower(sub);
  for (;;) {
    skipSpace(v);
    if (v.empty()) break;
    if (v.front() != ';') return Fail(Error("mime: unexpected content after media subtype"));
    v.remove_prefix(1);
    skipSpace(v);
    if (v.empty()) break;  // a trailing ';'
    std::string_view name = consumeToken(v);
    if (name.empty()) return Fail(ErrMediaParameter);
    skipSpace(v);
    if (v.empty() || v.front() != '=') return Fail(ErrMediaParameter);
    v.remove_prefix(1);
    skipSpace(v);
    std::optional<std::string> value = consumeValue(v);
    if (!value) return Fail(ErrMediaParameter);
    // emplace keeps the first entry and reports the clash. Names are lowered first, so "a=1; A=2"
    // fails as a duplicate.
    auto [it, fresh] = mt.params.emplace(Lower(name), std::move(*value));
    if (!fresh) return Fail(Error("mime: duplicate parameter name"));
  }
  return mt;
}

void MIMEHeader::Add(std::string_view name, std::string value) {
  fields_.emplace_back(CanonicalHeaderKey(name), std::move(value));
}

// A missing field and one with an empty value both give ""; Has tells them apart.
std::string MIMEHeader::Get(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (EqualFold(k, name)) return v;
  }
  return "";
}

bool MIMEHeader::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const Field& f) { return EqualFold(f.first, name); });
}

void MIMEHeader::Del(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return EqualFold(f.first, name); });
}

Result<MIMEHeader> ReadMIMEHeader(std::string_view in, size_t& consumed) {
  MIMEHeader h;
  // Fields wait here until the block ends, since a continuation line may still extend the last
  // value.
  std::vector<std::pair<std::string, std::string>> raw;
  size_t pos = 0;
  for (;;) {
    const size_t eol = in.find('\n', pos);
    if (eol == std::string_view::npos) return Fail(Error("mime: header ends before empty line"));
    std::string_view line = in.substr(pos, eol - pos);
    pos = eol + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) break;
    // This test comes after the empty-line one: a line of only spaces is a continuation that adds
    // nothing, and does not end the block.
    if (line.front() == ' ' || line.front() == '\t') {
      if (raw.empty()) {
        return Fail(Errorf("malformed MIME header initial line: %q", std::string(line)));
      }
      std::string& value = raw.back().second;
      std::string_view more = trimSpaceTab(line);
      if (!more.empty()) {
        if (!value.empty()) value.push_back(' ');
        value.append(more);
      }
      continue;
    }
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) {
      return Fail(Errorf("malformed MIME header line: %q", std::string(line)));
    }
    std::string_view name = line.substr(0, colon);
    // Space before the colon is refused too, as "Name : x" gives the name "Name " and a space is
    // no token character.
    if (!std::all_of(name.begin(), name.end(), [](char c) { return IsTokenChar(c); })) {
      return Fail(Errorf("malformed MIME header line: %q", std::string(line)));
    }
    raw.emplace_back(std::string(name), std::string(trimSpaceTab(line.substr(colon + 1))));
  }
  for (auto& [k, v] : raw) h.Add(k, std::move(v));
  // Set only on success. For "A: b\r\n\r\n" it is 8, the offset just past the empty line.
  consumed = pos;
  return h;
}

Result<std::string> DecodeQuotedPrintable(std::string_view in) {
  std::string out;
  // Output never outgrows the input: an escape turns three bytes into one, and other bytes are
  // copied or dropped.
  out.reserve(in.size());
  size_t pos = 0;
  while (pos < in.size()) {
    size_t eol = in.find('\n', pos);
    const bool hasLF = eol != std::string_view::npos;
    if (!hasLF) eol = in.size();
    std::string_view line = in.substr(pos, eol - pos);
    pos = hasLF ? eol + 1 : eol;
    // A CR counts as part of the line break only before LF; at the end of unterminated input it
    // stays as data.
    const bool hasCR = hasLF && !line.empty() && line.back() == '\r';
    if (hasCR) line.remove_suffix(1);
    // White space at the end of a line was possibly added in transport.
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    bool soft = false;
    // Trailing white space is already gone, so "abc= " still ends in a soft break. An encoded
    // "=20" survives, being decoded only below.
    if (!line.empty() && line.back() == '=') {
      soft = true;
      line.remove_suffix(1);
    }
    for (size_t i = 0; i < line.size(); ++i) {
      const char c = line[i];
      if (c != '=') {
        out.push_back(c);
        continue;
      }
      // A missing digit counts as -1, so "=4" at the end of a line fails without reading past it.
      // "=3D" gives 3 * 16 + 13 = 61, the "=" itself.
      const int hi = i + 1 < line.size() ? hexValue(line[i + 1]) : -1;
      const int lo = i + 2 < line.size() ? hexValue(line[i + 2]) : -1;
      if (hi < 0 || lo < 0) return Fail(Error("quotedprintable: invalid escape"));
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    }
    // Writes back the line ending that was read, CRLF or LF; a last line without one gains none.
    if (!soft && hasLF) out.append(hasCR ? "\r\n" : "\n");
  }
  return out;
}

}  // namespace edge::net
