/*
 * Checks version comparison and parsing with tables of cases. Each IsNewer row is tried in both
 * orders, so one table fixes both the ordering and its symmetry; a row where both flags are false
 * means the two strings compare as equal. Each Parse row checks the numeric components and the
 * prerelease number separately. SCOPED_TRACE labels each failure with the input that caused it.
 */
#include "Corvane/Core/SemanticVersion.hpp"

#include <gtest/gtest.h>

namespace corvane {
namespace {

using SemanticVersion::Parsed;

// The rows show the rules. Components compare as numbers ("1.2.10" beats "1.2.9", and "10" beats
// "2"). Missing trailing components count as zero ("1.2" equals "1.2.0"). A release beats its own
// prerelease. Prereleases compare only by their number. An overflowing component loses to "1". The
// empty string beats "0-rc1" because it equals a plain 0 release.
TEST(SemanticVersionTest, IsNewer) {
    struct Case {
        const char* candidate;
        const char* reference;
        bool newer;         // candidate newer than reference
        bool reverseNewer;  // reference newer than candidate
    };
    const Case cases[] = {
        {"1.2.10", "1.2.9", true, false},
        {"2", "10", false, true},
        {"1.2", "1.2.0", false, false},
        {"1.3.0", "1.3.0-beta.2", true, false},
        {"1.3.0-beta.3", "1.3.0-beta.2", true, false},
        {"1.3.0-rc.1", "1.3.0-beta.2", false, true},  // labels never count
        {"1.3.0-beta", "1.3.0-alpha", false, false},
        {"x2.0", "1.9", false, true},
        {"1.0.0", "0", true, false},
        {"", "0-rc1", true, false},
        {"0.0.1", "", true, false},
        {"1.0", "1.0", false, false},
        {"1.2.3+build5", "1.2.1", false, true},  // "3+build5" is not a number
        {"99999999999999999999.0", "1", false, true},
    };
    // Swapping the arguments catches an ordering that answers true both ways, which would make two
    // versions each newer than the other.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.candidate) + " vs " + c.reference);
        EXPECT_EQ(SemanticVersion::isNewer(c.candidate, c.reference), c.newer);
        EXPECT_EQ(SemanticVersion::isNewer(c.reference, c.candidate), c.reverseNewer);
    }
}

// Worked rows: empty components are skipped ("1..2" gives {1, 2}), and a component with a stray
// character becomes 0 ("1.2a" gives {1, 0}). An overflowing number also becomes 0
// ("99999999999999999999.1" gives {0, 1}), while the largest int64 is kept. For the prerelease,
// the digits that follow the label become its number ("rc12" gives 12). It is 0 when there are
// none, when they overflow, or when a non-ASCII numeral sits in the digits.
TEST(SemanticVersionTest, Parse) {
    const std::pair<std::string, Parsed> cases[] = {
        {"1.2.3", {{1, 2, 3}, std::nullopt}},
        {"1.2.3-", {{1, 2, 3}, std::nullopt}},
        {"-1.2-3", {{1, 2}, 3}},
        {"1.2--rc3", {{1, 2}, 3}},
        {"--1", {{1}, std::nullopt}},
        {"-", {{}, std::nullopt}},
        {"", {{}, std::nullopt}},
        {"1..2", {{1, 2}, std::nullopt}},
        {".1.", {{1}, std::nullopt}},
        {"+1.0", {{1, 0}, std::nullopt}},
        {"++1", {{0}, std::nullopt}},
        {"+", {{0}, std::nullopt}},
        {"1. 2", {{1, 0}, std::nullopt}},
        {"1.2a", {{1, 0}, std::nullopt}},
        {"007", {{7}, std::nullopt}},
        {"99999999999999999999.1", {{0, 1}, std::nullopt}},
        {"9223372036854775807", {{9223372036854775807}, std::nullopt}},
        {"1.0-beta", {{1, 0}, 0}},
        {"1.0-rc12", {{1, 0}, 12}},
        {"1.0-rc.12-x", {{1, 0}, 0}},
        {"1.0-rc99999999999999999999", {{1, 0}, 0}},
        {"1.0-rc\u00B2", {{1, 0}, 0}},   // a non-ASCII numeral in the run
        {"1.0-rc\u00B21", {{1, 0}, 0}},  // likewise, before an ASCII digit
        {"1.0-rc\u0663", {{1, 0}, 0}},   // Arabic-Indic three
        {"1.0-\u00E9"
         "5",
         {{1, 0}, 5}},  // a letter that is not numeric ends the run
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        // Each field is compared on its own, so a failure shows whether the components or the
        // prerelease went wrong.
        const Parsed parsed = SemanticVersion::parse(text);
        EXPECT_EQ(parsed.numerals, expected.numerals);
        EXPECT_EQ(parsed.prerelease, expected.prerelease);
    }
}

}  // namespace
}  // namespace corvane
