// Multipart bodies: a reader that takes an in-memory multipart body apart into its parts
// (headers and content), and a writer that builds one in the standard form. The reader
// accepts what real senders produce (LF-only line ends when the first delimiter line
// uses them, white space after a delimiter) and fails on anything that does not follow
// the boundary, so a caller never works on a misread body.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "net/mime.h"

namespace edge::net {

// True for a boundary a writer may use: 1 to 70 characters of letters, digits and
// '()+_,-./:=? and space, not ending in a space.
bool ValidBoundary(std::string_view boundary);

// One part of a multipart body.
struct Part {
  MIMEHeader header;
  // The content as sent; it points into the body given to the reader.
  std::string_view raw;
  // Set when the part was sent quoted-printable: the decoded content (the header then
  // has no Content-Transfer-Encoding any more). Content that does not decode as
  // quoted-printable is left as sent, with its header.
  std::optional<std::string> decoded;

  std::string_view content() const { return decoded ? std::string_view(*decoded) : raw; }
};

class MultipartReader {
 public:
  // `body` must outlive the reader and the parts it returns.
  MultipartReader(std::string_view body, std::string_view boundary);

  // The next part; nothing after the closing delimiter; an error when the body does
  // not follow its boundary (no delimiter line, a line where a delimiter belongs, a
  // malformed part header, a part that never ends). After an error or the end, every
  // further call gives the same answer.
  Result<std::optional<Part>> NextPart();

 private:
  Result<std::optional<Part>> next();
  bool isDelimiterLine(std::string_view line);
  bool isFinalLine(std::string_view line) const;
  // Where the content starting at `from` ends (the position of the line break before
  // the next delimiter), or nothing.
  std::optional<size_t> contentEnd(size_t from) const;
  int matchAfter(size_t at) const;

  std::string_view body_;
  std::string dash_;    // "--" boundary
  std::string nlDash_;  // line break, "--", boundary
  std::string nl_{"\r\n"};
  size_t pos_ = 0;
  size_t partsRead_ = 0;
  std::optional<Result<std::optional<Part>>> final_;
};

class MultipartWriter {
 public:
  // Appends to out.
  explicit MultipartWriter(std::string& out) : out_(out) {}

  // Fails when the boundary is not valid (ValidBoundary); call before the first part.
  Result<void> SetBoundary(std::string_view boundary);
  const std::string& boundary() const { return boundary_; }
  // One part: its delimiter, its header fields sorted by name (one line per value, the
  // values of one name in their order), an empty line and the content.
  void WritePart(const MIMEHeader& header, std::string_view content);
  // The closing delimiter; the body then ends with CRLF "--" boundary "--" CRLF.
  void Close();

 private:
  std::string& out_;
  std::string boundary_;
  bool first_ = true;
};

}  // namespace edge::net
