// Readying a mount point: what is there decides between using it, cleaning it up and refusing
// it. The stale case is a real FUSE mount whose server went away (its /dev/fuse descriptor
// closed), as a killed domain child leaves it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string>

#include "FileProviderHost/FuseFileSystem.hpp"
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
