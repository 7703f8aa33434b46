// TransferBudget limits how many request bodies one process sends at once. Every body upload
// runs inside run() of the process-wide instance; downloads, listings and copies do not.
//
// A body of at most smallObjectThreshold bytes is small, a longer one large. Large bodies may
// together hold at most one slot less than the limit (when it is above 1), so a slot stays
// reachable for small ones; waiting small bodies are admitted before waiting large ones, each
// class in order of arrival. The limit is read from its source at construction and again on an
// acquisition at least 5 s (monotonic time) after the last read.
//
// Thread safety: every member may be called from any thread; the budget's own state is guarded
// by one mutex, and the operation given to run() executes outside it. A waiting caller blocks
// its thread. Cancellation does not end the wait: a cancelled caller keeps its place and runs
// its operation (which then notices the cancellation) when its turn comes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include "Platform/Clock.hpp"

namespace corvane {

class TransferBudget {
  public:
    // Bodies of at most this many bytes are small.
    static constexpr std::int64_t smallObjectThreshold = 4'194'304;
    // How long a read limit stays fresh: the setting costs a file read, and a value saved by the
    // application should still reach a running extension quickly.
    static constexpr std::chrono::seconds refreshInterval{5};

    using LimitSource = std::function<std::int64_t()>;

    // The process-wide budget. It reads the transfer setting of the container that the
    // program's main named with useSharedContainer; before that, or when the setting cannot be
    // read, the limit is the setting's default.
    static TransferBudget& shared();
    // Called once by a program's main, before the first body upload: the container whose
    // settings file the shared budget reads from then on.
    static void useSharedContainer(std::filesystem::path container);
    // maxConcurrentTransfers of the settings file in `container` (the default when it cannot be
    // read).
    static std::int64_t settingsLimit(const std::filesystem::path& container);

    // Reads the limit once, clamped to 1...8. `readLimit` must be quick and callable from any
    // thread; `clock` must outlive the budget.
    explicit TransferBudget(LimitSource readLimit,
                            const platform::Clock& clock = platform::Clock::system());
    // A budget with a fixed limit (below 1 gives 1; above 8 is kept until the first refresh,
    // which clamps it).
    static std::unique_ptr<TransferBudget> withLimit(
        std::int64_t limit, const platform::Clock& clock = platform::Clock::system());

    TransferBudget(const TransferBudget&) = delete;
    TransferBudget& operator=(const TransferBudget&) = delete;

    // Takes a slot of the class of `bodySize` (waiting for it if need be), runs `op`, releases
    // the slot on every exit and returns op's result or rethrows its error unchanged.
    template <typename Op>
    std::invoke_result_t<Op&> run(std::int64_t bodySize, Op&& op) {
        const bool small = bodySize <= smallObjectThreshold;
        acquire(small);
        SlotRelease release{*this, small};
        return op();
    }

    std::int64_t inFlight() const;
    std::int64_t currentLimit() const;
    // Callers now waiting, per class (for tests and diagnostics).
    std::size_t waitingSmall() const;
    std::size_t waitingLarge() const;

  private:
    struct Waiter {
        bool granted = false;
        std::condition_variable wake;
    };
    struct SlotRelease {
        TransferBudget& budget;
        bool small;
        ~SlotRelease() { budget.release(small); }
    };

    void acquire(bool small);
    void release(bool small);
    // Both run with mutex_ held.
    void refreshLimitIfStale();
    void promoteWaiters();
    std::int64_t largeCap() const;

    // Constant after construction.
    LimitSource readLimit_;
    const platform::Clock& clock_;

    // Guarded by mutex_.
    mutable std::mutex mutex_;
    std::int64_t limit_ = 1;
    std::int64_t inUseSmall_ = 0;
    std::int64_t inUseLarge_ = 0;
    std::deque<std::uint64_t> smallQueue_;
    std::deque<std::uint64_t> largeQueue_;
    std::map<std::uint64_t, Waiter*> waiters_;
    std::uint64_t nextWaiterId_ = 1;
    std::optional<std::chrono::steady_clock::time_point> settingsReadAt_;
};

}  // namespace corvane
