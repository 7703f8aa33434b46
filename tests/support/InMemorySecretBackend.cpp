/*
 * Keeps keychain items in a map keyed by service, account and access group. Each operation first
 * hands its call to the observer, then, under the mutex, logs it. It then answers the scripted
 * status if one is set, and otherwise acts on the map. The observer is copied out under the lock
 * and run without it, so it can call back into the backend without deadlocking. An observer
 * therefore sees a call before calls() lists it.
 */
#include "support/InMemorySecretBackend.hpp"

namespace corvane::testing {

using platform::SecStatus::duplicateItem;
using platform::SecStatus::itemNotFound;
using platform::SecStatus::success;

InMemorySecretBackend::Key InMemorySecretBackend::keyOf(const platform::SecretItemQuery& query) {
    // Only these three fields identify an item; two queries that agree on them reach the same
    // item.
    return {query.service, query.account, query.accessGroup};
}

// The caller must hold mutex_. A scripted status replaces the whole operation, so copyMatching
// then returns no data even when the item exists.
std::optional<std::int32_t> InMemorySecretBackend::scripted(Op op) const {
    const auto it = scripts_.find(op);
    if (it == scripts_.end()) {
        return std::nullopt;
    }
    return it->second;
}

void InMemorySecretBackend::notify(const Call& call) const {
    std::function<void(const Call&)> observer;
    {
        std::lock_guard lock(mutex_);
        // Copied so the observer runs after the lock is released.
        observer = observer_;
    }
    if (observer) {
        observer(call);
    }
}

void InMemorySecretBackend::observe(std::function<void(const Call&)> observer) {
    std::lock_guard lock(mutex_);
    observer_ = std::move(observer);
}

platform::SecretLookup InMemorySecretBackend::copyMatching(const platform::SecretItemQuery& query,
                                                           bool returnData) {
    notify({Op::copyMatching, query, returnData, {}});
    std::lock_guard lock(mutex_);
    calls_.push_back({Op::copyMatching, query, returnData, {}});
    if (const auto status = scripted(Op::copyMatching)) {
        return {*status, std::nullopt};
    }
    const auto it = items_.find(keyOf(query));
    if (it == items_.end()) {
        return {itemNotFound, std::nullopt};
    }
    platform::SecretLookup found{success, std::nullopt};
    // With returnData false, a found item gives success and no data, which is a plain existence
    // check.
    if (returnData) {
        found.data = it->second;
    }
    return found;
}

std::int32_t InMemorySecretBackend::add(const platform::SecretItemQuery& query,
                                        std::string_view data) {
    notify({Op::add, query, false, std::string(data)});
    std::lock_guard lock(mutex_);
    calls_.push_back({Op::add, query, false, std::string(data)});
    if (const auto status = scripted(Op::add)) {
        return *status;
    }
    // emplace never overwrites. Adding at a taken key answers duplicateItem and leaves the stored
    // data unchanged.
    const auto [it, inserted] = items_.emplace(keyOf(query), std::string(data));
    return inserted ? success : duplicateItem;
}

std::int32_t InMemorySecretBackend::update(const platform::SecretItemQuery& query,
                                           std::string_view data) {
    notify({Op::update, query, false, std::string(data)});
    std::lock_guard lock(mutex_);
    calls_.push_back({Op::update, query, false, std::string(data)});
    if (const auto status = scripted(Op::update)) {
        return *status;
    }
    const auto it = items_.find(keyOf(query));
    // Updating a missing item answers itemNotFound and creates nothing.
    if (it == items_.end()) {
        return itemNotFound;
    }
    it->second = std::string(data);
    return success;
}

std::int32_t InMemorySecretBackend::remove(const platform::SecretItemQuery& query) {
    notify({Op::remove, query, false, {}});
    std::lock_guard lock(mutex_);
    calls_.push_back({Op::remove, query, false, {}});
    if (const auto status = scripted(Op::remove)) {
        return *status;
    }
    // erase returns 0 or 1 here, since keys in the map are unique.
    return items_.erase(keyOf(query)) > 0 ? success : itemNotFound;
}

void InMemorySecretBackend::script(Op op, std::optional<std::int32_t> status) {
    std::lock_guard lock(mutex_);
    if (status) {
        // A new status replaces the one set before for that op; nullopt removes it, so the op
        // works again.
        scripts_[op] = *status;
    } else {
        scripts_.erase(op);
    }
}

void InMemorySecretBackend::scriptAll(std::int32_t status) {
    // Each op is scripted under its own lock, so another thread may briefly see only some ops
    // scripted.
    for (const Op op : {Op::copyMatching, Op::add, Op::update, Op::remove}) {
        script(op, status);
    }
}

void InMemorySecretBackend::putItem(const platform::SecretItemQuery& query, std::string data) {
    std::lock_guard lock(mutex_);
    // Unlike add, this overwrites an existing item, and nothing is logged or notified.
    items_[keyOf(query)] = std::move(data);
}

std::optional<std::string> InMemorySecretBackend::item(
    const platform::SecretItemQuery& query) const {
    std::lock_guard lock(mutex_);
    const auto it = items_.find(keyOf(query));
    if (it == items_.end()) {
        return std::nullopt;
    }
    return it->second;
}

std::size_t InMemorySecretBackend::itemCount() const {
    std::lock_guard lock(mutex_);
    return items_.size();
}

std::vector<InMemorySecretBackend::Call> InMemorySecretBackend::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

std::vector<InMemorySecretBackend::Op> InMemorySecretBackend::ops() const {
    std::lock_guard lock(mutex_);
    std::vector<Op> ops;
    // Kept in the order the calls reached the lock.
    for (const Call& call : calls_) {
        ops.push_back(call.op);
    }
    return ops;
}

}  // namespace corvane::testing
