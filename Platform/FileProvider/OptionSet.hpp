// Bit sets over scoped enumerations, for the framework's option and field masks. An enumeration
// opts in with `template <> inline constexpr bool isOptionSet<E> = true;` and then combines with
// |, & and ~ like the platform's option sets, without losing its type.
//
// Thread safety: values only.
#pragma once

#include <type_traits>

namespace corvane::fp {

template <typename E>
inline constexpr bool isOptionSet = false;

template <typename E>
concept OptionSetEnum = std::is_enum_v<E> && isOptionSet<E>;

template <OptionSetEnum E>
constexpr E operator|(E a, E b) {
    using U = std::underlying_type_t<E>;
    return static_cast<E>(static_cast<U>(a) | static_cast<U>(b));
}

template <OptionSetEnum E>
constexpr E operator&(E a, E b) {
    using U = std::underlying_type_t<E>;
    return static_cast<E>(static_cast<U>(a) & static_cast<U>(b));
}

template <OptionSetEnum E>
constexpr E operator~(E a) {
    using U = std::underlying_type_t<E>;
    return static_cast<E>(~static_cast<U>(a));
}

template <OptionSetEnum E>
constexpr E& operator|=(E& a, E b) {
    return a = a | b;
}

// True when every bit of `member` is set in `set` (an empty `member` is always contained).
template <OptionSetEnum E>
constexpr bool contains(E set, E member) {
    return (set & member) == member;
}

template <OptionSetEnum E>
constexpr auto rawValue(E set) {
    return static_cast<std::underlying_type_t<E>>(set);
}

}  // namespace corvane::fp
