// Lenient comparison of version texts "major.minor.patch" with an optional pre-release suffix,
// for the update check. Never fails: whatever the texts hold, they parse to something.
//
// Only numbers take part: the letters of a suffix are never compared, so 1.3.0-rc.1 is not newer
// than 1.3.0-beta.2.
//
// Thread safety: pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace corvane::SemanticVersion {

struct Parsed {
    // The dot-separated core components; a component that is not a decimal integer counts 0.
    std::vector<std::int64_t> numerals;
    // Absent without a suffix; otherwise the number that ends the suffix (0 when none).
    std::optional<std::int64_t> prerelease;

    bool operator==(const Parsed&) const = default;
};

// Splits at the first "-" that ends a non-empty piece (leading and repeated "-" are passed
// over); the core splits at "." with empty pieces dropped; the suffix's trailing run of numeric
// characters gives the pre-release number (0 when the run is empty, not ASCII, or beyond 64
// bits).
Parsed parse(std::string_view text);

// True when `candidate` is newer than `reference`: the first differing component decides
// (missing components count 0); with equal components, only a reference with a pre-release
// can be older, and only than a candidate without one or with a greater one.
bool isNewer(std::string_view candidate, std::string_view reference);

}  // namespace corvane::SemanticVersion
