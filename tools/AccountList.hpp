// `corvane-account list`: each account of the accounts file with the state a person without a
// desktop needs: whether its folder is mounted, how many files wait for their upload, and the
// last error its domain recorded. Read from the daemon when it runs (never started for this)
// and from the domains' replicas and metadata databases; nothing is mounted or changed.
#pragma once

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "FileProviderHost/HostPaths.hpp"

namespace corvane::tools {

// One account as listed.
struct AccountState {
    std::string displayName;
    std::string id;
    std::string mount;    // "mounted at PATH", "not mounted (...)", ...
    std::string waiting;  // "nothing waiting to upload", "3 files waiting to upload", ...
    std::optional<std::string> lastError;
};

// The lines `list` prints for `accounts`: one per account.
std::string accountLines(const std::vector<AccountState>& accounts);

// Prints the accounts of the accounts file in `container` to standard output. Returns the exit
// status: 0, or 2 (with the reason on standard error) when the accounts file cannot be read.
int listAccounts(const std::filesystem::path& container, const host::HostEnvironment& environment);

}  // namespace corvane::tools
