// The keys that close the application's windows, as desktops expect them: Ctrl+W closes any
// window, Escape also closes a dialog (the add-account window, the About window, an alert).
// Closing goes through the window's close request, so whatever a window does on closing (hide,
// answer, drop a sheet) happens as for its title bar's close button.
//
// Also the window group that keeps a dialog's modality to its own windows: a modal add-account
// window must not block the panel's Quit and About.
//
// Thread safety: main thread only (GTK).
#pragma once

#include <gtk/gtk.h>

namespace corvane::gtk {

enum class CloseKeys { window, dialog };

void addCloseKeys(GtkWindow* window, CloseKeys keys);

// Gives `window` a window group of its own; modal windows later added to it (see
// joinGroupOf) block only the windows of that group.
void giveOwnWindowGroup(GtkWindow* window);
// Puts `window` in the group of `owner`.
void joinGroupOf(GtkWindow* window, GtkWindow* owner);

}  // namespace corvane::gtk
