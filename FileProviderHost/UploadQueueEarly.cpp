// The upload of a big file that starts while the file settles: its parts go meanwhile, and a
// gate in its request keeps the commit until the settle delay ended with nothing changed.
// Part of UploadQueue (UploadQueue.hpp).
#include <sys/stat.h>

#include "FileProviderHost/UploadQueue.hpp"

namespace corvane::host {

bool UploadQueue::startsEarlyLocked(Inode inode) const {
    struct stat st {};
    if (::stat(replica_->contentsPath(inode).c_str(), &st) != 0 || st.st_size <= kEarlyStartAbove) {
        return false;
    }
    try {
        const auto item = replica_->item(inode);
        return item && !item->isFolder && item->openCount == 0;
    } catch (const std::exception& e) {
        log_.error("A settling file could not be read: %{public}s", std::string(e.what()));
        return false;
    }
}

void UploadQueue::changedEarlyLocked(Inode inode, State& state) {
    if (!state.early || state.sending) {
        return;
    }
    if (state.gate) {
        abandonLocked(inode, state);
        return;
    }
    // Not at its gate yet: the request it makes reads the file as the change left it.
    disarmTimerLocked(inode, state);
    armTimerLocked(inode, state, clock_->monotonicNow() + settleDelay_);
}

void UploadQueue::abandonLocked(Inode inode, State& state) {
    if (!state.gate || state.sending) {
        return;
    }
    if (state.early) {
        disarmTimerLocked(inode, state);
        state.early = false;
    }
    state.gate->abandon();
    state.abandoned = true;
    state.abandonedAt = clock_->monotonicNow();
    changed_.notify_all();
}

void UploadQueue::settleEndedLocked(Inode inode, State& state) {
    state.early = false;
    std::optional<ReplicaItem> item;
    try {
        item = replica_->item(inode);
    } catch (const std::exception& e) {
        log_.error("A settled file could not be read: %{public}s", std::string(e.what()));
    }
    const bool quiet = item && item->dirty && item->openCount == 0 && state.holds == 0 &&
                       !state.cancelRequested && !stopping_;
    if (state.phase == Phase::queued) {
        if (!item || item->openCount > 0) {
            // Gone, or it goes at its last close.
            if (!state.deferred) {
                --queued_;
            }
            state.deferred = false;
            state.phase = Phase::idle;
            forgetIfCleanLocked(inode);
        }
        changed_.notify_all();
        return;
    }
    if (!state.gate || state.sending) {
        return;  // its request is not made yet: it sends as any upload does
    }
    if (!quiet || state.generation != state.gateGeneration) {
        abandonLocked(inode, state);
        return;
    }
    if (state.gatedCreation) {
        noteCreationSent(inode, state.gatedCreation->first, state.gatedCreation->second);
    }
    state.sending = true;
    state.gate->open();
    changed_.notify_all();
}

}  // namespace corvane::host
