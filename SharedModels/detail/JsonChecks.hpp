// Strict readers of JSON values. nlohmann's get<>() converts freely between numbers and
// booleans (2.5 reads as 2, true as 1); the shared files must reject those as the platform's
// decoder does.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace corvane::detail {

// The value when it is a JSON integer within the 64-bit signed range; otherwise no value.
inline std::optional<std::int64_t> strictInt64(const nlohmann::json& value) {
    if (value.is_number_unsigned()) {
        const auto u = value.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return std::nullopt;
        }
        return static_cast<std::int64_t>(u);
    }
    if (value.is_number_integer()) {
        return value.get<std::int64_t>();
    }
    return std::nullopt;
}

}  // namespace corvane::detail
