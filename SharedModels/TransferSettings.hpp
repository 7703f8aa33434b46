// The transfer setting shared by both programs, and its file "Corvane/settings.json":
// {"maxConcurrentTransfers": <integer>}. The application writes it; the transfer budget of each
// process reads it again at most every 5 s, so a saved value reaches a running extension.
//
// Thread safety: TransferSettings is a value; the store keeps no state and may be called from
// any thread. Writes replace the file atomically.
#pragma once

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string_view>
#include <utility>

#include "Platform/ContainerLayout.hpp"

namespace corvane {

struct TransferSettings {
    static constexpr std::int64_t defaultMaxConcurrent = 4;
    // The closed range allowed for maxConcurrentTransfers.
    static constexpr std::int64_t allowedMin = 1;
    static constexpr std::int64_t allowedMax = 8;
    static constexpr std::pair<std::int64_t, std::int64_t> allowedRange{allowedMin, allowedMax};

    static constexpr std::int64_t clamp(std::int64_t value) {
        return std::min(std::max(value, allowedMin), allowedMax);
    }

    // How many upload bodies one process may send at once. Stored as given; the store clamps.
    std::int64_t maxConcurrentTransfers = defaultMaxConcurrent;

    bool operator==(const TransferSettings&) const = default;
};

namespace TransferSettingsStore {

inline constexpr std::string_view filename = platform::ContainerLayout::settingsFileName;

// "Corvane/settings.json" in the shared container `container`, which must exist; creates the
// folder "Corvane" (mode 0700). Throws platform::FileError (the no-such-file code when the
// container does not exist).
std::filesystem::path url(const std::filesystem::path& container);

// The stored setting, clamped to 1...8; 4 when the container is unavailable or the file is
// missing, unreadable or does not hold an integer under "maxConcurrentTransfers" (2.5, true,
// "5" and numbers beyond 64 bits all count as not an integer). Never throws.
TransferSettings load(const std::filesystem::path& container) noexcept;

// Writes the clamped setting. Throws platform::FileError; a failed write leaves the previous
// file in place.
void save(const std::filesystem::path& container, const TransferSettings& settings);

}  // namespace TransferSettingsStore
}  // namespace corvane
