// Readying a mount point: what is there decides between using it, cleaning it up and refusing
// it. The stale case is a real FUSE mount whose server went away (its /dev/fuse descriptor
// closed), as a killed domain child leaves it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string>

#include "FileProviderHost/FuseFileSystem.hpp"
#include "FileProviderHost/MountPoint.hpp"
#include "support/TempDir.hpp"

namespace corvane::host {
namespace {

// Mounts a FUSE file system at `path` and drops its server at once. False when this machine
// cannot (no /dev/fuse, or not allowed to mount).
bool makeStaleMount(const std::filesystem::path& path) {
    const int fd = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    const std::string options = "fd=" + std::to_string(fd) +
                                ",rootmode=40000,user_id=" + std::to_string(::getuid()) +
                                ",group_id=" + std::to_string(::getgid());
    const int rc = ::mount("stale-test", path.c_str(), "fuse.stale-test", MS_NOSUID | MS_NODEV,
                           options.c_str());
    ::close(fd);
    return rc == 0;
}

TEST(MountPointTest, WhatIsThereDecidesHowTheMountPointIsReadied) {
    const struct {
        const char* name;
        std::function<void(const std::filesystem::path&)> arrange;
        bool usable;
    } cases[] = {
        {"missing: created", [](const std::filesystem::path&) {}, true},
        {"an empty folder", [](const auto& p) { std::filesystem::create_directories(p); }, true},
        {"a folder with a file",
         [](const auto& p) {
             std::filesystem::create_directories(p);
             std::ofstream(p / "keep.txt") << "x";
         },
         false},
        {"a file", [](const auto& p) { std::ofstream(p) << "x"; }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TempDir temp;
        const auto path = temp.path() / "mount";
        c.arrange(path);
        if (c.usable) {
            EXPECT_NO_THROW(prepareMountPoint(path));
            EXPECT_TRUE(std::filesystem::is_directory(path));
        } else {
            EXPECT_THROW(prepareMountPoint(path), std::runtime_error);
            EXPECT_TRUE(std::filesystem::exists(path)) << "left as it was";
        }
    }
}

// True when the folder open at `fd` carries the immutable flag.
bool immutable(int fd) {
    int flags = 0;
    return ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags & FS_IMMUTABLE_FL) != 0;
}

// Nothing may be written to the bare folder once no mount sits on it: root passes any mode, so
// the flag counts for it, the mode for everyone else. A removal that fails keeps both.
TEST(MountPointTest, AFolderClosedToWritesStaysClosedUnlessItIsRemoved) {
    const struct {
        const char* name;
        bool holdsAFile;
    } cases[] = {{"empty: removed", false}, {"holds a file: kept closed", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TempDir temp;
        const auto path = temp.path() / "mount";
        prepareMountPoint(path);
        if (c.holdsAFile) {
            std::ofstream(path / "left.txt") << "x";
        }
        const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        closeToWrites(fd);
        struct stat st {};
        ASSERT_EQ(::fstat(fd, &st), 0);
        EXPECT_EQ(st.st_mode & 0222, 0u) << "writable by its owner";
        const bool flagged = immutable(fd);
        if (::geteuid() == 0) {
            EXPECT_TRUE(flagged) << "root could write there";
        }
        EXPECT_EQ(removeMountPoint(path), !c.holdsAFile);
        if (c.holdsAFile) {
            EXPECT_EQ(immutable(fd), flagged) << "opened to writes by a failed removal";
            ::fchmod(fd, 0700);
            int none = 0;
            ::ioctl(fd, FS_IOC_SETFLAGS, &none);
        }
        ::close(fd);
    }
}

TEST(MountPointTest, AStaleMountIsCleanedUp) {
    testing::TempDir temp;
    const auto path = temp.path() / "mount";
    std::filesystem::create_directories(path);
    if (!makeStaleMount(path)) {
        GTEST_SKIP() << "cannot mount FUSE here";
    }
    struct stat st {};
    ASSERT_NE(::stat(path.c_str(), &st), 0);
    ASSERT_EQ(errno, ENOTCONN) << "the mount is stale";
    EXPECT_NO_THROW(prepareMountPoint(path));
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_TRUE(std::filesystem::is_empty(path));
    if (::stat(path.c_str(), &st) != 0) {
        detachMount(path);  // never leave it behind
    }
}

}  // namespace
}  // namespace corvane::host
