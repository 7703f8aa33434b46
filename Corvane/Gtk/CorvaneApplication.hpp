// The windowed application: one GtkApplication per user session under the identifier
// "com.pellmoorsoftware.corvane". The first start builds everything (the `startup` hook) and
// stays running with no window open, as the tray item is its face; starting the program again
// only tells the first one to activate (the `activate` hook), which shows the panel. That is
// also the way to the panel on desktops without a tray host.
//
// It is the application shell of the core: activate() brings the front window up, terminate()
// ends the run.
//
// Where no display can be opened the program runs without windows instead; displayAvailable()
// tells main which.
//
// Thread safety: main thread only.
#pragma once

#include <gtk/gtk.h>

#include <filesystem>
#include <functional>
#include <string>

#include "Corvane/Core/AppShell.hpp"

namespace corvane::gtk {

inline constexpr const char* kApplicationId = "com.pellmoorsoftware.corvane";

// Whether the windowed application can run: a display is named (DISPLAY or WAYLAND_DISPLAY)
// and GTK can open it.
bool displayAvailable();

// The icon theme folder (the one holding "hicolor") of the program at `executable`: the
// installed bundle's share/corvane/icons, or the source tree's when run from a build folder;
// empty when neither exists.
std::filesystem::path iconThemeFolder(const std::filesystem::path& executable);

// Makes the application icon (kApplicationId) findable in the icon theme of `display`, adding
// this program's icon theme folder to the theme's search path when the theme lacks it. False
// when it still cannot be found.
bool findApplicationIcon(GdkDisplay* display);

class CorvaneApplication final : public app::AppShell {
  public:
    struct Options {
        std::string applicationId = kApplicationId;
        // Added to the icon theme at start, for the application icon; empty: none.
        std::filesystem::path iconThemePath;
    };

    struct Hooks {
        // Once, in the first instance only, when GTK is ready. May throw: the application then
        // ends with status 1 and the error on the standard error.
        std::function<void()> startup;
        // In the first instance, on every later start of the program. Not on its own start: the
        // application opens no window when it starts.
        std::function<void()> activate;
        // Once, before run() returns in the first instance: undoes what startup built.
        std::function<void()> shutdown;
    };

    CorvaneApplication(Options options, Hooks hooks);
    ~CorvaneApplication() override;
    CorvaneApplication(const CorvaneApplication&) = delete;
    CorvaneApplication& operator=(const CorvaneApplication&) = delete;

    GtkApplication* application() const { return application_; }

    // Runs until terminate() in the first instance; in a later one, activates the first and
    // returns. The exit status.
    int run(const char* programName);

    // Presents the window the user used last, if any is open.
    void activate() override;
    // Ends run() once the current main-thread work is done.
    void terminate() override;

  private:
    struct Callbacks;

    // Constant after construction.
    Options options_;
    Hooks hooks_;
    GtkApplication* application_;

    // Main thread.
    int status_ = 0;
    bool started_ = false;
    // The activation of the instance's own start is still to come.
    bool ownActivationPending_ = false;
};

}  // namespace corvane::gtk
