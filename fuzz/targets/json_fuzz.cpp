// The JSON reader: the generic parser, and Unmarshal into records of every kind of field
// (strings, signed and unsigned integers, booleans, base64 bytes, header maps, lists,
// optional records). What reads must write, and what it writes must read back to the
// same text, compact and indented alike.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.h"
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
  return 0;
}
