#include "FileProviderHost/ReplicaLocation.hpp"

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>
#include <system_error>

#include "FileProviderHost/Replica.hpp"
#include "MetadataStore/MetadataStore.hpp"
#include "Platform/HttpMessage.hpp"

namespace corvane::host {

namespace {

constexpr int kMaxKeptReplicas = 100;

std::filesystem::path keptReplicaPath(const std::filesystem::path& stateFolder) {
    for (int number = 1; number <= kMaxKeptReplicas; ++number) {
        auto path = stateFolder / ("replica-kept-" + std::to_string(number));
        std::error_code error;
        if (!std::filesystem::exists(std::filesystem::symlink_status(path, error))) {
            return path;
        }
    }
    throw std::runtime_error("Too many replicas set aside in " + stateFolder.string() + ".");
}

// The endpoint as one server, whatever its spelling: the scheme and host in lower case, without
// the scheme's own port and without a "/" after the address. Adding a "/" to the endpoint must
// not count as a move to another server, which would start the folder afresh.
std::string sameServerEndpoint(const std::string& endpoint) {
    auto url = platform::HttpUrl::parse(endpoint);
    if (!url || url->host.empty()) {
        return endpoint;
    }
    std::transform(url->host.begin(), url->host.end(), url->host.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if ((url->scheme == "http" && url->port == 80) ||
        (url->scheme == "https" && url->port == 443)) {
        url->port.reset();
    }
    while (!url->path.empty() && url->path.back() == '/') {
        url->path.pop_back();
    }
    return url->toString();
}

// A recorded place with its endpoint in the form above; the text as it is when it is not one.
std::string comparablePlace(const std::string& recorded) {
    auto place = nlohmann::json::parse(recorded, nullptr, false);
    if (!place.is_object() || !place.contains("endpoint") || !place["endpoint"].is_string()) {
        return recorded;
    }
    place["endpoint"] = sameServerEndpoint(place["endpoint"].get<std::string>());
    return place.dump();
}

}  // namespace

std::string bucketLocationOf(const AccountConfig& account) {
    return nlohmann::json{{"endpoint", account.effectiveEndpoint()},
                          {"bucket", account.bucket},
                          {"prefix", account.prefix}}
        .dump();
}

bool sameBucketLocation(const AccountConfig& a, const AccountConfig& b) {
    return comparablePlace(bucketLocationOf(a)) == comparablePlace(bucketLocationOf(b));
}

LocationCheck settleReplicaLocation(const std::filesystem::path& stateFolder,
                                    const std::filesystem::path& metadataDatabase,
                                    const AccountConfig& account) {
    const auto folder = stateFolder / "replica";
    const std::string wanted = bucketLocationOf(account);
    LocationCheck check;
    std::int64_t pending = 0;
    {
        Replica replica(folder);
        const auto recorded = replica.bucketLocation();
        if (!recorded || comparablePlace(*recorded) == comparablePlace(wanted)) {
            if (!recorded) {
                replica.setBucketLocation(wanted);
            }
            return check;
        }
        pending = replica.pendingFileCount();
    }
    // Closed: its lock is free, and its files may move.
    if (pending > 0) {
        const auto kept = keptReplicaPath(stateFolder);
        std::filesystem::rename(folder, kept);
        check.keptReplica = kept;
        check.keptFiles = pending;
    } else {
        std::filesystem::remove_all(folder);
    }
    {
        std::error_code missing;
        if (std::filesystem::exists(metadataDatabase, missing)) {
            MetadataStore(metadataDatabase).forgetBucketContents();
        }
    }
    Replica fresh(folder);
    fresh.setBucketLocation(wanted);
    check.startedFresh = true;
    return check;
}

}  // namespace corvane::host
