// The process of one domain: builds the extension, keeps the replica and serves it as a mounted
// folder until stopped.
#pragma once

#include <filesystem>
#include <stop_token>
#include <string>

namespace corvane::host {

struct DomainChildOptions {
    std::string domainIdentifier;
    std::string displayName;
    std::filesystem::path stateFolder /* this domain's replica folder */;
    std::filesystem::path mountPoint;
    std::filesystem::path container;
};

// Mounts, serves until `stop` is triggered, unmounts. Returns the process's exit status.
int runDomainChild(const DomainChildOptions&, std::stop_token);

}  // namespace corvane::host
