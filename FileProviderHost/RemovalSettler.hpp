// Settles removals made here of items whose creation may have reached the server (see
// UploadQueue::deferRemoval and PendingRemoval): the removal answered at once, and this deletes
// what the creation made once the server answers, on a thread of its own.
//
// - A creation whose answer came has its item recorded: that item, at that version, is deleted.
//   A changed one (saved since, by anyone) stays: the deletion is refused by the extension.
// - A creation whose answer never came (a time-out, a lost connection, the end of the process)
//   is sent once more, with the kept bytes: the extension takes an object holding those very
//   bytes as the one it made, and puts other bytes beside anything else of the name, so that
//   what is deleted next is only ever what this mount made. A folder goes only while nothing
//   is below it.
// - While the creation is still on its way here, its removal waits for its answer; a removal
//   that failed (the server out of reach) is tried again after kFirstRetry, doubling up to
//   kLastRetry, and at once when another removal is recorded. They go in the order they were
//   made, so that a folder's own removal, recorded after those of what it held, comes last
//   (its deletion would be refused while they stand). Records survive restarts; a new
//   item of a removed one's name is created only after that removal is settled, and is
//   scheduled then.
//
// Thread safety: wake() and waitQuiet() may be called from any thread; start() and stop() once
// each, from one thread. The destructor stops.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "FileProviderHost/Replica.hpp"
#include "FileProviderHost/UploadQueue.hpp"
#include "Platform/Clock.hpp"
#include "Platform/FileProvider/ReplicatedExtension.hpp"
#include "Platform/Logger.hpp"
#include "SharedModels/CorvaneConstants.hpp"

namespace corvane::host {

class RemovalSettler {
  public:
    static constexpr std::chrono::seconds kFirstRetry{1};
    static constexpr std::chrono::seconds kLastRetry{300};

    // `uploads` (which a new item of a removed one's name is scheduled on once that removal is
    // settled) and `sleeper` (which waits before a failed removal goes again) must outlive this
    // object.
    RemovalSettler(std::shared_ptr<fp::ReplicatedExtension> extension,
                   std::shared_ptr<Replica> replica, UploadQueue& uploads,
                   platform::Sleeper* sleeper = &platform::Sleeper::real());
    ~RemovalSettler();
    RemovalSettler(const RemovalSettler&) = delete;
    RemovalSettler& operator=(const RemovalSettler&) = delete;

    // Removes items an earlier process recorded a removal of and was killed before removing,
    // then settles every recorded removal.
    void start();
    // Cancels a request on its way and ends the thread; what is left stays recorded. wake() may
    // still be called after it.
    void stop();
    // Something changed: a removal was recorded, or a creation a removal waits for answered.
    void wake();
    // Waits until every recorded removal was tried since the last wake: settled, waiting for a
    // creation's answer, or waiting to be tried again. False when `limit` passed first.
    bool waitQuiet(std::chrono::milliseconds limit);

  private:
    enum class Result { settled, later };
    void run(std::stop_token stop);
    // Tries the recorded removals in the order they were made, up to the first that cannot be
    // settled yet; true when that one is to be tried again after a wait.
    bool pass(std::stop_token stop);
    Result settle(PendingRemoval removal, std::stop_token stop);

    // Constant after construction.
    const std::shared_ptr<fp::ReplicatedExtension> extension_;
    const std::shared_ptr<Replica> replica_;
    UploadQueue& uploads_;
    platform::Sleeper* const sleeper_;
    const platform::Logger log_{std::string(CorvaneConstants::daemonSubsystem), "Removals"};

    std::mutex mutex_;
    std::condition_variable_any changed_;
    bool woken_ = false;    // guarded by mutex_
    bool passing_ = false;  // guarded by mutex_; a pass over the removals runs
    // Stopped by wake() to end the wait before a retry. Guarded by mutex_.
    std::shared_ptr<std::stop_source> retryWake_;
    std::jthread thread_;
};

}  // namespace corvane::host
