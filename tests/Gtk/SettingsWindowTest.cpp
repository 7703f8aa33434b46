#include "Corvane/Gtk/SettingsWindow.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "Platform/ContainerLayout.hpp"
#include "support/GtkTestSupport.hpp"
#include "support/PanelFixtures.hpp"
#include "support/TempDir.hpp"

namespace corvane::gtk {
namespace {

using corvane::test::findWidget;
using corvane::test::runMainContextUntil;
using corvane::test::widgetText;

std::optional<std::string> fileText(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void click(GtkWidget* button) {
    ASSERT_NE(button, nullptr);
    g_signal_emit_by_name(button, "clicked");
}

class SettingsWindowTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(gtk_init_check()) << "no display: run under tests/support/run-ui-test.sh";
    }

    // The General model over `container`, and the window with a stand-in Accounts page.
    void build(const std::filesystem::path& container) {
        settingsFile = platform::ContainerLayout(container).settingsFile();
        general = std::make_unique<viewmodels::GeneralSettingsViewModel>(
            viewmodels::GeneralSettingsViewModel::Dependencies{
                container, defaults, "2.3.0",
                [this](bool interactive) { checks.push_back(interactive); },
                [this] { ++activityTold; }});
        accountsPage = gtk_label_new("accounts");
        gtk_widget_set_name(accountsPage, "accounts-page");
        window = std::make_unique<SettingsWindow>(nullptr, *general, accountsPage);
        window->onAccountsShown = [this] { ++accountsShown; };
    }
    void build() { build(home.path()); }

    void writeSettings(const std::string& text) {
        std::filesystem::create_directories(settingsFile.parent_path());
        std::ofstream(settingsFile, std::ios::binary) << text;
    }

    void show() {
        window->present();
        ASSERT_TRUE(runMainContextUntil([&] {
            return gtk_widget_get_mapped(GTK_WIDGET(window->window())) &&
                   gtk_widget_get_width(GTK_WIDGET(window->window())) > 0;
        }));
    }
    GtkWidget* named(std::string_view name) { return findWidget(window->window(), name); }
    std::string limitLabel() { return widgetText(named("general-limit-label")); }

    testing::TempDir home;
    app::UserDefaults defaults{home.path() / "config" / "defaults.json"};
    std::filesystem::path settingsFile;
    std::unique_ptr<viewmodels::GeneralSettingsViewModel> general;
    GtkWidget* accountsPage = nullptr;
    std::unique_ptr<SettingsWindow> window;
    std::vector<bool> checks;
    int activityTold = 0;
    int accountsShown = 0;
};

TEST_F(SettingsWindowTest, OpeningWritesNothingWhenTheStoredValuesAreTheDefaults) {
    struct Case {
        const char* name;
        std::optional<std::string> file;
    };
    const std::vector<Case> cases = {
        {"missing", std::nullopt},
        {"holding 4", R"({ "maxConcurrentTransfers": 4 })"},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        testing::TempDir container;
        build(container.path());
        if (testCase.file) {
            writeSettings(*testCase.file);
        }
        show();
        EXPECT_EQ(limitLabel(), "Transfer up to 4 files at a time");
        EXPECT_EQ(fileText(settingsFile), testCase.file);
        // The switch came up on (the default is absent) without writing the default.
        EXPECT_TRUE(gtk_switch_get_active(GTK_SWITCH(named("general-show-activity"))));
        EXPECT_FALSE(std::filesystem::exists(defaults.file()));
        EXPECT_EQ(activityTold, 0);
        window.reset();
    }
}

TEST_F(SettingsWindowTest, OpeningShowsTheStoredLimitAndTheFixedTexts) {
    build();
    writeSettings(R"({"maxConcurrentTransfers": 12})");
    // Built but not shown: the tab has not come up, so the stepper still holds its first value.
    EXPECT_EQ(limitLabel(), "Transfer up to 4 files at a time");
    show();
    EXPECT_EQ(limitLabel(), "Transfer up to 8 files at a time");
    EXPECT_EQ(fileText(settingsFile), R"({"maxConcurrentTransfers":8})");
    EXPECT_FALSE(gtk_widget_get_sensitive(named("general-limit-increment")));
    EXPECT_TRUE(gtk_widget_get_sensitive(named("general-limit-decrement")));
    EXPECT_FALSE(gtk_widget_get_visible(named("general-limit-error")));
    EXPECT_TRUE(gtk_switch_get_active(GTK_SWITCH(named("general-show-activity"))));
    EXPECT_EQ(widgetText(named("general-version")), "2.3.0");
    EXPECT_EQ(widgetText(named("general-check-updates")), "Check for Updates\u2026");
    EXPECT_TRUE(widgetText(named("general-limit-caption")).starts_with("Uploads and downloads"));
    EXPECT_TRUE(widgetText(named("general-show-activity-caption")).starts_with("Adds an upload"));
    // The icon sits in the desktop's tray here.
    EXPECT_EQ(widgetText(named("general-show-activity-label")),
              "Show transfer activity in the tray icon");
}

TEST_F(SettingsWindowTest, StepperButtonsSaveAndStopAtTheBounds) {
    struct Case {
        const char* name;
        int stored;
        const char* button;
        std::string label;
        std::string file;
        const char* disabled;  // the button greyed out afterwards
    };
    const std::vector<Case> cases = {
        {"down to one", 2, "general-limit-decrement", "Transfer up to 1 file at a time",
         R"({"maxConcurrentTransfers":1})", "general-limit-decrement"},
        {"up to eight", 7, "general-limit-increment", "Transfer up to 8 files at a time",
         R"({"maxConcurrentTransfers":8})", "general-limit-increment"},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        testing::TempDir container;
        build(container.path());
        writeSettings(R"({"maxConcurrentTransfers": )" + std::to_string(testCase.stored) + "}");
        show();
        click(named(testCase.button));
        EXPECT_EQ(limitLabel(), testCase.label);
        EXPECT_EQ(fileText(settingsFile), testCase.file);
        EXPECT_FALSE(gtk_widget_get_sensitive(named(testCase.disabled)));
        window.reset();
    }
}

TEST_F(SettingsWindowTest, LimitThatCannotBeSavedShowsTheStoredValueAndAMessage) {
    const auto container = testing::folderLeavingNoRoomFor(
        home.path(), (std::filesystem::path("Corvane") / "settings.json").string());
    build(container);
    writeSettings(R"({"maxConcurrentTransfers": 6})");
    show();
    ASSERT_EQ(limitLabel(), "Transfer up to 6 files at a time");

    click(named("general-limit-increment"));
    EXPECT_EQ(limitLabel(), "Transfer up to 6 files at a time");
    GtkWidget* error = named("general-limit-error");
    EXPECT_TRUE(gtk_widget_get_visible(error));
    EXPECT_TRUE(widgetText(error).starts_with("Could not save the new limit"));
    EXPECT_EQ(fileText(settingsFile), R"({"maxConcurrentTransfers": 6})");
}

TEST_F(SettingsWindowTest, ActivitySwitchWritesTheUserDefault) {
    build();
    show();
    GtkWidget* toggle = named("general-show-activity");
    gtk_switch_set_active(GTK_SWITCH(toggle), FALSE);
    EXPECT_EQ(app::UserDefaults(defaults.file()).boolValue("showActivityInMenuBar"), false);
    EXPECT_EQ(activityTold, 1);
    gtk_switch_set_active(GTK_SWITCH(toggle), TRUE);
    EXPECT_EQ(app::UserDefaults(defaults.file()).boolValue("showActivityInMenuBar"), true);
    EXPECT_EQ(activityTold, 2);
}

// A switch flipped on screen whose value cannot be stored flips back, so that it never shows a
// choice in effect nowhere; flipped again and again it stays with what is stored.
TEST_F(SettingsWindowTest, ActivitySwitchThatCannotBeStoredFlipsBack) {
    build();
    show();
    // A file where the defaults' folder must go.
    std::ofstream(home.path() / "config") << "not a folder";
    GtkWidget* toggle = named("general-show-activity");
    for (int flip = 0; flip < 4; ++flip) {
        SCOPED_TRACE(flip);
        gtk_switch_set_active(GTK_SWITCH(toggle), !gtk_switch_get_active(GTK_SWITCH(toggle)));
        corvane::test::drainMainContext();
        EXPECT_TRUE(gtk_switch_get_active(GTK_SWITCH(toggle)));
        EXPECT_TRUE(general->showActivity());
    }
    EXPECT_EQ(activityTold, 0);
}

TEST_F(SettingsWindowTest, StoredActivityOffShowsOffWithoutWritingIt) {
    defaults.setBool("showActivityInMenuBar", false);
    const auto before = fileText(defaults.file());
    build();
    show();
    EXPECT_FALSE(gtk_switch_get_active(GTK_SWITCH(named("general-show-activity"))));
    EXPECT_EQ(activityTold, 0);
    EXPECT_EQ(fileText(defaults.file()), before);
}

TEST_F(SettingsWindowTest, EachTabIsToldWhenItComesUp) {
    build();
    writeSettings(R"({"maxConcurrentTransfers": 3})");
    show();
    EXPECT_EQ(limitLabel(), "Transfer up to 3 files at a time");
    EXPECT_EQ(accountsShown, 0);

    // The tabs in order, with the handed-in page second.
    GtkSelectionModel* pages = gtk_stack_get_pages(GTK_STACK(named("settings-stack")));
    ASSERT_EQ(g_list_model_get_n_items(G_LIST_MODEL(pages)), 2u);
    std::vector<std::string> titles;
    for (guint i = 0; i < 2; ++i) {
        auto* page = GTK_STACK_PAGE(g_list_model_get_item(G_LIST_MODEL(pages), i));
        titles.emplace_back(gtk_stack_page_get_title(page));
        g_object_unref(page);
    }
    g_object_unref(pages);
    EXPECT_EQ(titles, (std::vector<std::string>{"General", "Accounts"}));

    window->showTab(SettingsWindow::kAccountsTab);
    EXPECT_EQ(accountsShown, 1);
    EXPECT_TRUE(gtk_widget_get_child_visible(accountsPage));

    // Changed behind the window's back: coming back to General reads it again.
    writeSettings(R"({"maxConcurrentTransfers": 5})");
    window->showTab(SettingsWindow::kGeneralTab);
    EXPECT_EQ(limitLabel(), "Transfer up to 5 files at a time");

    // Closed and opened again on the Accounts tab: that tab comes up once more.
    window->showTab(SettingsWindow::kAccountsTab);
    EXPECT_EQ(accountsShown, 2);
    gtk_window_close(window->window());
    corvane::test::drainMainContext();
    EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(window->window())));
    window->present();
    EXPECT_EQ(accountsShown, 3);
}

TEST_F(SettingsWindowTest, CheckForUpdatesAsksInteractively) {
    build();
    show();
    click(named("general-check-updates"));
    EXPECT_EQ(checks, std::vector<bool>{true});
}

}  // namespace
}  // namespace corvane::gtk
