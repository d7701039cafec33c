// The JSON reader: the generic parser, and Unmarshal into records of every kind of field
// (strings, signed and unsigned integers, booleans, base64 bytes, header maps, lists,
// optional records). What reads must write, and what it writes must read back to the
// same text, compact and indented alike.
#include <fuzzer/FuzzedDataProvider.h>

#include <boost/json/parse.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/utf8.h"
#include "check.h"
#include "proto/messages.h"
#include "store/records.h"

namespace {

using namespace edge;

template <class T>
void roundTrip(std::string_view text) {
  T rec{};
  if (!json::Unmarshal(text, rec)) return;
  auto once = json::Marshal(rec);
  FUZZ_CHECK(once.has_value(), "marshal of a record that read failed: %s",
             once.error().message().c_str());
  T rec2{};
  auto r = json::Unmarshal(*once, rec2);
  FUZZ_CHECK(r.has_value(), "unmarshal of marshalled text failed: %s\n%s",
             r.error().message().c_str(), once->c_str());
  auto twice = json::Marshal(rec2);
  FUZZ_CHECK(twice.has_value() && *twice == *once, "round trip changed the text:\n%s\n%s",
             once->c_str(), twice ? twice->c_str() : "");
  auto indented = json::MarshalIndent(rec);
  FUZZ_CHECK(indented.has_value(), "indented marshal failed");
  T rec3{};
  FUZZ_CHECK(json::Unmarshal(*indented, rec3).has_value(), "indented text does not read");
  auto third = json::Marshal(rec3);
  FUZZ_CHECK(third.has_value() && *third == *once, "indented round trip changed the text");
}

// The writer on arbitrary bytes: a record whose strings, header names and values are
// any bytes must encode as strict JSON (valid UTF-8, nothing unescaped that JSON
// forbids), and read back to the same bytes where they were valid UTF-8.
void writeArbitrary(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  proto::HTTPResponse r;
  r.RequestID = in.ConsumeRandomLengthString(64);
  r.SessionID = in.ConsumeRandomLengthString(64);
  r.Status = in.ConsumeIntegral<int64_t>();
  for (int i = in.ConsumeIntegralInRange(0, 4); i > 0; --i) {
    std::string k = in.ConsumeRandomLengthString(32);
    r.Header[k].push_back(in.ConsumeRandomLengthString(64));
  }
  r.ErrorMessage = in.ConsumeRandomLengthString(128);
  r.Body = Bytes(in.ConsumeRemainingBytesAsString());

  for (bool indent : {false, true}) {
    auto text = indent ? json::MarshalIndent(r) : json::Marshal(r);
    FUZZ_CHECK(text.has_value(), "marshal failed: %s", text.error().message().c_str());
    FUZZ_CHECK(utf8::Valid(*text), "the writer wrote invalid UTF-8");
    boost::json::parse_options strict;
    strict.allow_invalid_utf8 = false;
    boost::system::error_code ec;
    (void)boost::json::parse(*text, ec, {}, strict);
    FUZZ_CHECK(!ec, "the writer wrote what a strict parser refuses (%s):\n%s", ec.message().c_str(),
               text->c_str());
    proto::HTTPResponse back;
    auto read = json::Unmarshal(*text, back);
    FUZZ_CHECK(read.has_value(), "written text does not read: %s", read.error().message().c_str());
    FUZZ_CHECK(back.Body == r.Body, "bytes changed in a round trip");
    FUZZ_CHECK(back.Status == r.Status, "a number changed in a round trip");
    auto same = [](const std::string& a, const std::string& b) {
      return !utf8::Valid(a) || a == b;
    };
    FUZZ_CHECK(same(r.RequestID, back.RequestID) && same(r.SessionID, back.SessionID) &&
                   same(r.ErrorMessage, back.ErrorMessage),
               "a valid UTF-8 string changed in a round trip");
    FUZZ_CHECK(back.Header.size() <= r.Header.size(), "headers appeared in a round trip");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto v = json::Parse(text); v) (void)json::detail::Serialize(*v);
  roundTrip<proto::HTTPRequest>(text);
  roundTrip<proto::HTTPResponse>(text);
  roundTrip<proto::Heartbeat>(text);
  roundTrip<proto::Config>(text);
  roundTrip<proto::Event>(text);
  roundTrip<store::storedEvent>(text);
  roundTrip<store::ExecRecord>(text);
  roundTrip<store::Credentials>(text);
  writeArbitrary(data, size);
  return 0;
}
