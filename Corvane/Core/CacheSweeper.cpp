/*
 * Runs each sweep as a chain of asynchronous steps on the main queue: sweepAll fills sweep_ with
 * the accounts, sweepNextAccount opens an account's store and asks the host for its materialised
 * items, counted measures and sorts them, evictNext evicts one file per host call, and
 * finishAccount records the result and moves on. Every host call goes through await and answered,
 * which keep at most one call outstanding, numbered by a counter, so each step resumes exactly
 * once. A set sweep_ marks a running sweep until sweepNextAccount runs past the last account.
 * Opened stores stay in stores_ across sweeps.
 */
#include "Corvane/Core/CacheSweeper.hpp"

#include <algorithm>
#include <stdexcept>

#include "Corvane/Core/TransfersModel.hpp"
#include "SharedModels/AccountStore.hpp"
#include "SharedModels/CorvaneConstants.hpp"

namespace corvane::app {

// The constructor is private so that every instance is owned by a shared_ptr, which weak_from_this
// in start, freeUpSpaceNow and await depends on.
std::shared_ptr<CacheSweeper> CacheSweeper::create(Dependencies dependencies) {
    return std::shared_ptr<CacheSweeper>(new CacheSweeper(std::move(dependencies)));
}

CacheSweeper::CacheSweeper(Dependencies dependencies)
    : container_(std::move(dependencies.container)),
      queue_(dependencies.queue),
      service_(dependencies.service),
      notifications_(dependencies.notifications),
      callTimeout_(dependencies.callTimeout),
      registeredDomains_(std::move(dependencies.registeredDomains)),
      log_(std::string(CorvaneConstants::subsystem), "CacheSweeper") {}

// Pending work that is already queued finds the weak pointer expired and does nothing.
CacheSweeper::~CacheSweeper() {
    if (timer_) {
        queue_.cancel(*timer_);
    }
    if (waitingTimeout_) {
        queue_.cancel(*waitingTimeout_);
    }
}

void CacheSweeper::start() {
    if (timer_) {
        return;
    }
    // Timer ticks and the first posted sweep all go through sweepAll, which drops a call while
    // sweep_ is set, so they never overlap.
    std::weak_ptr<CacheSweeper> weak = weak_from_this();
    timer_ = queue_.scheduleRepeating(kInterval, std::chrono::seconds(0), [weak] {
        if (auto self = weak.lock()) {
            self->sweepAll(false);
        }
    });
    queue_.post([weak] {
        if (auto self = weak.lock()) {
            self->sweepAll(false);
        }
    });
}

void CacheSweeper::freeUpSpaceNow() {
    std::weak_ptr<CacheSweeper> weak = weak_from_this();
    // Posted rather than called, and checked only when it runs: a sweep still running then drops
    // this forced one.
    queue_.post([weak] {
        if (auto self = weak.lock()) {
            self->sweepAll(true);
        }
    });
}

void CacheSweeper::sweepAll(bool force) {
    if (sweep_) {
        return;
    }
    sweep_ = Sweep();
    sweep_->force = force;
    // The account list is fixed for the whole sweep; accounts added or changed meanwhile are seen
    // by the next one.
    auto inEffect = accountsInEffect(container_, registeredDomains_);
    sweep_->accounts = std::move(inEffect.accounts);
    sweep_->fromDomains = inEffect.fromDomains;
    sweep_->account = 0;
    sweepNextAccount();
}

MetadataStore* CacheSweeper::openStore(const AccountConfig& account) {
    const auto key = account.id.string();
    if (const auto found = stores_.find(key); found != stores_.end()) {
        return found->second.get();
    }
    const auto path = MetadataStore::databasePath(container_, account.id);
    std::error_code error;
    // The extension creates the database; the sweeper only reads one that exists.
    if (!std::filesystem::is_regular_file(path, error)) {
        return nullptr;
    }
    // A store that fails to open is not remembered, so the next sweep tries it again.
    try {
        auto store = std::make_unique<MetadataStore>(path);
        auto* pointer = store.get();
        stores_.emplace(key, std::move(store));
        return pointer;
    } catch (const std::exception&) {
        return nullptr;
    }
}

void CacheSweeper::sweepNextAccount() {
    // Accounts without a store are skipped here without waiting; for the first with one, a single
    // host call is issued and the loop returns, and the chain resumes in the answer callback.
    while (sweep_->account < sweep_->accounts.size()) {
        const auto& account = sweep_->accounts[sweep_->account];
        auto* store = openStore(account);
        if (store == nullptr) {
            ++sweep_->account;
            continue;
        }
        try {
            // Pruned before measuring, and the step goes on whether or not pruning succeeds.
            store->pruneTransfersAndJournal(MetadataStore::kKeptJournalRows);
        } catch (const std::exception&) {
            // Old rows stay until the next sweep; the measurement does not need them gone.
        }
        sweep_->store = store;
        sweep_->entries.clear();
        sweep_->total = 0;
        sweep_->reclaimed = 0;
        sweep_->next = 0;
        sweep_->cap = account.effectiveCacheCapBytes();
        if (sweep_->fromDomains) {
            // The account's own cap cannot be read now; the one it last had still holds.
            try {
                const auto recorded = store->stat("cacheCapBytes");
                const auto value =
                    recorded ? TransfersModel::parseStatInteger(*recorded) : std::nullopt;
                // A missing, unparsable or negative recorded value leaves the account's effective
                // cap in place.
                if (value && *value >= 0) {
                    sweep_->cap = *value;
                }
            } catch (const std::exception&) {
            }
        }
        const auto identifier = account.id.string();
        // The answer runs through answered(), reached only through a locked weak pointer, so
        // capturing this cannot outlive the sweeper.
        await(
            [this, identifier](DomainService::ItemsCompletion completion) {
                service_.materialisedItems(identifier, std::move(completion));
            },
            [this](std::exception_ptr error, std::vector<host::MaterialisedItem> items) {
                // A failed listing skips the account: no stats are written and no notification is
                // posted for it.
                if (error) {
                    const auto& account = sweep_->accounts[sweep_->account];
                    log_.debug("sweep failed for %{public}s: %{public}s", account.displayName,
                               describeError(error));
                    ++sweep_->account;
                    sweepNextAccount();
                    return;
                }
                counted(std::move(items));
            });
        return;
    }
    // Clearing sweep_ is what lets the next timer tick or forced request start a sweep.
    sweep_.reset();
}

void CacheSweeper::counted(std::vector<host::MaterialisedItem> items) {
    auto& sweep = *sweep_;
    const auto& account = sweep.accounts[sweep.account];
    // Items missing from the database, folders, and rows whose lookup throws are left out of both
    // the total and the eviction candidates.
    for (const auto& item : items) {
        std::optional<ItemRecord> row;
        try {
            row = sweep.store->itemById(item.identifier);
        } catch (const std::exception&) {
            continue;
        }
        if (!row || row->isFolder) {
            continue;
        }
        auto lastUsed = row->lastAccessed.value_or(platform::Date::distantPast());
        // For example, a row last accessed at 10:00 and a host date of 10:05 give 10:05.
        if (item.lastUsedDate && *item.lastUsedDate > lastUsed) {
            lastUsed = *item.lastUsedDate;
        }
        sweep.total += row->size;
        sweep.entries.push_back({row->id, row->size, lastUsed});
    }
    try {
        // Both stats are written even when nothing is evicted; each write may fail on its own
        // without stopping the step.
        sweep.store->setStat("cacheBytes", std::to_string(sweep.total));
    } catch (const std::exception&) {
    }
    try {
        sweep.store->setStat("cacheCapBytes", std::to_string(sweep.cap));
    } catch (const std::exception&) {
    }
    log_.info(
        "%{public}s: materialized=%{public}ld files=%{public}ld bytes=%{public}lld "
        "cap=%{public}lld",
        account.displayName, static_cast<long>(items.size()),
        static_cast<long>(sweep.entries.size()), static_cast<long long>(sweep.total),
        static_cast<long long>(sweep.cap));
    // For example, a total of 900 MB under a 1000 MB cap ends the account here; a forced sweep
    // always goes on to sort and evict.
    if (!sweep.force && sweep.total <= sweep.cap) {
        finishAccount();
        return;
    }
    std::stable_sort(sweep.entries.begin(), sweep.entries.end(),
                     [](const Entry& a, const Entry& b) { return a.lastUsed < b.lastUsed; });
    evictNext();
}

void CacheSweeper::evictNext() {
    auto& sweep = *sweep_;
    // With a cap of 1000 and a total of 1500, evicting entries of 300 and then 400 leaves 800 and
    // stops; a forced sweep goes on until every entry has been tried. A failed eviction reclaims
    // nothing but still advances next, so each entry is tried at most once.
    const std::int64_t target = sweep.force ? 0 : sweep.cap;
    if (sweep.next >= sweep.entries.size() || sweep.total - sweep.reclaimed <= target) {
        finishAccount();
        return;
    }
    const auto entry = sweep.entries[sweep.next++];
    const auto identifier = sweep.accounts[sweep.account].id.string();
    await(
        [this, identifier, item = entry.id](DomainService::ItemsCompletion completion) {
            // The eviction's completion is adapted to the listing completion with an empty list so
            // that it can share await and answered.
            service_.evict(identifier, item,
                           [completion = std::move(completion)](std::exception_ptr error) {
                               completion({}, error);
                           });
        },
        [this, entry](std::exception_ptr error, std::vector<host::MaterialisedItem>) {
            if (error) {
                log_.debug("skip evict %{public}s: %{public}s", entry.id, describeError(error));
            } else {
                sweep_->reclaimed += entry.size;
            }
            evictNext();
        });
}

void CacheSweeper::finishAccount() {
    auto& sweep = *sweep_;
    // cacheBytes is rewritten only when something was reclaimed, and clamped so it never goes
    // below zero.
    if (sweep.reclaimed > 0) {
        const auto& account = sweep.accounts[sweep.account];
        log_.info("%{public}s: reclaimed %{public}lld bytes (cap %{public}lld)",
                  account.displayName, static_cast<long long>(sweep.reclaimed),
                  static_cast<long long>(sweep.cap));
        try {
            sweep.store->setStat("cacheBytes", std::to_string(std::max<std::int64_t>(
                                                   0, sweep.total - sweep.reclaimed)));
        } catch (const std::exception&) {
        }
    }
    // Posted for every measured account, even when nothing was evicted.
    notifications_.post(CorvaneConstants::transfersChangedNotification);
    ++sweep.account;
    sweepNextAccount();
}

void CacheSweeper::await(std::function<void(DomainService::ItemsCompletion)> issue, Answer then) {
    // Call numbers start at 1, so a waitingCall_ of 0 means nothing is awaited.
    const auto call = ++lastCall_;
    waitingCall_ = call;
    waitingThen_ = std::move(then);
    std::weak_ptr<CacheSweeper> weak = weak_from_this();
    waitingTimeout_ = queue_.postAfter(callTimeout_, [weak, call] {
        if (auto self = weak.lock()) {
            // Cleared first so that answered() does not cancel the time-out that is running it.
            self->waitingTimeout_.reset();
            self->answered(call,
                           std::make_exception_ptr(
                               std::runtime_error("The file provider did not answer in time")),
                           {});
        }
    });
    // The completion does not assume it runs on the main queue: it only posts the answer there,
    // which requires the queue to outlive any pending host completion.
    MainQueue& queue = queue_;
    issue(
        [weak, &queue, call](std::vector<host::MaterialisedItem> items, std::exception_ptr error) {
            queue.post([weak, call, error, items = std::move(items)]() mutable {
                if (auto self = weak.lock()) {
                    self->answered(call, error, std::move(items));
                }
            });
        });
}

void CacheSweeper::answered(std::uint64_t call, std::exception_ptr error,
                            std::vector<host::MaterialisedItem> items) {
    // A second answer, or one arriving after the time-out, finds waitingCall_ changed and is
    // dropped.
    if (call != waitingCall_) {
        return;  // timed out before, or answered twice
    }
    waitingCall_ = 0;
    if (waitingTimeout_) {
        queue_.cancel(*waitingTimeout_);
        waitingTimeout_.reset();
    }
    // Moved out before the call because then usually calls await again, which sets a new
    // waitingThen_.
    auto then = std::move(waitingThen_);
    waitingThen_ = nullptr;
    then(error, std::move(items));
}

}  // namespace corvane::app
