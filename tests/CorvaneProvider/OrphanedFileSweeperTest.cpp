/*
 * Tests the sweep that deletes old regular files directly inside one folder and returns a Result
 * of how many it removed, their total bytes and how many removals failed, in that order. A file
 * counts as old when its modification time lies before now minus the given age in seconds. The
 * helpers below create files and set their times in microseconds through utimensat, so each case
 * can sit exactly on either side of the cutoff. Subfolders, their contents and symlinks are left
 * alone, and unusual ages or out-of-range times must never lead to removing a fresh file.
 */
#include "CorvaneProvider/OrphanedFileSweeper.hpp"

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

// kMaxAge is one hour in seconds, which is 3'600'000'000 microseconds, so kCutoff is exactly one
// hour before kNow.
constexpr std::int64_t kNow = 1'700'000'000'000'000;  // microseconds since 1970
constexpr double kMaxAge = 3600;
constexpr std::int64_t kCutoff = kNow - 3'600'000'000;

// Both the access and modification times get the same value, and AT_SYMLINK_NOFOLLOW makes a
// link's own times change, not its target's.
void setFileTimes(const fs::path& path, timespec time) {
    const timespec times[2] = {time, time};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// Splits microseconds into seconds and nanoseconds; nanoExtra adds nanoseconds below the
// microsecond, so 500 places the file half a microsecond after the given time.
void setModificationTime(const fs::path& path, std::int64_t micros, int nanoExtra = 0) {
    setFileTimes(path, timespec{static_cast<time_t>(micros / 1'000'000),
                                static_cast<long>((micros % 1'000'000) * 1000 + nanoExtra)});
}

void makeFile(const fs::path& path, std::size_t size, std::int64_t mtime, int nanoExtra = 0) {
    std::ofstream(path, std::ios::binary) << std::string(size, 'x');
    setModificationTime(path, mtime, nanoExtra);
}

// The cutoff is exclusive: files at the cutoff or half a microsecond after it stay, while one
// microsecond before is old enough. The old subfolder, the file inside it and the old link (with
// its old target) must all survive.
TEST(OrphanedFileSweeperTest, RemovesOnlyOldRegularFiles) {
    struct Entry {
        const char* name;
        std::int64_t mtime;
        int nanoExtra;
        std::size_t size;
        bool removed;
    };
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

    // Three files go: 3 + 10 + 20 bytes, which makes 33, with no failures.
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

// A path that does not exist and a path that names a regular file both yield all zeros, and the
// file itself is not touched.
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
    // detail::sweep takes the remover. Returning false counts the file as failed and leaves its 10
    // bytes out, so only "goes" adds its 20.
    const auto result = OrphanedFileSweeper::detail::sweep(
        dir.path(), kMaxAge, platform::Date(kNow),
        [](const fs::path& file) { return file.filename() != "stuck" && fs::remove(file); });
    EXPECT_EQ(result, (Result{1, 20, 1}));
    EXPECT_TRUE(fs::exists(dir.path() / "stuck"));
}

// A NaN, huge or infinite age removes nothing, even from a folder holding a one-second-old file.
// An age of 0 does remove that file.
TEST(OrphanedFileSweeperTest, UnusualAgesNeverRemoveFreshFiles) {
    testing::TempDir dir;
    makeFile(dir.path() / "file", 1, kNow - 1'000'000);
    for (const double age : {std::nan(""), 1e300, std::numeric_limits<double>::infinity()}) {
        SCOPED_TRACE(age);
        EXPECT_EQ(OrphanedFileSweeper::sweep(dir.path(), age, platform::Date(kNow)), Result{});
    }
    EXPECT_EQ(OrphanedFileSweeper::sweep(dir.path(), 0, platform::Date(kNow)), (Result{1, 1, 0}));
}

// File systems such as tmpfs keep any 64-bit second count; in microseconds such times lie beyond
// 64 bits. They must read as the far future (kept) or the far past (removed), never wrap around.
TEST(OrphanedFileSweeperTest, TimesBeyondSixtyFourBitMicrosecondsSaturate) {
    // /dev/shm is tmpfs, which stores such times unclamped; ext4 would clamp them to 2446.
    const fs::path base =
        fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    testing::TempDir dir(base);
    struct Entry {
        const char* name;
        timespec mtime;
        bool removed;
    };
    // 1e16 seconds is 1e22 microseconds, far beyond the int64 limit of about 9.22e18. The
    // ±9.3e12-second entries lie just past that limit once converted (9.3e18 microseconds).
    constexpr time_t kFar = 10'000'000'000'000'000;  // seconds: 1e22 microseconds
    const Entry entries[] = {
        {"far-future", {kFar, 0}, false},
        {"just-beyond-the-range", {9'300'000'000'000, 0}, false},
        {"latest-second", {std::numeric_limits<time_t>::max(), 999'999'999}, false},
        {"far-past", {-kFar, 0}, true},
        {"just-below-the-range", {-9'300'000'000'000, 0}, true},
        {"earliest-second", {std::numeric_limits<time_t>::min(), 0}, true},
    };
    for (const Entry& e : entries) {
        std::ofstream(dir.path() / e.name) << "x";
        setFileTimes(dir.path() / e.name, e.mtime);
    }
    // Far-future times must be kept and far-past ones removed, with no removal failing.
    const Result result = OrphanedFileSweeper::sweep(dir.path(), kMaxAge, platform::Date(kNow));
    for (const Entry& e : entries) {
        SCOPED_TRACE(e.name);
        EXPECT_EQ(fs::exists(dir.path() / e.name), !e.removed);
    }
    EXPECT_EQ(result.failed, 0);
}

}  // namespace
}  // namespace corvane
