// Media types and multipart bodies from devices. The input's first line is a
// Content-Type value, the rest a body: the media type is parsed and, when it is
// multipart with a boundary, the body is read part by part. A body that reads
// completely is written again with the same boundary and must read back to the same
// parts. The MIME header reader and quoted-printable decoding get the body as well.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "net/mime.h"
#include "net/multipart.h"

namespace {

using namespace edge;

struct Seen {
  std::vector<std::pair<std::string, std::string>> fields;  // sorted by name
  std::string content;
  bool decoded = false;
};

// Every part, or nothing when the body does not follow the boundary.
std::optional<std::vector<Seen>> readAll(std::string_view body, std::string_view boundary) {
  net::MultipartReader r(body, boundary);
  std::vector<Seen> parts;
  for (int i = 0; i < 10000; ++i) {
    auto p = r.NextPart();
    if (!p) {
      auto again = r.NextPart();
      FUZZ_CHECK(!again && again.error().message() == p.error().message(),
                 "a reader's error did not stick");
      return std::nullopt;
    }
    if (!*p) {
      auto again = r.NextPart();
      FUZZ_CHECK(again && !*again, "a reader's end did not stick");
      return parts;
    }
    const net::Part& part = **p;
    FUZZ_CHECK(part.raw.empty() || (part.raw.data() >= body.data() &&
                                    part.raw.data() + part.raw.size() <= body.data() + body.size()),
               "a part's content lies outside the body");
    Seen s;
    s.fields = part.header.fields();
    std::stable_sort(s.fields.begin(), s.fields.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    s.content = std::string(part.content());
    s.decoded = part.decoded.has_value();
    parts.push_back(std::move(s));
  }
  return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const size_t nl = in.find('\n');
  const std::string_view type = in.substr(0, nl);
  const std::string_view body = nl == std::string_view::npos ? "" : in.substr(nl + 1);

  size_t consumed = 0;
  if (auto h = net::ReadMIMEHeader(body, consumed); h) {
    FUZZ_CHECK(consumed <= body.size(), "the header reader took more than it was given");
    for (const auto& [k, v] : h->fields()) {
      FUZZ_CHECK(net::CanonicalHeaderKey(k) == k, "header name %s is not canonical", k.c_str());
    }
  }
  if (auto q = net::DecodeQuotedPrintable(body); q) {
    FUZZ_CHECK(q->size() <= body.size(), "quoted-printable decoding grew the text");
  }

  auto mt = net::ParseMediaType(type);
  if (!mt) return 0;
  FUZZ_CHECK(mt->type.find('/') != std::string::npos, "media type %s without a slash",
             mt->type.c_str());
  for (const auto& [k, v] : mt->params) {
    for (char c : k)
      FUZZ_CHECK(!(c >= 'A' && c <= 'Z'), "parameter name %s not lower case", k.c_str());
  }
  auto boundary = mt->Param("boundary");
  if (!boundary || !mt->type.starts_with("multipart/")) return 0;
  auto parts = readAll(body, *boundary);
  if (!parts || !net::ValidBoundary(*boundary)) return 0;
  for (const auto& p : *parts) {
    if (p.decoded) return 0;  // decoded content may hold the delimiter itself
  }

  std::string again;
  net::MultipartWriter w(again);
  FUZZ_CHECK(w.SetBoundary(*boundary).has_value(), "a valid boundary was refused");
  for (const auto& p : *parts) {
    net::MIMEHeader h;
    for (const auto& [k, v] : p.fields) h.Add(k, v);
    w.WritePart(h, p.content);
  }
  w.Close();
  auto back = readAll(again, *boundary);
  FUZZ_CHECK(back.has_value(), "a written body does not read:\n%s", again.c_str());
  FUZZ_CHECK(back->size() == parts->size(), "parts %zu became %zu", parts->size(), back->size());
  for (size_t i = 0; i < parts->size(); ++i) {
    FUZZ_CHECK((*back)[i].content == (*parts)[i].content, "part %zu changed its content", i);
    FUZZ_CHECK((*back)[i].fields == (*parts)[i].fields, "part %zu changed its header", i);
  }
  return 0;
}
