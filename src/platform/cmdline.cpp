// Windows command-line quoting, kept portable so that it is tested everywhere.
#include "platform/os.h"

namespace edge::platform::os {

std::string EscapeArg(std::string_view s) {
  if (s.empty()) return "\"\"";
  bool needs_quotes = false;
  bool needs_escape = false;
  for (char c : s) {
    if (c == ' ' || c == '\t') needs_quotes = true;
    if (c == '"' || c == '\\') needs_escape = true;
  }
  if (!needs_quotes && !needs_escape) return std::string(s);
  // Backslashes are literal unless they precede a quote; a quote is escaped, and so are
  // the backslashes before it and those before the closing quote.
  std::string out;
  if (needs_quotes) out += '"';
  size_t slashes = 0;
  for (char c : s) {
    if (c == '\\') {
      slashes++;
    } else if (c == '"') {
      out.append(slashes, '\\');
      out += '\\';
      slashes = 0;
    } else {
      slashes = 0;
    }
    out += c;
  }
  if (needs_quotes) {
    out.append(slashes, '\\');
    out += '"';
  }
  return out;
}

std::string JoinCommandLine(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) {
    if (!out.empty()) out += ' ';
    out += EscapeArg(a);
  }
  return out;
}

}  // namespace edge::platform::os
