/*
 * Keeps the reply's progress under one mutex: advance and finish update reach_ and wake every
 * waiter, while reach and waitFor copy it out. Once the state leaves growing, later calls to
 * advance or finish change nothing.
 */
#include "Platform/PartialFile.hpp"

#include <unistd.h>

#include <utility>

namespace corvane::platform {

PartialFile::PartialFile(int readFd, std::int64_t total, std::string version,
                         std::optional<Date> modified)
    : fd_(readFd), total_(total), version_(std::move(version)), modified_(modified) {}

PartialFile::~PartialFile() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

void PartialFile::advance(std::int64_t written) {
    {
        std::lock_guard lock(mutex_);
        if (reach_.state != State::growing) {
            return;
        }
        reach_.written = written;
    }
    changed_.notify_all();
}

void PartialFile::finish(bool whole) {
    {
        std::lock_guard lock(mutex_);
        if (reach_.state != State::growing) {
            return;
        }
        // A claim of whole counts only when every announced byte arrived: with total 100,
        // finish(true) after advance(90) gives failed.
        reach_.state = whole && reach_.written == total_ ? State::whole : State::failed;
    }
    changed_.notify_all();
}

PartialFile::Reach PartialFile::reach() const {
    std::lock_guard lock(mutex_);
    return reach_;
}

PartialFile::Reach PartialFile::waitFor(std::int64_t end, std::stop_token stop) const {
    std::unique_lock lock(mutex_);
    // A stop request ends the wait early, returning the reach with its state still growing.
    changed_.wait(lock, stop,
                  [&] { return reach_.state != State::growing || reach_.written >= end; });
    return reach_;
}

}  // namespace corvane::platform
