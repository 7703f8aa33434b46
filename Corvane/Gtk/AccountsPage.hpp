// The Accounts tab's content: a sidebar listing the accounts (name, and bucket with prefix
// below) with "Add Account" and "Remove", and a detail pane with the selected account's form or
// a placeholder; above both, while the accounts file cannot be read, what is wrong with it. "Add
// Account" opens the form for a new account in a modal window over the window the page sits in.
//
// A row is chosen by a click, Return or Space; the keyboard focus passing through the list
// leaves the selection as it is.
//
// The page follows the AccountSettingsViewModel: it rebuilds the list when the rows change,
// keeps the detail form's widgets while the model keeps the same form, and opens and closes
// the sheet as the model's sheet form comes and goes. A closed sheet's widgets are destroyed
// on the next turn of the main loop, since the sheet usually closes from inside its own
// "Save & Mount" handler.
//
// Thread safety: main thread only. The model must outlive the page.
#pragma once

#include <gtk/gtk.h>

#include <memory>
#include <vector>

#include "Corvane/Gtk/AccountForm.hpp"
#include "Corvane/Gtk/AccountSignalList.hpp"
#include "Corvane/ViewModels/AccountSettingsViewModel.hpp"

namespace corvane::gtk {

class AccountsPage {
  public:
    explicit AccountsPage(viewmodels::AccountSettingsViewModel& model);
    ~AccountsPage();
    AccountsPage(const AccountsPage&) = delete;
    AccountsPage& operator=(const AccountsPage&) = delete;

    // The page's root; the page keeps a reference to it. The settings window packs it.
    GtkWidget* widget() const { return root_; }
    // Reloads the accounts through the model; called each time the tab comes up.
    void appear();
    // The open add-account window, or null.
    GtkWindow* sheetWindow() const { return sheet_; }

  private:
    void build();
    void refresh();
    void refreshRows();
    void refreshDamage();
    void refreshDetail();
    void refreshSheet();
    void openSheet();
    // Hides the sheet now and destroys it on the next turn of the main loop.
    void retireSheet();

    static void onRowSelected(GtkListBox* list, GtkListBoxRow* row, gpointer data);
    static void onRowActivated(GtkListBox* list, GtkListBoxRow* row, gpointer data);
    static void onAddClicked(GtkButton* button, gpointer data);
    static void onRemoveClicked(GtkButton* button, gpointer data);
    static gboolean onSheetCloseRequest(GtkWindow* window, gpointer data);

    viewmodels::AccountSettingsViewModel& model_;
    // Constant after construction.
    GtkWidget* root_ = nullptr;
    GtkWidget* list_ = nullptr;
    GtkWidget* removeButton_ = nullptr;
    GtkWidget* addButton_ = nullptr;
    GtkWidget* detail_ = nullptr;
    GtkWidget* placeholder_ = nullptr;
    GtkWidget* placeholderTitle_ = nullptr;
    GtkWidget* placeholderDescription_ = nullptr;
    // The accounts file's damage, above the list; hidden while there is none.
    GtkWidget* damage_ = nullptr;

    std::vector<viewmodels::AccountSettingsViewModel::Row> shownRows_;
    std::unique_ptr<AccountForm> detailForm_;
    GtkWindow* sheet_ = nullptr;
    std::unique_ptr<AccountForm> sheetForm_;
    AccountSignalList sheetSignals_;

    bool updating_ = false;
    AccountSignalList signals_;
    app::Signal::Token modelToken_ = 0;
};

}  // namespace corvane::gtk
