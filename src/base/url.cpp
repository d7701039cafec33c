/*
 * Splits a URI reference into the fields of URL, leaving the generic syntax to Boost.URL and
 * handling IPv6 zones and stricter port checks by hand. ParseURL finds the authority in a working
 * copy, checks what follows the host and cuts out a zone, then lets the library parse the rest and
 * puts the zone back into the host fields. HostPort and Target join those fields again for a
 * request. A fragment is not kept.
 */
#include "base/url.h"

#include <boost/url/parse.hpp>

#include "base/format.h"

namespace edge {

namespace {

constexpr auto npos = std::string_view::npos;

// True for empty text too, which lets ParseURL accept a bare ":" as a port part.
bool IsDigits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Returns -1 for anything but a hex digit, so DecodeZone can check both halves of an escape before
// combining them.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A zone names an interface ("eth0", "en0", "12" on Windows): letters, digits and
// "-._~", written plainly or percent-encoded. Returns the decoded zone, or "" when the
// text is empty or holds anything else.
std::string DecodeZone(std::string_view z) {
  std::string out;
  for (size_t i = 0; i < z.size(); ++i) {
    char c = z[i];
    if (c == '%') {
      // An escape needs two more characters: in "a%4" the "%" is at 1, and 1 + 2 reaches the size
      // 3, so the zone is refused.
      if (i + 2 >= z.size()) return "";
      const int hi = HexValue(z[i + 1]), lo = HexValue(z[i + 2]);
      if (hi < 0 || lo < 0) return "";
      c = static_cast<char>(hi * 16 + lo);
      i += 2;
    }
    // Checked after decoding, so an escape brings in nothing that is refused when plain: "%2F"
    // becomes "/" and fails.
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '.' || c == '_' || c == '~';
    if (!ok) return "";
    out += c;
  }
  return out;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

std::string URL::HostPort() const { return hasPort ? hostText + ":" + port : hostText; }

std::string URL::Target() const {
  std::string t = path.empty() ? "/" : path;
  if (hasQuery) t += "?" + query;
  return t;
}

Result<URL> ParseURL(std::string_view text) {
  auto fail = [&](std::string_view why) { return Fail(Error(Sprintf("parse %q: %s", text, why))); };
  std::string work(text);

  // The authority, found by the generic syntax: "//" at the start or after "scheme:".
  size_t authStart = npos;
  const size_t colon = work.find(':');
  const size_t delim = work.find_first_of("/?#");
  if (work.starts_with("//")) {
    authStart = 2;
  } else if (colon != npos && (delim == npos || colon < delim) &&
             work.compare(colon + 1, 2, "//") == 0) {
    authStart = colon + 3;
  }

  std::string zone, zoneText;  // decoded; as written ("%25eth0")
  std::string portPart;        // what follows the host in the authority (":8443")
  if (authStart != npos) {
    size_t authEnd = work.find_first_of("/?#", authStart);
    if (authEnd == npos) authEnd = work.size();
    const std::string_view auth(work.data() + authStart, authEnd - authStart);
    // The host starts after the last "@", so a colon in the userinfo is not taken for the port's.
    const size_t at = auth.rfind('@');
    const size_t hostStart = authStart + (at == npos ? 0 : at + 1);
    size_t hostEnd = authEnd;
    if (hostStart < authEnd && work[hostStart] == '[') {
      const size_t close = work.find(']', hostStart);
      if (close == npos || close >= authEnd) return fail("missing ']' in host");
      // Colons inside the brackets belong to the address; the port part starts after "]".
      hostEnd = close + 1;
      const size_t z = work.find("%25", hostStart);
      if (z != npos && z < close) {
        zoneText = work.substr(z, close - z);
        // Skips the "%25" itself: "%25eth0" gives "eth0", while a lone "%25" gives an empty zone
        // and fails.
        zone = DecodeZone(std::string_view(zoneText).substr(3));
        if (zone.empty()) return fail("invalid IPv6 zone");
      }
    } else {
      const size_t c = work.find(':', hostStart);
      if (c != npos && c < authEnd) hostEnd = c;
    }
    portPart = work.substr(hostEnd, authEnd - hostEnd);
    if (!portPart.empty() && (portPart[0] != ':' || !IsDigits(portPart.substr(1)))) {
      return fail(Sprintf("invalid port %q after host", portPart));
    }
    // The URL library knows no zones: it reads the address without it.
    if (!zoneText.empty()) work.erase(work.find(zoneText, hostStart), zoneText.size());
  }

  auto u = boost::urls::parse_uri_reference(work);
  if (!u) return fail(u.error().message());
  if (u->has_authority() && !u->encoded_path().empty() && u->encoded_path().front() != '/') {
    return fail("invalid text after host");
  }
  // Brackets can also hold an IPvFuture literal, which parses but takes no zone.
  if (!zoneText.empty() && u->host_type() != boost::urls::host_type::ipv6) {
    return fail("a zone needs an IPv6 address");
  }

  URL out;
  out.scheme = Lower(u->scheme());
  out.hasAuthority = u->has_authority();
  out.hasUserinfo = u->has_userinfo();
  if (out.hasUserinfo) out.userinfo = std::string(u->encoded_userinfo());
  out.host = u->host_address();
  out.hostText = std::string(u->encoded_host());
  if (!zoneText.empty()) {
    out.host += "%" + zone;
    // "[fe80::1]" has size 9, so inserting at 8 gives "[fe80::1%25eth0]".
    out.hostText.insert(out.hostText.size() - 1, zoneText);  // before "]"
  }
  out.hasPort = u->has_port();
  out.port = std::string(u->port());
  out.path = std::string(u->encoded_path());
  out.hasQuery = u->has_query();
  if (out.hasQuery) out.query = std::string(u->encoded_query());
  return out;
}

}  // namespace edge
