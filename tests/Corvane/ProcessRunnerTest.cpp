#include "Corvane/Core/ProcessRunner.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "Platform/Errors.hpp"
#include "support/TempDir.hpp"

namespace corvane::app {
namespace {

TEST(ProcessRunnerTest, ArgumentsReachTheProgramUnparsed) {
    testing::TempDir dir;
    const auto out = dir.path() / "out";
    PosixProcessRunner runner;
    // A shell only because it is the simplest program that writes its arguments somewhere; the
    // text with quotes and a ";" is one argument and is never run.
    const auto result = runner.runAndWait("/bin/sh", {"-c", "printf '%s|' \"$@\" > \"$0\"",
                                                      out.string(), "a b", "x; rm -rf y", "$HOME"});
    EXPECT_EQ(result.exitStatus, 0);
    std::ifstream in(out);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "a b|x; rm -rf y|$HOME|");
}

TEST(ProcessRunnerTest, ExitStatusAndCapturedErrorOutput) {
    PosixProcessRunner runner;
    const auto result = runner.runAndWait("/bin/sh", {"-c", "echo oops >&2; exit 3"}, true);
    EXPECT_EQ(result.exitStatus, 3);
    EXPECT_EQ(result.standardError, "oops\n");
    EXPECT_EQ(runner.runAndWait("/bin/sh", {"-c", "kill -9 $$"}).exitStatus, 128 + 9);
}

TEST(ProcessRunnerTest, MuchOutputNeverBlocksTheTool) {
    PosixProcessRunner runner;
    // Far more than a pipe holds, on both streams.
    const auto result = runner.runAndWait(
        "/bin/sh", {"-c", "head -c 3000000 /dev/zero; head -c 3000000 /dev/zero >&2"}, true);
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(result.standardError.size(), ProcessRunner::kMaxCapturedBytes);
}

TEST(ProcessRunnerTest, AProgramThatCannotStartThrows) {
    PosixProcessRunner runner;
    EXPECT_THROW(runner.runAndWait("/nonexistent/tool", {}), platform::FileError);
    EXPECT_THROW(runner.spawnDetached("/nonexistent/tool", {}), platform::FileError);
}

}  // namespace
}  // namespace corvane::app
