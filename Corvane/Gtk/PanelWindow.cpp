/*
 * Builds the panel window's widgets once in build(), then keeps them in step with the panel model
 * through update(), which runs once in the constructor and again on each emission of the model's
 * changed signal. Update rewrites the header, status line, no-accounts note and Clear button in
 * place, but throws away and rebuilds every account block through buildAccountBlock and
 * buildTransferRow. Button clicks reach the model through static handlers that get the PanelWindow
 * as user data. The model's aboutRequested signal opens an About dialog that is built on first use
 * and then reused. The destructor disconnects both signals before destroying either window.
 */
#include "Corvane/Gtk/PanelWindow.hpp"

#include <algorithm>
#include <cctype>
#include <string>

#include "Corvane/Gtk/CorvaneApplication.hpp"
#include "Corvane/Gtk/PanelStyle.hpp"
#include "Corvane/Gtk/Symbols.hpp"
#include "Corvane/Gtk/WindowKeys.hpp"
#include "Corvane/ViewModels/Texts.hpp"

namespace corvane::gtk {

namespace {

// Walks the widget tree depth first and collapses the selection of every selectable label. It is
// used on the About window after it is presented.
void clearLabelSelections(GtkWidget* root) {
    if (GTK_IS_LABEL(root) && gtk_label_get_selectable(GTK_LABEL(root))) {
        // Putting both ends at offset 0 leaves an empty selection.
        gtk_label_select_region(GTK_LABEL(root), 0, 0);
    }
    for (GtkWidget* child = gtk_widget_get_first_child(root); child != nullptr;
         child = gtk_widget_get_next_sibling(child)) {
        clearLabelSelections(child);
    }
}

namespace style = panel_style;
namespace text = viewmodels::text;
using Panel = viewmodels::MenuBarPanelViewModel;

// Copies the mapped icon name into a std::string so callers can pass c_str(). The temporary lives
// to the end of the caller's full expression.
std::string iconName(std::string_view symbol) {
    return std::string(iconNameForSymbol(symbol));
}

// The text goes in through gtk_label_set_text on a label created without text, so it is never
// parsed as markup. The name is what tests search for, and xalign 0 puts the text at the left
// edge.
GtkWidget* namedLabel(const char* name, std::string_view value, const char* textClass) {
    GtkWidget* label = gtk_label_new(nullptr);
    // A string_view need not be null-terminated, so it is copied before reaching the C API.
    gtk_label_set_text(GTK_LABEL(label), std::string(value).c_str());
    gtk_widget_set_name(label, name);
    gtk_label_set_xalign(GTK_LABEL(label), 0);
    if (textClass != nullptr) {
        gtk_widget_add_css_class(label, textClass);
    }
    return label;
}

// A label that wraps to the panel's width instead of widening it.
void wrapToWidth(GtkWidget* label) {
    gtk_label_set_wrap(GTK_LABEL(label), TRUE);
    gtk_label_set_wrap_mode(GTK_LABEL(label), PANGO_WRAP_WORD_CHAR);
    // Caps the label's natural width at about 30 characters, so it wraps inside the panel's width
    // request instead of asking for more. Hexpand then lets it fill the row.
    gtk_label_set_max_width_chars(GTK_LABEL(label), 30);
    gtk_widget_set_hexpand(label, TRUE);
}

// `text` with the space between a number and the word after it made unbreakable, so that a
// wrapped count reads "(3 files)" on one line, never "(3" and "files)".
std::string keepCountsTogether(std::string text) {
    static constexpr std::string_view kNoBreakSpace = "\u00a0";
    // Starts at 1 and stops before the last byte so both neighbours are in range. Strings shorter
    // than three bytes come back unchanged. For "(3 files)", at=2 holds a space between '3' and
    // 'f' and is replaced.
    for (std::size_t at = 1; at + 1 < text.size(); ++at) {
        // Cast to unsigned char because passing a negative char, such as a UTF-8 byte, to isdigit
        // or isalpha is undefined.
        const auto before = static_cast<unsigned char>(text[at - 1]);
        const auto after = static_cast<unsigned char>(text[at + 1]);
        if (text[at] == ' ' && std::isdigit(before) && std::isalpha(after)) {
            // The no-break space takes two bytes, so the string grows by one. The next index lands
            // on its second byte, which is not a space, so the loop moves on.
            text.replace(at, 1, kNoBreakSpace);
        }
    }
    return text;
}

// A label held to one line, shortened with an ellipsis.
void oneLine(GtkWidget* label, PangoEllipsizeMode where) {
    gtk_label_set_single_line_mode(GTK_LABEL(label), TRUE);
    gtk_label_set_ellipsize(GTK_LABEL(label), where);
    // With a one-character maximum the label's natural width is tiny, so it takes only the width
    // the box gives it and ellipsizes the rest instead of widening the panel.
    gtk_label_set_max_width_chars(GTK_LABEL(label), 1);
    gtk_widget_set_hexpand(label, TRUE);
}

GtkWidget* namedImage(const char* name, std::string_view symbol, Panel::Tint tint) {
    GtkWidget* image = gtk_image_new_from_icon_name(iconName(symbol).c_str());
    gtk_widget_set_name(image, name);
    gtk_widget_add_css_class(image, cssClassForTint(tint));
    return image;
}

GtkWidget* footerButton(const char* name, std::string_view label) {
    GtkWidget* button = gtk_button_new_with_label(std::string(label).c_str());
    gtk_widget_set_name(button, name);
    gtk_button_set_has_frame(GTK_BUTTON(button), FALSE);
    return button;
}

// Lays out the icon, then a column holding the name and either a progress bar or the note and
// error, then an optional percent label at the right.
GtkWidget* buildTransferRow(const Panel::TransferRow& row) {
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, style::kRowSpacing);
    // The widget name "transfer-" plus the row id lets tests find one row among many.
    gtk_widget_set_name(box, ("transfer-" + row.id).c_str());
    GtkWidget* icon = namedImage("transfer-icon", row.symbol, row.tint);
    gtk_widget_set_valign(icon, GTK_ALIGN_CENTER);
    gtk_box_append(GTK_BOX(box), icon);

    GtkWidget* stack = gtk_box_new(GTK_ORIENTATION_VERTICAL, style::kRowInnerSpacing);
    gtk_widget_set_hexpand(stack, TRUE);
    GtkWidget* name = namedLabel("transfer-name", row.filename, style::kCaption);
    // Middle ellipsis keeps both the start and the end of a long filename visible.
    oneLine(name, PANGO_ELLIPSIZE_MIDDLE);
    gtk_box_append(GTK_BOX(stack), name);
    if (row.progress) {
        GtkWidget* bar = gtk_progress_bar_new();
        gtk_widget_set_name(bar, "transfer-progress");
        // The fraction is value over total, held to 0..1. For example, 30 of 120 gives 0.25, and a
        // value above the total gives 1.
        const double fraction = std::clamp(row.progress->value / row.progress->total, 0.0, 1.0);
        gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(bar), fraction);
        // The bar is always accent-coloured, whatever the row's own tint is.
        gtk_widget_add_css_class(bar, cssClassForTint(Panel::Tint::accent));
        gtk_box_append(GTK_BOX(stack), bar);
    } else {
        // Wrapped, never cut: the note and the failure are the row's reason.
        if (row.noteText) {
            GtkWidget* note = namedLabel("transfer-note", *row.noteText, style::kCaption2);
            wrapToWidth(note);
            gtk_widget_add_css_class(note, cssClassForTint(Panel::Tint::secondary));
            gtk_box_append(GTK_BOX(stack), note);
        }
        if (row.errorText) {
            GtkWidget* error = namedLabel("transfer-error", *row.errorText, style::kCaption2);
            wrapToWidth(error);
            gtk_widget_add_css_class(error, cssClassForTint(Panel::Tint::red));
            gtk_box_append(GTK_BOX(stack), error);
        }
    }
    gtk_box_append(GTK_BOX(box), stack);

    // The percent sits outside the column, centred beside both lines.
    if (row.percentText) {
        GtkWidget* percent = namedLabel("transfer-percent", *row.percentText, style::kCaption2);
        gtk_widget_add_css_class(percent, cssClassForTint(Panel::Tint::secondary));
        gtk_widget_set_valign(percent, GTK_ALIGN_CENTER);
        gtk_box_append(GTK_BOX(box), percent);
    }
    return box;
}

// Stacks, in order: the name line with the cache text, up to two error rows, the cache bar, the
// no-activity note, and the transfer rows in the model's order.
GtkWidget* buildAccountBlock(const Panel::AccountBlock& block) {
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, style::kBlockSpacing);
    gtk_widget_set_name(box, ("account-" + block.id).c_str());

    GtkWidget* line = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, style::kRowSpacing);
    GtkWidget* name = namedLabel("account-name", block.displayName, "corvane-medium");
    oneLine(name, PANGO_ELLIPSIZE_END);
    gtk_box_append(GTK_BOX(line), name);
    GtkWidget* cache = namedLabel("account-cache", block.cacheText, style::kCaption2);
    gtk_widget_add_css_class(cache, cssClassForTint(Panel::Tint::secondary));
    gtk_box_append(GTK_BOX(line), cache);
    gtk_box_append(GTK_BOX(box), line);

    // Each pair is a widget name and a pointer to an optional text. The secret problem always
    // comes before the last error, and both use the same icon and tint.
    for (const auto& [name, text] : {std::pair{"account-secret-error", &block.secretProblem},
                                     std::pair{"account-error", &block.lastError}}) {
        // An unset optional adds no row at all.
        if (!*text) {
            continue;
        }
        GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, style::kErrorRowSpacing);
        GtkWidget* icon =
            namedImage("account-error-icon", Panel::kLastErrorSymbol, Panel::kLastErrorTint);
        // Top-aligned so the icon stays beside the first line when the error wraps.
        gtk_widget_set_valign(icon, GTK_ALIGN_START);
        gtk_box_append(GTK_BOX(row), icon);
        GtkWidget* error = namedLabel(name, **text, style::kCaption);
        wrapToWidth(error);
        gtk_box_append(GTK_BOX(row), error);
        gtk_box_append(GTK_BOX(box), row);
    }
    if (block.cacheBar) {
        GtkWidget* bar = gtk_progress_bar_new();
        gtk_widget_set_name(bar, "account-cache-bar");
        gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(bar), block.cacheBar->value);
        gtk_widget_add_css_class(bar, cssClassForTint(block.cacheBar->tint));
        gtk_box_append(GTK_BOX(box), bar);
    }
    if (block.showNoRecentActivity) {
        GtkWidget* empty =
            namedLabel("account-no-activity", text::kNoRecentActivity, style::kCaption);
        gtk_widget_add_css_class(empty, cssClassForTint(Panel::Tint::tertiary));
        gtk_box_append(GTK_BOX(box), empty);
    }
    for (const auto& row : block.rows) {
        gtk_box_append(GTK_BOX(box), buildTransferRow(row));
    }
    return box;
}

}  // namespace

// The style is installed before any widget is made. The first update() runs before the signals are
// connected, so the window is filled even if the model never changes.
PanelWindow::PanelWindow(GtkApplication* application, viewmodels::MenuBarPanelViewModel& model)
    : model_(model) {
    installPanelStyle();
    build();
    if (application != nullptr) {
        gtk_window_set_application(window_, application);
    }
    update();
    changedToken_ = model_.changed.connect([this] { update(); });
    aboutToken_ = model_.aboutRequested.connect([this] { showAbout(); });
}

// Disconnecting first means a later emission from the model cannot call update() or showAbout() on
// a destroyed object.
PanelWindow::~PanelWindow() {
    model_.changed.disconnect(changedToken_);
    model_.aboutRequested.disconnect(aboutToken_);
    if (about_ != nullptr) {
        gtk_window_destroy(about_);
        g_object_unref(about_);
    }
    // Destroying removes the window from GTK's toplevels, and the unref then drops the reference
    // taken in build().
    gtk_window_destroy(window_);
    g_object_unref(window_);
}

void PanelWindow::build() {
    window_ = GTK_WINDOW(gtk_window_new());
    // This extra reference keeps window_ valid until the destructor, whatever GTK does with the
    // toplevel.
    g_object_ref(window_);
    gtk_widget_set_name(GTK_WIDGET(window_), "panel-window");
    gtk_window_set_title(window_, std::string(text::kPanelWindowTitle).c_str());
    gtk_window_set_resizable(window_, FALSE);
    // Closing only hides the window, so the same widgets serve the next present().
    gtk_window_set_hide_on_close(window_, TRUE);
    addCloseKeys(window_, CloseKeys::window);

    GtkWidget* root = gtk_box_new(GTK_ORIENTATION_VERTICAL, style::kPanelSpacing);
    // 320 minus 12 on each side gives 296. With the margins below, the content spans the full 320.
    gtk_widget_set_size_request(root, style::kPanelWidth - 2 * style::kPanelInset, -1);
    gtk_widget_set_margin_top(root, style::kPanelInset);
    gtk_widget_set_margin_bottom(root, style::kPanelInset);
    gtk_widget_set_margin_start(root, style::kPanelInset);
    gtk_widget_set_margin_end(root, style::kPanelInset);

    GtkWidget* header = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, style::kRowSpacing);
    headerIcon_ = gtk_image_new();
    gtk_widget_set_name(headerIcon_, "panel-header-icon");
    gtk_box_append(GTK_BOX(header), headerIcon_);
    header_ = namedLabel("panel-header", "", style::kHeadline);
    // Wrapped, never cut: the count and the reason are what the header is for.
    wrapToWidth(header_);
    gtk_box_append(GTK_BOX(header), header_);
    GtkWidget* gear = gtk_button_new_from_icon_name(iconName(Panel::kGearSymbol).c_str());
    gtk_widget_set_name(gear, "panel-settings");
    gtk_button_set_has_frame(GTK_BUTTON(gear), FALSE);
    // The unary plus turns the captureless lambda into a plain function pointer for G_CALLBACK.
    // The PanelWindow is passed as the user data.
    g_signal_connect(gear, "clicked", G_CALLBACK(+[](GtkButton*, gpointer self) {
                         static_cast<PanelWindow*>(self)->model_.openSettings();
                     }),
                     this);
    gtk_box_append(GTK_BOX(header), gear);
    gtk_box_append(GTK_BOX(root), header);

    status_ = namedLabel("panel-status", "", style::kCaption);
    gtk_widget_add_css_class(status_, cssClassForTint(Panel::Tint::secondary));
    wrapToWidth(status_);
    gtk_box_append(GTK_BOX(root), status_);

    noAccounts_ = namedLabel("panel-no-accounts", model_.noAccountsText(), style::kCaption);
    gtk_widget_add_css_class(noAccounts_, cssClassForTint(Panel::Tint::secondary));
    wrapToWidth(noAccounts_);
    gtk_box_append(GTK_BOX(root), noAccounts_);

    accounts_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, style::kPanelSpacing);
    gtk_widget_set_name(accounts_, "panel-accounts");
    // Many accounts, or an error page stored as an account's last error, would otherwise push
    // the footer (and Quit) off the screen.
    accountsScroller_ = gtk_scrolled_window_new();
    gtk_widget_set_name(accountsScroller_, "panel-accounts-scroller");
    // Never scrolls sideways; scrolls vertically only when the content is taller than allowed.
    gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(accountsScroller_), GTK_POLICY_NEVER,
                                   GTK_POLICY_AUTOMATIC);
    // The scroller takes its content's natural height until it reaches 480, and scrolls beyond
    // that.
    gtk_scrolled_window_set_propagate_natural_height(GTK_SCROLLED_WINDOW(accountsScroller_), TRUE);
    gtk_scrolled_window_set_max_content_height(GTK_SCROLLED_WINDOW(accountsScroller_),
                                               style::kMaxAccountsHeight);
    gtk_scrolled_window_set_child(GTK_SCROLLED_WINDOW(accountsScroller_), accounts_);
    gtk_box_append(GTK_BOX(root), accountsScroller_);

    gtk_box_append(GTK_BOX(root), gtk_separator_new(GTK_ORIENTATION_HORIZONTAL));

    GtkWidget* footer = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
    // This class narrows the footer buttons' padding and text through the panel style sheet.
    gtk_widget_add_css_class(footer, "corvane-footer");
    GtkWidget* freeUp = footerButton("panel-free-up-space", text::kFreeUpSpaceNow);
    g_signal_connect(freeUp, "clicked", G_CALLBACK(+[](GtkButton*, gpointer self) {
                         static_cast<PanelWindow*>(self)->model_.freeUpSpaceNow();
                     }),
                     this);
    gtk_box_append(GTK_BOX(footer), freeUp);
    clear_ = footerButton("panel-clear", text::kClear);
    g_signal_connect(clear_, "clicked", G_CALLBACK(+[](GtkButton*, gpointer self) {
                         static_cast<PanelWindow*>(self)->model_.clearFinished();
                     }),
                     this);
    gtk_box_append(GTK_BOX(footer), clear_);
    // The expanding spacer keeps Free Up Space and Clear on the left and pushes About and Quit to
    // the right edge.
    GtkWidget* spacer = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
    gtk_widget_set_hexpand(spacer, TRUE);
    gtk_box_append(GTK_BOX(footer), spacer);
    GtkWidget* about = footerButton("panel-about", text::kAbout);
    g_signal_connect(about, "clicked", G_CALLBACK(+[](GtkButton*, gpointer self) {
                         static_cast<PanelWindow*>(self)->model_.about();
                     }),
                     this);
    gtk_box_append(GTK_BOX(footer), about);
    GtkWidget* quit = footerButton("panel-quit", text::kQuit);
    g_signal_connect(quit, "clicked", G_CALLBACK(+[](GtkButton*, gpointer self) {
                         static_cast<PanelWindow*>(self)->model_.quit();
                     }),
                     this);
    gtk_box_append(GTK_BOX(footer), quit);
    gtk_box_append(GTK_BOX(root), footer);

    gtk_window_set_child(window_, root);
}

void PanelWindow::update() {
    gtk_image_set_from_icon_name(GTK_IMAGE(headerIcon_), iconName(model_.headerSymbol()).c_str());
    // Passes the header through keepCountsTogether so a wrapped count stays on one line.
    gtk_label_set_text(GTK_LABEL(header_), keepCountsTogether(model_.headerText()).c_str());

    const auto status = model_.statusMessage();
    gtk_label_set_text(GTK_LABEL(status_), status.value_or("").c_str());
    // The label is hidden when the model gives no status, so no empty line takes up space.
    gtk_widget_set_visible(status_, status.has_value());
    gtk_widget_set_visible(noAccounts_, model_.showNoAccounts());
    gtk_widget_set_visible(clear_, model_.clearVisible());

    // The blocks hold no handlers, so building them anew leaves nothing stale behind.
    while (GtkWidget* child = gtk_widget_get_first_child(accounts_)) {
        // Each removal drops the box's reference to that block, so the loop ends once the box is
        // empty.
        gtk_box_remove(GTK_BOX(accounts_), child);
    }
    // Each block is preceded by a separator, the first one included, which divides the blocks from
    // the status area above.
    const auto blocks = model_.blocks();
    for (const auto& block : blocks) {
        gtk_box_append(GTK_BOX(accounts_), gtk_separator_new(GTK_ORIENTATION_HORIZONTAL));
        gtk_box_append(GTK_BOX(accounts_), buildAccountBlock(block));
    }
    // With no blocks the scroller is hidden entirely.
    gtk_widget_set_visible(accountsScroller_, !blocks.empty());
}

void PanelWindow::present() {
    gtk_window_present(window_);
    // The model is told only after the window has been presented.
    model_.panelShown();
}

void PanelWindow::showAbout() {
    // Built on the first request only; later requests present the same, hidden dialog again.
    if (about_ == nullptr) {
        GtkWidget* dialog = gtk_about_dialog_new();
        about_ = GTK_WINDOW(dialog);
        // Held by an extra reference, like the panel window, and released in the destructor.
        g_object_ref(about_);
        gtk_widget_set_name(dialog, "panel-about-window");
        gtk_about_dialog_set_program_name(GTK_ABOUT_DIALOG(dialog), "Corvane");
        // Named outright: the dialog's own default leaves the logo's place empty.
        if (findApplicationIcon(gtk_widget_get_display(dialog))) {
            gtk_about_dialog_set_logo_icon_name(GTK_ABOUT_DIALOG(dialog), kApplicationId);
        }
        gtk_about_dialog_set_comments(GTK_ABOUT_DIALOG(dialog),
                                      std::string(text::kAboutCredits).c_str());
        // An empty version leaves the dialog's version line unset.
        if (const auto version = model_.aboutVersion(); !version.empty()) {
            gtk_about_dialog_set_version(GTK_ABOUT_DIALOG(dialog), version.c_str());
        }
        gtk_window_set_hide_on_close(about_, TRUE);
        // Transient for the panel, so the window manager keeps it above the panel.
        gtk_window_set_transient_for(about_, window_);
        addCloseKeys(about_, CloseKeys::dialog);
    }
    gtk_window_present(about_);
    // Shown, the window gave its first selectable label, the name, the focus, and with it a
    // selection of the whole name.
    gtk_window_set_focus(about_, nullptr);
    clearLabelSelections(GTK_WIDGET(about_));
}

}  // namespace corvane::gtk
