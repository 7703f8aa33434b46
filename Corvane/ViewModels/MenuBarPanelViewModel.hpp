// The panel under the tray icon: a status header, the domain manager's status line, one block per
// account with its cache figures, last error, cache bar and recent transfers, and the footer's
// commands. It keeps no state of its own: every getter reads the transfers model and the domain
// manager as they are now, and `changed` repeats their announcements so that the view reads
// again.
//
// Thread safety: main thread only. The model must not outlive the transfers model and the
// domain manager it was given.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Corvane/Core/AppShell.hpp"
#include "Corvane/Core/DomainManager.hpp"
#include "Corvane/Core/DomainWatch.hpp"
#include "Corvane/Core/Signal.hpp"
#include "Corvane/Core/TransfersModel.hpp"
#include "MetadataStore/TransferRecord.hpp"

namespace corvane::viewmodels {

class MenuBarPanelViewModel {
  public:
    // The colour a symbol, text or bar is drawn in; the view maps each to its own styling.
    enum class Tint { accent, green, red, orange, secondary, tertiary };

    struct Bar {
        double value = 0;
        double total = 1;
        bool operator==(const Bar&) const = default;
    };

    struct CacheBar {
        double value = 0;  // out of 1
        Tint tint = Tint::accent;
        bool operator==(const CacheBar&) const = default;
    };

    struct TransferRow {
        std::string id;
        std::string filename;
        std::string symbol;
        Tint tint = Tint::accent;
        // While the transfer moves bytes: its bytes so far out of its size. An upload whose bytes
        // all went out and whose answer has not come has none: it waits, and says so.
        std::optional<Bar> progress;
        // When it has ended with an error text (a finished row may carry one too).
        std::optional<std::string> errorText;
        // While the transfer runs: the whole percent done, "" while the size is unknown.
        std::optional<std::string> percentText;
        // A file that waits for its upload, or for the server's answer: says so, in the
        // secondary colour (below it the last try's failure, when it failed).
        std::optional<std::string> noteText = {};
        bool operator==(const TransferRow&) const = default;
    };

    struct AccountBlock {
        std::string id;
        std::string displayName;
        std::string cacheText;
        std::optional<std::string> lastError;
        std::optional<CacheBar> cacheBar;
        bool showNoRecentActivity = false;
        std::vector<TransferRow> rows;
        // Why the account's secret cannot be read, and what to do; shown like the last error.
        std::optional<std::string> secretProblem = std::nullopt;
        bool operator==(const AccountBlock&) const = default;
    };

    struct Dependencies {
        app::TransfersModel& transfers;
        app::DomainManager& domains;
        // Brings the application to the front (gear, About) and ends it (Quit).
        app::AppShell& shell;
        // Opens the settings window; may be empty.
        std::function<void()> openSettings;
        // The running version, shown in the About window; none when the bundle has none.
        std::optional<std::string> version = {};
        // Whether an account form holds unsaved input, and where Quit then asks first; either
        // empty: Quit never asks.
        std::function<bool()> hasUnsavedInput = {};
        app::AlertPresenter* alerts = nullptr;
        // What the daemon answers of mounts and waiting files; none: not shown.
        app::DomainWatch* watch = nullptr;
    };

    static constexpr std::string_view kGearSymbol = "gearshape";
    static constexpr std::string_view kLastErrorSymbol = "exclamationmark.triangle.fill";
    static constexpr Tint kLastErrorTint = Tint::orange;

    explicit MenuBarPanelViewModel(Dependencies dependencies);
    ~MenuBarPanelViewModel();
    MenuBarPanelViewModel(const MenuBarPanelViewModel&) = delete;
    MenuBarPanelViewModel& operator=(const MenuBarPanelViewModel&) = delete;

    // "Corvane: " and the status line.
    std::string headerText() const;
    std::string headerSymbol() const;
    std::optional<std::string> statusMessage() const;
    bool showNoAccounts() const;
    std::string_view noAccountsText() const;
    std::vector<AccountBlock> blocks() const;
    // While finished transfers or a refused import's message can be cleared.
    bool clearVisible() const;

    // The panel came up: read the transfers and the accounts' secrets again at once.
    void panelShown();
    void openSettings();
    void freeUpSpaceNow();
    // Clears the finished transfers and a refused import's message.
    void clearFinished();
    // Brings the application forward, then asks the view for the About window.
    void about();
    // Ends the application; asks first while an account form holds unsaved input.
    void quit();

    // Emitted whenever the transfers model or the domain manager announces a change.
    app::Signal changed;
    // The About window's version line; empty without a version.
    std::string aboutVersion() const;
    // Emitted by about(): the view shows its About window with the credits.
    app::Signal aboutRequested;

    // The symbol of the header for an indicator.
    static std::string_view symbolFor(app::TransfersModel::Indicator indicator);
    // A byte count in binary units, the ones the caps are set in (1 KB = 1,024 bytes): "0 bytes",
    // "1 byte", "1023 bytes", "1 KB", "1.5 MB", "2 GB". Negative counts keep their sign.
    static std::string formatByteCount(std::int64_t bytes);
    // The whole percent of `done` out of `total`, cut toward zero and not capped; "" when the
    // total is below 1.
    static std::string percentText(std::int64_t done, std::int64_t total);
    // The cache bar of an account; none for a cap below 1 or a cache under 1 % of it.
    static std::optional<CacheBar> cacheBar(std::int64_t bytes, std::int64_t cap);
    static TransferRow transferRow(const TransferRecord& record);
    // The rows of the files that wait for their upload, beside the account's transfer rows:
    // one per named file that no running upload shows, and one for the files not named. A named
    // file's finished row is its earlier try: the file shows once, as waiting, with that try's
    // failure when it failed (blocks() leaves such finished rows out).
    static std::vector<TransferRow> waitingRows(const host::PendingChanges& waiting,
                                                const std::vector<TransferRecord>& transfers);
    static constexpr std::string_view kWaitingSymbol = "clock";

  private:
    Dependencies deps_;
    app::Signal::Token transfersToken_;
    app::Signal::Token domainsToken_;
    app::Signal::Token watchToken_ = 0;
};

}  // namespace corvane::viewmodels
