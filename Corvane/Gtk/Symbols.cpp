/*
 * Maps view-model symbol names to freedesktop icon names with a fixed table searched in order,
 * falling back to "image-missing" for names absent from it.
 */
#include "Corvane/Gtk/Symbols.hpp"

#include <array>
#include <utility>

namespace corvane::gtk {

namespace {

// Several symbols may share an icon, as both warning triangles do; the lookup returns the first
// match, so a repeated symbol would use its first entry.
constexpr std::array<std::pair<std::string_view, std::string_view>, 15> kSymbols{{
    {"externaldrive.badge.icloud", "drive-harddisk-symbolic"},
    {"arrow.up.circle", "go-up-symbolic"},
    {"arrow.down.circle", "go-down-symbolic"},
    {"arrow.up.arrow.down.circle", "view-refresh-symbolic"},
    {"exclamationmark.triangle", "dialog-warning-symbolic"},
    {"exclamationmark.triangle.fill", "dialog-warning-symbolic"},
    {"exclamationmark.circle.fill", "dialog-error-symbolic"},
    {"checkmark.circle.fill", "emblem-ok-symbolic"},
    {"clock", "document-open-recent-symbolic"},
    {"xmark.circle.fill", "window-close-symbolic"},
    {"gearshape", "emblem-system-symbolic"},
    {"plus", "list-add-symbolic"},
    {"minus", "list-remove-symbolic"},
    {"info.circle", "dialog-information-symbolic"},
    {"power", "system-shutdown-symbolic"},
}};

}  // namespace

// A linear scan: "clock" gives "document-open-recent-symbolic", "clock.fill" gives
// "image-missing". The returned views point into static storage and stay valid.
std::string_view iconNameForSymbol(std::string_view symbol) {
    for (const auto& [name, icon] : kSymbols) {
        if (name == symbol) {
            return icon;
        }
    }
    return "image-missing";
}

}  // namespace corvane::gtk
