// The upload side of a mounted domain: hands the changed contents of files to the extension
// (createItem for a file it does not know yet, modifyItem with the base version held for one it
// does), each upload reading a snapshot that no later write can change.
//
// - noteWritten counts the writes of a file; the first one since the last acknowledged upload
//   records the dirty flag in the replica, the others touch nothing but memory.
// - schedule starts an upload of a file unless one runs for it. A running upload that ends with
//   newer writes than its snapshot goes again while the file is closed, so writes made during an
//   upload are never lost; the dirty flag is only cleared when no write came since the snapshot.
// - scheduleLeftovers hands every file the replica holds as dirty (changes an earlier process
//   left unacknowledged) to an upload.
// - A failed upload keeps the dirty flag and is tried again after a growing delay (kFirstRetry,
//   doubling up to kLastRetry) while the file is closed, until it goes up; a close after new
//   writes or the next start tries at once, and so does the failed upload itself when writes
//   came while it ran. Waiting to try again does not count as running.
// - Snapshots: a file no handle has open is snapshotted as a second link to its contents file,
//   which costs no copy; one with open handles is copied. Whoever writes to a contents file
//   must therefore first unshare() it while a handle of the file is counted open in the
//   replica, or write through writeUnshared(); either gives the contents a file of their own
//   when a snapshot still shares it, so the write never reaches an upload.
//
// Thread safety: every member may be called from any thread, also at the same time. The
// callbacks run on upload threads with no lock of this class held. The destructor cancels every
// upload and waits for their threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string_view>
#include <thread>
#include <vector>

#include "FileProviderHost/Replica.hpp"
#include "Platform/Clock.hpp"
#include "Platform/FileProvider/ReplicatedExtension.hpp"
#include "Platform/Logger.hpp"
#include "SharedModels/CorvaneConstants.hpp"

namespace corvane::host {

class UploadQueue {
  public:
    struct Callbacks {
        // Applies the item the extension answered an upload of `inode` with, and tells the kernel
        // what changed. Required.
        std::function<void(const fp::ItemProperties& item, Inode inode)> applyUploaded;
        // The extension answered that the item now holds other bytes than the ones sent (after a
        // conflict), and no write came since the snapshot. May be empty.
        std::function<void(Inode inode)> contentsReplaced;
    };

    // The wait before a failed upload is tried again: the first, and the longest it grows to. Long
    // enough not to hammer a server that is down; short enough that an outage's end is noticed
    // within minutes.
    static constexpr std::chrono::seconds kFirstRetry{1};
    static constexpr std::chrono::seconds kLastRetry{300};

    // Snapshots are kept in `<replica folder>/staging` (made 0700 here), on the replica's file
    // system. Throws std::filesystem::filesystem_error when it cannot be made. `sleeper` waits
    // between attempts and must outlive this object.
    UploadQueue(std::shared_ptr<fp::ReplicatedExtension> extension,
                std::shared_ptr<Replica> replica, Callbacks callbacks,
                platform::Sleeper* sleeper = &platform::Sleeper::real());
    ~UploadQueue();
    UploadQueue(const UploadQueue&) = delete;
    UploadQueue& operator=(const UploadQueue&) = delete;

    // For tests: `hook` runs as an upload passes a named point ("snapshot: decided": it chose
    // to link or copy the contents, and does so next). Set before the first upload.
    void setPassHook(std::function<void(std::string_view point)> hook);

    // A write reached the contents file of `inode`.
    void noteWritten(Inode inode);
    // Uploads `inode` when it is dirty, now or, when an upload of it runs, once that one ends.
    void schedule(Inode inode);
    // schedule() for every dirty file of the replica.
    void scheduleLeftovers();

    // Gives the contents of `inode` a file of their own when a snapshot shares theirs: a copy
    // when `keepBytes`, else an empty file, put in place by one rename. Call it before writing,
    // with a handle of `inode` counted open in the replica: that keeps later snapshots from
    // sharing the file while the handle writes. Throws std::system_error when the contents
    // cannot be copied (nothing is changed then).
    void unshare(Inode inode, bool keepBytes = true);
    // Runs `write`, which writes to the contents file of `inode` through a descriptor of its
    // own and closes it, with no snapshot sharing that file before or during it.
    void writeUnshared(Inode inode, const std::function<void()>& write);

    // True while an upload of `inode` runs (not while a failed one waits to be tried again).
    bool running(Inode inode) const;
    // Cancels the upload of `inode`, if one runs, and waits until it ended; a failed one is not
    // tried again.
    void cancelAndWait(Inode inode);
    // Waits until no upload of `inode` runs.
    void waitIdle(Inode inode);
    // Waits until no upload runs; false when `limit` passed first.
    bool waitForAll(std::chrono::milliseconds limit);

  private:
    struct State {
        std::uint64_t generation = 0;  // bumped by every write
        bool dirtyRecorded = false;    // the replica holds the dirty flag for this generation
        bool running = false;
        bool cancelRequested = false;
        std::shared_ptr<fp::Progress> progress;
        // Set while a failed upload waits to be tried again; stopping it ends the wait.
        std::shared_ptr<std::stop_source> retryWait;
    };
    enum class Outcome { sent, failed, nothing };

    void loop(Inode inode, std::stop_token stop);
    // Waits `delay` before the failed upload of `inode` goes again; true when this thread is to
    // try it, false when it was cancelled or another upload took over.
    bool waitToRetry(Inode inode, std::chrono::seconds delay, std::stop_token stop);
    // Makes `snapshot` hold the contents of `inode` as they are now, linked or copied.
    void takeSnapshot(Inode inode, const std::filesystem::path& snapshot);
    // unshare() with shareMutex_ held.
    void unshareLocked(Inode inode, bool keepBytes);
    // One upload of the file as it is now.
    Outcome uploadOnce(Inode inode, std::uint64_t generation, std::stop_token stop);

    // Constant after construction.
    const std::shared_ptr<fp::ReplicatedExtension> extension_;
    const std::shared_ptr<Replica> replica_;
    const Callbacks callbacks_;
    platform::Sleeper* const sleeper_;
    const std::filesystem::path stagingDirectory_;
    const platform::Logger log_{std::string(CorvaneConstants::daemonSubsystem), "Uploads"};
    std::function<void(std::string_view)> passHook_;  // set before the first upload

    // Held while a snapshot is linked to a contents file and while a contents file is given up
    // or written by writeUnshared, so that neither happens in the middle of the other.
    std::mutex shareMutex_;

    mutable std::mutex mutex_;
    std::condition_variable_any changed_;
    std::map<Inode, State> states_;      // guarded by mutex_
    std::vector<std::jthread> threads_;  // guarded by mutex_
};

}  // namespace corvane::host
