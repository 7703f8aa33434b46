// The views name their symbols and colour roles in the view models' words; this table turns
// them into freedesktop icon names and the CSS classes the GTK widgets carry.
#pragma once

#include <string_view>

namespace corvane::gtk {

// The themed icon for a symbol name of the view models; "image-missing" for a name not in the
// table, so that a forgotten entry shows instead of failing.
std::string_view iconNameForSymbol(std::string_view symbol);

}  // namespace corvane::gtk
