// URLs as the agent meets them (server_url, the channel and enrollment addresses):
// RFC 3986 references, plus the IPv6 zone of RFC 6874 ("[fe80::1%25eth0]"). Stricter
// than the URL library alone, which accepts text after the host that is neither a port
// nor a path: here a port is digits only (it may be empty) and a path that follows an
// authority starts with "/".
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace edge {

struct URL {
  std::string scheme;  // lower case; empty for a reference without one ("//host/x")
  bool hasAuthority = false;
  std::string userinfo;  // as written (percent-encoded), without "@"
  bool hasUserinfo = false;
  // The host without brackets: a name, an IPv4 address, or an IPv6 address followed by
  // "%" and its decoded zone ("fe80::1%eth0"). Names are left as written.
  std::string host;
  // The host as written: brackets and an encoded zone included ("[fe80::1%25eth0]").
  std::string hostText;
  bool hasPort = false;  // a ":" follows the host (the port may still be empty)
  std::string port;      // digits as written, or ""
  std::string path;      // percent-encoded, as written
  bool hasQuery = false;
  std::string query;  // percent-encoded, without "?"

  // hostText, and ":" port when the URL has a port part: what a Host header carries.
  std::string HostPort() const;
  // The request target of origin form: the path ("/" when empty) and "?" query.
  std::string Target() const;
};

// Parses a URI reference. Errors read "parse <quoted url>: <why>".
Result<URL> ParseURL(std::string_view text);

}  // namespace edge
