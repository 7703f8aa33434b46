/*
 * Builds a per-account snapshot of transfer rows, cache figures, last error and secret status from
 * each account's metadata database. That snapshot is replaced on each refresh. Refreshes come from
 * a repeating timer, throttled transfers-changed notifications and user actions. Each refresh
 * emits `changed`, reschedules the end of the arrow hold and logs the status when it changed.
 * indicator(), statusText() and progress() only read the latest snapshot. Every queued or notified
 * callback holds the model weakly, which is why create() must build it in a shared_ptr before
 * start().
 */
#include "Corvane/Core/TransfersModel.hpp"

#include <algorithm>
#include <cmath>

#include "S3Client/S3Results.hpp"
#include "SharedModels/AccountStore.hpp"
#include "SharedModels/CorvaneConstants.hpp"
#include "SharedModels/KeychainStore.hpp"

namespace corvane::app {

namespace {

// Passed unchanged to recentTransfers on every refresh.
constexpr std::size_t kRowLimit = 10;
constexpr double kStaleAfter = 120;
constexpr double kShowDoneFor = 600;
constexpr double kShowFailedFor = 3600;

// Negative when `earlier` is after `later`. For example, 2,500,000 µs apart gives 2.5.
double secondsBetween(platform::Date earlier, platform::Date later) {
    return static_cast<double>(later.microsecondsSince1970() - earlier.microsecondsSince1970()) /
           1e6;
}

// up, down or both for a non-empty set of rows by their directions.
TransfersModel::Indicator direction(bool anyUpload, bool anyDownload) {
    if (anyUpload && anyDownload) {
        return TransfersModel::Indicator::both;
    }
    // With neither flag set this would say down, so callers pass at least one true.
    return anyUpload ? TransfersModel::Indicator::up : TransfersModel::Indicator::down;
}

// A throwing stat reads as absent, so callers fall back to 0 or to the account's own cap.
std::optional<std::string> readStat(MetadataStore& store, std::string_view key) {
    try {
        return store.stat(key);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace

// start() needs weak_from_this(), which is empty until a shared_ptr owns the object, so it cannot
// run in the constructor.
std::shared_ptr<TransfersModel> TransfersModel::create(Dependencies dependencies) {
    std::shared_ptr<TransfersModel> model(new TransfersModel(std::move(dependencies)));
    model->start();
    return model;
}

TransfersModel::TransfersModel(Dependencies dependencies)
    : deps_(std::move(dependencies)), log_(std::string(CorvaneConstants::subsystem), "MenuBar") {}

TransfersModel::~TransfersModel() {
    // The subscription goes first so no notification arrives mid-teardown. Posted one-shot work is
    // not cancelled; its weak lock fails.
    subscription_.reset();
    if (timer_) {
        deps_.queue.cancel(*timer_);
    }
}

void TransfersModel::start() {
    std::weak_ptr<TransfersModel> weak = weak_from_this();
    subscription_ =
        deps_.notifications.observe(CorvaneConstants::transfersChangedNotification, [weak] {
            if (auto self = weak.lock()) {
                self->refreshThrottled();
            }
        });
    timer_ = deps_.queue.scheduleRepeating(kTimerInterval, std::chrono::seconds(0), [weak] {
        if (auto self = weak.lock()) {
            self->refresh();
        }
    });
    // The first snapshot exists before create() returns.
    refresh();
}

std::shared_ptr<MetadataStore> TransfersModel::openStore(const platform::Uuid& id) {
    // Opened stores are cached per account. A missing or failing database is not cached, so it is
    // tried again on every refresh.
    if (const auto found = stores_.find(id); found != stores_.end()) {
        return found->second;
    }
    const auto path = MetadataStore::databasePath(deps_.container, id);
    std::error_code ec;
    // Opening would create the file; an account whose extension has not yet made its database
    // stays unlisted until it has.
    if (!std::filesystem::is_regular_file(path, ec)) {
        return nullptr;
    }
    try {
        auto store = std::make_shared<MetadataStore>(path, deps_.clock);
        stores_.emplace(id, store);
        return store;
    } catch (const std::exception&) {
        return nullptr;
    }
}

std::optional<std::string> TransfersModel::secretProblem(const platform::Uuid& id) {
    if (deps_.secrets == nullptr) {
        return std::nullopt;
    }
    const auto checked = secretChecks_.find(id);
    // Only a readable result is cached as final. A failure, or an account not seen yet, is read
    // again.
    if (checked != secretChecks_.end() && !checked->second) {
        return std::nullopt;  // readable when last read; read again when the panel is shown
    }
    std::optional<std::string> problem;
    try {
        KeychainStore::secret(*deps_.secrets, deps_.container, id);
    } catch (const std::exception& e) {
        problem = e.what();
    }
    // Logged when it cannot be read, and when that changes; a readable one is the usual case.
    const auto before = checked != secretChecks_.end() ? checked->second : std::nullopt;
    // For example, a first failing read logs, the same failure next time stays quiet, and a later
    // success logs "readable". A first readable read logs nothing.
    if (problem != before) {
        log_.info("secret of %{public}s: %{public}s", id.string(),
                  problem ? *problem : std::string("readable"));
    }
    secretChecks_[id] = problem;
    return problem;
}

void TransfersModel::refresh() {
    // Stamped before the work, on the monotonic clock, for refreshThrottled's measure.
    lastRefresh_ = deps_.clock.monotonicNow();
    const auto accounts = accountsInEffect(deps_.container, deps_.registeredDomains).accounts;
    std::vector<AccountActivity> next;
    for (const auto& account : accounts) {
        const auto store = openStore(account.id);
        if (!store) {
            continue;
        }
        AccountActivity entry;
        entry.id = account.id;
        entry.displayName = account.displayName;
        try {
            entry.transfers = store->recentTransfers(kRowLimit, kStaleAfter, kShowDoneFor,
                                                     kShowFailedFor, deps_.clock.wallNow());
        } catch (const std::exception&) {
            // A failed query still lists the account, with no rows.
            entry.transfers.clear();
        }
        const auto bytes = readStat(*store, "cacheBytes");
        // Absent or unparsable gives 0.
        entry.cacheBytes = bytes ? parseStatInteger(*bytes).value_or(0) : 0;
        const auto cap = readStat(*store, "cacheCapBytes");
        const auto parsedCap = cap ? parseStatInteger(*cap) : std::nullopt;
        // The account's own cap, saturated: a cap too large for 64 bits must not wrap.
        entry.cacheCapBytes = parsedCap ? *parsedCap : account.effectiveCacheCapBytes();
        auto lastError = readStat(*store, "lastError");
        // An empty stored error counts as no error.
        if (lastError && !lastError->empty()) {
            entry.lastError = std::move(lastError);
        }
        entry.secretProblem = secretProblem(account.id);
        next.push_back(std::move(entry));
    }
    // The order matters: listeners see the new rows, the hold timer is set from those same rows,
    // then the status line is logged.
    activity_ = std::move(next);
    changed.emit();
    scheduleHoldExpiry();
    logStateChange();
}

void TransfersModel::refreshThrottled() {
    const auto now = deps_.clock.monotonicNow();
    // For example, a refresh at t=0 and a notification at 0.2 s post one refresh for 0.5 s. A
    // further notification at 0.4 s is dropped because one is pending. A notification at 0.7 s
    // refreshes at once.
    if (!lastRefresh_ || now - *lastRefresh_ >= kThrottle) {
        refresh();
        return;
    }
    if (trailingRefresh_) {
        return;
    }
    // Positive here, since less than kThrottle has passed.
    const auto wait = kThrottle - (now - *lastRefresh_);
    std::weak_ptr<TransfersModel> weak = weak_from_this();
    // Not cancelled by refreshes in between: it still runs at its time.
    trailingRefresh_ = deps_.queue.postAfter(wait, [weak] {
        if (auto self = weak.lock()) {
            self->trailingRefresh_.reset();
            self->refresh();
        }
    });
}

void TransfersModel::scheduleHoldExpiry() {
    // Only the newest done row matters, so any earlier timer is replaced.
    if (holdExpiry_) {
        deps_.queue.cancel(*holdExpiry_);
        holdExpiry_.reset();
    }
    std::optional<platform::Date> newest;
    for (const auto& account : activity_) {
        for (const auto& row : account.transfers) {
            if (row.state == TransferRecord::State::done && (!newest || row.updatedAt > *newest)) {
                newest = row.updatedAt;
            }
        }
    }
    if (!newest) {
        return;
    }
    // For example, a done row 1.2 s old leaves 1.8 s, so the timer fires after 1.85 s. A
    // future-dated row leaves more than 3 s.
    const double remaining = kHoldSeconds - secondsBetween(*newest, deps_.clock.wallNow());
    if (remaining <= 0) {
        return;
    }
    // The 50 ms margin ensures indicator() sees the age at or past 3 s when the timer fires.
    const auto delay =
        std::chrono::duration_cast<MainQueue::Duration>(std::chrono::duration<double>(remaining)) +
        kHoldMargin;
    std::weak_ptr<TransfersModel> weak = weak_from_this();
    holdExpiry_ = deps_.queue.postAfter(delay, [weak] {
        if (auto self = weak.lock()) {
            self->holdExpiry_.reset();
            // Only `changed` is emitted; the snapshot is not reread, since indicator() ages rows
            // against the wall clock itself.
            self->changed.emit();
        }
    });
}

void TransfersModel::logStateChange() {
    // The line combines the status text with each active row's name and bytes. It is logged only
    // when it differs from the last line logged.
    std::string line = statusText() + " [";
    bool first = true;
    for (const auto& account : activity_) {
        for (const auto& row : account.transfers) {
            if (row.state != TransferRecord::State::active) {
                continue;
            }
            if (!first) {
                line += ", ";
            }
            first = false;
            line += row.filename + " " + std::to_string(row.bytesDone) + "/" +
                    std::to_string(row.bytesTotal);
        }
    }
    line += "]";
    if (line == lastLoggedStatus_) {
        return;
    }
    lastLoggedStatus_ = line;
    log_.info("indicator -> %{private}s", line);
}

TransfersModel::Indicator TransfersModel::indicator() const {
    bool activeUp = false, activeDown = false, failed = false, lastError = false;
    bool recentUp = false, recentDown = false;
    const auto now = deps_.clock.wallNow();
    for (const auto& account : activity_) {
        // A stored error or an unreadable secret on any account raises attention even without a
        // failed row.
        lastError = lastError || account.lastError.has_value() || account.secretProblem.has_value();
        for (const auto& row : account.transfers) {
            const bool up = row.direction == TransferRecord::Direction::upload;
            switch (row.state) {
                case TransferRecord::State::active:
                    (up ? activeUp : activeDown) = true;
                    break;
                case TransferRecord::State::failed:
                    failed = true;
                    break;
                case TransferRecord::State::done:
                    // A row dated in the future counts as recent.
                    if (secondsBetween(row.updatedAt, now) < kHoldSeconds) {
                        (up ? recentUp : recentDown) = true;
                    }
                    break;
            }
        }
    }
    // Priority is active rows first, then attention, then done rows inside the hold, then idle.
    if (activeUp || activeDown) {
        return direction(activeUp, activeDown);
    }
    if (failed || lastError) {
        return Indicator::attention;
    }
    if (recentUp || recentDown) {
        return direction(recentUp, recentDown);
    }
    return Indicator::idle;
}

std::string TransfersModel::baseStatusText(Indicator indicator) {
    switch (indicator) {
        case Indicator::idle:
            return "Up to Date";
        case Indicator::up:
            return "Uploading\u2026";
        case Indicator::down:
            return "Downloading\u2026";
        case Indicator::both:
            return "Syncing\u2026";
        case Indicator::attention:
            return "Attention Needed";
    }
    // Reached only for a value outside the enumerators.
    return "Up to Date";
}

bool TransfersModel::awaitsAnswer(const TransferRecord& row) {
    // An active upload with 0 of 0 bytes also counts as awaiting.
    return row.state == TransferRecord::State::active &&
           row.direction == TransferRecord::Direction::upload && row.bytesDone >= row.bytesTotal;
}

std::string TransfersModel::waitingForServerText(std::int64_t files) {
    return "Waiting for the server (" + std::to_string(files) + (files == 1 ? " file)" : " files)");
}

std::int64_t TransfersModel::awaitingAnswerCount() const {
    std::int64_t count = 0;
    for (const auto& account : activity_) {
        count += std::count_if(account.transfers.begin(), account.transfers.end(), awaitsAnswer);
    }
    return count;
}

bool TransfersModel::hasMovingTransfer() const {
    for (const auto& account : activity_) {
        for (const auto& row : account.transfers) {
            if (row.state == TransferRecord::State::active && !awaitsAnswer(row)) {
                return true;
            }
        }
    }
    return false;
}

std::string TransfersModel::statusText() const {
    const auto current = indicator();
    const bool active =
        current == Indicator::up || current == Indicator::down || current == Indicator::both;
    // Sent is not uploaded: with nothing moving, a full percentage would say the opposite.
    if (const auto awaiting = awaitingAnswerCount();
        active && awaiting > 0 && !hasMovingTransfer()) {
        return waitingForServerText(awaiting);
    }
    auto text = baseStatusText(current);
    if (const auto fraction = progress()) {
        // Floored, so 0.999 shows 99% and never rounds up to a full 100.
        text += " " + std::to_string(static_cast<std::int64_t>(std::floor(*fraction * 100))) + "%";
    }
    return text;
}

std::optional<double> TransfersModel::progress() const {
    // Summed as doubles: the sizes come from databases other processes write, and two large
    // ones would wrap a 64-bit sum.
    double done = 0;
    double total = 0;
    bool counted = false;
    for (const auto& account : activity_) {
        for (const auto& row : account.transfers) {
            // Rows of unknown or zero size are skipped, so total stays above 0 whenever counted is
            // set.
            if (row.state != TransferRecord::State::active || row.bytesTotal <= 0) {
                continue;
            }
            counted = true;
            // Done is clamped to [0, total]: a row reporting 150 of 100 counts as 100.
            done += static_cast<double>(
                std::max<std::int64_t>(0, std::min(row.bytesDone, row.bytesTotal)));
            total += static_cast<double>(row.bytesTotal);
        }
    }
    if (!counted) {
        return std::nullopt;
    }
    return done / total;
}

bool TransfersModel::hasFinishedTransfers() const {
    for (const auto& account : activity_) {
        for (const auto& row : account.transfers) {
            // Any done or failed row makes this true.
            if (row.state != TransferRecord::State::active) {
                return true;
            }
        }
    }
    return false;
}

void TransfersModel::clearFinished() {
    for (const auto& account :
         accountsInEffect(deps_.container, deps_.registeredDomains).accounts) {
        if (const auto store = openStore(account.id)) {
            try {
                store->clearFinishedTransfers();
            } catch (const std::exception&) {
                // The other stores are still cleared; the rows stay until the next try.
            }
        }
    }
    refresh();
}

void TransfersModel::freeUpSpaceNow() {
    if (deps_.startForcedSweep) {
        // The sweep returns at once. The refresh 2 s later picks up the new cache figures, and it
        // is posted without a handle, so nothing cancels it.
        deps_.startForcedSweep();
    }
    std::weak_ptr<TransfersModel> weak = weak_from_this();
    deps_.queue.postAfter(kRefreshAfterFreeUp, [weak] {
        if (auto self = weak.lock()) {
            self->refresh();
        }
    });
}

std::optional<std::int64_t> TransfersModel::parseStatInteger(const std::string& text) {
    // Stored stats are read with the rule the S3 client reads sizes with.
    return parseSignedDecimal(text);
}

}  // namespace corvane::app
