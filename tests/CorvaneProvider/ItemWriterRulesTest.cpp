// The writer's pieces that need no peer: the store-write retry, the own-write memory and the
// conflicted copy's name.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <cstdlib>

#include "CorvaneProvider/OwnWriteMemory.hpp"
#include "CorvaneProvider/S3ItemWriter.hpp"
#include "CorvaneProvider/StoreWriteRetry.hpp"
#include "Platform/SqliteError.hpp"
#include "tests/CorvaneProvider/WriterTestSupport.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;

// The retry goes by SQLite's code alone: a busy code with any text is retried, a text that
// speaks of locks under another code is not.
TEST(StoreWriteRetryTest, RetriesOnlyALockedDatabaseAndAtMostSixRuns) {
    // Each case lists how many runs throw before one succeeds (-1: every run throws), the runs
    // expected, and the sleeper's recorded waits. Each retry waits 500ms longer than the one
    // before. With a cap of six runs, "five busy then success" throws on runs 1 to 5 after waits
    // of 500 to 2500ms and returns on run 6. "Locked for good" makes the same six runs and then
    // fails. A code that is not retried makes exactly one run and no wait.
    const struct {
        const char* name;
        int code;
        std::string text;
        int failures;  // before success; -1: always
        int runs;
        bool succeeds;
        std::vector<std::chrono::nanoseconds> waits;
    } cases[] = {
        {"five busy then success",
         SQLITE_BUSY,
         "database is locked",
         5,
         6,
         true,
         {500ms, 1000ms, 1500ms, 2000ms, 2500ms}},
        {"busy code, text without the word", SQLITE_BUSY, "try again", 1, 2, true, {500ms}},
        {"busy code, no text", SQLITE_BUSY, "", 1, 2, true, {500ms}},
        {"extended busy code", SQLITE_BUSY_SNAPSHOT, "", 1, 2, true, {500ms}},
        {"locked for good",
         SQLITE_LOCKED,
         "database table is locked",
         -1,
         6,
         false,
         {500ms, 1000ms, 1500ms, 2000ms, 2500ms}},
        {"extended locked code", SQLITE_LOCKED_SHAREDCACHE, "", 1, 2, true, {500ms}},
        {"other failure", SQLITE_CONSTRAINT, "constraint failed", -1, 1, false, {}},
        {"lock words under another code",
         SQLITE_ERROR,
         "database is locked (SQLITE_BUSY)",
         -1,
         1,
         false,
         {}},
    };
    const platform::Logger log("test", "Provider");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::RecordingSleeper sleeper;
        platform::ScopedLogCapture capture;
        int runs = 0;
        bool succeeded = false;
        try {
            // The 6 is the cap on runs; the sleeper records waits instead of sleeping, and the
            // stop token is empty.
            const int value = retryingStoreWrite(log, 6, sleeper, {}, [&] {
                ++runs;
                if (c.failures < 0 || runs <= c.failures) {
                    throw platform::DatabaseError(c.code, c.text);
                }
                return 7;
            });
            succeeded = value == 7;
        } catch (const platform::DatabaseError& error) {
            // When retries end or are not tried, the DatabaseError that comes out must still carry
            // the body's text.
            EXPECT_EQ(std::string(error.what()).find(c.text) != std::string::npos, true);
        }
        EXPECT_EQ(runs, c.runs);
        EXPECT_EQ(succeeded, c.succeeds);
        EXPECT_EQ(sleeper.waits(), c.waits);
        // The first retry's info line is logged exactly when at least one wait happened.
        EXPECT_EQ(testing::loggedLine(capture, platform::LogLevel::info,
                                      "store locked, retrying write (attempt 1)"),
                  !c.waits.empty());
    }
}

// Only DatabaseError is looked at, so a runtime_error whose text mentions a lock passes through
// after one run.
TEST(StoreWriteRetryTest, AFailureOtherThanTheDatabasesIsNeverRetried) {
    testing::RecordingSleeper sleeper;
    int runs = 0;
    EXPECT_THROW(retryingStoreWrite(platform::Logger("test", "Provider"), 6, sleeper, {},
                                    [&]() -> int {
                                        ++runs;
                                        throw std::runtime_error("database is locked");
                                    }),
                 std::runtime_error);
    EXPECT_EQ(runs, 1);
}

// The stop is requested before the call. The body's busy failure (SQLite code 5) would lead to a
// wait, and the call ends in CancellationError instead of the database error.
TEST(StoreWriteRetryTest, AStopDuringAWaitEndsWithCancellation) {
    testing::RecordingSleeper sleeper;
    std::stop_source stop;
    stop.request_stop();
    EXPECT_THROW(
        retryingStoreWrite(platform::Logger("test", "Provider"), 6, sleeper, stop.get_token(),
                           []() -> int { throw platform::DatabaseError(5, "database is locked"); }),
        platform::CancellationError);
}

// Nine values are noted per item and only the last eight are kept, so the first of each kind is
// forgotten. Memory is separate per item and per kind: an ETag noted by notePut is not a version
// for didProduce.
TEST(OwnWriteMemoryTest, KeepsTheLastEightValuesPerItem) {
    OwnWriteMemory memory;
    for (int i = 1; i <= 9; ++i) {
        memory.notePut("item", "etag" + std::to_string(i));
        memory.noteVersion("item", "v" + std::to_string(i));
    }
    EXPECT_FALSE(memory.didPut("item", "etag1"));
    EXPECT_FALSE(memory.didProduce("item", "v1"));
    for (int i = 2; i <= 9; ++i) {
        EXPECT_TRUE(memory.didPut("item", "etag" + std::to_string(i)));
        EXPECT_TRUE(memory.didProduce("item", "v" + std::to_string(i)));
    }
    EXPECT_FALSE(memory.didPut("other", "etag9"));
    EXPECT_FALSE(memory.didProduce("item", "etag9"));
}

// TZ is set to UTC so the time 14:15:07.9 shows as 141507; the fraction is dropped. Number 1 adds
// nothing, a higher number follows the mark, and the tag goes before the last dot only when that
// dot is neither first nor last.
TEST(ConflictFilenameTest, PutsTheTagBeforeTheExtension) {
    setenv("TZ", "UTC", 1);
    tzset();
    const platform::Date date = *platform::Date::fromCivil({2024, 3, 5, 14, 15, 7, 900'000});
    const struct {
        std::string name;
        std::string mark;
        int number;
        std::string expected;
    } cases[] = {
        {"report.txt", "", 1, "report (conflicted copy 2024-03-05 141507).txt"},
        {"report.txt", "", 2, "report (conflicted copy 2024-03-05 141507 2).txt"},
        {"report.txt", "3fa9c0", 1, "report (conflicted copy 2024-03-05 141507 3fa9c0).txt"},
        {"report.txt", "3fa9c0", 2, "report (conflicted copy 2024-03-05 141507 3fa9c0 2).txt"},
        {"README", "", 1, "README (conflicted copy 2024-03-05 141507)"},
        {".bashrc", "", 1, ".bashrc (conflicted copy 2024-03-05 141507)"},
        {"a.b.c", "", 1, "a.b (conflicted copy 2024-03-05 141507).c"},
        {"report.", "", 1, "report. (conflicted copy 2024-03-05 141507)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(S3ItemWriter::conflictFilename(c.name, date, c.mark, c.number), c.expected)
            << c.name;
    }
}

// Empty, ".", ".." and any name holding "/" throw FileError; every other name comes back
// unchanged, backslashes and non-ASCII included.
TEST(ValidatedNameTest, RefusesOnlyNamesThatCannotBeAKey) {
    for (const char* bad : {"", ".", "..", "a/b", "/"}) {
        EXPECT_THROW(S3ItemWriter::validated(bad), platform::FileError) << bad;
    }
    for (const char* good : {"...", " x ", "a\\b", "日本"}) {
        EXPECT_EQ(S3ItemWriter::validated(good), good);
    }
}

}  // namespace
}  // namespace corvane
