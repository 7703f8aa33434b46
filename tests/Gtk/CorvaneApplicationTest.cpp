#include "Corvane/Gtk/CorvaneApplication.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <stdexcept>
#include <string>
#include <vector>

#include "Corvane/Gtk/StatusNotifierItem.hpp"
#include "support/GtkTestSupport.hpp"
#include "support/TempDir.hpp"

namespace corvane::gtk {
namespace {

using corvane::test::runMainContextUntil;

// Each test its own identifier on the private bus, so that one test's instance is never the
// "first instance" of another.
std::string uniqueId() {
    static int next = 0;
    return std::string(kApplicationId) + ".test" + std::to_string(::getpid()) + "n" +
           std::to_string(++next);
}

struct Counts {
    int startup = 0;
    int activate = 0;
    int shutdown = 0;
};

CorvaneApplication::Hooks counting(Counts& counts) {
    return {[&counts] { ++counts.startup; }, [&counts] { ++counts.activate; },
            [&counts] { ++counts.shutdown; }};
}

class CorvaneApplicationTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(gtk_init_check()) << "no display: run under tests/support/run-ui-test.sh";
    }
};

constexpr const char* kChildIdVariable = "CORVANE_TEST_SECOND_INSTANCE_ID";

// The program started a second time, in a process of its own as a user would: this test
// program again, running only the disabled test below.
TEST_F(CorvaneApplicationTest, StartingAgainActivatesTheFirstInstanceOnly) {
    const std::string id = uniqueId();
    Counts first;
    CorvaneApplication running({id, {}}, counting(first));
    GError* error = nullptr;
    ASSERT_TRUE(g_application_register(G_APPLICATION(running.application()), nullptr, &error))
        << (error ? error->message : "");
    ASSERT_FALSE(g_application_get_is_remote(G_APPLICATION(running.application())));
    EXPECT_EQ(first.startup, 1);
    EXPECT_EQ(first.activate, 0);

    std::error_code ignored;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ignored);
    GSubprocessLauncher* launcher = g_subprocess_launcher_new(G_SUBPROCESS_FLAGS_NONE);
    g_subprocess_launcher_setenv(launcher, kChildIdVariable, id.c_str(), TRUE);
    GSubprocess* child = g_subprocess_launcher_spawn(
        launcher, &error, self.c_str(), "--gtest_also_run_disabled_tests",
        "--gtest_filter=CorvaneApplicationTest.DISABLED_LaterStart", nullptr);
    g_object_unref(launcher);
    ASSERT_NE(child, nullptr) << (error ? error->message : "");
    // The first instance answers the later one's questions while it waits for it.
    bool ended = false;
    g_subprocess_wait_async(
        child, nullptr,
        [](GObject*, GAsyncResult*, gpointer data) { *static_cast<bool*>(data) = true; }, &ended);
    const bool finished = runMainContextUntil([&] { return ended; });
    if (!finished) {
        g_subprocess_force_exit(child);
    }
    ASSERT_TRUE(finished);
    EXPECT_TRUE(g_subprocess_get_if_exited(child));
    EXPECT_EQ(g_subprocess_get_exit_status(child), 0) << "the later start's own checks failed";
    g_object_unref(child);

    ASSERT_TRUE(runMainContextUntil([&] { return first.activate == 1; }));
    EXPECT_EQ(first.startup, 1);
}

// The later start (run only by the test above): it builds nothing and returns at once.
TEST_F(CorvaneApplicationTest, DISABLED_LaterStart) {
    const char* id = g_getenv(kChildIdVariable);
    ASSERT_NE(id, nullptr);
    Counts counts;
    CorvaneApplication again({id, {}}, counting(counts));
    EXPECT_EQ(again.run("corvane"), 0);
    EXPECT_EQ(counts.startup, 0);
    EXPECT_EQ(counts.activate, 0);
    EXPECT_EQ(counts.shutdown, 0);
}

TEST_F(CorvaneApplicationTest, RunsFromStartupToShutdownWithoutOpeningAnything) {
    Counts counts;
    CorvaneApplication* self = nullptr;
    auto hooks = counting(counts);
    hooks.startup = [&] {
        ++counts.startup;
        // The core asks to end (Quit, the updater, the relocation) once the loop runs.
        g_idle_add_once([](gpointer data) { static_cast<CorvaneApplication*>(data)->terminate(); },
                        self);
    };
    CorvaneApplication application({uniqueId(), {}}, hooks);
    self = &application;
    EXPECT_EQ(application.run("corvane"), 0);
    EXPECT_EQ(counts.startup, 1);
    // Its own start shows no panel; only a later start does.
    EXPECT_EQ(counts.activate, 0);
    EXPECT_EQ(counts.shutdown, 1);
}

TEST_F(CorvaneApplicationTest, AStartupThatFailsEndsTheRunWithAnError) {
    Counts counts;
    auto hooks = counting(counts);
    hooks.startup = [] { throw std::runtime_error("the state folder cannot be made"); };
    CorvaneApplication application({uniqueId(), {}}, hooks);
    EXPECT_EQ(application.run("corvane"), 1);
    // Nothing half built is shown; what was built is taken down.
    EXPECT_EQ(counts.activate, 0);
    EXPECT_EQ(counts.shutdown, 1);
}

TEST_F(CorvaneApplicationTest, ActivateBringsBackTheWindowInUse) {
    Counts counts;
    CorvaneApplication application({uniqueId(), {}}, counting(counts));
    ASSERT_TRUE(g_application_register(G_APPLICATION(application.application()), nullptr, nullptr));
    // Nothing open: nothing to do, and nothing breaks.
    application.activate();
    GtkWidget* window = gtk_window_new();
    gtk_window_set_application(GTK_WINDOW(window), application.application());
    gtk_window_present(GTK_WINDOW(window));
    gtk_widget_set_visible(window, FALSE);
    application.activate();
    EXPECT_TRUE(gtk_widget_get_visible(window));
    gtk_window_destroy(GTK_WINDOW(window));
}

TEST(IconThemeFolderTest, PrefersTheBundlesIconsThenTheSourceTree) {
    corvane::testing::TempDir bundle;
    const auto executable = bundle.path() / "bin" / "corvane";
    const auto source = iconThemeFolder("/nonexistent/bin/corvane");
    // Run from the build folder: the source tree's icons.
    ASSERT_FALSE(source.empty());
    EXPECT_TRUE(std::filesystem::is_directory(source / "hicolor"));
    EXPECT_EQ(iconThemeFolder(executable), source);

    const auto bundled = bundle.path() / "share" / "corvane" / "icons";
    std::filesystem::create_directories(bundled / "hicolor");
    EXPECT_EQ(iconThemeFolder(executable), bundled);
}

// Every image the tray item can name, and the application icon, must be found in the theme
// folder; a missing or misnamed file would show a blank tray item.
TEST(IconThemeFolderTest, HoldsEveryTrayImageAndTheApplicationIcon) {
    ASSERT_TRUE(gtk_init_check()) << "no display: run under tests/support/run-ui-test.sh";
    const auto folder = iconThemeFolder("/nonexistent/bin/corvane");
    GtkIconTheme* theme = gtk_icon_theme_new();
    const char* paths[] = {folder.c_str(), "/usr/share/icons", nullptr};
    gtk_icon_theme_set_search_path(theme, paths);
    gtk_icon_theme_set_theme_name(theme, "hicolor");

    const std::array<const char*, 5> images = {"MenuBarIcon", "MenuBarIconUp", "MenuBarIconDown",
                                               "MenuBarIconBoth", "MenuBarIconAttention"};
    std::vector<std::string> names = {kApplicationId};
    for (const char* image : images) {
        for (double opacity : {0.75, 1.0}) {
            names.push_back(trayIconName(image, opacity));
        }
    }
    for (const auto& name : names) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(gtk_icon_theme_has_icon(theme, name.c_str()));
    }

    // For the README: the five images side by side at tray size and enlarged.
    if (const char* screenshots = corvane::test::screenshotFolder()) {
        GtkWidget* window = gtk_window_new();
        GtkWidget* grid = gtk_grid_new();
        gtk_grid_set_column_spacing(GTK_GRID(grid), 16);
        gtk_grid_set_row_spacing(GTK_GRID(grid), 8);
        for (int row = 0; row < 2; ++row) {
            for (int column = 0; column < 6; ++column) {
                const std::string name = column < 5 ? trayIconName(images[column], 1.0)
                                                    : trayIconName("MenuBarIcon", 0.75);
                GdkPaintable* icon = GDK_PAINTABLE(
                    gtk_icon_theme_lookup_icon(theme, name.c_str(), nullptr, row == 0 ? 22 : 64, 1,
                                               GTK_TEXT_DIR_NONE, GtkIconLookupFlags(0)));
                GtkWidget* image = gtk_image_new_from_paintable(icon);
                gtk_image_set_pixel_size(GTK_IMAGE(image), row == 0 ? 22 : 64);
                g_object_unref(icon);
                gtk_grid_attach(GTK_GRID(grid), image, column, row, 1, 1);
            }
        }
        gtk_widget_set_margin_top(grid, 12);
        gtk_widget_set_margin_bottom(grid, 12);
        gtk_widget_set_margin_start(grid, 12);
        gtk_widget_set_margin_end(grid, 12);
        gtk_window_set_child(GTK_WINDOW(window), grid);
        gtk_window_present(GTK_WINDOW(window));
        ASSERT_TRUE(runMainContextUntil([&] { return gtk_widget_get_mapped(grid); }));
        corvane::test::drainMainContext();
        EXPECT_TRUE(corvane::test::saveScreenshot(
            window, (std::filesystem::path(screenshots) / "tray-icons.png").string()));
        gtk_window_destroy(GTK_WINDOW(window));
    }
    g_object_unref(theme);
}

}  // namespace
}  // namespace corvane::gtk
