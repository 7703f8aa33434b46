/*
 * Keeps the single transfer setting as a one-key JSON object, clamped both when read and when
 * written.
 */
#include "SharedModels/TransferSettings.hpp"

#include <nlohmann/json.hpp>

#include "Platform/FileIO.hpp"
#include "SharedModels/detail/JsonChecks.hpp"

namespace corvane::TransferSettingsStore {

std::filesystem::path url(const std::filesystem::path& container) {
    const platform::ContainerLayout layout(container);
    // Both load and save go through here, so each of them creates the Corvane folder first.
    layout.createCorvaneFolder();
    return layout.settingsFile();
}

TransferSettings load(const std::filesystem::path& container) noexcept {
    TransferSettings settings;
    try {
        const nlohmann::json document =
            nlohmann::json::parse(platform::readWholeFile(url(container)), nullptr, false);
        if (!document.is_object()) {
            return settings;
        }
        const auto it = document.find("maxConcurrentTransfers");
        if (it == document.end()) {
            return settings;
        }
        // 12 becomes 8 and 0 becomes 1; 2.5 or "5" gives no value and leaves the default 4.
        if (const auto value = detail::strictInt64(*it)) {
            settings.maxConcurrentTransfers = TransferSettings::clamp(*value);
        }
    } catch (const std::exception&) {
        // any failure reads as the default
    }
    return settings;
}

void save(const std::filesystem::path& container, const TransferSettings& settings) {
    nlohmann::ordered_json document = nlohmann::ordered_json::object();
    // This clamps again, so a setting of 20 is written as 8.
    document["maxConcurrentTransfers"] = TransferSettings::clamp(settings.maxConcurrentTransfers);
    platform::writeFileAtomically(url(container), document.dump());
}

}  // namespace corvane::TransferSettingsStore
