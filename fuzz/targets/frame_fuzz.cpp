// The channel's frame decoder and the reader of every record a frame can carry. Bytes
// that decode and read must encode again, and that encoding must read back to the same
// encoding (a record survives a round trip through the wire form). Requests that read are
// also put through the admission rules and the header filter.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "proto/frame.h"
#include "proto/messages.h"
#include "proto/rules.h"

namespace {

using namespace edge;

template <class T>
void roundTrip(const proto::Envelope& env) {
  auto rec = proto::ReadData<T>(env);
  if (!rec) return;
  auto once = proto::Encode(env.Type, *rec);
  FUZZ_CHECK(once.has_value(), "encode of a record that read failed: %s",
             once.error().message().c_str());
  auto again = proto::Decode(*once);
  FUZZ_CHECK(again.has_value(), "decode of an encoded frame failed: %s",
             again.error().message().c_str());
  auto rec2 = proto::ReadData<T>(*again);
  FUZZ_CHECK(rec2.has_value(), "read of an encoded frame failed: %s",
             rec2.error().message().c_str());
  auto twice = proto::Encode(env.Type, *rec2);
  FUZZ_CHECK(twice.has_value() && *twice == *once, "round trip changed the frame:\n%s\n%s",
             once->c_str(), twice ? twice->c_str() : "");
  if constexpr (std::is_same_v<T, proto::HTTPRequest>) {
    (void)proto::AllowedMethod(rec->Method);
    (void)proto::AllowedPath(rec->Path);
    (void)proto::CheckRequestTarget(rec->Path, rec->RawQuery);
    auto clean = proto::SanitizeHeader(rec->Header);
    (void)proto::CheckHeader(clean);
    for (const auto& [k, v] : clean) {
      FUZZ_CHECK(proto::CanonicalHeaderKey(k) == k || !proto::ValidHeaderName(k),
                 "filtered header %s is not canonical", k.c_str());
    }
  }
}

// The decoder reads plain frames in one pass of its own and leaves everything else to
// the JSON parser; both ways must give the same answer. The parser's way is the record
// reader applied to the whole frame.
void sameAsParser(std::string_view bytes, const Result<proto::Envelope>& fast) {
  proto::Envelope slow;
  auto v = json::Parse(bytes);
  bool ok = v.has_value() && json::ReadValue(*v, slow, "").has_value() && !slow.Type.empty();
  FUZZ_CHECK(ok == fast.has_value(), "the decoder %s what the parser %s",
             fast ? "accepts" : "refuses", ok ? "accepts" : "refuses");
  if (!ok) return;
  FUZZ_CHECK(slow.Type == fast->Type, "types differ: %s / %s", slow.Type.c_str(),
             fast->Type.c_str());
  const std::string data = fast->parsed ? json::detail::Serialize(*fast->parsed) : fast->Data.text;
  FUZZ_CHECK(slow.Data.text == data, "data differs:\n%s\n%s", slow.Data.text.c_str(), data.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto env = proto::Decode(bytes);
  sameAsParser(bytes, env);
  if (!env) return 0;
  FUZZ_CHECK(!env->Type.empty(), "decoded a frame without a type");
  // Every reader, whatever the type says: the type is outside input too.
  roundTrip<proto::Welcome>(*env);
  roundTrip<proto::Hello>(*env);
  roundTrip<proto::Heartbeat>(*env);
  roundTrip<proto::HeartbeatAck>(*env);
  roundTrip<proto::Close>(*env);
  roundTrip<proto::Config>(*env);
  roundTrip<proto::ConfigAck>(*env);
  roundTrip<proto::RotateCredential>(*env);
  roundTrip<proto::RotateAck>(*env);
  roundTrip<proto::HTTPRequest>(*env);
  roundTrip<proto::HTTPResponse>(*env);
  roundTrip<proto::Event>(*env);
  roundTrip<proto::EventAck>(*env);
  return 0;
}
