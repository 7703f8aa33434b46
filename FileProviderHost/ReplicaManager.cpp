/*
 * Forwards the extension's signals and evictions to whichever FileOperations is attached, with one
 * mutex guarding both the attachment and the waiting-signal flag. A signal that finds nothing
 * attached only sets the flag, and attach() turns it into a single requestSync(), so any number of
 * early signals become one sync. Completions are called after the lock is released.
 */
#include "FileProviderHost/ReplicaManager.hpp"

#include "Platform/FileProvider/FileProviderError.hpp"

namespace corvane::host {

ReplicaManager::ReplicaManager(std::filesystem::path temporaryDirectory)
    : temporaryDirectory_(std::move(temporaryDirectory)) {
    std::filesystem::create_directories(temporaryDirectory_);
    // Replace, not add: a folder that already existed with wider permissions is narrowed to
    // owner-only.
    std::filesystem::permissions(temporaryDirectory_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace);
}

void ReplicaManager::attach(FileOperations* operations) {
    std::lock_guard lock(mutex_);
    operations_ = operations;
    if (operations_ && signalWaiting_) {
        signalWaiting_ = false;
        operations_->requestSync();
    }
}

void ReplicaManager::detach() {
    std::lock_guard lock(mutex_);
    operations_ = nullptr;
}

void ReplicaManager::signalEnumerator(const fp::ItemIdentifier&, fp::ErrorCompletion completion) {
    // One change feed serves the whole domain, whichever container was named; signals that come
    // while one runs fold into one more run.
    {
        std::lock_guard lock(mutex_);
        if (operations_) {
            operations_->requestSync();
        } else {
            signalWaiting_ = true;
        }
    }
    completion(nullptr);
}

void ReplicaManager::evictItem(const fp::ItemIdentifier& identifier,
                               fp::ErrorCompletion completion) {
    // The answer is taken under the lock, but the completion runs after it is released, so a
    // completion that calls back into this manager does not block on the non-recursive mutex_.
    std::exception_ptr error;
    {
        std::lock_guard lock(mutex_);
        error = operations_ ? operations_->evict(identifier.rawValue())
                            : std::make_exception_ptr(
                                  fp::FileProviderError(fp::FileProviderErrorCode::noSuchItem));
    }
    completion(error);
}

std::filesystem::path ReplicaManager::temporaryDirectoryURL() {
    return temporaryDirectory_;
}

}  // namespace corvane::host
