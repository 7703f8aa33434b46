/*
 * Implements a test domain service that never answers by itself: every entry point goes through
 * record(), which appends the call to a full history and parks its completion in a waiting list.
 * The test answers later with release, releaseDomains, releaseItems, releasePending or releaseAll.
 * Each of these removes one waiting entry under the mutex and then runs its completion after the
 * lock is released, so a completion may call back into the service. calls() and pending() return
 * copies, so the caller holds a snapshot.
 */
#include "support/ScriptedDomainService.hpp"

#include <stdexcept>

namespace corvane::testing {

// Appends to the history and the waiting list under one lock, so both keep the same call order.
// The history is never trimmed, while waiting_ loses entries as they are released.
void ScriptedDomainService::record(Waiting waiting) {
    std::lock_guard lock(mutex_);
    calls_.push_back(waiting.call);
    waiting_.push_back(std::move(waiting));
}

void ScriptedDomainService::getDomains(DomainsCompletion completion) {
    // Only the slot matching this entry point's completion type is filled (the order is call,
    // onError, onDomains, onItems, onPending). release() and releaseAll() tell the kinds apart by
    // which slot is set.
    record({{"getDomains", "", ""}, {}, std::move(completion), {}, {}});
}

void ScriptedDomainService::add(const fp::Domain& domain, app::ErrorCompletion completion) {
    // The identifier and display name land in the Call's identifier and argument, which tests
    // compare against through Call's defaulted equality.
    record({{"add", domain.identifier, domain.displayName}, std::move(completion), {}, {}, {}});
}

void ScriptedDomainService::remove(const std::string& identifier, app::ErrorCompletion completion) {
    record({{"remove", identifier, ""}, std::move(completion), {}, {}, {}});
}

void ScriptedDomainService::disconnect(const std::string& identifier, const std::string& reason,
                                       app::ErrorCompletion completion) {
    record({{"disconnect", identifier, reason}, std::move(completion), {}, {}, {}});
}

void ScriptedDomainService::reconnect(const std::string& identifier,
                                      app::ErrorCompletion completion) {
    record({{"reconnect", identifier, ""}, std::move(completion), {}, {}, {}});
}

void ScriptedDomainService::materialisedItems(const std::string& identifier,
                                              ItemsCompletion completion) {
    record({{"materialisedItems", identifier, ""}, {}, {}, std::move(completion), {}});
}

void ScriptedDomainService::evict(const std::string& identifier, const std::string& item,
                                  app::ErrorCompletion completion) {
    record({{"evict", identifier, item}, std::move(completion), {}, {}, {}});
}

void ScriptedDomainService::pendingChanges(const std::string& identifier,
                                           PendingCompletion completion) {
    record({{"pendingChanges", identifier, ""}, {}, {}, {}, std::move(completion)});
}

bool ScriptedDomainService::releasePending(const std::string& identifier,
                                           host::PendingChanges changes, std::exception_ptr error) {
    // An empty identifier matches any waiting pendingChanges call. An entry found under this op
    // always carries onPending, so it is called directly.
    auto waiting = take("pendingChanges", identifier);
    if (!waiting) {
        return false;
    }
    waiting->onPending(std::move(changes), error);
    return true;
}

std::vector<ScriptedDomainService::Call> ScriptedDomainService::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

std::vector<ScriptedDomainService::Call> ScriptedDomainService::calls(const std::string& op) const {
    std::lock_guard lock(mutex_);
    std::vector<Call> found;
    for (const auto& call : calls_) {
        if (call.op == op) {
            found.push_back(call);
        }
    }
    return found;
}

std::vector<ScriptedDomainService::Call> ScriptedDomainService::pending() const {
    std::lock_guard lock(mutex_);
    std::vector<Call> found;
    for (const auto& waiting : waiting_) {
        found.push_back(waiting.call);
    }
    return found;
}

std::optional<ScriptedDomainService::Waiting> ScriptedDomainService::take(
    const std::string& op, const std::string& identifier) {
    std::lock_guard lock(mutex_);
    for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
        // An empty identifier matches any call with that op, which is how getDomains, recorded
        // with an empty identifier, is found. The scan runs from the front, so the oldest match
        // wins.
        if (it->call.op == op && (identifier.empty() || it->call.identifier == identifier)) {
            // Moved out before erase(), which invalidates the iterator.
            auto waiting = std::move(*it);
            waiting_.erase(it);
            return waiting;
        }
    }
    return std::nullopt;
}

bool ScriptedDomainService::release(const std::string& op, const std::string& identifier,
                                    std::exception_ptr error) {
    auto waiting = take(op, identifier);
    if (!waiting) {
        return false;
    }
    // Exactly one completion is set per entry, so the first set one decides the kind. List and
    // pending kinds get an empty payload next to the error, so release(op, id, serviceError(...))
    // fails any kind of call.
    if (waiting->onDomains) {
        waiting->onDomains({}, error);
    } else if (waiting->onItems) {
        waiting->onItems({}, error);
    } else if (waiting->onPending) {
        waiting->onPending({}, error);
    } else {
        waiting->onError(error);
    }
    return true;
}

bool ScriptedDomainService::releaseDomains(std::vector<fp::Domain> domains,
                                           std::exception_ptr error) {
    // Every getDomains call is recorded with an empty identifier, so this takes the oldest one.
    auto waiting = take("getDomains", "");
    if (!waiting) {
        return false;
    }
    waiting->onDomains(std::move(domains), error);
    return true;
}

bool ScriptedDomainService::releaseItems(const std::string& identifier,
                                         std::vector<host::MaterialisedItem> items,
                                         std::exception_ptr error) {
    auto waiting = take("materialisedItems", identifier);
    if (!waiting) {
        return false;
    }
    waiting->onItems(std::move(items), error);
    return true;
}

int ScriptedDomainService::releaseAll(int maxCalls) {
    int answered = 0;
    // The count is checked before each take, so calls that completions make meanwhile are answered
    // in the same loop. maxCalls stops a completion that always calls again. For example, with
    // maxCalls 3 and five waiting, the three oldest are answered, 3 is returned and two stay.
    while (answered < maxCalls) {
        std::optional<Waiting> waiting;
        {
            std::lock_guard lock(mutex_);
            if (waiting_.empty()) {
                break;
            }
            // The front is taken under the lock and the completion runs after it is released, so
            // completions can call back into the service without deadlocking on mutex_.
            waiting = std::move(waiting_.front());
            waiting_.erase(waiting_.begin());
        }
        if (waiting->onDomains) {
            waiting->onDomains({}, nullptr);
        } else if (waiting->onItems) {
            waiting->onItems({}, nullptr);
        } else if (waiting->onPending) {
            waiting->onPending({0, {}}, nullptr);
        } else {
            waiting->onError(nullptr);
        }
        ++answered;
    }
    return answered;
}

std::exception_ptr serviceError(const std::string& message) {
    // Wraps the message in std::runtime_error and captures it as the exception_ptr form in which
    // every completion here takes its error.
    return std::make_exception_ptr(std::runtime_error(message));
}

}  // namespace corvane::testing
