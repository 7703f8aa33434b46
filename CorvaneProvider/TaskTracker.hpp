// Keeps count of the extension's unstructured tasks so that the extension can wait for them at
// its end: no task then outlives the objects it borrowed (the client, the database, the test's
// peers). The tasks are the platform's detached ones and are never joined through their handles,
// because a task may hold the last reference to whatever keeps its handle (a progress object, an
// enumerator).
//
// Two ways in:
// - spawn() starts a thread for the task, for work that others may wait for (the recovery of
//   pending operations) and for a few long-lived passes.
// - enqueue() puts the system's requests in a queue served by a bounded set of workers, so that
//   threads and memory stay flat however many requests wait (an untar into the mount makes
//   thousands at once). The workers start when work comes and end after a while without any.
//
// Sizing: at most transferWorkers() workers run uploads (a write that sends contents) at once:
// more could only wait for the process's transfer budget, which has that many slots, while
// holding a thread each. Downloads have a lane of their own with as many workers again: a
// person waits for every fetch (an open), so a fetch never waits for an upload to finish. A
// reserve of further workers takes only quick requests (folder creations, renames, date
// changes, deletions, listings), so they are not stuck behind long transfers either. Small
// uploads pass large ones as they do in the budget: waiting small ones go first, and large ones
// hold at most one worker less than the limit, so a small one never waits for a large one.
//
// Why the bound cannot deadlock: a request on a worker waits only for work that has already
// started. The writer's serializer makes a run wait for runs that entered it earlier, and a run
// enters from inside a request that a worker (or a thread of its own) is running; a conflicted
// copy's nested creation runs on its request's own thread; a wait for the recovery waits for a
// spawn()ed thread; transfer slots are held by running requests or by upload parts, which run on
// threads of their own. And a request that a running task (a body or a completion handler) makes
// does not queue: it runs on a thread of its own, so a task that waits for its own follow-up
// never waits for a worker it occupies.
//
// Thread safety: every member may be called from any thread; waitForAll() and drain() from one
// of the tracker's own tasks wait for the others only. Cancellation handlers and task bodies run
// outside the tracker's lock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>

#include "Platform/Task.hpp"

namespace corvane {

class TaskTracker : public std::enable_shared_from_this<TaskTracker> {
  public:
    struct Options {
        // How many uploads may run at once: the process's transfer limit; as many fetches may
        // run beside them. Read at every dispatch, so a changed setting applies to the next
        // request. Must be quick and callable from any thread. Default: the shared transfer
        // budget's current limit.
        std::function<std::size_t()> transferWorkers;
        // Workers beyond the transfer ones, for quick requests only. A handful covers the
        // listings, renames and deletions one user makes while transfers run.
        std::size_t reserveWorkers = 4;
        // How long a worker waits for work before it ends. Long enough that a burst of writes
        // reuses its workers; short enough that an idle domain keeps no threads.
        std::chrono::milliseconds idleTimeout{10'000};
    };

    enum class Kind {
        transfer,       // sends contents larger than the budget's small bodies, or of unknown size
        smallTransfer,  // sends contents of at most TransferBudget::smallObjectThreshold bytes
        fetch,          // receives contents: a lane of its own, as wide as the transfer limit
        quick,          // everything else: may also use the reserve
    };

    static std::shared_ptr<TaskTracker> make();
    static std::shared_ptr<TaskTracker> make(Options options);

    // Runs `body(token)` on a new thread and returns at once. Whatever `body` holds is released
    // before the task counts as ended. `body` must handle its own failures. Throws
    // std::system_error when no thread can be made.
    platform::TaskHandle spawn(platform::TaskBody body);

    // Queues `body` for a worker and returns at once; called from one of this tracker's own
    // tasks, starts it on a thread of its own instead. Cancelling the handle (or drain()) while
    // the task still waits takes it out of the queue and calls `cancelled` at once on the
    // cancelling thread instead of `body`; with no `cancelled`, `body` runs on a thread of its
    // own with the stopped token. Once a worker has taken it, the body sees the stop request
    // through its token. Exactly one of the two runs. Whatever both hold is released before the
    // task counts as ended; both must handle their own failures. Throws std::system_error when
    // no worker can be started and none runs.
    platform::TaskHandle enqueue(Kind kind, platform::TaskBody body,
                                 std::function<void()> cancelled);

    // Blocks until every task started so far has ended (but the caller's own).
    void waitForAll();

    // The end of the queue: cancels every task still waiting (their `cancelled` runs on this
    // thread), then blocks until the tasks that workers run have ended and the workers with
    // them (but the caller's own). Tasks of spawn() are not waited for. Later tasks are still
    // taken, by new workers.
    void drain();

    // For tests and diagnostics.
    std::size_t workers() const;
    std::size_t peakWorkers() const;
    std::size_t queued() const;

  private:
    struct Entry;
    using Lane = std::list<std::shared_ptr<Entry>>;

    explicit TaskTracker(Options options) : options_(std::move(options)) {}
    void ended();
    void work(std::uint64_t drainsAtStart);
    std::shared_ptr<Entry> takeLocked();
    Lane& laneOf(Kind kind);
    bool mayTakeLocked(Kind kind, std::size_t limit) const;
    void countLocked(Kind kind, int step);
    std::size_t takeableLocked(std::size_t limit) const;
    void cancelQueued(const std::shared_ptr<Entry>& entry);
    void finishCancelled(std::shared_ptr<Entry> entry);
    platform::TaskHandle spawnCounted(platform::TaskBody body);

    // Constant after construction.
    const Options options_;

    mutable std::mutex mutex_;
    std::condition_variable idle_;      // running_ fell, or a worker ended
    std::condition_variable work_;      // work or an end for the workers
    std::size_t running_ = 0;           // guarded by mutex_: spawned and queued tasks not ended
    std::size_t pooled_ = 0;            // guarded by mutex_: queued tasks not ended
    Lane transfers_;                    // guarded by mutex_: large uploads
    Lane smallTransfers_;               // guarded by mutex_
    Lane fetches_;                      // guarded by mutex_
    Lane quick_;                        // guarded by mutex_
    std::uint64_t nextSequence_ = 0;    // guarded by mutex_
    std::size_t workers_ = 0;           // guarded by mutex_
    std::size_t idleWorkers_ = 0;       // guarded by mutex_: workers running no task
    std::size_t peakWorkers_ = 0;       // guarded by mutex_
    std::size_t runningTransfers_ = 0;  // guarded by mutex_: uploads, small and large
    std::size_t runningLarge_ = 0;      // guarded by mutex_
    std::size_t runningFetches_ = 0;    // guarded by mutex_
    std::size_t runningQuick_ = 0;      // guarded by mutex_
    std::uint64_t drains_ = 0;          // guarded by mutex_: idle workers end when it moves
};

}  // namespace corvane
