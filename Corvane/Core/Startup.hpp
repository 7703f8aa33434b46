// The application's start-up sequence and the menu bar icon's rules, as plain functions the
// windowing side and the headless program bind.
//
// The sequence, each step returning before the next: the relocation offer (which ends the
// sequence when the copy had to be relocated), the import of a pending account file, then either
// the forced remount (when the marker was there) or the ordinary reconciliation of the domains,
// the cache sweeper's start and the update checker's start.
//
// Thread safety: main thread only.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "Corvane/Core/DomainManager.hpp"
#include "Corvane/Core/TransfersModel.hpp"
#include "Corvane/Core/UserDefaults.hpp"

namespace corvane::app {

struct StartupSteps {
    // True when the application runs from a copy it must leave; it then ends by itself.
    std::function<bool()> offerToRelocate;
    DomainManager& domains;
    std::function<void()> startCacheSweeper;
    std::function<void()> startUpdateChecker;
};

// Runs the sequence once. False when the relocation offer ended it early.
bool runStartupSequence(const StartupSteps& steps);

// The user default that shows transfer activity in the menu bar icon; true when absent.
inline constexpr std::string_view kShowActivityKey = "showActivityInMenuBar";
bool showsActivity(const UserDefaults& defaults);

struct MenuBarIcon {
    std::string imageName;
    double opacity = 1.0;
    std::string accessibilityLabel;
    bool operator==(const MenuBarIcon&) const = default;
};

// The icon for the transfers' indicator: the activity image only while activity is shown, a
// dimmed icon while idle either way, and "Corvane: " with the status line for screen readers.
MenuBarIcon menuBarIcon(TransfersModel::Indicator indicator, bool showActivity,
                        std::string_view statusText);

}  // namespace corvane::app
