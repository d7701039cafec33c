// Field lists for records. One declaration per record names each member's JSON key,
// its field name and whether it is left out when empty; the JSON codec and the "%+v"
// formatter both walk it.
//
//   struct DeviceMapping {
//     uint64_t DeviceID = 0;
//     std::string IP;
//     int64_t Port = 0;
//     EDGE_RECORD(DeviceMapping, EDGE_FIELD("device_id", DeviceID), EDGE_FIELD("ip", IP),
//                 EDGE_FIELD("port", Port))
//   };
#pragma once

#include <string_view>
#include <tuple>
#include <type_traits>

namespace edge {

template <class C, class T>
struct Field {
  std::string_view key;   // JSON member name
  std::string_view name;  // field name, as "%+v" prints it
  T C::*member;
  bool omitempty;  // left out of the JSON when empty
};
// Spelled out for compilers without class template argument deduction for aggregates
// (clang before 17, which builds the fuzz targets).
template <class C, class T>
Field(std::string_view, std::string_view, T C::*, bool) -> Field<C, T>;

template <class T>
concept Record = requires {
  T::fields();
};

// Calls f(field) for every field of record type T, in declaration order.
template <Record T, class F>
constexpr void ForEachField(F&& f) {
  std::apply([&](const auto&... fs) { (f(fs), ...); }, T::fields());
}

}  // namespace edge

#define EDGE_FIELD(key, member) \
  ::edge::Field { key, #member, &Self::member, false }
#define EDGE_FIELD_OPT(key, member) \
  ::edge::Field { key, #member, &Self::member, true }
#define EDGE_RECORD(Type, ...) \
  using Self = Type;           \
  static constexpr auto fields() { return std::tuple{__VA_ARGS__}; }
