// ASCII letter case, for protocol tokens (header names and values, media types, host
// names): bytes outside A-Z and a-z are compared and kept as they are.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>

namespace edge {

inline char LowerASCII(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// s with A-Z turned to a-z.
inline std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = LowerASCII(c);
  return out;
}

// Whether a and b are equal when letter case is ignored.
inline bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return LowerASCII(x) == LowerASCII(y);
         });
}

}  // namespace edge
