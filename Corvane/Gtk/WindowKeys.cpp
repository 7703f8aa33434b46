/*
 * Adds close shortcuts and window groups to GTK windows: addCloseKeys binds keys to the window's
 * built-in "window.close" action, and the two group helpers decide which windows a modal dialog
 * blocks.
 */
#include "Corvane/Gtk/WindowKeys.hpp"

namespace corvane::gtk {

void addCloseKeys(GtkWindow* window, CloseKeys keys) {
    // On the window itself: a key the focused widget leaves alone bubbles up to it.
    GtkEventController* controller = gtk_shortcut_controller_new();
    gtk_shortcut_controller_add_shortcut(
        GTK_SHORTCUT_CONTROLLER(controller),
        gtk_shortcut_new(gtk_keyval_trigger_new(GDK_KEY_w, GDK_CONTROL_MASK),
                         gtk_named_action_new("window.close")));
    // Escape is bound only for dialogs; plain windows close with Ctrl+W alone.
    if (keys == CloseKeys::dialog) {
        gtk_shortcut_controller_add_shortcut(
            GTK_SHORTCUT_CONTROLLER(controller),
            gtk_shortcut_new(gtk_keyval_trigger_new(GDK_KEY_Escape, GdkModifierType(0)),
                             gtk_named_action_new("window.close")));
    }
    // The window takes ownership of the controller, and the controller of each shortcut, so
    // nothing is released here.
    gtk_widget_add_controller(GTK_WIDGET(window), controller);
}

void giveOwnWindowGroup(GtkWindow* window) {
    GtkWindowGroup* group = gtk_window_group_new();
    gtk_window_group_add_window(group, window);
    g_object_unref(group);  // the window holds it
}

void joinGroupOf(GtkWindow* window, GtkWindow* owner) {
    // If `owner` never got a group of its own, gtk_window_get_group returns the default group and
    // `window` joins that one.
    gtk_window_group_add_window(gtk_window_get_group(owner), window);
}

}  // namespace corvane::gtk
