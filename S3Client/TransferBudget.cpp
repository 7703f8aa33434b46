/*
 * Hands out transfer slots of two classes, small and large, under one mutex, with a
 * first-in-first-out queue of waiter ids for each class. acquire takes a free slot at once or
 * parks the caller on a Waiter. release and a changed limit call promoteWaiters, which counts the
 * slot for a waiter before waking it. The limit is read again during acquire, at most once per
 * refreshInterval.
 */
#include "S3Client/TransferBudget.hpp"

#include "SharedModels/TransferSettings.hpp"

namespace corvane {
namespace {

std::int64_t clampLimit(std::int64_t value) {
    return TransferSettings::clamp(value);
}

// The container is named by main while the budget may already be read from other threads.
std::mutex sharedContainerMutex;
std::optional<std::filesystem::path> sharedContainer;

// Copies the container under its mutex and reads the settings file only after releasing it, so a
// slow read holds up no other thread.
std::int64_t sharedSettingsLimit() {
    std::optional<std::filesystem::path> container;
    {
        std::lock_guard lock(sharedContainerMutex);
        container = sharedContainer;
    }
    if (!container) {
        return TransferSettings::defaultMaxConcurrent;
    }
    return TransferBudget::settingsLimit(*container);
}

}  // namespace

// Built on the first call. Its constructor already reads the setting, so a container named
// afterwards is seen only on a later refresh.
TransferBudget& TransferBudget::shared() {
    static TransferBudget budget(&sharedSettingsLimit);
    return budget;
}

void TransferBudget::useSharedContainer(std::filesystem::path container) {
    std::lock_guard lock(sharedContainerMutex);
    sharedContainer = std::move(container);
}

std::int64_t TransferBudget::settingsLimit(const std::filesystem::path& container) {
    try {
        return TransferSettingsStore::load(container).maxConcurrentTransfers;
    } catch (const std::exception&) {
        return TransferSettings::defaultMaxConcurrent;  // no usable container
    }
}

TransferBudget::TransferBudget(LimitSource readLimit, const platform::Clock& clock)
    : readLimit_(std::move(readLimit)), clock_(clock) {
    limit_ = clampLimit(readLimit_());
    settingsReadAt_ = clock_.monotonicNow();
}

std::unique_ptr<TransferBudget> TransferBudget::withLimit(std::int64_t limit,
                                                          const platform::Clock& clock) {
    // Below 1 becomes 1. The lambda keeps returning n, so each refresh clamps that same n.
    const std::int64_t n = limit < 1 ? 1 : limit;
    auto budget = std::make_unique<TransferBudget>([n] { return n; }, clock);
    // The constructor clamped the first read; a fixed budget starts with its number as given.
    std::lock_guard lock(budget->mutex_);
    budget->limit_ = n;
    return budget;
}

std::int64_t TransferBudget::inFlight() const {
    std::lock_guard lock(mutex_);
    return inUseSmall_ + inUseLarge_;
}

std::int64_t TransferBudget::currentLimit() const {
    std::lock_guard lock(mutex_);
    return limit_;
}

std::size_t TransferBudget::waitingSmall() const {
    std::lock_guard lock(mutex_);
    return smallQueue_.size();
}

std::size_t TransferBudget::waitingLarge() const {
    std::lock_guard lock(mutex_);
    return largeQueue_.size();
}

// Example: with limit 4, large bodies hold at most 3 slots. With limit 1 nothing is reserved, and
// either class may take the one slot.
std::int64_t TransferBudget::largeCap() const {
    return limit_ > 1 ? limit_ - 1 : limit_;
}

void TransferBudget::refreshLimitIfStale() {
    const auto now = clock_.monotonicNow();
    // The constructor sets settingsReadAt_, so the first new read comes on the first acquire at
    // least refreshInterval after construction.
    if (settingsReadAt_ && now - *settingsReadAt_ < refreshInterval) {
        return;
    }
    settingsReadAt_ = now;
    const std::int64_t fresh = clampLimit(readLimit_());
    // A raised limit may admit waiters at once. A lowered one admits none until releases bring
    // usage under it.
    if (fresh != limit_) {
        limit_ = fresh;
        promoteWaiters();
    }
}

void TransferBudget::acquire(bool small) {
    std::unique_lock lock(mutex_);
    refreshLimitIfStale();
    auto& queue = small ? smallQueue_ : largeQueue_;
    // A caller of the same class already waiting keeps this one from taking a slot ahead of it.
    if (queue.empty() && inUseSmall_ + inUseLarge_ < limit_) {
        if (small) {
            ++inUseSmall_;
            return;
        }
        if (inUseLarge_ < largeCap()) {
            ++inUseLarge_;
            return;
        }
    }
    // The Waiter lives on this frame. promoteWaiters erases its map entry before notifying, so
    // nothing points at it once the wait ends. The predicate absorbs spurious wake-ups.
    Waiter waiter;
    const std::uint64_t id = nextWaiterId_++;
    queue.push_back(id);
    waiters_.emplace(id, &waiter);
    // The slot is counted by promoteWaiters before it wakes us.
    waiter.wake.wait(lock, [&] { return waiter.granted; });
}

void TransferBudget::release(bool small) {
    std::lock_guard lock(mutex_);
    if (small) {
        --inUseSmall_;
    } else {
        --inUseLarge_;
    }
    promoteWaiters();
}

void TransferBudget::promoteWaiters() {
    while (true) {
        std::deque<std::uint64_t>* queue = nullptr;
        // Small waiters are admitted first. The loop runs until neither class can take a slot.
        if (!smallQueue_.empty() && inUseSmall_ + inUseLarge_ < limit_) {
            queue = &smallQueue_;
            ++inUseSmall_;
        } else if (!largeQueue_.empty() && inUseSmall_ + inUseLarge_ < limit_ &&
                   inUseLarge_ < largeCap()) {
            queue = &largeQueue_;
            ++inUseLarge_;
        } else {
            return;
        }
        const std::uint64_t id = queue->front();
        queue->pop_front();
        const auto it = waiters_.find(id);
        Waiter* waiter = it->second;
        waiters_.erase(it);
        waiter->granted = true;
        waiter->wake.notify_one();
    }
}

}  // namespace corvane
