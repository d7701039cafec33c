/*
 * Splits an in-memory multipart body into parts at its boundary lines, and appends parts to a
 * string in the same format. NextPart repeats a stored end or error from final_ and otherwise runs
 * next, which reads lines from pos_, tests them with isDelimiterLine and isFinalLine, and has
 * contentEnd find where a part stops. The first delimiter line may switch nl_ and nlDash_, on
 * which the later matching depends. For the writer, SetBoundary comes before the first WritePart
 * and Close comes last.
 */
#include "net/multipart.h"

#include <algorithm>

#include "base/ascii.h"
#include "base/format.h"

namespace edge::net {

namespace {

std::string_view skipLWSP(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return s;
}

// A line for an error text: long lines are cut.
std::string shown(std::string_view line) {
  constexpr size_t kMax = 64;
  if (line.size() <= kMax) return Quote(line);
  return Quote(line.substr(0, kMax)) + "...";
}

const Error ErrEndOfBody{"multipart: NextPart: EOF"};

}  // namespace

bool ValidBoundary(std::string_view b) {
  if (b.empty() || b.size() > 70 || b.back() == ' ') return false;
  for (char c : b) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum && std::string_view("'()+_,-./:=? ").find(c) == std::string_view::npos) return false;
  }
  return true;
}

// nlDash_ is built from dash_, so dash_ must stay declared before it. An empty boundary fills
// final_ here, and NextPart then fails without reading the body.
MultipartReader::MultipartReader(std::string_view body, std::string_view boundary)
    : body_(body), dash_("--" + std::string(boundary)), nlDash_("\r\n" + dash_) {
  if (boundary.empty()) final_ = Fail(Error("multipart: boundary is empty"));
}

Result<std::optional<Part>> MultipartReader::NextPart() {
  if (final_) {
    if (*final_) return std::optional<Part>{};
    return Fail(final_->error());
  }
  auto r = next();
  if (!r || !*r) {
    if (r) {
      final_.emplace(std::optional<Part>{});
    } else {
      final_.emplace(Fail(r.error()));
    }
  }
  return r;
}

bool MultipartReader::isDelimiterLine(std::string_view line) {
  if (!line.starts_with(dash_)) return false;
  // The line still carries its line break: with boundary "b", "--b \r\n" leaves "\r\n" and
  // matches, while "--bc\r\n" leaves "c\r\n" and does not.
  std::string_view rest = skipLWSP(line.substr(dash_.size()));
  // Some senders end their lines in LF alone; the first delimiter line decides.
  if (partsRead_ == 0 && rest == "\n") {
    nl_ = "\n";
    nlDash_ = "\n" + dash_;
  }
  return rest == nl_;
}

bool MultipartReader::isFinalLine(std::string_view line) const {
  if (!line.starts_with(dash_) || !line.substr(dash_.size()).starts_with("--")) return false;
  std::string_view rest = skipLWSP(line.substr(dash_.size() + 2));
  // An empty rest is the closing line as the last bytes of the body, with no line break after it.
  return rest.empty() || rest == nl_;
}

// Whether a delimiter candidate ending at `at` really is one: +1 when it is followed by
// the end of the body, white space, a line break or "--"; -1 when it is not.
int MultipartReader::matchAfter(size_t at) const {
  if (at >= body_.size()) return +1;
  const char c = body_[at];
  if (c == ' ' || c == '\t' || c == '\r' || c == '\n') return +1;
  if (c == '-' && at + 1 < body_.size() && body_[at + 1] == '-') return +1;
  return -1;
}

std::optional<size_t> MultipartReader::contentEnd(size_t from) const {
  // An empty part may be followed by the delimiter at once, without a line break.
  if (body_.substr(from).starts_with(dash_) && matchAfter(from + dash_.size()) > 0) return from;
  // A boundary that merely begins a longer word is content, and the search goes on. With boundary
  // "b" and content "x\r\n--bc\r\n--b" from 0, the match at 1 is followed by "c" and skipped; the
  // one at 7 reaches the end of the body, so 7 is returned.
  for (size_t i = body_.find(nlDash_, from); i != std::string_view::npos;
       i = body_.find(nlDash_, i + 1)) {
    if (matchAfter(i + nlDash_.size()) > 0) return i;
  }
  return std::nullopt;
}

Result<std::optional<Part>> MultipartReader::next() {
  bool expectNewPart = false;
  for (;;) {
    if (pos_ >= body_.size()) return Fail(ErrEndOfBody);
    const size_t eol = body_.find('\n', pos_);
    const bool eof = eol == std::string_view::npos;
    std::string_view line = body_.substr(pos_, eof ? std::string_view::npos : eol + 1 - pos_);
    pos_ = eof ? body_.size() : eol + 1;
    if (eof) {
      if (isFinalLine(line)) return std::optional<Part>{};
      return Fail(ErrEndOfBody);
    }
    if (isDelimiterLine(line)) {
      ++partsRead_;
      size_t consumed = 0;
      auto header = ReadMIMEHeader(body_.substr(pos_), consumed);
      if (!header) return Fail(Errorf("multipart: NextPart: %w", header.error()));
      const size_t start = pos_ + consumed;
      std::optional<size_t> end = contentEnd(start);
      if (!end) return Fail(Error("multipart: NextPart: unexpected EOF"));
      Part p;
      p.header = std::move(*header);
      p.raw = body_.substr(start, *end - start);
      // Stops before the line break that belongs to the next delimiter, so the next call reads
      // that break as an empty line and then expects a delimiter. After an empty part with no such
      // break, pos_ is already on the delimiter.
      pos_ = *end;
      if (EqualFold(p.header.Get("Content-Transfer-Encoding"), "quoted-printable")) {
        if (auto d = DecodeQuotedPrintable(p.raw)) {
          p.decoded = std::move(*d);
          p.header.Del("Content-Transfer-Encoding");
        }
      }
      return std::optional<Part>(std::move(p));
    }
    if (isFinalLine(line)) return std::optional<Part>{};
    if (expectNewPart) {
      return Fail(Errorf("multipart: expecting a new Part; got line %s", shown(line)));
    }
    if (partsRead_ == 0) continue;  // the preamble
    if (line == nl_) {
      // The line break between a part's content and the delimiter that follows it.
      expectNewPart = true;
      continue;
    }
    return Fail(Errorf("multipart: unexpected line in Next(): %s", shown(line)));
  }
}

Result<void> MultipartWriter::SetBoundary(std::string_view boundary) {
  if (!first_) return Fail(Error("mime: SetBoundary called after write"));
  if (!ValidBoundary(boundary)) return Fail(Error("mime: invalid boundary character"));
  boundary_ = std::string(boundary);
  return {};
}

void MultipartWriter::WritePart(const MIMEHeader& header, std::string_view content) {
  std::vector<const MIMEHeader::Field*> fields;
  for (const auto& f : header.fields()) fields.push_back(&f);
  std::stable_sort(fields.begin(), fields.end(),
                   [](const auto* a, const auto* b) { return a->first < b->first; });
  // The 8 bytes are "\r\n--" before the boundary, "\r\n" after it and the empty line's "\r\n";
  // each field adds 4 for ": " and "\r\n". The first part needs 2 fewer.
  size_t size = boundary_.size() + content.size() + 8;
  for (const auto* f : fields) size += f->first.size() + f->second.size() + 4;
  out_.reserve(out_.size() + size);
  // The line break is written with the following delimiter, not after the content, so content
  // keeps its exact bytes when read back.
  out_.append(first_ ? "--" : "\r\n--").append(boundary_).append("\r\n");
  for (const auto* f : fields) out_.append(f->first).append(": ").append(f->second).append("\r\n");
  out_.append("\r\n").append(content);
  first_ = false;
}

void MultipartWriter::Close() { out_.append("\r\n--").append(boundary_).append("--\r\n"); }

}  // namespace edge::net
