/*
 * Tests UploadFile, which opens a file once and then serves byte ranges from it. size() reports
 * the length seen at opening. read(offset, count) returns at most count bytes, cut short at the
 * file's current end, and stays correct past 4 GiB. checkUnchanged() throws platform::FileError
 * once the path no longer names the same, unmodified file. Every file is made inside a fresh
 * TempDir, so the tests never share files.
 */
#include "S3Client/detail/UploadFile.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <limits>

#include "support/TempDir.hpp"

namespace corvane {
namespace {

using detail::UploadFile;

TEST(UploadFileTest, ReadsWithinTheFile) {
    testing::TempDir dir;
    const auto path = dir.path() / "f";
    std::ofstream(path, std::ios::binary) << "0123456789";
    const UploadFile file(path);
    EXPECT_EQ(file.size(), 10);
    EXPECT_EQ(file.read(0, 4), "0123");
    // Only 2 bytes follow offset 8 in a 10-byte file, so the count of 4 is cut to 2.
    EXPECT_EQ(file.read(8, 4), "89");
    // An offset past the end gives an empty string rather than an error.
    EXPECT_EQ(file.read(12, 4), "");
    EXPECT_EQ(file.read(0, 0), "");
    // A missing path fails in the constructor, before any read.
    EXPECT_THROW(UploadFile(dir.path() / "none"), platform::FileError);

    // Offsets past 4 GiB must not wrap: a sparse file costs no disk space.
    constexpr std::int64_t beyond4GiB = (std::int64_t{1} << 32) + 7;
    const auto sparse = dir.path() / "sparse";
    {
        std::ofstream out(sparse, std::ios::binary);
        // Seeking past the end and then writing leaves a hole that reads as zeros, so the file is
        // beyond4GiB + 4 bytes long.
        out.seekp(beyond4GiB);
        out << "tail";
    }
    const UploadFile big(sparse);
    // Trace: offset beyond4GiB - 2 reads two zero bytes of the hole and then "tail", which is 6
    // bytes although 10 were asked. The length form of the string constructor keeps the embedded
    // zeros.
    EXPECT_EQ(big.read(beyond4GiB - 2, 10), std::string("\0\0tail", 6));
    EXPECT_EQ(big.read(7, 2), std::string(2, '\0'));
}

// The limit, not the size seen at opening, bounds a read: bytes written since still count, and
// a limit far above the file allocates no more than the file holds.
TEST(UploadFileTest, AReadFollowsAFileThatGrewUpToItsLimit) {
    testing::TempDir dir;
    const auto path = dir.path() / "growing";
    std::ofstream(path, std::ios::binary) << "abc";
    const UploadFile file(path);
    // The append happens after the UploadFile was built, so it tests bytes that were not there at
    // opening.
    std::ofstream(path, std::ios::binary | std::ios::app) << std::string(3'000'000, 'd');
    EXPECT_EQ(file.size(), 3);
    // The read passes the opening size of 3 and returns "abc" plus two of the appended bytes.
    EXPECT_EQ(file.read(0, 5), "abcdd");
    EXPECT_EQ(file.read(0, std::numeric_limits<std::int64_t>::max()).size(), 3'000'003u);
}

TEST(UploadFileTest, TellsWhetherThePathStillNamesTheUnchangedFile) {
    // change runs on the path after opening. changed says whether checkUnchanged must then throw.
    struct Case {
        const char* name;
        std::function<void(const std::filesystem::path&)> change;
        bool changed;
    };
    const Case cases[] = {
        {"left alone", [](const std::filesystem::path&) {}, false},
        {"read by someone else",
         [](const std::filesystem::path& path) { std::ifstream(path).get(); }, false},
        {"grown",
         [](const std::filesystem::path& path) {
             std::ofstream(path, std::ios::binary | std::ios::app) << "more";
         },
         true},
        {"rewritten in place with the same size",
         [](const std::filesystem::path& path) {
             // The first three bytes are overwritten and the size stays 10, so only the content
             // and the modification time differ.
             std::fstream(path, std::ios::binary | std::ios::in | std::ios::out) << "XYZ";
         },
         true},
        {"renamed away",
         [](const std::filesystem::path& path) {
             std::filesystem::rename(path, path.string() + ".old");
         },
         true},
        {"replaced by a new file",
         [](const std::filesystem::path& path) {
             std::ofstream(path.string() + ".new", std::ios::binary) << "0123456789";
             // The same bytes and size now sit at the path, but in a different file, and this must
             // still count as a change.
             std::filesystem::rename(path.string() + ".new", path);
         },
         true},
    };
    testing::TempDir dir;
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own file, so one case's change cannot reach the next.
        const auto path = dir.path() / ("f" + std::to_string(n++));
        std::ofstream(path, std::ios::binary) << "0123456789";
        // An old modification time, so that a change in the same clock tick still shows.
        std::filesystem::last_write_time(
            path, std::filesystem::last_write_time(path) - std::chrono::hours(24));
        const UploadFile file(path);
        c.change(path);
        if (c.changed) {
            EXPECT_THROW(file.checkUnchanged(), platform::FileError);
        } else {
            EXPECT_NO_THROW(file.checkUnchanged());
        }
    }
}

}  // namespace
}  // namespace corvane
