/*
 * Decides what an HTTP request may contain, using stateless checks that callers can run
 * independently. The method and path tests answer yes or no, while the two Check functions return
 * an error describing the first problem they meet. Header filtering is separate from header
 * validation: SanitizeHeader silently drops or merges names and never fails, whereas CheckHeader
 * changes nothing and refuses the whole set.
 */
#include "proto/rules.h"

#include <array>

#include "base/format.h"

namespace edge::proto {
namespace {

// Control characters, space and DEL cannot stand in a request line.
bool breaksRequestLine(char c) {
  // Where char is signed, bytes from 0x80 up would be negative and count as control characters
  // without this cast.
  const auto u = static_cast<unsigned char>(c);
  return u <= 0x20 || u == 0x7f;
}

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Names compared against canonical forms; every canonical "Proxy-" name goes as well.
constexpr std::array<std::string_view, 16> kRemoved = {
    "Host",
    "Connection",
    "Proxy-Connection",
    "Proxy-Authorization",
    "Proxy-Authenticate",
    "Keep-Alive",
    "Te",
    "Trailer",
    "Transfer-Encoding",
    "Upgrade",
    "Forwarded",
    "X-Forwarded-For",
    "X-Forwarded-Host",
    "X-Forwarded-Proto",
    "X-Real-Ip",
    "Content-Length",
};

// Matching is case-sensitive, so the argument must already have been through CanonicalHeaderKey.
bool removed(std::string_view canonical) {
  if (canonical.starts_with("Proxy-")) return true;
  for (auto name : kRemoved) {
    if (canonical == name) return true;
  }
  return false;
}

}  // namespace

bool AllowedMethod(std::string_view method) {
  return method == "GET" || method == "PUT" || method == "POST" || method == "DELETE";
}

bool AllowedPath(std::string_view path) {
  if (!path.starts_with("/ISAPI/")) return false;
  // Matches two dots anywhere, so a name such as "a..b" is refused too.
  if (path.find("..") != std::string_view::npos) return false;
  for (char c : path) {
    if (c == '\\' || c == '#' || c == '?' || breaksRequestLine(c)) return false;
  }
  return true;
}

json::Header SanitizeHeader(const json::Header& in) {
  json::Header out;
  for (const auto& [name, values] : in) {
    std::string canonical = CanonicalHeaderKey(name);
    if (removed(canonical)) continue;
    // Input is walked in byte order, so "the first" is well defined; a canonically
    // spelled name wins over any other spelling of it.
    const bool exact = canonical == name;
    // `exact` has to be computed before this move. With "ACCEPT", "Accept" and "accept", the first
    // inserts, the second replaces its values and the third is ignored; value lists are never
    // joined.
    auto [it, inserted] = out.try_emplace(std::move(canonical), values);
    if (!inserted && exact) it->second = values;
  }
  return out;
}

bool ValidHeaderValue(std::string_view value) {
  for (char c : value) {
    const auto u = static_cast<unsigned char>(c);
    // Tab is the one control character let through; an empty value passes.
    if ((u < 0x20 && u != '\t') || u == 0x7f) return false;
  }
  return true;
}

Result<void> CheckHeader(const json::Header& h) {
  for (const auto& [name, values] : h) {
    if (!ValidHeaderName(name)) {
      return Fail(Errorf("net/http: invalid header field name %q", name));
    }
    for (const auto& v : values) {
      if (!ValidHeaderValue(v)) {
        return Fail(Errorf("net/http: invalid header field value for %q", name));
      }
    }
  }
  return {};
}

Result<void> CheckRequestTarget(std::string_view path, std::string_view raw_query) {
  for (std::string_view part : {path, raw_query}) {
    for (char c : part) {
      if (breaksRequestLine(c)) {
        return Fail(Error("net/url: invalid control character in URL"));
      }
    }
  }
  for (size_t i = 0; i < path.size(); ++i) {
    if (path[i] != '%') continue;
    // In "/a%4" the '%' is at 2 and the size is 4, so 2 + 2 >= 4 fails before reading past the
    // end. Only the path's escapes are checked, not the query's.
    if (i + 2 >= path.size() || !isHex(path[i + 1]) || !isHex(path[i + 2])) {
      return Fail(Errorf("invalid URL escape %q", path.substr(i, 3)));
    }
  }
  return {};
}

}  // namespace edge::proto
