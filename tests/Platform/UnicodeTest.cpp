#include "Platform/Unicode.hpp"

#include <gtest/gtest.h>

namespace corvane::platform {
namespace {

TEST(UnicodeTest, TrimsSpaceSeparatorsAndTabsOnly) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {" \t ", ""},
        {"  a b  ", "a b"},
        {"\u00A0\u1680\u2000\u200A\u202F\u205F\u3000x\u3000", "x"},
        {"\nx\n", "\nx\n"},                      // line feeds are not spaces
        {"\rx\u2028\u0085", "\rx\u2028\u0085"},  // nor other line breaks
        {"\u200Bx", "\u200Bx"},                  // zero-width space is not a separator
        {"\xFF x \xFF", "\xFF x \xFF"},          // invalid bytes are content
        {" \xC3 ", "\xC3"},                      // a truncated sequence too
    };
    for (const auto& [input, expected] : cases) {
        SCOPED_TRACE(input);
        EXPECT_EQ(trimSpaceSeparatorsAndTabs(input), expected);
    }
}

TEST(UnicodeTest, TrailingNumeralRun) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"rc12", "12"},
        {"12", "12"},
        {"beta", ""},
        {"rc\u00B21", "\u00B21"},           // superscript two has a numeric value
        {"x\u0663\u0664", "\u0663\u0664"},  // Arabic-Indic digits
        {"v\u2167", "\u2167"},              // Roman numeral eight
        {"1\xFF"
         "2",
         "2"},  // an invalid byte ends the run
    };
    for (const auto& [input, expected] : cases) {
        SCOPED_TRACE(input);
        EXPECT_EQ(trailingNumeralRun(input), expected);
    }
    EXPECT_TRUE(hasNumericValue(U'7'));
    EXPECT_FALSE(hasNumericValue(U'a'));
}

TEST(UnicodeTest, Utf8Validation) {
    EXPECT_TRUE(isValidUtf8(""));
    EXPECT_TRUE(isValidUtf8("plain \u00E9\u4E2D\U0001F600"));
    EXPECT_FALSE(isValidUtf8("\xFF\xFE"));
    EXPECT_FALSE(isValidUtf8("\xC3"));              // truncated
    EXPECT_FALSE(isValidUtf8("\xC0\xAF"));          // overlong "/"
    EXPECT_FALSE(isValidUtf8("\xED\xA0\x80"));      // surrogate
    EXPECT_FALSE(isValidUtf8("\xF4\x90\x80\x80"));  // beyond U+10FFFF
}

}  // namespace
}  // namespace corvane::platform
