// One peer process per test executable, started on first use and stopped at exit. A failed
// start is remembered, so later tests fail at once with the same message instead of each
// waiting for their own time-out.
//
// A missing or broken peer is always a failure, never a skip: inside a test the start error is
// thrown and fails that test. Outside any test (a fixture's SetUpTestSuite) GoogleTest would
// report a thrown error as skipped tests, so the program prints the error and exits with a
// failure status instead.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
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
    {
        std::lock_guard lock(mutex);
        if (instance) {
            return *instance;
        }
        if (failure.empty()) {
            try {
                instance = std::make_unique<Peer>();
                return *instance;
            } catch (const std::exception& error) {
                failure = error.what();
            }
        }
    }
    if (::testing::UnitTest::GetInstance()->current_test_info() == nullptr) {
        std::fprintf(stderr, "%s\nA test peer is missing: failing the whole run.\n",
                     failure.c_str());
        std::fflush(nullptr);
        std::exit(EXIT_FAILURE);
    }
    throw std::runtime_error(failure);
}

}  // namespace corvane::testing
