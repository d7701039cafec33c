// What the server may make the agent do on a device: the allowed methods and paths, and
// the header filter applied to every device request and response (hop-by-hop, proxy and
// forwarding headers never cross the agent). Also the checks that keep whatever reaches a
// device's request line or header block well-formed.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/header_name.h"
#include "base/json.h"

namespace edge::proto {

// Refusal messages of the admission rules (error kind "auth_failed", not sent).
inline constexpr std::string_view kMsgMethodPathNotAllowed = "method/path not allowed";
inline constexpr std::string_view kMsgProbeOnlyDeviceInfo =
    "probe only allows GET /ISAPI/System/deviceInfo";
inline constexpr std::string_view kMsgInvalidProbeTarget = "invalid probe target";
// The only request a probe target may receive.
inline constexpr std::string_view kProbeMethod = "GET";
inline constexpr std::string_view kProbePath = "/ISAPI/System/deviceInfo";

// True exactly for "GET", "PUT", "POST" and "DELETE" (case-sensitive).
bool AllowedMethod(std::string_view method);

// True when the path, exactly as received (no percent-decoding), begins with "/ISAPI/",
// contains no "..", no backslash, "#" or "?", and no byte that cannot stand in a request
// line (control characters, space, DEL).
bool AllowedPath(std::string_view path);

// Header names: the canonical spelling and the token check (base/header_name.h).
using edge::CanonicalHeaderKey;
using edge::ValidHeaderName;

// A copy of `in` under canonical names, without the hop-by-hop, proxy and forwarding
// headers (Host, Connection, Keep-Alive, Te, Trailer, Transfer-Encoding, Upgrade,
// Content-Length, Forwarded, X-Forwarded-*, X-Real-Ip, and every "Proxy-" name). When
// two names share a canonical form only one list is kept: the one spelled canonically,
// otherwise the first in byte order.
json::Header SanitizeHeader(const json::Header& in);

// No control character other than horizontal tab (so no CR, LF or NUL), no DEL.
bool ValidHeaderValue(std::string_view value);

// Whether every name and value of `h` can be written into a request's header block.
// Fails with "net/http: invalid header field name %q" or
// "net/http: invalid header field value for %q".
Result<void> CheckHeader(const json::Header& h);

// Whether path and raw query can be written into a request line: no control character,
// space or DEL, and well-formed percent escapes. Fails with
// "net/url: invalid control character in URL" or "invalid URL escape %q".
Result<void> CheckRequestTarget(std::string_view path, std::string_view raw_query);

}  // namespace edge::proto
