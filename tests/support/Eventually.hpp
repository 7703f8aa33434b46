// Waits, bounded, for something another thread does. Tests use it only to learn that a thread
// has reached a point, never to measure time: the bound only keeps a broken test from hanging.
#pragma once

#include <chrono>
#include <thread>

namespace corvane::testing {

// Polls `condition` until it holds (true) or five seconds have passed (false).
template <typename Condition>
bool eventually(Condition condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

}  // namespace corvane::testing
