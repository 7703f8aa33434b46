// Lists folders again on a thread of its own, so that a look at a folder waits for its listing
// only a moment: a server that hangs would otherwise hold every look at a folder for its
// time-outs, where the replica has an answer. A listing that takes longer goes on, and tells the
// kernel what it changed once it comes.
//
// Thread safety: every member may be called from any thread. The destructor stops the thread
// and waits for the listing it runs.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <stop_token>
#include <thread>

#include "FileProviderHost/Replica.hpp"

namespace corvane::host {

class FolderRelister {
  public:
    // `list` lists one folder again; it runs on the relister's thread, one folder at a time.
    explicit FolderRelister(std::function<void(Inode)> list);
    ~FolderRelister();
    FolderRelister(const FolderRelister&) = delete;
    FolderRelister& operator=(const FolderRelister&) = delete;

    // Has `folder` listed (once, however many ask while it waits or runs) and waits for that
    // listing for at most `bound`. True when it ended in time.
    bool listAndWait(Inode folder, std::chrono::milliseconds bound);
    // Stops the thread and waits for it; nothing is listed afterwards. Idempotent.
    void stop();

  private:
    void run(std::stop_token stop);

    const std::function<void(Inode)> list_;
    std::mutex mutex_;
    std::condition_variable_any changed_;
    std::deque<Inode> queue_;                 // guarded by mutex_
    std::set<Inode> wanted_;                  // guarded by mutex_: queued or running
    std::map<Inode, std::uint64_t> endedAt_;  // guarded by mutex_: listings ended, per folder
    std::jthread thread_;                     // last: stopped and joined first
};

}  // namespace corvane::host
