#include "Platform/FileProvider/Progress.hpp"

namespace corvane::fp {

std::shared_ptr<Progress> Progress::make(std::int64_t totalUnitCount) {
    auto progress = std::make_shared<Progress>();
    progress->setTotalUnitCount(totalUnitCount);
    return progress;
}

void Progress::setCancellationHandler(std::function<void()> handler) {
    std::unique_lock lock(mutex_);
    if (!cancelled_) {
        // The replaced handler is destroyed after the lock is released: its captures may reach
        // back into this progress.
        handler_.swap(handler);
        return;
    }
    lock.unlock();
    if (handler) {
        handler();
    }
}

void Progress::cancel() {
    std::function<void()> handler;
    {
        std::lock_guard lock(mutex_);
        if (cancelled_) {
            return;
        }
        cancelled_ = true;
        handler.swap(handler_);
    }
    if (handler) {
        handler();
    }
}

bool Progress::isCancelled() const {
    std::lock_guard lock(mutex_);
    return cancelled_;
}

}  // namespace corvane::fp
