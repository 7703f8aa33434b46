/*
 * Records, under one mutex, when each folder was last listed and which names renames recently
 * found taken, and ages both against kMaxAge on the injected clock. stateOf fingerprints a
 * folder's children before a listing is asked for. planListing compares that fingerprint with the
 * children as the listing arrives, and decides what to apply and what to drop, leaving alone
 * whatever changed in between.
 */
#include "FileProviderHost/FolderFreshness.hpp"

#include <algorithm>

#include "Platform/FileProvider/ContentType.hpp"

namespace corvane::host {

void FolderFreshness::listed(Inode folder, TimePoint askedAt) {
    std::lock_guard lock(mutex_);
    // operator[] inserts a default (epoch) time on first use, so the max below simply takes
    // askedAt.
    auto& at = listedAt_[folder];
    // Keeping the later time means a slow listing asked earlier does not age the folder. Listed at
    // 40s, then by one asked at 10s, it stays 40s.
    at = std::max(at, askedAt);
}

bool FolderFreshness::due(Inode folder) const {
    const TimePoint current = now();
    std::lock_guard lock(mutex_);
    const auto at = listedAt_.find(folder);
    // Only strictly older counts as due. Listed at 100s, it is not due at 130s but is due at 131s;
    // a folder never listed is always due.
    return at == listedAt_.end() || current - at->second > kMaxAge;
}

void FolderFreshness::foundTaken(Inode folder, const std::string& name) {
    const TimePoint current = now();
    std::lock_guard lock(mutex_);
    // Older ones are of no use any more; this keeps the map small.
    std::erase_if(foundTakenAt_, [&](const auto& each) { return current - each.second > kMaxAge; });
    // A repeated refusal overwrites the pair's time, restarting its kMaxAge window.
    foundTakenAt_[{folder, name}] = current;
}

bool FolderFreshness::foundTakenLately(Inode folder, const std::string& name) const {
    const TimePoint current = now();
    std::lock_guard lock(mutex_);
    const auto at = foundTakenAt_.find({folder, name});
    // Uses <=, so at exactly kMaxAge the name still counts as taken.
    return at != foundTakenAt_.end() && current - at->second <= kMaxAge;
}

ChildrenState stateOf(const std::vector<ReplicaItem>& children) {
    ChildrenState state;
    for (const ReplicaItem& child : children) {
        if (!child.identifier) {
            // Children without an identifier are left out of the state, so planListing neither
            // applies to nor removes them.
            continue;
        }
        // Inode, parent and name, plus versions when present: a move, rename or new version each
        // changes the string.
        std::string where = std::to_string(child.inode) + "/" + std::to_string(child.parent) + "/" +
                            child.name + "/";
        if (child.version) {
            where += fp::textOf(child.version->contentVersion) + "/" +
                     fp::textOf(child.version->metadataVersion);
        }
        state.emplace(*child.identifier, std::move(where));
    }
    return state;
}

namespace {

// Collects identifiers changed or dropped since `before`, then those added since.
std::set<std::string> changedMeanwhile(const ChildrenState& before, const ChildrenState& after) {
    std::set<std::string> changed;
    for (const auto& [identifier, was] : before) {
        const auto now = after.find(identifier);
        if (now == after.end() || now->second != was) {
            changed.insert(identifier);
        }
    }
    for (const auto& [identifier, is] : after) {
        if (!before.contains(identifier)) {
            changed.insert(identifier);
        }
    }
    return changed;
}

bool holdsAsListed(const ReplicaItem& held, const fp::ItemProperties& listed) {
    const bool isFolder = listed.contentType == fp::ContentType::folder();
    if (held.name != listed.filename || held.isFolder != isFolder ||
        held.version != listed.itemVersion) {
        return false;
    }
    // Local changes keep their own size and date whatever the listing says.
    if (isFolder || held.dirty) {
        return true;
    }
    // A listing with no size or date does not count against the held item; value_or compares the
    // size with itself.
    return held.size == listed.documentSize.value_or(held.size) &&
           (!listed.contentModificationDate || held.modified == listed.contentModificationDate);
}

}  // namespace

ListingPlan planListing(const ChildrenState& before, const std::vector<ReplicaItem>& held,
                        const fp::ItemList& listed) {
    // Anything changed between ask and answer is skipped both here and in `gone` below.
    const std::set<std::string> changedHere = changedMeanwhile(before, stateOf(held));
    std::map<std::string, const ReplicaItem*> heldByIdentifier;
    for (const ReplicaItem& child : held) {
        if (child.identifier) {
            heldByIdentifier.emplace(*child.identifier, &child);
        }
    }
    ListingPlan plan;
    std::set<std::string> seen;
    for (const auto& item : listed) {
        fp::ItemProperties properties = fp::ItemProperties::of(*item);
        const std::string identifier = properties.itemIdentifier.rawValue();
        seen.insert(identifier);
        const auto holder = heldByIdentifier.find(identifier);
        if (changedHere.contains(identifier) ||
            (holder != heldByIdentifier.end() && holdsAsListed(*holder->second, properties))) {
            continue;
        }
        plan.apply.push_back(std::move(properties));
    }
    for (const ReplicaItem& child : held) {
        if (child.identifier && !seen.contains(*child.identifier) &&
            !changedHere.contains(*child.identifier)) {
            plan.gone.push_back(child);
        }
    }
    return plan;
}

}  // namespace corvane::host
