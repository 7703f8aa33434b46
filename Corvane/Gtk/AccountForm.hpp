// The account form's widgets over one AccountFormViewModel: the sections "Connection",
// "Bucket", "Cache", "Credentials" and an untitled one with the test and save buttons. Used in
// the Accounts tab's detail pane and in the add-account sheet.
//
// The widgets are filled from the model before any change handler is connected, and every
// later model-to-widget update runs with the handlers muted: filling the kind picker must not
// choose the kind again, which would apply its defaults over the account's stored values.
// Return in any field saves, as the default button does.
//
// Thread safety: main thread only.
#pragma once

#include <gtk/gtk.h>

#include <array>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "Corvane/Gtk/AccountSignalList.hpp"
#include "Corvane/ViewModels/AccountFormViewModel.hpp"

namespace corvane::gtk {

class AccountForm {
  public:
    explicit AccountForm(std::shared_ptr<viewmodels::AccountFormViewModel> model);
    ~AccountForm();
    AccountForm(const AccountForm&) = delete;
    AccountForm& operator=(const AccountForm&) = delete;

    // The form's root; the form keeps a reference to it.
    GtkWidget* widget() const { return root_; }
    // "Save & Mount": the sheet makes it its window's default widget.
    GtkWidget* saveButton() const { return saveButton_; }
    const std::shared_ptr<viewmodels::AccountFormViewModel>& model() const { return model_; }

  private:
    struct EntryBinding {
        AccountForm* form = nullptr;
        GtkWidget* entry = nullptr;
        const std::string& (viewmodels::AccountFormViewModel::*get)() const = nullptr;
        void (viewmodels::AccountFormViewModel::*set)(std::string) = nullptr;
    };

    void build();
    void connectHandlers();
    // Shows the model's state; change handlers stay muted meanwhile.
    void refresh();

    static void onEntryChanged(GtkEditable* editable, gpointer data);
    static void onEntryActivated(GtkWidget* entry, gpointer data);
    static void onPickerChanged(GObject* picker, GParamSpec* property, gpointer data);
    static void onPathStyleChanged(GObject* toggle, GParamSpec* property, gpointer data);
    static void onTestClicked(GtkButton* button, gpointer data);
    static void onSaveClicked(GtkButton* button, gpointer data);
    static void onCancelClicked(GtkButton* button, gpointer data);

    // Constant after construction.
    const std::shared_ptr<viewmodels::AccountFormViewModel> model_;
    GtkWidget* root_ = nullptr;
    GtkWidget* picker_ = nullptr;
    GtkWidget* endpointTitle_ = nullptr;
    GtkWidget* awsCaption_ = nullptr;
    GtkWidget* pathStyle_ = nullptr;
    GtkWidget* testButton_ = nullptr;
    GtkWidget* testResult_ = nullptr;
    GtkWidget* testResultIcon_ = nullptr;
    GtkWidget* testResultLabel_ = nullptr;
    GtkWidget* cancelButton_ = nullptr;
    GtkWidget* saveButton_ = nullptr;
    GtkWidget* saveError_ = nullptr;
    GtkWidget* endpointError_ = nullptr;
    GtkWidget* bucketError_ = nullptr;
    GtkWidget* pathStyleError_ = nullptr;
    // displayName, endpoint, region, bucket, prefix, cacheCapMB, accessKeyID, secretKey.
    std::array<EntryBinding, 8> entries_{};

    // The answers shown, by the widget that shows each: a new one is scrolled into view.
    std::map<GtkWidget*, std::optional<std::string>> shownAnswers_;

    bool updating_ = false;
    AccountSignalList signals_;
    app::Signal::Token modelToken_ = 0;
};

}  // namespace corvane::gtk
