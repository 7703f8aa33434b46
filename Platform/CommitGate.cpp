/*
 * Keeps the first verdict under a mutex and wakes every waiter once it is set; waiters block until
 * then or until stopped.
 */
#include "Platform/CommitGate.hpp"

#include "Platform/Errors.hpp"

namespace corvane::platform {

bool CommitGate::decide(Verdict verdict) {
    {
        std::lock_guard lock(mutex_);
        if (verdict_ != Verdict::undecided) {
            // A repeat of the first verdict reports true; the opposite one reports false and
            // changes nothing.
            return verdict_ == verdict;
        }
        verdict_ = verdict;
    }
    decided_.notify_all();
    return true;
}

CommitGate::Verdict CommitGate::verdict() const {
    std::lock_guard lock(mutex_);
    return verdict_;
}

CommitGate::Verdict CommitGate::wait(std::stop_token stop) const {
    std::unique_lock lock(mutex_);
    if (!decided_.wait(lock, stop, [this] { return verdict_ != Verdict::undecided; })) {
        throw CancellationError();
    }
    return verdict_;
}

}  // namespace corvane::platform
