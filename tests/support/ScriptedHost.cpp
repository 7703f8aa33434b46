/*
 * Implements the scripted file-provider host for tests. HostManager records signals and evictions
 * and hands out a temporary folder. ScriptedHost drives the extension's entry points and wraps
 * each completion so it lands in a Pending that track() also registers for expectAllSettled().
 * Answers flow back through remember() and forget(), which keep item versions by raw identifier;
 * modify, remove and fetchKnownVersion read that map to send a base version. Listings and change
 * feeds go through two private observers that gather callbacks into outcomes. start() must come
 * before any request, since every entry point dereferences extension_.
 */
#include "support/ScriptedHost.hpp"

#include "Platform/FileProvider/FileProviderError.hpp"

namespace corvane::testing {
namespace {

// Records one listing; the first finish answers the pending, a second is a failure.
class ListingObserver final : public fp::EnumerationObserver {
  public:
    explicit ListingObserver(std::shared_ptr<Pending<ListingOutcome>> pending)
        : pending_(std::move(pending)) {}

    void didEnumerate(fp::ItemList items) override {
        std::lock_guard lock(mutex_);
        // A batch after the finish is still appended, but the outcome already handed over at the
        // finish was a copy and does not include it.
        if (finished_) {
            ADD_FAILURE() << "didEnumerate after the finish";
        }
        outcome_.batchSizes.push_back(items.size());
        outcome_.items.insert(outcome_.items.end(), items.begin(), items.end());
    }
    void finishEnumerating(std::optional<fp::Page> nextPage) override {
        // A next page counts as a test failure, yet the listing is still completed as finished
        // without error.
        EXPECT_FALSE(nextPage.has_value()) << "the extension delivers whole containers";
        finish(nullptr);
    }
    void finishEnumeratingWithError(std::exception_ptr error) override {
        EXPECT_TRUE(error != nullptr);
        finish(error);
    }

  private:
    // The batches are copied under the observer's lock and completed outside it, because
    // Pending::complete takes its own lock and itself reports a second finish. finished is true
    // only for a finish without error.
    void finish(std::exception_ptr error) {
        ListingOutcome outcome;
        {
            std::lock_guard lock(mutex_);
            finished_ = true;
            outcome = outcome_;
        }
        outcome.error = error;
        outcome.finished = error == nullptr;
        pending_->complete(std::move(outcome));
    }

    std::shared_ptr<Pending<ListingOutcome>> pending_;
    std::mutex mutex_;
    ListingOutcome outcome_;  // guarded by mutex_
    bool finished_ = false;   // guarded by mutex_
};

// Has no lock, unlike ListingObserver, because changesFrom reads it right after enumerateChanges
// returns. finishes counts both kinds of finish, so an error followed by a normal finish shows 2,
// and the later finish overwrites anchor and moreComing.
class ChangesObserver final : public fp::ChangeObserver {
  public:
    void didUpdate(fp::ItemList items) override {
        ++outcome.updateCalls;
        outcome.updated.insert(outcome.updated.end(), items.begin(), items.end());
    }
    void didDeleteItems(std::vector<fp::ItemIdentifier> identifiers) override {
        ++outcome.deleteCalls;
        outcome.deleted.insert(outcome.deleted.end(), identifiers.begin(), identifiers.end());
    }
    void finishEnumeratingChanges(fp::SyncAnchor anchor, bool moreComing) override {
        ++finishes;
        outcome.anchor = std::move(anchor);
        outcome.moreComing = moreComing;
    }
    void finishEnumeratingWithError(std::exception_ptr error) override {
        ++finishes;
        outcome.error = error;
    }

    ChangesOutcome outcome;
    int finishes = 0;
};

}  // namespace

// ---- HostManager ----

HostManager::HostManager(std::filesystem::path temporaryDirectory)
    : temporaryDirectory_(std::move(temporaryDirectory)) {
    // Creates the folder when absent and replaces its permission bits with owner read, write and
    // execute, so a reused path starts with the same mode.
    std::filesystem::create_directories(temporaryDirectory_);
    std::filesystem::permissions(temporaryDirectory_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace);
}

void HostManager::signalEnumerator(const fp::ItemIdentifier& container,
                                   fp::ErrorCompletion completion) {
    {
        std::lock_guard lock(mutex_);
        signals_.push_back(container);
    }
    // The completion runs synchronously, always without error and after the lock is released, so
    // the extension sees success before this returns and may call back in without deadlocking.
    completion(nullptr);
}

void HostManager::evictItem(const fp::ItemIdentifier& identifier, fp::ErrorCompletion completion) {
    {
        std::lock_guard lock(mutex_);
        evictions_.push_back(identifier);
    }
    completion(nullptr);
}

std::filesystem::path HostManager::temporaryDirectoryURL() {
    std::lock_guard lock(mutex_);
    // Once failTemporaryDirectory has stored an error, every call throws it; storing nullptr
    // restores the path.
    if (temporaryDirectoryError_) {
        std::rethrow_exception(temporaryDirectoryError_);
    }
    return temporaryDirectory_;
}

void HostManager::failTemporaryDirectory(std::exception_ptr error) {
    std::lock_guard lock(mutex_);
    temporaryDirectoryError_ = std::move(error);
}

std::vector<fp::ItemIdentifier> HostManager::signals() const {
    std::lock_guard lock(mutex_);
    return signals_;
}

std::vector<fp::ItemIdentifier> HostManager::evictions() const {
    std::lock_guard lock(mutex_);
    return evictions_;
}

// ---- ScriptedHost ----

ScriptedHost::ScriptedHost(std::string domainIdentifier, std::filesystem::path temporaryDirectory)
    : domain_{std::move(domainIdentifier), "Test domain"},
      manager_(std::make_shared<HostManager>(std::move(temporaryDirectory))) {}

ScriptedHost::~ScriptedHost() {
    // stop() runs first, so completions the extension delivers while invalidating count as settled
    // in the check that follows.
    stop();
    expectAllSettled();
}

fp::ManagerLocator ScriptedHost::locator() {
    // Holds what it answers with, not the host: housekeeping tasks of the extension may still
    // ask after the host is gone.
    return [manager = manager_, without = withoutManager_,
            expected = domain_](const fp::Domain& domain) -> std::shared_ptr<fp::Manager> {
        // Locators handed out earlier share the flag, so withoutManager() also affects them. A
        // domain other than the host's gets no manager either.
        if (*without || domain != expected) {
            return nullptr;
        }
        return manager;
    };
}

void ScriptedHost::withoutManager() {
    *withoutManager_ = true;
}

std::shared_ptr<fp::ReplicatedExtension> ScriptedHost::start(const fp::ExtensionFactory& factory) {
    // Any previous extension is dropped here without invalidate(); only stop() invalidates.
    extension_ = factory(domain_);
    return extension_;
}

void ScriptedHost::stop() {
    if (extension_) {
        extension_->invalidate();
        extension_.reset();
    }
}

template <typename Outcome>
std::shared_ptr<Pending<Outcome>> ScriptedHost::track() {
    auto pending = std::make_shared<Pending<Outcome>>();
    std::lock_guard lock(mutex_);
    // The check holds its own reference to the pending, so a request whose pointer the test
    // dropped is still checked.
    settledChecks_.push_back([pending] { return pending->done(); });
    return pending;
}

void ScriptedHost::remember(const std::shared_ptr<const fp::Item>& item) {
    if (!item) {
        return;
    }
    // An item without a version leaves any stored version in place rather than erasing it.
    const std::optional<fp::ItemVersion> version = item->itemVersion();
    std::lock_guard lock(mutex_);
    if (version) {
        versions_[item->itemIdentifier().rawValue()] = *version;
    }
}

void ScriptedHost::forget(const fp::ItemIdentifier& identifier) {
    std::lock_guard lock(mutex_);
    versions_.erase(identifier.rawValue());
}

LookupOutcome ScriptedHost::lookup(const fp::ItemIdentifier& identifier) {
    auto pending = track<LookupOutcome>();
    // The returned progress is kept on the pending so a test can cancel the request.
    pending->progress =
        extension_->item(identifier, fp::Request{},
                         [pending](std::shared_ptr<const fp::Item> item, std::exception_ptr error) {
                             pending->complete(LookupOutcome{std::move(item), error});
                         });
    // Lookups answer before they return.
    EXPECT_TRUE(pending->done()) << "item lookup answered after returning";
    // If no completion came, wait() blocks up to waitLimit and returns an empty outcome, whose
    // null item remember() ignores.
    LookupOutcome outcome = pending->wait();
    remember(outcome.item);
    return outcome;
}

std::shared_ptr<Pending<FetchOutcome>> ScriptedHost::fetch(
    const fp::ItemIdentifier& identifier, const std::optional<fp::ItemVersion>& version) {
    auto pending = track<FetchOutcome>();
    pending->progress = extension_->fetchContents(
        identifier, version, fp::Request{},
        [this, pending](std::optional<std::filesystem::path> contents,
                        std::shared_ptr<const fp::Item> item, std::exception_ptr error) {
            // The wrapper captures this, so the host must outlive a fetch still running. A
            // returned item's version replaces the one held.
            remember(item);
            pending->complete(FetchOutcome{std::move(contents), std::move(item), error});
        });
    return pending;
}

std::shared_ptr<Pending<FetchOutcome>> ScriptedHost::fetchKnownVersion(
    const fp::ItemIdentifier& identifier) {
    // With no stored version this passes nullopt, the same as fetch() without a version.
    return fetch(identifier, versionOf(identifier.rawValue()));
}

std::shared_ptr<Pending<WriteOutcome>> ScriptedHost::create(
    std::shared_ptr<const fp::Item> itemTemplate, std::optional<std::filesystem::path> contents,
    const fp::Request& request) {
    auto pending = track<WriteOutcome>();
    pending->progress = extension_->createItem(
        std::move(itemTemplate), fp::ItemFields::none, std::move(contents),
        fp::CreateItemOptions::none, request,
        [this, pending](std::shared_ptr<const fp::Item> item, fp::ItemFields still, bool refetch,
                        std::exception_ptr error) {
            remember(item);
            pending->complete(WriteOutcome{std::move(item), still, refetch, error});
        });
    return pending;
}

std::shared_ptr<Pending<WriteOutcome>> ScriptedHost::modify(
    std::shared_ptr<const fp::Item> item, fp::ItemFields changed,
    std::optional<std::filesystem::path> contents, const fp::Request& request) {
    auto pending = track<WriteOutcome>();
    // An item the host never saw is sent with a default-constructed version as its base.
    const fp::ItemVersion base =
        versionOf(item->itemIdentifier().rawValue()).value_or(fp::ItemVersion{});
    pending->progress = extension_->modifyItem(
        std::move(item), base, changed, std::move(contents), fp::ModifyItemOptions::none, request,
        [this, pending](std::shared_ptr<const fp::Item> result, fp::ItemFields still, bool refetch,
                        std::exception_ptr error) {
            remember(result);
            pending->complete(WriteOutcome{std::move(result), still, refetch, error});
        });
    return pending;
}

std::shared_ptr<Pending<std::exception_ptr>> ScriptedHost::remove(
    const fp::ItemIdentifier& identifier, fp::DeleteItemOptions options) {
    auto pending = track<std::exception_ptr>();
    const fp::ItemVersion base = versionOf(identifier.rawValue()).value_or(fp::ItemVersion{});
    pending->progress =
        extension_->deleteItem(identifier, base, options, fp::Request{},
                               [this, pending, identifier](std::exception_ptr error) {
                                   // Only a successful delete drops the held version; after a
                                   // failure a retry sends the same base.
                                   if (!error) {
                                       forget(identifier);
                                   }
                                   pending->complete(error);
                               });
    return pending;
}

std::shared_ptr<fp::Enumerator> ScriptedHost::enumerator(const fp::ItemIdentifier& container,
                                                         std::exception_ptr* thrown) {
    // Any exception type is caught. A caller that passes no pointer sees only the null result.
    try {
        return extension_->enumerator(container, fp::Request{});
    } catch (...) {
        if (thrown) {
            *thrown = std::current_exception();
        }
        return nullptr;
    }
}

std::shared_ptr<Pending<ListingOutcome>> ScriptedHost::startListing(fp::Enumerator& enumerator) {
    auto pending = track<ListingOutcome>();
    // Each listing gets its own observer that owns a reference to the pending, so it stays valid
    // as long as the enumerator keeps it.
    enumerator.enumerateItems(std::make_shared<ListingObserver>(pending),
                              fp::Page::initialPageSortedByName());
    return pending;
}

ListingOutcome ScriptedHost::list(const fp::ItemIdentifier& container) {
    std::exception_ptr thrown;
    std::shared_ptr<fp::Enumerator> listing = enumerator(container, &thrown);
    if (!listing) {
        ListingOutcome outcome;
        outcome.error = thrown;
        return outcome;
    }
    // The enumerator is invalidated only after the finish arrives or the wait runs out. Items
    // delivered before an error are still remembered.
    ListingOutcome outcome = startListing(*listing)->wait();
    listing->invalidate();
    for (const auto& item : outcome.items) {
        remember(item);
    }
    return outcome;
}

ChangesOutcome ScriptedHost::changesFrom(const fp::SyncAnchor& anchor) {
    std::shared_ptr<fp::Enumerator> feed = enumerator(fp::ItemIdentifier::workingSet());
    if (!feed) {
        ADD_FAILURE() << "no enumerator for the working set";
        return {};
    }
    auto observer = std::make_shared<ChangesObserver>();
    feed->enumerateChanges(observer, anchor);
    // The observer is read without waiting, so the extension must finish before enumerateChanges
    // returns; anything delivered later is not in this outcome.
    EXPECT_EQ(observer->finishes, 1) << "a change enumeration must finish once, before returning";
    return observer->outcome;
}

std::optional<fp::SyncAnchor> ScriptedHost::currentAnchor() {
    std::shared_ptr<fp::Enumerator> feed = enumerator(fp::ItemIdentifier::workingSet());
    if (!feed) {
        return std::nullopt;
    }
    int calls = 0;
    std::optional<fp::SyncAnchor> anchor;
    // Locals are captured by reference, which holds only because the answer is expected before
    // currentSyncAnchor returns.
    feed->currentSyncAnchor([&](std::optional<fp::SyncAnchor> current) {
        ++calls;
        anchor = std::move(current);
    });
    EXPECT_EQ(calls, 1) << "the current anchor must be answered once, before returning";
    return anchor;
}

std::vector<ChangesOutcome> ScriptedHost::syncChanges(int maxRounds) {
    std::vector<ChangesOutcome> rounds;
    std::optional<fp::SyncAnchor> from = storedAnchor();
    if (!from) {
        from = currentAnchor();
    }
    // Without an anchor to start from, for example when the extension reports no current one, no
    // rounds run and the result is empty.
    for (int round = 0; from && round < maxRounds; ++round) {
        ChangesOutcome outcome = changesFrom(*from);
        rounds.push_back(outcome);
        if (outcome.error) {
            // Any error ends the sync. Only an expired anchor also clears versions and anchor, so
            // the next syncChanges starts from the current anchor.
            if (fp::isFileProviderError(outcome.error,
                                        fp::FileProviderErrorCode::syncAnchorExpired)) {
                // The system forgets what it knew and starts over from the current position;
                // the caller lists the containers again.
                std::lock_guard lock(mutex_);
                versions_.clear();
                anchor_.reset();
            }
            break;
        }
        for (const auto& item : outcome.updated) {
            remember(item);
        }
        for (const auto& identifier : outcome.deleted) {
            forget(identifier);
        }
        // The anchor is stored after every clean round, so a later failing round leaves the last
        // good one. A round that reported no anchor stores nullopt and ends the loop.
        from = outcome.anchor;
        storeAnchor(from);
        if (!outcome.moreComing) {
            return rounds;
        }
    }
    // A clean last round here means more was still coming when the loop ended, either because
    // maxRounds ran out or because the round gave no anchor. For example, maxRounds 2 with
    // moreComing on both rounds fails and returns both.
    if (!rounds.empty() && !rounds.back().error) {
        ADD_FAILURE() << "the change feed still had more after " << maxRounds << " rounds";
    }
    return rounds;
}

std::optional<fp::SyncAnchor> ScriptedHost::storedAnchor() const {
    std::lock_guard lock(mutex_);
    return anchor_;
}

void ScriptedHost::storeAnchor(std::optional<fp::SyncAnchor> anchor) {
    std::lock_guard lock(mutex_);
    anchor_ = std::move(anchor);
}

std::optional<fp::ItemVersion> ScriptedHost::versionOf(const std::string& identifier) const {
    std::lock_guard lock(mutex_);
    const auto found = versions_.find(identifier);
    if (found == versions_.end()) {
        return std::nullopt;
    }
    return found->second;
}

bool ScriptedHost::knows(const std::string& identifier) const {
    return versionOf(identifier).has_value();
}

void ScriptedHost::expectAllSettled() {
    std::vector<std::function<bool()>> checks;
    {
        std::lock_guard lock(mutex_);
        // The checks are copied and run outside the lock, since each one takes its pending's own
        // lock.
        checks = settledChecks_;
    }
    std::size_t unanswered = 0;
    for (const auto& check : checks) {
        if (!check()) {
            ++unanswered;
        }
    }
    // Counts rather than names the unanswered requests. The destructor runs this too, so a request
    // left open fails the test at teardown.
    EXPECT_EQ(unanswered, 0u) << "requests never answered";
}

}  // namespace corvane::testing
