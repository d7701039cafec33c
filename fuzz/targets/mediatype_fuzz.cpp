// The media-type parser on its own: the whole input is one Content-Type value. A value
// that parses has a lower-case "type/subtype" of tokens and lower-case parameter names,
// and written again in the standard form (every value as a quoted string) it parses back
// to the same media type.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "net/mime.h"

using namespace edge;

namespace {

bool lowerTokens(std::string_view s) {
  for (char c : s) {
    if (c >= 'A' && c <= 'Z') return false;
    if (!net::IsTokenChar(c)) return false;
  }
  return !s.empty();
}

std::string quoted(std::string_view v) {
  std::string out = "\"";
  for (char c : v) {
    if (c == '"' || c == '\\' || c == '\r' || c == '\n') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  auto mt = net::ParseMediaType(in);
  if (!mt) {
    FUZZ_CHECK(!mt.error().message().empty(), "a refusal without a message");
    return 0;
  }
  const size_t slash = mt->type.find('/');
  FUZZ_CHECK(slash != std::string::npos, "media type %s without a slash", mt->type.c_str());
  FUZZ_CHECK(lowerTokens(std::string_view(mt->type).substr(0, slash)) &&
                 lowerTokens(std::string_view(mt->type).substr(slash + 1)),
             "media type %s is not two lower-case tokens", mt->type.c_str());
  std::string again = mt->type;
  for (const auto& [k, v] : mt->params) {
    FUZZ_CHECK(lowerTokens(k), "parameter name %s is not a lower-case token", k.c_str());
    FUZZ_CHECK(mt->Param(k) == v, "parameter %s cannot be looked up", k.c_str());
    again += "; " + k + "=" + quoted(v);
  }
  auto back = net::ParseMediaType(again);
  FUZZ_CHECK(back.has_value(), "the written form %s does not parse", again.c_str());
  FUZZ_CHECK(back->type == mt->type && back->params == mt->params,
             "the written form %s reads back differently", again.c_str());
  return 0;
}
