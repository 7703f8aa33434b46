/*
 * Keeps two per-item lists, for ETags of uploads and for produced versions, both under one mutex.
 * `note` appends a value and evicts the oldest past `keep`; `holds` searches a list linearly.
 */
#include "CorvaneProvider/OwnWriteMemory.hpp"

#include <algorithm>

namespace corvane {

void OwnWriteMemory::note(Lists& lists, const std::string& itemId, const std::string& value) {
    // `operator[]` creates an empty list the first time an item is noted.
    std::deque<std::string>& list = lists[itemId];
    list.push_back(value);
    // With keep = 8, the ninth value noted drops the first, which is then no longer found. A
    // repeated value takes a slot of its own.
    if (list.size() > keep) {
        list.pop_front();
    }
}

bool OwnWriteMemory::holds(const Lists& lists, const std::string& itemId,
                           const std::string& value) {
    // `find` rather than `operator[]`, so asking about an unknown item returns false without
    // adding an entry.
    const auto found = lists.find(itemId);
    return found != lists.end() &&
           std::find(found->second.begin(), found->second.end(), value) != found->second.end();
}

void OwnWriteMemory::notePut(const std::string& itemId, const std::string& etag) {
    std::lock_guard lock(mutex_);
    note(puts_, itemId, etag);
}

void OwnWriteMemory::noteVersion(const std::string& itemId, const std::string& version) {
    std::lock_guard lock(mutex_);
    note(versions_, itemId, version);
}

bool OwnWriteMemory::didPut(const std::string& itemId, const std::string& etag) const {
    std::lock_guard lock(mutex_);
    return holds(puts_, itemId, etag);
}

bool OwnWriteMemory::didProduce(const std::string& itemId, const std::string& version) const {
    std::lock_guard lock(mutex_);
    return holds(versions_, itemId, version);
}

}  // namespace corvane
