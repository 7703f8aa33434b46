#include "Corvane/ViewModels/GeneralSettingsViewModel.hpp"

#include <exception>

#include "Corvane/Core/Startup.hpp"
#include "Corvane/ViewModels/Texts.hpp"
#include "SharedModels/TransferSettings.hpp"

namespace corvane::viewmodels {

static_assert(GeneralSettingsViewModel::kMinimum == TransferSettings::allowedMin &&
              GeneralSettingsViewModel::kMaximum == TransferSettings::allowedMax);

GeneralSettingsViewModel::GeneralSettingsViewModel(Dependencies dependencies)
    : deps_(std::move(dependencies)) {}

std::string_view GeneralSettingsViewModel::limitCaption() const {
    return text::kLimitCaption;
}

bool GeneralSettingsViewModel::showActivity() const {
    return app::showsActivity(deps_.defaults);
}

std::string_view GeneralSettingsViewModel::showActivityCaption() const {
    return text::kShowActivityCaption;
}

std::string GeneralSettingsViewModel::version() const {
    return deps_.shortVersion.value_or(std::string(text::kUnknownVersion));
}

void GeneralSettingsViewModel::appear() {
    appeared_ = true;
    // The value read is the one in effect whether or not the rewrite takes: a failed rewrite
    // loses no choice of the user's, so there is nothing to report. An old report is stale.
    assign(TransferSettingsStore::load(deps_.container).maxConcurrentTransfers);
    limitError_.reset();
    changed.emit();
}

void GeneralSettingsViewModel::setMaxConcurrent(std::int64_t value) {
    if (assign(value)) {
        changed.emit();
    }
}

bool GeneralSettingsViewModel::assign(std::int64_t value) {
    const std::int64_t clamped = TransferSettings::clamp(value);
    if (clamped == maxConcurrent_) {
        return false;
    }
    maxConcurrent_ = clamped;
    if (!appeared_) {
        return true;
    }
    try {
        TransferSettingsStore::save(deps_.container, TransferSettings{clamped});
        limitError_.reset();
    } catch (const std::exception& error) {
        // Both programs apply what the file holds, so that is the limit to show.
        maxConcurrent_ = TransferSettingsStore::load(deps_.container).maxConcurrentTransfers;
        limitError_ = std::string(text::kLimitNotSaved) + " (" + error.what() + ")";
    }
    return true;
}

void GeneralSettingsViewModel::setShowActivity(bool on) {
    try {
        deps_.defaults.setBool(app::kShowActivityKey, on);
    } catch (const std::exception&) {
        // The default keeps its value; the announcement below turns the switch back to it.
        changed.emit();
        return;
    }
    changed.emit();
    if (deps_.showActivityChanged) {
        deps_.showActivityChanged();
    }
}

void GeneralSettingsViewModel::checkForUpdates() {
    if (deps_.checkForUpdates) {
        deps_.checkForUpdates(true);
    }
}

std::string GeneralSettingsViewModel::stepperLabel(std::int64_t limit) {
    return std::string(text::kStepperPrefix) + std::to_string(limit) +
           std::string(limit == 1 ? text::kStepperFileSingular : text::kStepperFilePlural);
}

}  // namespace corvane::viewmodels
