/*
 * Runs the start-up steps in a fixed order, each optional callback skipped when empty, and picks
 * the menu bar icon's image, opacity and screen-reader label from the transfers' indicator.
 */
#include "Corvane/Core/Startup.hpp"

namespace corvane::app {

bool runStartupSequence(const StartupSteps& steps) {
    // An empty offerToRelocate skips the offer. A true answer stops before any domain work.
    if (steps.offerToRelocate && steps.offerToRelocate()) {
        return false;
    }
    steps.domains.importPendingAccount();
    // Consuming the marker means a forced remount runs once, and the next start reconciles as
    // usual.
    if (steps.domains.consumeForceRemountMarker()) {
        steps.domains.remountAll();
    } else {
        steps.domains.applyDomains();
    }
    if (steps.startCacheSweeper) {
        steps.startCacheSweeper();
    }
    if (steps.startUpdateChecker) {
        steps.startUpdateChecker();
    }
    return true;
}

bool showsActivity(const UserDefaults& defaults) {
    return defaults.boolValue(kShowActivityKey).value_or(true);
}

// The image falls back to the plain icon whenever activity is hidden. Opacity still follows the
// indicator: idle with activity hidden gives "MenuBarIcon" at 0.75, and attention with activity
// hidden gives "MenuBarIcon" at 1.0.
MenuBarIcon menuBarIcon(TransfersModel::Indicator indicator, bool showActivity,
                        std::string_view statusText) {
    using Indicator = TransfersModel::Indicator;
    std::string image = "MenuBarIcon";
    if (showActivity) {
        switch (indicator) {
            case Indicator::idle:
                break;
            case Indicator::up:
                image = "MenuBarIconUp";
                break;
            case Indicator::down:
                image = "MenuBarIconDown";
                break;
            case Indicator::both:
                image = "MenuBarIconBoth";
                break;
            case Indicator::attention:
                image = "MenuBarIconAttention";
                break;
        }
    }
    return MenuBarIcon{std::move(image), indicator == Indicator::idle ? 0.75 : 1.0,
                       "Corvane: " + std::string(statusText)};
}

}  // namespace corvane::app
