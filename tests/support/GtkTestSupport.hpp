// Helpers for tests of the real GTK widgets: find a widget by the name the binding gave it, read
// its text and state, and run the main context until something happened. Included only by the
// programs under tests/Gtk, which run under tests/support/run-ui-test.sh.
#pragma once

#include <gtk/gtk.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

namespace corvane::test {

// The first widget below `root` (root included, depth first) whose name is `name`.
inline GtkWidget* findWidget(GtkWidget* root, std::string_view name) {
    if (root == nullptr) {
        return nullptr;
    }
    const char* own = gtk_widget_get_name(root);
    if (own != nullptr && name == own) {
        return root;
    }
    for (GtkWidget* child = gtk_widget_get_first_child(root); child != nullptr;
         child = gtk_widget_get_next_sibling(child)) {
        if (GtkWidget* found = findWidget(child, name)) {
            return found;
        }
    }
    return nullptr;
}

inline GtkWidget* findWidget(GtkWindow* window, std::string_view name) {
    return findWidget(GTK_WIDGET(window), name);
}

// The text of a label, or of a button's label; "" for anything else.
inline std::string widgetText(GtkWidget* widget) {
    if (GTK_IS_LABEL(widget)) {
        return gtk_label_get_text(GTK_LABEL(widget));
    }
    if (GTK_IS_BUTTON(widget) && gtk_button_get_label(GTK_BUTTON(widget)) != nullptr) {
        return gtk_button_get_label(GTK_BUTTON(widget));
    }
    if (GTK_IS_EDITABLE(widget)) {
        return gtk_editable_get_text(GTK_EDITABLE(widget));
    }
    return "";
}

// Presses `accelerator` ("Escape", "<Control>w") on `window` as far as a test can: runs the
// action of the window's own shortcut for exactly that key. False when the window has none.
// (A real key event cannot be made without a seat; the shortcut's trigger and action are what
// the key would reach.)
inline bool pressShortcut(GtkWindow* window, std::string_view accelerator) {
    GListModel* controllers = gtk_widget_observe_controllers(GTK_WIDGET(window));
    bool pressed = false;
    const guint count = g_list_model_get_n_items(controllers);
    for (guint i = 0; i < count && !pressed; ++i) {
        auto* controller = static_cast<GtkEventController*>(g_list_model_get_item(controllers, i));
        if (GTK_IS_SHORTCUT_CONTROLLER(controller)) {
            GListModel* shortcuts = G_LIST_MODEL(controller);
            const guint shortcutCount = g_list_model_get_n_items(shortcuts);
            for (guint j = 0; j < shortcutCount && !pressed; ++j) {
                auto* shortcut = static_cast<GtkShortcut*>(g_list_model_get_item(shortcuts, j));
                GtkShortcutTrigger* trigger = gtk_shortcut_get_trigger(shortcut);
                char* text = gtk_shortcut_trigger_to_string(trigger);
                if (accelerator == text) {
                    pressed = gtk_shortcut_action_activate(gtk_shortcut_get_action(shortcut),
                                                           GTK_SHORTCUT_ACTION_EXCLUSIVE,
                                                           GTK_WIDGET(window), nullptr);
                }
                g_free(text);
                g_object_unref(shortcut);
            }
        }
        g_object_unref(controller);
    }
    g_object_unref(controllers);
    return pressed;
}

// Whether a visible modal window shares `window`'s window group, where it would swallow every
// click and key meant for `window`.
inline bool blockedByAModalWindow(GtkWindow* window) {
    // Every toplevel, compared by group: a window never put in a group is in the default one,
    // which lists no members.
    GListModel* toplevels = gtk_window_get_toplevels();
    bool blocked = false;
    const guint count = g_list_model_get_n_items(toplevels);
    for (guint i = 0; i < count; ++i) {
        auto* other = static_cast<GtkWindow*>(g_list_model_get_item(toplevels, i));
        blocked = blocked || (other != window && gtk_window_get_modal(other) &&
                              gtk_widget_get_visible(GTK_WIDGET(other)) &&
                              gtk_window_get_group(other) == gtk_window_get_group(window));
        g_object_unref(other);
    }
    return blocked;
}

// Runs pending main-context work without blocking.
inline void drainMainContext() {
    for (int i = 0; i < 1000 && g_main_context_iteration(nullptr, FALSE); ++i) {
    }
}

// Runs the main context until `done` holds or `limit` has passed; true when it held. For work
// that finishes off the main thread (a connection test against a real peer, a bus call).
inline bool runMainContextUntil(const std::function<bool()>& done,
                                std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end) {
            return false;
        }
        g_main_context_iteration(nullptr, FALSE);
        g_usleep(1000);
    }
    return true;
}

// Saves what `widget` shows as a PNG file (for the screenshots in the README); false when the
// widget is not laid out on screen yet or the file cannot be written.
inline bool saveScreenshot(GtkWidget* widget, const std::string& path) {
    GtkNative* native = gtk_widget_get_native(widget);
    if (native == nullptr || !gtk_widget_get_mapped(widget)) {
        return false;
    }
    GdkPaintable* paintable = gtk_widget_paintable_new(widget);
    const int width = gtk_widget_get_width(widget);
    const int height = gtk_widget_get_height(widget);
    bool saved = false;
    if (width > 0 && height > 0) {
        GtkSnapshot* snapshot = gtk_snapshot_new();
        gdk_paintable_snapshot(paintable, snapshot, width, height);
        GskRenderNode* node = gtk_snapshot_free_to_node(snapshot);
        if (node != nullptr) {
            const graphene_rect_t bounds = GRAPHENE_RECT_INIT(0, 0, float(width), float(height));
            GdkTexture* texture =
                gsk_renderer_render_texture(gtk_native_get_renderer(native), node, &bounds);
            saved = gdk_texture_save_to_png(texture, path.c_str());
            g_object_unref(texture);
            gsk_render_node_unref(node);
        }
    }
    g_object_unref(paintable);
    return saved;
}

// Where the UI tests put their screenshots: $CORVANE_SCREENSHOT_DIR, or none (no screenshots).
inline const char* screenshotFolder() {
    const char* folder = g_getenv("CORVANE_SCREENSHOT_DIR");
    return folder != nullptr && *folder != '\0' ? folder : nullptr;
}

}  // namespace corvane::test
