/*
 * Exercises atomic file writing and reading in a real temporary folder: writeFileAtomically fills
 * a hidden temporary file beside the target and renames it into place. The tests check the
 * resulting mode and inode, and that the temporary file is private while it is written. They check
 * that failures and dead writers leave nothing behind while locked temporaries stay, and that
 * concurrent writers of one target all succeed. readWholeFile is checked on missing paths,
 * folders, empty files and its size limit.
 */
#include "Platform/FileIO.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "Platform/Errors.hpp"
#include "support/TempDir.hpp"

namespace corvane::platform {
namespace {

namespace fs = std::filesystem;

unsigned modeOf(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    // Keeps the permission bits plus setuid, setgid and sticky, dropping the file-type bits so
    // results compare to plain modes like 0600.
    return st.st_mode & 07777;
}

std::vector<std::string> namesIn(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    // directory_iterator gives no fixed order, so sorting lets listings compare equal to a literal
    // vector.
    std::sort(names.begin(), names.end());
    return names;
}

TEST(FileIOTest, WritesAndReplacesWithTheGivenMode) {
    testing::TempDir dir;
    const fs::path target = dir.path() / "file";
    // The length 7 keeps the embedded NUL and the bytes after it. With no mode given, the file
    // must end up 0600.
    writeFileAtomically(target, std::string("one\0two", 7));
    EXPECT_EQ(readWholeFile(target), std::string("one\0two", 7));
    EXPECT_EQ(modeOf(target), 0600u);

    struct stat before {};
    ::stat(target.c_str(), &before);
    writeFileAtomically(target, "replaced", 0644);
    struct stat after {};
    ::stat(target.c_str(), &after);
    EXPECT_EQ(readWholeFile(target), "replaced");
    EXPECT_EQ(modeOf(target), 0644u);
    EXPECT_NE(before.st_ino, after.st_ino);  // a new file, renamed into place
    EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"file"});
}

// Watches the folder while a large write is under way: the temporary file must never be
// readable by group or others, even with a permissive umask.
TEST(FileIOTest, TemporaryFileIsPrivateFromTheStart) {
    testing::TempDir dir;
    // With umask 0 nothing masks the mode the writer asks for, so any group or other bits it sets
    // at creation would show.
    const mode_t previousMask = ::umask(0);
    const int inotify = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(inotify, 0);
    ASSERT_GE(::inotify_add_watch(inotify, dir.path().c_str(), IN_CREATE), 0);

    std::atomic<bool> done{false};
    std::atomic<int> observed{0};
    std::atomic<int> widened{0};
    std::thread watcher([&] {
        char buffer[4096];
        while (!done) {
            pollfd pfd{inotify, POLLIN, 0};
            // A 10 ms timeout lets the loop recheck done instead of blocking forever once the
            // writes stop.
            if (::poll(&pfd, 1, 10) <= 0)
                continue;
            const ssize_t n = ::read(inotify, buffer, sizeof buffer);
            // One read can return several variable-length events; each is a header followed by len
            // bytes of name, so the offset steps by both.
            for (ssize_t offset = 0; offset < n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
                if (event->len > 0) {
                    struct stat st {};
                    // The temporary file may already be renamed away by the time of this stat;
                    // such misses are simply not counted.
                    if (::stat((dir.path() / event->name).c_str(), &st) == 0) {
                        ++observed;
                        if ((st.st_mode & 077) != 0)
                            ++widened;
                    }
                }
                offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
    });
    // Three 16 MiB writes widen the window in which the temporary file exists and can be caught.
    const std::string big(16 * 1024 * 1024, 's');
    for (int i = 0; i < 3; ++i) {
        writeFileAtomically(dir.path() / "secret", big);
    }
    done = true;
    watcher.join();
    ::close(inotify);
    ::umask(previousMask);
    EXPECT_EQ(widened, 0);
    EXPECT_EQ(modeOf(dir.path() / "secret"), 0600u);
    // Catching the file is a race, so seeing none is logged rather than failed.
    if (observed == 0) {
        GTEST_LOG_(INFO) << "the watcher never caught a temporary file in time";
    }
}

TEST(FileIOTest, FailuresLeaveNoTemporaryFileBehind) {
    testing::TempDir dir;
    std::ofstream(dir.path() / "plain") << "keep";
    fs::create_directory(dir.path() / "folder");
    std::ofstream(dir.path() / "folder" / "inside") << "x";

    struct Case {
        const char* name;
        fs::path target;
        int code;
    };
    // A folder as the target and a regular file as the parent both give writeUnknown; only a
    // missing parent folder maps to noSuchFile.
    const Case cases[] = {
        {"target is a folder", dir.path() / "folder", FileErrorCode::writeUnknown},
        {"target's folder is a file", dir.path() / "plain" / "child", FileErrorCode::writeUnknown},
        {"target's folder is missing", dir.path() / "missing" / "child", FileErrorCode::noSuchFile},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            writeFileAtomically(c.target, "bytes");
            ADD_FAILURE() << "the write succeeded";
        } catch (const FileError& e) {
            EXPECT_EQ(e.code(), c.code);
        }
        // After each failure the folder must hold exactly what setup made: no temporary file, and
        // the plain file untouched.
        EXPECT_EQ(namesIn(dir.path()), (std::vector<std::string>{"folder", "plain"}));
        EXPECT_EQ(namesIn(dir.path() / "folder"), std::vector<std::string>{"inside"});
        EXPECT_EQ(readWholeFile(dir.path() / "plain"), "keep");
    }
}

// A writer that died mid-write leaves its temporary file: a full copy of what it wrote (for a
// secret file, the secret). The next write of that target, or an explicit cleanup, removes those
// and nothing else.
TEST(FileIOTest, StaleTemporaryFilesOfTheTargetAreRemoved) {
    struct Entry {
        const char* name;
        bool removed;
    };
    // A stale name is a dot, the target's name, .tmp- and exactly six letters or digits; anything
    // else, even a near miss, stays.
    const Entry entries[] = {
        {".secret.tmp-a1B2c3", true},
        {".secret.tmp-ZZZZZZ", true},
        {".secret.tmp-a1B2c", false},     // too short
        {".secret.tmp-a1B2c3d", false},   // too long
        {".secret.tmp-a1B2-3", false},    // not what mkstemp writes
        {"secret.tmp-a1B2c3", false},     // not hidden
        {".secret.tmp-a1B2c3.x", false},  // another target's name
        {".other.tmp-a1B2c3", false},     // another target's temporary file
        {".secret.tmp-a1B2c3.tmp-a1B2c3", false},
        {".secre.tmp-a1B2c3", false},
        {"other", false},
    };
    for (const bool byWrite : {true, false}) {
        SCOPED_TRACE(byWrite ? "next write" : "explicit cleanup");
        testing::TempDir dir;
        for (const Entry& e : entries) {
            std::ofstream(dir.path() / e.name) << "old secret";
        }
        // Same form, but a folder and a link: not files we made.
        fs::create_directory(dir.path() / ".secret.tmp-folder");
        // folder and link12 both have the six-character shape, so only their type keeps them. The
        // check on other shows the link's target was not touched either.
        fs::create_symlink(dir.path() / "other", dir.path() / ".secret.tmp-link12");

        if (byWrite) {
            writeFileAtomically(dir.path() / "secret", "new");
            EXPECT_EQ(readWholeFile(dir.path() / "secret"), "new");
        } else {
            // Only the two well-formed regular files match, so the count is 2.
            EXPECT_EQ(removeStaleTemporaryFiles(dir.path() / "secret"), 2);
        }
        for (const Entry& e : entries) {
            SCOPED_TRACE(e.name);
            EXPECT_EQ(fs::exists(dir.path() / e.name), !e.removed);
        }
        EXPECT_TRUE(fs::is_directory(dir.path() / ".secret.tmp-folder"));
        EXPECT_TRUE(fs::is_symlink(dir.path() / ".secret.tmp-link12"));
        EXPECT_EQ(readWholeFile(dir.path() / "other"), "old secret");
    }
}

// A temporary file whose writer is still at work is locked, and stays.
TEST(FileIOTest, ATemporaryFileInUseIsNotStale) {
    testing::TempDir dir;
    const fs::path inUse = dir.path() / ".file.tmp-Abc123";
    std::ofstream(inUse) << "being written";
    const int fd = ::open(inUse.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // While this lock is held, neither cleanup nor the next write may remove the file.
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    EXPECT_EQ(removeStaleTemporaryFiles(dir.path() / "file"), 0);
    writeFileAtomically(dir.path() / "file", "x");
    EXPECT_TRUE(fs::exists(inUse));
    ::close(fd);
    // Closing the descriptor releases the lock, so the same file is now stale and is removed.
    EXPECT_EQ(removeStaleTemporaryFiles(dir.path() / "file"), 1);
    EXPECT_FALSE(fs::exists(inUse));
    // A missing folder counts as nothing to remove rather than as an error.
    EXPECT_EQ(removeStaleTemporaryFiles(dir.path() / "missing-folder" / "file"), 0);
}

// Writers of one target clean up after dead writers while living ones are mid-write: every
// write still succeeds and the file ends whole.
TEST(FileIOTest, ConcurrentWritersDoNotRemoveEachOthersTemporaryFiles) {
    testing::TempDir dir;
    const fs::path target = dir.path() / "file";
    constexpr int kThreads = 4;
    constexpr int kWrites = 50;
    std::atomic<int> failures{0};
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
        writers.emplace_back([&, t] {
            // Each thread writes its own letter, so a file that mixes letters or is cut short
            // would mean two writes interleaved.
            const std::string bytes(64 * 1024, static_cast<char>('a' + t));
            for (int i = 0; i < kWrites; ++i) {
                try {
                    writeFileAtomically(target, bytes);
                } catch (const FileError&) {
                    ++failures;
                }
            }
        });
    }
    for (auto& writer : writers) {
        writer.join();
    }
    EXPECT_EQ(failures, 0);
    const std::string last = readWholeFile(target);
    ASSERT_EQ(last.size(), 64u * 1024);
    EXPECT_EQ(last.find_first_not_of(last[0]), std::string::npos);
    // No writer's temporary file is left once all have finished.
    EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"file"});
}

TEST(FileIOTest, ReadWholeFileFailures) {
    testing::TempDir dir;
    try {
        readWholeFile(dir.path() / "missing");
        ADD_FAILURE() << "a missing file was read";
    } catch (const FileError& e) {
        EXPECT_EQ(e.code(), FileErrorCode::noSuchFile);
    }
    EXPECT_THROW(readWholeFile(dir.path()), FileError);  // a folder
    std::ofstream(dir.path() / "big") << std::string(100, 'x');
    // The second argument is a size limit that includes its bound: 100 bytes fail against 99 and
    // pass against 100.
    EXPECT_THROW(readWholeFile(dir.path() / "big", 99), FileError);
    EXPECT_EQ(readWholeFile(dir.path() / "big", 100).size(), 100u);
    std::ofstream(dir.path() / "empty");
    EXPECT_EQ(readWholeFile(dir.path() / "empty"), "");
}

}  // namespace
}  // namespace corvane::platform
