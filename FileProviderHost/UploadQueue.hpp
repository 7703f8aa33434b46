// The upload side of a mounted domain: hands the changed contents of files to the extension
// (createItem for a file it does not know yet, modifyItem with the base version held for one it
// does), each upload reading a snapshot that no later write can change.
//
// - noteWritten counts the writes of a file; the first one since the last acknowledged upload
//   records the dirty flag in the replica, the others touch nothing but memory.
// - schedule puts a file in the queue unless it is queued or its upload runs. Pending uploads
//   are entries (an inode and its state), not threads: a bounded set of workers serves them, so
//   threads and memory stay flat however many files wait. An upload reads the file's name,
//   folder and date from the replica when it starts, so what changed them before settles there.
// - A running upload that ends with newer writes than its snapshot goes again while the file is
//   closed, so writes made during an upload are never lost; the dirty flag is only cleared when
//   no write came since the snapshot.
// - With a settle delay, a scheduled file waits until it was quiet that long (a new schedule
//   starts the wait again) before it takes a worker: a temporary file renamed, dated or deleted
//   right after its close, as safe saves and journals do, is then settled in the replica alone
//   instead of behind a running upload. A settling file is pending, not running, and holds no
//   worker; one open when its wait ends goes at its last close.
// - A closed file above kEarlyStartAbove, which the extension sends in parts, does not wait
//   idle: its upload starts when it is scheduled, with a commit gate in its request
//   (platform::CommitGate), and all but the commit goes while the file settles. The gate opens
//   when the delay ends with the file closed and unchanged, held by nobody; that is the point
//   of no return, where the upload starts "sending". Before it the upload counts as running
//   but not sending: a write, a hold (renames and dates take one), a new schedule or a removal
//   abandons it (the extension then completes nothing), and the file settles again from that
//   change, as one whose upload never started. Its creation counts as sent only from the gate.
// - scheduleLeftovers hands every file the replica holds as dirty (changes an earlier process
//   left unacknowledged, creations included) to an upload.
// - A failed upload keeps the dirty flag and is tried again after a growing delay (kFirstRetry,
//   doubling up to kLastRetry) while the file is closed, until it goes up; a close after new
//   writes or the next start tries at once, and so does the failed upload itself when writes
//   came while it ran. A waiting retry holds no worker; waiting does not count as running.
// - An upload answered with noSuchItem (the item or a folder above it was deleted remotely) is
//   handed to Callbacks::itemGone; once that made the file a local one it goes again at once,
//   as a creation. Folders above a file that do not exist remotely (no identifier) are created
//   first, outermost first, one folder creation at a time. A folder made here is queued as a
//   file is; its upload is its creation (with those above it), unless an upload below it
//   created it first.
// - Workers: twice the transfer limit (the concurrent-transfer setting, 1 to 8). Files above
//   TransferBudget::smallObjectThreshold hold at most the limit of them, so that small files
//   always find a worker and go by the budget's slot kept for small bodies instead of waiting
//   behind big ones; the spare workers also keep the budget's slots busy while uploads do their
//   other steps.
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
#include <deque>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "FileProviderHost/Replica.hpp"
#include "Platform/Clock.hpp"
#include "Platform/CommitGate.hpp"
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
        // The extension answered an upload of `inode` that the item or its folder is no longer
        // there (deleted remotely while the file held local changes). Turns what is gone into
        // local items and answers true when the next upload can make progress: it then goes at
        // once, creating the file (and the folders above it) anew. `sentIdentifier`: the
        // identifier the failed upload named the file by (none for a creation). May be empty.
        std::function<bool(Inode inode, const std::optional<std::string>& sentIdentifier)> itemGone;
        // A creation of `inode` was answered with `item`, and applyUploaded left the file
        // without an identifier (the item shows here as another file, or was refused), while
        // no write came since the snapshot: the file holds no byte the item lacks. May be empty.
        std::function<void(const fp::ItemProperties& item, Inode inode)> createdAsAnother;
    };

    // The wait before a failed upload is tried again: the first, and the longest it grows to. Long
    // enough not to hammer a server that is down; short enough that an outage's end is noticed
    // within minutes.
    static constexpr std::chrono::seconds kFirstRetry{1};
    static constexpr std::chrono::seconds kLastRetry{300};
    // Files above this many bytes go up in parts (the extension's multipart threshold), and
    // start their upload while they settle.
    static constexpr std::int64_t kEarlyStartAbove = 16 * 1024 * 1024;

    // The concurrent-transfer limit the workers are sized from; read whenever a worker may be
    // added, so that a changed setting takes effect without a restart.
    using LimitSource = std::function<std::int64_t()>;

    // Snapshots are kept in `<replica folder>/staging` (made 0700 here), on the replica's file
    // system. Throws std::filesystem::filesystem_error when it cannot be made. `sleeper` waits
    // between attempts and settle delays, in the time of `clock`; both must outlive this object.
    // An empty `transferLimit` reads the process's TransferBudget. `settleDelay`: how long a
    // scheduled file waits quiet before its upload may start; zero starts it at once.
    UploadQueue(std::shared_ptr<fp::ReplicatedExtension> extension,
                std::shared_ptr<Replica> replica, Callbacks callbacks,
                platform::Sleeper* sleeper = &platform::Sleeper::real(),
                const platform::Clock* clock = &platform::Clock::system(),
                LimitSource transferLimit = {},
                std::chrono::milliseconds settleDelay = std::chrono::milliseconds::zero());
    ~UploadQueue();
    UploadQueue(const UploadQueue&) = delete;
    UploadQueue& operator=(const UploadQueue&) = delete;

    // For tests: `hook` runs as a thread passes a named point. Set before the first upload.
    //   "snapshot: decided"                an upload chose to link or copy the contents, and
    //                                      does so next
    //   "hold: waiting for the request"    a hold waits for an upload's request on its way
    //   "upload: waits for a removal"      a new file's upload found the removal of an earlier
    //                                      one of its name unsettled, and gives up next
    //   "folder: waiting for its creation" an upload waits for another one's creation of a
    //                                      folder above its file (with that creation's lock
    //                                      held: the hook must not call this queue)
    void setPassHook(std::function<void(std::string_view point)> hook);
    // `answered` runs, on an upload thread, when the answer to a creation whose item was
    // removed meanwhile (deferRemoval) came: its removal may be settled now. Set before the
    // first upload.
    void setRemovalAnswered(std::function<void()> answered);

    // A write reached the contents file of `inode`.
    void noteWritten(Inode inode);
    // Queues an upload of `inode` for when it is dirty, unless one is queued or runs (that one
    // sees the newer writes and goes again); after the settle delay, which a file already
    // settling starts again.
    void schedule(Inode inode);
    // schedule() for an item that waited for the removal of an earlier one of its name, now
    // settled: a run under way may have found that removal unsettled a moment ago, so it goes
    // again rather than waiting for a retry.
    void scheduleAfterRemoval(Inode inode);
    // schedule() for every dirty file of the replica, without the settle delay.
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

    // Keeps the upload of one inode from starting while it lives: made once no upload of it
    // runs, so that what the holder reads of the item and changes in the replica is what the
    // next upload starts from. A queued upload keeps its place and goes once the last hold ends.
    class Hold {
      public:
        Hold(Hold&& other) noexcept
            : queue_(std::exchange(other.queue_, nullptr)), inode_(other.inode_) {}
        Hold& operator=(Hold&&) = delete;
        ~Hold();

      private:
        friend class UploadQueue;
        Hold(UploadQueue* queue, Inode inode) : queue_(queue), inode_(inode) {}
        UploadQueue* queue_;
        Inode inode_;
    };
    // Waits until no upload of `inode` runs, then holds it.
    Hold hold(Inode inode);

    // Creates a folder made here, and the folders above it, now instead of in its turn, for an
    // item the extension knows that moves into it. Its identifier; none when the extension
    // refused (the reason is logged).
    std::optional<std::string> createFolder(Inode folder);
    // While it lives no creation of a folder is sent or answered: a folder read as not created
    // yet may be renamed here alone, and one whose creation is on its way then has that
    // creation moved to its new name once it lands. Held briefly; never across a request.
    std::unique_lock<std::mutex> holdFolderCreations();
    // Keeps the creation of one folder from being sent while it lives.
    class CreationBlock {
      public:
        CreationBlock(CreationBlock&& other) noexcept
            : queue_(std::exchange(other.queue_, nullptr)), folder_(other.folder_) {}
        CreationBlock& operator=(CreationBlock&&) = delete;
        ~CreationBlock();

      private:
        friend class UploadQueue;
        CreationBlock(UploadQueue* queue, Inode folder) : queue_(queue), folder_(folder) {}
        UploadQueue* queue_;
        Inode folder_;
    };
    // Before a folder is removed: waits for a creation of it on its way, and when one was sent
    // and failed, in this process or an earlier one (its request may have reached the server
    // all the same), creates it now, so that the removal deletes what it made. Then no creation
    // of it starts while the block lives. None, with `error` set, when that creation fails: the
    // folder may exist remotely, and stays.
    std::optional<CreationBlock> settleCreation(Inode folder, std::exception_ptr& error);
    // The same before a file is removed, with no upload of it running or starting (held, or
    // cancelled): when a creation of it was sent and not acknowledged, in this process or an
    // earlier one, sends it again with the file's bytes and applies the answer, so that the
    // removal deletes what it made. False, with `error` set, when that creation fails.
    bool settleFileCreation(Inode file, std::exception_ptr& error);

    // Before an item the extension has no identifier for is removed: when a creation of it is
    // on its way, or was sent and not acknowledged (in this process or an earlier one), records
    // the removal in the replica for a later settlement instead of waiting for the server, and
    // takes the item's upload off the queue; the answer on its way then goes to that record,
    // never to the replica's items. True when it did; the caller then removes the item here
    // alone, at once. The same for a folder the extension knows that holds such a removal:
    // its deletion waits for theirs. False, with nothing changed, when nothing of the item can
    // be on the server, or it has an identifier now. Throws what the replica throws.
    bool deferRemoval(Inode inode);
    // True while a creation of `inode` (a file's upload, or a folder's creation) is on its way.
    bool creationOnItsWay(Inode inode);

    // True while an upload of `inode` runs (not while it is queued, nor while a failed one waits
    // to be tried again).
    bool running(Inode inode) const;
    // True while an upload of `inode` settles, is queued, runs or waits to be tried again.
    bool pending(Inode inode) const;
    // Takes `inode` out of the queue, cancels its upload, if one runs, and waits until it ended;
    // a failed one is not tried again.
    void cancelAndWait(Inode inode);
    // Waits until no upload of `inode` runs.
    void waitIdle(Inode inode);
    // Waits until no upload settles, is queued or runs (failed ones waiting to be tried again do
    // not count); false when `limit` passed first.
    bool waitForAll(std::chrono::milliseconds limit);

  private:
    enum class Phase { idle, settling, queued, running, waitingToRetry };
    struct State {
        std::uint64_t generation = 0;  // bumped by every write
        bool dirtyRecorded = false;    // the replica holds the dirty flag for this generation
        Phase phase = Phase::idle;
        bool cancelRequested = false;
        // The request of a running upload is on its way (or about to be) and will commit: holds
        // and removals wait for it. Before that it only creates the folders above, or sends
        // what its gate keeps uncommitted, and gives way to both.
        bool sending = false;
        // Queued or running before its settle delay (retryAt) ended: its commit waits for it.
        bool early = false;
        // The gate the commit of an early upload's request waits for; decided under mutex_.
        std::shared_ptr<platform::CommitGate> gate;
        std::uint64_t gateGeneration = 0;  // the generation the gated upload sends
        // Where a gated creation goes, recorded as sent once its gate opens.
        std::optional<std::pair<Inode, std::string>> gatedCreation;
        // An early upload gave up at its gate because of a change at `abandonedAt`; the file
        // settles again from then once that upload ended.
        bool abandoned = false;
        std::chrono::steady_clock::time_point abandonedAt;
        bool large = false;  // queued or running in the large class
        int holds = 0;
        // Taken off the queue while held: it goes back to the front when the last hold ends.
        bool deferred = false;
        std::uint64_t ticket = 0;  // the queue entry that is the live one
        std::chrono::seconds nextDelay = kFirstRetry;
        std::chrono::steady_clock::time_point retryAt;  // or the end of the settle delay
        std::shared_ptr<fp::Progress> progress;
    };
    struct Entry {
        Inode inode;
        std::uint64_t ticket;
    };
    enum class Outcome { sent, failed, nothing, gone };

    // Each with mutex_ held.
    // schedule(), after the settle delay when `settle`.
    void scheduleLocked(Inode inode, bool settle);
    // Has the timer wake for `inode` at `at`.
    void armTimerLocked(Inode inode, State& state, std::chrono::steady_clock::time_point at);
    // Takes `inode` off the timer.
    void disarmTimerLocked(Inode inode, const State& state);
    // True when `inode` is closed and big enough to start its upload while it settles.
    bool startsEarlyLocked(Inode inode) const;
    // A change came to a file whose upload runs early: one at its gate is abandoned, one not
    // there yet settles from now.
    void changedEarlyLocked(Inode inode, State& state);
    // Abandons the gate of an early upload that is not sending.
    void abandonLocked(Inode inode, State& state);
    // The settle delay of an early upload ended: its gate opens, or is abandoned.
    void settleEndedLocked(Inode inode, State& state);
    // Asks `state`'s upload to give up: one queued, settling or waiting to retry goes idle at
    // once; one running sees the request before it sends.
    void cancelLocked(Inode inode, State& state);
    void enqueueLocked(Inode inode, State& state, bool front = false);
    void addWorkerIfNeededLocked();
    // The concurrent-transfer limit, clamped as the budget clamps it.
    std::size_t transferLimitLocked() const;
    // The next entry a worker may take, none when there is none.
    std::optional<Entry> takeLocked();
    void wakeTimerLocked();
    // Forgets the state of an inode that holds nothing worth keeping.
    void forgetIfCleanLocked(Inode inode);

    void worker(std::stop_token stop);
    void timer(std::stop_token stop);
    // Runs one upload of `inode` and decides what follows it.
    void serve(Inode inode, std::stop_token stop);
    void releaseHold(Inode inode);
    // Makes `snapshot` hold the contents of `inode` as they are now, linked or copied.
    void takeSnapshot(Inode inode, const std::filesystem::path& snapshot);
    // unshare() with shareMutex_ held.
    void unshareLocked(Inode inode, bool keepBytes);
    // One upload of the file as it is now; `sentIdentifier` is set to the identifier it named
    // the file by.
    Outcome uploadOnce(Inode inode, std::uint64_t generation, std::stop_token stop,
                       std::optional<std::string>& sentIdentifier);
    // Creates `folder` and the folders above it that the extension does not have, outermost
    // first; its identifier, or none (with `outcome` set) when one could not be made.
    // `stop` ends a wait for another upload's creation of a folder; `error` receives the
    // extension's answer to a failed creation.
    std::optional<std::string> createdFolder(Inode folder, Outcome& outcome,
                                             std::stop_token stop = {},
                                             std::exception_ptr* error = nullptr);
    // A folder whose creation landed under a name it no longer has: moves it to the name and
    // folder it has here. False when that failed (it is tried again with its upload).
    bool placeFolder(Inode folder, std::stop_token stop);
    // Records in the replica that a creation of `inode` is about to be sent: a time-out, or the
    // end of the process, may come after its request reached the server, and a removal then
    // settles it first.
    void noteCreationSent(Inode inode, Inode parent, const std::string& name);
    // A creation of `inode` failed with `error`. When its request never left (no connection
    // could be made) and no earlier one was sent (`sentBefore`), nothing of it can be on the
    // server: a removal made during an outage then needs no answer from there.
    void noteCreationFailed(Inode inode, bool sentBefore, const std::exception_ptr& error);
    // Takes `inode` off the queue and keeps an upload of it from sending, unless its request is
    // on its way already (false then). With mutex_ held.
    bool cancelUnlessSendingLocked(Inode inode);
    // Waits until no hold of `inode` is left, then marks its upload as sending, or, while its
    // settle delay runs (early), gives it the gate its request goes with; false when it was
    // cancelled first. With mutex_ held through `lock`.
    bool startSending(std::unique_lock<std::mutex>& lock, Inode inode, std::stop_token stop);

    // Constant after construction.
    const std::shared_ptr<fp::ReplicatedExtension> extension_;
    const std::shared_ptr<Replica> replica_;
    const Callbacks callbacks_;
    platform::Sleeper* const sleeper_;
    const platform::Clock* const clock_;
    const LimitSource transferLimit_;
    const std::chrono::milliseconds settleDelay_;
    const std::filesystem::path stagingDirectory_;
    const platform::Logger log_{std::string(CorvaneConstants::daemonSubsystem), "Uploads"};
    std::function<void(std::string_view)> passHook_;  // set before the first upload
    std::function<void()> removalAnswered_;           // set before the first upload

    // Held while a snapshot is linked to a contents file and while a contents file is given up
    // or written by writeUnshared, so that neither happens in the middle of the other.
    std::mutex shareMutex_;
    // Guards the creations of folders on their way, so that two uploads below one folder
    // create it once, and a rename here and the answer of a creation it overtook are taken
    // one after the other. Never held across a request to the extension.
    std::mutex folderMutex_;
    std::condition_variable_any creationEnded_;  // a creation of creating_ was answered
    // Folders whose creation is on its way, with the place it was sent for. Guarded by
    // folderMutex_.
    struct SentCreation {
        Inode parent;
        std::string name;
    };
    std::map<Inode, SentCreation> creating_;
    // Folders created under a name or folder they no longer have here. Guarded by folderMutex_.
    std::set<Inode> unplaced_;
    // Folders being removed, whose creation must not start. Guarded by folderMutex_.
    std::set<Inode> blocked_;
    // Held while the answer to a file's creation is applied, and while a removal of a file is
    // recorded: the answer goes to the item, or to its removal's record, never to both.
    std::mutex fileAnswersMutex_;

    mutable std::mutex mutex_;
    std::condition_variable_any changed_;  // a state changed: for waiters
    std::condition_variable_any work_;     // an entry was queued, or the end came: for workers
    std::map<Inode, State> states_;        // guarded by mutex_
    // The queue, one per size class, oldest first; an entry whose ticket is no longer its
    // state's was taken out and is skipped. Guarded by mutex_.
    std::deque<Entry> small_;
    std::deque<Entry> large_;
    std::uint64_t nextTicket_ = 1;  // guarded by mutex_; orders entries of both classes
    std::size_t queued_ = 0;        // guarded by mutex_; live entries, held ones not counted
    std::size_t runningLarge_ = 0;  // guarded by mutex_
    std::size_t idleWorkers_ = 0;   // guarded by mutex_
    // Failed uploads waiting to go again and files settling, by when. Guarded by mutex_.
    std::set<std::pair<std::chrono::steady_clock::time_point, Inode>> retries_;
    // Stopped to wake the timer from its sleep when the earliest wait changed. Guarded by
    // mutex_.
    std::shared_ptr<std::stop_source> timerWake_;
    bool stopping_ = false;              // guarded by mutex_
    std::vector<std::jthread> workers_;  // guarded by mutex_; never more than the worker limit
    std::jthread timer_;                 // guarded by mutex_; started with the first wait
};

}  // namespace corvane::host
