/*
 * Tests the menu bar panel view model through PanelWorld fixtures: stored accounts with transfer
 * rows and cache stats, a transfers model, a domain manager with a scripted service, a manual
 * queue and a test shell. When shown, the panel reads the transfers again and builds one block per
 * account, with rows, cache text, an optional cache bar and the last error. Its header combines
 * the transfer indicator with problems found in the domain manager's status line. Table tests pin
 * down the static helpers for byte counts, percentages, cache bars, symbols and problem reasons.
 * Command tests cover About, Settings, quitting with its confirmation, clearing finished rows and
 * freeing space.
 */
#include "Corvane/ViewModels/MenuBarPanelViewModel.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <limits>

#include "Corvane/ViewModels/MenuBarLabelViewModel.hpp"
#include "Corvane/ViewModels/StatusLine.hpp"
#include "Platform/ContainerLayout.hpp"
#include "SharedModels/AccountStore.hpp"
#include "support/PanelFixtures.hpp"

namespace corvane::viewmodels {

// Readable failures: the blocks are compared whole.
void PrintTo(const MenuBarPanelViewModel::TransferRow& row, std::ostream* out) {
    *out << "{" << row.id << ", " << row.filename << ", " << row.symbol << ", tint "
         << static_cast<int>(row.tint);
    // Prints the bar only when the row has one; absent error and percent texts print as "-", so a
    // failing comparison shows which field differs.
    if (row.progress) {
        *out << ", bar " << row.progress->value << "/" << row.progress->total;
    }
    *out << ", error " << row.errorText.value_or("-") << ", percent "
         << row.percentText.value_or("-") << "}";
}

// Lives in the type's own namespace, outside the unnamed one, so gtest finds it by
// argument-dependent lookup when it prints a block.
void PrintTo(const MenuBarPanelViewModel::AccountBlock& block, std::ostream* out) {
    *out << "{" << block.id << ", " << block.displayName << ", " << block.cacheText
         << ", last error " << block.lastError.value_or("-");
    // The cache bar, like the row bar, is printed only when present.
    if (block.cacheBar) {
        *out << ", cache bar " << block.cacheBar->value << " tint "
             << static_cast<int>(block.cacheBar->tint);
    }
    *out << ", no recent activity " << block.showNoRecentActivity << ", rows [";
    // Rows are printed in order through the row printer above.
    for (const auto& row : block.rows) {
        PrintTo(row, out);
    }
    *out << "]}";
}

namespace {

using namespace std::chrono_literals;
using Direction = TransferRecord::Direction;
using State = TransferRecord::State;
using Panel = MenuBarPanelViewModel;
using Tint = Panel::Tint;
using testing::account;
using testing::PanelWorld;
using testing::Row;
using testing::Stats;

// 2,048 × 1,048,576 bytes; in binary units this formats as "2 GB".
constexpr std::int64_t kDefaultCapBytes = 2'147'483'648;

// Expected row for an active transfer: the id is the name plus "-id", the tint is accent, the bar
// is done over total, there is no error text, and the percentage is the given text.
Panel::TransferRow activeRow(std::string name, std::string symbol, double done, double total,
                             std::string percent) {
    return {name + "-id", name,   std::move(symbol), Tint::accent, Panel::Bar{done, total},
            std::nullopt, percent};
}

// Each case stores one account named "Work" with the given rows and stats, then compares the
// header, the header symbol, whether Clear is visible, and the whole block. Examples: 3 of 7 bytes
// truncates to 42%. A total of 0 becomes a bar total of 1 with no percentage. A row at 15 of 10
// shows 150%. An active row older than the stale age shows red as "Interrupted".
TEST(MenuBarPanelViewModelTest, ShowsEachAccountsActivityCacheAndErrors) {
    struct Case {
        const char* name;
        std::vector<Row> rows;
        Stats stats;
        std::string header;
        std::string symbol;
        bool clear;
        // The block, without its id (filled in from the stored account).
        Panel::AccountBlock block;
    };
    const std::string idle = "externaldrive.badge.icloud";
    const std::string warning = "exclamationmark.triangle";
    // An empty cache against the default cap.
    const std::string defaultCache = "0 bytes of 2 GB cache used";
    // A cap of 1,500,000 bytes is about 1.43 binary MB, which shows as "1.4 MB"; one byte over the
    // cap makes the bar orange, while exactly at the cap it stays accent. A cap of zero shows the
    // raw byte text and no bar.
    const std::vector<Case> cases = {
        {"no transfer rows",
         {},
         {},
         "Corvane: Up to Date",
         idle,
         false,
         {"", "Work", defaultCache, std::nullopt, std::nullopt, true, {}}},
        {"an upload of 3 of 7 bytes",
         {{"a.txt", Direction::upload, State::active, 3, 7}},
         {},
         "Corvane: Uploading\u2026 42%",
         "arrow.up.circle",
         false,
         {"",
          "Work",
          defaultCache,
          std::nullopt,
          std::nullopt,
          false,
          {activeRow("a.txt", "arrow.up.circle", 3, 7, "42%")}}},
        {"a download of unknown size counts its total as 1",
         {{"b.bin", Direction::download, State::active, 4, 0}},
         {},
         "Corvane: Downloading\u2026",
         "arrow.down.circle",
         false,
         {"",
          "Work",
          defaultCache,
          std::nullopt,
          std::nullopt,
          false,
          {activeRow("b.bin", "arrow.down.circle", 4, 1, "")}}},
        {"both directions, percent not capped",
         {{"a", Direction::upload, State::active, 5, 10},
          {"b", Direction::download, State::active, 15, 10, 1}},
         {},
         "Corvane: Syncing\u2026 75%",
         "arrow.up.arrow.down.circle",
         false,
         {"",
          "Work",
          defaultCache,
          std::nullopt,
          std::nullopt,
          false,
          {activeRow("a", "arrow.up.circle", 5, 10, "50%"),
           activeRow("b", "arrow.down.circle", 15, 10, "150%")}}},
        {"a stored last error",
         {},
         {std::nullopt, std::nullopt, "Could not connect to the endpoint"},
         "Corvane: Attention Needed",
         warning,
         false,
         {"", "Work", defaultCache, "Could not connect to the endpoint", std::nullopt, true, {}}},
        {"an active transfer wins the header over the last error",
         {{"a", Direction::upload, State::active, 1, 2}},
         {std::nullopt, std::nullopt, "offline"},
         "Corvane: Uploading\u2026 50%",
         "arrow.up.circle",
         false,
         {"",
          "Work",
          defaultCache,
          "offline",
          std::nullopt,
          false,
          {activeRow("a", "arrow.up.circle", 1, 2, "50%")}}},
        {"a finished download long ago",
         {{"done.txt", Direction::download, State::done, 10, 10, 60}},
         {},
         "Corvane: Up to Date",
         idle,
         true,
         {"",
          "Work",
          defaultCache,
          std::nullopt,
          std::nullopt,
          false,
          {{"done.txt-id", "done.txt", "checkmark.circle.fill", Tint::green, std::nullopt,
            std::nullopt, std::nullopt}}}},
        {"a finished row carrying an error text shows it",
         {{"odd.txt", Direction::upload, State::done, 10, 10, 60, "Uploaded late"}},
         {},
         "Corvane: Up to Date",
         idle,
         true,
         {"",
          "Work",
          defaultCache,
          std::nullopt,
          std::nullopt,
          false,
          {{"odd.txt-id", "odd.txt", "checkmark.circle.fill", Tint::green, std::nullopt,
            "Uploaded late", std::nullopt}}}},
        {"a failed row",
         {{"bad.txt", Direction::upload, State::failed, 1, 10, 5, "Access Denied"}},
         {},
         "Corvane: Attention Needed",
         warning,
         true,
         {"",
          "Work",
          defaultCache,
          std::nullopt,
          std::nullopt,
          false,
          {{"bad.txt-id", "bad.txt", "exclamationmark.circle.fill", Tint::red, std::nullopt,
            "Access Denied", std::nullopt}}}},
        {"a stale active row shows as interrupted",
         {{"stuck.bin", Direction::download, State::active, 1, 10, 200}},
         {},
         "Corvane: Attention Needed",
         warning,
         true,
         {"",
          "Work",
          defaultCache,
          std::nullopt,
          std::nullopt,
          false,
          {{"stuck.bin-id", "stuck.bin", "exclamationmark.circle.fill", Tint::red, std::nullopt,
            "Interrupted", std::nullopt}}}},
        {"cache over its cap",
         {},
         {"1500001", "1500000", std::nullopt},
         "Corvane: Up to Date",
         idle,
         false,
         {"",
          "Work",
          "1.4 MB of 1.4 MB cache used",
          std::nullopt,
          Panel::CacheBar{1.0, Tint::orange},
          true,
          {}}},
        {"cache at its cap",
         {},
         {"2000", "2000", std::nullopt},
         "Corvane: Up to Date",
         idle,
         false,
         {"",
          "Work",
          "2 KB of 2 KB cache used",
          std::nullopt,
          Panel::CacheBar{1.0, Tint::accent},
          true,
          {}}},
        {"a cap of zero draws no bar",
         {},
         {"500", "0", std::nullopt},
         "Corvane: Up to Date",
         idle,
         false,
         {"", "Work", "500 bytes of 0 bytes cache used", std::nullopt, std::nullopt, true, {}}},
    };
    // Account ids are random, so the expected block takes the stored account's id before the
    // whole-vector comparison.
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        PanelWorld world;
        const auto stored = world.addAccount("Work", testCase.rows, testCase.stats);
        auto& panel = world.panel;
        // The panel reads transfers only when shown, so this call must come before any check.
        panel->panelShown();

        EXPECT_EQ(panel->headerText(), testCase.header);
        EXPECT_EQ(panel->headerSymbol(), testCase.symbol);
        EXPECT_FALSE(panel->showNoAccounts());
        EXPECT_EQ(panel->clearVisible(), testCase.clear);
        auto expected = testCase.block;
        expected.id = stored.id.string();
        EXPECT_EQ(panel->blocks(), std::vector<Panel::AccountBlock>{expected});
    }
}

TEST(MenuBarPanelViewModelTest, WithoutAccountsShowsTheEmptyTextAndTheDomainStatus) {
    PanelWorld world;
    auto& panel = *world.panel;
    int announcements = 0;
    panel.changed.connect([&] { ++announcements; });

    // With no accounts and no status from the domains, the header is the plain up-to-date text.
    EXPECT_EQ(panel.headerText(), "Corvane: Up to Date");
    EXPECT_EQ(panel.headerSymbol(), "externaldrive.badge.icloud");
    EXPECT_TRUE(panel.showNoAccounts());
    EXPECT_EQ(panel.noAccountsText(), "No accounts configured \u2014 add one in Settings.");
    EXPECT_TRUE(panel.blocks().empty());
    EXPECT_FALSE(panel.clearVisible());
    EXPECT_EQ(panel.statusMessage(), std::nullopt);

    // The domain manager's announcement reaches the panel; its "No accounts configured" is not
    // shown a second time above the panel's own line, and nothing is called up to date.
    world.domains->applyDomains();
    // Completes the pending domain call with no domains; runPending then delivers the queued
    // announcement to the panel.
    ASSERT_TRUE(world.service.releaseDomains({}));
    world.queue.runPending();
    EXPECT_EQ(world.domains->statusMessage(), "No accounts configured");
    EXPECT_EQ(panel.statusMessage(), std::nullopt);
    EXPECT_TRUE(panel.showNoAccounts());
    // The header says "No Accounts" instead of claiming everything is up to date.
    EXPECT_EQ(panel.headerText(), "Corvane: No Accounts");
    EXPECT_EQ(panel.headerSymbol(), "externaldrive.badge.icloud");
    EXPECT_GT(announcements, 0);

    // An account whose database does not exist yet has no block: the empty text stays.
    world.accounts.push_back(account("Later"));
    // The new account is in the accounts file but has no database, so showing the panel builds no
    // block for it.
    AccountStore::save(world.container.path(), world.accounts);
    panel.panelShown();
    EXPECT_TRUE(panel.showNoAccounts());
}

// Each case brings about one problem. The panel header and the label's tooltip must both read
// "Attention Needed — reason", and the label's image switches to the attention icon. The last
// case, with every domain up, must stay at "Up to Date".
TEST(MenuBarPanelViewModelTest, AProblemInTheStatusLinePutsHeaderAndTrayInTheAttentionState) {
    struct Case {
        const char* name;
        // Brings the world to the problem; the account "Work" is stored beforehand.
        std::function<void(PanelWorld&)> cause;
        std::string status;
    };
    const auto write = [](const std::filesystem::path& file, const std::string& text) {
        std::ofstream(file) << text;
        std::filesystem::permissions(
            file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    };
    const std::string attention = "Attention Needed \u2014 ";
    const std::vector<Case> cases = {
        {"the daemon cannot be started",
         [](PanelWorld& world) {
             // The service call fails with the given error, so the domain manager reports that the
             // daemon cannot start.
             world.domains->applyDomains();
             world.service.releaseDomains({}, testing::serviceError("The daemon could not be "
                                                                    "started."));
         },
         attention + "The daemon could not be started."},
        {"an account cannot be mounted",
         [](PanelWorld& world) {
             world.domains->applyDomains();
             world.service.releaseDomains({});
             world.queue.runPending();
             // The domains are first released cleanly; then adding this account fails, which
             // yields the mount problem.
             world.service.release("add", world.accounts.front().id.string(),
                                   testing::serviceError("mount point busy"));
         },
         attention + "An account cannot be mounted"},
        {"the accounts file is damaged",
         [&](PanelWorld& world) {
             write(platform::ContainerLayout(world.container.path()).accountsFile(), "{broken");
             world.domains->applyDomains();
         },
         attention + "The accounts file is damaged"},
        {"an import was refused",
         [&](PanelWorld& world) {
             write(platform::ContainerLayout(world.container.path()).importAccountFile(),
                   R"({"displayName": "New", "endpoint": "http://127.0.0.1:9", "bucket": "b",
                       "accessKeyID": "AK", "secretAccessKey": "SK", "cacheCapMB": -5})");
             world.domains->importPendingAccount();
         },
         attention + "An account import was refused"},
        {"no problem: every domain is up",
         [](PanelWorld& world) {
             world.domains->applyDomains();
             world.service.releaseAll();
         },
         "Up to Date"},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        PanelWorld world;
        world.addAccount("Work", {});
        testing::TempDir configFolder;
        app::UserDefaults defaults{configFolder.path() / "defaults.json"};
        // The label is given the domain manager, and its tooltip and image are expected to follow
        // the manager's status line.
        MenuBarLabelViewModel label({*world.transfers, defaults, world.domains.get()});
        int labelAnnouncements = 0;
        label.changed.connect([&] { ++labelAnnouncements; });
        world.panel->panelShown();

        testCase.cause(world);
        world.queue.runPending();

        // Any status other than "Up to Date" counts as a problem for the symbol and image checks.
        const bool problem = testCase.status != "Up to Date";
        EXPECT_EQ(world.panel->headerText(), "Corvane: " + testCase.status);
        EXPECT_EQ(world.panel->headerSymbol(),
                  problem ? "exclamationmark.triangle" : "externaldrive.badge.icloud");
        EXPECT_EQ(label.tooltip(), "Corvane: " + testCase.status);
        EXPECT_EQ(label.imageName(), problem ? "MenuBarIconAttention" : "MenuBarIcon");
        EXPECT_GT(labelAnnouncements, 0);
    }
}

// An active upload (3 of 7, so 42%) keeps the header on the transfer even though the daemon
// failed.
TEST(MenuBarPanelViewModelTest, RunningTransfersStillShowBesideAProblem) {
    PanelWorld world;
    world.addAccount("Work", {{"a.txt", Direction::upload, State::active, 3, 7}});
    world.panel->panelShown();
    world.domains->applyDomains();
    world.service.releaseDomains({}, testing::serviceError("The daemon could not be started."));
    world.queue.runPending();
    EXPECT_EQ(world.panel->headerText(), "Corvane: Uploading\u2026 42%");
    // The status line below the header still names the problem.
    EXPECT_EQ(world.panel->statusMessage(), "The daemon could not be started.");
}

// problemReason keeps only the first line and cuts it to 240 bytes plus an ellipsis, at a
// character boundary: 239 x's followed by "é" would need 241 bytes, so the cut falls at 239. "No
// accounts configured" yields no reason, and an incomplete import maps to the fixed refusal
// sentence.
TEST(MenuBarPanelViewModelTest, AProblemsReasonIsOneShortLine) {
    const std::string longLine(300, 'x');
    const std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> cases = {
        {std::nullopt, std::nullopt},
        {"No accounts configured", std::nullopt},
        {"first line\nsecond line", "first line"},
        {longLine, std::string(240, 'x') + "\u2026"},
        // A daemon's failure with its path is not cut.
        {"The file provider daemon could not be started: /home/someone/.local/state/corvane is "
         "not a folder",
         "The file provider daemon could not be started: /home/someone/.local/state/corvane is "
         "not a folder"},
        // Never cut inside a character: 239 bytes, then a two-byte "\u00e9".
        {std::string(239, 'x') + "\u00e9\u00e9", std::string(239, 'x') + "\u2026"},
        // A partly imported file is refused in part: the reason names the refusal.
        {"Import incomplete: 1 of 2 accounts imported; record 2 of 2 is refused.",
         "An account import was refused"},
    };
    for (const auto& [status, reason] : cases) {
        SCOPED_TRACE(status.value_or("(none)"));
        EXPECT_EQ(problemReason(status), reason);
    }
}

// Blocks follow the order of accounts in the file. An account with no rows shows the
// no-recent-activity text; one with a row does not.
TEST(MenuBarPanelViewModelTest, BlocksFollowTheAccountsInFileOrder) {
    PanelWorld world;
    const auto first = world.addAccount("First", {});
    const auto second = world.addAccount("Second", {{"x", Direction::upload, State::active, 1, 4}});
    world.panel->panelShown();
    const auto blocks = world.panel->blocks();
    ASSERT_EQ(blocks.size(), 2u);
    EXPECT_EQ(blocks[0].id, first.id.string());
    EXPECT_EQ(blocks[0].displayName, "First");
    EXPECT_TRUE(blocks[0].showNoRecentActivity);
    EXPECT_EQ(blocks[1].id, second.id.string());
    EXPECT_FALSE(blocks[1].showNoRecentActivity);
    EXPECT_EQ(blocks[1].rows.size(), 1u);
}

// Units are powers of 1,024, and trailing zeros are dropped (100 MB, 2 GB). KB values are whole
// numbers with half rounding up, so 1535 gives 1 KB and 1536 gives 2 KB. 1,048,575 bytes is
// 1023.999 KB; it rounds to 1024 and so moves up to "1 MB". Exactly ±1 uses the singular "byte",
// and the int64 minimum formats as "-8 EB" without overflow.
TEST(MenuBarPanelViewModelTest, ByteCountsUseTheBinaryUnitsCapsAreSetIn) {
    struct Case {
        std::int64_t bytes;
        std::string text;
    };
    const std::vector<Case> cases = {
        {0, "0 bytes"},
        {1, "1 byte"},
        {2, "2 bytes"},
        {1023, "1023 bytes"},
        {1024, "1 KB"},
        {1535, "1 KB"},
        {1536, "2 KB"},
        {1'048'063, "1023 KB"},
        {1'048'575, "1 MB"},  // rounds up to the next unit, never "1024 KB"
        {1'572'864, "1.5 MB"},
        {104'857'600, "100 MB"},
        {kDefaultCapBytes, "2 GB"},  // the default cap of 2,048 MB
        {1'000'000'000, "953.7 MB"},
        {1'610'612'736, "1.5 GB"},
        {1'234'567'890'123, "1.12 TB"},
        {std::numeric_limits<std::int64_t>::max(), "8 EB"},
        {-1, "-1 byte"},
        {-2'621'440, "-2.5 MB"},
        {std::numeric_limits<std::int64_t>::min(), "-8 EB"},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.bytes);
        EXPECT_EQ(Panel::formatByteCount(testCase.bytes), testCase.text);
    }
}

// An empty text means there is no percentage when total is 0 or negative. The value is done × 100
// / total truncated toward zero: 2 of 3 gives 66%, and -1 of 1000 gives -0.1, which truncates to
// 0%. The huge case equals 2^63 × 100, the value int64 max takes once converted to a double, so
// the result does not wrap like a 64-bit integer product.
TEST(MenuBarPanelViewModelTest, PercentIsCutTowardZeroAndNotCapped) {
    struct Case {
        std::int64_t done;
        std::int64_t total;
        std::string text;
    };
    const std::vector<Case> cases = {
        {0, 0, ""},       {5, 0, ""},
        {5, -3, ""},      {0, 10, "0%"},
        {3, 7, "42%"},    {2, 3, "66%"},
        {10, 10, "100%"}, {15, 10, "150%"},
        {-1, 1000, "0%"}, {std::numeric_limits<std::int64_t>::max(), 1, "922337203685477580800%"},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(std::to_string(testCase.done) + "/" + std::to_string(testCase.total));
        EXPECT_EQ(Panel::percentText(testCase.done, testCase.total), testCase.text);
    }
}

// There is no bar when the cap is 0 or negative, or when the fill is under 1% (9 of 1000). Exactly
// 1 of 100 gives a bar of 0.01. The fill is capped at 1.0, and the tint turns orange only when
// bytes exceed the cap. The last case needs an integer comparison, because int64 max and max - 1
// become the same double.
TEST(MenuBarPanelViewModelTest, CacheBarRule) {
    struct Case {
        const char* name;
        std::int64_t bytes;
        std::int64_t cap;
        std::optional<Panel::CacheBar> bar;
    };
    const std::vector<Case> cases = {
        {"no cap", 10, 0, std::nullopt},
        {"negative cap", 10, -5, std::nullopt},
        {"empty cache", 0, 1000, std::nullopt},
        {"just under one percent", 9, 1000, std::nullopt},
        {"exactly one percent", 1, 100, Panel::CacheBar{0.01, Tint::accent}},
        {"half", 500, 1000, Panel::CacheBar{0.5, Tint::accent}},
        {"at the cap", 1000, 1000, Panel::CacheBar{1.0, Tint::accent}},
        {"one byte over", 1001, 1000, Panel::CacheBar{1.0, Tint::orange}},
        {"one byte over a cap too large to tell apart in a double",
         std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::max() - 1,
         Panel::CacheBar{1.0, Tint::orange}},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        EXPECT_EQ(Panel::cacheBar(testCase.bytes, testCase.cap), testCase.bar);
    }
}

// One header symbol for each transfer indicator.
TEST(MenuBarPanelViewModelTest, HeaderSymbolFollowsTheIndicator) {
    using Indicator = app::TransfersModel::Indicator;
    const std::vector<std::pair<Indicator, std::string>> cases = {
        {Indicator::idle, "externaldrive.badge.icloud"},
        {Indicator::up, "arrow.up.circle"},
        {Indicator::down, "arrow.down.circle"},
        {Indicator::both, "arrow.up.arrow.down.circle"},
        {Indicator::attention, "exclamationmark.triangle"},
    };
    for (const auto& [indicator, symbol] : cases) {
        SCOPED_TRACE(symbol);
        EXPECT_EQ(Panel::symbolFor(indicator), symbol);
    }
}

TEST(MenuBarPanelViewModelTest, CommandsReachTheModelsAndTheShell) {
    PanelWorld world;
    auto& panel = *world.panel;
    int aboutRequests = 0;
    panel.aboutRequested.connect([&] {
        // The application is already in front when the About window opens.
        EXPECT_EQ(world.shell.activations, 1);
        ++aboutRequests;
    });

    panel.about();
    EXPECT_EQ(aboutRequests, 1);

    panel.openSettings();
    // openSettings reaches the settings callback recorded by the fixture.
    EXPECT_EQ(world.settingsOpened, std::vector<int>{2});

    EXPECT_EQ(world.shell.terminations, 0);
    panel.quit();
    // quit() with no unsaved-input check terminates through the shell at once.
    EXPECT_EQ(world.shell.terminations, 1);
}

// The panel is built directly with an unsaved-input predicate and a scripted alert presenter.
// holdAnswers keeps the alert open until the test answers: 1 is Quit and 0 is Cancel. With nothing
// unsaved, no alert is shown and quit terminates at once.
TEST(MenuBarPanelViewModelTest, QuitAsksFirstOnlyWhileAFormHoldsUnsavedInput) {
    struct Case {
        const char* name;
        bool unsaved;
        std::optional<int> answer;  // none: nothing is asked
        int terminations;
    };
    const std::vector<Case> cases = {
        {"nothing unsaved quits at once", false, std::nullopt, 1},
        {"unsaved input, the user quits anyway", true, 1, 1},
        {"unsaved input, the user cancels", true, 0, 0},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        testing::PanelWorld world;
        testing::ScriptedAlertPresenter alerts;
        alerts.holdAnswers = true;
        Panel panel({*world.transfers, *world.domains, world.shell, nullptr, std::nullopt,
                     [&] { return testCase.unsaved; }, &alerts});
        panel.quit();
        if (!testCase.answer) {
            EXPECT_TRUE(alerts.shown.empty());
        } else {
            ASSERT_EQ(alerts.shown.size(), 1u);
            EXPECT_EQ(alerts.shown[0].message, "Quit without saving the account?");
            // The safe answer is the default: Return and closing the alert keep the input.
            EXPECT_EQ(alerts.shown[0].buttons, (std::vector<std::string>{"Cancel", "Quit"}));
            // Closing the alert gives answer 0, the same as Cancel.
            EXPECT_EQ(alerts.shown[0].closeAnswer, 0);
            EXPECT_EQ(world.shell.terminations, 0);  // not before the answer
            // Only the answer decides: Quit terminates once, while Cancel leaves terminations at
            // 0.
            alerts.answer(*testCase.answer);
        }
        EXPECT_EQ(world.shell.terminations, testCase.terminations);
    }
}

TEST(MenuBarPanelViewModelTest, ShowingThePanelReadsTheTransfersAgain) {
    PanelWorld world;
    world.addAccount("Work", {});
    // Storing an account does not notify the panel.
    EXPECT_TRUE(world.panel->showNoAccounts());  // the model has not read the new account yet
    int announcements = 0;
    world.panel->changed.connect([&] { ++announcements; });
    // Showing the panel reads the stored account and announces exactly once.
    world.panel->panelShown();
    EXPECT_FALSE(world.panel->showNoAccounts());
    EXPECT_EQ(announcements, 1);
}

// The done row is cleared, but the stale active row stays as "Interrupted" and keeps Clear
// visible. freeUpSpaceNow forces one sweep at once and a later refresh: one announcement arrives
// in the 100 ms step after 1,900 ms, that is, by 2,000 ms after the request.
TEST(MenuBarPanelViewModelTest, ClearLeavesInterruptedRowsAndFreeUpSpaceRefreshesLater) {
    PanelWorld world;
    world.addAccount("Work", {{"done.txt", Direction::download, State::done, 10, 10, 60},
                              {"stuck.bin", Direction::upload, State::active, 1, 10, 200}});
    auto& panel = *world.panel;
    panel.panelShown();
    ASSERT_EQ(panel.blocks().front().rows.size(), 2u);
    ASSERT_TRUE(panel.clearVisible());

    panel.clearFinished();
    const auto rows = panel.blocks().front().rows;
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows.front().filename, "stuck.bin");
    EXPECT_EQ(rows.front().errorText, "Interrupted");
    EXPECT_TRUE(panel.clearVisible());  // the interrupted row still counts as finished

    int announcements = 0;
    panel.changed.connect([&] { ++announcements; });
    panel.freeUpSpaceNow();
    // The forced sweep happens synchronously, before any queue time passes.
    EXPECT_EQ(world.forcedSweeps, 1);
    world.queue.advance(1900ms);
    const int before = announcements;
    world.queue.advance(100ms);
    EXPECT_EQ(announcements, before + 1);
}

TEST(MenuBarPanelViewModelTest, StopsListeningWhenDestroyed) {
    // The models outlive the panel: a handler left behind would touch the freed panel (the
    // sanitizer build reports it).
    PanelWorld world;
    // Both models change after the panel is gone; the test passes only if no handler of the freed
    // panel runs.
    world.panel.reset();
    world.transfers->refresh();
    world.domains->setAccounts({});
}

}  // namespace
}  // namespace corvane::viewmodels
