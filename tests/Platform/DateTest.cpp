/*
 * Checks that broken-down civil time and microseconds since 1970 convert both ways, including
 * dates before the epoch and up to year 9999. It also checks that fromCivil returns an empty
 * optional when any field is out of range.
 */
#include "Platform/Date.hpp"

#include <gtest/gtest.h>

namespace corvane::platform {
namespace {

TEST(DateTest, CivilRoundTripAcrossTheWholeRange) {
    struct Case {
        const char* name;
        CivilTime civil;
        std::int64_t micros;
    };
    // One microsecond before the epoch is -1. The 9999 case, counted in nanoseconds, would be
    // about 2.5e20, beyond the signed 64-bit limit of about 9.2e18 that ends in 2262.
    const Case cases[] = {
        {"epoch", {1970, 1, 1, 0, 0, 0, 0}, 0},
        {"before epoch", {1969, 12, 31, 23, 59, 59, 999'999}, -1},
        {"leap day", {2024, 2, 29, 12, 0, 0, 0}, 1'709'208'000'000'000},
        {"year one", {1, 1, 1, 0, 0, 0, 0}, -62'135'596'800'000'000},
        {"beyond 2262", {9999, 12, 31, 23, 59, 59, 999'999}, 253'402'300'799'999'999},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto date = Date::fromCivil(c.civil);
        ASSERT_TRUE(date.has_value());
        EXPECT_EQ(date->microsecondsSince1970(), c.micros);
        const CivilTime back = date->toCivil();
        EXPECT_EQ(back.year, c.civil.year);
        EXPECT_EQ(back.month, c.civil.month);
        EXPECT_EQ(back.day, c.civil.day);
        EXPECT_EQ(back.hour, c.civil.hour);
        EXPECT_EQ(back.second, c.civil.second);
        EXPECT_EQ(back.microsecond, c.civil.microsecond);
    }
}

TEST(DateTest, RejectsImpossibleCivilTimes) {
    // Each entry breaks one rule: 2023 has no leap day, month 13, years 0 and 10000 outside 1 to
    // 9999, hour 24, second 60.
    const CivilTime bad[] = {
        {2023, 2, 29, 0, 0, 0, 0}, {2024, 13, 1, 0, 0, 0, 0}, {0, 1, 1, 0, 0, 0, 0},
        {10000, 1, 1, 0, 0, 0, 0}, {2024, 1, 1, 24, 0, 0, 0}, {2024, 1, 1, 0, 0, 60, 0},
    };
    for (const auto& civil : bad) {
        EXPECT_FALSE(Date::fromCivil(civil).has_value()) << civil.year << "-" << civil.month;
    }
}

}  // namespace
}  // namespace corvane::platform
