// Frames of the channel: one compact JSON object {"type":...,"data":...} per WebSocket
// text message. Encode builds a frame from a record; Decode takes one apart and ReadData
// reads its data into the record that belongs to its type.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/error.h"
#include "base/json.h"
#include "proto/messages.h"

namespace edge::proto {

// "edgeproto: missing frame type": Decode of a frame whose type is missing or empty.
extern const Error ErrMissingFrameType;

namespace detail {
// A close upper estimate of the JSON size of v (escapes aside), so that a frame carrying
// megabytes of base64 is written into one allocation.
template <class T>
size_t EstimateSize(const T& v) {
  if constexpr (std::is_arithmetic_v<T> || std::is_enum_v<T>) {
    return 24;
  } else if constexpr (std::is_same_v<T, Bytes>) {
    return (v.size() + 2) / 3 * 4 + 2;
  } else if constexpr (std::is_same_v<T, std::string>) {
    return v.size() + 2;
  } else if constexpr (std::is_same_v<T, json::RawJSON>) {
    return v.text.size() + 4;
  } else if constexpr (Record<T>) {
    size_t n = 2;
    ForEachField<T>([&](const auto& f) { n += f.key.size() + 4 + EstimateSize(v.*(f.member)); });
    return n;
  } else if constexpr (requires { v.has_value(); }) {
    return v ? EstimateSize(*v) : 4;
  } else if constexpr (requires { typename T::mapped_type; }) {
    size_t n = 2;
    for (const auto& [k, val] : v) n += k.size() + 4 + EstimateSize(val);
    return n;
  } else {
    size_t n = 2;
    for (const auto& e : v) n += 1 + EstimateSize(e);
    return n;
  }
}

// Writes `{"type":<type>,"data":` so that the record can follow without a second pass.
void beginFrame(json::Writer& w, std::string_view type);
// Parsed data of env (from Decode's cache or by parsing Data.text), or the reading error.
Result<const boost::json::value*> frameData(const Envelope& env, boost::json::value& scratch);
}  // namespace detail

// Builds one frame, {"type":type,"data":<record>}. Fails, with no frame, when the record
// cannot be serialised.
template <class T>
Result<std::string> Encode(std::string_view type, const T& record) {
  json::Writer w(false);
  w.out().reserve(detail::EstimateSize(record) + type.size() + 32);
  detail::beginFrame(w, type);
  if (auto r = json::WriteValue(w, record); !r) return Fail(r.error());
  w.EndObject();
  return w.Take();
}

// Takes one frame apart. Fails with the parser's error when the bytes are not JSON or not
// an envelope, and with ErrMissingFrameType when the type is missing or empty. A frame
// without data decodes (Data empty); reading its record then fails.
Result<Envelope> Decode(std::string_view bytes);

// Reads env.Data into `record`, which should start out default-constructed: names are
// matched ignoring case, unknown members are ignored, null leaves every field empty.
// Fails when the frame carried no data, or when a value does not fit its field.
template <class T>
Result<void> ReadData(const Envelope& env, T& record) {
  boost::json::value scratch;
  auto v = detail::frameData(env, scratch);
  if (!v) return Fail(v.error());
  return json::ReadValue(**v, record, "");
}

// ReadData into a fresh record.
template <class T>
Result<T> ReadData(const Envelope& env) {
  T record{};
  if (auto r = ReadData(env, record); !r) return Fail(r.error());
  return record;
}

}  // namespace edge::proto
