#include "Platform/Logger.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <regex>
#include <string>

#include "Platform/FileIO.hpp"
#include "support/TempDir.hpp"

namespace corvane::platform {
namespace {

TEST(LoggerTest, FormatRedactsUnlessPublic) {
    struct Case {
        const char* format;
        std::vector<std::string> args;
        const char* expected;
    };
    const Case cases[] = {
        {"a %{public}s b", {"shown"}, "a shown b"},
        {"a %{private}s b", {"key"}, "a <private> b"},
        {"bare %s", {"key"}, "bare <private>"},
        {"count %ld", {"42"}, "count 42"},
        {"count %d", {"-3"}, "count -3"},
        {"count %{private}ld", {"42"}, "count <private>"},
        {"count %{public}lld", {"42"}, "count 42"},
        {"100%%", {}, "100%"},
        {"%{public}s/%{private}s/%{public}s", {"a", "b", "c"}, "a/<private>/c"},
        {"missing %{public}s", {}, "missing "},
        {"extra", {"ignored"}, "extra"},
        {"trailing %", {}, "trailing %"},
        {"open %{public", {"x"}, "open %{public"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.format);
        EXPECT_EQ(Logger::format(c.format, c.args), c.expected);
    }
}

// Every name in the logs was "<private>", with no way for a user to see which file failed.
TEST(LoggerTest, PrivateValuesShowOnlyWhenTheSettingAsksForThem) {
    struct Case {
        const char* name;
        const char* value;  // of CORVANE_LOG_PRIVATE; null: not set
        const char* expected;
    };
    const Case cases[] = {
        {"not set", nullptr, "open <private> failed: gone (2)"},
        {"empty", "", "open <private> failed: gone (2)"},
        {"zero", "0", "open <private> failed: gone (2)"},
        {"other text", "yes", "open <private> failed: gone (2)"},
        {"one", "1", "open a/b.txt failed: gone (2)"},
    };
    const Logger logger("sub", "cat");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        configurePrivateValues(c.value);
        ScopedLogCapture capture;
        logger.error("open %{private}s failed: %{public}s (%d)", std::string("a/b.txt"),
                     std::string("gone"), 2);
        const auto records = capture.records();
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].message, c.expected);
        EXPECT_EQ(privateValuesShown(), std::string(c.value ? c.value : "") == "1");
    }
    configurePrivateValues(nullptr);
    EXPECT_FALSE(privateValuesShown());
}

TEST(LoggerTest, CaptureSinkRecordsWholeLinesAndRestores) {
    const Logger logger("com.example.subsystem", "Category");
    {
        ScopedLogCapture capture;
        logger.error("failed %{public}s for %{private}s after %ld tries", "timeout",
                     std::string("secret/key"), 3L);
        logger.info("plain");
        const auto records = capture.records();
        ASSERT_EQ(records.size(), 2u);
        EXPECT_EQ(records[0].level, LogLevel::error);
        EXPECT_EQ(records[0].subsystem, "com.example.subsystem");
        EXPECT_EQ(records[0].category, "Category");
        EXPECT_EQ(records[0].message, "failed timeout for <private> after 3 tries");
        EXPECT_EQ(records[1].level, LogLevel::info);
        {
            ScopedLogCapture inner;
            logger.notice("inner");
            EXPECT_EQ(inner.records().size(), 1u);
        }
        logger.notice("back to outer");
        EXPECT_EQ(capture.records().size(), 3u);
    }
    EXPECT_EQ(logLevelName(LogLevel::fault), "fault");
}

// A line break inside a message once split it into two stderr lines, the second of which could
// pass for a message of its own.
TEST(LoggerTest, StderrGetsOneLinePerMessage) {
    struct Case {
        const char* name;
        std::string argument;
        std::string line;
    };
    const Case cases[] = {
        {"plain", "timed out", "[error] sub Cat: failed: timed out\n"},
        {"line feed", "x\n[fault] sub Cat: forged",
         "[error] sub Cat: failed: x\\n[fault] sub Cat: forged\n"},
        {"carriage return", "a\rb", "[error] sub Cat: failed: a\\rb\n"},
        {"other controls", std::string("a\0b\x1B\x7F", 5),
         "[error] sub Cat: failed: a\\x00b\\x1B\\x7F\n"},
        {"tab and utf-8 stay", "a\tb \u00E9", "[error] sub Cat: failed: a\tb \u00E9\n"},
    };
    const Logger logger("sub", "Cat");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TempDir dir;
        const std::filesystem::path file = dir.path() / "stderr";
        std::fflush(stderr);
        const int saved = ::dup(STDERR_FILENO);
        std::FILE* capture = std::fopen(file.c_str(), "w");
        ASSERT_NE(capture, nullptr);
        ::dup2(::fileno(capture), STDERR_FILENO);
        logger.error("failed: %{public}s", c.argument);
        std::fflush(stderr);
        ::dup2(saved, STDERR_FILENO);
        ::close(saved);
        std::fclose(capture);
        // A file, not the journal: the line starts with its time.
        const std::string written = readWholeFile(file);
        static const std::regex kTime(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z )");
        std::smatch time;
        ASSERT_TRUE(std::regex_search(written, time, kTime)) << written;
        EXPECT_EQ(written.substr(time.length()), c.line);
    }
}

// Lines in a log file or on a terminal once carried no time, so nothing told when a failure
// happened or how far apart two lines were.
TEST(LoggerTest, StderrLinesCarryTheirTimeInUtcWithMilliseconds) {
    using namespace std::chrono;
    const LogRecord record{LogLevel::notice, "sub", "Cat", "started"};
    struct Case {
        const char* name;
        std::optional<system_clock::time_point> at;
        std::string line;
    };
    const Case cases[] = {
        {"milliseconds kept", system_clock::time_point(milliseconds(1'797'196'692'345)),
         "2026-12-13T21:18:12.345Z [notice] sub Cat: started\n"},
        {"whole second padded", system_clock::time_point(seconds(1'797'196'692)),
         "2026-12-13T21:18:12.000Z [notice] sub Cat: started\n"},
        {"no time for the journal", std::nullopt, "[notice] sub Cat: started\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(stderrLine(record, c.at), c.line);
    }
}

// The journal stamps each line itself; only when stderr is its stream is the time left out.
TEST(LoggerTest, TheJournalIsKnownByTheStreamItNames) {
    testing::TempDir dir;
    std::FILE* file = std::fopen((dir.path() / "log").c_str(), "w");
    ASSERT_NE(file, nullptr);
    struct stat status {};
    ASSERT_EQ(::fstat(::fileno(file), &status), 0);
    const std::string same = std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino);
    const std::string other =
        std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino + 1);
    EXPECT_TRUE(isJournalStream(same.c_str(), ::fileno(file)));
    EXPECT_FALSE(isJournalStream(other.c_str(), ::fileno(file)));
    EXPECT_FALSE(isJournalStream(nullptr, ::fileno(file)));
    EXPECT_FALSE(isJournalStream("garbage", ::fileno(file)));
    std::fclose(file);
}

}  // namespace
}  // namespace corvane::platform
