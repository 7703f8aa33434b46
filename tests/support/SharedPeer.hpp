// One peer process per test executable, started on first use and stopped at exit. A failed
// start is remembered, so later tests fail at once with the same message instead of each
// waiting for their own time-out.
#pragma once

#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

namespace corvane::testing {

template <typename Peer>
Peer& sharedPeer() {
    static std::mutex mutex;
    static std::unique_ptr<Peer> instance;
    static std::string failure;
    std::lock_guard lock(mutex);
    if (instance) {
        return *instance;
    }
    if (!failure.empty()) {
        throw std::runtime_error(failure);
    }
    try {
        instance = std::make_unique<Peer>();
    } catch (const std::exception& error) {
        failure = error.what();
        throw;
    }
    return *instance;
}

}  // namespace corvane::testing
