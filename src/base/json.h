// The JSON codec shared by the channel, the state database, config.json and status.json.
//
// Writer: members in field order; optional members left out when empty (empty string,
// zero number, false, nullopt, empty list or map); Bytes as standard base64 with padding;
// maps with their keys in sorted (byte) order; "<", ">", "&" as \u003c \u003e \u0026,
// U+2028/U+2029 escaped, invalid UTF-8 as U+FFFD. Compact, or indented by two spaces.
//
// Reader (Boost.JSON underneath): member names matched to fields without regard to
// letter case (an exact match wins), unknown members ignored, null or missing leaves the
// field as it was (a list, map or optional read from null becomes empty). A value of the
// wrong kind, or a number that does not fit its field (a fraction, out of range,
// negative for an unsigned field), fails the whole read. Bytes must be standard base64
// with padding.
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"
#include "base/record.h"

namespace edge {

// A byte string: written as base64 in JSON, printed as text by the formatter's %s.
struct Bytes : std::string {
  using std::string::string;
  Bytes() = default;
  Bytes(std::string s) : std::string(std::move(s)) {}
};

namespace json {

// HTTP header names mapped to lists of values.
using Header = std::map<std::string, std::vector<std::string>>;

// A JSON value kept as its text (an envelope's "data"). Empty text means absent; written
// out compacted (and with the writer's escaping), read as the member's text.
struct RawJSON {
  std::string text;
  bool empty() const { return text.empty(); }
};

// ---- writer -------------------------------------------------------------------------

class Writer {
 public:
  explicit Writer(bool indent = false) : indent_(indent) {}

  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  void Key(std::string_view k);
  void String(std::string_view s);
  void Base64(std::string_view bytes);
  void Int(int64_t v);
  void Uint(uint64_t v);
  void Bool(bool v);
  void Double(double v);
  void Null();
  // A value written as the text given (a number's exact text taken from JSON input).
  void Literal(std::string_view text);
  // A complete JSON text, re-emitted compacted (indented when the writer indents).
  // Returns false when it is not valid JSON.
  bool Raw(std::string_view json_text);

  std::string& out() { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void BeforeValue();
  void Newline();
  bool indent_;
  std::string out_;
  // One entry per open container: true once it holds an element.
  std::vector<bool> stack_;
  bool after_key_ = false;
};

template <class T>
bool IsEmpty(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == 0;
  } else if constexpr (requires { v.empty(); }) {
    return v.empty();
  } else if constexpr (requires { v.has_value(); }) {
    return !v.has_value();
  } else {
    return false;  // records are never empty
  }
}

template <class T>
Result<void> WriteValue(Writer& w, const T& v);

template <class T>
Result<void> WriteValue(Writer& w, const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    w.Bool(v);
  } else if constexpr (std::is_enum_v<T>) {
    return WriteValue(w, static_cast<std::underlying_type_t<T>>(v));
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    w.Int(v);
  } else if constexpr (std::is_integral_v<T>) {
    w.Uint(v);
  } else if constexpr (std::is_floating_point_v<T>) {
    w.Double(v);
  } else if constexpr (std::is_same_v<T, Bytes>) {
    w.Base64(v);
  } else if constexpr (std::is_same_v<T, std::string>) {
    w.String(v);
  } else if constexpr (std::is_same_v<T, RawJSON>) {
    if (v.text.empty()) {
      w.Null();
    } else if (!w.Raw(v.text)) {
      return Fail(Error("json: error calling MarshalJSON for type RawJSON: invalid JSON"));
    }
  } else if constexpr (Record<T>) {
    w.BeginObject();
    Result<void> r;
    ForEachField<T>([&](const auto& f) {
      const auto& m = v.*(f.member);
      if (!r || (f.omitempty && IsEmpty(m))) return;
      w.Key(f.key);
      r = WriteValue(w, m);
    });
    if (!r) return r;
    w.EndObject();
  } else if constexpr (requires { v.has_value(); }) {
    if (!v) {
      w.Null();
    } else {
      return WriteValue(w, *v);
    }
  } else if constexpr (requires { typename T::mapped_type; }) {
    w.BeginObject();
    for (const auto& [k, val] : v) {
      w.Key(k);
      if (auto r = WriteValue(w, val); !r) return r;
    }
    w.EndObject();
  } else {
    w.BeginArray();
    for (const auto& e : v) {
      if (auto r = WriteValue(w, e); !r) return r;
    }
    w.EndArray();
  }
  return {};
}

// Compact JSON of v.
template <class T>
Result<std::string> Marshal(const T& v) {
  Writer w(false);
  if (auto r = WriteValue(w, v); !r) return Fail(r.error());
  return w.Take();
}

// JSON of v indented by two spaces per level, no prefix, no trailing newline.
template <class T>
Result<std::string> MarshalIndent(const T& v) {
  Writer w(true);
  if (auto r = WriteValue(w, v); !r) return Fail(r.error());
  return w.Take();
}

// ---- reader -------------------------------------------------------------------------

namespace detail {
// "json: cannot unmarshal <kind of v> into field <where> of type <type>"
Error TypeError(const boost::json::value& v, std::string_view where, std::string_view type);
Result<int64_t> ToInt(const boost::json::value& v, std::string_view where, int64_t lo, int64_t hi,
                      std::string_view type);
Result<uint64_t> ToUint(const boost::json::value& v, std::string_view where, uint64_t hi,
                        std::string_view type);
Result<double> ToDouble(const boost::json::value& v, std::string_view where);
Result<void> ToBytes(const boost::json::value& v, std::string_view where, Bytes& out);
// Compact text of v.
std::string Serialize(const boost::json::value& v);
// ASCII case-insensitive equality (the member-name fallback match).
bool EqualFold(std::string_view a, std::string_view b);
}  // namespace detail

template <class T>
Result<void> ReadValue(const boost::json::value& v, T& out, std::string_view where);

template <class T>
Result<void> ReadValue(const boost::json::value& v, T& out, std::string_view where) {
  using detail::TypeError;
  if constexpr (std::is_same_v<T, RawJSON>) {
    out.text = detail::Serialize(v);
    return {};
  } else {
    if (v.is_null()) {
      if constexpr (requires { out.clear(); } && !std::is_same_v<T, std::string> &&
                    !std::is_same_v<T, Bytes>) {
        out.clear();
      } else if constexpr (requires { out.reset(); }) {
        out.reset();
      }
      return {};
    }
    if constexpr (std::is_same_v<T, bool>) {
      if (!v.is_bool()) return Fail(TypeError(v, where, "bool"));
      out = v.get_bool();
    } else if constexpr (std::is_enum_v<T>) {
      std::underlying_type_t<T> u{};
      if (auto r = ReadValue(v, u, where); !r) return r;
      out = static_cast<T>(u);
    } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
      auto r = detail::ToInt(v, where, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(),
                             sizeof(T) == 8 ? "int64" : "int");
      if (!r) return Fail(r.error());
      out = static_cast<T>(*r);
    } else if constexpr (std::is_integral_v<T>) {
      auto r = detail::ToUint(v, where, std::numeric_limits<T>::max(),
                              sizeof(T) == 8 ? "uint64" : "uint");
      if (!r) return Fail(r.error());
      out = static_cast<T>(*r);
    } else if constexpr (std::is_floating_point_v<T>) {
      auto r = detail::ToDouble(v, where);
      if (!r) return Fail(r.error());
      out = static_cast<T>(*r);
    } else if constexpr (std::is_same_v<T, Bytes>) {
      return detail::ToBytes(v, where, out);
    } else if constexpr (std::is_same_v<T, std::string>) {
      if (!v.is_string()) return Fail(TypeError(v, where, "string"));
      out.assign(v.get_string().data(), v.get_string().size());
    } else if constexpr (Record<T>) {
      if (!v.is_object()) return Fail(TypeError(v, where, "object"));
      Result<void> r;
      for (const auto& kv : v.get_object()) {
        const std::string_view name(kv.key().data(), kv.key().size());
        bool matched = false;
        // An exact match wins over a case-insensitive one.
        ForEachField<T>([&](const auto& f) {
          if (!matched && r && f.key == name) {
            matched = true;
            r = ReadValue(kv.value(), out.*(f.member), f.key);
          }
        });
        ForEachField<T>([&](const auto& f) {
          if (!matched && r && detail::EqualFold(f.key, name)) {
            matched = true;
            r = ReadValue(kv.value(), out.*(f.member), f.key);
          }
        });
        if (!r) return r;
      }
    } else if constexpr (requires { out.has_value(); }) {
      if (!out) out.emplace();
      return ReadValue(v, *out, where);
    } else if constexpr (requires { typename T::mapped_type; }) {
      if (!v.is_object()) return Fail(TypeError(v, where, "map"));
      out.clear();
      for (const auto& kv : v.get_object()) {
        typename T::mapped_type val{};
        if (auto r = ReadValue(kv.value(), val, where); !r) return r;
        out.insert_or_assign(std::string(kv.key()), std::move(val));
      }
    } else {
      if (!v.is_array()) return Fail(TypeError(v, where, "array"));
      out.clear();
      for (const auto& e : v.get_array()) {
        typename T::value_type val{};
        if (auto r = ReadValue(e, val, where); !r) return r;
        out.push_back(std::move(val));
      }
    }
    return {};
  }
}

// Parses text as one JSON value (nothing but white space after it).
Result<boost::json::value> Parse(std::string_view text);

// Decodes text onto `out` (fields not present keep their values).
template <class T>
Result<void> Unmarshal(std::string_view text, T& out) {
  auto v = Parse(text);
  if (!v) return Fail(v.error());
  return ReadValue(*v, out, "");
}

}  // namespace json
}  // namespace edge
