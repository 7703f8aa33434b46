#include "Corvane/Gtk/PanelStyle.hpp"

namespace corvane::gtk {

namespace {

using Tint = viewmodels::MenuBarPanelViewModel::Tint;

// Text sizes are relative to the desktop's font, never fixed: a larger font enlarges every text
// (the built-in theme's own caption, heading and title classes are fixed in points, so they are
// set here again).
constexpr const char* kStyleSheet = R"css(
.corvane-accent { color: #3584e4; }
.corvane-green { color: #26a269; }
.corvane-red { color: #c01c28; }
.corvane-orange { color: #e66100; }
.corvane-secondary { opacity: 0.7; }
.corvane-tertiary { opacity: 0.5; }
.corvane-caption2 { font-size: 0.75em; }
.corvane-medium { font-weight: 500; }
.corvane-footer button { padding-left: 5px; padding-right: 5px; min-width: 0; font-size: 0.9em; }
.caption { font-size: 0.82em; }
.heading { font-size: 1em; }
.title-2 { font-size: 1.36em; }
progressbar.corvane-accent > trough > progress { background-color: #3584e4; border-color: #3584e4; }
progressbar.corvane-orange > trough > progress { background-color: #e66100; border-color: #e66100; }
)css";

}  // namespace

void installPanelStyle() {
    static bool installed = false;
    GdkDisplay* display = gdk_display_get_default();
    if (installed || display == nullptr) {
        return;
    }
    GtkCssProvider* provider = gtk_css_provider_new();
    gtk_css_provider_load_from_data(provider, kStyleSheet, -1);
    gtk_style_context_add_provider_for_display(display, GTK_STYLE_PROVIDER(provider),
                                               GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(provider);
    installed = true;
}

const char* cssClassForTint(Tint tint) {
    switch (tint) {
        case Tint::accent:
            return "corvane-accent";
        case Tint::green:
            return "corvane-green";
        case Tint::red:
            return "corvane-red";
        case Tint::orange:
            return "corvane-orange";
        case Tint::secondary:
            return "corvane-secondary";
        case Tint::tertiary:
            return "corvane-tertiary";
    }
    return "corvane-secondary";
}

}  // namespace corvane::gtk
