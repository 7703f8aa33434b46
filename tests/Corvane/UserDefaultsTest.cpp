#include "Corvane/Core/UserDefaults.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "Platform/FileIO.hpp"
#include "support/TempDir.hpp"

namespace corvane::app {
namespace {

unsigned modeOf(const std::filesystem::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0);
    return info.st_mode & 07777;
}

TEST(UserDefaultsPathTest, FollowsTheConfigFolderRules) {
    struct Case {
        const char* name;
        std::optional<std::string> xdg;
        std::optional<std::string> home;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"xdg set", "/cfg", "/home/u", "/cfg/com.pellmoorsoftware.corvane/defaults.json"},
        {"xdg unset", std::nullopt, "/home/u",
         "/home/u/.config/com.pellmoorsoftware.corvane/defaults.json"},
        {"xdg empty", "", "/home/u", "/home/u/.config/com.pellmoorsoftware.corvane/defaults.json"},
        {"xdg relative", "cfg", "/home/u",
         "/home/u/.config/com.pellmoorsoftware.corvane/defaults.json"},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        EXPECT_EQ(userDefaultsPath(testCase.xdg, testCase.home).string(), testCase.expected);
    }
}

TEST(UserDefaultsTest, AnAbsentKeyIsNotFalseAndValuesSurviveARestart) {
    testing::TempDir dir;
    const auto file = dir.path() / "config" / "defaults.json";
    {
        UserDefaults defaults(file);
        EXPECT_EQ(defaults.boolValue("showActivityInMenuBar"), std::nullopt);
        defaults.setBool("showActivityInMenuBar", false);
        defaults.setString("UpdateManifestURL", "http://127.0.0.1:1/m.json");
        EXPECT_EQ(defaults.boolValue("showActivityInMenuBar"), false);
    }
    UserDefaults reread(file);
    EXPECT_EQ(reread.boolValue("showActivityInMenuBar"), false);
    EXPECT_EQ(reread.stringValue("UpdateManifestURL"), "http://127.0.0.1:1/m.json");
    // A value of another type is no value of the asked type.
    EXPECT_EQ(reread.boolValue("UpdateManifestURL"), std::nullopt);
    EXPECT_TRUE(reread.contains("UpdateManifestURL"));
    reread.remove("UpdateManifestURL");
    EXPECT_FALSE(UserDefaults(file).contains("UpdateManifestURL"));
    EXPECT_EQ(modeOf(file), 0600u);
    EXPECT_EQ(modeOf(file.parent_path()), 0700u);
}

TEST(UserDefaultsTest, ADamagedFileIsKeptRatherThanOverwritten) {
    testing::TempDir dir;
    const auto file = dir.path() / "defaults.json";
    std::ofstream(file) << "{\"showActivityInMenuBar\": tru";
    UserDefaults defaults(file);
    EXPECT_EQ(defaults.boolValue("showActivityInMenuBar"), std::nullopt);
    defaults.setBool("showActivityInMenuBar", true);
    auto kept = file;
    kept += ".unreadable";
    EXPECT_EQ(platform::readWholeFile(kept), "{\"showActivityInMenuBar\": tru");
    EXPECT_EQ(UserDefaults(file).boolValue("showActivityInMenuBar"), true);
}

}  // namespace
}  // namespace corvane::app
