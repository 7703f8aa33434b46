// The panel as a small window: the status header with the settings button, the status line,
// one block per account with its transfers, and the footer's buttons. It draws what the panel
// model says and hands every click to it; closing the window only hides it.
//
// Widgets a test looks for carry names: "panel-header", "panel-header-icon", "panel-settings",
// "panel-status", "panel-no-accounts", "panel-accounts", "panel-free-up-space", "panel-clear",
// "panel-about", "panel-quit"; each account's block is "account-<id>" holding "account-name",
// "account-cache", "account-secret-error", "account-error", "account-cache-bar",
// "account-no-activity" and one "transfer-<row id>" per row holding "transfer-icon",
// "transfer-name", "transfer-progress", "transfer-note", "transfer-error" and "transfer-percent".
// The About window is "panel-about-window". The header, the notes and the errors wrap instead
// of being cut: their end (a count, a reason) is what they are shown for.
//
// Thread safety: main thread only. The window must not outlive the model.
#pragma once

#include <gtk/gtk.h>

#include "Corvane/ViewModels/MenuBarPanelViewModel.hpp"

namespace corvane::gtk {

class PanelWindow {
  public:
    // `application` may be null (tests); the window then belongs to no application.
    PanelWindow(GtkApplication* application, viewmodels::MenuBarPanelViewModel& model);
    ~PanelWindow();
    PanelWindow(const PanelWindow&) = delete;
    PanelWindow& operator=(const PanelWindow&) = delete;

    // Shows the window in front and tells the model, which reads the transfers again.
    void present();
    GtkWindow* window() const { return window_; }
    // The About window once it has been asked for; null before.
    GtkWindow* aboutWindow() const { return about_; }

  private:
    void build();
    // Brings every widget in line with the model; the account blocks are built anew.
    void update();
    void showAbout();

    viewmodels::MenuBarPanelViewModel& model_;
    GtkWindow* window_ = nullptr;  // a reference of ours, released after destroying it
    GtkWindow* about_ = nullptr;   // likewise
    GtkWidget* headerIcon_ = nullptr;
    GtkWidget* header_ = nullptr;
    GtkWidget* status_ = nullptr;
    GtkWidget* noAccounts_ = nullptr;
    GtkWidget* accounts_ = nullptr;
    GtkWidget* accountsScroller_ = nullptr;
    GtkWidget* clear_ = nullptr;
    app::Signal::Token changedToken_ = 0;
    app::Signal::Token aboutToken_ = 0;
};

}  // namespace corvane::gtk
