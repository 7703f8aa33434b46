/*
 * Shows app::AlertContent alerts one at a time as modal GTK windows and reports the chosen button
 * index to each alert's callback. present() queues an alert, and showNext() builds a window only
 * while none is open. answer() destroys the current window, runs its callback and then moves on to
 * the next queued alert. Every button and the window's close request carry a heap-allocated Target
 * holding a weak reference to the presenter and the serial of the alert it belongs to. A signal
 * that arrives after its alert closed, or after the presenter is gone, therefore does nothing.
 */
#include "Corvane/Gtk/GtkAlertPresenter.hpp"

#include <exception>
#include <string>
#include <utility>

#include "Corvane/Gtk/WindowKeys.hpp"
#include "Corvane/ViewModels/Texts.hpp"
#include "Platform/Logger.hpp"
#include "SharedModels/CorvaneConstants.hpp"

namespace corvane::gtk {

namespace {

// Look of the alert window.
constexpr int kMargin = 20;
constexpr int kSpacing = 12;
constexpr int kIconSize = 48;
constexpr int kTextWidthChars = 48;
// Release notes and error texts come from outside; a long one scrolls instead of growing the
// window past the screen.
constexpr int kMaxInformativeHeight = 320;

constexpr const char* kApplicationIcon = "com.pellmoorsoftware.corvane";
constexpr const char* kCriticalIcon = "dialog-warning-symbolic";

const platform::Logger& log() {
    static const platform::Logger logger(std::string(CorvaneConstants::subsystem), "Alerts");
    return logger;
}

GtkWidget* plainLabel(const std::string& text, const char* name) {
    GtkWidget* label = gtk_label_new(nullptr);
    // gtk_label_set_text takes the text literally, so markup characters in outside texts are shown
    // as typed.
    gtk_label_set_text(GTK_LABEL(label), text.c_str());
    gtk_label_set_wrap(GTK_LABEL(label), TRUE);
    // WORD_CHAR also breaks inside a word that is wider than the line by itself, such as a long
    // path.
    gtk_label_set_wrap_mode(GTK_LABEL(label), PANGO_WRAP_WORD_CHAR);
    // As wide as it may grow: a label that can be narrower is measured at one width and laid
    // out at another, and the height it asked for then lacks its last lines.
    gtk_label_set_width_chars(GTK_LABEL(label), kTextWidthChars);
    gtk_label_set_max_width_chars(GTK_LABEL(label), kTextWidthChars);
    // Selectable, so the user can copy an error text.
    gtk_label_set_selectable(GTK_LABEL(label), TRUE);
    gtk_label_set_xalign(GTK_LABEL(label), 0.0F);
    gtk_widget_set_name(label, name);
    return label;
}

}  // namespace

struct GtkAlertPresenter::Callbacks {
    // What a button or the window carries to find its alert again.
    struct Target {
        // Points at the shared pointer-to-presenter in self_; the destructor resets self_, so
        // lock() fails for any signal after that.
        std::weak_ptr<GtkAlertPresenter*> presenter;
        // The serial_ of the alert this widget was built for; answer() drops targets whose serial
        // no longer matches.
        std::uint64_t serial;
        // The index this target reports: the button's own index, or closeAnswer_ for the window.
        int button;
    };

    // Runs as the handler's destroy notify, freeing each Target when its handler goes away with
    // its widget.
    static void freeTarget(gpointer data, GClosure*) { delete static_cast<Target*>(data); }

    static void fire(const Target& target, int button) {
        if (const auto presenter = target.presenter.lock()) {
            (*presenter)->answer(target.serial, button);
        }
    }

    static void clicked(GtkButton*, gpointer data) {
        const auto* target = static_cast<Target*>(data);
        fire(*target, target->button);
    }

    static gboolean closeRequested(GtkWindow*, gpointer data) {
        const auto* target = static_cast<Target*>(data);
        fire(*target, target->button);
        // The presenter destroys the window itself once it is answered.
        return TRUE;
    }
};

GtkAlertPresenter::GtkAlertPresenter(GtkApplication* application)
    : application_(application), self_(std::make_shared<GtkAlertPresenter*>(this)) {}

GtkAlertPresenter::~GtkAlertPresenter() {
    // Reset first, so every Target's weak pointer has expired before the window goes; neither the
    // open alert's callback nor any queued alert is answered.
    self_.reset();
    if (window_ != nullptr) {
        gtk_window_destroy(window_);
    }
}

void GtkAlertPresenter::present(const app::AlertContent& alert,
                                std::function<void(int button)> answered) {
    // Queued even while an alert is showing; showNext then returns at once, and answer() shows it
    // later.
    waiting_.push_back(Pending{alert, std::move(answered)});
    showNext();
}

void GtkAlertPresenter::showNext() {
    if (window_ != nullptr || waiting_.empty()) {
        return;
    }
    Pending next = std::move(waiting_.front());
    waiting_.pop_front();
    const auto& content = next.content;
    answered_ = std::move(next.answered);
    // A new serial per alert, so Targets left from the previous window no longer match.
    ++serial_;

    std::vector<std::string> buttons = content.buttons;
    // An alert without buttons gets a single OK button at index 0.
    if (buttons.empty()) {
        buttons.emplace_back(viewmodels::text::kOK);
    }
    const int lastButton = static_cast<int>(buttons.size()) - 1;
    // Closing answers the last button unless closeAnswer lies within 0..lastButton; with three
    // buttons, 1 gives 1, while 5 or -1 gives 2.
    closeAnswer_ = lastButton;
    if (content.closeAnswer && *content.closeAnswer >= 0 && *content.closeAnswer <= lastButton) {
        closeAnswer_ = *content.closeAnswer;
    }
    const bool critical = content.style == app::AlertContent::Style::critical;

    GtkWidget* window = gtk_window_new();
    window_ = GTK_WINDOW(window);
    gtk_widget_set_name(window, kWindowName);
    gtk_window_set_title(window_, "Corvane");
    gtk_window_set_modal(window_, TRUE);
    gtk_window_set_resizable(window_, FALSE);
    // With no application, the window is not tied to one.
    if (application_ != nullptr) {
        gtk_window_set_application(window_, application_);
    }
    if (critical) {
        gtk_widget_add_css_class(window, "critical");
    }

    GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, kSpacing + 4);
    gtk_widget_set_margin_top(row, kMargin);
    gtk_widget_set_margin_bottom(row, kMargin);
    gtk_widget_set_margin_start(row, kMargin);
    gtk_widget_set_margin_end(row, kMargin);
    GtkWidget* icon = gtk_image_new_from_icon_name(critical ? kCriticalIcon : kApplicationIcon);
    gtk_image_set_pixel_size(GTK_IMAGE(icon), kIconSize);
    gtk_widget_set_valign(icon, GTK_ALIGN_START);
    gtk_widget_set_name(icon, "alert-icon");
    if (critical) {
        gtk_widget_add_css_class(icon, "error");
    }
    gtk_box_append(GTK_BOX(row), icon);

    GtkWidget* column = gtk_box_new(GTK_ORIENTATION_VERTICAL, kSpacing);
    gtk_widget_set_hexpand(column, TRUE);
    GtkWidget* message = plainLabel(content.message, "alert-message");
    PangoAttrList* bold = pango_attr_list_new();
    pango_attr_list_insert(bold, pango_attr_weight_new(PANGO_WEIGHT_BOLD));
    gtk_label_set_attributes(GTK_LABEL(message), bold);
    pango_attr_list_unref(bold);
    gtk_box_append(GTK_BOX(column), message);

    GtkWidget* informative = plainLabel(content.informative, "alert-informative");
    GtkWidget* scroller = gtk_scrolled_window_new();
    gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroller), GTK_POLICY_NEVER,
                                   GTK_POLICY_AUTOMATIC);
    gtk_scrolled_window_set_propagate_natural_height(GTK_SCROLLED_WINDOW(scroller), TRUE);
    gtk_scrolled_window_set_max_content_height(GTK_SCROLLED_WINDOW(scroller),
                                               kMaxInformativeHeight);
    gtk_scrolled_window_set_child(GTK_SCROLLED_WINDOW(scroller), informative);
    gtk_widget_set_visible(scroller, !content.informative.empty());
    gtk_box_append(GTK_BOX(column), scroller);

    // The first button sits rightmost, where both desktops put the default answer.
    GtkWidget* buttonRow = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, kSpacing / 2);
    gtk_widget_set_halign(buttonRow, GTK_ALIGN_END);
    gtk_widget_set_margin_top(buttonRow, kSpacing);
    GtkWidget* first = nullptr;
    // Appended from the last index down under end alignment, so buttons A, B, C read C B A and A
    // (index 0) sits rightmost.
    for (int index = lastButton; index >= 0; --index) {
        GtkWidget* button =
            gtk_button_new_with_label(buttons[static_cast<std::size_t>(index)].c_str());
        gtk_button_set_use_underline(GTK_BUTTON(button), FALSE);
        const std::string name = "alert-button-" + std::to_string(index);
        gtk_widget_set_name(button, name.c_str());
        g_signal_connect_data(button, "clicked", G_CALLBACK(Callbacks::clicked),
                              new Callbacks::Target{self_, serial_, index}, Callbacks::freeTarget,
                              GConnectFlags(0));
        gtk_box_append(GTK_BOX(buttonRow), button);
        if (index == 0) {
            first = button;
            // Index 0 is highlighted and below becomes the default and focused widget, so Return
            // answers 0.
            gtk_widget_add_css_class(button, critical ? "destructive-action" : "suggested-action");
        }
    }
    gtk_box_append(GTK_BOX(column), buttonRow);
    gtk_box_append(GTK_BOX(row), column);
    gtk_window_set_child(window_, row);
    gtk_window_set_default_widget(window_, first);
    gtk_window_set_focus(window_, first);

    // Closing the window goes through the same answer() path as a click, reporting closeAnswer_.
    g_signal_connect_data(window, "close-request", G_CALLBACK(Callbacks::closeRequested),
                          new Callbacks::Target{self_, serial_, closeAnswer_},
                          Callbacks::freeTarget, GConnectFlags(0));
    addCloseKeys(window_, CloseKeys::dialog);

    gtk_window_present(window_);
}

void GtkAlertPresenter::answer(std::uint64_t serial, int button) {
    // A click that was already on its way when the alert closed belongs to no open alert.
    if (window_ == nullptr || serial != serial_) {
        return;
    }
    // window_ is cleared before the callback runs, so a present() from inside the callback opens
    // its alert at once, and the showNext() below then finds a window open and returns.
    GtkWindow* window = std::exchange(window_, nullptr);
    // Moved out, so answered_ is empty by the time the callback might set up another alert.
    auto answered = std::move(answered_);
    answered_ = nullptr;
    gtk_window_destroy(window);
    if (answered) {
        // An exception from the callback is logged and not passed into the GTK signal emission,
        // and the queue still advances.
        try {
            answered(button);
        } catch (const std::exception& e) {
            log().error("an alert's answer failed: %{public}s", std::string(e.what()));
        }
    }
    // Opens the next queued alert, if there is one.
    showNext();
}

}  // namespace corvane::gtk
