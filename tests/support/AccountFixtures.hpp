// A stored account for tests that need one in the accounts file: a loopback endpoint nobody
// answers on, so nothing reaches a network.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "Platform/Uuid.hpp"
#include "SharedModels/AccountConfig.hpp"

namespace corvane::testing {

inline AccountConfig account(std::string name, std::optional<std::int64_t> capMB = std::nullopt) {
    AccountConfig config;
    config.id = platform::Uuid::random();
    config.displayName = std::move(name);
    config.endpoint = "http://127.0.0.1:9";
    config.region = "us-east-1";
    config.bucket = "bucket";
    config.accessKeyID = "AKID";
    config.cacheCapMB = capMB;
    return config;
}

}  // namespace corvane::testing
