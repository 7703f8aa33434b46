// A domain service whose calls wait until the test answers them, in any order: each call is
// recorded and its completion held until released. Completions run on the releasing thread.
//
// Thread safety: every member may be called from any thread.
#pragma once

#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Corvane/Core/DomainService.hpp"

namespace corvane::testing {

class ScriptedDomainService final : public app::DomainService {
  public:
    struct Call {
        std::string op;          // "getDomains", "add", "remove", "disconnect", "reconnect",
                                 // "materialisedItems", "evict", "pendingChanges"
        std::string identifier;  // the domain's, empty for getDomains
        std::string argument;    // the display name, the reason or the item
        bool operator==(const Call&) const = default;
    };

    void getDomains(DomainsCompletion completion) override;
    void add(const fp::Domain& domain, app::ErrorCompletion completion) override;
    void remove(const std::string& identifier, app::ErrorCompletion completion) override;
    void disconnect(const std::string& identifier, const std::string& reason,
                    app::ErrorCompletion completion) override;
    void reconnect(const std::string& identifier, app::ErrorCompletion completion) override;
    void materialisedItems(const std::string& identifier, ItemsCompletion completion) override;
    void evict(const std::string& identifier, const std::string& item,
               app::ErrorCompletion completion) override;

    void pendingChanges(const std::string& identifier, PendingCompletion completion) override;

    // Every call made so far, in order.
    std::vector<Call> calls() const;
    // Calls made so far with this op.
    std::vector<Call> calls(const std::string& op) const;
    // Calls still waiting for an answer, in order.
    std::vector<Call> pending() const;

    // Answers the oldest waiting call with this op (and identifier, when given). False when no
    // such call waits.
    bool release(const std::string& op, const std::string& identifier = {},
                 std::exception_ptr error = nullptr);
    bool releaseDomains(std::vector<fp::Domain> domains, std::exception_ptr error = nullptr);
    bool releaseItems(const std::string& identifier, std::vector<host::MaterialisedItem> items,
                      std::exception_ptr error = nullptr);
    bool releasePending(const std::string& identifier, host::PendingChanges changes,
                        std::exception_ptr error = nullptr);
    // Answers every waiting call with success and empty lists, also calls made meanwhile, at
    // most `maxCalls`. Returns how many were answered.
    int releaseAll(int maxCalls = 10'000);

  private:
    struct Waiting {
        Call call;
        app::ErrorCompletion onError;
        DomainsCompletion onDomains;
        ItemsCompletion onItems;
        PendingCompletion onPending;
    };
    std::optional<Waiting> take(const std::string& op, const std::string& identifier);
    void record(Waiting waiting);

    mutable std::mutex mutex_;
    std::vector<Call> calls_;       // guarded by mutex_
    std::vector<Waiting> waiting_;  // guarded by mutex_
};

// An error as the domain service hands it over.
std::exception_ptr serviceError(const std::string& message);

}  // namespace corvane::testing
