// The application's view of what the extension is doing: for every account whose metadata
// database exists, its recent transfer rows, its cache figures and its stored last error. From
// them it derives the activity indicator, the status line with an overall percentage and
// whether finished rows can be cleared. The menu bar label and panel read it and listen to
// `changed`.
//
// It refreshes once when built, every 5 s, at once or at most 0.5 s after each transfers-changed
// notification, when the panel asks, after "Clear", and 2 s after "Free Up Space Now". Elapsed
// times (the throttle) are measured on the monotonic clock, so a wall clock set back cannot hold
// refreshes off; the wall clock is used only against the stored row times.
//
// Read failures are dropped silently: an account without a readable database is left out, a
// failed transfer query lists it without rows, a failed stat counts as absent.
//
// An upload whose every byte went out is not uploaded until the server answers: such a row
// neither moves nor is done, so the status says the files wait for the server instead of
// showing a full percentage for as long as a hanging server keeps silent.
//
// Given the secret store, it also reads each account's secret, which the account's extension
// cannot start without: an account first seen, every account when asked (the panel shown), and
// an account whose secret could not be read at every refresh, so that one typed again shows
// within a refresh.
//
// Thread safety: main thread only. Build it with create(); every callback holds it weakly.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Corvane/Core/AccountsInEffect.hpp"
#include "Corvane/Core/MainQueue.hpp"
#include "Corvane/Core/NotificationSource.hpp"
#include "Corvane/Core/Signal.hpp"
#include "MetadataStore/MetadataStore.hpp"
#include "MetadataStore/TransferRecord.hpp"
#include "Platform/Clock.hpp"
#include "Platform/Logger.hpp"
#include "Platform/SecretBackend.hpp"
#include "Platform/Uuid.hpp"

namespace corvane::app {

class TransfersModel : public std::enable_shared_from_this<TransfersModel> {
  public:
    struct AccountActivity {
        platform::Uuid id;
        std::string displayName;
        std::vector<TransferRecord> transfers;
        std::int64_t cacheBytes = 0;
        std::int64_t cacheCapBytes = 0;
        std::optional<std::string> lastError;
        // Why the account's secret cannot be read; none when it can, or when not checked.
        std::optional<std::string> secretProblem = std::nullopt;

        bool operator==(const AccountActivity&) const = default;
    };

    enum class Indicator { idle, up, down, both, attention };

    struct Dependencies {
        std::filesystem::path container;
        const platform::Clock& clock;
        MainQueue& queue;
        NotificationSource& notifications;
        // Starts a forced cache sweep and returns at once; empty while there is no sweeper.
        std::function<void()> startForcedSweep;
        // The registered domains, shown while the accounts file cannot be read; may be empty.
        RegisteredDomains registeredDomains = {};
        // Where the accounts' secrets are read; none: not checked.
        platform::SecretBackend* secrets = nullptr;
    };

    // Subscribes to the notification, starts the 5 s timer and refreshes once.
    static std::shared_ptr<TransfersModel> create(Dependencies dependencies);
    // Cancels the subscription and the timer; pending one-shot work finds the model gone.
    ~TransfersModel();
    TransfersModel(const TransfersModel&) = delete;
    TransfersModel& operator=(const TransfersModel&) = delete;

    // In the order of the accounts file (or of the registered domains while the file cannot be
    // read); accounts without a database are left out.
    const std::vector<AccountActivity>& activity() const { return activity_; }
    Indicator indicator() const;
    std::string statusText() const;
    // Fraction of the bytes of all active transfers with a known size; none without such.
    std::optional<double> progress() const;
    bool hasFinishedTransfers() const;
    // Active uploads whose bytes all went out and whose answer has not come.
    std::int64_t awaitingAnswerCount() const;
    // Whether an active row still moves bytes (one that awaits its answer does not).
    bool hasMovingTransfer() const;

    void refresh();
    // Reads every account's secret again at the next refresh.
    void checkSecretsAgain() { secretChecks_.clear(); }
    void clearFinished();
    void freeUpSpaceNow();

    // Emitted after every refresh (also when nothing changed) and when a finished transfer's
    // 3 s arrow hold ends.
    Signal changed;

    // The base status text of an indicator ("Up to Date", "Uploading…" ...).
    static std::string baseStatusText(Indicator indicator);
    // Whether `row` is an upload that sent every byte and waits for the server's answer.
    static bool awaitsAnswer(const TransferRecord& row);
    // "Waiting for the server (N files)", with "file" for one.
    static std::string waitingForServerText(std::int64_t files);
    // A stat as a signed 64-bit decimal: optional "+" or "-", then digits, nothing else.
    static std::optional<std::int64_t> parseStatInteger(const std::string& text);

    // Timing, fixed.
    static constexpr std::chrono::milliseconds kThrottle{500};
    static constexpr std::chrono::seconds kTimerInterval{5};
    static constexpr double kHoldSeconds = 3.0;
    static constexpr std::chrono::milliseconds kHoldMargin{50};
    static constexpr std::chrono::seconds kRefreshAfterFreeUp{2};

  private:
    explicit TransfersModel(Dependencies dependencies);
    void start();
    void refreshThrottled();
    std::shared_ptr<MetadataStore> openStore(const platform::Uuid& id);
    std::optional<std::string> secretProblem(const platform::Uuid& id);
    void scheduleHoldExpiry();
    void logStateChange();

    // Constant after construction.
    Dependencies deps_;
    const platform::Logger log_;

    // Main thread.
    std::vector<AccountActivity> activity_;
    std::map<platform::Uuid, std::shared_ptr<MetadataStore>> stores_;
    std::unique_ptr<NotificationSubscription> subscription_;
    std::optional<MainQueue::WorkId> timer_;
    std::optional<std::chrono::steady_clock::time_point> lastRefresh_;  // none: never
    std::optional<MainQueue::WorkId> trailingRefresh_;
    std::optional<std::string> lastLoggedStatus_;
    std::optional<MainQueue::WorkId> holdExpiry_;
    // The last reading of each account's secret: why it cannot be read, none when it can.
    std::map<platform::Uuid, std::optional<std::string>> secretChecks_;
};

}  // namespace corvane::app
