/*
 * A request's progress keeps its cancellation and published contents under one mutex. Every
 * handler is taken out or copied under the lock and run only after the lock is released, so a
 * handler may call back into the progress without deadlocking.
 */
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
    // Already cancelled: cancel() will not run again, so the new handler runs here, once, outside
    // the lock.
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
        // Taking the handler out leaves handler_ empty, so it cannot run a second time.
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

void Progress::publishContents(std::shared_ptr<platform::PartialFile> file) {
    std::shared_ptr<std::function<void()>> handler;
    {
        std::lock_guard lock(mutex_);
        contents_ = std::move(file);
        // The handler is copied, not moved, so it stays installed for later publications, and a
        // concurrent replacement cannot destroy the copy about to run.
        handler = contentsHandler_;
    }
    if (handler) {
        (*handler)();
    }
}

std::shared_ptr<platform::PartialFile> Progress::contents() const {
    std::lock_guard lock(mutex_);
    return contents_;
}

void Progress::setContentsHandler(std::function<void()> handler) {
    // An empty std::function is stored as null, so neither this call nor publishContents runs it.
    auto replacing =
        handler ? std::make_shared<std::function<void()>>(std::move(handler)) : nullptr;
    std::shared_ptr<std::function<void()>> run;
    {
        std::lock_guard lock(mutex_);
        // The replaced handler is destroyed after the lock is released (setCancellationHandler).
        contentsHandler_.swap(replacing);
        // With a file already published the new handler runs once now; otherwise it waits for
        // publishContents.
        if (contents_) {
            run = contentsHandler_;
        }
    }
    if (run) {
        (*run)();
    }
}

}  // namespace corvane::fp
