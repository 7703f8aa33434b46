/*
 * Keeps every entered run in one list guarded by mutex_. enter() records a run with an order
 * number, and a nested run reuses its enclosing run's number. waitForTurn() blocks on changed_
 * until mustWait() finds no conflicting entry, then marks the run running and pushes it on the
 * thread-local runningHere stack. The Place destructor calls leave(), which erases the entry and
 * wakes every waiter to check again.
 */
#include "SharedModels/KeyedSerializer.hpp"

#include <algorithm>
#include <set>

namespace corvane {
namespace {

// The runs this thread is inside, innermost last, each with its serializer: a run entered while
// one is running on the same thread and serializer is nested in it.
thread_local std::vector<std::pair<const void*, const void*>> runningHere;

// The subtree claim's key must be a prefix of `key`: a folder "a/" covers "a/b.txt" and "a/"
// itself, but not "b/a/".
bool covers(const KeyedSerializer::Claim& folder, const std::string& key) {
    return folder.scope == KeyedSerializer::Claim::Scope::subtree &&
           key.compare(0, folder.key.size(), folder.key) == 0;
}

}  // namespace

bool KeyedSerializer::Claim::meets(const Claim& other) const {
    return key == other.key || covers(*this, other.key) || covers(other, key);
}

KeyedSerializer::Place::~Place() {
    if (owner_) {
        owner_->leave(entry_);
    }
}

const std::vector<KeyedSerializer::Claim>& KeyedSerializer::Place::claims() const {
    return entry_->claims;
}

KeyedSerializer::Place KeyedSerializer::enter(std::vector<Claim> claims) {
    const Entry* enclosing = nullptr;
    // runningHere is per thread, so it is read before locking; the innermost run of this
    // serializer becomes the enclosing one.
    for (auto it = runningHere.rbegin(); it != runningHere.rend(); ++it) {
        if (it->first == this) {
            enclosing = static_cast<const Entry*>(it->second);
            break;
        }
    }
    std::lock_guard lock(mutex_);
    Entry entry;
    entry.claims = std::move(claims);
    entry.enclosing = enclosing;
    // A nested run shares its enclosing run's number: with the enclosing run at 5, the nested one
    // is also 5, so runs 0 to 4 still come before it.
    entry.order = enclosing ? enclosing->order : nextOrder_++;
    entries_.push_back(std::move(entry));
    // std::list iterators stay valid while other entries are erased, so this Place and the Entry
    // pointers in runningHere hold until this entry leaves.
    return Place(this, std::prev(entries_.end()));
}

bool KeyedSerializer::mustWait(const Entry& entry) const {
    const auto encloses = [&](const Entry& other) {
        for (const Entry* outer = entry.enclosing; outer; outer = outer->enclosing) {
            if (outer == &other) {
                return true;
            }
        }
        return false;
    };
    for (const Entry& other : entries_) {
        if (&other == &entry || encloses(other)) {
            continue;
        }
        // An entry of equal or higher order that is not yet running is skipped. One that is
        // already running is still checked, whatever its order.
        if (other.order >= entry.order && !other.running) {
            continue;  // later, and waiting: it waits for this one
        }
        for (const Claim& mine : entry.claims) {
            for (const Claim& theirs : other.claims) {
                if (mine.meets(theirs)) {
                    return true;
                }
            }
        }
    }
    return false;
}

void KeyedSerializer::waitForTurn(Place& place) {
    {
        // Deliberately not cancellable: a cancelled run still keeps its place in the order.
        std::unique_lock lock(mutex_);
        // The predicate is checked again after every notify_all from leave(), under the same mutex
        // that guards `running`.
        changed_.wait(lock, [&] { return !mustWait(*place.entry_); });
        place.entry_->running = true;
    }
    // This is pushed after the lock is released, so enter() calls made by the operation find this
    // run as their enclosing one.
    runningHere.emplace_back(this, &*place.entry_);
}

void KeyedSerializer::stopRunning(Place& place) noexcept {
    // The entry is found by value rather than popped, so it is removed wherever it sits in the
    // stack.
    const auto own = std::find(runningHere.begin(), runningHere.end(),
                               std::pair<const void*, const void*>(this, &*place.entry_));
    if (own != runningHere.end()) {
        runningHere.erase(own);
    }
}

void KeyedSerializer::leave(std::list<Entry>::iterator entry) noexcept {
    {
        std::lock_guard lock(mutex_);
        entries_.erase(entry);
    }
    // Waking everyone after unlocking lets each waiter re-run mustWait(); any of them may have
    // waited only on this entry.
    changed_.notify_all();
}

std::size_t KeyedSerializer::runsInFlight() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

std::vector<std::string> KeyedSerializer::activeKeys() const {
    std::lock_guard lock(mutex_);
    // The set drops keys that several runs claim.
    std::set<std::string> keys;
    for (const Entry& entry : entries_) {
        for (const Claim& claim : entry.claims) {
            keys.insert(claim.key);
        }
    }
    return {keys.begin(), keys.end()};
}

}  // namespace corvane
