// The settings window: the tabs "General" and "Accounts" over a stack. The General page is
// built here from its model; the Accounts page is handed in. Each time a tab comes up (also
// when the window opens on it) the window tells that tab: the General model reloads the limit,
// and `onAccountsShown` runs. Closing the window only hides it.
//
// Widgets a test looks for carry names: "settings-tabs" (the stack switcher), "settings-stack",
// "general-limit-label", "general-limit-decrement", "general-limit-increment",
// "general-limit-caption", "general-limit-error", "general-show-activity" (the switch),
// "general-show-activity-caption", "general-version", "general-check-updates".
//
// Thread safety: main thread only. The window must not outlive the General model.
#pragma once

#include <gtk/gtk.h>

#include <functional>

#include "Corvane/ViewModels/GeneralSettingsViewModel.hpp"

namespace corvane::gtk {

class SettingsWindow {
  public:
    // `application` may be null (tests). The window keeps a reference to `accountsPage`.
    SettingsWindow(GtkApplication* application, viewmodels::GeneralSettingsViewModel& general,
                   GtkWidget* accountsPage);
    ~SettingsWindow();
    SettingsWindow(const SettingsWindow&) = delete;
    SettingsWindow& operator=(const SettingsWindow&) = delete;

    // Shows the window in front; when it was hidden, the visible tab counts as coming up.
    void present();
    GtkWindow* window() const { return window_; }
    // Shows the named tab: "general" or "accounts".
    void showTab(const char* name);

    // Runs each time the Accounts tab comes up; may be empty.
    std::function<void()> onAccountsShown;

    static constexpr const char* kGeneralTab = "general";
    static constexpr const char* kAccountsTab = "accounts";

  private:
    GtkWidget* buildGeneralPage();
    // Brings the General page in line with its model without calling back into it.
    void updateGeneral();
    void tabShown();

    viewmodels::GeneralSettingsViewModel& general_;
    GtkWindow* window_ = nullptr;  // a reference of ours, released after destroying it
    GtkWidget* stack_ = nullptr;
    GtkWidget* limitLabel_ = nullptr;
    GtkWidget* decrement_ = nullptr;
    GtkWidget* increment_ = nullptr;
    GtkWidget* limitError_ = nullptr;
    GtkWidget* showActivity_ = nullptr;
    // Set while the page is brought in line with the model, so that the switch's handler does
    // not write the value back.
    bool updating_ = false;
    app::Signal::Token changedToken_ = 0;
};

}  // namespace corvane::gtk
