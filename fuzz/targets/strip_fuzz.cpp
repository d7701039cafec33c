// Picture removal (stripImages). The input's first line is a Content-Type value, the rest
// a body. A body that is stripped is well-formed multipart with the received boundary, in
// the standard form, holds no picture part, keeps every other part in order with its
// content (quoted-printable decoded, unless the decoded content holds the delimiter), and
// stripping it again changes nothing.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/events/intake.h"
#include "check.h"
#include "net/mime.h"
#include "net/multipart.h"

using namespace edge;

namespace {

// Holds copies, so what parts() returns does not depend on the reader it creates and drops.
struct Seen {
  std::string type;  // Content-Type, lower case
  std::string content;
  bool decoded = false;
};

std::string lowerASCII(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// Compares case-sensitively, so the type must have gone through lowerASCII first: "Image/JPEG"
// would not match here.
bool picture(const std::string& type) {
  return type.starts_with("image/") || type == "application/octet-stream";
}

// Reads the body to its end. No value means the reader failed on it; an empty vector means it read
// well but held no part, and the two must stay distinct for the checks below.
std::optional<std::vector<Seen>> parts(std::string_view body, std::string_view boundary) {
  net::MultipartReader r(body, boundary);
  std::vector<Seen> out;
  for (;;) {
    auto p = r.NextPart();
    if (!p) return std::nullopt;
    if (!*p) return out;
    out.push_back(Seen{lowerASCII((*p)->header.Get("Content-Type")), std::string((*p)->content()),
                       (*p)->decoded.has_value()});
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const size_t nl = in.find('\n');
  const std::string_view type = in.substr(0, nl);
  // Without a newline the whole input is the type. The test on npos is needed because npos + 1
  // wraps to 0, which would make the whole input the body too.
  const std::string_view body = nl == std::string_view::npos ? "" : in.substr(nl + 1);

  auto stripped = agent::stripImages(type, body);
  auto mt = net::ParseMediaType(type);
  const std::optional<std::string> boundary = mt ? mt->Param("boundary") : std::nullopt;
  if (!stripped) return 0;
  FUZZ_CHECK(mt && mt->type.starts_with("multipart/") && boundary && net::ValidBoundary(*boundary),
             "a body was stripped under %.*s", static_cast<int>(type.size()), type.data());

  const std::string& b = *boundary;
  const std::string closing = "\r\n--" + b + "--\r\n";
  FUZZ_CHECK(stripped->ends_with(closing), "the stripped body does not end with its delimiter");
  // With no part left the body is the closing delimiter alone. For boundary "x" that is
  // "\r\n--x--\r\n", which starts with a line break and not with "--x".
  FUZZ_CHECK(*stripped == closing || stripped->starts_with("--" + b + "\r\n"),
             "the stripped body does not begin with its delimiter");

  auto before = parts(body, b);
  FUZZ_CHECK(before.has_value(), "a body that does not read was stripped");
  auto after = parts(*stripped, b);
  FUZZ_CHECK(after.has_value(), "the stripped body does not read:\n%s", stripped->c_str());

  // Points into *before, which must stay unchanged while kept is in use.
  std::vector<const Seen*> kept;
  for (const Seen& p : *before) {
    if (!picture(p.type)) kept.push_back(&p);
  }
  // Comes before the loop, which indexes *after by positions in kept.
  FUZZ_CHECK(after->size() == kept.size(), "%zu parts kept of %zu, %zu expected", after->size(),
             before->size(), kept.size());
  for (size_t i = 0; i < kept.size(); ++i) {
    const Seen& a = (*after)[i];
    FUZZ_CHECK(!picture(a.type), "picture part %zu (%s) was kept", i, a.type.c_str());
    // A part may stay encoded only when its decoded content contains "--" plus the boundary, since
    // written out plainly that text could be read as a delimiter.
    FUZZ_CHECK(!a.decoded || a.content.find("--" + b) != std::string::npos,
               "part %zu is still quoted-printable", i);
    FUZZ_CHECK(a.type == kept[i]->type, "part %zu changed its type", i);
    // Both sides come from content() and not from the raw bytes, so a dropped transfer encoding
    // does not count as a change.
    FUZZ_CHECK(a.content == kept[i]->content, "part %zu changed its content", i);
  }

  // The second pass must return a value as well, even though no picture is left to remove.
  auto twice = agent::stripImages(type, *stripped);
  FUZZ_CHECK(twice.has_value() && *twice == *stripped, "stripping twice changed the body");
  return 0;
}
