// A formatter for the Go verbs the system's texts are written with:
//   %s %d %v %q %x %+v %w  (and %% for a percent sign)
// so every message is written in the code exactly as it is quoted for people.
//   %v of a Duration prints like 1.5s, 2m3s, -350ms; %q quotes like Go's strconv.Quote;
//   %+v of a record prints {DeviceID:7 IP:10.0.0.5 Port:0}; %w prints an Error's text
//   and (in Errorf) keeps it as the cause.
// A verb with a missing argument prints %!v(MISSING); extra arguments are appended as
// %!(EXTRA ...), as Go does.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"
#include "base/record.h"

namespace edge {

using Duration = std::chrono::nanoseconds;

// Go's Duration.String(): "1.5s", "2m3s", "350ms", "0s", "-1h0m0s".
std::string DurationString(Duration d);
// Go's strconv.Quote.
std::string Quote(std::string_view s);
// Go's strconv.IsPrint: letters, marks, numbers, punctuation, symbols and ASCII space.
bool IsPrint(char32_t r);

class FmtArg;
namespace fmt_detail {
// Appends the text of one argument for verb ('v', 's', 'd', 'q', 'x') to out.
void Append(std::string& out, const FmtArg& a, char verb, bool plus);
}  // namespace fmt_detail

// One formatting argument, type-erased. Holds a reference: it lives only for the call.
class FmtArg {
 public:
  enum class Kind { kString, kInt, kUint, kBool, kFloat, kDuration, kError, kCustom };
  using CustomFn = void (*)(std::string& out, const void* p, char verb, bool plus);

  FmtArg(const std::string& s) : kind_(Kind::kString), s_(s) {}
  FmtArg(std::string_view s) : kind_(Kind::kString), s_(s) {}
  // A null C string prints as "<nil>" (a string_view of nullptr is undefined).
  FmtArg(const char* s) : kind_(Kind::kString), s_(s ? s : "<nil>") {}
  FmtArg(char* s) : kind_(Kind::kString), s_(s ? s : "<nil>") {}
  FmtArg(bool b) : kind_(Kind::kBool), u_(b) {}
  FmtArg(double f) : kind_(Kind::kFloat), f_(f) {}
  FmtArg(const Error& e) : kind_(Kind::kError), e_(&e) {}
  template <class Rep, class Period>
  FmtArg(std::chrono::duration<Rep, Period> d)
      : kind_(Kind::kDuration), i_(std::chrono::duration_cast<Duration>(d).count()) {}
  template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>) FmtArg(T v) {
    if constexpr (std::is_signed_v<T>) {
      kind_ = Kind::kInt;
      i_ = v;
    } else {
      kind_ = Kind::kUint;
      u_ = v;
    }
  }
  // Records (with a field list), vectors, maps, optionals and enums.
  template <class T>
  requires(Record<T> || requires(const T& t) { t.begin(); } || std::is_enum_v<T>) FmtArg(const T& v)
      : kind_(Kind::kCustom), p_(&v), fn_(&CustomOf<T>) {}
  template <class T>
  FmtArg(const std::optional<T>& v) : kind_(Kind::kCustom), p_(&v), fn_(&OptionalOf<T>) {}

  Kind kind() const { return kind_; }
  std::string_view str() const { return s_; }
  int64_t i() const { return i_; }
  uint64_t u() const { return u_; }
  double f() const { return f_; }
  const Error& err() const { return *e_; }
  void custom(std::string& out, char verb, bool plus) const { fn_(out, p_, verb, plus); }

 private:
  template <class T>
  static void CustomOf(std::string& out, const void* p, char verb, bool plus);
  template <class T>
  static void OptionalOf(std::string& out, const void* p, char verb, bool plus) {
    const auto& o = *static_cast<const std::optional<T>*>(p);
    if (!o) {
      out += "<nil>";
      return;
    }
    out += '&';
    fmt_detail::Append(out, FmtArg(*o), verb, plus);
  }

  Kind kind_ = Kind::kString;
  std::string_view s_;
  int64_t i_ = 0;
  uint64_t u_ = 0;
  double f_ = 0;
  const Error* e_ = nullptr;
  const void* p_ = nullptr;
  CustomFn fn_ = nullptr;
};

template <class T>
void FmtArg::CustomOf(std::string& out, const void* p, char verb, bool plus) {
  const T& v = *static_cast<const T*>(p);
  if constexpr (std::is_enum_v<T>) {
    fmt_detail::Append(out, FmtArg(static_cast<std::underlying_type_t<T>>(v)), verb, plus);
  } else if constexpr (std::is_base_of_v<std::string, T>) {
    // Byte strings (edge::Bytes) print as text, like a string.
    fmt_detail::Append(out, FmtArg(static_cast<const std::string&>(v)), verb, plus);
  } else if constexpr (Record<T>) {
    out += '{';
    bool first = true;
    ForEachField<T>([&](const auto& f) {
      if (!first) out += ' ';
      first = false;
      if (plus) {
        out += f.name;
        out += ':';
      }
      fmt_detail::Append(out, FmtArg(v.*(f.member)), verb, plus);
    });
    out += '}';
  } else if constexpr (requires { typename T::mapped_type; }) {
    out += "map[";
    bool first = true;
    for (const auto& [k, val] : v) {
      if (!first) out += ' ';
      first = false;
      fmt_detail::Append(out, FmtArg(k), verb, plus);
      out += ':';
      fmt_detail::Append(out, FmtArg(val), verb, plus);
    }
    out += ']';
  } else {
    out += '[';
    bool first = true;
    for (const auto& e : v) {
      if (!first) out += ' ';
      first = false;
      fmt_detail::Append(out, FmtArg(e), verb, plus);
    }
    out += ']';
  }
}

// Formats fmt with args. %w behaves like %v.
std::string Format(std::string_view fmt, std::span<const FmtArg> args);
// Formats like Format; the Error argument of the first %w becomes the cause.
Error FormatError(std::string_view fmt, std::span<const FmtArg> args);

template <class... A>
std::string Sprintf(std::string_view fmt, const A&... args) {
  const std::array<FmtArg, sizeof...(A)> a{FmtArg(args)...};
  return Format(fmt, a);
}

// Errorf("解析配置 %s: %w", path, err): a new error whose cause is err.
template <class... A>
Error Errorf(std::string_view fmt, const A&... args) {
  const std::array<FmtArg, sizeof...(A)> a{FmtArg(args)...};
  return FormatError(fmt, a);
}

}  // namespace edge
