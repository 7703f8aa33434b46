// A scripted, in-process stand-in for the system side of the file provider: it builds the
// extension object of a domain through its factory, calls the entry points (from the test's
// thread or from several threads at once), cancels progress objects, and keeps what the system
// keeps: the item versions it was handed and the sync anchor of the change feed. It also plays
// the domain's manager (signals, evictions, the temporary folder) or, on request, has none.
//
// Every completion and every enumeration finish is counted: a second call is a test failure at
// once, and expectAllSettled() fails for any request still unanswered. Waits are bounded
// (`waitLimit`), so a broken extension fails the test instead of hanging it.
//
// Thread safety: every member may be called from any thread. The host must outlive the
// extension objects it built; destroy() ends them (their destructors wait for their tasks).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Platform/FileProvider/Enumerator.hpp"
#include "Platform/FileProvider/Manager.hpp"
#include "Platform/FileProvider/ReplicatedExtension.hpp"

namespace corvane::testing {

// The manager the host answers with. Records what the extension asked of it.
class HostManager final : public fp::Manager {
  public:
    explicit HostManager(std::filesystem::path temporaryDirectory);

    void signalEnumerator(const fp::ItemIdentifier& container,
                          fp::ErrorCompletion completion) override;
    void evictItem(const fp::ItemIdentifier& identifier, fp::ErrorCompletion completion) override;
    std::filesystem::path temporaryDirectoryURL() override;

    // From now on temporaryDirectoryURL() throws this error.
    void failTemporaryDirectory(std::exception_ptr error);
    std::vector<fp::ItemIdentifier> signals() const;
    std::vector<fp::ItemIdentifier> evictions() const;

  private:
    const std::filesystem::path temporaryDirectory_;
    mutable std::mutex mutex_;
    std::exception_ptr temporaryDirectoryError_;  // guarded by mutex_
    std::vector<fp::ItemIdentifier> signals_;     // guarded by mutex_
    std::vector<fp::ItemIdentifier> evictions_;   // guarded by mutex_
};

// One answered request: what the completion received.
struct FetchOutcome {
    std::optional<std::filesystem::path> contents;
    std::shared_ptr<const fp::Item> item;
    std::exception_ptr error;
};
struct WriteOutcome {
    std::shared_ptr<const fp::Item> item;
    fp::ItemFields stillToApply = fp::ItemFields::none;
    bool shouldFetchContent = false;
    std::exception_ptr error;
};
struct LookupOutcome {
    std::shared_ptr<const fp::Item> item;
    std::exception_ptr error;
};
struct ListingOutcome {
    std::vector<std::size_t> batchSizes;  // one entry per didEnumerate
    fp::ItemList items;                   // every item, in order
    std::exception_ptr error;             // set when finished with an error
    bool finished = false;                // finishEnumerating (not the error)
};
struct ChangesOutcome {
    fp::ItemList updated;
    std::vector<fp::ItemIdentifier> deleted;
    std::optional<fp::SyncAnchor> anchor;
    bool moreComing = false;
    std::exception_ptr error;
    std::size_t updateCalls = 0;
    std::size_t deleteCalls = 0;
};

// A request in flight: its progress and, once answered, its outcome.
template <typename Outcome>
class Pending {
  public:
    std::shared_ptr<fp::Progress> progress;

    // Waits (bounded) for the completion; fails the test and returns an empty outcome when none
    // came.
    Outcome wait();
    bool done() const;

    // Called by the host's completion wrapper.
    void complete(Outcome outcome);

    std::chrono::seconds waitLimit{30};

  private:
    mutable std::mutex mutex_;
    std::condition_variable answered_;
    std::optional<Outcome> outcome_;  // guarded by mutex_
    int calls_ = 0;                   // guarded by mutex_
};

class ScriptedHost {
  public:
    // `domainIdentifier` is the registered domain's identifier (the account's id as text).
    ScriptedHost(std::string domainIdentifier, std::filesystem::path temporaryDirectory);
    ~ScriptedHost();

    // The locator to build the extension's environment with: answers the host's manager, or
    // none after withoutManager().
    fp::ManagerLocator locator();
    void withoutManager();
    HostManager& manager() { return *manager_; }
    const fp::Domain& domain() const { return domain_; }

    // Builds the extension object of the domain.
    std::shared_ptr<fp::ReplicatedExtension> start(const fp::ExtensionFactory& factory);
    fp::ReplicatedExtension& extension() { return *extension_; }
    // Invalidates and drops the extension, as the system does when it ends the process.
    void stop();

    LookupOutcome lookup(const fp::ItemIdentifier& identifier);
    std::shared_ptr<Pending<FetchOutcome>> fetch(
        const fp::ItemIdentifier& identifier,
        const std::optional<fp::ItemVersion>& version = std::nullopt);
    // Fetches with the version the host holds for the item (none when it holds none).
    std::shared_ptr<Pending<FetchOutcome>> fetchKnownVersion(const fp::ItemIdentifier& identifier);
    std::shared_ptr<Pending<WriteOutcome>> create(std::shared_ptr<const fp::Item> itemTemplate,
                                                  std::optional<std::filesystem::path> contents,
                                                  const fp::Request& request = {});
    std::shared_ptr<Pending<WriteOutcome>> modify(std::shared_ptr<const fp::Item> item,
                                                  fp::ItemFields changed,
                                                  std::optional<std::filesystem::path> contents,
                                                  const fp::Request& request = {});
    std::shared_ptr<Pending<std::exception_ptr>> remove(
        const fp::ItemIdentifier& identifier,
        fp::DeleteItemOptions options = fp::DeleteItemOptions::none);

    // Asks for an enumerator; the error it throws, if any, comes back instead.
    std::shared_ptr<fp::Enumerator> enumerator(const fp::ItemIdentifier& container,
                                               std::exception_ptr* thrown = nullptr);
    // Lists the container through a new enumerator and waits (bounded) for the finish.
    ListingOutcome list(const fp::ItemIdentifier& container);
    // Starts a listing on `enumerator`; the returned pending answers at its finish.
    std::shared_ptr<Pending<ListingOutcome>> startListing(fp::Enumerator& enumerator);
    ChangesOutcome changesFrom(const fp::SyncAnchor& anchor);
    std::optional<fp::SyncAnchor> currentAnchor();

    // The change feed as the system follows it: from the stored anchor (the current one when
    // none is stored) until no more is coming, at most `maxRounds` rounds. Applies updates and
    // deletions to the host's versions and stores the anchor. An expired anchor makes the host
    // forget its versions and anchor, as before a fresh listing. Returns every round's outcome.
    std::vector<ChangesOutcome> syncChanges(int maxRounds = 100);
    std::optional<fp::SyncAnchor> storedAnchor() const;
    void storeAnchor(std::optional<fp::SyncAnchor> anchor);

    // The versions the host holds, by item identifier (raw text), as the last answers gave them.
    std::optional<fp::ItemVersion> versionOf(const std::string& identifier) const;
    bool knows(const std::string& identifier) const;

    // Fails the test for every request that was never answered.
    void expectAllSettled();

  private:
    void remember(const std::shared_ptr<const fp::Item>& item);
    void forget(const fp::ItemIdentifier& identifier);
    template <typename Outcome>
    std::shared_ptr<Pending<Outcome>> track();

    fp::Domain domain_;
    std::shared_ptr<HostManager> manager_;
    std::shared_ptr<std::atomic<bool>> withoutManager_ = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<fp::ReplicatedExtension> extension_;

    mutable std::mutex mutex_;
    std::map<std::string, fp::ItemVersion> versions_;   // guarded by mutex_
    std::optional<fp::SyncAnchor> anchor_;              // guarded by mutex_
    std::vector<std::function<bool()>> settledChecks_;  // guarded by mutex_
};

// ---- Pending ----

template <typename Outcome>
Outcome Pending<Outcome>::wait() {
    std::unique_lock lock(mutex_);
    if (!answered_.wait_for(lock, waitLimit, [this] { return outcome_.has_value(); })) {
        ADD_FAILURE() << "no completion within " << waitLimit.count() << " s";
        return Outcome{};
    }
    return *outcome_;
}

template <typename Outcome>
bool Pending<Outcome>::done() const {
    std::lock_guard lock(mutex_);
    return outcome_.has_value();
}

template <typename Outcome>
void Pending<Outcome>::complete(Outcome outcome) {
    std::lock_guard lock(mutex_);
    ++calls_;
    if (calls_ > 1) {
        ADD_FAILURE() << "a completion was called " << calls_ << " times";
        return;
    }
    outcome_ = std::move(outcome);
    answered_.notify_all();
}

}  // namespace corvane::testing
