/*
 * Checks that Uuid::parse takes only the 36-character hyphenated hex form, in either case. It also
 * checks that string() prints upper case, that bytes() holds the 16 bytes in text order, and that
 * Uuid::random ids round-trip through string() and parse.
 */
#include "Platform/Uuid.hpp"

#include <gtest/gtest.h>

#include <set>

namespace corvane::platform {
namespace {

TEST(UuidTest, ParsesEitherCaseAndPrintsUpperCase) {
    const auto lower = Uuid::parse("3f2504e0-4f89-41d3-9a0c-0305e82c3301");
    const auto upper = Uuid::parse("3F2504E0-4F89-41D3-9A0C-0305E82C3301");
    ASSERT_TRUE(lower && upper);
    EXPECT_EQ(*lower, *upper);
    EXPECT_EQ(lower->string(), "3F2504E0-4F89-41D3-9A0C-0305E82C3301");
    EXPECT_EQ(lower->bytes()[0], 0x3F);
    EXPECT_EQ(lower->bytes()[15], 0x01);
    EXPECT_EQ(Uuid().string(), "00000000-0000-0000-0000-000000000000");
}

TEST(UuidTest, RejectsAnythingButTheCanonicalForm) {
    // Each entry breaks one rule of the canonical form: hyphens dropped, braces, a digit short or
    // over, a non-hex digit, a misplaced hyphen, another separator, a leading space, or 36
    // characters of the wrong kind.
    const char* bad[] = {
        "",
        "3F2504E04F8941D39A0C0305E82C3301",
        "{3F2504E0-4F89-41D3-9A0C-0305E82C3301}",
        "3F2504E0-4F89-41D3-9A0C-0305E82C330",
        "3F2504E0-4F89-41D3-9A0C-0305E82C33011",
        "3F2504E0-4F89-41D3-9A0C-0305E82C330G",
        "3F2504E0-4F8941D3-9A0C-0305E82C3301-",
        "3F2504E0+4F89-41D3-9A0C-0305E82C3301",
        " F2504E0-4F89-41D3-9A0C-0305E82C3301",
        "../../../../../../../../../../etc/pa",
    };
    for (const char* text : bad) {
        EXPECT_FALSE(Uuid::parse(text).has_value()) << text;
    }
}

TEST(UuidTest, RandomIdsAreVersionFourAndDistinct) {
    std::set<Uuid> seen;
    for (int i = 0; i < 100; ++i) {
        const Uuid id = Uuid::random();
        // The high nibble of byte 6 is the version, 4; the top two bits of byte 8 are binary 10,
        // the RFC 4122 variant.
        EXPECT_EQ(id.bytes()[6] >> 4, 4);
        EXPECT_EQ(id.bytes()[8] >> 6, 2);
        EXPECT_EQ(Uuid::parse(id.string()), id);
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 100u);
}

}  // namespace
}  // namespace corvane::platform
