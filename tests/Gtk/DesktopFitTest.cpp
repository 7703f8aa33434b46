// The windows on a desktop that scales its pixels by two and on one with a larger font: the
// add-account window fits the screen with its buttons in reach, and every text grows with the
// desktop's font. This program runs under GDK_SCALE=2 (set before GTK opens the display), so
// the 1280×1024 pixels of the test server are a 640×512 desktop.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Corvane/Core/DomainManager.hpp"
#include "Corvane/Core/GLibMainQueue.hpp"
#include "Corvane/Core/TaskThreads.hpp"
#include "Corvane/Gtk/AccountsPage.hpp"
#include "Corvane/Gtk/GtkAlertPresenter.hpp"
#include "Corvane/Gtk/PanelWindow.hpp"
#include "Corvane/Gtk/SettingsWindow.hpp"
#include "Corvane/ViewModels/AccountSettingsViewModel.hpp"
#include "Corvane/ViewModels/GeneralSettingsViewModel.hpp"
#include "SharedModels/AccountStore.hpp"
#include "support/GtkTestSupport.hpp"
#include "support/InMemorySecretBackend.hpp"
#include "support/PanelFixtures.hpp"
#include "support/ScriptedDomainService.hpp"
#include "support/TempDir.hpp"

namespace corvane {
namespace {

using test::findWidget;
using test::runMainContextUntil;
using Direction = TransferRecord::Direction;
using State = TransferRecord::State;

class DesktopFitTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { g_setenv("GDK_SCALE", "2", TRUE); }
    void SetUp() override {
        ASSERT_TRUE(gtk_init_check()) << "no display: run under tests/support/run-ui-test.sh";
        ASSERT_EQ(gdk_display_get_default() != nullptr, true);
    }
    void TearDown() override {
        g_object_set(gtk_settings_get_default(), "gtk-font-name", originalFont_.c_str(), nullptr);
        test::drainMainContext();
    }
    // The logical height of the first monitor.
    static int screenHeight() {
        GListModel* monitors = gdk_display_get_monitors(gdk_display_get_default());
        auto* monitor = GDK_MONITOR(g_list_model_get_item(monitors, 0));
        GdkRectangle area{};
        gdk_monitor_get_geometry(monitor, &area);
        g_object_unref(monitor);
        return area.height;
    }
    void setDesktopFont(const char* font) {
        if (originalFont_.empty()) {
            gchar* current = nullptr;
            g_object_get(gtk_settings_get_default(), "gtk-font-name", &current, nullptr);
            originalFont_ = current != nullptr ? current : "Sans 10";
            g_free(current);
        }
        g_object_set(gtk_settings_get_default(), "gtk-font-name", font, nullptr);
        test::drainMainContext();
    }
    // The size, in Pango units, that `widget` draws its text in.
    static int fontSize(GtkWidget* widget) {
        const PangoFontDescription* font =
            pango_context_get_font_description(gtk_widget_get_pango_context(widget));
        return font != nullptr ? pango_font_description_get_size(font) : 0;
    }

    std::string originalFont_;
};

TEST_F(DesktopFitTest, TheAddAccountWindowFitsAScaledScreenAndScrollsToItsButtons) {
    testing::TempDir container;
    AccountStore::corvaneFolderURL(container.path());
    app::GLibMainQueue queue;
    app::TaskThreads tasks;
    testing::ScriptedDomainService service;
    testing::InMemorySecretBackend secrets;
    auto manager = app::DomainManager::create({queue, service, secrets, container.path()});
    gtk::GtkAlertPresenter alerts;
    viewmodels::AccountSettingsViewModel model{
        {*manager, queue, tasks, secrets, container.path(), {}, alerts}};
    auto page = std::make_unique<gtk::AccountsPage>(model);
    GtkWindow* window = GTK_WINDOW(gtk_window_new());
    gtk_window_set_child(window, page->widget());
    gtk_window_present(window);
    ASSERT_TRUE(runMainContextUntil([&] { return gtk_widget_get_mapped(page->widget()); }));
    ASSERT_EQ(screenHeight(), 512);

    model.addAccount();
    GtkWindow* sheet = page->sheetWindow();
    ASSERT_NE(sheet, nullptr);
    ASSERT_TRUE(runMainContextUntil([&] {
        return gtk_widget_get_mapped(GTK_WIDGET(sheet)) &&
               gtk_widget_get_height(GTK_WIDGET(sheet)) > 0;
    }));
    test::drainMainContext();
    EXPECT_LE(gtk_widget_get_height(GTK_WIDGET(sheet)), screenHeight());
    // It may be made smaller still, down to a part of the form.
    int minimum = 0;
    gtk_widget_measure(GTK_WIDGET(sheet), GTK_ORIENTATION_VERTICAL, -1, &minimum, nullptr, nullptr,
                       nullptr);
    EXPECT_LT(minimum, screenHeight() / 2);
    // What does not fit scrolls, down to "Save & Mount".
    GtkWidget* save = findWidget(sheet, "save-button");
    ASSERT_NE(save, nullptr);
    GtkWidget* scroller = gtk_widget_get_ancestor(save, GTK_TYPE_SCROLLED_WINDOW);
    ASSERT_NE(scroller, nullptr);
    GtkAdjustment* vertical = gtk_scrolled_window_get_vadjustment(GTK_SCROLLED_WINDOW(scroller));
    EXPECT_GT(gtk_adjustment_get_upper(vertical), gtk_adjustment_get_page_size(vertical));
    gtk_adjustment_set_value(vertical, gtk_adjustment_get_upper(vertical));
    const auto saveInView = [&] {
        graphene_point_t origin{};
        graphene_point_t where{};
        return gtk_widget_compute_point(save, scroller, &origin, &where) && where.y >= 0 &&
               where.y + float(gtk_widget_get_height(save)) <=
                   float(gtk_widget_get_height(scroller));
    };
    EXPECT_TRUE(runMainContextUntil(saveInView, std::chrono::seconds(5)));

    model.closeSheet();
    test::drainMainContext();
    page.reset();
    gtk_window_destroy(window);
    service.releaseAll();
    test::drainMainContext();
}

// Whether `widget` shows whole in the visible part of the scrolled window around it.
bool inView(GtkWidget* widget) {
    GtkWidget* scroller = gtk_widget_get_ancestor(widget, GTK_TYPE_SCROLLED_WINDOW);
    graphene_rect_t bounds;
    if (scroller == nullptr || !gtk_widget_get_mapped(widget) ||
        !gtk_widget_compute_bounds(widget, scroller, &bounds)) {
        return false;
    }
    return bounds.size.height > 0 && bounds.origin.y >= 0 &&
           bounds.origin.y + bounds.size.height <= float(gtk_widget_get_height(scroller));
}

// The Accounts tab over one stored account "Work", in a window of its own, with the
// add-account window open.
struct SheetWorld {
    SheetWorld() {
        AccountStore::corvaneFolderURL(container.path());
        AccountConfig work;
        work.id = platform::Uuid::random();
        work.displayName = "Work";
        work.endpoint = "https://s3.example.test";
        work.bucket = "work";
        work.accessKeyID = "AK";
        AccountStore::save(container.path(), {work});
        gtk_window_set_child(window, page->widget());
        gtk_window_present(window);
        EXPECT_TRUE(runMainContextUntil([&] { return gtk_widget_get_mapped(page->widget()); }));
        page->appear();
        model.addAccount();
        sheet = page->sheetWindow();
        EXPECT_TRUE(sheet != nullptr &&
                    runMainContextUntil([&] { return gtk_widget_get_mapped(GTK_WIDGET(sheet)); }));
    }
    ~SheetWorld() {
        model.closeSheet();
        test::drainMainContext();
        page.reset();
        gtk_window_destroy(window);
        service.releaseAll();
        test::drainMainContext();
    }
    GtkWidget* named(const char* name) { return findWidget(sheet, name); }
    void type(const char* name, const char* text) {
        gtk_editable_set_text(GTK_EDITABLE(named(name)), text);
    }

    testing::TempDir container;
    app::GLibMainQueue queue;
    app::TaskThreads tasks;
    testing::ScriptedDomainService service;
    testing::InMemorySecretBackend secrets;
    std::shared_ptr<app::DomainManager> manager =
        app::DomainManager::create({queue, service, secrets, container.path()});
    gtk::GtkAlertPresenter alerts;
    viewmodels::AccountSettingsViewModel model{
        {*manager, queue, tasks, secrets, container.path(), {}, alerts}};
    std::unique_ptr<gtk::AccountsPage> page = std::make_unique<gtk::AccountsPage>(model);
    GtkWindow* window = GTK_WINDOW(gtk_window_new());
    GtkWindow* sheet = nullptr;
};

// The add-account window is taller than this screen: an answer that appears out of the visible
// part (the test's below the form, a refused save's below it or at the top) is scrolled to.
TEST_F(DesktopFitTest, AnswersOfTheAddAccountWindowAreScrolledIntoView) {
    SheetWorld world;
    ASSERT_NE(world.sheet, nullptr);
    GtkAdjustment* vertical = gtk_scrolled_window_get_vadjustment(GTK_SCROLLED_WINDOW(
        gtk_widget_get_ancestor(world.named("save-button"), GTK_TYPE_SCROLLED_WINDOW)));
    const auto scrollTo = [&](bool bottom) {
        test::drainMainContext();
        gtk_adjustment_set_value(vertical, bottom ? gtk_adjustment_get_upper(vertical) : 0);
        test::drainMainContext();
    };
    world.type("display-name-entry", "Work");
    world.type("endpoint-entry", "s3.example.test");  // no scheme: refused before anything is sent
    world.type("bucket-entry", "photos");
    world.type("access-key-entry", "AK");
    world.type("secret-entry", "S");

    struct Step {
        const char* name;
        bool fromBottom;
        std::function<void()> act;
        const char* answer;
    };
    const std::vector<Step> steps = {
        {"the test's answer below the form", false,
         [&] { g_signal_emit_by_name(world.named("test-button"), "clicked"); },
         "test-result-label"},
        {"a refused endpoint at the top", true,
         [&] { g_signal_emit_by_name(world.named("save-button"), "clicked"); }, "endpoint-error"},
        {"a name already taken, below the buttons", false,
         [&] {
             world.type("endpoint-entry", "https://s3.example.test");
             g_signal_emit_by_name(world.named("save-button"), "clicked");
         },
         "save-error"},
        {"an IP address without path style, beside the switch", true,
         [&] {
             world.type("endpoint-entry", "http://127.0.0.1:9000");
             g_signal_emit_by_name(world.named("save-button"), "clicked");
         },
         "path-style-error"},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        scrollTo(step.fromBottom);
        GtkWidget* answer = world.named(step.answer);
        ASSERT_NE(answer, nullptr);
        EXPECT_FALSE(inView(answer));
        step.act();
        EXPECT_TRUE(runMainContextUntil([&] { return inView(answer); }, std::chrono::seconds(5)));
    }
}

// A refused test answers twice at once: below the buttons and beside the endpoint at the top.
// Each answer pulled the view its own way, and both ended out of sight.
TEST_F(DesktopFitTest, TwoAnswersAtOnceAreBroughtIntoViewTogether) {
    SheetWorld world;
    ASSERT_NE(world.sheet, nullptr);
    GtkWidget* scroller =
        gtk_widget_get_ancestor(world.named("save-button"), GTK_TYPE_SCROLLED_WINDOW);
    GtkAdjustment* vertical = gtk_scrolled_window_get_vadjustment(GTK_SCROLLED_WINDOW(scroller));
    world.type("display-name-entry", "Work2");
    world.type("endpoint-entry", "s3.example.test");  // no scheme: refused before anything is sent
    world.type("bucket-entry", "photos");
    world.type("access-key-entry", "AK");
    world.type("secret-entry", "S");
    for (const bool fromBottom : {false, true}) {
        SCOPED_TRACE(fromBottom ? "from the bottom" : "from the top");
        test::drainMainContext();
        gtk_adjustment_set_value(vertical, fromBottom ? gtk_adjustment_get_upper(vertical) : 0);
        test::drainMainContext();
        g_signal_emit_by_name(world.named("test-button"), "clicked");
        GtkWidget* result = world.named("test-result-label");
        GtkWidget* field = world.named("endpoint-error");
        ASSERT_TRUE(runMainContextUntil(
            [&] { return gtk_widget_get_mapped(result) && gtk_widget_get_mapped(field); },
            std::chrono::seconds(5)));
        // Given the frames the reveal takes, the view stays where it settled.
        test::drainMainContext();
        for (int frame = 0; frame < 40; ++frame) {
            runMainContextUntil([] { return false; }, std::chrono::milliseconds(20));
        }
        graphene_rect_t top, bottom;
        ASSERT_TRUE(gtk_widget_compute_bounds(field, scroller, &top));
        ASSERT_TRUE(gtk_widget_compute_bounds(result, scroller, &bottom));
        const bool bothFit = bottom.origin.y + bottom.size.height - top.origin.y <=
                             float(gtk_widget_get_height(scroller));
        // The test's answer, the later one, is in view in every case, and the field to mend
        // with it when both fit the view.
        EXPECT_TRUE(inView(result));
        if (bothFit) {
            EXPECT_TRUE(inView(field));
        }
        // Typed again, the answers go; the next test answers anew.
        world.type("endpoint-entry", "s3.example.test ");
        world.type("endpoint-entry", "s3.example.test");
    }
}

// The theme's fixed pixel heights leave a large font no room: the fields and buttons keep space
// above and below their text at any font size.
TEST_F(DesktopFitTest, FieldsAndButtonsKeepRoomAroundALargeFont) {
    setDesktopFont("Sans 17");
    SheetWorld world;
    ASSERT_NE(world.sheet, nullptr);
    test::drainMainContext();
    for (const char* name :
         {"display-name-entry", "secret-entry", "service-picker", "test-button", "save-button"}) {
        SCOPED_TRACE(name);
        GtkWidget* widget = world.named(name);
        ASSERT_NE(widget, nullptr);
        PangoLayout* layout = gtk_widget_create_pango_layout(widget, "Xg");
        int textHeight = 0;
        pango_layout_get_pixel_size(layout, nullptr, &textHeight);
        g_object_unref(layout);
        int height = 0;
        gtk_widget_measure(widget, GTK_ORIENTATION_VERTICAL, -1, &height, nullptr, nullptr,
                           nullptr);
        // Half the text's height again, at least, as at the usual font size.
        EXPECT_GE(height, textHeight * 3 / 2) << "text " << textHeight;
    }
}

TEST_F(DesktopFitTest, EveryTextGrowsWithTheDesktopFont) {
    testing::PanelWorld world;
    world.addAccount("Work",
                     {{"report.pdf", Direction::upload, State::active, 3, 7},
                      {"photo.jpg", Direction::download, State::failed, 1, 10, 5, "Boom"}},
                     {"1500", "2000", "Could not connect"});
    world.transfers->refresh();
    gtk::PanelWindow panel(nullptr, *world.panel);
    panel.present();
    ASSERT_TRUE(
        runMainContextUntil([&] { return gtk_widget_get_mapped(GTK_WIDGET(panel.window())); }));

    // And the settings window's captions, in the theme's caption size.
    testing::TempDir home;
    app::UserDefaults defaults{home.path() / "defaults.json"};
    viewmodels::GeneralSettingsViewModel general(
        {home.path(), defaults, std::string("1.0"), [](bool) {}, nullptr});
    gtk::SettingsWindow settings(nullptr, general, gtk_label_new(""));
    settings.present();
    ASSERT_TRUE(
        runMainContextUntil([&] { return gtk_widget_get_mapped(GTK_WIDGET(settings.window())); }));

    // Labels of every text size the panel and the settings use.
    std::vector<std::string> names = {"panel-header",         "account-cache",    "account-error",
                                      "transfer-name",        "transfer-percent", "transfer-error",
                                      "general-limit-caption"};
    const auto label = [&](const std::string& name) -> GtkWidget* {
        GtkWidget* found = findWidget(panel.window(), name);
        return found != nullptr ? found : findWidget(settings.window(), name);
    };
    const auto footerLabel = [&] {
        return gtk_button_get_child(GTK_BUTTON(findWidget(panel.window(), "panel-quit")));
    };
    setDesktopFont("Sans 10");
    std::vector<int> small;
    for (const auto& name : names) {
        ASSERT_NE(label(name), nullptr) << name;
        small.push_back(fontSize(label(name)));
    }
    small.push_back(fontSize(footerLabel()));
    setDesktopFont("Sans 20");
    names.push_back("panel-quit");
    for (std::size_t i = 0; i < names.size(); ++i) {
        SCOPED_TRACE(names[i]);
        GtkWidget* widget = names[i] == "panel-quit" ? footerLabel() : label(names[i]);
        ASSERT_GT(small[i], 0);
        // Twice the desktop font, twice the text, whatever its relative size.
        EXPECT_NEAR(double(fontSize(widget)) / small[i], 2.0, 0.1);
    }
}

// Whether `label` shows its whole text inside `window`: nothing cut off with an ellipsis, room
// for every line of it, and its right edge within the window.
::testing::AssertionResult showsWholeText(GtkWidget* label, GtkWidget* window) {
    if (label == nullptr) {
        return ::testing::AssertionFailure() << "no such label";
    }
    PangoLayout* layout = gtk_label_get_layout(GTK_LABEL(label));
    if (pango_layout_is_ellipsized(layout)) {
        return ::testing::AssertionFailure() << "cut: " << gtk_label_get_text(GTK_LABEL(label));
    }
    int width = 0;
    int height = 0;
    pango_layout_get_pixel_size(layout, &width, &height);
    if (gtk_widget_get_width(label) < width || gtk_widget_get_height(label) < height) {
        return ::testing::AssertionFailure()
               << "no room: " << gtk_widget_get_width(label) << "x" << gtk_widget_get_height(label)
               << " for " << width << "x" << height;
    }
    graphene_rect_t bounds;
    if (!gtk_widget_compute_bounds(label, window, &bounds) ||
        bounds.origin.x + bounds.size.width > float(gtk_widget_get_width(window)) + 0.5f) {
        return ::testing::AssertionFailure() << "beyond the window's edge";
    }
    return ::testing::AssertionSuccess();
}

// The header cut its reason ("Attention Needed \u2026" where the tooltip named the folders),
// the failed rows their error at a large font, and a long wait lost its count.
TEST_F(DesktopFitTest, HeaderAndErrorRowsShowTheirWholeTextAtAnyFontSize) {
    for (const char* font : {"Sans 10", "Sans 17"}) {
        SCOPED_TRACE(font);
        setDesktopFont(font);
        for (const bool waiting : {false, true}) {
            SCOPED_TRACE(waiting ? "files wait for the server" : "a problem");
            testing::PanelWorld world;
            std::vector<testing::Row> rows = {
                {"holiday-photos-2026-summer.jpg", Direction::upload, State::failed, 1, 10, 5,
                 "The server did not answer within 90 seconds; the upload is tried again."}};
            for (int i = 0; waiting && i < 8; ++i) {
                rows.push_back({"scan-" + std::to_string(i) + ".pdf", Direction::upload,
                                State::active, 10, 10});
            }
            world.addAccount("Photos and Scans of the Family", rows,
                             {"1500", "2000", "Could not connect to the endpoint: timed out"});
            if (!waiting) {
                world.domains->applyDomains();
                world.service.releaseDomains(
                    {},
                    testing::serviceError("The file provider daemon could not be started: "
                                          "/home/someone/.local/state/corvane is not a folder"));
                world.queue.runPending();
            }
            world.transfers->refresh();
            gtk::PanelWindow panel(nullptr, *world.panel);
            panel.present();
            GtkWidget* window = GTK_WIDGET(panel.window());
            ASSERT_TRUE(runMainContextUntil(
                [&] { return gtk_widget_get_mapped(window) && gtk_widget_get_width(window) > 0; }));
            test::drainMainContext();
            GtkWidget* header = findWidget(panel.window(), "panel-header");
            EXPECT_TRUE(showsWholeText(header, window));
            const std::string headerText = gtk_label_get_text(GTK_LABEL(header));
            EXPECT_NE(headerText.find(waiting ? "(8\u00a0files)" : "could not be started"),
                      std::string::npos)
                << headerText;
            for (const char* name : {"panel-status", "account-error", "transfer-error"}) {
                SCOPED_TRACE(name);
                GtkWidget* label = findWidget(panel.window(), name);
                if (name == std::string("panel-status") && waiting) {
                    continue;
                }
                EXPECT_TRUE(showsWholeText(label, window));
            }
            if (waiting) {
                EXPECT_TRUE(showsWholeText(findWidget(panel.window(), "transfer-note"), window));
            }
        }
    }
}

}  // namespace
}  // namespace corvane
