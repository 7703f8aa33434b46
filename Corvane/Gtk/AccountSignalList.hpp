// The GObject signal handlers one view connected to its widgets, disconnected together when the
// view goes. A view object may go before its widgets (a container still holds them, or a window
// is destroyed later); a handler left behind would then call into freed memory. Each connected
// instance is held by a reference until its handler is disconnected.
//
// Thread safety: main thread only, like the widgets.
#pragma once

#include <glib-object.h>

#include <utility>
#include <vector>

namespace corvane::gtk {

class AccountSignalList {
  public:
    AccountSignalList() = default;
    ~AccountSignalList() { disconnectAll(); }
    AccountSignalList(const AccountSignalList&) = delete;
    AccountSignalList& operator=(const AccountSignalList&) = delete;

    void connect(gpointer instance, const char* signal, GCallback callback, gpointer data) {
        const gulong id = g_signal_connect(instance, signal, callback, data);
        g_object_ref(instance);
        handlers_.emplace_back(instance, id);
    }

    void disconnectAll() {
        for (auto& [instance, id] : handlers_) {
            g_signal_handler_disconnect(instance, id);
            g_object_unref(instance);
        }
        handlers_.clear();
    }

  private:
    std::vector<std::pair<gpointer, gulong>> handlers_;
};

}  // namespace corvane::gtk
