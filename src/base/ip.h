// IP address literals: parsing (dotted-decimal IPv4, textual IPv6 without zone, never a
// host name), loopback and unspecified tests, canonical text, and host:port joining and
// splitting with square brackets around IPv6 addresses.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace edge {

// An IP address, always held in its 16-byte form (IPv4 as ::ffff:a.b.c.d).
struct IP {
  std::array<uint8_t, 16> bytes{};

  // True for an IPv4 address (including one written in IPv4-mapped IPv6 form).
  bool Is4() const;
  // 127.0.0.0/8 (also IPv4-mapped) or ::1.
  bool IsLoopback() const;
  // 0.0.0.0 (also ::ffff:0.0.0.0) or ::.
  bool IsUnspecified() const;
  // Canonical text: IPv4 as dotted decimal, IPv6 in its shortest form (RFC 5952).
  std::string String() const;

  friend bool operator==(const IP&, const IP&) = default;
};

// Parses an IPv4 address in dotted decimal (four parts, 0-255, no leading zeros) or an
// IPv6 address (optionally ending in dotted IPv4; no zone suffix). Anything else,
// including host names, gives nullopt.
std::optional<IP> ParseIP(std::string_view s);

// "host:port", or "[host]:port" when host contains a colon.
std::string JoinHostPort(std::string_view host, std::string_view port);

struct HostPort {
  std::string host;
  std::string port;
};

// Splits "host:port", "[host]:port" or "[host%zone]:port" into host and port (the port
// may be empty or non-numeric: the caller checks it). Errors read
// "address <addr>: missing port in address", "... too many colons in address",
// "... missing ']' in address", "... unexpected '[' in address",
// "... unexpected ']' in address".
Result<HostPort> SplitHostPort(std::string_view hostport);

}  // namespace edge
