// A file provider manager that plays the system's side for one domain: records signals and
// evictions, answers evictions from a script, and gives a private temporary folder. Also a
// locator over it that can be told to answer none.
//
// Thread safety: every member may be called from any thread.
#pragma once

#include <deque>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

#include "Platform/FileProvider/Manager.hpp"

namespace corvane::testing {

class FakeFileProviderManager final : public fp::Manager {
  public:
    // `temporaryDirectory` is created with mode 0700 on first use.
    explicit FakeFileProviderManager(std::filesystem::path temporaryDirectory)
        : temporaryDirectory_(std::move(temporaryDirectory)) {}

    void signalEnumerator(const fp::ItemIdentifier& container,
                          fp::ErrorCompletion completion) override;
    // Answers with the next scripted outcome, or success when the script is empty.
    void evictItem(const fp::ItemIdentifier& identifier, fp::ErrorCompletion completion) override;
    std::filesystem::path temporaryDirectoryURL() override;

    // The next evictions fail with these errors, in order (null = success).
    void scriptEvictions(std::vector<std::exception_ptr> outcomes);
    // The next evictItem throws `error` instead of answering, as a broken system would.
    void throwOnNextEviction(std::exception_ptr error);
    // temporaryDirectoryURL() throws this while set.
    void failTemporaryDirectory(std::exception_ptr error);

    std::vector<fp::ItemIdentifier> signalled() const;
    std::vector<fp::ItemIdentifier> evictions() const;
    int temporaryDirectoryRequests() const;

  private:
    const std::filesystem::path temporaryDirectory_;
    mutable std::mutex mutex_;
    std::deque<std::exception_ptr> evictOutcomes_;  // guarded by mutex_
    std::exception_ptr temporaryDirectoryError_;    // guarded by mutex_
    std::exception_ptr evictThrows_;                // guarded by mutex_
    std::vector<fp::ItemIdentifier> signalled_;     // guarded by mutex_
    std::vector<fp::ItemIdentifier> evictions_;     // guarded by mutex_
    int temporaryDirectoryRequests_ = 0;            // guarded by mutex_
};

// A locator that answers the fake for every domain, or none while `available` is false.
class FakeManagerLocator {
  public:
    explicit FakeManagerLocator(std::shared_ptr<FakeFileProviderManager> manager)
        : manager_(std::move(manager)) {}

    void setAvailable(bool available);
    int lookups() const;
    // A locator function that refers to this object, which must outlive it.
    fp::ManagerLocator locator();

  private:
    std::shared_ptr<FakeFileProviderManager> manager_;
    mutable std::mutex mutex_;
    bool available_ = true;  // guarded by mutex_
    int lookups_ = 0;        // guarded by mutex_
};

}  // namespace corvane::testing
