#include "Corvane/Gtk/PanelWindow.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "Corvane/Gtk/Symbols.hpp"
#include "SharedModels/KeychainStore.hpp"
#include "support/GtkTestSupport.hpp"
#include "support/PanelFixtures.hpp"

namespace corvane::gtk {
namespace {

using corvane::test::findWidget;
using corvane::test::runMainContextUntil;
using corvane::test::widgetText;
using testing::PanelWorld;
using Direction = TransferRecord::Direction;
using State = TransferRecord::State;

// The first label below `root` that shows exactly `text`.
GtkWidget* findLabelWithText(GtkWidget* root, const std::string& text) {
    if (GTK_IS_LABEL(root) && text == gtk_label_get_text(GTK_LABEL(root))) {
        return root;
    }
    for (GtkWidget* child = gtk_widget_get_first_child(root); child != nullptr;
         child = gtk_widget_get_next_sibling(child)) {
        if (GtkWidget* found = findLabelWithText(child, text)) {
            return found;
        }
    }
    return nullptr;
}

std::string iconOf(GtkWidget* image) {
    const char* name = gtk_image_get_icon_name(GTK_IMAGE(image));
    return name != nullptr ? name : "";
}

void click(GtkWidget* button) {
    ASSERT_NE(button, nullptr);
    g_signal_emit_by_name(button, "clicked");
}

class PanelWindowTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(gtk_init_check()) << "no display: run under tests/support/run-ui-test.sh";
    }

    // Builds and shows the panel; returns once it is on screen.
    void showPanel() {
        panel = std::make_unique<PanelWindow>(nullptr, *world.panel);
        panel->present();
        ASSERT_TRUE(runMainContextUntil([&] {
            return gtk_widget_get_mapped(GTK_WIDGET(panel->window())) &&
                   gtk_widget_get_width(GTK_WIDGET(panel->window())) > 0;
        }));
    }
    GtkWidget* named(std::string_view name) { return findWidget(panel->window(), name); }

    PanelWorld world;
    std::unique_ptr<PanelWindow> panel;
};

TEST_F(PanelWindowTest, WithoutAccountsShowsTheEmptyTextAndNoClear) {
    showPanel();
    EXPECT_EQ(widgetText(named("panel-header")), "Corvane: Up to Date");
    EXPECT_EQ(iconOf(named("panel-header-icon")), iconNameForSymbol("externaldrive.badge.icloud"));
    GtkWidget* empty = named("panel-no-accounts");
    EXPECT_TRUE(gtk_widget_get_visible(empty));
    EXPECT_EQ(widgetText(empty), "No accounts configured \u2014 add one in Settings.");
    EXPECT_FALSE(gtk_widget_get_visible(named("panel-status")));
    EXPECT_FALSE(gtk_widget_get_visible(named("panel-clear")));
    EXPECT_EQ(gtk_widget_get_first_child(named("panel-accounts")), nullptr);
    for (const char* button : {"panel-free-up-space", "panel-about", "panel-quit"}) {
        SCOPED_TRACE(button);
        EXPECT_TRUE(gtk_widget_get_visible(named(button)));
    }
}

TEST_F(PanelWindowTest, ShowsActivityErrorsAndUserTextVerbatim) {
    const auto work = world.addAccount(
        "<b>Work</b> & Play",
        {{"report <draft>.pdf", Direction::upload, State::active, 3, 7},
         {"photo.jpg", Direction::download, State::failed, 1, 10, 5, "Access <i>Denied</i>"}},
        {"1500001", "1500000", "Could not connect to <span>127.0.0.1</span>"});
    showPanel();

    EXPECT_EQ(widgetText(named("panel-header")), "Corvane: Uploading\u2026 42%");
    EXPECT_EQ(iconOf(named("panel-header-icon")), iconNameForSymbol("arrow.up.circle"));
    EXPECT_FALSE(gtk_widget_get_visible(named("panel-no-accounts")));
    EXPECT_TRUE(gtk_widget_get_visible(named("panel-clear")));

    GtkWidget* block = named("account-" + work.id.string());
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(widgetText(findWidget(block, "account-name")), "<b>Work</b> & Play");
    EXPECT_EQ(widgetText(findWidget(block, "account-cache")), "1.4 MB of 1.4 MB cache used");
    EXPECT_EQ(widgetText(findWidget(block, "account-error")),
              "Could not connect to <span>127.0.0.1</span>");
    GtkWidget* cacheBar = findWidget(block, "account-cache-bar");
    ASSERT_NE(cacheBar, nullptr);
    EXPECT_DOUBLE_EQ(gtk_progress_bar_get_fraction(GTK_PROGRESS_BAR(cacheBar)), 1.0);
    EXPECT_TRUE(gtk_widget_has_css_class(cacheBar, "corvane-orange"));
    EXPECT_EQ(findWidget(block, "account-no-activity"), nullptr);

    GtkWidget* upload = findWidget(block, "transfer-report <draft>.pdf-id");
    ASSERT_NE(upload, nullptr);
    EXPECT_EQ(widgetText(findWidget(upload, "transfer-name")), "report <draft>.pdf");
    EXPECT_EQ(widgetText(findWidget(upload, "transfer-percent")), "42%");
    GtkWidget* progress = findWidget(upload, "transfer-progress");
    ASSERT_NE(progress, nullptr);
    EXPECT_DOUBLE_EQ(gtk_progress_bar_get_fraction(GTK_PROGRESS_BAR(progress)), 3.0 / 7.0);
    EXPECT_EQ(iconOf(findWidget(upload, "transfer-icon")), iconNameForSymbol("arrow.up.circle"));
    EXPECT_EQ(findWidget(upload, "transfer-error"), nullptr);

    GtkWidget* failed = findWidget(block, "transfer-photo.jpg-id");
    ASSERT_NE(failed, nullptr);
    GtkWidget* error = findWidget(failed, "transfer-error");
    EXPECT_EQ(widgetText(error), "Access <i>Denied</i>");
    EXPECT_TRUE(gtk_widget_has_css_class(error, "corvane-red"));
    EXPECT_TRUE(gtk_widget_has_css_class(findWidget(failed, "transfer-icon"), "corvane-red"));
    EXPECT_EQ(findWidget(failed, "transfer-progress"), nullptr);
    EXPECT_EQ(findWidget(failed, "transfer-percent"), nullptr);
}

TEST_F(PanelWindowTest, ClearShowsOnlyWhileFinishedRowsExistAndRemovesThem) {
    const auto work =
        world.addAccount("Work", {{"done.txt", Direction::download, State::done, 10, 10, 60}});
    showPanel();
    GtkWidget* block = named("account-" + work.id.string());
    ASSERT_NE(findWidget(block, "transfer-done.txt-id"), nullptr);
    ASSERT_TRUE(gtk_widget_get_visible(named("panel-clear")));

    click(named("panel-clear"));
    EXPECT_FALSE(gtk_widget_get_visible(named("panel-clear")));
    block = named("account-" + work.id.string());
    EXPECT_EQ(findWidget(block, "transfer-done.txt-id"), nullptr);
    EXPECT_EQ(widgetText(findWidget(block, "account-no-activity")), "No recent activity");
}

// While the server kept silent each sent file showed a full bar and the header 100 %; an
// account without its secret showed nothing at all.
TEST_F(PanelWindowTest, SentFilesWaitWithoutABarAndAMissingSecretIsNamed) {
    const auto work =
        world.addAccount("Work", {{"sent.bin", Direction::upload, State::active, 7, 7}});
    KeychainStore::deleteSecret(world.secrets, world.container.path(), work.id);
    showPanel();
    EXPECT_EQ(widgetText(named("panel-header")),
              "Corvane: Waiting for the server (1\u00a0file) \u2014 Secret missing: Work");
    EXPECT_EQ(iconOf(named("panel-header-icon")), iconNameForSymbol("exclamationmark.triangle"));
    GtkWidget* block = named("account-" + work.id.string());
    ASSERT_NE(block, nullptr);
    GtkWidget* row = findWidget(block, "transfer-sent.bin-id");
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(findWidget(row, "transfer-progress"), nullptr);
    EXPECT_EQ(findWidget(row, "transfer-percent"), nullptr);
    EXPECT_EQ(widgetText(findWidget(row, "transfer-note")), "Sent, waiting for the server");
    GtkWidget* secret = findWidget(block, "account-secret-error");
    ASSERT_NE(secret, nullptr);
    EXPECT_TRUE(widgetText(secret).starts_with("The secret access key cannot be read: "))
        << widgetText(secret);

    // Typed again, the secret is seen when the panel is shown next.
    KeychainStore::setSecret(world.secrets, world.container.path(), "again", work.id);
    gtk_widget_set_visible(GTK_WIDGET(panel->window()), FALSE);
    panel->present();
    EXPECT_EQ(findWidget(named("account-" + work.id.string()), "account-secret-error"), nullptr);
    EXPECT_EQ(widgetText(named("panel-header")), "Corvane: Waiting for the server (1\u00a0file)");
}

TEST_F(PanelWindowTest, ShowingThePanelReadsTheTransfersAgain) {
    showPanel();
    ASSERT_TRUE(gtk_widget_get_visible(named("panel-no-accounts")));
    const auto work = world.addAccount("Late", {});
    gtk_widget_set_visible(GTK_WIDGET(panel->window()), FALSE);
    panel->present();
    EXPECT_FALSE(gtk_widget_get_visible(named("panel-no-accounts")));
    EXPECT_NE(named("account-" + work.id.string()), nullptr);
}

TEST_F(PanelWindowTest, StatusLineOfTheDomainManagerShows) {
    showPanel();
    world.domains->applyDomains();
    ASSERT_TRUE(world.service.releaseDomains({}));
    world.queue.runPending();
    // Without accounts the panel's own line says so, once.
    EXPECT_FALSE(gtk_widget_get_visible(named("panel-status")));
    EXPECT_TRUE(gtk_widget_get_visible(named("panel-no-accounts")));
    EXPECT_EQ(widgetText(named("panel-header")), "Corvane: No Accounts");

    world.domains->applyDomains();
    ASSERT_TRUE(world.service.releaseDomains({}, testing::serviceError("daemon unreachable")));
    world.queue.runPending();
    GtkWidget* status = named("panel-status");
    EXPECT_TRUE(gtk_widget_get_visible(status));
    EXPECT_EQ(widgetText(status), "daemon unreachable");
}

TEST_F(PanelWindowTest, FooterAndGearButtonsReachTheModel) {
    showPanel();
    click(named("panel-settings"));
    EXPECT_EQ(world.settingsOpened, std::vector<int>{1});

    click(named("panel-free-up-space"));
    EXPECT_EQ(world.forcedSweeps, 1);

    ASSERT_EQ(panel->aboutWindow(), nullptr);
    click(named("panel-about"));
    ASSERT_NE(panel->aboutWindow(), nullptr);
    EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(panel->aboutWindow())));
    EXPECT_NE(findLabelWithText(GTK_WIDGET(panel->aboutWindow()),
                                "Your S3 bucket in the file manager, without the local copy."),
              nullptr);
    // A second click brings the same window back rather than opening another.
    GtkWindow* about = panel->aboutWindow();
    click(named("panel-about"));
    EXPECT_EQ(panel->aboutWindow(), about);

    EXPECT_EQ(world.shell.terminations, 0);
    click(named("panel-quit"));
    EXPECT_EQ(world.shell.terminations, 1);
}

TEST_F(PanelWindowTest, TheAboutWindowShowsTheVersionWithNothingSelected) {
    viewmodels::MenuBarPanelViewModel versioned(
        {*world.transfers, *world.domains, world.shell, {}, std::string("1.2.3")});
    PanelWindow window(nullptr, versioned);
    window.present();
    versioned.about();
    ASSERT_NE(window.aboutWindow(), nullptr);
    ASSERT_TRUE(runMainContextUntil(
        [&] { return gtk_widget_get_mapped(GTK_WIDGET(window.aboutWindow())); }));
    corvane::test::drainMainContext();
    GtkWidget* about = GTK_WIDGET(window.aboutWindow());
    GtkWidget* version = findLabelWithText(about, "Version 1.2.3");
    ASSERT_NE(version, nullptr);
    EXPECT_TRUE(gtk_widget_get_visible(version));
    for (const char* text : {"Corvane", "Version 1.2.3"}) {
        SCOPED_TRACE(text);
        GtkWidget* label = findLabelWithText(about, text);
        ASSERT_NE(label, nullptr);
        int start = 0;
        int end = 0;
        EXPECT_FALSE(gtk_label_get_selection_bounds(GTK_LABEL(label), &start, &end));
    }
}

// However much there is to show, the panel stays within a small screen, so that its footer
// (Quit among it) can still be reached.
TEST(PanelWindowSizeTest, ManyAccountsOrALongErrorScrollInsteadOfGrowingThePanel) {
    ASSERT_TRUE(gtk_init_check()) << "no display: run under tests/support/run-ui-test.sh";
    // Well below the 768 pixels of a small laptop screen.
    constexpr int kMaxPanelHeight = 700;
    struct Case {
        const char* name;
        int accounts;
        int rowsEach;
        std::string lastError;
    };
    std::string longError;
    for (int i = 0; i < 400; ++i) {
        longError += "The proxy answered with a page of its own. ";
    }
    const std::vector<Case> cases = {
        {"forty accounts with ten transfers each", 40, 10, ""},
        {"one account with a long error", 1, 0, longError},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        PanelWorld world;
        for (int account = 0; account < testCase.accounts; ++account) {
            std::vector<testing::Row> rows;
            for (int row = 0; row < testCase.rowsEach; ++row) {
                rows.push_back(
                    {"file-" + std::to_string(row), Direction::upload, State::active, 1, 10});
            }
            testing::Stats stats;
            if (!testCase.lastError.empty()) {
                stats.lastError = testCase.lastError;
            }
            world.addAccount("Account " + std::to_string(account), rows, stats);
        }
        world.transfers->refresh();
        PanelWindow panel(nullptr, *world.panel);
        panel.present();
        GtkWidget* window = GTK_WIDGET(panel.window());
        ASSERT_TRUE(runMainContextUntil(
            [&] { return gtk_widget_get_mapped(window) && gtk_widget_get_height(window) > 0; }));
        corvane::test::drainMainContext();
        EXPECT_LE(gtk_widget_get_height(window), kMaxPanelHeight);
        EXPECT_TRUE(gtk_widget_get_visible(findWidget(panel.window(), "panel-quit")));
    }
}

TEST_F(PanelWindowTest, CtrlWClosesThePanelAndEscapeOrCtrlWTheAboutWindow) {
    showPanel();
    struct Case {
        const char* name;
        std::function<GtkWindow*()> open;
        const char* key;
    };
    const std::vector<Case> cases = {
        {"the panel, Ctrl+W",
         [&] {
             panel->present();
             return panel->window();
         },
         "<Control>w"},
        {"the About window, Escape",
         [&] {
             click(named("panel-about"));
             return panel->aboutWindow();
         },
         "Escape"},
        {"the About window, Ctrl+W",
         [&] {
             click(named("panel-about"));
             return panel->aboutWindow();
         },
         "<Control>w"},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        GtkWindow* window = testCase.open();
        ASSERT_NE(window, nullptr);
        ASSERT_TRUE(runMainContextUntil([&] { return gtk_widget_get_mapped(GTK_WIDGET(window)); }));
        EXPECT_TRUE(corvane::test::pressShortcut(window, testCase.key));
        corvane::test::drainMainContext();
        EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(window)));
    }
}

TEST_F(PanelWindowTest, TheAboutWindowShowsTheApplicationIcon) {
    showPanel();
    click(named("panel-about"));
    GtkWindow* about = panel->aboutWindow();
    ASSERT_NE(about, nullptr);
    const char* logo = gtk_about_dialog_get_logo_icon_name(GTK_ABOUT_DIALOG(about));
    ASSERT_NE(logo, nullptr);
    EXPECT_STREQ(logo, "com.pellmoorsoftware.corvane");
    // Found in the theme, from the icon under share/icons: not an empty place.
    EXPECT_TRUE(gtk_icon_theme_has_icon(
        gtk_icon_theme_get_for_display(gtk_widget_get_display(GTK_WIDGET(about))), logo));
}

TEST_F(PanelWindowTest, ClosingOnlyHidesTheWindow) {
    showPanel();
    gtk_window_close(panel->window());
    corvane::test::drainMainContext();
    EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(panel->window())));
    panel->present();
    EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(panel->window())));
}

}  // namespace
}  // namespace corvane::gtk
