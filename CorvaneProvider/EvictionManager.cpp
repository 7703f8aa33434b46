#include "CorvaneProvider/EvictionManager.hpp"

#include <condition_variable>
#include <functional>

#include "Platform/Errors.hpp"
#include "Platform/FileProvider/FileProviderError.hpp"

namespace corvane {
namespace {

// Asks the system to evict and waits for its answer: null means evicted; none means the wait
// was stopped first.
std::optional<std::exception_ptr> evictAndWait(fp::Manager& manager, const std::string& itemId,
                                               std::stop_token stop) {
    struct Answer {
        std::mutex mutex;
        std::condition_variable_any cv;
        std::optional<std::exception_ptr> error;
    };
    // Shared with the completion, which may outlive this wait if the system answers late.
    auto answer = std::make_shared<Answer>();
    manager.evictItem(fp::ItemIdentifier(itemId), [answer](std::exception_ptr error) {
        std::lock_guard lock(answer->mutex);
        answer->error = std::move(error);
        answer->cv.notify_all();
    });
    std::unique_lock lock(answer->mutex);
    answer->cv.wait(lock, stop, [&] { return answer->error.has_value(); });
    return answer->error;
}

}  // namespace

struct EvictionManager::Eviction {
    Eviction(std::string itemId, std::string filename, std::uint64_t sequence,
             std::function<void()> onCancel)
        : itemId(std::move(itemId)),
          filename(std::move(filename)),
          sequence(sequence),
          task(std::move(onCancel)) {}

    // Lets the handle's waiters go; only the first call counts.
    void finish() {
        task.run([](std::stop_token) {});
    }

    const std::string itemId;
    const std::string filename;
    const std::uint64_t sequence;
    platform::DeferredTask task;
    // Touched only by the queue's thread.
    std::shared_ptr<fp::Manager> system;
    std::size_t attempts = 0;
};

std::shared_ptr<EvictionManager> EvictionManager::make(fp::Domain domain, platform::Logger log,
                                                       fp::ManagerLocator managers,
                                                       platform::Sleeper& sleeper,
                                                       const platform::Clock& clock,
                                                       std::vector<Seconds> retryDelays) {
    return std::shared_ptr<EvictionManager>(new EvictionManager(std::move(domain), std::move(log),
                                                                std::move(managers), sleeper, clock,
                                                                std::move(retryDelays)));
}

EvictionManager::EvictionManager(fp::Domain domain, platform::Logger log,
                                 fp::ManagerLocator managers, platform::Sleeper& sleeper,
                                 const platform::Clock& clock, std::vector<Seconds> retryDelays)
    : domain_(std::move(domain)),
      log_(std::move(log)),
      managers_(std::move(managers)),
      sleeper_(sleeper),
      clock_(clock),
      retryDelays_(std::move(retryDelays)) {}

EvictionManager::~EvictionManager() {
    std::map<Slot, std::shared_ptr<Eviction>> waiting;
    std::shared_ptr<Eviction> running;
    std::thread worker;
    {
        std::lock_guard lock(mutex_);
        ending_ = true;
        waiting.swap(queue_);
        running = inProgress_;
        worker = std::move(worker_);
        wake_.request_stop();
    }
    // The handles' cancel handlers find the manager gone and leave the finishing to us.
    if (running) {
        running->task.handle().cancel();  // its attempt stops waiting for the system
    }
    for (auto& [slot, eviction] : waiting) {
        eviction->task.handle().cancel();
        eviction->finish();
    }
    if (worker.joinable()) {
        worker.join();
    }
}

platform::TaskHandle EvictionManager::scheduleEviction(const std::string& itemId,
                                                       const std::string& filename) {
    std::weak_ptr<EvictionManager> weak = weak_from_this();
    std::unique_lock lock(mutex_);
    const std::uint64_t sequence = nextSequence_++;
    auto eviction = std::make_shared<Eviction>(itemId, filename, sequence, [weak, sequence] {
        if (auto self = weak.lock()) {
            self->cancelQueued(sequence);
        }
    });
    const Slot slot{dueAfter(initialDelay), sequence};
    queue_.emplace(slot, eviction);
    if (serving_) {
        if (pausedUntil_ && slot.first < *pausedUntil_) {
            wake_.request_stop();  // the new entry falls due before the current pause ends
        }
        return eviction->task.handle();
    }
    // The previous thread has left serve() and ends without the lock: join it outside.
    std::thread ended = std::move(worker_);
    try {
        worker_ = std::thread([this] { serve(); });
    } catch (...) {
        queue_.erase(slot);
        lock.unlock();
        if (ended.joinable()) {
            ended.join();
        }
        throw;
    }
    serving_ = true;
    lock.unlock();
    if (ended.joinable()) {
        ended.join();
    }
    return eviction->task.handle();
}

void EvictionManager::serve() {
    std::unique_lock lock(mutex_);
    while (!ending_ && !queue_.empty()) {
        const auto head = queue_.begin();
        const auto due = head->first.first;
        const auto now = clock_.monotonicNow();
        if (due > now) {
            wake_ = std::stop_source();
            const std::stop_token wake = wake_.get_token();
            pausedUntil_ = due;
            lock.unlock();
            try {
                sleeper_.sleep(std::chrono::duration_cast<std::chrono::nanoseconds>(due - now),
                               wake);
            } catch (const platform::CancellationError&) {
                // An earlier entry, a cancelled head or the end: look again.
            }
            lock.lock();
            pausedUntil_.reset();
            continue;
        }
        std::shared_ptr<Eviction> eviction = std::move(head->second);
        queue_.erase(head);
        inProgress_ = eviction;
        lock.unlock();
        const bool over = attempt(*eviction);
        lock.lock();
        inProgress_.reset();
        // A cancel that came during the attempt found nothing queued: it is honoured here.
        if (!over && !ending_ && !eviction->task.token().stop_requested()) {
            const Seconds delay = retryDelays_[eviction->attempts - 1];
            queue_.emplace(Slot{dueAfter(delay), eviction->sequence}, std::move(eviction));
            continue;
        }
        lock.unlock();
        eviction->finish();
        eviction.reset();
        lock.lock();
    }
    serving_ = false;
}

bool EvictionManager::attempt(Eviction& eviction) {
    const std::stop_token stop = eviction.task.token();
    if (stop.stop_requested()) {
        return true;
    }
    if (eviction.attempts == 0) {
        eviction.system = managers_ ? managers_(domain_) : nullptr;
    }
    if (!eviction.system) {
        return true;
    }
    std::optional<std::exception_ptr> error;
    try {
        error = evictAndWait(*eviction.system, eviction.itemId, stop);
    } catch (...) {
        // The system failed to answer at all: a failed attempt like any other, never the end
        // of this thread and with it of the process.
        error = std::current_exception();
    }
    if (!error) {
        return true;  // cancelled while the system decided
    }
    ++eviction.attempts;
    if (!*error) {
        log_.info("evicted %{private}s after upload (attempt %ld)", eviction.filename,
                  static_cast<long>(eviction.attempts));
        return true;
    }
    if (eviction.attempts > retryDelays_.size()) {
        log_.info("post-upload eviction of %{private}s deferred to sweeper: %{public}s",
                  eviction.filename, fp::localizedDescription(*error));
        return true;
    }
    return false;
}

void EvictionManager::cancelQueued(std::uint64_t sequence) {
    std::shared_ptr<Eviction> removed;
    {
        std::lock_guard lock(mutex_);
        // A linear search: cancels are rare (tests), and the queue is ordered by due time.
        for (auto it = queue_.begin(); it != queue_.end(); ++it) {
            if (it->first.second != sequence) {
                continue;
            }
            if (it == queue_.begin() && pausedUntil_) {
                wake_.request_stop();  // the pause was for this entry
            }
            removed = std::move(it->second);
            queue_.erase(it);
            break;
        }
    }
    if (removed) {
        removed->finish();
    }
}

std::chrono::steady_clock::time_point EvictionManager::dueAfter(Seconds delay) const {
    return clock_.monotonicNow() +
           std::chrono::duration_cast<std::chrono::steady_clock::duration>(delay);
}

}  // namespace corvane
