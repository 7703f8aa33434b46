/*
 * Checks the text form dates take in the store. formatDateText writes a fixed-width UTC string cut
 * to milliseconds, and parseDateText reads that form plus shorter SQLite-style variants. The
 * lastModified column of items reads plain numbers as seconds since 1970 and refuses any date
 * outside the writable years. The column tests go through the StoreTest fixture: they write raw
 * SQL with raw() and read back through store(), showing how stored text and numbers become
 * platform::Date microseconds.
 */
#include "MetadataStore/DateText.hpp"

#include <gtest/gtest.h>

#include "StoreTestSupport.hpp"

namespace corvane {
namespace {

using testing::dateAt;

// Sub-millisecond microseconds are dropped by rounding toward earlier times, not toward zero.
// Date(-1), one microsecond before 1970, therefore formats as the last millisecond of 1969 rather
// than as 1970-01-01 00:00:00.000.
TEST(DateTextTest, FormatsFixedWidthUtcWithMillisecondsRoundedDown) {
    struct Case {
        const char* name;
        platform::Date date;
        const char* expected;
    };
    const Case cases[] = {
        {"plain", dateAt(2024, 3, 5, 7, 8, 9, 123), "2024-03-05 07:08:09.123"},
        {"sub-millisecond dropped",
         platform::Date(dateAt(2024, 3, 5).microsecondsSince1970() + 999),
         "2024-03-05 00:00:00.000"},
        {"before 1970 rounds down", platform::Date(-1), "1969-12-31 23:59:59.999"},
        {"year one", dateAt(1, 1, 1), "0001-01-01 00:00:00.000"},
        {"last instant", platform::Date::distantFuture(), "9999-12-31 23:59:59.999"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(formatDateText(c.date), c.expected);
    }
}

// Up to nine fraction digits are accepted, but only microseconds are kept: ".123456789" yields
// +123456 µs. A "T" separator is allowed. A dangling dot, a zone suffix, unpadded fields and
// impossible days such as February 30 all give nullopt.
TEST(DateTextTest, ReadsTheStoredFormAndSqliteShorterForms) {
    struct Case {
        const char* text;
        std::optional<platform::Date> expected;
    };
    const Case cases[] = {
        {"2024-03-05 07:08:09.123", dateAt(2024, 3, 5, 7, 8, 9, 123)},
        {"2024-03-05", dateAt(2024, 3, 5)},
        {"2024-03-05 07:08", dateAt(2024, 3, 5, 7, 8)},
        {"2024-03-05 07:08:09", dateAt(2024, 3, 5, 7, 8, 9)},
        {"2024-03-05T07:08:09.1", dateAt(2024, 3, 5, 7, 8, 9, 100)},
        {"2024-03-05 07:08:09.123456789",
         platform::Date(dateAt(2024, 3, 5, 7, 8, 9).microsecondsSince1970() + 123456)},
        {"", std::nullopt},
        {"2024-3-5", std::nullopt},
        {"2024-02-30 00:00:00.000", std::nullopt},
        {"2024-03-05 07:08:09.", std::nullopt},
        {"2024-03-05 07:08:09.123Z", std::nullopt},
        {"yesterday", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parseDateText(c.text), c.expected);
    }
}

class DateColumnTest : public testing::StoreTest {};

// Numbers are read as seconds: 1700000000 becomes 1'700'000'000'000'000 µs, and the .5 adds
// 500'000 µs, so a fractional part survives to the microsecond. Text that is not a date throws
// DecodingError on read instead of giving an empty date.
TEST_F(DateColumnTest, NumbersAreSecondsSince1970AndOtherTextFailsToDecode) {
    store().createLocalItem("ROOT", "a", "a", "e", 1, std::nullopt, false);
    raw().exec("UPDATE items SET lastModified = 1700000000");
    EXPECT_EQ(store().itemByKey("a")->lastModified, platform::Date(1'700'000'000'000'000));
    raw().exec("UPDATE items SET lastModified = 1700000000.5");
    EXPECT_EQ(store().itemByKey("a")->lastModified, platform::Date(1'700'000'000'500'000));
    raw().exec("UPDATE items SET lastModified = 'soon'");
    EXPECT_THROW(store().itemByKey("a"), DecodingError);
    // Numbers beyond the years 1 to 9999 would give a row that cannot be written back.
    for (const char* seconds : {"-62135596801", "253402300800", "-9000000000000"}) {
        SCOPED_TRACE(seconds);
        raw().exec(std::string("UPDATE items SET lastModified = ") + seconds);
        EXPECT_THROW(store().itemByKey("a"), DecodingError);
    }
}

// Refusal is checked three ways: applyModificationDate throws DatabaseError with SQLITE_ERROR,
// createLocalItem throws too, and both the dump and ROOT's children stay as before. distantFuture
// itself is accepted.
TEST_F(DateColumnTest, DateOutsideTheWritableYearsIsRefusedAndTheRowStaysReadable) {
    const ItemRecord row = store().createLocalItem("ROOT", "a", "a", "e", 1, std::nullopt, false);
    const auto before = dump();
    const platform::Date tooEarly(platform::Date::distantPast().microsecondsSince1970() - 1);
    const platform::Date tooLate(platform::Date::distantFuture().microsecondsSince1970() + 1);
    for (const auto date : {tooEarly, tooLate, platform::Date(-9'000'000'000'000'000'000)}) {
        SCOPED_TRACE(date.microsecondsSince1970());
        try {
            store().applyModificationDate(row.id, date, std::nullopt);
            ADD_FAILURE() << "stored a date that cannot be read back";
        } catch (const DatabaseError& error) {
            EXPECT_EQ(error.code(), SQLITE_ERROR);
        }
        EXPECT_THROW(store().createLocalItem("ROOT", "b", "b", "e", 1, date, false), DatabaseError);
        EXPECT_EQ(dump(), before);
        EXPECT_EQ(store().children("ROOT"), std::vector<ItemRecord>{row});
    }
    // The returned record keeps distantFuture exactly, but the row read back is 999 µs earlier
    // because the column stores only milliseconds.
    EXPECT_EQ(
        store().applyModificationDate(row.id, platform::Date::distantFuture(), {}).lastModified,
        platform::Date::distantFuture());
    EXPECT_EQ(store().itemById(row.id)->lastModified,
              platform::Date(platform::Date::distantFuture().microsecondsSince1970() - 999));
}

// The extra 456 µs are not stored: the column text ends in ".123", and the row read back equals
// the date at 123 ms.
TEST_F(DateColumnTest, DateRoundTripsToTheMillisecond) {
    const platform::Date written(dateAt(2024, 3, 5, 7, 8, 9, 123).microsecondsSince1970() + 456);
    const ItemRecord row = store().createLocalItem("ROOT", "a", "a", "e", 1, written, false);
    EXPECT_EQ(raw().value("SELECT lastModified FROM items"), "2024-03-05 07:08:09.123");
    EXPECT_EQ(store().itemById(row.id)->lastModified, dateAt(2024, 3, 5, 7, 8, 9, 123));
}

}  // namespace
}  // namespace corvane
