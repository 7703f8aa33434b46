// The sync anchors handed to the system: the decimal text of a journal sequence number, without
// sign, leading zeros or terminator ("0" for an empty journal). The number is a position in the
// domain's one change journal, so every container shares it.
//
// Thread safety: pure functions.
#pragma once

#include <cstdint>
#include <optional>

#include "Platform/FileProvider/Types.hpp"

namespace corvane::SyncAnchorFormat {

fp::SyncAnchor encode(std::int64_t sequence);

// An optional "+" or "-" and at least one decimal digit, nothing else, within 64 bits; any other
// bytes (empty, blanks, non-ASCII, invalid UTF-8, overflow) give none.
std::optional<std::int64_t> decode(const fp::SyncAnchor& anchor);

}  // namespace corvane::SyncAnchorFormat
