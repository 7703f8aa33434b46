// The tests that fail on the Ceph object gateway because of a fault of ours not mended yet, each
// with the fault. This is the only place such a test is let off: its fixture's SetUp calls
// skipIfGatewayFaultPendingMend(), which skips it with the reason. When a mend lands, its lines go
// and the tests run again; a test is never weakened to pass here instead.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace corvane::testing {

// Full test names ("Suite/Test.Case/gateway") and why each fails on the gateway; none now.
inline const std::map<std::string, std::string> kGatewayFaultsPendingMend = {};

// Skips the running test when kGatewayFaultsPendingMend names it; a no-op otherwise.
#define CORVANE_SKIP_IF_GATEWAY_FAULT_PENDING_MEND()                                       \
    do {                                                                                   \
        const auto* corvaneInfo = ::testing::UnitTest::GetInstance()->current_test_info(); \
        if (corvaneInfo != nullptr) {                                                      \
            const auto corvaneFound = ::corvane::testing::kGatewayFaultsPendingMend.find(  \
                std::string(corvaneInfo->test_suite_name()) + "." + corvaneInfo->name());  \
            if (corvaneFound != ::corvane::testing::kGatewayFaultsPendingMend.end()) {     \
                GTEST_SKIP() << "known to fail on the Ceph object gateway until mended: "  \
                             << corvaneFound->second;                                      \
            }                                                                              \
        }                                                                                  \
    } while (false)

}  // namespace corvane::testing
