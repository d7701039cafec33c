/*
 * Turns address text into 16 bytes and back, and joins or splits host and port text. ParseIP takes
 * the first '.', ':' or '%' it meets to choose a parser; dotted input is stored behind the
 * IPv4-mapped prefix, so the tests and the formatter deal with one layout. Those methods ask Is4
 * first and, for IPv4, look at the last four bytes. The host and port functions handle plain text
 * and do not check that the host is an address.
 */
#include "base/ip.h"

#include <algorithm>
#include <cstdio>

namespace edge {
namespace {

constexpr std::array<uint8_t, 12> kV4InV6Prefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// Four decimal fields 0-255 separated by dots, no leading zeros, nothing else.
bool parseIPv4Fields(std::string_view s, uint8_t* out) {
  // val is the field being read, digits its length so far and pos the number of fields already
  // stored. A failed parse may leave out partly written.
  int val = 0, digits = 0, pos = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c >= '0' && c <= '9') {
      if (digits == 1 && val == 0) return false;  // leading zero
      val = val * 10 + (c - '0');
      ++digits;
      if (val > 255) return false;
    } else if (c == '.') {
      if (i == 0 || i == s.size() - 1 || s[i - 1] == '.') return false;
      if (pos == 3) return false;
      out[pos++] = static_cast<uint8_t>(val);
      val = 0;
      digits = 0;
    } else {
      return false;
    }
  }
  // The last field has no dot after it and is stored here, so exactly three must be in place:
  // "1.2.3" ends with pos 2 and is refused.
  if (pos < 3 || digits == 0) return false;
  out[3] = static_cast<uint8_t>(val);
  return true;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<IP> parseIPv6(std::string_view s) {
  IP ip;
  auto& b = ip.bytes;
  int ellipsis = -1;  // byte position of "::"
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    ellipsis = 0;
    s.remove_prefix(2);
    if (s.empty()) return ip;
  }
  int i = 0;
  while (i < 16) {
    size_t off = 0;
    uint32_t acc = 0;
    for (; off < s.size(); ++off) {
      const int h = hexValue(s[off]);
      if (h < 0) break;
      // off is the index of the current digit, so a fifth digit is refused before it is shifted in
      // and acc stays within 16 bits.
      if (off > 3) return std::nullopt;  // more than four digits
      acc = (acc << 4) | static_cast<uint32_t>(h);
    }
    if (off == 0) return std::nullopt;
    if (off < s.size() && s[off] == '.') {
      // A trailing dotted IPv4 address takes the last four bytes.
      if (ellipsis < 0 && i != 12) return std::nullopt;
      if (i + 4 > 16) return std::nullopt;
      // The digits read as hex above are dropped. s still begins at that field, so the IPv4 parser
      // sees the whole tail and refuses anything after it.
      if (!parseIPv4Fields(s, &b[i])) return std::nullopt;
      s = {};
      i += 4;
      break;
    }
    b[i] = static_cast<uint8_t>(acc >> 8);
    b[i + 1] = static_cast<uint8_t>(acc);
    i += 2;
    s.remove_prefix(off);
    if (s.empty()) break;
    // Refusing a lone trailing colon also guarantees that s[0] exists after the colon is removed.
    if (s[0] != ':' || s.size() == 1) return std::nullopt;
    s.remove_prefix(1);
    if (s[0] == ':') {
      if (ellipsis >= 0) return std::nullopt;  // a second "::"
      ellipsis = i;
      s.remove_prefix(1);
      if (s.empty()) break;
    }
  }
  if (!s.empty()) return std::nullopt;
  if (i < 16) {
    if (ellipsis < 0) return std::nullopt;
    const int n = 16 - i;
    // Moves the groups after "::" to the end, last byte first so that no byte is overwritten
    // before it is read. For "1::2", i is 4, ellipsis 2 and n 12: bytes 2-3 go to 14-15, then
    // bytes 2-13 are zeroed.
    for (int j = i - 1; j >= ellipsis; --j) b[j + n] = b[j];
    for (int j = ellipsis; j < ellipsis + n; ++j) b[j] = 0;
  } else if (ellipsis >= 0) {
    return std::nullopt;  // "::" must stand for at least one group
  }
  return ip;
}

}  // namespace

bool IP::Is4() const {
  for (size_t i = 0; i < kV4InV6Prefix.size(); ++i) {
    if (bytes[i] != kV4InV6Prefix[i]) return false;
  }
  return true;
}

bool IP::IsLoopback() const {
  if (Is4()) return bytes[12] == 127;
  for (int i = 0; i < 15; ++i) {
    if (bytes[i] != 0) return false;
  }
  return bytes[15] == 1;
}

bool IP::IsUnspecified() const {
  const int from = Is4() ? 12 : 0;
  for (int i = from; i < 16; ++i) {
    if (bytes[i] != 0) return false;
  }
  return true;
}

std::string IP::String() const {
  char buf[48];
  if (Is4()) {
    std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", bytes[12], bytes[13], bytes[14], bytes[15]);
    return buf;
  }
  uint16_t g[8];
  for (int i = 0; i < 8; ++i) g[i] = static_cast<uint16_t>(bytes[2 * i] << 8 | bytes[2 * i + 1]);
  // The longest run of two or more zero groups becomes "::" (the first of equal runs).
  int best = -1, bestLen = 1;
  for (int i = 0; i < 8;) {
    if (g[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && g[j] == 0) ++j;
    if (j - i > bestLen) {
      best = i;
      bestLen = j - i;
    }
    i = j;
  }
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      // The loop's own step adds one more: for 1:0:0:0:0:0:0:8, best is 1 and bestLen 6, so i
      // becomes 6 here and the next group written is 7.
      i += bestLen - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    std::snprintf(buf, sizeof buf, "%x", g[i]);
    out += buf;
  }
  return out;
}

std::optional<IP> ParseIP(std::string_view s) {
  for (char c : s) {
    if (c == '.') {
      IP ip;
      std::copy(kV4InV6Prefix.begin(), kV4InV6Prefix.end(), ip.bytes.begin());
      if (!parseIPv4Fields(s, &ip.bytes[12])) return std::nullopt;
      return ip;
    }
    if (c == ':') return parseIPv6(s);
    // Reached when '%' precedes any dot or colon. In "fe80::1%eth0" the colon comes first, and
    // parseIPv6 refuses the '%' itself.
    if (c == '%') return std::nullopt;
  }
  return std::nullopt;
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  std::string out;
  out.reserve(host.size() + port.size() + 3);
  if (host.find(':') != std::string_view::npos) {
    out += '[';
    out += host;
    out += "]:";
  } else {
    out += host;
    out += ':';
  }
  out += port;
  return out;
}

Result<HostPort> SplitHostPort(std::string_view hostport) {
  auto fail = [&](std::string_view why) {
    return Fail(Error("address " + std::string(hostport) + ": " + std::string(why)));
  };
  constexpr std::string_view kMissingPort = "missing port in address";
  constexpr std::string_view kTooManyColons = "too many colons in address";
  const size_t i = hostport.rfind(':');
  if (i == std::string_view::npos) return fail(kMissingPort);
  size_t j = 0, k = 0;
  std::string_view host;
  if (hostport[0] == '[') {
    const size_t end = hostport.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    if (end + 1 == hostport.size()) return fail(kMissingPort);
    // i is the last colon and must directly follow the bracket. "[::1]:80:90" has a colon there
    // but a later one too, so it has too many; "[::1]80" has none there, so the port is missing.
    if (end + 1 != i) return fail(hostport[end + 1] == ':' ? kTooManyColons : kMissingPort);
    host = hostport.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = hostport.substr(0, i);
    if (host.find(':') != std::string_view::npos) return fail(kTooManyColons);
  }
  // j and k step over the brackets already accepted: for "[::1]:80" the search for '[' starts at 1
  // and the one for ']' at 5.
  if (hostport.substr(j).find('[') != std::string_view::npos) {
    return fail("unexpected '[' in address");
  }
  if (hostport.substr(k).find(']') != std::string_view::npos) {
    return fail("unexpected ']' in address");
  }
  return HostPort{std::string(host), std::string(hostport.substr(i + 1))};
}

}  // namespace edge
