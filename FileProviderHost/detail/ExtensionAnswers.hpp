// Waiting for the extension's answers on the caller's thread: one completion, one listing page,
// one round of the change feed. The extension may answer on any thread, before or after its
// entry point returns, and answers each call exactly once: an Answer holds one value.
//
// Thread safety: every member may be called from any thread.
#pragma once

#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "Platform/FileProvider/Enumerator.hpp"

namespace corvane::detail {

// One answer of the extension, waited for on the caller's thread.
template <typename T>
class Answer {
  public:
    void set(T value) {
        std::lock_guard lock(mutex_);
        if (!value_) {
            value_ = std::move(value);
            done_.notify_all();
        }
    }
    T wait() {
        std::unique_lock lock(mutex_);
        done_.wait(lock, [this] { return value_.has_value(); });
        return std::move(*value_);
    }

  private:
    std::mutex mutex_;
    std::condition_variable done_;
    std::optional<T> value_;
};

struct WriteResult {
    std::shared_ptr<const fp::Item> item;
    bool shouldFetchContent = false;
    std::exception_ptr error;
};

// The completion handler of createItem and modifyItem, handing what it gets to `answer`.
inline auto completionInto(Answer<WriteResult>& answer) {
    return [&answer](std::shared_ptr<const fp::Item> item, fp::ItemFields, bool refetch,
                     std::exception_ptr error) {
        answer.set({std::move(item), refetch, error});
    };
}

class ListingCollector final : public fp::EnumerationObserver {
  public:
    struct Result {
        fp::ItemList items;
        std::optional<fp::Page> next;
        std::exception_ptr error;
    };
    void didEnumerate(fp::ItemList items) override {
        std::lock_guard lock(mutex_);
        items_.insert(items_.end(), items.begin(), items.end());
    }
    void finishEnumerating(std::optional<fp::Page> nextPage) override {
        finish(Result{{}, std::move(nextPage), nullptr});
    }
    void finishEnumeratingWithError(std::exception_ptr error) override {
        finish(Result{{}, std::nullopt, error});
    }
    Answer<Result> answer;

  private:
    void finish(Result result) {
        {
            std::lock_guard lock(mutex_);
            result.items = std::move(items_);
        }
        answer.set(std::move(result));
    }
    std::mutex mutex_;
    fp::ItemList items_;
};

class ChangeCollector final : public fp::ChangeObserver {
  public:
    struct Result {
        fp::ItemList updated;
        std::vector<fp::ItemIdentifier> deleted;
        std::optional<fp::SyncAnchor> anchor;
        bool moreComing = false;
        std::exception_ptr error;
    };
    void didUpdate(fp::ItemList items) override {
        std::lock_guard lock(mutex_);
        pending_.updated.insert(pending_.updated.end(), items.begin(), items.end());
    }
    void didDeleteItems(std::vector<fp::ItemIdentifier> identifiers) override {
        std::lock_guard lock(mutex_);
        pending_.deleted.insert(pending_.deleted.end(), identifiers.begin(), identifiers.end());
    }
    void finishEnumeratingChanges(fp::SyncAnchor anchor, bool moreComing) override {
        Result result;
        {
            std::lock_guard lock(mutex_);
            result = std::move(pending_);
        }
        result.anchor = std::move(anchor);
        result.moreComing = moreComing;
        answer.set(std::move(result));
    }
    void finishEnumeratingWithError(std::exception_ptr error) override {
        Result result;
        result.error = error;
        answer.set(std::move(result));
    }
    Answer<Result> answer;

  private:
    std::mutex mutex_;
    Result pending_;
};

}  // namespace corvane::detail
