// Enumerations stored as their raw texts. One table of (value, text) pairs per enumeration serves
// both directions, so a case cannot be written one way and read another.
//
// Thread safety: pure functions.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "MetadataStore/StoreErrors.hpp"

namespace corvane::detail {

template <class Enum>
struct RawValue {
    Enum value;
    std::string_view text;
};

template <class Enum, std::size_t N>
std::string_view rawText(const RawValue<Enum> (&table)[N], Enum value) {
    for (const auto& entry : table) {
        if (entry.value == value) {
            return entry.text;
        }
    }
    return table[0].text;  // every value of the enumeration is in its table
}

// Throws DecodingError "unknown <what>" for a text that is none of the raw values.
template <class Enum, std::size_t N>
Enum valueForRawText(const RawValue<Enum> (&table)[N], std::string_view text, const char* what) {
    for (const auto& entry : table) {
        if (entry.text == text) {
            return entry.value;
        }
    }
    throw DecodingError(std::string("unknown ") + what);
}

}  // namespace corvane::detail
