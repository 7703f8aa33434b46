/*
 * Parses version texts leniently and compares them. parse() first finds the core and the optional
 * suffix, then splits the core into numbers and reads the suffix's trailing number. isNewer()
 * parses both texts and compares the numbers, then the pre-release values. readDecimal accepts
 * only text that from_chars consumes completely.
 */
#include "Corvane/Core/SemanticVersion.hpp"

#include <algorithm>
#include <charconv>

#include "Platform/Unicode.hpp"

namespace corvane::SemanticVersion {
namespace {

// The whole of `text` as a decimal int64, or no value (trailing garbage and overflow included).
std::optional<std::int64_t> readDecimal(std::string_view text) {
    std::int64_t value = 0;
    const char* end = text.data() + text.size();
    const auto [ptr, error] = std::from_chars(text.data(), end, value);
    if (text.empty() || error != std::errc() || ptr != end) {
        return std::nullopt;
    }
    return value;
}

// One leading "+" is dropped, since from_chars does not accept it. For example, "+7" gives 7,
// while "7a" gives 0.
std::int64_t componentValue(std::string_view piece) {
    if (piece.starts_with('+')) {
        piece.remove_prefix(1);
    }
    // from_chars would read a leading "-"; the core never holds one, but stay explicit.
    if (piece.starts_with('-')) {
        return 0;
    }
    return readDecimal(piece).value_or(0);
}

// For example, "rc.12" gives 12, and "beta" gives 0. A trailing numeral run that is not all ASCII
// digits also gives 0.
std::int64_t prereleaseValue(std::string_view suffix) {
    const std::string_view run = platform::trailingNumeralRun(suffix);
    const bool ascii =
        std::all_of(run.begin(), run.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (run.empty() || !ascii) {
        return 0;
    }
    return readDecimal(run).value_or(0);
}

}  // namespace

Parsed parse(std::string_view text) {
    std::string_view core;
    std::optional<std::string_view> suffix;
    std::size_t pieceStart = 0;
    bool split = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '-') {
            continue;
        }
        // Example "--1.2-rc": the dashes at 0 and 1 only move pieceStart to 2, the dash at 5 gives
        // core "1.2" and suffix "rc". A final dash, as in "1.2-", leaves the suffix absent.
        if (i == pieceStart) {  // this "-" would end an empty piece
            pieceStart = i + 1;
            continue;
        }
        core = text.substr(pieceStart, i - pieceStart);
        if (i + 1 < text.size()) {
            suffix = text.substr(i + 1);
        }
        split = true;
        break;
    }
    if (!split) {
        core = text.substr(std::min(pieceStart, text.size()));
    }

    Parsed parsed;
    std::size_t start = 0;
    // dot is clamped to the core's size, so the last piece is read and start becomes size + 1,
    // ending the loop. For example, "1..2" gives [1, 2].
    while (start <= core.size()) {
        const std::size_t dot = std::min(core.find('.', start), core.size());
        const std::string_view piece = core.substr(start, dot - start);
        if (!piece.empty()) {
            parsed.numerals.push_back(componentValue(piece));
        }
        start = dot + 1;
    }
    if (suffix) {
        parsed.prerelease = prereleaseValue(*suffix);
    }
    return parsed;
}

bool isNewer(std::string_view candidate, std::string_view reference) {
    const Parsed a = parse(candidate);
    const Parsed b = parse(reference);
    const std::size_t length = std::max(a.numerals.size(), b.numerals.size());
    for (std::size_t i = 0; i < length; ++i) {
        const std::int64_t x = i < a.numerals.size() ? a.numerals[i] : 0;
        const std::int64_t y = i < b.numerals.size() ? b.numerals[i] : 0;
        if (x != y) {
            return x > y;
        }
    }
    // Equal numbers: "1.3.0" against "1.3.0-rc.1" is newer, since the candidate has no
    // pre-release. "1.3.0-rc.2" against "1.3.0-beta.2" is not newer, since 2 is not greater than
    // 2.
    if (!b.prerelease) {
        return false;
    }
    return !a.prerelease || *a.prerelease > *b.prerelease;
}

}  // namespace corvane::SemanticVersion
