/*
 * Tests header names against a byte table built at compile time and respells valid ones in one
 * pass over a copy; the check runs before the respelling, so that loop meets token bytes alone.
 */
#include "base/header_name.h"

#include <array>

namespace edge {

namespace {

constexpr std::array<bool, 256> kTokenTable = [] {
  std::array<bool, 256> t{};
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) t[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = true;
  for (char c : std::string_view("!#$%&'*+-.^_`|~")) t[static_cast<unsigned char>(c)] = true;
  return t;
}();

}  // namespace

bool IsTokenByte(char c) { return kTokenTable[static_cast<unsigned char>(c)]; }

bool ValidHeaderName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (!IsTokenByte(c)) return false;
  }
  return true;
}

std::string CanonicalHeaderKey(std::string_view name) {
  // A space (or any other non-token byte) means "not a header name": leave it alone.
  if (!ValidHeaderName(name)) return std::string(name);
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    } else if (!upper && c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
    // Set after the case change, so it governs the next byte: in "x-1a" the digit clears it again
    // and the result is "X-1a".
    upper = c == '-';
  }
  return out;
}

}  // namespace edge
