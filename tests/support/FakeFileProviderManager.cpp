/*
 * Implements the fake file provider manager and its locator. Each call records what it was asked
 * under mutex_, then calls its completion on the caller's thread after the lock is released and
 * before returning. An eviction's outcome comes first from a one-shot throw, then from the
 * scripted queue, and otherwise is success. The locator hands out the shared manager, or null
 * while unavailable, and counts every lookup.
 */
#include "support/FakeFileProviderManager.hpp"

#include <utility>

#include "Platform/SharedContainer.hpp"

namespace corvane::testing {

void FakeFileProviderManager::signalEnumerator(const fp::ItemIdentifier& container,
                                               fp::ErrorCompletion completion) {
    {
        std::lock_guard lock(mutex_);
        signalled_.push_back(container);
    }
    // The completion runs outside the lock, so it may call back into the fake without deadlock.
    completion(nullptr);
}

void FakeFileProviderManager::evictItem(const fp::ItemIdentifier& identifier,
                                        fp::ErrorCompletion completion) {
    std::exception_ptr outcome;
    {
        std::lock_guard lock(mutex_);
        // The eviction is recorded even when it then throws or fails.
        evictions_.push_back(identifier);
        if (evictThrows_) {
            // exchange clears the armed error, so only the next eviction throws; the lock guard
            // releases mutex_ as the exception leaves.
            std::rethrow_exception(std::exchange(evictThrows_, nullptr));
        }
        if (!evictOutcomes_.empty()) {
            // A null entry in the script means success.
            outcome = evictOutcomes_.front();
            evictOutcomes_.pop_front();
        }
    }
    completion(outcome);
}

void FakeFileProviderManager::throwOnNextEviction(std::exception_ptr error) {
    std::lock_guard lock(mutex_);
    evictThrows_ = std::move(error);
}

std::filesystem::path FakeFileProviderManager::temporaryDirectoryURL() {
    {
        std::lock_guard lock(mutex_);
        // Counted before the error check, so failed requests count too.
        ++temporaryDirectoryRequests_;
        if (temporaryDirectoryError_) {
            // The error is not cleared: every call throws until failTemporaryDirectory is given
            // null.
            std::rethrow_exception(temporaryDirectoryError_);
        }
    }
    platform::createDirectoryWithMode(temporaryDirectory_, 0700);
    return temporaryDirectory_;
}

void FakeFileProviderManager::scriptEvictions(std::vector<std::exception_ptr> outcomes) {
    std::lock_guard lock(mutex_);
    // Replaces any outcomes left over from an earlier script.
    evictOutcomes_.assign(outcomes.begin(), outcomes.end());
}

void FakeFileProviderManager::failTemporaryDirectory(std::exception_ptr error) {
    std::lock_guard lock(mutex_);
    temporaryDirectoryError_ = std::move(error);
}

std::vector<fp::ItemIdentifier> FakeFileProviderManager::signalled() const {
    std::lock_guard lock(mutex_);
    return signalled_;
}

std::vector<fp::ItemIdentifier> FakeFileProviderManager::evictions() const {
    std::lock_guard lock(mutex_);
    return evictions_;
}

int FakeFileProviderManager::temporaryDirectoryRequests() const {
    std::lock_guard lock(mutex_);
    return temporaryDirectoryRequests_;
}

void FakeManagerLocator::setAvailable(bool available) {
    std::lock_guard lock(mutex_);
    available_ = available;
}

int FakeManagerLocator::lookups() const {
    std::lock_guard lock(mutex_);
    return lookups_;
}

fp::ManagerLocator FakeManagerLocator::locator() {
    return [this](const fp::Domain&) -> std::shared_ptr<fp::Manager> {
        std::lock_guard lock(mutex_);
        ++lookups_;
        // The domain argument is ignored; every lookup is counted, available or not.
        return available_ ? manager_ : nullptr;
    };
}

}  // namespace corvane::testing
