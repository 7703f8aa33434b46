/*
 * Tests the value types the client returns and the helpers that fill them. These are S3Error's
 * description and not-found rule, the "mtime" user metadata that S3ObjectInfo reads ahead of
 * LastModified, metadata gathered from x-amz-meta- headers, and the HTTP and ISO 8601 date
 * parsers. Dates at both ends of the range, years 1 and 9999, are checked after the zone offset is
 * applied, since an offset can push an in-range text out of range.
 */
#include "S3Client/S3Results.hpp"

#include <gtest/gtest.h>

#include <type_traits>

#include "Platform/HttpMessage.hpp"
#include "S3Client/ModificationTime.hpp"
#include "S3Client/S3Dates.hpp"
#include "S3Client/S3Error.hpp"

namespace corvane {
namespace {

// The description is "S3 error <status>", then " (<code>)" when a code is present, even an empty
// one, then ": <message>" when a message is present. The key never appears, and what() and
// errorDescription() give the same text.
TEST(S3ErrorTest, DescriptionTable) {
    struct Case {
        S3Error error;
        const char* expected;
    };
    const Case cases[] = {
        {{0, "NoResponse", "No HTTP response", "k"}, "S3 error 0 (NoResponse): No HTTP response"},
        {{404, std::nullopt, std::nullopt, "k"}, "S3 error 404"},
        {{403, "AccessDenied", std::nullopt, std::nullopt}, "S3 error 403 (AccessDenied)"},
        {{500, std::nullopt, "m", std::nullopt}, "S3 error 500: m"},
        {{400, "", std::nullopt, std::nullopt}, "S3 error 400 ()"},
        {{200, "MalformedListResult", "Unparseable ListObjectsV2 response", std::nullopt},
         "S3 error 200 (MalformedListResult): Unparseable ListObjectsV2 response"},
        {{0, "Stalled", "Upload stalled \u2014 no data sent for 90 s", "k"},
         "S3 error 0 (Stalled): Upload stalled \u2014 no data sent for 90 s"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_STREQ(c.error.what(), c.expected);
        EXPECT_EQ(c.error.errorDescription(), c.expected);
    }
}

// The description is made once from the fields; a field changed afterwards would make what()
// tell another story than statusCode and code.
static_assert(!std::is_copy_assignable_v<S3Error> && !std::is_move_assignable_v<S3Error>);
// Const fields also block writing a single field, not only assigning the whole object.
static_assert(std::is_const_v<decltype(S3Error::statusCode)> &&
              std::is_const_v<decltype(S3Error::code)> &&
              std::is_const_v<decltype(S3Error::message)> &&
              std::is_const_v<decltype(S3Error::key)>);

// Status 404 is enough whatever the code. Otherwise the code must equal "NoSuchKey" exactly, so
// status 200 with NoSuchKey counts but lowercase "nosuchkey" does not.
TEST(S3ErrorTest, NotFoundIsStatus404OrExactlyNoSuchKey) {
    EXPECT_TRUE(S3Error(404, "Whatever", std::nullopt, std::nullopt).isNotFound());
    EXPECT_TRUE(S3Error(200, "NoSuchKey", std::nullopt, std::nullopt).isNotFound());
    EXPECT_FALSE(S3Error(400, "nosuchkey", std::nullopt, std::nullopt).isNotFound());
    EXPECT_FALSE(S3Error(403, std::nullopt, std::nullopt, std::nullopt).isNotFound());
}

// The client's own failures keep the code texts logs and callers have always seen; only the
// client can mark an error as one of them.
TEST(S3ErrorTest, ClientFailuresKeepTheirCodeTexts) {
    // Building from an S3ClientFailure sets both the code text and clientFailure. Building from
    // the same text leaves clientFailure empty, so clientFailure, not the code, tells whether the
    // client produced the error.
    const struct {
        S3ClientFailure failure;
        const char* code;
    } cases[] = {
        {S3ClientFailure::badEndpoint, "BadEndpoint"},
        {S3ClientFailure::invalidObjectKey, "InvalidObjectKey"},
        {S3ClientFailure::invalidRequestHeader, "InvalidRequestHeader"},
        {S3ClientFailure::invalidArgument, "InvalidArgument"},
        {S3ClientFailure::digestFailed, "DigestFailed"},
        {S3ClientFailure::noResponse, "NoResponse"},
        {S3ClientFailure::truncatedBody, "TruncatedBody"},
        {S3ClientFailure::stalled, "Stalled"},
        {S3ClientFailure::malformedResponse, "MalformedResponse"},
        {S3ClientFailure::malformedListResult, "MalformedListResult"},
        {S3ClientFailure::verificationFailed, "VerificationFailed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        const S3Error error(0, c.failure, "m", "k");
        EXPECT_EQ(error.code, c.code);
        EXPECT_EQ(error.clientFailure, c.failure);
        EXPECT_EQ(std::string(error.what()), std::string("S3 error 0 (") + c.code + "): m");
        EXPECT_EQ(S3Error(0, c.code, "m", "k").clientFailure, std::nullopt);
    }
}

// A value below 100,000,000,000 is seconds; 99999999999 gives 99,999,999,999,000,000 µs. From
// 100000000000 up it is milliseconds. Blanks, including a UTF-8 no-break space, are trimmed, but a
// line feed is not. Exponent form is accepted. Zero, negatives, inf, nan, text and times at or
// after year 10000 give none.
TEST(S3ObjectInfoTest, MtimeTable) {
    struct Case {
        const char* name;
        std::optional<std::string> value;
        std::optional<std::int64_t> micros;
    };
    const Case cases[] = {
        {"seconds", "1700000000.5", 1'700'000'000'500'000},
        {"milliseconds", "1700000000500", 1'700'000'000'500'000},
        {"blanks around", " \t1700000000.5\xC2\xA0", 1'700'000'000'500'000},
        {"line break is not a blank", "1700000000\n", std::nullopt},
        {"just below milliseconds", "99999999999", 99'999'999'999'000'000},
        {"first milliseconds value", "100000000000", 100'000'000'000'000},
        {"last millisecond before year 10000", "253402300799000", 253'402'300'799'000'000},
        {"year 10000 in milliseconds", "253402300800000", std::nullopt},
        {"signed exponent", "+1.7e9", 1'700'000'000'000'000},
        {"zero", "0", std::nullopt},
        {"negative", "-5", std::nullopt},
        {"not a number", "abc", std::nullopt},
        {"empty", "", std::nullopt},
        {"infinity", "inf", std::nullopt},
        {"nan", "nan", std::nullopt},
        {"missing", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        S3ObjectInfo info;
        if (c.value) {
            info.userMetadata["mtime"] = *c.value;
        }
        const auto mtime = info.mtime();
        ASSERT_EQ(mtime.has_value(), c.micros.has_value());
        if (mtime) {
            EXPECT_EQ(mtime->microsecondsSince1970(), *c.micros);
        }
    }
}

// A parsable mtime wins and junk falls back to lastModified. "10" means 10 seconds, which equals
// platform::Date(10'000'000), so that constructor counts microseconds.
TEST(S3ObjectInfoTest, ModificationDateFallsBackToLastModified) {
    S3ObjectInfo info;
    EXPECT_FALSE(info.modificationDate());
    info.lastModified = platform::Date(5);
    EXPECT_EQ(info.modificationDate(), platform::Date(5));
    info.userMetadata["mtime"] = "junk";
    EXPECT_EQ(info.modificationDate(), platform::Date(5));
    info.userMetadata["mtime"] = "10";
    EXPECT_EQ(info.modificationDate(), platform::Date(10'000'000));
}

// An absent lastModified differs from the epoch date, so equality compares the optional itself.
TEST(S3ObjectTest, AbsentAndPresentDatesDiffer) {
    const S3Object a{"k", "e", 1, std::nullopt};
    S3Object b = a;
    EXPECT_EQ(a, b);
    b.lastModified = platform::Date(0);
    EXPECT_NE(a, b);
}

// The x-amz-meta- prefix matches in any case and the remaining name is lowercased, so the later
// "13" replaces "12". An empty suffix gives the key "". Other headers are left out.
TEST(S3ResultsTest, UserMetadataFromHeaders) {
    platform::HttpHeaders headers;
    headers.add("X-Amz-Meta-MTime", "12");
    headers.add("Content-Type", "text/plain");
    headers.add("x-amz-meta-", "empty name");
    headers.add("x-amz-meta-mtime", "13");
    const UserMetadata expected{{"mtime", "13"}, {"", "empty name"}};
    EXPECT_EQ(ObjectMetadata::parse(headers), expected);
}

// A weekday is required, the day may have one or two digits, the zone may be GMT or UTC, and a
// ±HH:MM offset is subtracted: 09:28 GMT+02:00 is 07:28. Impossible dates such as 31 Feb are
// refused, as are offsets that move the time past 9999-12-31 23:59:59 or before 0001-01-01.
TEST(S3DatesTest, HttpDateTable) {
    const std::pair<const char*, std::optional<platform::CivilTime>> cases[] = {
        {"Wed, 21 Oct 2015 07:28:00 GMT", platform::CivilTime{2015, 10, 21, 7, 28, 0, 0}},
        {"Thu, 01 Jan 1970 00:00:00 GMT", platform::CivilTime{1970, 1, 1, 0, 0, 0, 0}},
        {"Mon, 1 Jan 2024 12:00:00 UTC", platform::CivilTime{2024, 1, 1, 12, 0, 0, 0}},
        {"Wed, 21 Oct 2015 09:28:00 GMT+02:00", platform::CivilTime{2015, 10, 21, 7, 28, 0, 0}},
        {"Fri, 31 Dec 9999 23:59:59 GMT+00:01", platform::CivilTime{9999, 12, 31, 23, 58, 59, 0}},
        {"Fri, 31 Dec 9999 23:59:59 GMT-00:01", std::nullopt},
        {"Mon, 01 Jan 0001 00:00:00 GMT-00:01", platform::CivilTime{1, 1, 1, 0, 1, 0, 0}},
        {"Mon, 01 Jan 0001 00:00:00 GMT+00:01", std::nullopt},
        {"Wed, 21 Oct 2015 07:28:00", std::nullopt},
        {"21 Oct 2015 07:28:00 GMT", std::nullopt},
        {"Wed, 31 Feb 2015 07:28:00 GMT", std::nullopt},
        {"Wed, 21 Foo 2015 07:28:00 GMT", std::nullopt},
        {"2015-10-21T07:28:00Z", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [text, civil] : cases) {
        SCOPED_TRACE(text);
        const auto parsed = parseHttpDate(text);
        ASSERT_EQ(parsed.has_value(), civil.has_value());
        if (parsed) {
            EXPECT_EQ(*parsed, *platform::Date::fromCivil(*civil));
        }
    }
}

// The fraction is cut to milliseconds, so .1239 gives 123,000 µs. The zone must be Z or ±HH:MM
// with a colon, and a dot needs digits. An offset of +00:01 moves the time 60 s earlier:
// 253,402,300,799,999,000 − 60,000,000 = 253,402,300,739,999,000.
TEST(S3DatesTest, ISO8601Table) {
    const std::pair<const char*, std::optional<std::int64_t>> cases[] = {
        {"1970-01-01T00:00:00Z", 0},
        {"1970-01-01T00:00:00.123Z", 123'000},
        {"1970-01-01T00:00:00.1239Z", 123'000},
        {"1970-01-01T01:00:00+01:00", 0},
        {"9999-12-31T23:59:59.999Z", 253'402'300'799'999'000},
        {"9999-12-31T23:59:59.999+00:01", 253'402'300'739'999'000},
        {"9999-12-31T23:59:59.999-00:01", std::nullopt},
        {"0001-01-01T00:00:00-00:01", -62'135'596'740'000'000},
        {"0001-01-01T00:00:00+00:01", std::nullopt},
        {"1970-01-01T00:00:00", std::nullopt},
        {"1970-01-01T00:00:00+0100", std::nullopt},
        {"1970-01-01 00:00:00Z", std::nullopt},
        {"1970-01-01T00:00:00.Z", std::nullopt},
        {"garbage", std::nullopt},
    };
    for (const auto& [text, micros] : cases) {
        SCOPED_TRACE(text);
        const auto parsed = parseISO8601Date(text);
        ASSERT_EQ(parsed.has_value(), micros.has_value());
        if (parsed) {
            EXPECT_EQ(parsed->microsecondsSince1970(), *micros);
        }
    }
}

}  // namespace
}  // namespace corvane
