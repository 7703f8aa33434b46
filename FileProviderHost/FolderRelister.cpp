#include "FileProviderHost/FolderRelister.hpp"

#include <utility>

namespace corvane::host {

FolderRelister::FolderRelister(std::function<void(Inode)> list) : list_(std::move(list)) {
    thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

FolderRelister::~FolderRelister() {
    stop();
}

void FolderRelister::stop() {
    thread_.request_stop();
    {
        std::lock_guard lock(mutex_);
        changed_.notify_all();
    }
    if (thread_.joinable()) {
        thread_.join();
    }
}

bool FolderRelister::listAndWait(Inode folder, std::chrono::milliseconds bound) {
    std::unique_lock lock(mutex_);
    // A listing of it already running began after the folder was due: its end will do.
    const std::uint64_t wanted = endedAt_[folder] + 1;
    if (wanted_.insert(folder).second) {
        queue_.push_back(folder);
        changed_.notify_all();
    }
    const std::stop_token stop = thread_.get_stop_token();
    return changed_.wait_for(lock, stop, bound, [&] { return endedAt_[folder] >= wanted; });
}

void FolderRelister::run(std::stop_token stop) {
    for (;;) {
        Inode folder = 0;
        {
            std::unique_lock lock(mutex_);
            if (!changed_.wait(lock, stop, [this] { return !queue_.empty(); })) {
                return;
            }
            folder = queue_.front();
            queue_.pop_front();
        }
        try {
            list_(folder);  // reports its own failures
        } catch (...) {
            // nothing to add: the look answers from the replica
        }
        std::lock_guard lock(mutex_);
        wanted_.erase(folder);
        ++endedAt_[folder];
        changed_.notify_all();
    }
}

}  // namespace corvane::host
