// Keeps each account's local copies within its cache cap. At start and once a minute it asks the
// host for the domain's materialised items, adds up their sizes from the account's metadata
// database, writes the "cacheBytes" and "cacheCapBytes" stats and, above the cap, evicts the
// least recently used files, one after the other, until the use is within the cap. "Free up
// space now" runs the same sweep with a target of zero bytes. After each measured account it
// posts the transfers-changed notification so the transfers model rereads the stats.
//
// Every call to the host is bounded on the main queue's clock: an answer that never comes counts
// as a failure of that call after `callTimeout`, so one lost completion cannot leave the sweeper
// busy and stop all later sweeps. A late answer is ignored.
//
// A file's last use is the later of the host's last-use date and the database row's; a file
// with neither comes first, in the order the host listed it.
//
// Thread safety: main thread only. Build it with create(); callbacks hold it weakly.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Corvane/Core/AccountsInEffect.hpp"
#include "Corvane/Core/DomainService.hpp"
#include "Corvane/Core/MainQueue.hpp"
#include "MetadataStore/MetadataStore.hpp"
#include "Platform/Logger.hpp"
#include "Platform/Notifications.hpp"
#include "SharedModels/AccountConfig.hpp"

namespace corvane::app {

class CacheSweeper : public std::enable_shared_from_this<CacheSweeper> {
  public:
    static constexpr std::chrono::seconds kInterval{60};

    struct Dependencies {
        std::filesystem::path container;
        MainQueue& queue;
        DomainService& service;
        platform::NotificationPoster& notifications;
        // How long one listing or eviction may take before it counts as failed.
        std::chrono::seconds callTimeout{120};
        // The registered domains, swept while the accounts file cannot be read (each within
        // the cap last recorded for it); may be empty.
        RegisteredDomains registeredDomains = {};
    };

    static std::shared_ptr<CacheSweeper> create(Dependencies dependencies);
    ~CacheSweeper();
    CacheSweeper(const CacheSweeper&) = delete;
    CacheSweeper& operator=(const CacheSweeper&) = delete;

    // Starts the periodic sweep and one sweep at once. Once.
    void start();
    // Starts a sweep to zero bytes; dropped while a sweep runs.
    void freeUpSpaceNow();
    // One sweep now, unless one runs (then dropped).
    void sweepAll(bool force);
    bool isSweeping() const { return sweep_.has_value(); }

  private:
    struct Entry {
        std::string id;
        std::int64_t size = 0;
        platform::Date lastUsed;
    };
    struct Sweep {
        bool force = false;
        std::vector<AccountConfig> accounts;
        // The accounts come from the registered domains and carry no cap of their own.
        bool fromDomains = false;
        std::size_t account = 0;  // the account being swept
        // The current account's state.
        MetadataStore* store = nullptr;
        std::vector<Entry> entries;
        std::int64_t total = 0;
        std::int64_t cap = 0;
        std::int64_t reclaimed = 0;
        std::size_t next = 0;  // next entry to consider for eviction
    };
    using Answer = std::function<void(std::exception_ptr, std::vector<host::MaterialisedItem>)>;

    explicit CacheSweeper(Dependencies dependencies);

    // Starts the next account that has a store; ends the sweep after the last.
    void sweepNextAccount();
    void counted(std::vector<host::MaterialisedItem> items);
    void evictNext();
    void finishAccount();
    MetadataStore* openStore(const AccountConfig& account);

    // Issues one host call whose answer (or time-out) runs `then` on the main thread.
    void await(std::function<void(DomainService::ItemsCompletion)> issue, Answer then);
    void answered(std::uint64_t call, std::exception_ptr error,
                  std::vector<host::MaterialisedItem> items);

    const std::filesystem::path container_;
    MainQueue& queue_;
    DomainService& service_;
    platform::NotificationPoster& notifications_;
    const std::chrono::seconds callTimeout_;
    const RegisteredDomains registeredDomains_;
    const platform::Logger log_;

    std::optional<MainQueue::WorkId> timer_;
    std::map<std::string, std::unique_ptr<MetadataStore>> stores_;  // by upper-case id
    std::optional<Sweep> sweep_;
    std::uint64_t lastCall_ = 0;
    std::uint64_t waitingCall_ = 0;  // 0: none
    std::optional<MainQueue::WorkId> waitingTimeout_;
    Answer waitingThen_;
};

}  // namespace corvane::app
