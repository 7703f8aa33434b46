/*
 * Checks that the panel header, its symbol, the tray tooltip and the per-file rows agree, all
 * built by HeaderWorld over one PanelWorld. Each table case adds the account "Work" with transfer
 * rows and stats. It may delete the account's secret or refuse an import, then shows the panel,
 * and may then feed the watch the daemon's domain and waiting files before reading the results.
 * The Clear tests follow a refused import, or a daemon error, through clearFinished and a later
 * reconciliation. The last test stores a deleted secret again and refreshes.
 */
#include "Corvane/ViewModels/StatusLine.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <set>

#include "Corvane/Core/UserDefaults.hpp"
#include "Corvane/ViewModels/MenuBarLabelViewModel.hpp"
#include "Corvane/ViewModels/MenuBarPanelViewModel.hpp"
#include "Platform/ContainerLayout.hpp"
#include "SharedModels/KeychainStore.hpp"
#include "support/PanelFixtures.hpp"

namespace corvane::viewmodels {
namespace {

using Direction = TransferRecord::Direction;
using State = TransferRecord::State;
using Panel = MenuBarPanelViewModel;

// Symbol names the header is compared against: attention, a pending upload, and idle.
const std::string kAttention = "exclamationmark.triangle";
const std::string kUp = "arrow.up.circle";
const std::string kIdle = "externaldrive.badge.icloud";

// The header, the tray label and the panel over one account "Work", with a watch whose answer
// (the files that wait) the case decides.
struct HeaderWorld {
    // The watch is created before the panel and the label because both take its raw pointer; the
    // shared_ptr member is declared before them, so it is also destroyed after them.
    HeaderWorld() {
        watch = app::DomainWatch::create({world.queue, world.service});
        // Only the transfers, domains, shell and watch are supplied; the other dependencies stay
        // empty, nullopt or null.
        panel = std::make_unique<Panel>(Panel::Dependencies{*world.transfers,
                                                            *world.domains,
                                                            world.shell,
                                                            {},
                                                            std::nullopt,
                                                            {},
                                                            nullptr,
                                                            watch.get()});
        label = std::make_unique<MenuBarLabelViewModel>(MenuBarLabelViewModel::Dependencies{
            *world.transfers, defaults, world.domains.get(), watch.get()});
    }
    // The daemon's answer: the account's domain, mounted, with `waiting` files waiting.
    void answer(const AccountConfig& account, const std::optional<host::PendingChanges>& waiting) {
        // The domain list is released first and then the pending count for that domain, each
        // followed by runPending, so each reply is handled before the next one is released.
        watch->start();
        const fp::Domain domain{account.id.string(), account.displayName};
        ASSERT_TRUE(world.service.releaseDomains({domain}));
        world.queue.runPending();
        ASSERT_TRUE(world.service.releasePending(domain.identifier,
                                                 waiting.value_or(host::PendingChanges{0, {}})));
        world.queue.runPending();
    }
    // An import file refused at this start: its message stays until "Clear".
    void refuseImport() {
        const auto file = platform::ContainerLayout(world.container.path()).importAccountFile();
        // The file carries a negative cacheCapMB; its permissions are narrowed to owner read and
        // write before importPendingAccount runs and the queue drains.
        std::ofstream(file) << R"({"displayName": "New", "endpoint": "http://127.0.0.1:9",
            "bucket": "b", "accessKeyID": "AK", "secretAccessKey": "SK", "cacheCapMB": -5})";
        std::filesystem::permissions(
            file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
        world.domains->importPendingAccount();
        world.queue.runPending();
    }
    // Flattens every block's rows into "filename | symbol | bar or no bar | note | error", using
    // "-" for a missing note or error, so a case can compare all rows as one list of strings.
    std::vector<std::string> rowTexts() const {
        std::vector<std::string> texts;
        for (const auto& block : panel->blocks()) {
            for (const auto& row : block.rows) {
                texts.push_back(row.filename + " | " + row.symbol + " | " +
                                (row.progress ? "bar" : "no bar") + " | " +
                                row.noteText.value_or("-") + " | " + row.errorText.value_or("-"));
            }
        }
        return texts;
    }

    // PanelWorld supplies the queue, service, transfers, domains, shell, secrets and container
    // used above; home holds the defaults file given to the label.
    testing::PanelWorld world;
    testing::TempDir home;
    app::UserDefaults defaults{home.path() / "defaults.json"};
    std::shared_ptr<app::DomainWatch> watch;
    std::unique_ptr<Panel> panel;
    std::unique_ptr<MenuBarLabelViewModel> label;
};

// While the server hung the header read "Uploading… 100%" for minutes with a full bar per file;
// after a failed upload it dropped the count of waiting files for an old import message that
// "Clear" did not remove, and listed the failed file twice; an account without its secret read
// "Up to Date". The header says what is true now, the count and the reason first.
TEST(StatusLineTest, TheHeaderSaysWhatWaitsAndWhyWithTheCountFirst) {
    // One scenario: rows and stats for "Work", the optional daemon answer, the two faults to set
    // up, and the expected header without its "Corvane: " prefix, the symbol and the row strings.
    struct Case {
        const char* name;
        std::vector<testing::Row> rows;
        testing::Stats stats;
        // The daemon's count of waiting files; none: the daemon is not asked.
        std::optional<host::PendingChanges> waiting;
        bool importRefused;
        bool secretMissing;
        std::string header;
        std::string symbol;
        std::vector<std::string> rows_;
    };
    // Note on an upload whose bytes are all sent; as the first three cases expect, such a row gets
    // a clock and no bar.
    const std::string sent = "Sent, waiting for the server";
    // Worked numbers: in the third case a.txt is 10 of 10 and b.txt is 5 of 10, so 15 of 20 bytes
    // gives 75%. In the fourth case the daemon counts 3 files but names only a.txt and b.txt, so a
    // third row reads "1 more file". With a count of 2 and no names, a single row reads "2 more
    // files".
    const std::vector<Case> cases = {
        {"a hanging server: every byte sent, no answer",
         {{"a.txt", Direction::upload, State::active, 10, 10, 1},
          {"b.txt", Direction::upload, State::active, 4, 4, 2}},
         {},
         host::PendingChanges{3, {}, {"a.txt", "b.txt", "c.txt"}},
         false,
         false,
         "Waiting for the server (3 files)",
         kUp,
         {"a.txt | clock | no bar | " + sent + " | -", "b.txt | clock | no bar | " + sent + " | -",
          "c.txt | clock | no bar | Waiting for its upload | -"}},
        {"sent uploads without the daemon's count",
         {{"a.txt", Direction::upload, State::active, 10, 10}},
         {},
         std::nullopt,
         false,
         false,
         "Waiting for the server (1 file)",
         kUp,
         {"a.txt | clock | no bar | " + sent + " | -"}},
        {"one upload still sending: it is uploading",
         {{"a.txt", Direction::upload, State::active, 10, 10, 1},
          {"b.txt", Direction::upload, State::active, 5, 10, 2}},
         {},
         std::nullopt,
         false,
         false,
         "Uploading\u2026 75%",
         kUp,
         {"a.txt | clock | no bar | " + sent + " | -", "b.txt | arrow.up.circle | bar | - | -"}},
        {"a failed upload whose file waits, and an old import message",
         {{"a.txt", Direction::upload, State::failed, 3, 10, 5, "The request timed out."}},
         {},
         host::PendingChanges{3, {}, {"a.txt", "b.txt"}},
         true,
         false,
         "Waiting to Upload (3 files)",
         kAttention,
         {"a.txt | clock | no bar | Waiting for its upload | Last try failed: The request timed "
          "out.",
          "b.txt | clock | no bar | Waiting for its upload | -",
          "1 more file | clock | no bar | Waiting for its upload | -"}},
        {"an old import message yields to a failed upload",
         {{"a.txt", Direction::upload, State::failed, 3, 10, 5, "Access Denied"}},
         {},
         std::nullopt,
         true,
         false,
         "Attention Needed",
         kAttention,
         {"a.txt | exclamationmark.circle.fill | no bar | - | Access Denied"}},
        {"an import message alone",
         {},
         {},
         std::nullopt,
         true,
         false,
         "Attention Needed \u2014 An account import was refused",
         kAttention,
         {}},
        {"a secret that cannot be read",
         {},
         {},
         std::nullopt,
         false,
         true,
         "Attention Needed \u2014 Secret missing: Work",
         kAttention,
         {}},
        {"a secret that cannot be read while files wait",
         {},
         {},
         host::PendingChanges{2, {}, {}},
         false,
         true,
         "Waiting to Upload (2 files) \u2014 Secret missing: Work",
         kAttention,
         {"2 more files | clock | no bar | Waiting for their upload | -"}},
        {"the extension's last error while files wait",
         {},
         {std::nullopt, std::nullopt, "Cannot reach the server"},
         host::PendingChanges{2, {}, {}},
         false,
         false,
         "Waiting to Upload (2 files)",
         kAttention,
         {"2 more files | clock | no bar | Waiting for their upload | -"}},
        {"nothing to say",
         {},
         {},
         host::PendingChanges{0, {}},
         false,
         false,
         "Up to Date",
         kIdle,
         {}},
    };
    // Each case gets a fresh HeaderWorld so that no fault or answer leaks into the next case.
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        HeaderWorld w;
        // The secret and the import are broken before panelShown and the daemon is answered after
        // it, so the header read below reflects all of them.
        const auto work = w.world.addAccount("Work", testCase.rows, testCase.stats);
        if (testCase.secretMissing) {
            KeychainStore::deleteSecret(w.world.secrets, w.world.container.path(), work.id);
        }
        if (testCase.importRefused) {
            w.refuseImport();
        }
        w.panel->panelShown();
        if (testCase.waiting) {
            w.answer(work, testCase.waiting);
        }
        // The header and the tray tooltip must read the same line.
        EXPECT_EQ(w.panel->headerText(), "Corvane: " + testCase.header);
        EXPECT_EQ(w.panel->headerSymbol(), testCase.symbol);
        EXPECT_EQ(w.label->tooltip(), "Corvane: " + testCase.header);
        EXPECT_EQ(w.rowTexts(), testCase.rows_);
        if (testCase.importRefused) {
            // Still there to read in full below the header, until "Clear".
            EXPECT_TRUE(isImportMessage(w.panel->statusMessage()));
        }
    }
}

// After a refused import alone, only Clear removes the message, and the tray icon returns to its
// plain image.
TEST(StatusLineTest, ClearRemovesARefusedImportsMessage) {
    HeaderWorld w;
    w.world.addAccount("Work", {});
    w.refuseImport();
    w.panel->panelShown();
    ASSERT_EQ(w.panel->headerText(),
              "Corvane: Attention Needed \u2014 An account import was refused");
    // Nothing else to clear: the button is there for the message.
    EXPECT_TRUE(w.panel->clearVisible());

    w.panel->clearFinished();
    EXPECT_EQ(w.panel->headerText(), "Corvane: Up to Date");
    EXPECT_EQ(w.panel->statusMessage(), std::nullopt);
    EXPECT_FALSE(w.panel->clearVisible());
    EXPECT_EQ(w.label->imageName(), "MenuBarIcon");
    // A later reconciliation does not bring it back.
    w.world.domains->applyDomains();
    // applyDomains, releaseAll and runPending together make one full reconciliation, which must
    // not bring the cleared message back.
    w.world.service.releaseAll();
    w.world.queue.runPending();
    EXPECT_EQ(w.panel->headerText(), "Corvane: Up to Date");
}

// A daemon error that is still current survives clearFinished, both as the status message and in
// the header.
TEST(StatusLineTest, ClearLeavesAStatusLineOfThePresent) {
    HeaderWorld w;
    w.world.addAccount("Work", {});
    w.world.domains->applyDomains();
    // The domain list is released with a service error instead of domains.
    w.world.service.releaseDomains({}, testing::serviceError("The daemon could not be started."));
    w.world.queue.runPending();
    w.panel->clearFinished();
    EXPECT_EQ(w.panel->statusMessage(), "The daemon could not be started.");
    EXPECT_EQ(w.panel->headerText(),
              "Corvane: Attention Needed \u2014 The daemon could not be started.");
}

// The account's folder answered "Permission denied" while everything read "Up to Date": its
// block says why, and a secret typed again is seen at the next refresh.
TEST(StatusLineTest, AnAccountWithoutItsSecretSaysWhyUntilTheSecretIsBack) {
    // Two accounts are added so that only the first block, Work's, carries a secret problem while
    // Home's stays clear.
    HeaderWorld w;
    const auto work = w.world.addAccount("Work", {});
    w.world.addAccount("Home", {});
    KeychainStore::deleteSecret(w.world.secrets, w.world.container.path(), work.id);
    w.panel->panelShown();

    auto blocks = w.panel->blocks();
    ASSERT_EQ(blocks.size(), 2u);
    ASSERT_TRUE(blocks[0].secretProblem.has_value());
    // Only the start of the message is fixed; the full text is printed if the check fails.
    EXPECT_TRUE(blocks[0].secretProblem->starts_with(
        "The secret access key cannot be read: Keychain error"))
        << *blocks[0].secretProblem;
    EXPECT_EQ(blocks[1].secretProblem, std::nullopt);
    EXPECT_EQ(w.label->imageName(), "MenuBarIconAttention");

    // Once the secret is stored again, refreshing the transfers model alone clears both the
    // block's problem and the header.
    KeychainStore::setSecret(w.world.secrets, w.world.container.path(), "typed again", work.id);
    w.world.transfers->refresh();
    EXPECT_EQ(w.panel->blocks()[0].secretProblem, std::nullopt);
    EXPECT_EQ(w.panel->headerText(), "Corvane: Up to Date");
}

}  // namespace
}  // namespace corvane::viewmodels
