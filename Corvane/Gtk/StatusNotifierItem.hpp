// The tray item: a StatusNotifierItem on the session bus, so that the desktop's tray host shows
// the menu bar image, its tooltip ("Corvane: " and the status line) and opens the panel on a
// click. It owns the name "org.kde.StatusNotifierItem-<pid>-<n>", exports /StatusNotifierItem and
// registers that name with org.kde.StatusNotifierWatcher, again each time a watcher appears (a
// tray host that starts, or restarts, after us). When another peer holds that name, it registers
// its connection's unique name instead. Without any watcher the item simply waits;
// starting the program again is then the way to the panel.
//
// Everything on the bus is outside input: unknown methods, properties and arguments of the wrong
// type are answered with D-Bus errors.
//
// Thread safety: main thread only (bus callbacks arrive on the main context). The label model
// must outlive the item.
#pragma once

#include <gio/gio.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "Corvane/Core/Signal.hpp"
#include "Corvane/ViewModels/MenuBarLabelViewModel.hpp"

namespace corvane::gtk {

// The icon theme name of a tray image: "corvane-menubar" with "-up", "-down", "-both" or
// "-attention" for the activity images, and "-dimmed" when shown below full opacity (tray hosts
// take no opacity, so the dimmed images carry it).
std::string trayIconName(std::string_view imageName, double opacity);

class StatusNotifierItem {
  public:
    static constexpr const char* kObjectPath = "/StatusNotifierItem";
    static constexpr const char* kInterface = "org.kde.StatusNotifierItem";
    static constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";

    struct Options {
        // The session bus; the item keeps its own reference.
        GDBusConnection* connection = nullptr;
        // The folder that holds the "hicolor" theme with the tray images.
        std::filesystem::path iconThemePath;
        // A click on the item: shows the panel. Also used for the secondary click, as the item has
        // no menu of its own.
        std::function<void()> onActivate;
    };

    // Exports the object and asks for the name; both finish on the main context. Throws
    // std::runtime_error when the object cannot be exported.
    StatusNotifierItem(viewmodels::MenuBarLabelViewModel& label, Options options);
    ~StatusNotifierItem();
    StatusNotifierItem(const StatusNotifierItem&) = delete;
    StatusNotifierItem& operator=(const StatusNotifierItem&) = delete;

    const std::string& busName() const { return busName_; }
    // Whether a watcher has accepted the item since it last appeared.
    bool isRegistered() const { return registered_; }
    // The values the item publishes now.
    const std::string& iconName() const { return iconName_; }
    const std::string& toolTipTitle() const { return toolTip_; }

  private:
    struct Callbacks;
    void labelChanged();
    void registerWithWatcher();

    // Constant after construction.
    viewmodels::MenuBarLabelViewModel& label_;
    Options options_;
    std::string busName_;
    // Answers of asynchronous calls find the item through it; emptied when the item goes.
    std::shared_ptr<StatusNotifierItem*> self_;

    // Main thread.
    guint objectId_ = 0;
    guint ownerId_ = 0;
    guint watchId_ = 0;
    app::Signal::Token labelToken_ = 0;
    // The name the watcher is told: busName_ once owned, the connection's unique name when
    // another peer holds busName_; empty before either.
    std::string serviceName_;
    bool watcherPresent_ = false;
    bool registered_ = false;
    std::string iconName_;
    std::string toolTip_;
};

}  // namespace corvane::gtk
