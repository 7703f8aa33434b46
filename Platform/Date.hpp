// A point in time as microseconds since 1970-01-01 00:00:00 UTC, for stored and displayed times.
// Covers the years 1 to 9999, which the nanosecond system clock of the standard library cannot.
//
// Thread safety: a value type.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>

namespace corvane::platform {

// Broken-down UTC time (proleptic Gregorian calendar).
struct CivilTime {
    int year = 1970;
    int month = 1;   // 1...12
    int day = 1;     // 1...31
    int hour = 0;    // 0...23
    int minute = 0;  // 0...59
    int second = 0;  // 0...59
    int microsecond = 0;
};

class Date {
  public:
    constexpr Date() = default;
    constexpr explicit Date(std::int64_t microsecondsSince1970) : micros_(microsecondsSince1970) {}

    static Date now();
    // Rounds to the nearest microsecond. Non-finite input gives no value.
    static std::optional<Date> fromSecondsSince1970(double seconds);
    // No value when a field is out of range (month 13, February 30, year 0 or 10000, ...).
    static std::optional<Date> fromCivil(const CivilTime& civil);

    constexpr std::int64_t microsecondsSince1970() const { return micros_; }
    double secondsSince1970() const { return static_cast<double>(micros_) / 1e6; }
    CivilTime toCivil() const;

    // Earliest and latest representable instants (0001-01-01 and 9999-12-31T23:59:59.999999).
    static Date distantPast();
    static Date distantFuture();

    constexpr auto operator<=>(const Date&) const = default;

  private:
    std::int64_t micros_ = 0;
};

// a / b rounded toward negative infinity (b != 0): instants before 1970 fall into the day,
// second or millisecond that holds them, not the one after.
std::int64_t floorDiv(std::int64_t a, std::int64_t b);

// Days from 1970-01-01 to the given civil date (negative before it); no range checks.
std::int64_t daysFromCivil(int year, int month, int day);

}  // namespace corvane::platform
