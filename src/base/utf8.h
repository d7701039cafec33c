// UTF-8 decoding shared by the formatter and the JSON codec. Invalid input decodes the
// way Go's utf8.DecodeRune does: one byte at a time, as U+FFFD.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace edge::utf8 {

inline constexpr char32_t kRuneError = 0xFFFD;

// Decodes the rune starting at s[i] (i < s.size()) into r and returns its width in bytes.
// An invalid or truncated sequence yields r = kRuneError and width 1.
inline size_t Decode(std::string_view s, size_t i, char32_t& r) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    r = b0;
    return 1;
  }
  const size_t left = s.size() - i;
  auto at = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  auto cont = [](unsigned char b) { return (b & 0xC0) == 0x80; };
  r = kRuneError;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (left < 2 || !cont(at(1))) return 1;
    r = (char32_t(b0 & 0x1F) << 6) | (at(1) & 0x3F);
    return 2;
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (left < 3) return 1;
    const unsigned char b1 = at(1);
    const unsigned char lo = b0 == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = b0 == 0xED ? 0x9F : 0xBF;
    if (b1 < lo || b1 > hi || !cont(at(2))) return 1;
    r = (char32_t(b0 & 0x0F) << 12) | (char32_t(b1 & 0x3F) << 6) | (at(2) & 0x3F);
    return 3;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (left < 4) return 1;
    const unsigned char b1 = at(1);
    const unsigned char lo = b0 == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = b0 == 0xF4 ? 0x8F : 0xBF;
    if (b1 < lo || b1 > hi || !cont(at(2)) || !cont(at(3))) return 1;
    r = (char32_t(b0 & 0x07) << 18) | (char32_t(b1 & 0x3F) << 12) | (char32_t(at(2) & 0x3F) << 6) |
        (at(3) & 0x3F);
    return 4;
  }
  return 1;
}

// Appends the UTF-8 encoding of r (U+FFFD for surrogates and values past U+10FFFF).
inline void AppendRune(std::string& out, char32_t r) {
  if ((r >= 0xD800 && r <= 0xDFFF) || r > 0x10FFFF) r = kRuneError;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

// True when s is entirely valid UTF-8.
inline bool Valid(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    char32_t r;
    const size_t w = Decode(s, i, r);
    if (w == 1) return false;
    i += w;
  }
  return true;
}

}  // namespace edge::utf8
