// How current the replica's view of each folder is: when this process last listed it from the
// server. The change poll only watches the root and the folders listed most recently, so a folder
// a person looks at (lists, or asks for a name it does not show) is listed again once its last
// listing is older than one poll interval; a fresh one is answered from the replica alone.
// Nothing is stored: after a restart every folder is listed again at its first look.
//
// Also what keeps a listing from undoing what changed here while it was on its way: a listing
// reflects the server as of when it was asked for, and an upload that landed (or a rename made)
// since must not be taken back by it.
//
// Thread safety: FolderFreshness may be used from any thread; the functions are pure.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "FileProviderHost/Replica.hpp"
#include "Platform/Clock.hpp"
#include "Platform/FileProvider/Enumerator.hpp"
#include "Platform/FileProvider/Item.hpp"
#include "Platform/Scheduler.hpp"

namespace corvane::host {

class FolderFreshness {
  public:
    using TimePoint = std::chrono::steady_clock::time_point;
    // The change poll's interval: a folder it watches is never older than this.
    static constexpr std::chrono::seconds kMaxAge{30};
    // How long a look waits for its folder's listing before the replica answers it.
    static constexpr std::chrono::seconds kLookWait{2};

    // `clock` must outlive this object.
    explicit FolderFreshness(const platform::Clock* clock) : clock_(clock) {}
    // Replaces the clock; before the first request.
    void setClock(const platform::Clock* clock) { clock_ = clock; }

    TimePoint now() const { return clock_->monotonicNow(); }
    // `folder` was listed by a listing asked for at `askedAt`.
    void listed(Inode folder, TimePoint askedAt);
    // True when `folder` was not listed by this process in the last kMaxAge.
    bool due(Inode folder) const;

    // A rename onto `name` in `folder` was refused because another writer took the name, which
    // shows since.
    void foundTaken(Inode folder, const std::string& name);
    // True within kMaxAge of foundTaken: a rename that would replace it is refused as well.
    bool foundTakenLately(Inode folder, const std::string& name) const;

  private:
    const platform::Clock* clock_;
    mutable std::mutex mutex_;
    std::map<Inode, TimePoint> listedAt_;                              // guarded by mutex_
    std::map<std::pair<Inode, std::string>, TimePoint> foundTakenAt_;  // guarded by mutex_
};

// The time of a scheduler as a clock: folders age on the time that drives the change poll.
class SchedulerTime final : public platform::Clock {
  public:
    explicit SchedulerTime(const platform::Scheduler& scheduler) : scheduler_(scheduler) {}
    std::chrono::steady_clock::time_point monotonicNow() const override { return scheduler_.now(); }
    platform::Date wallNow() const override { return platform::Date::now(); }

  private:
    const platform::Scheduler& scheduler_;
};

// What a folder's children were, by identifier: where each was and which version it had.
using ChildrenState = std::map<std::string, std::string>;
ChildrenState stateOf(const std::vector<ReplicaItem>& children);

// What a folder's listing changes in the replica.
struct ListingPlan {
    std::vector<fp::ItemProperties> apply;  // new or changed remotely
    std::vector<ReplicaItem> gone;          // held, and no longer listed
};
// `before`: the folder's children when the listing was asked for; `held`: when it came. What
// came, went, moved, was renamed or took another version in between changed here (an upload
// landed, a rename was answered): the listing leaves it alone, and the change feed brings what
// the server says of it. What the replica already holds as listed is not applied again, which
// would change nothing yet tell the kernel to drop what it cached of the item.
ListingPlan planListing(const ChildrenState& before, const std::vector<ReplicaItem>& held,
                        const fp::ItemList& listed);

}  // namespace corvane::host
