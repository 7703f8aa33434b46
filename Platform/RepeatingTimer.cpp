#include "Platform/RepeatingTimer.hpp"

#include <mutex>
#include <optional>
#include <stdexcept>

namespace corvane::platform {

struct RepeatingTimer::State {
    State(Scheduler& s, Timing t, std::function<void()> h)
        : scheduler(s), timing(t), handler(std::move(h)) {}

    // Constant after construction.
    Scheduler& scheduler;
    const Timing timing;
    const std::function<void()> handler;

    std::mutex mutex;
    bool cancelled = false;                   // guarded by mutex
    std::optional<Scheduler::WorkId> queued;  // guarded by mutex
};

namespace {

using State = RepeatingTimer::State;
using TimePoint = Scheduler::TimePoint;

// The latest tick of the grid through `tick` that is not after `now`; `tick` itself when `now`
// has not passed the next one.
TimePoint latestTickBy(TimePoint tick, std::chrono::nanoseconds interval, TimePoint now) {
    if (now < tick + interval) {
        return tick;
    }
    const auto missed = (now - tick) / interval;
    return tick + missed * interval;
}

void fire(const std::shared_ptr<State>& state, TimePoint tick);

// Called with state->mutex held.
void queue(const std::shared_ptr<State>& state, TimePoint tick) {
    std::weak_ptr<State> weak = state;
    state->queued = state->scheduler.schedule(tick, state->timing.leeway, [weak, tick] {
        if (auto strong = weak.lock()) {
            fire(strong, tick);
        }
    });
}

void fire(const std::shared_ptr<State>& state, TimePoint tick) {
    const auto interval = state->timing.interval;
    {
        std::lock_guard lock(state->mutex);
        state->queued.reset();
        if (state->cancelled) {
            return;
        }
    }
    // A late start covers every tick up to now in this one call.
    tick = latestTickBy(tick, interval, state->scheduler.now());
    state->handler();

    std::lock_guard lock(state->mutex);
    if (state->cancelled) {
        return;
    }
    // Ticks that fell during the call give one more call right away, then the grid goes on.
    const TimePoint now = state->scheduler.now();
    const TimePoint next =
        tick + interval <= now ? latestTickBy(tick, interval, now) : tick + interval;
    queue(state, next);
}

}  // namespace

RepeatingTimer::RepeatingTimer(Scheduler& scheduler, Timing timing, std::function<void()> handler)
    : state_(std::make_shared<State>(scheduler, timing, std::move(handler))) {
    if (timing.interval <= std::chrono::nanoseconds::zero()) {
        throw std::invalid_argument("RepeatingTimer: the interval must be positive");
    }
    std::lock_guard lock(state_->mutex);
    queue(state_, scheduler.now() + timing.firstDelay);
}

RepeatingTimer::~RepeatingTimer() {
    cancel();
}

void RepeatingTimer::cancel() {
    std::optional<Scheduler::WorkId> queued;
    {
        std::lock_guard lock(state_->mutex);
        state_->cancelled = true;
        queued.swap(state_->queued);
    }
    if (queued) {
        state_->scheduler.cancel(*queued);
    }
}

bool RepeatingTimer::isCancelled() const {
    std::lock_guard lock(state_->mutex);
    return state_->cancelled;
}

}  // namespace corvane::platform
