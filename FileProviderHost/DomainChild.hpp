// The process of one connected domain: builds the extension through its factory, keeps the
// domain's replica in its state folder and serves it with FUSE at the mount point until stopped.
//
// Thread safety: runDomainChild blocks its caller; the stop token may be triggered from any
// thread (a signal handler's thread in the program).
#pragma once

#include <filesystem>
#include <stop_token>
#include <string>

namespace corvane::host {

struct DomainChildOptions {
    std::string domainIdentifier;
    std::string displayName;
    std::filesystem::path stateFolder;  // this domain's replica folder
    std::filesystem::path mountPoint;
    std::filesystem::path container;
};

// Mounts, serves, unmounts. Returns 0 after a stop, non-zero (with the reason logged) when the
// replica or the mount cannot be had.
int runDomainChild(const DomainChildOptions& options, std::stop_token stop);

}  // namespace corvane::host

#include <functional>

#include "CorvaneProvider/FileProviderExtension.hpp"

namespace corvane::host {

// runDomainChild with the extension's environment given (its manager locator is replaced by
// the domain's own manager): what tests call with their keychain and peers. `onMounted` runs
// once the mount answers.
int runDomainChildWith(const DomainChildOptions& options, ProviderEnvironment environment,
                       std::stop_token stop, const std::function<void()>& onMounted = {});

}  // namespace corvane::host
