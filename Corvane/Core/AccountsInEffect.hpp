// Which accounts the panel shows and the cache sweeper keeps within their caps. Normally those
// of the accounts file. While the file exists but cannot be read, its list is empty, yet the
// registered domains stay mounted and keep filling their caches: they are then taken from the
// domain registry, each as an account that has only its identifier and display name.
//
// Thread safety: no state of its own; the caller's thread.
#pragma once

#include <filesystem>
#include <functional>
#include <vector>

#include "Platform/FileProvider/Types.hpp"
#include "SharedModels/AccountConfig.hpp"

namespace corvane::app {

// The domains of the last listing of the registry; empty when none was listed yet.
using RegisteredDomains = std::function<std::vector<fp::Domain>()>;

struct AccountsInEffect {
    std::vector<AccountConfig> accounts;
    // True when the list comes from the registered domains: nothing but identifier and name is
    // known, the cache cap included.
    bool fromDomains = false;
};

// `registered` may be empty (no registry known). Domains whose identifier is not an account
// identifier are left out.
AccountsInEffect accountsInEffect(const std::filesystem::path& container,
                                  const RegisteredDomains& registered);

}  // namespace corvane::app
