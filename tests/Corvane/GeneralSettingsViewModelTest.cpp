/*
 * Tests the general-settings view model inside a temporary container and defaults file. Each World
 * wires the model's callbacks so that update-check requests, activity-switch notices and change
 * announcements are recorded. When the tab appears, the concurrent-transfer limit is read from the
 * container's settings file and clamped to 1 through 8. The file is rewritten in compact form only
 * when the shown limit changes, so a file whose value equals the limit already shown keeps its
 * exact bytes. Failed saves are provoked through the file system and must bring back the stored
 * limit with an error text. The activity switch writes the defaults file straight away.
 */
#include "Corvane/ViewModels/GeneralSettingsViewModel.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <limits>

#include "Platform/ContainerLayout.hpp"
#include "SharedModels/TransferSettings.hpp"
#include "support/PanelFixtures.hpp"
#include "support/TempDir.hpp"

namespace corvane::viewmodels {
namespace {

using Settings = GeneralSettingsViewModel;
using testing::folderLeavingNoRoomFor;

// Reads the whole file, or gives nullopt when it cannot be opened, so a case can tell "nothing was
// written" apart from an empty file; binary mode keeps the bytes exactly as they are on disk.
std::optional<std::string> fileText(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Owns the model under test and everything it reports to. home is declared before defaults, so its
// temporary folder exists when the defaults path is built from it.
struct World {
    // version defaults to "1.4.2"; passing nullopt builds the unversioned model, which shows "?".
    explicit World(std::filesystem::path settingsContainer,
                   std::optional<std::string> version = "1.4.2")
        : container(std::move(settingsContainer)),
          defaults(home.path() / "defaults.json"),
          model({container, defaults, std::move(version),
                 [this](bool interactive) { checks.push_back(interactive); },
                 [this] { ++activityTold; }}) {
        // Counts every change announcement, so tests can check that appearing or a failed save
        // tells the view to redraw.
        model.changed.connect([this] { ++announcements; });
    }

    // The settings file's place inside the container, as the platform layout derives it; tests
    // plant and inspect the file there.
    std::filesystem::path settingsFile() const {
        return platform::ContainerLayout(container).settingsFile();
    }
    // Creates the parent folder first, since a fresh container has none, then writes the raw text
    // so a case can plant malformed JSON or oddly spaced JSON.
    void writeSettings(const std::string& text) {
        std::filesystem::create_directories(settingsFile().parent_path());
        std::ofstream(settingsFile(), std::ios::binary) << text;
    }

    testing::TempDir home;
    std::filesystem::path container;
    app::UserDefaults defaults;
    Settings model;
    std::vector<bool> checks;
    int activityTold = 0;
    int announcements = 0;
};

// Pairs a fresh temporary container with a World over it; dir is declared first, so the folder
// exists before the world is built and is removed only after the world is gone.
struct FreshWorld {
    testing::TempDir dir;
    World world{dir.path()};
};

// Each case starts from a fresh world. Out-of-range values are clamped (12 to 8, 0 to 1) and
// written back. Unreadable text and a fraction both read as the default 4, and since 4 is already
// shown nothing is written, so the bad bytes stay.
TEST(GeneralSettingsViewModelTest, AppearingReadsTheLimitAndWritesOnlyWhatItChanged) {
    struct Case {
        const char* name;
        std::optional<std::string> file;  // none: no settings file
        std::int64_t shown;
        std::optional<std::string> afterwards;  // the file's bytes after the tab came up
    };
    // The compact form the model writes, with no spaces, unlike the hand-written inputs; this lets
    // a case tell a rewrite from an untouched file.
    const std::string written8 = R"({"maxConcurrentTransfers":8})";
    const std::string written6 = R"({"maxConcurrentTransfers":6})";
    const std::vector<Case> cases = {
        {"missing file", std::nullopt, 4, std::nullopt},
        {"file holding 4", R"({ "maxConcurrentTransfers" : 4 })", 4,
         R"({ "maxConcurrentTransfers" : 4 })"},
        {"file holding 12 is clamped and written back", R"({"maxConcurrentTransfers": 12})", 8,
         written8},
        {"file holding 0 is clamped to 1", R"({"maxConcurrentTransfers": 0})", 1,
         R"({"maxConcurrentTransfers":1})"},
        {"file holding 6", R"({ "maxConcurrentTransfers": 6 })", 6, written6},
        {"unreadable file reads as 4 and stays", "not json", 4, "not json"},
        {"a fraction reads as 4 and stays", R"({"maxConcurrentTransfers": 2.5})", 4,
         R"({"maxConcurrentTransfers": 2.5})"},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        FreshWorld fresh;
        auto& world = fresh.world;
        if (testCase.file) {
            world.writeSettings(*testCase.file);
        }
        // Before appear() the model shows its default of 4 without having read the file.
        EXPECT_EQ(world.model.maxConcurrent(), 4);  // before the tab comes up
        world.model.appear();
        EXPECT_EQ(world.model.maxConcurrent(), testCase.shown);
        EXPECT_EQ(fileText(world.settingsFile()), testCase.afterwards);
        EXPECT_EQ(world.model.limitError(), std::nullopt);
        // Appearing announces at least once even when the limit stays at 4.
        EXPECT_GE(world.announcements, 1);
    }
}

TEST(GeneralSettingsViewModelTest, SecondAppearanceRereadsTheFile) {
    FreshWorld fresh;
    auto& world = fresh.world;
    world.writeSettings(R"({"maxConcurrentTransfers": 6})");
    world.model.appear();
    world.writeSettings(R"({"maxConcurrentTransfers": 2})");  // changed behind the tab's back
    world.model.appear();
    EXPECT_EQ(world.model.maxConcurrent(), 2);
    // The reread 2 differs from the 6 shown, so the model rewrites the file in its own compact
    // form.
    EXPECT_EQ(fileText(world.settingsFile()), R"({"maxConcurrentTransfers":2})");
}

// After appear(), setMaxConcurrent clamps into 1 through 8 before saving; the int64 minimum clamps
// to 1 without overflowing. Setting 4 on a container with no file writes nothing, because 4 is
// already the shown limit.
TEST(GeneralSettingsViewModelTest, ChangesAfterAppearingAreWrittenAndClamped) {
    struct Case {
        std::int64_t set;
        std::int64_t shown;
        std::optional<std::string> file;
    };
    const std::vector<Case> cases = {
        {5, 5, R"({"maxConcurrentTransfers":5})"},
        {1, 1, R"({"maxConcurrentTransfers":1})"},
        {8, 8, R"({"maxConcurrentTransfers":8})"},
        {9, 8, R"({"maxConcurrentTransfers":8})"},
        {std::numeric_limits<std::int64_t>::min(), 1, R"({"maxConcurrentTransfers":1})"},
        {4, 4, std::nullopt},  // no change: nothing written
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.set);
        FreshWorld fresh;
        auto& world = fresh.world;
        world.model.appear();
        world.model.setMaxConcurrent(testCase.set);
        EXPECT_EQ(world.model.maxConcurrent(), testCase.shown);
        EXPECT_EQ(fileText(world.settingsFile()), testCase.file);
    }
}

// Before the tab has appeared, a new limit is only held in memory: the model shows 7, but no
// settings file is created.
TEST(GeneralSettingsViewModelTest, ChangesBeforeTheTabCameUpAreNotWritten) {
    FreshWorld fresh;
    auto& world = fresh.world;
    world.model.setMaxConcurrent(7);
    EXPECT_EQ(world.model.maxConcurrent(), 7);
    EXPECT_EQ(fileText(world.settingsFile()), std::nullopt);
}

// The label uses the singular "file" only for 1. Decrement is disabled at the lower bound 1 and
// increment at the upper bound 8.
TEST(GeneralSettingsViewModelTest, StepperLabelAndBounds) {
    struct Case {
        std::int64_t limit;
        std::string label;
        bool canDecrement;
        bool canIncrement;
    };
    const std::vector<Case> cases = {
        {1, "Transfer up to 1 file at a time", false, true},
        {2, "Transfer up to 2 files at a time", true, true},
        {4, "Transfer up to 4 files at a time", true, true},
        {8, "Transfer up to 8 files at a time", true, false},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.limit);
        FreshWorld fresh;
        auto& world = fresh.world;
        world.model.appear();
        world.model.setMaxConcurrent(testCase.limit);
        EXPECT_EQ(world.model.stepperLabel(), testCase.label);
        EXPECT_EQ(world.model.canDecrement(), testCase.canDecrement);
        EXPECT_EQ(world.model.canIncrement(), testCase.canIncrement);
    }
}

// A write that fails must not leave the stepper on a limit that neither program applies.
TEST(GeneralSettingsViewModelTest, FailedWriteShowsTheStoredLimitAgainAndSaysSo) {
    testing::TempDir dir;
    // The container is chosen so that the model's later save fails, while the test's own set-up
    // write still lands, as the 6 read on appear() confirms.
    const auto container = folderLeavingNoRoomFor(
        dir.path(), (std::filesystem::path("Corvane") / "settings.json").string());
    World world(container);
    world.writeSettings(R"({"maxConcurrentTransfers": 6})");
    world.model.appear();
    ASSERT_EQ(world.model.maxConcurrent(), 6);
    ASSERT_EQ(world.model.limitError(), std::nullopt);

    const int before = world.announcements;
    // The save of 7 fails, so the model falls back to the stored 6, sets an error that begins with
    // the fixed sentence, announces the change and leaves the file's spaced bytes untouched.
    world.model.setMaxConcurrent(7);
    EXPECT_EQ(world.model.maxConcurrent(), 6);
    EXPECT_EQ(world.model.stepperLabel(), "Transfer up to 6 files at a time");
    ASSERT_TRUE(world.model.limitError().has_value());
    EXPECT_TRUE(world.model.limitError()->starts_with(
        "Could not save the new limit; the limit shown is the one in effect. ("));
    EXPECT_GT(world.announcements, before);
    EXPECT_EQ(fileText(world.settingsFile()), R"({"maxConcurrentTransfers": 6})");
}

TEST(GeneralSettingsViewModelTest, SuccessfulWriteClearsTheError) {
    FreshWorld fresh;
    auto& world = fresh.world;
    // A file where the settings folder belongs: nothing can be written until it is gone.
    const auto folder = world.settingsFile().parent_path();
    std::filesystem::remove_all(folder);
    // Opening an ofstream on the folder path creates a regular file there, so creating the folder
    // fails.
    std::ofstream(folder) << "in the way";
    world.model.appear();
    world.model.setMaxConcurrent(3);
    // The save of 3 fails, so the limit stays at the 4 read on appear().
    EXPECT_EQ(world.model.maxConcurrent(), 4);
    ASSERT_TRUE(world.model.limitError().has_value());

    // Removing the blocking file lets the next save create the folder, succeed and clear the
    // error.
    std::filesystem::remove(folder);
    world.model.setMaxConcurrent(5);
    EXPECT_EQ(world.model.maxConcurrent(), 5);
    EXPECT_EQ(world.model.limitError(), std::nullopt);
    EXPECT_EQ(fileText(world.settingsFile()), R"({"maxConcurrentTransfers":5})");
}

// Each change writes showActivityInMenuBar into the defaults file at once and calls the activity
// callback once; a second UserDefaults over the same file proves the value really reached the
// disk.
TEST(GeneralSettingsViewModelTest, ActivitySwitchWritesTheDefaultAtOnce) {
    FreshWorld fresh;
    auto& world = fresh.world;
    EXPECT_TRUE(world.model.showActivity());  // absent means on
    world.model.setShowActivity(false);
    EXPECT_FALSE(world.model.showActivity());
    EXPECT_EQ(app::UserDefaults(world.defaults.file()).boolValue("showActivityInMenuBar"), false);
    EXPECT_EQ(world.activityTold, 1);
    world.model.setShowActivity(true);
    EXPECT_EQ(app::UserDefaults(world.defaults.file()).boolValue("showActivityInMenuBar"), true);
    EXPECT_EQ(world.activityTold, 2);
}

// The defaults file cannot be written here, so switching off leaves the stored state (absent,
// which reads as on) and the callback is never called. One announcement still makes the view read
// the switch again.
TEST(GeneralSettingsViewModelTest, ActivitySwitchThatCannotBeWrittenStaysAsStored) {
    testing::TempDir dir;
    const auto folder = folderLeavingNoRoomFor(dir.path(), "defaults.json");
    app::UserDefaults defaults(folder / "defaults.json");
    int told = 0;
    int announcements = 0;
    // No version and no update-check callback are passed; only the activity callback is counted.
    Settings model({dir.path(), defaults, std::nullopt, {}, [&] { ++told; }});
    model.changed.connect([&] { ++announcements; });
    model.setShowActivity(false);
    EXPECT_TRUE(model.showActivity());
    EXPECT_EQ(told, 0);
    EXPECT_EQ(announcements, 1);  // the switch reads the stored value again
}

TEST(GeneralSettingsViewModelTest, VersionAndInteractiveUpdateCheck) {
    FreshWorld fresh;
    auto& world = fresh.world;
    EXPECT_EQ(world.model.version(), "1.4.2");
    // The check runs through the update callback with true, which marks it as interactive.
    world.model.checkForUpdates();
    EXPECT_EQ(world.checks, std::vector<bool>{true});

    testing::TempDir dir;
    World unversioned(dir.path(), std::nullopt);
    EXPECT_EQ(unversioned.model.version(), "?");
}

}  // namespace
}  // namespace corvane::viewmodels
