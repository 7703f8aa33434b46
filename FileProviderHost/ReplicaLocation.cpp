#include "FileProviderHost/ReplicaLocation.hpp"

#include <nlohmann/json.hpp>
#include <system_error>

#include "FileProviderHost/Replica.hpp"
#include "MetadataStore/MetadataStore.hpp"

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

}  // namespace

std::string bucketLocationOf(const AccountConfig& account) {
    return nlohmann::json{{"endpoint", account.effectiveEndpoint()},
                          {"bucket", account.bucket},
                          {"prefix", account.prefix}}
        .dump();
}

bool sameBucketLocation(const AccountConfig& a, const AccountConfig& b) {
    return bucketLocationOf(a) == bucketLocationOf(b);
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
        if (!recorded || *recorded == wanted) {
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
