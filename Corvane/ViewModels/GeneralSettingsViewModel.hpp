// The General tab of the settings: the concurrent-transfer limit of the shared settings file,
// the user default that shows activity in the tray icon, the running version and the
// interactive update check.
//
// The limit starts at 4 and is read from the file each time the tab comes up. A change after
// the tab first came up is written at once; reading 12 from the file counts as a change to 8,
// so the clamped value is written back. A write that fails leaves the limit shown as the file
// holds it (what both programs apply) and says so in limitError(), rather than showing a limit
// in effect nowhere.
//
// Thread safety: main thread only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "Corvane/Core/Signal.hpp"
#include "Corvane/Core/UserDefaults.hpp"

namespace corvane::viewmodels {

class GeneralSettingsViewModel {
  public:
    struct Dependencies {
        // The shared container that holds the settings file.
        std::filesystem::path container;
        app::UserDefaults& defaults;
        // The running version; none shows "?".
        std::optional<std::string> shortVersion;
        // Starts an update check; `interactive` also reports "up to date" and failures. May be
        // empty.
        std::function<void(bool interactive)> checkForUpdates;
        // Told after the activity default was written, so that the tray icon follows. May be
        // empty.
        std::function<void()> showActivityChanged;
    };

    static constexpr std::int64_t kMinimum = 1;
    static constexpr std::int64_t kMaximum = 8;

    explicit GeneralSettingsViewModel(Dependencies dependencies);

    std::int64_t maxConcurrent() const { return maxConcurrent_; }
    // "Transfer up to 4 files at a time"; the singular for 1.
    std::string stepperLabel() const { return stepperLabel(maxConcurrent_); }
    bool canDecrement() const { return maxConcurrent_ > kMinimum; }
    bool canIncrement() const { return maxConcurrent_ < kMaximum; }
    std::string_view limitCaption() const;
    // Why the last change of the limit did not take; none after a successful write.
    const std::optional<std::string>& limitError() const { return limitError_; }

    // True unless the user turned it off.
    bool showActivity() const;
    std::string_view showActivityCaption() const;

    // The running version, or "?".
    std::string version() const;

    // The tab came up: reads the limit from the file (and writes it back when that changed it).
    // Clears limitError().
    void appear();
    // Clamps to 1...8. Once the tab has come up, a new value is written.
    void setMaxConcurrent(std::int64_t value);
    // Writes the default at once; a failed write leaves it, and the switch, as it was.
    void setShowActivity(bool on);
    void checkForUpdates();

    // Emitted after every change of what the getters return, and after appear().
    app::Signal changed;

    static std::string stepperLabel(std::int64_t limit);

  private:
    // Sets the limit; writes it when the tab has come up. False when it was already the value.
    bool assign(std::int64_t value);

    Dependencies deps_;
    std::int64_t maxConcurrent_ = 4;
    bool appeared_ = false;
    std::optional<std::string> limitError_;
};

}  // namespace corvane::viewmodels
