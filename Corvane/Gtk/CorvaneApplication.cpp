/*
 * Implements the GTK application shell: free functions decide whether a display can be opened and
 * where the program's icon theme lies, and CorvaneApplication wraps a GtkApplication whose
 * startup, activate and shutdown signals reach the caller's Hooks through Callbacks. run() sets
 * ownActivationPending_ so the activation GApplication emits for the instance's own start is
 * swallowed. Later activations reach hooks_.activate only once the startup hook has succeeded
 * (started_). A throwing startup hook sets status_ to 1 and quits, and run() reports that status
 * when GApplication's own is zero.
 */
#include "Corvane/Gtk/CorvaneApplication.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <system_error>
#include <utility>

namespace corvane::gtk {

namespace {

// True only when the variable is set to a non-empty value, so an empty DISPLAY counts as unset.
bool named(const char* variable) {
    const char* value = std::getenv(variable);
    return value != nullptr && *value != '\0';
}

}  // namespace

bool displayAvailable() {
    // GTK is asked to open a display only when one is named; gtk_init_check then tells whether it
    // actually opens.
    if (!named("DISPLAY") && !named("WAYLAND_DISPLAY")) {
        return false;
    }
    return gtk_init_check();
}

std::filesystem::path iconThemeFolder(const std::filesystem::path& executable) {
    std::error_code error;
    // Two levels up from the executable, so /opt/x/bin/corvane gives /opt/x/share/corvane/icons.
    const auto bundled = executable.parent_path().parent_path() / "share" / "corvane" / "icons";
    // With the error_code overload a failed check does not throw; it just counts as not a
    // directory.
    if (std::filesystem::is_directory(bundled / "hicolor", error)) {
        return bundled;
    }
#ifdef CORVANE_SOURCE_ICON_DIR
    const std::filesystem::path source = CORVANE_SOURCE_ICON_DIR;
    if (std::filesystem::is_directory(source / "hicolor", error)) {
        return source;
    }
#endif
    return {};
}

bool findApplicationIcon(GdkDisplay* display) {
    GtkIconTheme* theme = gtk_icon_theme_get_for_display(display);
    if (gtk_icon_theme_has_icon(theme, kApplicationId)) {
        return true;
    }
    std::error_code error;
    // The running executable's path comes from the /proc/self/exe link; if it cannot be read, no
    // folder is added and the result is false.
    const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
    const auto folder = error ? std::filesystem::path() : iconThemeFolder(self);
    if (folder.empty()) {
        return false;
    }
    gtk_icon_theme_add_search_path(theme, folder.c_str());
    // Checked again after adding the folder, so false means the icon is missing there too.
    return gtk_icon_theme_has_icon(theme, kApplicationId);
}

struct CorvaneApplication::Callbacks {
    static void startup(GApplication* application, gpointer data) {
        auto* self = static_cast<CorvaneApplication*>(data);
        // No window is open at first: the tray item is the application's face.
        g_application_hold(application);
        if (!self->options_.iconThemePath.empty()) {
            GtkIconTheme* theme = gtk_icon_theme_get_for_display(gdk_display_get_default());
            gtk_icon_theme_add_search_path(theme, self->options_.iconThemePath.c_str());
        }
        gtk_window_set_default_icon_name(self->options_.applicationId.c_str());
        try {
            if (self->hooks_.startup) {
                self->hooks_.startup();
            }
            // Set only after the hook returns, so when the hook throws, no later activation
            // reaches hooks_.activate.
            self->started_ = true;
        } catch (const std::exception& e) {
            std::fprintf(stderr, "corvane: %s\n", e.what());
            self->status_ = 1;
            g_application_quit(application);
        }
    }

    static void activate(GApplication*, gpointer data) {
        auto* self = static_cast<CorvaneApplication*>(data);
        // std::exchange clears the flag and returns its old value, so only the first activation
        // after run() begins is skipped.
        if (std::exchange(self->ownActivationPending_, false)) {
            return;
        }
        if (self->started_ && self->hooks_.activate) {
            self->hooks_.activate();
        }
    }

    static void shutdown(GApplication*, gpointer data) {
        auto* self = static_cast<CorvaneApplication*>(data);
        if (self->hooks_.shutdown) {
            self->hooks_.shutdown();
        }
    }
};

CorvaneApplication::CorvaneApplication(Options options, Hooks hooks)
    : options_(std::move(options)),
      hooks_(std::move(hooks)),
      application_(
          gtk_application_new(options_.applicationId.c_str(), G_APPLICATION_DEFAULT_FLAGS)) {
    g_signal_connect(application_, "startup", G_CALLBACK(Callbacks::startup), this);
    g_signal_connect(application_, "activate", G_CALLBACK(Callbacks::activate), this);
    g_signal_connect(application_, "shutdown", G_CALLBACK(Callbacks::shutdown), this);
}

CorvaneApplication::~CorvaneApplication() {
    // The handlers carry this as their data, so they are disconnected before the object is
    // released.
    g_signal_handlers_disconnect_by_data(application_, this);
    g_object_unref(application_);
}

int CorvaneApplication::run(const char* programName) {
    // The program's own options are main's; GApplication sees none, so a later start with
    // options still just activates the first.
    char* arguments[] = {const_cast<char*>(programName), nullptr};
    // The first instance activates itself before its loop runs, ahead of any later start.
    ownActivationPending_ = true;
    const int status = g_application_run(G_APPLICATION(application_), 1, arguments);
    // A nonzero status from GApplication wins; otherwise it is status_, which is 1 after a failed
    // startup hook.
    return status != 0 ? status : status_;
}

void CorvaneApplication::activate() {
    // Null when no window is open; then nothing happens.
    if (GtkWindow* window = gtk_application_get_active_window(application_)) {
        gtk_window_present(window);
    }
}

void CorvaneApplication::terminate() {
    g_application_quit(G_APPLICATION(application_));
}

}  // namespace corvane::gtk
