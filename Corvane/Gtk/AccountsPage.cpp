/*
 * Shows the accounts of an AccountSettingsViewModel: a sidebar list with add and remove buttons, a
 * detail pane holding an AccountForm for the selected account (or a placeholder), an error line
 * above both, and a modal add-account window with its own AccountForm. refresh() runs once at
 * construction and again on every model change; it rebuilds the rows only when the model's rows
 * differ from those shown, and replaces a form only when the model hands out a different form
 * model. Widget handlers forward clicks and activations to the model, and the model's change then
 * comes back through refresh(). While the page changes the list itself, `updating_` mutes the
 * selection handlers. A closed add-account window is hidden at once and destroyed from an idle
 * callback.
 */
#include "Corvane/Gtk/AccountsPage.hpp"

#include <string>
#include <string_view>
#include <utility>

#include "Corvane/Gtk/PanelStyle.hpp"
#include "Corvane/Gtk/Symbols.hpp"
#include "Corvane/Gtk/WindowKeys.hpp"

namespace corvane::gtk {

namespace {

using Model = viewmodels::AccountSettingsViewModel;

// Look of the page.
constexpr int kPageMinWidth = 720;
constexpr int kPageMinHeight = 440;
constexpr int kSidebarMinWidth = 180;
constexpr int kSidebarWidth = 220;
constexpr int kToolbarSpacing = 6;
constexpr int kRowPadding = 6;
constexpr int kRowLineSpacing = 2;
constexpr int kDetailMargin = 20;
constexpr int kPlaceholderSpacing = 8;
constexpr int kPlaceholderIconSize = 48;
constexpr int kSheetMinWidth = 460;
constexpr int kSheetMargin = 20;
// Integer percent: sheetMaxHeight computes height * 75 / 100, so a monitor 1080 pixels high gives
// 810.
constexpr int kSheetShareOfMonitor = 75;  // percent; the rest for title bar and desktop panels
// Used when no monitor can be found at all, e.g. with a display that reports none.
constexpr int kSheetFallbackMaxHeight = 480;

// Copies into a std::string so that GTK gets a null-terminated C string; a string_view does not
// guarantee one.
std::string str(std::string_view view) {
    return std::string(view);
}

void setMargins(GtkWidget* widget, int margin) {
    gtk_widget_set_margin_top(widget, margin);
    gtk_widget_set_margin_bottom(widget, margin);
    gtk_widget_set_margin_start(widget, margin);
    gtk_widget_set_margin_end(widget, margin);
}

// A button with a symbol and a title; the title label is named `name` + "-label".
GtkWidget* symbolButton(std::string_view symbol, std::string_view title, const std::string& name) {
    GtkWidget* button = gtk_button_new();
    gtk_widget_set_name(button, name.c_str());
    GtkWidget* content = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, kToolbarSpacing);
    gtk_box_append(GTK_BOX(content),
                   gtk_image_new_from_icon_name(str(iconNameForSymbol(symbol)).c_str()));
    GtkWidget* label = gtk_label_new(str(title).c_str());
    // For "add-account" the label is named "add-account-label".
    gtk_widget_set_name(label, (name + "-label").c_str());
    gtk_box_append(GTK_BOX(content), label);
    gtk_button_set_child(GTK_BUTTON(button), content);
    gtk_widget_set_tooltip_text(button, str(title).c_str());
    return button;
}

// The title is ellipsized at its end and the subtitle in its middle, so both ends of a long
// subtitle stay visible in a narrow sidebar.
GtkWidget* accountRow(const Model::Row& row) {
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, kRowLineSpacing);
    gtk_widget_set_name(box, "account-row");
    setMargins(box, kRowPadding);
    GtkWidget* title = gtk_label_new(row.title.c_str());
    gtk_widget_set_name(title, "account-row-title");
    gtk_label_set_xalign(GTK_LABEL(title), 0);
    gtk_label_set_ellipsize(GTK_LABEL(title), PANGO_ELLIPSIZE_END);
    GtkWidget* subtitle = gtk_label_new(row.subtitle.c_str());
    gtk_widget_set_name(subtitle, "account-row-subtitle");
    gtk_label_set_xalign(GTK_LABEL(subtitle), 0);
    gtk_label_set_ellipsize(GTK_LABEL(subtitle), PANGO_ELLIPSIZE_MIDDLE);
    gtk_widget_add_css_class(subtitle, "caption");
    gtk_widget_add_css_class(subtitle, "dim-label");
    gtk_box_append(GTK_BOX(box), title);
    gtk_box_append(GTK_BOX(box), subtitle);
    return box;
}

// The tallest the add-account window opens: most of the height of the monitor it comes up on
// (in the desktop's scaled pixels), leaving room for the title bar and panels.
int sheetMaxHeight(GtkWidget* near) {
    GdkDisplay* display = gtk_widget_get_display(near);
    GdkMonitor* monitor = nullptr;
    // The monitor the page's window is on; there is none before the window has a surface.
    if (GtkNative* native = gtk_widget_get_native(near); native != nullptr) {
        if (GdkSurface* surface = gtk_native_get_surface(native); surface != nullptr) {
            monitor = gdk_display_get_monitor_at_surface(display, surface);
        }
    }
    GListModel* monitors = gdk_display_get_monitors(display);
    GdkMonitor* first = nullptr;
    // g_list_model_get_item returns a new reference, which is why this monitor is kept in `first`
    // and released below, while the one from gdk_display_get_monitor_at_surface is not.
    if (monitor == nullptr && g_list_model_get_n_items(monitors) > 0) {
        first = GDK_MONITOR(g_list_model_get_item(monitors, 0));
        monitor = first;
    }
    int height = kSheetFallbackMaxHeight;
    if (monitor != nullptr) {
        GdkRectangle area{};
        gdk_monitor_get_geometry(monitor, &area);
        // Geometry is in the desktop's scaled pixels, the same unit as the scrolled window's
        // maximum content height.
        height = area.height * kSheetShareOfMonitor / 100;
    }
    if (first != nullptr) {
        g_object_unref(first);
    }
    return height;
}

// A closed sheet, destroyed once the handler that closed it has returned.
struct RetiredSheet {
    GtkWindow* window;
    std::unique_ptr<AccountForm> form;
};

// The form goes first, so its signal list disconnects and releases its widgets while they still
// exist; then the window is destroyed and the reference taken by g_object_ref_sink in openSheet is
// dropped. G_SOURCE_REMOVE makes the idle callback run once.
gboolean destroyRetiredSheet(gpointer data) {
    auto* retired = static_cast<RetiredSheet*>(data);
    retired->form.reset();
    gtk_window_destroy(retired->window);
    g_object_unref(retired->window);
    delete retired;
    return G_SOURCE_REMOVE;
}

}  // namespace

// Filled by refresh() before any handler is connected, so selecting the model's row during the
// first fill does not call back into the page or the model.
AccountsPage::AccountsPage(Model& model) : model_(model) {
    installPanelStyle();
    build();
    refresh();
    signals_.connect(list_, "row-selected", G_CALLBACK(onRowSelected), this);
    signals_.connect(list_, "row-activated", G_CALLBACK(onRowActivated), this);
    signals_.connect(addButton_, "clicked", G_CALLBACK(onAddClicked), this);
    signals_.connect(removeButton_, "clicked", G_CALLBACK(onRemoveClicked), this);
    modelToken_ = model_.changed.connect([this] { refresh(); });
}

// The model's signal goes first, so no refresh() runs on a page half taken apart. Each form is
// destroyed before its widgets leave: the sheet form before its window, the detail form after its
// widget is taken out of the detail box. root_ is released last, dropping the reference taken in
// build().
AccountsPage::~AccountsPage() {
    model_.changed.disconnect(modelToken_);
    signals_.disconnectAll();
    sheetSignals_.disconnectAll();
    if (sheet_ != nullptr) {
        sheetForm_.reset();
        gtk_window_destroy(sheet_);
        g_object_unref(sheet_);
    }
    if (detailForm_) {
        gtk_box_remove(GTK_BOX(detail_), detailForm_->widget());
        detailForm_.reset();
    }
    g_object_unref(root_);
}

void AccountsPage::build() {
    root_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    // The page owns root_ by its own reference, whichever container it is later put into or taken
    // out of.
    g_object_ref_sink(root_);
    gtk_widget_set_name(root_, "accounts-page");
    gtk_widget_set_size_request(root_, kPageMinWidth, kPageMinHeight);
    // Above everything: why nothing can be changed, before anyone fills in a form.
    damage_ = gtk_label_new(nullptr);
    gtk_widget_set_name(damage_, "accounts-damage");
    gtk_label_set_wrap(GTK_LABEL(damage_), TRUE);
    gtk_label_set_xalign(GTK_LABEL(damage_), 0);
    gtk_widget_add_css_class(damage_, "error");
    setMargins(damage_, kDetailMargin / 2);
    gtk_widget_set_visible(damage_, FALSE);
    gtk_box_append(GTK_BOX(root_), damage_);
    GtkWidget* paned = gtk_paned_new(GTK_ORIENTATION_HORIZONTAL);
    gtk_widget_set_vexpand(paned, TRUE);
    gtk_box_append(GTK_BOX(root_), paned);

    GtkWidget* sidebar = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_widget_set_name(sidebar, "accounts-sidebar");
    gtk_widget_set_size_request(sidebar, kSidebarMinWidth, -1);
    GtkWidget* toolbar = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, kToolbarSpacing);
    setMargins(toolbar, kToolbarSpacing);
    addButton_ = symbolButton(Model::kAddSymbol, model_.addTitle(), "add-account");
    removeButton_ = symbolButton(Model::kRemoveSymbol, model_.removeTitle(), "remove-account");
    gtk_box_append(GTK_BOX(toolbar), addButton_);
    gtk_box_append(GTK_BOX(toolbar), removeButton_);
    gtk_box_append(GTK_BOX(sidebar), toolbar);

    list_ = gtk_list_box_new();
    gtk_widget_set_name(list_, "accounts-list");
    gtk_list_box_set_selection_mode(GTK_LIST_BOX(list_), GTK_SELECTION_SINGLE);
    gtk_list_box_set_activate_on_single_click(GTK_LIST_BOX(list_), TRUE);
    gtk_widget_add_css_class(list_, "navigation-sidebar");
    // The list scrolls vertically only, so long titles ellipsize instead of widening the sidebar.
    GtkWidget* scroller = gtk_scrolled_window_new();
    gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroller), GTK_POLICY_NEVER,
                                   GTK_POLICY_AUTOMATIC);
    gtk_scrolled_window_set_child(GTK_SCROLLED_WINDOW(scroller), list_);
    gtk_widget_set_vexpand(scroller, TRUE);
    gtk_box_append(GTK_BOX(sidebar), scroller);

    gtk_paned_set_start_child(GTK_PANED(paned), sidebar);
    // The sidebar keeps its width when the window is resized and cannot be dragged below its
    // 180-pixel request; it starts at 220.
    gtk_paned_set_resize_start_child(GTK_PANED(paned), FALSE);
    gtk_paned_set_shrink_start_child(GTK_PANED(paned), FALSE);
    gtk_paned_set_position(GTK_PANED(paned), kSidebarWidth);

    detail_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_widget_set_name(detail_, "account-detail");
    setMargins(detail_, kDetailMargin);
    gtk_widget_set_hexpand(detail_, TRUE);

    placeholder_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, kPlaceholderSpacing);
    gtk_widget_set_name(placeholder_, "account-placeholder");
    gtk_widget_set_valign(placeholder_, GTK_ALIGN_CENTER);
    gtk_widget_set_halign(placeholder_, GTK_ALIGN_CENTER);
    gtk_widget_set_vexpand(placeholder_, TRUE);
    GtkWidget* icon =
        gtk_image_new_from_icon_name(str(iconNameForSymbol(model_.placeholderSymbol())).c_str());
    gtk_widget_set_name(icon, "placeholder-icon");
    gtk_image_set_pixel_size(GTK_IMAGE(icon), kPlaceholderIconSize);
    gtk_widget_add_css_class(icon, "dim-label");
    GtkWidget* title = gtk_label_new(str(model_.placeholderTitle()).c_str());
    placeholderTitle_ = title;
    gtk_widget_set_name(title, "placeholder-title");
    gtk_widget_add_css_class(title, "title-2");
    GtkWidget* description = gtk_label_new(str(model_.placeholderDescription()).c_str());
    placeholderDescription_ = description;
    gtk_label_set_wrap(GTK_LABEL(description), TRUE);
    gtk_label_set_justify(GTK_LABEL(description), GTK_JUSTIFY_CENTER);
    gtk_widget_set_name(description, "placeholder-description");
    gtk_widget_add_css_class(description, "dim-label");
    gtk_box_append(GTK_BOX(placeholder_), icon);
    gtk_box_append(GTK_BOX(placeholder_), title);
    gtk_box_append(GTK_BOX(placeholder_), description);
    gtk_box_append(GTK_BOX(detail_), placeholder_);

    // The detail form's new answers are scrolled into view within this scrolled window, its
    // nearest scrolled ancestor.
    GtkWidget* detailScroller = gtk_scrolled_window_new();
    gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(detailScroller), GTK_POLICY_NEVER,
                                   GTK_POLICY_AUTOMATIC);
    gtk_scrolled_window_set_child(GTK_SCROLLED_WINDOW(detailScroller), detail_);
    gtk_paned_set_end_child(GTK_PANED(paned), detailScroller);
    gtk_paned_set_shrink_end_child(GTK_PANED(paned), FALSE);
}

void AccountsPage::appear() {
    model_.appear();
}

void AccountsPage::refresh() {
    // Saved and restored rather than cleared, so a refresh nested inside an already muted update
    // leaves the outer mute in place.
    const bool wasUpdating = updating_;
    updating_ = true;
    refreshRows();
    gtk_widget_set_sensitive(removeButton_, model_.removeEnabled());
    gtk_widget_set_sensitive(addButton_, model_.addEnabled());
    refreshDamage();
    refreshDetail();
    updating_ = wasUpdating;
    // Last: opening or closing a window may run the main loop's handlers of its own.
    refreshSheet();
}

void AccountsPage::refreshRows() {
    auto rows = model_.rows();
    // Rows compare as whole lists: any difference, even in one subtitle, clears and rebuilds every
    // row.
    if (rows != shownRows_) {
        // Always takes the first child again, as removing a child ends the walk from the one
        // removed.
        for (GtkWidget* child = gtk_widget_get_first_child(list_); child != nullptr;
             child = gtk_widget_get_first_child(list_)) {
            gtk_list_box_remove(GTK_LIST_BOX(list_), child);
        }
        for (const auto& row : rows) {
            gtk_list_box_append(GTK_LIST_BOX(list_), accountRow(row));
        }
        shownRows_ = std::move(rows);
    }
    // The first row with the selected id, as the model picks the selected account.
    GtkListBoxRow* wanted = nullptr;
    if (const auto& selection = model_.selection()) {
        // The list's rows were built from shownRows_ in order, so an index into shownRows_ is also
        // the row's index in the list box.
        for (std::size_t index = 0; index < shownRows_.size(); ++index) {
            if (shownRows_[index].id == *selection) {
                wanted = gtk_list_box_get_row_at_index(GTK_LIST_BOX(list_), int(index));
                break;
            }
        }
    }
    // Set only when it differs, so the list emits no selection change when the row is already
    // right; with no selection or an unknown id nothing is selected.
    if (gtk_list_box_get_selected_row(GTK_LIST_BOX(list_)) != wanted) {
        if (wanted != nullptr) {
            gtk_list_box_select_row(GTK_LIST_BOX(list_), wanted);
        } else {
            gtk_list_box_unselect_all(GTK_LIST_BOX(list_));
        }
    }
}

void AccountsPage::refreshDamage() {
    const auto& message = model_.damageMessage();
    // An absent message leaves the label empty as well as hidden.
    gtk_label_set_text(GTK_LABEL(damage_), message ? message->c_str() : "");
    gtk_widget_set_visible(damage_, message.has_value());
}

void AccountsPage::refreshDetail() {
    // A read-only account's name and hint change with the selection, not with the form.
    gtk_label_set_text(GTK_LABEL(placeholderTitle_), str(model_.placeholderTitle()).c_str());
    gtk_label_set_text(GTK_LABEL(placeholderDescription_),
                       str(model_.placeholderDescription()).c_str());
    const auto& form = model_.detailForm();
    // The same form model keeps the same widgets, with the cursor and any text being typed.
    // Choosing another account gives another form model: the old form's widget is removed and the
    // form destroyed before the new one is built.
    if (detailForm_ && detailForm_->model() == form) {
        return;
    }
    if (detailForm_) {
        gtk_box_remove(GTK_BOX(detail_), detailForm_->widget());
        detailForm_.reset();
    }
    gtk_widget_set_visible(placeholder_, form == nullptr);
    if (form) {
        detailForm_ = std::make_unique<AccountForm>(form);
        gtk_box_append(GTK_BOX(detail_), detailForm_->widget());
    }
}

void AccountsPage::refreshSheet() {
    const auto& form = model_.sheetForm();
    if (sheetForm_ && sheetForm_->model() == form) {
        return;
    }
    // Any shown window is retired when the model's sheet form changes, also when a new one
    // replaces it.
    if (sheet_ != nullptr) {
        retireSheet();
    }
    if (form) {
        openSheet();
    }
}

void AccountsPage::openSheet() {
    // Made first: the window below needs its widget and its save button.
    sheetForm_ = std::make_unique<AccountForm>(model_.sheetForm());
    sheet_ = GTK_WINDOW(gtk_window_new());
    // The page holds the window by its own reference, dropped in destroyRetiredSheet or the
    // destructor.
    g_object_ref_sink(sheet_);
    gtk_widget_set_name(GTK_WIDGET(sheet_), "account-sheet");
    gtk_window_set_title(sheet_, str(model_.addTitle()).c_str());
    gtk_window_set_modal(sheet_, TRUE);
    addCloseKeys(sheet_, CloseKeys::dialog);
    // A page that is not yet in a window opens the sheet with no parent and no window group.
    if (GtkRoot* root = gtk_widget_get_root(root_); root != nullptr && GTK_IS_WINDOW(root)) {
        gtk_window_set_transient_for(sheet_, GTK_WINDOW(root));
        // Modal to the settings window only: the panel's Quit and About stay usable.
        joinGroupOf(sheet_, GTK_WINDOW(root));
    }
    GtkWidget* content = sheetForm_->widget();
    setMargins(content, kSheetMargin);
    gtk_widget_set_size_request(content, kSheetMinWidth, -1);
    // The form is taller than a small or scaled screen: it scrolls there, and the window may be
    // made smaller than the form, with its buttons still in reach.
    GtkWidget* scroller = gtk_scrolled_window_new();
    gtk_widget_set_name(scroller, "account-sheet-scroller");
    gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroller), GTK_POLICY_NEVER,
                                   GTK_POLICY_AUTOMATIC);
    gtk_scrolled_window_set_propagate_natural_width(GTK_SCROLLED_WINDOW(scroller), TRUE);
    gtk_scrolled_window_set_propagate_natural_height(GTK_SCROLLED_WINDOW(scroller), TRUE);
    // Up to this height the window grows with the form; beyond it the form scrolls.
    gtk_scrolled_window_set_max_content_height(GTK_SCROLLED_WINDOW(scroller),
                                               sheetMaxHeight(root_));
    gtk_scrolled_window_set_child(GTK_SCROLLED_WINDOW(scroller), content);
    gtk_window_set_child(sheet_, scroller);
    // Return in the window activates Save & Mount.
    gtk_window_set_default_widget(sheet_, sheetForm_->saveButton());
    // Closing by the title bar or the close keys goes through the model instead of closing the
    // window directly.
    sheetSignals_.connect(sheet_, "close-request", G_CALLBACK(onSheetCloseRequest), this);
    gtk_window_present(sheet_);
}

void AccountsPage::retireSheet() {
    // The close-request handler is disconnected first, so hiding and destroying the window do not
    // ask the model again.
    sheetSignals_.disconnectAll();
    gtk_widget_set_visible(GTK_WIDGET(sheet_), FALSE);
    // Destroyed later, because this can run inside a handler of the sheet's own widgets (Save,
    // Cancel), whose form must outlive that handler. Moving the form out leaves sheetForm_ empty,
    // so the next refreshSheet opens a new window whenever the model offers a form.
    g_idle_add(destroyRetiredSheet, new RetiredSheet{sheet_, std::move(sheetForm_)});
    sheet_ = nullptr;
}

void AccountsPage::onRowSelected(GtkListBox*, GtkListBoxRow*, gpointer data) {
    // The list box also selects the row the keyboard focus passes through: Tab and Shift+Tab on
    // the way to "Remove" would then choose the account it removes. Only a row chosen by a
    // click, Return or Space (its activation) is selected; anything else is put back.
    auto* self = static_cast<AccountsPage*>(data);
    if (self->updating_) {
        return;
    }
    self->updating_ = true;
    // Puts the list's selection back to the model's; muted so that this selection change does not
    // come back here.
    self->refreshRows();
    self->updating_ = false;
}

void AccountsPage::onRowActivated(GtkListBox*, GtkListBoxRow* row, gpointer data) {
    auto* self = static_cast<AccountsPage*>(data);
    if (self->updating_ || row == nullptr) {
        return;
    }
    const int index = gtk_list_box_row_get_index(row);
    // The index is checked against the rows shown; choosing makes the model change, and the
    // following refresh() selects the row.
    if (index >= 0 && std::size_t(index) < self->shownRows_.size()) {
        self->model_.choose(self->shownRows_[std::size_t(index)].id);
    }
}

void AccountsPage::onAddClicked(GtkButton*, gpointer data) {
    static_cast<AccountsPage*>(data)->model_.addAccount();
}

void AccountsPage::onRemoveClicked(GtkButton*, gpointer data) {
    static_cast<AccountsPage*>(data)->model_.remove();
}

gboolean AccountsPage::onSheetCloseRequest(GtkWindow*, gpointer data) {
    // The model closes the sheet, after asking when it holds unsaved input; the page then
    // retires the window itself.
    static_cast<AccountsPage*>(data)->model_.requestCloseSheet();
    // TRUE tells GTK the request is handled, so GTK does not close the window itself.
    return TRUE;
}

}  // namespace corvane::gtk
