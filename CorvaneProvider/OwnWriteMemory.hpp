// What this process's writer itself wrote, per item: the ETags its uploads of new contents got
// back and the content versions its store writes produced, so that a save based on the writer's
// own earlier upload is not taken for a change made elsewhere. Each list keeps the last `keep`
// values; nothing is ever removed otherwise, and the memory ends with the process.
//
// Thread safety: every member may be called from any thread; each call is atomic.
#pragma once

#include <deque>
#include <map>
#include <mutex>
#include <string>

namespace corvane {

class OwnWriteMemory {
  public:
    static constexpr std::size_t keep = 8;

    void notePut(const std::string& itemId, const std::string& etag);
    void noteVersion(const std::string& itemId, const std::string& version);
    bool didPut(const std::string& itemId, const std::string& etag) const;
    bool didProduce(const std::string& itemId, const std::string& version) const;

  private:
    using Lists = std::map<std::string, std::deque<std::string>>;
    static void note(Lists& lists, const std::string& itemId, const std::string& value);
    static bool holds(const Lists& lists, const std::string& itemId, const std::string& value);

    mutable std::mutex mutex_;
    Lists puts_;      // guarded by mutex_
    Lists versions_;  // guarded by mutex_
};

}  // namespace corvane
