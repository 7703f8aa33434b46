#include "Corvane/Gtk/AccountForm.hpp"

#include <algorithm>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "Corvane/Gtk/Symbols.hpp"
#include "Corvane/ViewModels/Texts.hpp"

namespace corvane::gtk {

namespace {

namespace text = viewmodels::text;
using Model = viewmodels::AccountFormViewModel;

// Look of the form.
constexpr int kSectionSpacing = 14;
constexpr int kSectionTitleSpacing = 6;
constexpr int kRowSpacing = 8;
constexpr int kColumnSpacing = 16;
constexpr int kSectionPadding = 12;
constexpr int kButtonRowSpacing = 8;
constexpr int kEntryWidthChars = 28;
constexpr int kResultMinChars = 12;  // "Connected" on one line
// Wrapped texts ask for no more than this, so that a long one wraps instead of widening the form.
constexpr int kWrappedMaxChars = 50;

// The theme colours only error labels; the test result's symbol and its success need ours.
// The theme sizes entries and buttons in pixels, which a large desktop font fills to the border:
// their height follows the font instead, as the theme's at the usual font size.
constexpr const char* kTintCss =
    "#test-result-icon.success, #test-result-label.success { color: #26a269; }\n"
    "#test-result-icon.error, #test-result-label.error { color: #c01c28; }\n"
    "#account-form entry, #account-form passwordentry { min-height: 2.4em; }\n"
    "#service-picker { min-height: 2.55em; }\n"
    "#test-button, #cancel-button, #save-button { min-height: 1.8em; }\n";

std::string str(std::string_view view) {
    return std::string(view);
}

void installTintCss() {
    static bool installed = false;
    GdkDisplay* display = gdk_display_get_default();
    if (installed || display == nullptr) {
        return;
    }
    GtkCssProvider* provider = gtk_css_provider_new();
    gtk_css_provider_load_from_data(provider, kTintCss, -1);
    gtk_style_context_add_provider_for_display(display, GTK_STYLE_PROVIDER(provider),
                                               GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(provider);
    installed = true;
}

// A titled group: the title above a frame holding a grid of label and control rows.
GtkWidget* addSection(GtkWidget* form, std::string_view title, const char* name) {
    GtkWidget* section = gtk_box_new(GTK_ORIENTATION_VERTICAL, kSectionTitleSpacing);
    gtk_widget_set_name(section, name);
    if (!title.empty()) {
        GtkWidget* heading = gtk_label_new(str(title).c_str());
        gtk_label_set_xalign(GTK_LABEL(heading), 0);
        gtk_widget_add_css_class(heading, "heading");
        gtk_box_append(GTK_BOX(section), heading);
    }
    GtkWidget* frame = gtk_frame_new(nullptr);
    GtkWidget* grid = gtk_grid_new();
    gtk_grid_set_row_spacing(GTK_GRID(grid), kRowSpacing);
    gtk_grid_set_column_spacing(GTK_GRID(grid), kColumnSpacing);
    gtk_widget_set_margin_top(grid, kSectionPadding);
    gtk_widget_set_margin_bottom(grid, kSectionPadding);
    gtk_widget_set_margin_start(grid, kSectionPadding);
    gtk_widget_set_margin_end(grid, kSectionPadding);
    gtk_frame_set_child(GTK_FRAME(frame), grid);
    gtk_box_append(GTK_BOX(section), frame);
    gtk_box_append(GTK_BOX(form), section);
    return grid;
}

GtkWidget* rowLabel(std::string_view title) {
    GtkWidget* label = gtk_label_new(str(title).c_str());
    gtk_label_set_xalign(GTK_LABEL(label), 0);
    return label;
}

// A labelled control on the grid's next row.
void addRow(GtkWidget* grid, int& row, GtkWidget* label, GtkWidget* control, GtkSizeGroup* labels) {
    gtk_size_group_add_widget(labels, label);
    gtk_grid_attach(GTK_GRID(grid), label, 0, row, 1, 1);
    gtk_widget_set_hexpand(control, TRUE);
    gtk_grid_attach(GTK_GRID(grid), control, 1, row, 1, 1);
    ++row;
}

GtkWidget* makeEntry(const char* name, std::string_view placeholder) {
    GtkWidget* entry = gtk_entry_new();
    gtk_widget_set_name(entry, name);
    gtk_editable_set_width_chars(GTK_EDITABLE(entry), kEntryWidthChars);
    if (!placeholder.empty()) {
        gtk_entry_set_placeholder_text(GTK_ENTRY(entry), str(placeholder).c_str());
    }
    return entry;
}

void setLabelText(GtkWidget* label, std::string_view value) {
    const std::string wanted(value);
    if (wanted != gtk_label_get_text(GTK_LABEL(label))) {
        gtk_label_set_text(GTK_LABEL(label), wanted.c_str());
    }
}

void setCssClass(GtkWidget* widget, const char* name, bool on) {
    if (on) {
        gtk_widget_add_css_class(widget, name);
    } else {
        gtk_widget_remove_css_class(widget, name);
    }
}

// Red caption text under a field, saying why a save refused its value.
GtkWidget* fieldErrorLabel(const char* name) {
    GtkWidget* label = gtk_label_new(nullptr);
    gtk_widget_set_name(label, name);
    gtk_label_set_xalign(GTK_LABEL(label), 0);
    gtk_label_set_wrap(GTK_LABEL(label), TRUE);
    gtk_label_set_wrap_mode(GTK_LABEL(label), PANGO_WRAP_WORD_CHAR);
    gtk_label_set_max_width_chars(GTK_LABEL(label), kWrappedMaxChars);
    gtk_widget_add_css_class(label, "error");
    gtk_widget_add_css_class(label, "caption");
    gtk_widget_set_visible(label, FALSE);
    return label;
}

// Scrolls the nearest scrolled window so that the answers show whole, once they are laid out:
// an answer that appears below (or above) the visible part of the form would otherwise go
// unseen. Answers that appear together (a refused test names the field as well), or while an
// earlier one is still being brought into view, are brought into view as one group: each pulling
// the view its own way left all of them out of sight. When they do not fit the view together,
// the latest shows. Tries for a few frames, as the widgets and the scrolled content get their sizes
// in the layout after the one that showed them.
constexpr int kRevealFrames = 30;
constexpr double kRevealMargin = 12;
constexpr const char* kRevealKey = "corvane-reveal";

struct RevealGroup {
    GtkWidget* scroller;
    std::vector<GtkWidget*> widgets;  // each held by a reference of ours
    int framesLeft = kRevealFrames;
};

void endReveal(gpointer data) {
    auto* group = static_cast<RevealGroup*>(data);
    g_object_set_data(G_OBJECT(group->scroller), kRevealKey, nullptr);
    for (GtkWidget* widget : group->widgets) {
        g_object_unref(widget);
    }
    delete group;
}

gboolean revealTick(GtkWidget* scroller, GdkFrameClock*, gpointer data) {
    auto& group = *static_cast<RevealGroup*>(data);
    if (--group.framesLeft <= 0) {
        return G_SOURCE_REMOVE;
    }
    // The span of the answers laid out so far.
    std::optional<graphene_rect_t> latest;
    std::optional<double> top;
    std::optional<double> bottom;
    for (GtkWidget* widget : group.widgets) {
        graphene_rect_t bounds;
        if (!gtk_widget_get_mapped(widget) || gtk_widget_get_height(widget) <= 0 ||
            !gtk_widget_compute_bounds(widget, scroller, &bounds)) {
            continue;  // not laid out yet, or gone
        }
        latest = bounds;
        top = std::min(top.value_or(bounds.origin.y), double(bounds.origin.y));
        bottom = std::max(bottom.value_or(bounds.origin.y + bounds.size.height),
                          double(bounds.origin.y + bounds.size.height));
    }
    if (!latest) {
        return G_SOURCE_CONTINUE;
    }
    GtkAdjustment* vertical = gtk_scrolled_window_get_vadjustment(GTK_SCROLLED_WINDOW(scroller));
    const double page = gtk_adjustment_get_page_size(vertical);
    if (*bottom - *top + kRevealMargin > page) {
        // Not all at once: the latest answer, the one the user just asked for.
        top = latest->origin.y;
        bottom = latest->origin.y + latest->size.height;
    }
    if (*top >= 0 && *bottom <= page) {
        return G_SOURCE_REMOVE;
    }
    const double value = gtk_adjustment_get_value(vertical);
    // Its bottom in view, and its top too when it is taller than the view.
    double wanted = value + *bottom - page + kRevealMargin;
    if (*top < 0 || *bottom - *top + kRevealMargin > page) {
        wanted = value + *top - kRevealMargin;
    }
    gtk_adjustment_set_value(vertical, wanted);
    return G_SOURCE_CONTINUE;  // checked again once the new position is laid out
}

void revealWhenLaidOut(const std::vector<GtkWidget*>& widgets) {
    if (widgets.empty()) {
        return;
    }
    GtkWidget* scroller = gtk_widget_get_ancestor(widgets.front(), GTK_TYPE_SCROLLED_WINDOW);
    if (scroller == nullptr) {
        return;
    }
    auto* group = static_cast<RevealGroup*>(g_object_get_data(G_OBJECT(scroller), kRevealKey));
    const bool running = group != nullptr;
    if (!running) {
        group = new RevealGroup{scroller, {}};
        g_object_set_data(G_OBJECT(scroller), kRevealKey, group);
    }
    for (GtkWidget* widget : widgets) {
        group->widgets.push_back(GTK_WIDGET(g_object_ref(widget)));
    }
    group->framesLeft = kRevealFrames;
    if (!running) {
        gtk_widget_add_tick_callback(scroller, revealTick, group, endReveal);
    }
}

}  // namespace

AccountForm::AccountForm(std::shared_ptr<Model> model) : model_(std::move(model)) {
    build();
    // Filled first, connected after: populating must not write back into the model.
    refresh();
    connectHandlers();
    modelToken_ = model_->changed.connect([this] { refresh(); });
}

AccountForm::~AccountForm() {
    model_->changed.disconnect(modelToken_);
    signals_.disconnectAll();
    g_object_unref(root_);
}

void AccountForm::build() {
    installTintCss();
    root_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, kSectionSpacing);
    g_object_ref_sink(root_);
    gtk_widget_set_name(root_, "account-form");
    // One label column width across the sections, so their fields line up.
    GtkSizeGroup* labels = gtk_size_group_new(GTK_SIZE_GROUP_HORIZONTAL);

    auto bindEntry = [this](std::size_t slot, GtkWidget* entry,
                            const std::string& (Model::*get)() const,
                            void (Model::*set)(std::string)) {
        entries_[slot] = EntryBinding{this, entry, get, set};
    };

    // Connection.
    GtkWidget* grid = addSection(root_, text::kConnectionSection, "connection-section");
    int row = 0;
    std::vector<std::string> items = model_->pickerItems();
    std::vector<const char*> itemPointers;
    for (const auto& item : items) {
        itemPointers.push_back(item.c_str());
    }
    itemPointers.push_back(nullptr);
    picker_ = gtk_drop_down_new_from_strings(itemPointers.data());
    gtk_widget_set_name(picker_, "service-picker");
    // No kind until the model's is filled in: the picker never shows one the model did not give.
    gtk_drop_down_set_selected(GTK_DROP_DOWN(picker_), GTK_INVALID_LIST_POSITION);
    addRow(grid, row, rowLabel(text::kService), picker_, labels);

    GtkWidget* displayName = makeEntry("display-name-entry", text::kDisplayNamePlaceholder);
    bindEntry(0, displayName, &Model::displayName, &Model::setDisplayName);
    addRow(grid, row, rowLabel(text::kDisplayName), displayName, labels);

    endpointTitle_ = rowLabel(model_->endpointTitle());
    gtk_widget_set_name(endpointTitle_, "endpoint-title");
    GtkWidget* endpoint = makeEntry("endpoint-entry", {});
    bindEntry(1, endpoint, &Model::endpoint, &Model::setEndpoint);
    addRow(grid, row, endpointTitle_, endpoint, labels);
    endpointError_ = fieldErrorLabel("endpoint-error");
    gtk_grid_attach(GTK_GRID(grid), endpointError_, 1, row++, 1, 1);

    awsCaption_ = gtk_label_new(str(text::kAwsEndpointCaption).c_str());
    gtk_widget_set_name(awsCaption_, "aws-caption");
    gtk_label_set_xalign(GTK_LABEL(awsCaption_), 0);
    gtk_label_set_wrap(GTK_LABEL(awsCaption_), TRUE);
    gtk_widget_add_css_class(awsCaption_, "caption");
    gtk_widget_add_css_class(awsCaption_, "dim-label");
    gtk_grid_attach(GTK_GRID(grid), awsCaption_, 1, row++, 1, 1);

    GtkWidget* region = makeEntry("region-entry", {});
    bindEntry(2, region, &Model::region, &Model::setRegion);
    addRow(grid, row, rowLabel(text::kRegion), region, labels);

    pathStyle_ = gtk_switch_new();
    gtk_widget_set_name(pathStyle_, "path-style-switch");
    gtk_widget_set_halign(pathStyle_, GTK_ALIGN_END);
    // Across both columns: its long title would widen every section's label column.
    GtkWidget* toggleRow = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, kColumnSpacing);
    GtkWidget* toggleTitle = rowLabel(text::kPathStyle);
    gtk_widget_set_hexpand(toggleTitle, TRUE);
    gtk_box_append(GTK_BOX(toggleRow), toggleTitle);
    gtk_box_append(GTK_BOX(toggleRow), pathStyle_);
    gtk_grid_attach(GTK_GRID(grid), toggleRow, 0, row++, 2, 1);
    pathStyleError_ = fieldErrorLabel("path-style-error");
    gtk_grid_attach(GTK_GRID(grid), pathStyleError_, 0, row++, 2, 1);

    // Bucket.
    grid = addSection(root_, text::kBucketSection, "bucket-section");
    row = 0;
    GtkWidget* bucket = makeEntry("bucket-entry", {});
    bindEntry(3, bucket, &Model::bucket, &Model::setBucket);
    addRow(grid, row, rowLabel(text::kBucket), bucket, labels);
    bucketError_ = fieldErrorLabel("bucket-error");
    gtk_grid_attach(GTK_GRID(grid), bucketError_, 1, row++, 1, 1);
    GtkWidget* prefix = makeEntry("prefix-entry", text::kPrefixPlaceholder);
    bindEntry(4, prefix, &Model::prefix, &Model::setPrefix);
    addRow(grid, row, rowLabel(text::kPrefixOptional), prefix, labels);

    // Cache.
    grid = addSection(root_, text::kCacheSection, "cache-section");
    row = 0;
    GtkWidget* cacheCap = makeEntry("cache-cap-entry", {});
    GtkWidget* cacheLabel = rowLabel(text::kCacheCap);
    gtk_widget_set_tooltip_text(cacheCap, str(text::kCacheCapHelp).c_str());
    gtk_widget_set_tooltip_text(cacheLabel, str(text::kCacheCapHelp).c_str());
    bindEntry(5, cacheCap, &Model::cacheCapMB, &Model::setCacheCapMB);
    addRow(grid, row, cacheLabel, cacheCap, labels);

    // Credentials.
    grid = addSection(root_, text::kCredentialsSection, "credentials-section");
    row = 0;
    GtkWidget* accessKey = makeEntry("access-key-entry", {});
    bindEntry(6, accessKey, &Model::accessKeyID, &Model::setAccessKeyID);
    addRow(grid, row, rowLabel(text::kAccessKeyID), accessKey, labels);
    GtkWidget* secret = gtk_password_entry_new();
    gtk_widget_set_name(secret, "secret-entry");
    gtk_editable_set_width_chars(GTK_EDITABLE(secret), kEntryWidthChars);
    bindEntry(7, secret, &Model::secretKey, &Model::setSecretKey);
    addRow(grid, row, rowLabel(text::kSecretAccessKey), secret, labels);

    // The untitled section: test, result, cancel, save; the save error below.
    grid = addSection(root_, {}, "actions-section");
    GtkWidget* buttons = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, kButtonRowSpacing);
    gtk_widget_set_valign(buttons, GTK_ALIGN_CENTER);
    gtk_widget_set_hexpand(buttons, TRUE);
    testButton_ = gtk_button_new_with_label(str(text::kTestConnection).c_str());
    gtk_widget_set_name(testButton_, "test-button");
    gtk_box_append(GTK_BOX(buttons), testButton_);

    // Below the buttons, over the whole width: what failed and what to check, in full.
    testResult_ = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, kButtonRowSpacing / 2);
    gtk_widget_set_name(testResult_, "test-result");
    testResultIcon_ = gtk_image_new();
    gtk_widget_set_name(testResultIcon_, "test-result-icon");
    gtk_widget_set_valign(testResultIcon_, GTK_ALIGN_START);
    testResultLabel_ = gtk_label_new(nullptr);
    gtk_widget_set_name(testResultLabel_, "test-result-label");
    gtk_label_set_xalign(GTK_LABEL(testResultLabel_), 0);
    gtk_label_set_wrap(GTK_LABEL(testResultLabel_), TRUE);
    gtk_label_set_wrap_mode(GTK_LABEL(testResultLabel_), PANGO_WRAP_WORD_CHAR);
    gtk_label_set_width_chars(GTK_LABEL(testResultLabel_), kResultMinChars);
    gtk_label_set_max_width_chars(GTK_LABEL(testResultLabel_), kWrappedMaxChars);
    gtk_widget_set_hexpand(testResultLabel_, TRUE);
    gtk_box_append(GTK_BOX(testResult_), testResultIcon_);
    gtk_box_append(GTK_BOX(testResult_), testResultLabel_);
    gtk_widget_set_hexpand(testResult_, TRUE);

    GtkWidget* spacer = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
    gtk_widget_set_hexpand(spacer, TRUE);
    gtk_box_append(GTK_BOX(buttons), spacer);

    cancelButton_ = gtk_button_new_with_label(str(text::kCancel).c_str());
    gtk_widget_set_name(cancelButton_, "cancel-button");
    gtk_box_append(GTK_BOX(buttons), cancelButton_);
    saveButton_ = gtk_button_new_with_label(str(text::kSaveAndMount).c_str());
    gtk_widget_set_name(saveButton_, "save-button");
    gtk_widget_add_css_class(saveButton_, "suggested-action");
    gtk_box_append(GTK_BOX(buttons), saveButton_);
    gtk_grid_attach(GTK_GRID(grid), buttons, 0, 0, 1, 1);
    gtk_grid_attach(GTK_GRID(grid), testResult_, 0, 1, 1, 1);

    saveError_ = gtk_label_new(nullptr);
    gtk_widget_set_name(saveError_, "save-error");
    gtk_label_set_xalign(GTK_LABEL(saveError_), 0);
    gtk_label_set_wrap(GTK_LABEL(saveError_), TRUE);
    gtk_label_set_wrap_mode(GTK_LABEL(saveError_), PANGO_WRAP_WORD_CHAR);
    gtk_widget_add_css_class(saveError_, "error");
    gtk_widget_add_css_class(saveError_, "caption");
    gtk_grid_attach(GTK_GRID(grid), saveError_, 0, 2, 1, 1);
    g_object_unref(labels);  // the labels keep their group
}

void AccountForm::connectHandlers() {
    for (auto& binding : entries_) {
        signals_.connect(binding.entry, "changed", G_CALLBACK(onEntryChanged), &binding);
        signals_.connect(binding.entry, "activate", G_CALLBACK(onEntryActivated), this);
    }
    signals_.connect(picker_, "notify::selected", G_CALLBACK(onPickerChanged), this);
    signals_.connect(pathStyle_, "notify::active", G_CALLBACK(onPathStyleChanged), this);
    signals_.connect(testButton_, "clicked", G_CALLBACK(onTestClicked), this);
    signals_.connect(saveButton_, "clicked", G_CALLBACK(onSaveClicked), this);
    signals_.connect(cancelButton_, "clicked", G_CALLBACK(onCancelClicked), this);
}

void AccountForm::refresh() {
    const bool wasUpdating = updating_;
    updating_ = true;
    const auto& model = *model_;

    const auto index = static_cast<guint>(model.pickerIndex());
    if (gtk_drop_down_get_selected(GTK_DROP_DOWN(picker_)) != index) {
        gtk_drop_down_set_selected(GTK_DROP_DOWN(picker_), index);
    }
    // Only a text that differs is set, so the cursor stays where the user is typing.
    for (const auto& binding : entries_) {
        const std::string& value = (model.*binding.get)();
        if (value != gtk_editable_get_text(GTK_EDITABLE(binding.entry))) {
            gtk_editable_set_text(GTK_EDITABLE(binding.entry), value.c_str());
        }
    }
    setLabelText(endpointTitle_, model.endpointTitle());
    gtk_entry_set_placeholder_text(GTK_ENTRY(entries_[1].entry),
                                   str(model.endpointPlaceholder()).c_str());
    gtk_widget_set_visible(awsCaption_, model.showAwsCaption());
    if (bool(gtk_switch_get_active(GTK_SWITCH(pathStyle_))) != model.usePathStyle()) {
        gtk_switch_set_active(GTK_SWITCH(pathStyle_), model.usePathStyle());
    }
    g_object_set(entries_[7].entry, "placeholder-text", str(model.secretPlaceholder()).c_str(),
                 nullptr);

    gtk_button_set_label(GTK_BUTTON(testButton_), str(model.testButtonTitle()).c_str());
    gtk_widget_set_sensitive(testButton_, model.testEnabled());
    const auto result = model.testResult();
    gtk_widget_set_visible(testResult_, result.has_value());
    if (result) {
        gtk_image_set_from_icon_name(GTK_IMAGE(testResultIcon_),
                                     str(iconNameForSymbol(result->symbol)).c_str());
        setLabelText(testResultLabel_, result->message);
        const bool green = result->tint == Model::Tint::green;
        for (GtkWidget* widget : {testResultIcon_, testResultLabel_}) {
            setCssClass(widget, "success", green);
            setCssClass(widget, "error", !green);
        }
    }
    gtk_widget_set_visible(cancelButton_, model.cancelVisible());
    gtk_widget_set_sensitive(saveButton_, model.saveEnabled());
    for (const auto& [label, fieldError] : {std::pair{endpointError_, &model.endpointError()},
                                            std::pair{bucketError_, &model.bucketError()},
                                            std::pair{pathStyleError_, &model.pathStyleError()}}) {
        gtk_widget_set_visible(label, fieldError->has_value());
        setLabelText(label, fieldError->value_or(""));
    }
    const auto& error = model.saveError();
    gtk_widget_set_visible(saveError_, error.has_value());
    setLabelText(saveError_, error.value_or(""));

    // New answers are brought into view, wherever the form is scrolled to.
    std::vector<GtkWidget*> newAnswers;
    for (const auto& [widget, answer] :
         // The answers beside the fields first, the buttons' last: the last is shown when not
         // all fit the view.
         {std::pair{endpointError_, model.endpointError()},
          std::pair{bucketError_, model.bucketError()},
          std::pair{pathStyleError_, model.pathStyleError()},
          std::pair{testResult_, result ? std::optional(result->message) : std::nullopt},
          std::pair{saveError_, error}}) {
        auto& shown = shownAnswers_[widget];
        if (answer && answer != shown) {
            newAnswers.push_back(widget);
        }
        shown = answer;
    }
    revealWhenLaidOut(newAnswers);

    updating_ = wasUpdating;
}

void AccountForm::onEntryChanged(GtkEditable* editable, gpointer data) {
    auto* binding = static_cast<EntryBinding*>(data);
    AccountForm* self = binding->form;
    if (self->updating_) {
        return;
    }
    ((*self->model_).*binding->set)(gtk_editable_get_text(editable));
}

void AccountForm::onEntryActivated(GtkWidget*, gpointer data) {
    auto* self = static_cast<AccountForm*>(data);
    // Every answer of this save is new to the user, also one shown before; an earlier test's
    // answer is none of them.
    std::erase_if(self->shownAnswers_,
                  [self](const auto& shown) { return shown.first != self->testResult_; });
    // The model keeps itself alive should the save close the sheet this form sits in.
    const auto model = self->model_;
    model->save();
}

void AccountForm::onPickerChanged(GObject* picker, GParamSpec*, gpointer data) {
    auto* self = static_cast<AccountForm*>(data);
    if (self->updating_) {
        return;
    }
    self->model_->choosePickerIndex(gtk_drop_down_get_selected(GTK_DROP_DOWN(picker)));
}

void AccountForm::onPathStyleChanged(GObject* toggle, GParamSpec*, gpointer data) {
    auto* self = static_cast<AccountForm*>(data);
    if (self->updating_) {
        return;
    }
    self->model_->setUsePathStyle(gtk_switch_get_active(GTK_SWITCH(toggle)));
}

void AccountForm::onTestClicked(GtkButton*, gpointer data) {
    auto* self = static_cast<AccountForm*>(data);
    self->shownAnswers_.clear();
    self->model_->testConnection();
}

void AccountForm::onSaveClicked(GtkButton*, gpointer data) {
    auto* self = static_cast<AccountForm*>(data);
    // Every answer of this save is new to the user, also one shown before; an earlier test's
    // answer is none of them.
    std::erase_if(self->shownAnswers_,
                  [self](const auto& shown) { return shown.first != self->testResult_; });
    const auto model = self->model_;
    model->save();
}

void AccountForm::onCancelClicked(GtkButton*, gpointer data) {
    const auto model = static_cast<AccountForm*>(data)->model_;
    model->cancel();
}

}  // namespace corvane::gtk
