/*
 * Tests the JSON-file user defaults. It checks the choice of path from XDG_CONFIG_HOME and HOME,
 * and typed reads that tell an absent key from false. It checks persistence across instances with
 * a 0600 file in a 0700 folder, and keeping each damaged file under numbered ".unreadable" names.
 * It also checks one changed signal per successful write, and failed writes that throw
 * platform::FileError with no signal and no value kept.
 */
#include "Corvane/Core/UserDefaults.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <vector>

#include "Platform/Errors.hpp"
#include "Platform/FileIO.hpp"
#include "support/TempDir.hpp"

namespace corvane::app {
namespace {

// Masks with 07777 so setuid, setgid and sticky bits also count in the comparison; a failed stat
// fails the test.
unsigned modeOf(const std::filesystem::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0);
    return info.st_mode & 07777;
}

// The XDG folder is used only when set, non-empty and absolute; otherwise the config folder under
// HOME is used.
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
    // A fresh instance rereads the file, so the removal must have been written through.
    EXPECT_FALSE(UserDefaults(file).contains("UpdateManifestURL"));
    // The file is private to its owner, and so is the folder made for it.
    EXPECT_EQ(modeOf(file), 0600u);
    EXPECT_EQ(modeOf(file.parent_path()), 0700u);
}

TEST(UserDefaultsTest, ADamagedFileIsKeptRatherThanOverwritten) {
    testing::TempDir dir;
    const auto file = dir.path() / "defaults.json";
    // A truncated JSON text, unreadable as a whole.
    std::ofstream(file) << "{\"showActivityInMenuBar\": tru";
    UserDefaults defaults(file);
    // Unreadable content reads as absent, not as false.
    EXPECT_EQ(defaults.boolValue("showActivityInMenuBar"), std::nullopt);
    // The first write moves the damaged text to ".unreadable" and writes a new file in its place.
    defaults.setBool("showActivityInMenuBar", true);
    auto kept = file;
    kept += ".unreadable";
    EXPECT_EQ(platform::readWholeFile(kept), "{\"showActivityInMenuBar\": tru");
    EXPECT_EQ(UserDefaults(file).boolValue("showActivityInMenuBar"), true);
}

// Each damaged version is a hand edit the user may still want: a later one must not replace the
// copy kept of an earlier one, nor a folder standing in the file's place be lost.
TEST(UserDefaultsTest, EachDamagedVersionIsKeptBesideTheEarlierOnes) {
    testing::TempDir dir;
    const auto file = dir.path() / "defaults.json";
    const auto keptAs = [&](const char* suffix) {
        auto kept = file;
        kept += suffix;
        return kept;
    };
    const std::vector<std::string> damaged = {"first", "[\"second\"]", "{\"third\""};
    for (const auto& text : damaged) {
        std::ofstream(file) << text;
        // Each write moves the damaged file aside under the next free suffix: ".unreadable", then
        // "-2", then "-3".
        UserDefaults(file).setBool("showActivityInMenuBar", true);
    }
    std::filesystem::remove(file);
    // A folder in the file's place is moved aside too, with its contents, as "-4".
    std::filesystem::create_directories(file / "inside");
    UserDefaults(file).setBool("showActivityInMenuBar", false);

    EXPECT_EQ(platform::readWholeFile(keptAs(".unreadable")), "first");
    EXPECT_EQ(platform::readWholeFile(keptAs(".unreadable-2")), "[\"second\"]");
    EXPECT_EQ(platform::readWholeFile(keptAs(".unreadable-3")), "{\"third\"");
    EXPECT_TRUE(std::filesystem::is_directory(keptAs(".unreadable-4") / "inside"));
    EXPECT_EQ(UserDefaults(file).boolValue("showActivityInMenuBar"), false);
}

TEST(UserDefaultsTest, AnnouncesEachStoredChangeAfterTheValueIsReadable) {
    testing::TempDir dir;
    UserDefaults defaults(dir.path() / "defaults.json");
    std::vector<std::optional<bool>> seen;
    // Reading inside the handler shows the new value is already stored when changed fires.
    defaults.changed.connect([&] { seen.push_back(defaults.boolValue("showActivityInMenuBar")); });

    struct Step {
        const char* name;
        std::function<void()> change;
        std::optional<bool> expected;
    };
    const std::vector<Step> steps = {
        {"set false", [&] { defaults.setBool("showActivityInMenuBar", false); }, false},
        // The same value again still tells the readers: they may have missed nothing, but a
        // second switch of the same key must not be lost either.
        {"set false again", [&] { defaults.setBool("showActivityInMenuBar", false); }, false},
        {"another key", [&] { defaults.setString("UpdateManifestURL", "http://127.0.0.1:1/"); },
         false},
        {"remove", [&] { defaults.remove("showActivityInMenuBar"); }, std::nullopt},
        {"set true", [&] { defaults.setBool("showActivityInMenuBar", true); }, true},
    };
    for (std::size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE(steps[i].name);
        steps[i].change();
        // Exactly one signal per step, including a repeated value and a change to another key.
        ASSERT_EQ(seen.size(), i + 1);
        EXPECT_EQ(seen.back(), steps[i].expected);
    }
}

TEST(UserDefaultsTest, AFailedWriteAnnouncesNothingAndKeepsTheValue) {
    testing::TempDir dir;
    // A plain file where the folder should be: the folder cannot be made, whoever runs this.
    std::ofstream(dir.path() / "blocker") << "x";
    UserDefaults defaults(dir.path() / "blocker" / "defaults.json");
    int emitted = 0;
    defaults.changed.connect([&] { ++emitted; });

    const std::vector<std::pair<const char*, std::function<void()>>> writes = {
        {"set bool", [&] { defaults.setBool("showActivityInMenuBar", false); }},
        {"set string", [&] { defaults.setString("UpdateManifestURL", "x"); }},
        {"remove", [&] { defaults.remove("showActivityInMenuBar"); }},
    };
    for (const auto& [name, write] : writes) {
        SCOPED_TRACE(name);
        // Each kind of write throws when the folder cannot be made.
        EXPECT_THROW(write(), platform::FileError);
    }
    // No failed write signals, and none leaves its value readable in memory.
    EXPECT_EQ(emitted, 0);
    EXPECT_EQ(defaults.boolValue("showActivityInMenuBar"), std::nullopt);
}

}  // namespace
}  // namespace corvane::app
