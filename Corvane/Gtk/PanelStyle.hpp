// The look shared by the panel and the settings window: the colour of each tint of the view
// models as a CSS class, the text sizes, and the spacing of the panel. The built-in theme
// colours only a few widgets, so the classes carry their own rules.
//
// Thread safety: main thread only (GTK).
#pragma once

#include <gtk/gtk.h>

#include "Corvane/ViewModels/MenuBarPanelViewModel.hpp"

namespace corvane::gtk {

namespace panel_style {
// The panel: its width includes the inset.
inline constexpr int kPanelWidth = 320;
inline constexpr int kPanelInset = 12;
inline constexpr int kPanelSpacing = 10;
inline constexpr int kBlockSpacing = 6;
inline constexpr int kErrorRowSpacing = 4;
inline constexpr int kRowSpacing = 6;
inline constexpr int kRowInnerSpacing = 2;
// The accounts' part of the panel scrolls beyond this height.
inline constexpr int kMaxAccountsHeight = 480;
// The General settings page.
inline constexpr int kSettingsWidth = 460;
inline constexpr int kSettingsInset = 20;
inline constexpr int kSectionSpacing = 8;

// Text sizes, as CSS classes.
inline constexpr const char* kHeadline = "heading";
inline constexpr const char* kCaption = "caption";
inline constexpr const char* kCaption2 = "corvane-caption2";
}  // namespace panel_style

// Adds the rules behind the classes below to the default display; once per process.
void installPanelStyle();

// The CSS class that draws a label, an image or a progress bar in the tint.
const char* cssClassForTint(viewmodels::MenuBarPanelViewModel::Tint tint);

}  // namespace corvane::gtk
