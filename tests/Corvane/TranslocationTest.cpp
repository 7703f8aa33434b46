/*
 * Tests when Translocation treats the running bundle as translocated and where offerToRelocate
 * copies it. The fixture points the environment at a bundle under an AppTranslocation folder and
 * at temporary home and system folders. It adds scripted alerts, a recording shell and process
 * runner, and a read-only check driven by the readOnly member. After each offer the tests read the
 * alerts shown, the shell's termination count, the program written at each destination and the
 * detached relaunch command.
 */
#include "Corvane/Core/Translocation.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "Platform/FileIO.hpp"
#include "support/TempDir.hpp"
#include "support/UpdateFixtures.hpp"

namespace corvane::app {
namespace {

class TranslocationTest : public ::testing::Test {
  public:
    TranslocationTest() {
        testing::makeBundle(running, "running");
        environment.bundlePath = running;
        environment.homeFolder = root.path() / "home";
        environment.systemApplications = root.path() / "opt";
        // The check ignores its path and returns readOnly, so a test switches it by setting the
        // member.
        environment.isReadOnly = [this](const std::filesystem::path&) { return readOnly; };
        environment.alerts = &alerts;
        environment.shell = &shell;
        environment.processes = &processes;
        std::filesystem::create_directories(environment.homeFolder);
    }

    std::filesystem::path systemCopy() const {
        return environment.systemApplications / "Corvane.app";
    }
    std::filesystem::path homeCopy() const {
        return environment.homeFolder / "Applications" / "Corvane.app";
    }
    std::string program(const std::filesystem::path& bundle) const {
        return platform::readWholeFile(bundle / "bin" / "corvane");
    }
    // Makes a folder unusable for the copy whoever runs the test (root ignores permissions):
    // a plain file where the folder should be.
    void blockFolder(const std::filesystem::path& folder) {
        std::filesystem::create_directories(folder.parent_path());
        std::ofstream(folder) << "not a folder";
    }

    testing::TempDir root;
    // The running bundle's program contains "running", which program() reads back from a copy to
    // tell it apart from an "old" bundle.
    std::filesystem::path running = root.path() / "AppTranslocation" / "X1" / "Corvane 2.app";
    bool readOnly = false;
    testing::ScriptedAlertPresenter alerts;
    testing::RecordingAppShell shell;
    testing::RecordingProcessRunner processes;
    Translocation::Environment environment;
};

// A bundle in a plain temporary folder gets no offer, no alert and no termination; setting
// readOnly then makes the same bundle count as translocated.
TEST_F(TranslocationTest, ACopyThatCanUpdateItselfIsLeftAlone) {
    testing::TempDir plain;
    environment.bundlePath = plain.path() / "Corvane.app";
    EXPECT_FALSE(Translocation::offerToRelocate(environment));
    EXPECT_TRUE(alerts.shown.empty());
    EXPECT_EQ(shell.terminations, 0);
    readOnly = true;  // a read-only mount can never be updated in place
    EXPECT_TRUE(Translocation::isTranslocated(environment));
}

TEST_F(TranslocationTest, QuitMakesNoCopyAndEnds) {
    // The alert answers with its second button, Quit.
    alerts.scriptedButtons = {1};
    EXPECT_TRUE(Translocation::offerToRelocate(environment));
    ASSERT_EQ(alerts.shown.size(), 1u);
    EXPECT_EQ(alerts.shown[0].buttons, (std::vector<std::string>{"Move and Relaunch", "Quit"}));
    EXPECT_FALSE(std::filesystem::exists(systemCopy()));
    EXPECT_EQ(shell.terminations, 1);
    EXPECT_TRUE(processes.detached.empty());
}

TEST_F(TranslocationTest, DestinationOrderAndFailures) {
    struct Case {
        const char* name;
        std::function<void(TranslocationTest&)> prepare;
        std::optional<int> copiedTo;  // 0: system folder, 1: home folder, none: both failed
    };
    const std::vector<Case> cases = {
        {"an older copy in the system folder is replaced",
         [](TranslocationTest& t) { testing::makeBundle(t.systemCopy(), "old"); }, 0},
        {"system folder unusable",
         [](TranslocationTest& t) { t.blockFolder(t.environment.systemApplications); }, 1},
        {"only home holds a copy: home first",
         [](TranslocationTest& t) { testing::makeBundle(t.homeCopy(), "old"); }, 1},
        {"both hold a copy: system first",
         [](TranslocationTest& t) {
             testing::makeBundle(t.homeCopy(), "old");
             testing::makeBundle(t.systemCopy(), "old");
         },
         0},
        {"both unusable",
         [](TranslocationTest& t) {
             t.blockFolder(t.environment.systemApplications);
             t.blockFolder(t.environment.homeFolder / "Applications");
         },
         std::nullopt},
    };
    // All cases share one fixture, so both destinations, the recorded alerts, the detached
    // processes and the terminations are reset before each case.
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        std::filesystem::remove_all(environment.systemApplications);
        std::filesystem::remove_all(environment.homeFolder / "Applications");
        alerts.shown.clear();
        processes.detached.clear();
        shell.terminations = 0;
        testCase.prepare(*this);

        EXPECT_TRUE(Translocation::offerToRelocate(environment));
        EXPECT_EQ(shell.terminations, 1);
        // When both folders fail, a second critical alert names the home folder, nothing is
        // relaunched, and the app still terminates.
        if (!testCase.copiedTo) {
            ASSERT_EQ(alerts.shown.size(), 2u);
            EXPECT_EQ(alerts.shown[1].message, "Could not move Corvane");
            EXPECT_EQ(alerts.shown[1].style, AlertContent::Style::critical);
            // The last failure is the home folder's.
            EXPECT_NE(alerts.shown[1].informative.find(
                          (environment.homeFolder / "Applications").string()),
                      std::string::npos)
                << alerts.shown[1].informative;
            EXPECT_TRUE(processes.detached.empty());
            continue;
        }
        // Otherwise the chosen copy holds the running program and one detached process starts; its
        // script sleeps half a second and then execs $0, the copied program's path.
        const auto target = *testCase.copiedTo == 0 ? systemCopy() : homeCopy();
        EXPECT_EQ(program(target), "running");
        ASSERT_EQ(processes.detached.size(), 1u);
        EXPECT_EQ(processes.detached[0].arguments,
                  (std::vector<std::string>{"-c", "sleep 0.5; exec \"$0\"",
                                            (target / "bin" / "corvane").string()}));
    }
}

}  // namespace
}  // namespace corvane::app
