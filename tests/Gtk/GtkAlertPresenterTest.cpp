/*
 * Tests of GtkAlertPresenter. Each test builds a presenter and presents AlertContent through the
 * fixture's present helper, which records every answer as "tag:button" in answers. It then finds
 * widgets by name inside presenter.currentWindow() and clicks them, closes the window or drops the
 * presenter, draining the main context so queued work runs before anything is checked. openAlerts
 * counts the visible alert windows among all toplevels, to check that one alert shows at a time
 * and none remain. The last test sets the desktop font through GtkSettings and measures the labels
 * against the height their wrapped text needs.
 */
#include "Corvane/Gtk/GtkAlertPresenter.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "support/GtkTestSupport.hpp"

namespace corvane::gtk {
namespace {

using app::AlertContent;
using corvane::test::drainMainContext;
using corvane::test::findWidget;
using corvane::test::runMainContextUntil;
using corvane::test::widgetText;

class GtkAlertPresenterTest : public ::testing::Test {
  public:
    void SetUp() override {
        // Without a display the assertion ends the test before any widget is made.
        ASSERT_TRUE(gtk_init_check()) << "no display: run under tests/support/run-ui-test.sh";
    }

    // Presents an alert whose answers are recorded under `tag`.
    void present(GtkAlertPresenter& presenter, const std::string& tag, AlertContent content,
                 std::function<void()> alsoOnAnswer = {}) {
        // The callback captures this, tag and alsoOnAnswer by value, so it stays valid after
        // present returns. The answer is recorded before alsoOnAnswer runs, so an alert asked for
        // from inside an answer is listed after the answer that asked for it.
        presenter.present(content, [this, tag, alsoOnAnswer](int button) {
            answers.push_back(tag + ":" + std::to_string(button));
            if (alsoOnAnswer) {
                alsoOnAnswer();
            }
        });
        // Lets whatever the presenter queued on the main context run before the caller looks at
        // currentWindow.
        drainMainContext();
    }

    GtkWidget* widget(GtkAlertPresenter& presenter, const char* name) {
        // EXPECT rather than ASSERT, since gtest's ASSERT cannot be used in a function that
        // returns a value; a missing window is reported and nullptr returned instead.
        EXPECT_NE(presenter.currentWindow(), nullptr);
        return presenter.currentWindow() == nullptr ? nullptr
                                                    : findWidget(presenter.currentWindow(), name);
    }

    void click(GtkAlertPresenter& presenter, int button) {
        // Buttons are named by their index in AlertContent's list: in offer(), "Later" at index 1
        // is alert-button-1.
        GtkWidget* found = widget(presenter, ("alert-button-" + std::to_string(button)).c_str());
        ASSERT_NE(found, nullptr);
        g_signal_emit_by_name(found, "clicked");
        drainMainContext();
    }

    // Alert windows on screen now.
    static int openAlerts() {
        int open = 0;
        GListModel* toplevels = gtk_window_get_toplevels();
        // gtk_window_get_toplevels hands back a list this code does not own, but each
        // g_list_model_get_item returns a new reference, which is why every item is unreffed.
        for (guint i = 0; i < g_list_model_get_n_items(toplevels); ++i) {
            auto* window = static_cast<GtkWidget*>(g_list_model_get_item(toplevels, i));
            // Only visible windows named kWindowName count, so other toplevels do not.
            if (std::string(gtk_widget_get_name(window)) == GtkAlertPresenter::kWindowName &&
                gtk_widget_get_visible(window)) {
                ++open;
            }
            g_object_unref(window);
        }
        return open;
    }

    // Answers in the order the callbacks ran, as "tag:index".
    std::vector<std::string> answers;
};

// Tags and an ampersand in the texts check that they are shown as written, not read as markup.
AlertContent offer() {
    return AlertContent{AlertContent::Style::informational,
                        "Corvane <b>2.0</b> is available",
                        "You have 1.0.\n\nFixes & <i>speed</i>",
                        {"Install and Relaunch", "Later"},
                        {}};
}

TEST_F(GtkAlertPresenterTest, ShowsTheTextsAsGivenAndTheFirstButtonAsTheDefault) {
    GtkAlertPresenter presenter;
    present(presenter, "offer", offer());
    ASSERT_TRUE(runMainContextUntil([&] {
        return presenter.currentWindow() != nullptr &&
               gtk_widget_get_mapped(GTK_WIDGET(presenter.currentWindow()));
    }));
    GtkWindow* window = presenter.currentWindow();
    EXPECT_TRUE(gtk_window_get_modal(window));

    GtkWidget* message = widget(presenter, "alert-message");
    GtkWidget* informative = widget(presenter, "alert-informative");
    EXPECT_EQ(widgetText(message), "Corvane <b>2.0</b> is available");
    EXPECT_EQ(widgetText(informative), "You have 1.0.\n\nFixes & <i>speed</i>");
    // With markup off, the <i> tags show as typed.
    EXPECT_FALSE(gtk_label_get_use_markup(GTK_LABEL(informative)));
    GtkWidget* install = widget(presenter, "alert-button-0");
    GtkWidget* later = widget(presenter, "alert-button-1");
    EXPECT_EQ(widgetText(install), "Install and Relaunch");
    EXPECT_EQ(widgetText(later), "Later");
    // Button 0 is the window's default widget, which, as the next check shows, sits rightmost.
    EXPECT_EQ(gtk_window_get_default_widget(window), install);
    // First button rightmost.
    EXPECT_EQ(gtk_widget_get_next_sibling(later), install);
    EXPECT_FALSE(gtk_widget_has_css_class(GTK_WIDGET(window), "critical"));
    EXPECT_STREQ(gtk_image_get_icon_name(GTK_IMAGE(widget(presenter, "alert-icon"))),
                 "com.pellmoorsoftware.corvane");

    // Clicking "Later" answers index 1, and the presenter then has no window and none stays on
    // screen.
    click(presenter, 1);
    EXPECT_EQ(answers, std::vector<std::string>{"offer:1"});
    EXPECT_EQ(presenter.currentWindow(), nullptr);
    EXPECT_EQ(openAlerts(), 0);
}

TEST_F(GtkAlertPresenterTest, ACriticalAlertWithoutButtonsHasOneOK) {
    GtkAlertPresenter presenter;
    present(presenter, "failure",
            AlertContent{AlertContent::Style::critical,
                         "Could not move Corvane",
                         "Drag Corvane.app into the Applications folder in Finder, then open it "
                         "again.\n\n(Permission denied)",
                         {},
                         {}});
    GtkWindow* window = presenter.currentWindow();
    ASSERT_NE(window, nullptr);
    EXPECT_TRUE(gtk_widget_has_css_class(GTK_WIDGET(window), "critical"));
    EXPECT_STREQ(gtk_image_get_icon_name(GTK_IMAGE(widget(presenter, "alert-icon"))),
                 "dialog-warning-symbolic");
    // An empty button list yields a single "OK" at index 0 and no alert-button-1.
    EXPECT_EQ(widgetText(widget(presenter, "alert-button-0")), "OK");
    EXPECT_EQ(widget(presenter, "alert-button-1"), nullptr);
    click(presenter, 0);
    EXPECT_EQ(answers, std::vector<std::string>{"failure:0"});
}

TEST_F(GtkAlertPresenterTest, EachWayOfDismissingGivesItsAnswerOnce) {
    struct Case {
        const char* name;
        std::vector<std::string> buttons;
        std::function<void(GtkAlertPresenterTest&, GtkAlertPresenter&)> dismiss;
        std::string answer;
        // Passed as AlertContent's last field. Unset, closing the window answers the last button's
        // index (1 of two buttons, 0 for the lone OK); set to 0, closing answers 0 even though
        // "Remove Account" is last.
        std::optional<int> closeAnswer = std::nullopt;
    };
    const std::vector<Case> cases = {
        {"first button",
         {"Move and Relaunch", "Quit"},
         [](auto& test, auto& presenter) { test.click(presenter, 0); },
         "a:0"},
        {"close button means the last one",
         {"Move and Relaunch", "Quit"},
         [](auto&, auto& presenter) { gtk_window_close(presenter.currentWindow()); },
         "a:1"},
        {"escape means the last one",
         {"Install and Relaunch", "Later"},
         [](auto&, auto& presenter) {
             // The case named for Escape activates the window's "window.close" action directly.
             gtk_widget_activate_action(GTK_WIDGET(presenter.currentWindow()), "window.close",
                                        nullptr);
         },
         "a:1"},
        {"closing the single OK",
         {},
         [](auto&, auto& presenter) { gtk_window_close(presenter.currentWindow()); },
         "a:0"},
        {"closing a question whose default keeps everything",
         {"Keep Account", "Remove Account"},
         [](auto&, auto& presenter) {
             gtk_widget_activate_action(GTK_WIDGET(presenter.currentWindow()), "window.close",
                                        nullptr);
         },
         "a:0",
         0},
    };
    // Each case gets a fresh presenter and an emptied answers, so no answer carries over from one
    // case to the next.
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        answers.clear();
        GtkAlertPresenter presenter;
        present(presenter, "a",
                AlertContent{AlertContent::Style::informational, "m", "", testCase.buttons,
                             testCase.closeAnswer});
        ASSERT_NE(presenter.currentWindow(), nullptr);
        testCase.dismiss(*this, presenter);
        drainMainContext();
        // Exactly one answer per dismissal, with the window gone afterwards.
        EXPECT_EQ(answers, std::vector<std::string>{testCase.answer});
        EXPECT_EQ(presenter.currentWindow(), nullptr);
        EXPECT_EQ(openAlerts(), 0);
    }
}

TEST_F(GtkAlertPresenterTest, AlertsWaitTheirTurnIncludingThoseAskedForByAnAnswer) {
    GtkAlertPresenter presenter;
    const auto content = [](const char* message) {
        return AlertContent{AlertContent::Style::informational, message, "", {"OK", "Cancel"}, {}};
    };
    // The first answer asks for another alert (as the relocation's failure follows its offer);
    // it must come after the one already waiting.
    present(presenter, "first", content("first"),
            [&] { present(presenter, "third", content("third")); });
    present(presenter, "second", content("second"));
    // Two presented, one shown and one waiting.
    EXPECT_EQ(openAlerts(), 1);
    EXPECT_EQ(presenter.waitingCount(), 1u);

    for (const char* expected : {"first", "second", "third"}) {
        SCOPED_TRACE(expected);
        ASSERT_NE(presenter.currentWindow(), nullptr);
        EXPECT_EQ(widgetText(widget(presenter, "alert-message")), expected);
        EXPECT_EQ(openAlerts(), 1);
        // Each click answers and closes the current alert, after which the next one shows.
        click(presenter, 0);
    }
    EXPECT_EQ(answers, (std::vector<std::string>{"first:0", "second:0", "third:0"}));
    EXPECT_EQ(openAlerts(), 0);
}

TEST_F(GtkAlertPresenterTest, AClickArrivingAfterItsAlertClosedAnswersNothing) {
    GtkAlertPresenter presenter;
    const AlertContent content{AlertContent::Style::informational, "m", "", {"Yes", "No"}, {}};
    present(presenter, "first", content);
    present(presenter, "second", content);
    // A second click on the first alert's button, queued before its window went away.
    GtkWidget* stale = widget(presenter, "alert-button-0");
    // The ref keeps the button alive after its window is destroyed, so the later emit reaches a
    // live object.
    g_object_ref(stale);
    g_signal_emit_by_name(stale, "clicked");
    drainMainContext();
    // By now the first alert is closed and "second" is current; this click must neither answer
    // again for "first" nor answer for "second".
    g_signal_emit_by_name(stale, "clicked");
    drainMainContext();
    g_object_unref(stale);
    EXPECT_EQ(answers, std::vector<std::string>{"first:0"});
    ASSERT_NE(presenter.currentWindow(), nullptr);
    // "second" is still open and answers only to its own button.
    click(presenter, 1);
    EXPECT_EQ(answers, (std::vector<std::string>{"first:0", "second:1"}));
}

TEST_F(GtkAlertPresenterTest, APresenterThatGoesAwayClosesItsAlertWithoutAnswering) {
    GtkWidget* stale = nullptr;
    {
        // At the end of this scope the presenter goes away with one alert open and one waiting.
        GtkAlertPresenter presenter;
        present(presenter, "open", offer());
        present(presenter, "waiting", offer());
        stale = widget(presenter, "alert-button-0");
        g_object_ref(stale);
    }
    drainMainContext();
    EXPECT_EQ(openAlerts(), 0);
    // The button outlived its presenter: a click must find nothing to call.
    g_signal_emit_by_name(stale, "clicked");
    g_object_unref(stale);
    EXPECT_TRUE(answers.empty());
}

}  // namespace
}  // namespace corvane::gtk

namespace corvane::gtk {
namespace {

// The height `label` needs for all its lines at the width it was given.
int neededHeight(GtkWidget* label) {
    int minimum = 0;
    int natural = 0;
    // Measured at the width the label already has, so a wrapping label's minimum height covers all
    // its lines at that width; natural is not used.
    gtk_widget_measure(label, GTK_ORIENTATION_VERTICAL, gtk_widget_get_width(label), &minimum,
                       &natural, nullptr, nullptr);
    return minimum;
}

// An alert whose text wrapped to four lines lost its last one ("The update archive could not
// be" without "unpacked."): every line must fit, at any font size, and a text too long for the
// screen must scroll to its end.
TEST_F(GtkAlertPresenterTest, EveryLineOfTheTextFitsAtAnyFontSize) {
    const std::string sentence = "The update archive could not be unpacked. ";
    struct Case {
        const char* name;
        const char* font;
        std::string message;
        std::string informative;
    };
    std::string notes;
    // Sixty lines make the informative text taller than the screen even at "Sans 14".
    for (int i = 0; i < 60; ++i) {
        notes += "Line " + std::to_string(i) + " of the release notes.\n";
    }
    const std::vector<Case> cases = {
        {"one short line", "Sans 10", "Update failed", "The update archive could not be unpacked."},
        {"four lines", "Sans 10", "Update failed", sentence + sentence + sentence + sentence},
        {"four lines, large font", "Sans 22", "Update failed",
         sentence + sentence + sentence + sentence},
        {"a long message, large font", "Sans 22", sentence + sentence + sentence,
         "The update archive could not be unpacked."},
        {"release notes longer than the screen", "Sans 14", "Corvane 9.9.9 is available", notes},
    };
    GtkSettings* settings = gtk_settings_get_default();
    gchar* originalFont = nullptr;
    // The current font comes back as a copy, which is restored and freed once all cases are done.
    g_object_get(settings, "gtk-font-name", &originalFont, nullptr);
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        g_object_set(settings, "gtk-font-name", testCase.font, nullptr);
        GtkAlertPresenter presenter(nullptr);
        present(presenter, "a",
                AlertContent{
                    AlertContent::Style::critical, testCase.message, testCase.informative, {}, {}});
        // Waits until the informative label has a height, meaning a layout at the case's font has
        // run.
        ASSERT_TRUE(runMainContextUntil([&] {
            return presenter.currentWindow() != nullptr &&
                   gtk_widget_get_mapped(GTK_WIDGET(presenter.currentWindow())) &&
                   gtk_widget_get_height(widget(presenter, "alert-informative")) > 0;
        }));
        drainMainContext();
        GtkWidget* message = widget(presenter, "alert-message");
        // The allocated height is at least what the text needs, so its last line is not cut off.
        EXPECT_GE(gtk_widget_get_height(message), neededHeight(message));
        GtkWidget* informative = widget(presenter, "alert-informative");
        EXPECT_GE(gtk_widget_get_height(informative), neededHeight(informative));
        // What the window shows of the informative text, scrolled to its end, is all of it.
        GtkWidget* scroller = gtk_widget_get_parent(gtk_widget_get_parent(informative));
        ASSERT_TRUE(GTK_IS_SCROLLED_WINDOW(scroller));
        GtkAdjustment* vertical =
            gtk_scrolled_window_get_vadjustment(GTK_SCROLLED_WINDOW(scroller));
        // The scroll range reaching at least the label's height means scrolling can show its end.
        EXPECT_GE(gtk_adjustment_get_upper(vertical), gtk_widget_get_height(informative));
        // Only the release notes may need scrolling; every other case must fit in one page.
        if (gtk_adjustment_get_upper(vertical) > gtk_adjustment_get_page_size(vertical)) {
            EXPECT_EQ(std::string(testCase.name), "release notes longer than the screen");
        }
        // A critical alert with no buttons has its single OK at index 0.
        click(presenter, 0);
    }
    g_object_set(settings, "gtk-font-name", originalFont, nullptr);
    g_free(originalFont);
}

}  // namespace
}  // namespace corvane::gtk
