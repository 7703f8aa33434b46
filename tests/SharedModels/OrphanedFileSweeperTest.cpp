/*
 * Tests the sweep of old files from one folder against a fixed clock, with file times set to the
 * microsecond or finer. Each test builds files in a temporary folder, runs a sweep with a maximum
 * age in seconds, and checks the result triple and what is left on disk. From the expected
 * triples, the first field is the count of removed files, the second their total bytes and the
 * third the count of failed removals. Tests go through the public sweep, except one that uses the
 * detail overload with a remover of its own.
 */
#include "SharedModels/OrphanedFileSweeper.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <fstream>
#include <limits>

#include "support/TempDir.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using OrphanedFileSweeper::Result;

constexpr std::int64_t kNow = 1'700'000'000'000'000;  // microseconds since 1970
constexpr double kMaxAge = 3600;
// One hour, kMaxAge seconds, before kNow; files must be strictly older than this to go.
constexpr std::int64_t kCutoff = kNow - 3'600'000'000;

// Splits microseconds into seconds and nanoseconds, and nanoExtra adds a sub-microsecond part. It
// sets access and modification time alike, and AT_SYMLINK_NOFOLLOW stamps a link itself, not its
// target.
void setModificationTime(const fs::path& path, std::int64_t micros, int nanoExtra = 0) {
    timespec times[2];
    times[0].tv_sec = micros / 1'000'000;
    times[0].tv_nsec = (micros % 1'000'000) * 1000 + nanoExtra;
    times[1] = times[0];
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

void makeFile(const fs::path& path, std::size_t size, std::int64_t mtime, int nanoExtra = 0) {
    std::ofstream(path, std::ios::binary) << std::string(size, 'x');
    setModificationTime(path, mtime, nanoExtra);
}

TEST(OrphanedFileSweeperTest, RemovesOnlyOldRegularFiles) {
    struct Entry {
        const char* name;
        std::int64_t mtime;
        int nanoExtra;
        std::size_t size;
        bool removed;
    };
    // Three entries are removed, with sizes 3, 10 and 20, which gives the expected Result{3, 33,
    // 0}; the entries 500 ns after the cutoff and exactly at it stay.
    const Entry entries[] = {
        {"exactly-at-cutoff", kCutoff, 0, 1, false},
        {"half-a-microsecond-after-cutoff", kCutoff, 500, 1, false},
        {"one-microsecond-before", kCutoff - 1, 0, 3, true},
        {"one-second-before", kCutoff - 1'000'000, 0, 10, true},
        {"in-the-future", kNow + 100'000'000, 0, 1, false},
        {".hidden", kCutoff - 3'600'000'000, 0, 20, true},
        {"fresh", kNow, 0, 1, false},
    };
    testing::TempDir dir;
    for (const Entry& e : entries) {
        makeFile(dir.path() / e.name, e.size, e.mtime, e.nanoExtra);
    }
    // An old subfolder with an old file inside, and an old link to an old file elsewhere.
    testing::TempDir elsewhere;
    makeFile(elsewhere.path() / "target", 5, kCutoff - 3'600'000'000);
    fs::create_directory(dir.path() / "subfolder");
    makeFile(dir.path() / "subfolder" / "inner", 5, kCutoff - 3'600'000'000);
    setModificationTime(dir.path() / "subfolder", kCutoff - 3'600'000'000);
    fs::create_symlink(elsewhere.path() / "target", dir.path() / "link");
    setModificationTime(dir.path() / "link", kCutoff - 3'600'000'000);

    // The subfolder, its inner file and the link are all old, yet none is removed or counted: only
    // regular files directly in the folder go.
    const Result result = OrphanedFileSweeper::sweep(dir.path(), kMaxAge, platform::Date(kNow));
    EXPECT_EQ(result, (Result{3, 33, 0}));
    for (const Entry& e : entries) {
        SCOPED_TRACE(e.name);
        EXPECT_EQ(fs::exists(dir.path() / e.name), !e.removed);
    }
    EXPECT_TRUE(fs::exists(dir.path() / "subfolder" / "inner"));
    EXPECT_TRUE(fs::is_symlink(dir.path() / "link"));
    EXPECT_TRUE(fs::exists(elsewhere.path() / "target"));
}

TEST(OrphanedFileSweeperTest, CountsTheSizesOfRemovedFiles) {
    testing::TempDir dir;
    makeFile(dir.path() / "a", 10, kCutoff - 1'000'000);
    makeFile(dir.path() / "b", 20, kCutoff - 1'000'000);
    EXPECT_EQ(OrphanedFileSweeper::sweep(dir.path(), kMaxAge, platform::Date(kNow)),
              (Result{2, 30, 0}));
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

// A missing path and a path naming a plain file both give an all-zero result, and that file is
// left alone.
TEST(OrphanedFileSweeperTest, MissingOrUnlistableFolderGivesZeros) {
    testing::TempDir dir;
    EXPECT_EQ(OrphanedFileSweeper::sweep(dir.path() / "missing", kMaxAge, platform::Date(kNow)),
              Result{});
    makeFile(dir.path() / "file", 1, kCutoff - 1'000'000);
    EXPECT_EQ(OrphanedFileSweeper::sweep(dir.path() / "file", kMaxAge, platform::Date(kNow)),
              Result{});
    EXPECT_TRUE(fs::exists(dir.path() / "file"));
}

TEST(OrphanedFileSweeperTest, FailedRemovalsCountOnlyAsFailed) {
    testing::TempDir dir;
    makeFile(dir.path() / "stuck", 10, kCutoff - 1'000'000);
    makeFile(dir.path() / "goes", 20, kCutoff - 1'000'000);
    // The remover reports failure for "stuck", so only "goes" counts: one removal of 20 bytes and
    // one failure.
    const auto result = OrphanedFileSweeper::detail::sweep(
        dir.path(), kMaxAge, platform::Date(kNow),
        [](const fs::path& file) { return file.filename() != "stuck" && fs::remove(file); });
    EXPECT_EQ(result, (Result{1, 20, 1}));
    EXPECT_TRUE(fs::exists(dir.path() / "stuck"));
}

TEST(OrphanedFileSweeperTest, UnusualAgesNeverRemoveFreshFiles) {
    testing::TempDir dir;
    makeFile(dir.path() / "file", 1, kNow - 1'000'000);
    // A NaN age, a huge age and an infinite age all remove nothing. Age 0 makes the one-second-old
    // file old enough.
    for (const double age : {std::nan(""), 1e300, std::numeric_limits<double>::infinity()}) {
        SCOPED_TRACE(age);
        EXPECT_EQ(OrphanedFileSweeper::sweep(dir.path(), age, platform::Date(kNow)), Result{});
    }
    EXPECT_EQ(OrphanedFileSweeper::sweep(dir.path(), 0, platform::Date(kNow)), (Result{1, 1, 0}));
}

}  // namespace
}  // namespace corvane
