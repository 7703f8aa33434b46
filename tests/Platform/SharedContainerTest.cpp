#include "Platform/SharedContainer.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "Platform/Errors.hpp"
#include "support/TempDir.hpp"

namespace corvane::platform {
namespace {

namespace fs = std::filesystem;

constexpr const char* kGroup = "K2MW7QX4TB.com.pellmoorsoftware.corvane";

unsigned modeOf(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// Sets the process umask for the life of the object.
class ScopedUmask {
  public:
    explicit ScopedUmask(mode_t mask) : previous_(::umask(mask)) {}
    ~ScopedUmask() { ::umask(previous_); }

  private:
    mode_t previous_;
};

TEST(SharedContainerTest, CreatedPrivateWhateverTheUmask) {
    for (const mode_t mask : {mode_t{022}, mode_t{0}, mode_t{077}}) {
        SCOPED_TRACE(mask);
        testing::TempDir data;
        testing::ScopedEnv xdg("XDG_DATA_HOME", (data.path() / "deeper").string());
        ScopedUmask umask(mask);
        const fs::path container = sharedContainerPath();
        EXPECT_EQ(container, data.path() / "deeper" / kGroup);
        ASSERT_TRUE(fs::is_directory(container));
        EXPECT_EQ(modeOf(container), 0700u);
    }
}

TEST(SharedContainerTest, ExistingContainerIsMadePrivate) {
    testing::TempDir data;
    testing::ScopedEnv xdg("XDG_DATA_HOME", data.path().string());
    fs::create_directory(data.path() / kGroup);
    ::chmod((data.path() / kGroup).c_str(), 0777);
    sharedContainerPath();
    EXPECT_EQ(modeOf(data.path() / kGroup), 0700u);
}

TEST(SharedContainerTest, FallsBackToHomeForAMissingOrRelativeDataHome) {
    testing::TempDir home;
    testing::ScopedEnv homeEnv("HOME", home.path().string());
    for (const std::optional<std::string>& xdg :
         {std::optional<std::string>{}, std::optional<std::string>{""},
          std::optional<std::string>{"relative/data"}}) {
        SCOPED_TRACE(xdg.value_or("(unset)"));
        testing::ScopedEnv xdgEnv("XDG_DATA_HOME", xdg);
        EXPECT_EQ(sharedContainerPath(), home.path() / ".local" / "share" / kGroup);
    }
}

TEST(SharedContainerTest, NoUsableLocationIsNoSuchFile) {
    testing::TempDir dir;
    std::ofstream(dir.path() / "file") << "x";
    struct Case {
        const char* name;
        std::optional<std::string> xdg;
        std::optional<std::string> home;
    };
    const Case cases[] = {
        {"neither set", std::nullopt, std::nullopt},
        {"both relative", "data", "home"},
        {"a file where the data folder should be", (dir.path() / "file").string(), std::nullopt},
        {"a file inside the path", (dir.path() / "file" / "below").string(), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::ScopedEnv xdg("XDG_DATA_HOME", c.xdg);
        testing::ScopedEnv home("HOME", c.home);
        try {
            sharedContainerPath();
            ADD_FAILURE() << "a container was given";
        } catch (const FileError& e) {
            EXPECT_EQ(e.code(), FileErrorCode::noSuchFile);
        }
    }
}

TEST(SharedContainerTest, AFileWhereTheContainerShouldBe) {
    testing::TempDir data;
    testing::ScopedEnv xdg("XDG_DATA_HOME", data.path().string());
    std::ofstream(data.path() / kGroup) << "blocker";
    EXPECT_THROW(sharedContainerPath(), FileError);
    EXPECT_TRUE(fs::is_regular_file(data.path() / kGroup));
}

TEST(SharedContainerTest, CreateDirectoryWithMode) {
    testing::TempDir dir;
    createDirectoryWithMode(dir.path() / "a" / "b", 0700);
    EXPECT_EQ(modeOf(dir.path() / "a" / "b"), 0700u);
    createDirectoryWithMode(dir.path() / "a" / "b", 0750);  // existing: mode set outright
    EXPECT_EQ(modeOf(dir.path() / "a" / "b"), 0750u);

    std::ofstream(dir.path() / "file") << "x";
    EXPECT_THROW(createDirectoryWithMode(dir.path() / "file", 0700), FileError);
    EXPECT_THROW(createDirectoryWithMode(dir.path() / "file" / "sub", 0700), FileError);
    EXPECT_TRUE(fs::is_regular_file(dir.path() / "file"));
}

}  // namespace
}  // namespace corvane::platform
