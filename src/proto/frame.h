// Frames of the channel: one compact JSON object {"type":...,"data":...} per WebSocket
// text message. Encode builds a frame from a record; Decode takes one apart and ReadData
// reads its data into the record that belongs to its type.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "proto/messages.h"

namespace edge::proto {

// "edgeproto: missing frame type": Decode of a frame whose type is missing or empty.
extern const Error ErrMissingFrameType;

namespace detail {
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
