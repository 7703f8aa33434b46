#include "Corvane/Core/WorkerThread.hpp"

#include <utility>

namespace corvane::app {

WorkerThread::WorkerThread() : thread_([this](std::stop_token stop) { loop(stop); }) {}

WorkerThread::~WorkerThread() {
    thread_.request_stop();
    changed_.notify_all();
    thread_.join();
}

void WorkerThread::run(std::function<void(std::stop_token)> work) {
    {
        std::lock_guard lock(mutex_);
        pending_.push_back(std::move(work));
    }
    changed_.notify_all();
}

void WorkerThread::loop(std::stop_token stop) {
    while (true) {
        std::function<void(std::stop_token)> work;
        {
            std::unique_lock lock(mutex_);
            if (!changed_.wait(lock, stop, [this] { return !pending_.empty(); })) {
                return;
            }
            work = std::move(pending_.front());
            pending_.pop_front();
        }
        try {
            work(stop);
        } catch (...) {
            // Work reports its own failures through the main queue; an escaped exception must
            // not end the thread that everyone else's work runs on.
        }
    }
}

}  // namespace corvane::app
