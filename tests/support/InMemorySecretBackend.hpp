// A keychain in memory for tests. Items hold arbitrary bytes (a test may store data that is not
// UTF-8). Each operation can be scripted to answer with a fixed status instead of doing its work,
// and every call is recorded in order, so a test can check what was asked and in which order.
//
// Thread safety: every member function may be called from any thread.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "Platform/SecretBackend.hpp"

namespace corvane::testing {

class InMemorySecretBackend : public platform::SecretBackend {
  public:
    enum class Op { copyMatching, add, update, remove };

    struct Call {
        Op op;
        platform::SecretItemQuery query;
        bool returnData = false;  // copyMatching only
        std::string data;         // add and update only
    };

    platform::SecretLookup copyMatching(const platform::SecretItemQuery& query,
                                        bool returnData) override;
    std::int32_t add(const platform::SecretItemQuery& query, std::string_view data) override;
    std::int32_t update(const platform::SecretItemQuery& query, std::string_view data) override;
    std::int32_t remove(const platform::SecretItemQuery& query) override;

    // From now on `op` answers `status` without touching the items; nullopt restores it.
    void script(Op op, std::optional<std::int32_t> status);
    // Every operation answers `status` (as when no keychain is reachable: missingEntitlement).
    void scriptAll(std::int32_t status);

    // Direct access to the items, bypassing scripts and the call log.
    void putItem(const platform::SecretItemQuery& query, std::string data);
    std::optional<std::string> item(const platform::SecretItemQuery& query) const;
    std::size_t itemCount() const;

    std::vector<Call> calls() const;
    std::vector<Op> ops() const;

    // Called at the start of every operation, outside the lock, so a test can look at the world
    // (files, for example) at the moment the keychain is asked.
    void observe(std::function<void(const Call&)> observer);

  private:
    using Key = std::tuple<std::string, std::string, std::string>;
    static Key keyOf(const platform::SecretItemQuery& query);
    std::optional<std::int32_t> scripted(Op op) const;  // requires mutex_
    void notify(const Call& call) const;

    mutable std::mutex mutex_;
    std::map<Key, std::string> items_;           // guarded by mutex_
    std::map<Op, std::int32_t> scripts_;         // guarded by mutex_
    std::vector<Call> calls_;                    // guarded by mutex_
    std::function<void(const Call&)> observer_;  // guarded by mutex_
};

}  // namespace corvane::testing
