// A read-only look into multipart bodies (RFC 2046) for the development tools: which
// parts an event carries, and whether a part looks like a JPEG picture. Views point into
// the body given.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace edge::devtools {

struct PartView {
  std::string content_type;  // the part's Content-Type, "" when it has none
  std::string_view content;
};

// The parts of `body` when `content_type` is multipart/* with a boundary and the body
// follows it up to the closing delimiter; nullopt otherwise.
std::optional<std::vector<PartView>> SplitMultipart(std::string_view content_type,
                                                    std::string_view body);

// The boundary parameter of a Content-Type (quotes removed), or "".
std::string BoundaryOf(std::string_view content_type);

// A Content-Type of a picture part: image/* or exactly application/octet-stream.
bool IsPicture(std::string_view content_type);

// Starts with the JPEG start-of-image marker and ends with its end-of-image marker.
bool LooksLikeJpeg(std::string_view bytes);

}  // namespace edge::devtools
