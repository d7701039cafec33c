// Standard base64 (RFC 4648 alphabet, with padding). Decoding is strict: padding is
// required, and any byte outside the alphabet (white space included) fails.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace edge {

std::string Base64Encode(std::string_view bytes);
// Appends the encoding of bytes to out (no intermediate copy).
void Base64EncodeTo(std::string& out, std::string_view bytes);
Result<std::string> Base64Decode(std::string_view text);

}  // namespace edge
