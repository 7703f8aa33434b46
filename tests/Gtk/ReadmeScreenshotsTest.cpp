// The README's pictures: the panel, the settings window's two tabs and the account form, each a
// whole window, over plain data a user could have (two accounts, a few transfers, one failure)
// and the version this build carries. The fixtures with markup characters stay in the other
// window tests, which check that user data is never read as markup. With CORVANE_SCREENSHOT_DIR
// set (scripts/screenshots), each window is saved as a PNG file there.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "Corvane/Core/BuildConfig.hpp"
#include "Corvane/Core/GLibMainQueue.hpp"
#include "Corvane/Gtk/AccountsPage.hpp"
#include "Corvane/Gtk/GtkAlertPresenter.hpp"
#include "Corvane/Gtk/PanelWindow.hpp"
#include "Corvane/Gtk/SettingsWindow.hpp"
#include "Corvane/ViewModels/AccountSettingsViewModel.hpp"
#include "Corvane/ViewModels/GeneralSettingsViewModel.hpp"
#include "support/FaultServer.hpp"
#include "support/GtkTestSupport.hpp"
#include "support/PanelFixtures.hpp"

namespace corvane::gtk {
namespace {

using corvane::test::findWidget;
using corvane::test::runMainContextUntil;
using corvane::test::widgetText;
using testing::Row;
using testing::Stats;
using Direction = TransferRecord::Direction;
using State = TransferRecord::State;

constexpr std::int64_t MB = 1 << 20;

// Saves `window` as `file` in the screenshot folder, if there is one; waits for the next frame.
void save(GtkWindow* window, const char* file) {
    if (const char* folder = corvane::test::screenshotFolder()) {
        const auto path = (std::filesystem::path(folder) / file).string();
        EXPECT_TRUE(runMainContextUntil(
            [&] { return corvane::test::saveScreenshot(GTK_WIDGET(window), path); },
            std::chrono::seconds(5)))
            << file;
    }
}

bool showWindow(GtkWindow* window) {
    return runMainContextUntil([&] {
        return gtk_widget_get_mapped(GTK_WIDGET(window)) &&
               gtk_widget_get_width(GTK_WIDGET(window)) > 0;
    });
}

// Whether `widget` lies wholly inside `window`.
bool insideWindow(GtkWidget* widget, GtkWindow* window) {
    graphene_rect_t bounds;
    if (!gtk_widget_compute_bounds(widget, GTK_WIDGET(window), &bounds)) {
        return false;
    }
    return bounds.origin.x >= 0 && bounds.origin.y >= 0 &&
           bounds.origin.x + bounds.size.width <= gtk_widget_get_width(GTK_WIDGET(window)) &&
           bounds.origin.y + bounds.size.height <= gtk_widget_get_height(GTK_WIDGET(window));
}

class ReadmeScreenshotsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(gtk_init_check()) << "no display: run under tests/support/run-ui-test.sh";
        auto work = world.addAccount(
            "Work",
            {{"Quarterly report.pdf", Direction::upload, State::active, 3'100'000, 7'400'000},
             {"Budget 2025.xlsx", Direction::upload, State::done, 48'000, 48'000, 40},
             {"Team photo.jpg", Direction::download, State::done, 2'300'000, 2'300'000, 90}},
            {std::to_string(1'240 * MB), std::to_string(2'048LL << 20), std::nullopt});
        auto photos = world.addAccount(
            "Photos",
            {{"IMG_2041.jpg", Direction::download, State::active, 1'800'000, 4'100'000},
             {"IMG_1987.heic", Direction::upload, State::failed, 900'000, 3'200'000, 30,
              "Access Denied"}},
            {std::to_string(4'800 * MB), std::to_string(10'240LL << 20), std::nullopt});
        work.endpoint = "https://s3.eu-central-1.amazonaws.com";
        work.region = "eu-central-1";
        work.bucket = "acme-team-files";
        work.accessKeyID = "AKIAIOSFODNN7EXAMPLE";
        work.flavor = ProviderFlavor::aws;
        photos.endpoint = "https://s3.us-west-004.backblazeb2.com";
        photos.region = "us-west-004";
        photos.bucket = "family-photos";
        photos.prefix = "library/";
        photos.accessKeyID = "004a1b2c3d4e5f60000000001";
        photos.flavor = ProviderFlavor::b2;
        photos.cacheCapMB = 10'240;
        AccountStore::save(world.container.path(), {work, photos});
        world.transfers->refresh();
    }

    testing::PanelWorld world;
    testing::TempDir home;
    app::UserDefaults defaults{home.path() / "config" / "defaults.json"};
    app::GLibMainQueue queue;
    app::TaskThreads tasks;
};

TEST_F(ReadmeScreenshotsTest, ThePanel) {
    PanelWindow panel(nullptr, *world.panel);
    panel.present();
    world.queue.runPending();
    ASSERT_TRUE(showWindow(panel.window()));
    EXPECT_EQ(widgetText(findWidget(panel.window(), "panel-header")), "Corvane: Syncing\u2026 42%");
    EXPECT_TRUE(insideWindow(findWidget(panel.window(), "panel-quit"), panel.window()));
    save(panel.window(), "panel.png");
}

TEST_F(ReadmeScreenshotsTest, TheSettingsWindowWithTheBuiltVersion) {
    viewmodels::GeneralSettingsViewModel general(
        {home.path(), defaults, std::string(app::BuildConfig::version()), [](bool) {}, nullptr});
    gtk::GtkAlertPresenter alerts;
    viewmodels::AccountSettingsViewModel accountsModel(
        {*world.domains, queue, tasks, world.secrets, world.container.path(), {}, alerts});
    {
        GtkWidget* standIn = gtk_label_new("");
        SettingsWindow window(nullptr, general, standIn);
        window.present();
        ASSERT_TRUE(showWindow(window.window()));
        EXPECT_EQ(widgetText(findWidget(window.window(), "general-version")),
                  std::string(app::BuildConfig::version()));
        save(window.window(), "settings-general.png");
    }

    AccountsPage accounts(accountsModel);
    SettingsWindow window(nullptr, general, accounts.widget());
    window.onAccountsShown = [&accounts] { accounts.appear(); };
    // Tall enough for the whole form, as a user would make it: at the tab's least height the
    // form's lower part is left to scrolling.
    gtk_window_set_default_size(window.window(), 720, 900);
    window.showTab(SettingsWindow::kAccountsTab);
    window.present();
    ASSERT_TRUE(showWindow(window.window()));
    GtkListBox* list = GTK_LIST_BOX(findWidget(window.window(), "accounts-list"));
    ASSERT_NE(gtk_list_box_get_row_at_index(list, 0), nullptr);
    g_signal_emit_by_name(gtk_list_box_get_row_at_index(list, 0), "activate");
    ASSERT_NE(findWidget(window.window(), "account-form"), nullptr);
    corvane::test::drainMainContext();
    // The whole tab, its buttons included, is in the window.
    for (const char* name : {"add-account", "remove-account", "save-button", "test-button"}) {
        SCOPED_TRACE(name);
        GtkWidget* widget = findWidget(window.window(), name);
        ASSERT_NE(widget, nullptr);
        EXPECT_TRUE(insideWindow(widget, window.window()));
    }
    save(window.window(), "settings-accounts.png");

    // A new account in the sheet, tested against a bucket that answers.
    testing::FaultServer bucket;
    bucket.setHandler([](const testing::CapturedRequest&) {
        return testing::FaultReply::respond(
            200,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?><ListBucketResult "
            "xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><Name>projects</Name><Prefix>"
            "</Prefix><KeyCount>0</KeyCount><MaxKeys>1</MaxKeys><IsTruncated>false</IsTruncated>"
            "</ListBucketResult>");
    });
    g_signal_emit_by_name(findWidget(window.window(), "add-account"), "clicked");
    GtkWindow* sheet = accounts.sheetWindow();
    ASSERT_NE(sheet, nullptr);
    auto type = [&](const char* name, const std::string& text) {
        GtkWidget* entry = findWidget(sheet, name);
        ASSERT_NE(entry, nullptr) << name;
        gtk_editable_set_text(GTK_EDITABLE(entry), text.c_str());
    };
    gtk_drop_down_set_selected(GTK_DROP_DOWN(findWidget(sheet, "service-picker")), 3);
    type("display-name-entry", "Projects");
    type("endpoint-entry", bucket.endpoint());
    type("bucket-entry", "projects");
    type("access-key-entry", "minio-projects");
    type("secret-entry", "correct horse battery staple");
    g_signal_emit_by_name(findWidget(sheet, "test-button"), "clicked");
    ASSERT_TRUE(runMainContextUntil([&] { return !accountsModel.sheetForm()->testing(); }));
    EXPECT_EQ(widgetText(findWidget(sheet, "test-result-label")), "Connected");
    // The result widened the row: the sheet grows to hold it at a later frame.
    EXPECT_TRUE(
        runMainContextUntil([&] { return insideWindow(findWidget(sheet, "save-button"), sheet); },
                            std::chrono::seconds(5)));
    save(sheet, "account-form.png");
    g_signal_emit_by_name(findWidget(sheet, "cancel-button"), "clicked");
    corvane::test::drainMainContext();
}

}  // namespace
}  // namespace corvane::gtk
