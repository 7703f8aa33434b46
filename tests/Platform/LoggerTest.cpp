#include "Platform/Logger.hpp"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace corvane::platform
