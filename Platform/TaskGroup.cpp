/*
 * Runs each child on its own jthread under one stop source, keeps the first exception any child
 * throws and stops the rest; wait() joins them and rethrows it.
 */
#include "Platform/TaskGroup.hpp"

namespace corvane::platform {

TaskGroup::TaskGroup(std::stop_token parent) {
    if (parent.stop_possible()) {
        // Requests stop for the group once the parent's token stops, or at once if it already has;
        // skipped for tokens that can never stop.
        parentLink_.emplace(parent, std::function<void()>([this] { source_.request_stop(); }));
    }
}

TaskGroup::~TaskGroup() {
    source_.request_stop();
    joinAll();
}

void TaskGroup::spawn(std::function<void(std::stop_token)> child) {
    children_.emplace_back([this, child = std::move(child), token = source_.get_token()] {
        try {
            child(token);
        } catch (...) {
            std::lock_guard lock(mutex_);
            // Later failures, including those caused by this stop, are dropped.
            if (!firstFailure_) {
                firstFailure_ = std::current_exception();
            }
            source_.request_stop();
        }
    });
}

void TaskGroup::wait() {
    joinAll();
    std::exception_ptr failure;
    {
        std::lock_guard lock(mutex_);
        failure = firstFailure_;
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
}

void TaskGroup::joinAll() {
    for (auto& child : children_) {
        if (child.joinable()) {
            child.join();
        }
    }
    children_.clear();
}

}  // namespace corvane::platform
