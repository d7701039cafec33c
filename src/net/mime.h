// Media types and MIME headers: parsing a Content-Type value (type/subtype with its
// parameters), the header block of a MIME entity with canonical field names, and
// quoted-printable decoding. Used by the multipart reader and by the event intake.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/header_name.h"

namespace edge::net {

// A parsed media type: "type/subtype" in lower case and its parameters, names in lower
// case, values as sent (quoted strings unquoted).
struct MediaType {
  std::string type;
  std::map<std::string, std::string> params;

  // The value of a parameter (name in lower case), or nothing.
  std::optional<std::string> Param(std::string_view name) const;
};

// Parses a Content-Type value: type "/" subtype followed by any number of
// `; attribute=value` parameters, where a value is a token or a quoted string. White
// space is allowed around every element; a trailing ';' is accepted. Fails on anything
// else, including a repeated parameter name.
Result<MediaType> ParseMediaType(std::string_view value);

// The canonical form of a header field name (base/header_name.h).
using edge::CanonicalHeaderKey;

// True when c may appear in a token (printable ASCII other than space and the special
// characters ()<>@,;:\"/[]?=).
bool IsTokenChar(char c);

// The header block of one MIME entity: fields in arrival order, names in canonical form.
class MIMEHeader {
 public:
  using Field = std::pair<std::string, std::string>;

  void Add(std::string_view name, std::string value);
  // The first value of the field (any letter case of the name), or "".
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Removes every value of the field.
  void Del(std::string_view name);
  const std::vector<Field>& fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }

 private:
  std::vector<Field> fields_;
};

// Reads a header block from the start of `in`: "Name: value" lines (continuation lines,
// beginning with a space or tab, are joined to the previous value with one space),
// ended by an empty line. Lines end in CRLF or LF. Sets `consumed` to the bytes taken,
// the empty line included. Fails on a line without a colon, a name that is not a token,
// a continuation with nothing to continue, or input that ends before the empty line.
Result<MIMEHeader> ReadMIMEHeader(std::string_view in, size_t& consumed);

// Decodes quoted-printable text: "=XX" (either letter case) is the byte XX; "=" at the
// end of a line (trailing white space allowed) is a soft line break and is removed;
// white space at the end of a line is dropped; every other byte is kept, line breaks
// included. A lone "=" at the very end is ignored. Fails on any other use of "=".
Result<std::string> DecodeQuotedPrintable(std::string_view in);

}  // namespace edge::net
