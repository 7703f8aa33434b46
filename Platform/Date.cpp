/*
 * Converts between a count of microseconds since 1970 and a broken-down UTC calendar time, with
 * the count of days since 1970 as the bridge. fromCivil checks every field, turns the date into
 * days with daysFromCivil and adds the time of day. toCivil does the reverse: floorDiv splits the
 * count into days and a non-negative remainder, civil_from_days turns the days into a date, and
 * the remainder becomes hours down to microseconds.
 */
#include "Platform/Date.hpp"

#include <chrono>
#include <cmath>

namespace corvane::platform {
namespace {

constexpr std::int64_t kMicrosPerSecond = 1'000'000;
constexpr std::int64_t kMicrosPerDay = 86'400 * kMicrosPerSecond;

// A year divisible by 100 is a leap year only if it is also divisible by 400: 2000 is one, 1900 is
// not.
bool isLeap(int year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// Indexes the table with month - 1, so month must already be 1...12; fromCivil checks it first.
int daysInMonth(int year, int month) {
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && isLeap(year) ? 29 : kDays[month - 1];
}

}  // namespace

std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
    const std::int64_t q = a / b;
    // Plain division rounds toward zero, so step down one when there is a remainder and the signs
    // differ: floorDiv(-1, kMicrosPerDay) is -1, not 0.
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// Howard Hinnant's days_from_civil.
std::int64_t daysFromCivil(int year, int month, int day) {
    // Counts years from March, so January and February belong to the year before and the leap day
    // falls at the end of a counted year.
    const std::int64_t y = static_cast<std::int64_t>(year) - (month <= 2 ? 1 : 0);
    const std::int64_t era = floorDiv(y, 400);
    const std::int64_t yoe = y - era * 400;
    const std::int64_t mp = (month + 9) % 12;
    // Worked example for 1970-03-01: y 1970, era 4, yoe 370, mp 0, doy 0, doe 135139, and 4 *
    // 146097 + 135139 - 719468 gives 59, the days of January and February 1970.
    const std::int64_t doy = (153 * mp + 2) / 5 + day - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

Date Date::now() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    return Date(std::chrono::duration_cast<std::chrono::microseconds>(since).count());
}

std::optional<Date> Date::fromSecondsSince1970(double seconds) {
    if (!std::isfinite(seconds)) {
        return std::nullopt;
    }
    const double micros = std::round(seconds * 1e6);
    // Beyond these the int64 conversion would be undefined.
    if (micros < -9.2e18 || micros > 9.2e18) {
        return std::nullopt;
    }
    return Date(static_cast<std::int64_t>(micros));
}

std::optional<Date> Date::fromCivil(const CivilTime& c) {
    // The month is checked before daysInMonth is called, and || stops at the first failing test,
    // so the table is never read with a bad month.
    if (c.year < 1 || c.year > 9999 || c.month < 1 || c.month > 12 || c.day < 1 ||
        c.day > daysInMonth(c.year, c.month) || c.hour < 0 || c.hour > 23 || c.minute < 0 ||
        c.minute > 59 || c.second < 0 || c.second > 59 || c.microsecond < 0 ||
        c.microsecond >= kMicrosPerSecond) {
        return std::nullopt;
    }
    const std::int64_t days = daysFromCivil(c.year, c.month, c.day);
    const std::int64_t secondsOfDay = c.hour * 3600 + c.minute * 60 + c.second;
    return Date(days * kMicrosPerDay + secondsOfDay * kMicrosPerSecond + c.microsecond);
}

CivilTime Date::toCivil() const {
    // With floorDiv the remainder is always 0 up to one day minus a microsecond: -1 gives day -1
    // and 23:59:59.999999 on 1969-12-31.
    const std::int64_t days = floorDiv(micros_, kMicrosPerDay);
    std::int64_t rest = micros_ - days * kMicrosPerDay;

    // Howard Hinnant's civil_from_days.
    const std::int64_t z = days + 719468;
    const std::int64_t era = floorDiv(z, 146097);
    const std::int64_t doe = z - era * 146097;
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
    const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
    // January and February were counted in the year before, so they move back into the next year.
    const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);

    CivilTime civil;
    civil.year = static_cast<int>(year);
    civil.month = static_cast<int>(month);
    civil.day = static_cast<int>(day);
    civil.hour = static_cast<int>(rest / (3600 * kMicrosPerSecond));
    rest %= 3600 * kMicrosPerSecond;
    civil.minute = static_cast<int>(rest / (60 * kMicrosPerSecond));
    rest %= 60 * kMicrosPerSecond;
    civil.second = static_cast<int>(rest / kMicrosPerSecond);
    civil.microsecond = static_cast<int>(rest % kMicrosPerSecond);
    return civil;
}

Date Date::distantPast() {
    // These fields are inside fromCivil's ranges, so the optional always holds a value here.
    return *fromCivil({1, 1, 1, 0, 0, 0, 0});
}

Date Date::distantFuture() {
    return *fromCivil({9999, 12, 31, 23, 59, 59, 999'999});
}

}  // namespace corvane::platform
