// HTTP header names: the token check (RFC 9110 tchar) and the canonical MIME spelling,
// shared by the device protocol's rules (proto/rules.h) and the multipart reader
// (net/mime.h).
#pragma once

#include <string>
#include <string_view>

namespace edge {

// A byte allowed in an HTTP token (RFC 9110 tchar).
bool IsTokenByte(char c);

// A non-empty HTTP token (RFC 9110 tchar only).
bool ValidHeaderName(std::string_view name);

// The canonical MIME form of a header name: the first letter and every letter after a
// hyphen upper case, the rest lower case ("content-length" -> "Content-Length",
// "TE" -> "Te"). A name holding a space or a byte not allowed in a header name is
// returned unchanged.
std::string CanonicalHeaderKey(std::string_view name);

}  // namespace edge
