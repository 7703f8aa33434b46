// The sync anchors handed to the system: the decimal text of a journal sequence number, without
// sign, leading zeros or terminator ("0" for an empty journal). The number is a position in the
// domain's one change journal, so every container shares it.
//
// Thread safety: pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "Platform/FileProvider/Types.hpp"

namespace corvane::SyncAnchorFormat {

fp::SyncAnchor encode(std::int64_t sequence);

// An optional "+" or "-" and at least one decimal digit, nothing else, within 64 bits; any other
// bytes (empty, blanks, non-ASCII, invalid UTF-8, overflow) give none.
std::optional<std::int64_t> decode(const fp::SyncAnchor& anchor);

}  // namespace corvane::SyncAnchorFormat

namespace corvane {

// Consecutive pieces of exactly `size` elements, the last holding the rest; none for an empty
// input. `size` must be positive.
template <typename T>
std::vector<std::vector<T>> chunked(const std::vector<T>& items, std::size_t size) {
    std::vector<std::vector<T>> pieces;
    for (std::size_t start = 0; start < items.size(); start += size) {
        const std::size_t end = start + size < items.size() ? start + size : items.size();
        pieces.emplace_back(items.begin() + static_cast<std::ptrdiff_t>(start),
                            items.begin() + static_cast<std::ptrdiff_t>(end));
    }
    return pieces;
}

}  // namespace corvane
