// Field descriptions of the service data types.
//
// A data type is "described" by specialising fields::Describe<T> with
//
//   template <typename Self, typename F> static void Visit(Self& self, F&& f);
//
// which calls f("member_name", self.member) for every member in declaration order (Self is T or const T).
// Serializers, JSON printers and layout checks are all derived from that one list.
#pragma once

#include <type_traits>

namespace fields {

template <typename T, typename Enable = void>
struct Describe;  // no definition: only described types have one

template <typename T, typename = void>
struct IsDescribed : std::false_type {};

template <typename T>
struct IsDescribed<T, std::void_t<decltype(sizeof(Describe<T>))>> : std::true_type {};

template <typename T>
inline constexpr bool kIsDescribed = IsDescribed<std::remove_cv_t<T>>::value;

// Calls f(name, member) for every member of a described object, in declaration order.
template <typename T, typename F>
void VisitFields(T& object, F&& f) {
  static_assert(kIsDescribed<T>, "type has no fields::Describe specialisation");
  Describe<std::remove_cv_t<T>>::Visit(object, f);
}

}  // namespace fields
