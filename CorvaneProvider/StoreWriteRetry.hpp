// The store write that records an upload's result is retried while the database is busy: the
// application may hold the file for a moment, and an upload that reached the bucket should not
// be reported as failed for that.
//
// Thread safety: stateless.
#pragma once

#include <chrono>
#include <exception>
#include <stop_token>
#include <type_traits>

#include "Platform/Clock.hpp"
#include "Platform/Logger.hpp"
#include "Platform/SqliteError.hpp"

namespace corvane {

// Whether a failure is the database's busy or locked code; its text is never looked at.
inline bool isLockedStoreError(const std::exception& error) {
    const auto* database = dynamic_cast<const platform::DatabaseError*>(&error);
    return database != nullptr && database->isBusyOrLocked();
}

// Runs `operation` at most `attempts` times; after the n-th failure that is a locked database it
// waits n x 0.5 s on `sleeper` and runs it again. Any other failure, and the last one, is thrown
// unchanged; a stop during a wait throws CancellationError instead.
template <typename Operation>
auto retryingStoreWrite(const platform::Logger& log, int attempts, platform::Sleeper& sleeper,
                        std::stop_token stop, Operation&& operation)
    -> std::invoke_result_t<Operation&> {
    int failures = 0;
    for (;;) {
        try {
            return operation();
        } catch (const std::exception& error) {
            ++failures;
            if (failures >= attempts || !isLockedStoreError(error)) {
                throw;
            }
            log.info("store locked, retrying write (attempt %ld)", static_cast<long>(failures));
        }
        sleeper.sleep(std::chrono::milliseconds(500) * failures, stop);
    }
}

}  // namespace corvane
