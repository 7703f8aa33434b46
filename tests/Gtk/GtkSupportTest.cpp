#include <gtest/gtest.h>

#include <filesystem>

#include "Corvane/Gtk/Symbols.hpp"
#include "support/GtkTestSupport.hpp"

namespace {

using corvane::test::findWidget;

TEST(GtkSupportTest, FindsNamedWidgetsAndSavesWhatTheyShow) {
    ASSERT_TRUE(gtk_init_check()) << "no display: run under tests/support/run-ui-test.sh";
    GtkWidget* window = gtk_window_new();
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 4);
    GtkWidget* label = gtk_label_new("<b>shown as typed</b>");
    gtk_widget_set_name(label, "probe");
    gtk_box_append(GTK_BOX(box), label);
    gtk_window_set_child(GTK_WINDOW(window), box);
    gtk_window_present(GTK_WINDOW(window));
    ASSERT_TRUE(corvane::test::runMainContextUntil(
        [&] { return gtk_widget_get_mapped(label) && gtk_widget_get_width(window) > 0; }));

    EXPECT_EQ(findWidget(GTK_WINDOW(window), "probe"), label);
    EXPECT_EQ(findWidget(GTK_WINDOW(window), "absent"), nullptr);
    EXPECT_EQ(corvane::test::widgetText(label), "<b>shown as typed</b>");
    EXPECT_EQ(corvane::gtk::iconNameForSymbol("gearshape"), "emblem-system-symbolic");
    EXPECT_EQ(corvane::gtk::iconNameForSymbol("no.such.symbol"), "image-missing");

    const auto png = std::filesystem::temp_directory_path() / "corvane-gtk-support-test.png";
    ASSERT_TRUE(corvane::test::saveScreenshot(window, png.string()));
    EXPECT_GT(std::filesystem::file_size(png), 0u);
    std::filesystem::remove(png);
    gtk_window_destroy(GTK_WINDOW(window));
}

}  // namespace
