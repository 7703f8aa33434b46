// Alerts as modal windows: the message, the informative text, and the buttons with the first one
// rightmost and the default (Return). Texts are shown as given, never read as markup: they carry
// error texts and release notes from outside.
//
// Asynchronous and one at a time: present() returns at once, and an alert asked for while another
// is open waits until that one is answered, in the order asked. Every alert is answered exactly
// once: with the index of the button clicked, or, when the window is closed (Escape or the
// window's close button), with the last button's, which is the cancelling one ("Quit", "Later")
// or the only one, unless the alert names another.
//
// Thread safety: main thread only.
#pragma once

#include <gtk/gtk.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>

#include "Corvane/Core/AppShell.hpp"

namespace corvane::gtk {

class GtkAlertPresenter final : public app::AlertPresenter {
  public:
    static constexpr const char* kWindowName = "corvane-alert";

    // With an application, the alert windows belong to it and keep it running while open.
    explicit GtkAlertPresenter(GtkApplication* application = nullptr);
    // Closes an open alert and drops the waiting ones without answering them: whoever asked is
    // going away with the application.
    ~GtkAlertPresenter() override;
    GtkAlertPresenter(const GtkAlertPresenter&) = delete;
    GtkAlertPresenter& operator=(const GtkAlertPresenter&) = delete;

    void present(const app::AlertContent& alert, std::function<void(int button)> answered) override;

    // The open alert's window, or none.
    GtkWindow* currentWindow() const { return window_; }
    // Alerts waiting behind the open one.
    std::size_t waitingCount() const { return waiting_.size(); }

  private:
    struct Pending {
        app::AlertContent content;
        std::function<void(int)> answered;
    };
    struct Callbacks;

    void showNext();
    void answer(std::uint64_t serial, int button);

    // Constant after construction.
    GtkApplication* application_;
    // Button and window handlers find the presenter through it; emptied when it goes.
    std::shared_ptr<GtkAlertPresenter*> self_;

    // Main thread.
    std::deque<Pending> waiting_;
    GtkWindow* window_ = nullptr;
    std::function<void(int)> answered_;
    int closeAnswer_ = 0;
    std::uint64_t serial_ = 0;  // of the open alert
};

}  // namespace corvane::gtk
