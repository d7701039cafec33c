/*
 * Splits a multipart body into views of its parts and classifies them. SplitMultipart takes the
 * boundary from BoundaryOf, walks from delimiter to delimiter and has PartContentType read each
 * header block; a body that breaks the expected form yields nullopt rather than a partial list.
 * IsPicture judges the declared type and LooksLikeJpeg the bytes, independently of each other.
 */
#include "common/multipart_view.h"

#include <cctype>

namespace edge::devtools {
namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char is needed because tolower is undefined for negative values, which
  // bytes from 0x80 up can be.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The value of the Content-Type header in a part's header block.
std::string PartContentType(std::string_view headers) {
  while (!headers.empty()) {
    size_t eol = headers.find("\r\n");
    std::string_view line = headers.substr(0, eol);
    size_t colon = line.find(':');
    if (colon != std::string_view::npos &&
        Lower(TrimSpace(line.substr(0, colon))) == "content-type") {
      return std::string(TrimSpace(line.substr(colon + 1)));
    }
    if (eol == std::string_view::npos) break;
    headers.remove_prefix(eol + 2);
  }
  return "";
}

}  // namespace

std::string BoundaryOf(std::string_view content_type) {
  size_t semi = content_type.find(';');
  while (semi != std::string_view::npos) {
    std::string_view rest = content_type.substr(semi + 1);
    size_t next = rest.find(';');
    std::string_view param = TrimSpace(rest.substr(0, next));
    size_t eq = param.find('=');
    if (eq != std::string_view::npos && Lower(TrimSpace(param.substr(0, eq))) == "boundary") {
      std::string_view v = TrimSpace(param.substr(eq + 1));
      // The length check keeps a lone quote from counting as both the opening and the closing one.
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      return std::string(v);
    }
    // `next` counts from the character after `semi`. In "multipart/mixed; charset=x; boundary=b"
    // semi is 15 and next is 10, so the following semicolon is at 15 + 1 + 10 = 26.
    semi = next == std::string_view::npos ? next : semi + 1 + next;
  }
  return "";
}

std::optional<std::vector<PartView>> SplitMultipart(std::string_view content_type,
                                                    std::string_view body) {
  if (!Lower(TrimSpace(content_type)).starts_with("multipart/")) return std::nullopt;
  const std::string boundary = BoundaryOf(content_type);
  if (boundary.empty()) return std::nullopt;
  const std::string delim = "--" + boundary;
  // The first delimiter may open the body or follow a preamble line.
  size_t pos = body.starts_with(delim) ? 0 : body.find("\r\n" + delim);
  if (pos == std::string_view::npos) return std::nullopt;
  // Skips the CRLF before the delimiter, so that `pos` points at its first dash in both cases.
  if (pos != 0) pos += 2;
  std::vector<PartView> parts;
  for (;;) {
    pos += delim.size();
    if (body.substr(pos, 2) == "--") return parts;  // the closing delimiter
    size_t eol = body.find("\r\n", pos);
    if (eol == std::string_view::npos) return std::nullopt;
    size_t start = eol + 2;
    // The CRLF before a delimiter belongs to the delimiter, so it is searched for together with it
    // and stays out of the content.
    size_t next = body.find("\r\n" + delim, start);
    if (next == std::string_view::npos) return std::nullopt;
    std::string_view part = body.substr(start, next - start);
    size_t hend = part.find("\r\n\r\n");
    std::string_view headers, content;
    if (part.starts_with("\r\n")) {
      content = part.substr(2);  // no headers at all
    } else if (hend != std::string_view::npos) {
      headers = part.substr(0, hend);
      content = part.substr(hend + 4);
    } else {
      return std::nullopt;
    }
    parts.push_back({PartContentType(headers), content});
    // Again the first dash of a delimiter, as the top of the loop expects.
    pos = next + 2;
  }
}

bool IsPicture(std::string_view content_type) {
  std::string ct = Lower(content_type);
  return ct.starts_with("image/") || ct == "application/octet-stream";
}

bool LooksLikeJpeg(std::string_view b) {
  return b.size() >= 4 && static_cast<unsigned char>(b[0]) == 0xFF &&
         static_cast<unsigned char>(b[1]) == 0xD8 &&
         static_cast<unsigned char>(b[b.size() - 2]) == 0xFF &&
         static_cast<unsigned char>(b[b.size() - 1]) == 0xD9;
}

}  // namespace edge::devtools
