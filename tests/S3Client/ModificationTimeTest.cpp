/*
 * Tests how ObjectMetadata writes and reads the mtime user metadata value. mtimeValueOfSeconds and
 * mtimeValue print decimal seconds with at most six fractional digits and no trailing zeros,
 * whatever the C locale. parseMtime reads such text back, taking large values as milliseconds and
 * refusing values it cannot place. withMtime, headers and parse move user metadata to and from
 * x-amz-meta- headers.
 */
#include "S3Client/ModificationTime.hpp"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>

namespace corvane {
namespace {

using platform::Date;

TEST(ModificationTimeTest, FormatsSecondsWithAtMostSixDecimals) {
    struct Case {
        const char* name;
        double seconds;
        const char* expected;
    };
    // Values round to the nearest microsecond: .1234567 becomes .123457, and .0000004 rounds away
    // entirely, so the value prints as a bare integer.
    const Case cases[] = {
        {"whole", 1700000000, "1700000000"},
        {"half", 1700000000.5, "1700000000.5"},
        {"rounded to sixth decimal", 1700000000.1234567, "1700000000.123457"},
        {"zero", 0, "0"},
        {"hundred", 100, "100"},
        {"negative", -1.25, "-1.25"},
        {"one microsecond", 1700000000.000001, "1700000000.000001"},
        {"below half a microsecond", 1700000000.0000004, "1700000000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ObjectMetadata::mtimeValueOfSeconds(c.seconds), c.expected);
    }
}

TEST(ModificationTimeTest, FormatsDatesExactly) {
    struct Case {
        const char* name;
        std::int64_t micros;
        const char* expected;
    };
    // Dates print exactly, including the eighteen significant digits of the last microsecond of
    // 9999, more than a double holds; -1 µs keeps its sign as "-0.000001".
    const Case cases[] = {
        {"epoch", 0, "0"},
        {"whole", 1'700'000'000'000'000, "1700000000"},
        {"half", 1'700'000'000'500'000, "1700000000.5"},
        {"one microsecond", 1'700'000'000'000'001, "1700000000.000001"},
        {"before 1970", -1'250'000, "-1.25"},
        {"just before 1970", -1, "-0.000001"},
        {"year 9999", 253'402'300'799'999'999, "253402300799.999999"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ObjectMetadata::mtimeValue(Date(c.micros)), c.expected);
    }
}

TEST(ModificationTimeTest, FormattingIgnoresACommaDecimalLocale) {
    const char* previous = std::setlocale(LC_ALL, nullptr);
    // The name is copied at once because the next setlocale call may overwrite the string it
    // returned; it is put back at the end so later tests keep their locale.
    const std::string saved = previous ? previous : "C";
    if (!std::setlocale(LC_ALL, "de_DE.UTF-8")) {
        GTEST_SKIP() << "no comma-decimal locale installed";
    }
    EXPECT_EQ(ObjectMetadata::mtimeValueOfSeconds(1.5), "1.5");
    EXPECT_EQ(ObjectMetadata::parseMtime("1700000000.5"), Date(1'700'000'000'500'000));
    std::setlocale(LC_ALL, saved.c_str());
}

TEST(ModificationTimeTest, ParsesSecondsMillisecondsAndRejectsTheRest) {
    struct Case {
        const char* name;
        std::optional<std::string> text;
        std::optional<std::int64_t> micros;
    };
    // Leading and trailing spaces, tabs and Unicode space separators are trimmed, but a line break
    // or vertical tab refuses the value. From 1e11 on a value counts as milliseconds, so
    // "100000000000" is 1e8 s, or 1e14 µs. A signed exponent and hexadecimal "0x10" (16 s) are
    // accepted. Zero, negatives, infinity, NaN, a comma, trailing letters, an embedded NUL and a
    // year-10000 date are refused.
    const Case cases[] = {
        {"seconds", "1700000000.5", 1'700'000'000'500'000},
        {"blanks around", "  1700000000.5\t", 1'700'000'000'500'000},
        {"no-break space",
         "\xC2\xA0"
         "1700000000",
         1'700'000'000'000'000},
        {"ideographic space after", "1700000000\xE3\x80\x80", 1'700'000'000'000'000},
        {"trailing line break", "1700000000.5\n", std::nullopt},
        {"leading line break", "\n1700000000", std::nullopt},
        {"leading vertical tab", "\v1700000000", std::nullopt},
        {"milliseconds", "1700000000000", 1'700'000'000'000'000},
        {"just below 1e11 is seconds", "99999999999", 99'999'999'999'000'000},
        {"1e11 is milliseconds", "100000000000", 100'000'000'000'000},
        {"last readable milliseconds", "253402300799999", 253'402'300'799'999'000},
        {"year 10000", "253402300800000", std::nullopt},
        {"exponent with sign", "+1.7e9", 1'700'000'000'000'000},
        {"hexadecimal", "0x10", 16'000'000},
        {"zero", "0", std::nullopt},
        {"negative", "-5", std::nullopt},
        {"empty", "", std::nullopt},
        {"only blanks", "   ", std::nullopt},
        {"letters", "abc", std::nullopt},
        {"number then letters", "12abc", std::nullopt},
        {"infinity", "inf", std::nullopt},
        {"not a number", "nan", std::nullopt},
        {"embedded NUL",
         std::string("12\0"
                     "3",
                     4),
         std::nullopt},
        {"comma decimal", "1700000000,5", std::nullopt},
        {"missing", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto date = ObjectMetadata::parseMtime(c.text);
        if (c.micros) {
            ASSERT_TRUE(date.has_value());
            // Near the year 10000 a double resolves only tens of microseconds.
            EXPECT_NEAR(static_cast<double>(date->microsecondsSince1970()),
                        static_cast<double>(*c.micros), 50);
        } else {
            EXPECT_FALSE(date.has_value());
        }
    }
}

TEST(ModificationTimeTest, WrittenValuesReadBackWithinAMicrosecond) {
    // The last sample, about 4e15 µs, is 4e9 seconds, still below the 1e11 switch to milliseconds,
    // so it reads back as seconds.
    const std::int64_t samples[] = {1, 999'999, 1'700'000'000'123'456, 4'000'000'000'000'001};
    for (std::int64_t micros : samples) {
        SCOPED_TRACE(micros);
        const auto back = ObjectMetadata::parseMtime(ObjectMetadata::mtimeValue(Date(micros)));
        ASSERT_TRUE(back.has_value());
        EXPECT_LE(std::llabs(back->microsecondsSince1970() - micros), 1);
    }
    // From 1e11 seconds on, a written value reads back as a thousandth of itself.
    const auto late =
        ObjectMetadata::parseMtime(ObjectMetadata::mtimeValue(Date(100'000'000'000'000'000)));
    ASSERT_TRUE(late.has_value());
    // 1e17 µs is written as "100000000000", which parses as 1e11 milliseconds, that is 1e8 s,
    // hence 1e14 µs.
    EXPECT_EQ(late->microsecondsSince1970(), 100'000'000'000'000);
}

TEST(ModificationTimeTest, MetadataMapsToAndFromHeaders) {
    // withMtime stores the formatted time under the key "mtime", and nothing at all when there is
    // no time.
    EXPECT_TRUE(ObjectMetadata::withMtime(std::nullopt).empty());
    EXPECT_EQ(ObjectMetadata::withMtime(Date(1'700'000'000'500'000)),
              (UserMetadata{{"mtime", "1700000000.5"}}));

    // headers lower-cases each name and prefixes it with x-amz-meta-. "Color" and "color" then
    // collide, and the result keeps "b". Values, blanks included, pass unchanged.
    EXPECT_EQ(ObjectMetadata::headers({{"MTime", "5"}}),
              (std::map<std::string, std::string>{{"x-amz-meta-mtime", "5"}}));
    EXPECT_EQ(ObjectMetadata::headers({{"Color", "a"}, {"color", "b"}}),
              (std::map<std::string, std::string>{{"x-amz-meta-color", "b"}}));
    EXPECT_EQ(ObjectMetadata::headers({{"note", "  kept as is "}}).at("x-amz-meta-note"),
              "  kept as is ");
    EXPECT_TRUE(ObjectMetadata::headers({}).empty());

    const auto headersOf = [](std::vector<std::pair<std::string, std::string>> fields) {
        platform::HttpHeaders headers;
        for (auto& [name, value] : fields) {
            headers.add(name, value);
        }
        return headers;
    };
    // parse keeps only x-amz-meta- headers and lower-cases the rest of each name. Of two names
    // that differ only in case it keeps the later one, and an empty name is kept as "".
    EXPECT_EQ(ObjectMetadata::parse(
                  headersOf({{"x-amz-meta-mtime", "12"}, {"Content-Type", "text/plain"}})),
              (UserMetadata{{"mtime", "12"}}));
    EXPECT_EQ(
        ObjectMetadata::parse(headersOf({{"X-Amz-Meta-MTime", "1"}, {"x-amz-meta-mtime", "2"}})),
        (UserMetadata{{"mtime", "2"}}));
    EXPECT_EQ(ObjectMetadata::parse(headersOf({{"x-amz-meta-", "empty name"}})),
              (UserMetadata{{"", "empty name"}}));
}

}  // namespace
}  // namespace corvane
