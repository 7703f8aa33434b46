#include "Corvane/Core/DomainWatch.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "Corvane/Core/UserDefaults.hpp"
#include "Corvane/ViewModels/MenuBarLabelViewModel.hpp"
#include "Corvane/ViewModels/MenuBarPanelViewModel.hpp"
#include "support/PanelFixtures.hpp"

namespace corvane::app {
namespace {

using Direction = TransferRecord::Direction;
using State = TransferRecord::State;
using Panel = viewmodels::MenuBarPanelViewModel;

// The panel and the tray label over a watch whose mounts the test decides.
struct WatchWorld {
    WatchWorld() {
        watch = DomainWatch::create({world.queue, world.service, [this](const fp::Domain& domain) {
                                         return mounted.count(domain.displayName) > 0;
                                     }});
        panel = std::make_unique<Panel>(Panel::Dependencies{*world.transfers,
                                                            *world.domains,
                                                            world.shell,
                                                            {},
                                                            std::nullopt,
                                                            {},
                                                            nullptr,
                                                            watch.get()});
        label = std::make_unique<viewmodels::MenuBarLabelViewModel>(
            viewmodels::MenuBarLabelViewModel::Dependencies{*world.transfers, defaults,
                                                            world.domains.get(), watch.get()});
    }
    // Answers the watch's question: the domains, then the waiting files of each mounted one
    // (only those are asked about).
    void answer(const std::vector<fp::Domain>& domains,
                const std::map<std::string, host::PendingChanges>& waiting = {}) {
        ASSERT_TRUE(world.service.releaseDomains(domains));
        world.queue.runPending();
        for (const auto& domain : domains) {
            if (mounted.count(domain.displayName) == 0) {
                continue;
            }
            const auto found = waiting.find(domain.identifier);
            ASSERT_TRUE(world.service.releasePending(
                domain.identifier,
                found != waiting.end() ? found->second : host::PendingChanges{0, {}}));
        }
        world.queue.runPending();
        EXPECT_TRUE(world.service.pending().empty());
    }
    void nextRound() { world.queue.advance(DomainWatch::kInterval); }

    testing::PanelWorld world;
    testing::TempDir home;
    UserDefaults defaults{home.path() / "defaults.json"};
    std::set<std::string> mounted;
    std::shared_ptr<DomainWatch> watch;
    std::unique_ptr<Panel> panel;
    std::unique_ptr<viewmodels::MenuBarLabelViewModel> label;
};

// The daemon died: nothing was mounted for most of a minute, until some other request happened
// to start it again, and the panel said "Up to Date" all along.
TEST(DomainWatchTest, ADaemonThatDiedIsAskedForWithinSecondsAndMissingFoldersAreNamed) {
    WatchWorld w;
    const auto work = w.world.addAccount("Work", {});
    const fp::Domain domain{work.id.string(), "Work"};
    w.mounted = {"Work"};
    w.watch->start();
    w.answer({domain});
    EXPECT_EQ(w.panel->headerText(), "Corvane: Up to Date");
    // The same answer again changes nothing the views would redraw for.
    int announcements = 0;
    w.watch->changed.connect([&] { ++announcements; });
    w.nextRound();
    w.answer({domain});
    EXPECT_EQ(announcements, 0);

    // Every few seconds it asks again; a question the daemon does not answer is what starts it.
    w.nextRound();
    ASSERT_EQ(w.world.service.calls("getDomains").size(), 3u);
    w.mounted.clear();
    ASSERT_TRUE(w.world.service.releaseDomains(
        {}, testing::serviceError("The file provider daemon does not answer.")));
    w.world.queue.runPending();
    EXPECT_EQ(w.panel->headerText(), "Corvane: Attention Needed \u2014 Not mounted: Work");
    EXPECT_EQ(w.panel->headerSymbol(), "exclamationmark.triangle");
    EXPECT_EQ(w.label->tooltip(), "Corvane: Attention Needed \u2014 Not mounted: Work");

    // Started again, it answers before its domain's folder is back: still said.
    w.nextRound();
    w.answer({domain});
    EXPECT_EQ(w.panel->headerText(), "Corvane: Attention Needed \u2014 Not mounted: Work");

    w.mounted = {"Work"};
    w.nextRound();
    w.answer({domain});
    EXPECT_EQ(w.panel->headerText(), "Corvane: Up to Date");
    EXPECT_EQ(w.label->imageName(), "MenuBarIcon");
}

TEST(DomainWatchTest, ADaemonThatCannotStartIsNamedAndOneQuestionIsOutAtATime) {
    WatchWorld w;
    w.world.addAccount("Work", {});
    w.watch->start();
    // Not answered yet: the timer asks nothing more meanwhile.
    w.nextRound();
    w.nextRound();
    EXPECT_EQ(w.world.service.calls("getDomains").size(), 1u);
    ASSERT_TRUE(w.world.service.releaseDomains(
        {}, testing::serviceError("The file provider daemon could not be started: /x: gone.")));
    w.world.queue.runPending();
    EXPECT_EQ(w.panel->headerText(),
              "Corvane: Attention Needed \u2014 The file provider daemon could not be started: "
              "/x: gone.");
    w.nextRound();
    EXPECT_EQ(w.world.service.calls("getDomains").size(), 2u);
}

// While the server hung, files written into the folder showed nowhere: header and tray said "Up
// to Date" and the account "No recent activity". They wait from their close on, whatever the
// server does.
TEST(DomainWatchTest, FilesWaitingForTheirUploadAreShownByNameFromTheStart) {
    WatchWorld w;
    const auto work = w.world.addAccount("Work", {});
    const fp::Domain domain{work.id.string(), "Work"};
    w.world.transfers->refresh();
    w.mounted = {"Work"};
    w.watch->start();
    w.answer({domain}, {{domain.identifier, {3, {}, {"a.txt", "b.txt"}}}});

    EXPECT_EQ(w.panel->headerText(), "Corvane: Waiting to Upload (3 files)");
    EXPECT_EQ(w.label->tooltip(), "Corvane: Waiting to Upload (3 files)");
    EXPECT_EQ(w.label->imageName(), "MenuBarIconUp");
    auto blocks = w.panel->blocks();
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_FALSE(blocks[0].showNoRecentActivity);
    std::vector<std::pair<std::string, std::string>> rows;
    for (const auto& row : blocks[0].rows) {
        rows.emplace_back(row.filename, row.noteText.value_or(""));
    }
    EXPECT_EQ(rows, (std::vector<std::pair<std::string, std::string>>{
                        {"a.txt", "Waiting for its upload"},
                        {"b.txt", "Waiting for its upload"},
                        {"1 more file", "Waiting for its upload"}}));
    ASSERT_FALSE(blocks[0].rows.empty());
    EXPECT_EQ(blocks[0].rows[0].symbol, "clock");

    // Uploaded, they go.
    w.nextRound();
    w.answer({domain}, {{domain.identifier, {0, {}}}});
    EXPECT_EQ(w.panel->headerText(), "Corvane: Up to Date");
    EXPECT_TRUE(w.panel->blocks()[0].showNoRecentActivity);
}

TEST(DomainWatchTest, WaitingFilesStandBesideRunningUploadsAndTheExtensionsError) {
    struct Case {
        const char* name;
        std::vector<testing::Row> rows;
        testing::Stats stats;
        std::string header;
        std::vector<std::string> rowNames;
    };
    const std::vector<Case> cases = {
        {"one of them uploading",
         {{"a.txt", Direction::upload, State::active, 1, 4}},
         {},
         "Corvane: Uploading\u2026 25%",
         {"a.txt", "b.txt"}},
        // The count stays first; the account block names the error.
        {"the server out of reach",
         {},
         {std::nullopt, std::nullopt, "Cannot reach the server"},
         "Corvane: Waiting to Upload (2 files)",
         {"a.txt", "b.txt"}},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        WatchWorld w;
        const auto work = w.world.addAccount("Work", testCase.rows, testCase.stats);
        const fp::Domain domain{work.id.string(), "Work"};
        w.world.transfers->refresh();
        w.mounted = {"Work"};
        w.watch->start();
        w.answer({domain}, {{domain.identifier, {2, {}, {"a.txt", "b.txt"}}}});
        EXPECT_EQ(w.panel->headerText(), testCase.header);
        std::vector<std::string> names;
        const auto blocks = w.panel->blocks();
        ASSERT_EQ(blocks.size(), 1u);
        for (const auto& row : blocks[0].rows) {
            names.push_back(row.filename);
        }
        EXPECT_EQ(names, testCase.rowNames);  // a file that uploads has its transfer row only
    }
}

TEST(DomainWatchTest, AMountPointIsFoundInTheMountTableAsWritten) {
    testing::TempDir dir;
    const auto table = dir.path() / "mountinfo";
    std::ofstream(table)
        << "22 1 0:21 / /proc rw,nosuid - proc proc rw\n"
           "90 29 0:50 / /home/u/CloudStorage/Corvane-My\\040Bucket rw - fuse.corvane x rw\n"
           "91 29 0:51 / /home/u/CloudStorage/Corvane-Work2 rw - fuse.corvane x rw\n"
           "broken line\n";
    const std::vector<std::pair<const char*, bool>> cases = {
        {"/home/u/CloudStorage/Corvane-My Bucket", true},
        {"/home/u/CloudStorage/Corvane-My\\040Bucket", false},
        {"/home/u/CloudStorage/Corvane-Work", false},  // only a longer name is mounted
        {"/home/u/CloudStorage/Corvane-Work2/", true},
        {"/proc", true},
    };
    for (const auto& [path, mounted] : cases) {
        SCOPED_TRACE(path);
        EXPECT_EQ(isMountPoint(path, table), mounted);
    }
    EXPECT_FALSE(isMountPoint("/proc", dir.path() / "missing"));
}

}  // namespace
}  // namespace corvane::app
