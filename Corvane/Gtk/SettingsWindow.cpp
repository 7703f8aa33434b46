/*
 * Builds the settings window: a header bar whose stack switcher flips between the General page
 * built here and an accounts page handed in by the caller. The General page's controls call the
 * general settings model, and updateGeneral() copies the model's state back into them on each
 * changed signal. The updating_ flag keeps the switch from echoing those copies back to the model.
 * Showing a tab, either when it is switched to while the window is visible or when present()
 * uncovers the window, goes through tabShown(). That either tells the general model it appeared or
 * calls onAccountsShown.
 */
#include "Corvane/Gtk/SettingsWindow.hpp"

#include <string>

#include "Corvane/Gtk/PanelStyle.hpp"
#include "Corvane/Gtk/Symbols.hpp"
#include "Corvane/Gtk/WindowKeys.hpp"
#include "Corvane/ViewModels/Texts.hpp"

namespace corvane::gtk {

namespace {

namespace style = panel_style;
namespace text = viewmodels::text;
using Tint = viewmodels::MenuBarPanelViewModel::Tint;

// The inner margin of each section's frame, separate from the page's own inset.
constexpr int kSectionInset = 12;

// A null name leaves the label unnamed. The text is set plainly, never as markup.
GtkWidget* plainLabel(const char* name, std::string_view value) {
    GtkWidget* label = gtk_label_new(nullptr);
    gtk_label_set_text(GTK_LABEL(label), std::string(value).c_str());
    if (name != nullptr) {
        gtk_widget_set_name(label, name);
    }
    gtk_label_set_xalign(GTK_LABEL(label), 0);
    return label;
}

// A caption under a control: small, dimmed, wrapped to the page's width.
GtkWidget* captionLabel(const char* name, std::string_view value) {
    GtkWidget* label = plainLabel(name, value);
    gtk_widget_add_css_class(label, style::kCaption);
    gtk_widget_add_css_class(label, cssClassForTint(Tint::secondary));
    gtk_label_set_wrap(GTK_LABEL(label), TRUE);
    // A one-character maximum with wrapping makes the caption wrap at the page's width instead of
    // widening the window.
    gtk_label_set_max_width_chars(GTK_LABEL(label), 1);
    gtk_widget_set_hexpand(label, TRUE);
    return label;
}

// One section of the page: a frame around a column of rows.
GtkWidget* section(GtkWidget* page) {
    // The frame has no title; the column inside it receives the section's rows.
    GtkWidget* frame = gtk_frame_new(nullptr);
    GtkWidget* column = gtk_box_new(GTK_ORIENTATION_VERTICAL, style::kSectionSpacing);
    gtk_widget_set_margin_top(column, kSectionInset);
    gtk_widget_set_margin_bottom(column, kSectionInset);
    gtk_widget_set_margin_start(column, kSectionInset);
    gtk_widget_set_margin_end(column, kSectionInset);
    gtk_frame_set_child(GTK_FRAME(frame), column);
    gtk_box_append(GTK_BOX(page), frame);
    return column;
}

// Appends a horizontal row to the column and returns it for the caller to fill.
GtkWidget* row(GtkWidget* column) {
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, style::kSectionSpacing);
    gtk_box_append(GTK_BOX(column), box);
    return box;
}

}  // namespace

SettingsWindow::SettingsWindow(GtkApplication* application,
                               viewmodels::GeneralSettingsViewModel& general,
                               GtkWidget* accountsPage)
    : general_(general) {
    installPanelStyle();
    window_ = GTK_WINDOW(gtk_window_new());
    // An extra reference that keeps window_ valid until the destructor releases it.
    g_object_ref(window_);
    gtk_widget_set_name(GTK_WIDGET(window_), "settings-window");
    gtk_window_set_title(window_, std::string(text::kSettingsWindowTitle).c_str());
    gtk_window_set_hide_on_close(window_, TRUE);
    addCloseKeys(window_, CloseKeys::window);
    // Its add-account window is modal to it alone, never to the panel.
    giveOwnWindowGroup(window_);

    stack_ = gtk_stack_new();
    gtk_widget_set_name(stack_, "settings-stack");
    // kGeneralTab and kAccountsTab are the child names tabShown() compares against; the texts are
    // only the visible titles. buildGeneralPage() also creates decrement_, increment_ and
    // showActivity_, which the handlers below need.
    gtk_stack_add_titled(GTK_STACK(stack_), buildGeneralPage(), kGeneralTab,
                         std::string(text::kGeneralTab).c_str());
    gtk_stack_add_titled(GTK_STACK(stack_), accountsPage, kAccountsTab,
                         std::string(text::kAccountsTab).c_str());

    GtkWidget* tabs = gtk_stack_switcher_new();
    gtk_widget_set_name(tabs, "settings-tabs");
    gtk_stack_switcher_set_stack(GTK_STACK_SWITCHER(tabs), GTK_STACK(stack_));
    GtkWidget* titlebar = gtk_header_bar_new();
    gtk_header_bar_set_title_widget(GTK_HEADER_BAR(titlebar), tabs);
    gtk_window_set_titlebar(window_, titlebar);
    gtk_window_set_child(window_, stack_);
    if (application != nullptr) {
        gtk_window_set_application(window_, application);
    }

    // Populated above; only now do the handlers listen, so building changed nothing.
    updateGeneral();
    // Reports a tab only while the window is visible. A tab chosen through showTab() on a hidden
    // window is reported by present() instead.
    g_signal_connect(stack_, "notify::visible-child-name",
                     G_CALLBACK(+[](GObject*, GParamSpec*, gpointer self) {
                         auto* window = static_cast<SettingsWindow*>(self);
                         if (gtk_widget_get_visible(GTK_WIDGET(window->window_))) {
                             window->tabShown();
                         }
                     }),
                     this);
    // Asks for one less than the model's current value. The model's canDecrement and canIncrement
    // decide when the buttons are disabled.
    g_signal_connect(decrement_, "clicked", G_CALLBACK(+[](GtkButton*, gpointer self) {
                         auto& model = static_cast<SettingsWindow*>(self)->general_;
                         model.setMaxConcurrent(model.maxConcurrent() - 1);
                     }),
                     this);
    g_signal_connect(increment_, "clicked", G_CALLBACK(+[](GtkButton*, gpointer self) {
                         auto& model = static_cast<SettingsWindow*>(self)->general_;
                         model.setMaxConcurrent(model.maxConcurrent() + 1);
                     }),
                     this);
    // notify::active also fires when updateGeneral() sets the switch. The updating_ check keeps
    // that from going back to the model as a user change.
    g_signal_connect(
        showActivity_, "notify::active",
        G_CALLBACK(+[](GObject* widget, GParamSpec*, gpointer self) {
            auto* window = static_cast<SettingsWindow*>(self);
            if (!window->updating_) {
                window->general_.setShowActivity(gtk_switch_get_active(GTK_SWITCH(widget)));
            }
        }),
        this);
    changedToken_ = general_.changed.connect([this] { updateGeneral(); });
}

// Disconnects before destroying, so a later changed signal cannot reach updateGeneral() on a freed
// object.
SettingsWindow::~SettingsWindow() {
    general_.changed.disconnect(changedToken_);
    gtk_window_destroy(window_);
    g_object_unref(window_);
}

GtkWidget* SettingsWindow::buildGeneralPage() {
    // Sections sit 16 apart. The width is 460 minus 20 on each side, which is 420, and the margins
    // bring the page to 460.
    GtkWidget* page = gtk_box_new(GTK_ORIENTATION_VERTICAL, 2 * style::kSectionSpacing);
    gtk_widget_set_size_request(page, style::kSettingsWidth - 2 * style::kSettingsInset, -1);
    gtk_widget_set_margin_top(page, style::kSettingsInset);
    gtk_widget_set_margin_bottom(page, style::kSettingsInset);
    gtk_widget_set_margin_start(page, style::kSettingsInset);
    gtk_widget_set_margin_end(page, style::kSettingsInset);

    GtkWidget* limit = section(page);
    GtkWidget* stepper = row(limit);
    limitLabel_ = plainLabel("general-limit-label", "");
    gtk_widget_set_hexpand(limitLabel_, TRUE);
    gtk_box_append(GTK_BOX(stepper), limitLabel_);
    GtkWidget* buttons = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
    // The "linked" class draws the minus and plus buttons as one joined control.
    gtk_widget_add_css_class(buttons, "linked");
    decrement_ = gtk_button_new_from_icon_name(std::string(iconNameForSymbol("minus")).c_str());
    gtk_widget_set_name(decrement_, "general-limit-decrement");
    gtk_box_append(GTK_BOX(buttons), decrement_);
    increment_ = gtk_button_new_from_icon_name(std::string(iconNameForSymbol("plus")).c_str());
    gtk_widget_set_name(increment_, "general-limit-increment");
    gtk_box_append(GTK_BOX(buttons), increment_);
    gtk_box_append(GTK_BOX(stepper), buttons);
    // This caption, like the version below, is read once at build time; updateGeneral() does not
    // refresh it.
    gtk_box_append(GTK_BOX(limit), captionLabel("general-limit-caption", general_.limitCaption()));
    limitError_ = captionLabel("general-limit-error", "");
    // The error caption keeps the caption's size and wrapping but swaps the dimmed tint for red.
    gtk_widget_remove_css_class(limitError_, cssClassForTint(Tint::secondary));
    gtk_widget_add_css_class(limitError_, cssClassForTint(Tint::red));
    gtk_box_append(GTK_BOX(limit), limitError_);

    GtkWidget* activity = section(page);
    GtkWidget* toggle = row(activity);
    GtkWidget* toggleLabel = plainLabel("general-show-activity-label", text::kShowActivityToggle);
    gtk_label_set_wrap(GTK_LABEL(toggleLabel), TRUE);
    gtk_widget_set_hexpand(toggleLabel, TRUE);
    gtk_box_append(GTK_BOX(toggle), toggleLabel);
    showActivity_ = gtk_switch_new();
    gtk_widget_set_name(showActivity_, "general-show-activity");
    gtk_widget_set_valign(showActivity_, GTK_ALIGN_CENTER);
    gtk_box_append(GTK_BOX(toggle), showActivity_);
    gtk_box_append(GTK_BOX(activity),
                   captionLabel("general-show-activity-caption", general_.showActivityCaption()));

    GtkWidget* about = section(page);
    GtkWidget* versionRow = row(about);
    GtkWidget* versionTitle = plainLabel(nullptr, text::kVersion);
    gtk_widget_set_hexpand(versionTitle, TRUE);
    gtk_box_append(GTK_BOX(versionRow), versionTitle);
    GtkWidget* version = plainLabel("general-version", general_.version());
    gtk_widget_add_css_class(version, cssClassForTint(Tint::secondary));
    gtk_box_append(GTK_BOX(versionRow), version);
    GtkWidget* check = gtk_button_new_with_label(std::string(text::kCheckForUpdates).c_str());
    gtk_widget_set_name(check, "general-check-updates");
    gtk_widget_set_halign(check, GTK_ALIGN_START);
    g_signal_connect(check, "clicked", G_CALLBACK(+[](GtkButton*, gpointer self) {
                         static_cast<SettingsWindow*>(self)->general_.checkForUpdates();
                     }),
                     this);
    gtk_box_append(GTK_BOX(about), check);
    return page;
}

void SettingsWindow::updateGeneral() {
    // The flag stays set across the whole refresh, covering the switch change made at its end.
    updating_ = true;
    gtk_label_set_text(GTK_LABEL(limitLabel_), general_.stepperLabel().c_str());
    gtk_widget_set_sensitive(decrement_, general_.canDecrement());
    gtk_widget_set_sensitive(increment_, general_.canIncrement());
    const auto& error = general_.limitError();
    gtk_label_set_text(GTK_LABEL(limitError_), error.value_or("").c_str());
    // The error line is hidden whenever the model reports no limit error.
    gtk_widget_set_visible(limitError_, error.has_value());
    gtk_switch_set_active(GTK_SWITCH(showActivity_), general_.showActivity());
    updating_ = false;
}

void SettingsWindow::present() {
    // Read before present(), so tabShown() runs only when a hidden window becomes visible, not
    // each time an open one is raised.
    const bool wasVisible = gtk_widget_get_visible(GTK_WIDGET(window_));
    gtk_window_present(window_);
    if (!wasVisible) {
        tabShown();
    }
}

void SettingsWindow::showTab(const char* name) {
    gtk_stack_set_visible_child_name(GTK_STACK(stack_), name);
}

void SettingsWindow::tabShown() {
    const char* visible = gtk_stack_get_visible_child_name(GTK_STACK(stack_));
    // Null when the stack has no visible child yet; nothing is reported then.
    if (visible == nullptr) {
        return;
    }
    const std::string name = visible;
    if (name == kGeneralTab) {
        general_.appear();
    } else if (name == kAccountsTab && onAccountsShown) {
        onAccountsShown();
    }
}

}  // namespace corvane::gtk
