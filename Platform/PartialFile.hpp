// A file that one download reply is writing, readable while it grows: the writer says how far
// its bytes reach and how the reply ended; readers wait for the range they want. Every byte
// comes from that one reply, so a reader sees one version of the object or an end that says
// the reply failed, never bytes of two replies.
//
// Thread safety: every member may be called from any thread at any time.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "Platform/Date.hpp"

namespace corvane::platform {

class PartialFile {
  public:
    enum class State { growing, whole, failed };

    // How far the bytes reached when a wait ended.
    struct Reach {
        State state = State::growing;
        std::int64_t written = 0;
    };

    // Takes `readFd`, a descriptor that reads the file; `total` is the length the reply
    // announced; `version` names the object's bytes (its ETag), empty when the reply had none;
    // `modified` is the date the object stores for its file, when it has one.
    PartialFile(int readFd, std::int64_t total, std::string version,
                std::optional<Date> modified = std::nullopt);
    ~PartialFile();
    PartialFile(const PartialFile&) = delete;
    PartialFile& operator=(const PartialFile&) = delete;

    int fd() const { return fd_; }
    std::int64_t total() const { return total_; }
    const std::string& version() const { return version_; }
    const std::optional<Date>& modified() const { return modified_; }

    // The writer's side: `written` bytes from the start are in the file.
    void advance(std::int64_t written);
    // The writer's side, once: `whole` when every announced byte was written and checked.
    void finish(bool whole);

    Reach reach() const;
    // Waits until the first `end` bytes are written, the file is whole or failed, or `stop`.
    Reach waitFor(std::int64_t end, std::stop_token stop) const;

  private:
    const int fd_;
    const std::int64_t total_;
    const std::string version_;
    const std::optional<Date> modified_;
    mutable std::mutex mutex_;
    mutable std::condition_variable_any changed_;
    Reach reach_;  // guarded by mutex_
};

}  // namespace corvane::platform
