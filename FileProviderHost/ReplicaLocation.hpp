// A domain's replica and the extension's metadata belong to one place in one bucket: the
// account's endpoint, bucket and prefix when they were made. When the account now names
// another place, the domain process must neither show the old bucket's items nor send the old
// replica's changes not yet uploaded into the new bucket.
//
// So before serving, the domain process compares the account's place with the one recorded in
// its replica (as sameBucketLocation() compares them). On a difference it starts from a fresh
// replica and forgets the metadata of the old bucket; a replica still holding changes not yet
// uploaded is first set aside, whole, beside the new one ("replica-kept-<n>"), and the error log
// says where. A replica that recorded no place yet (made before places were recorded) is taken as
// the account's.
//
// Thread safety: call before the replica is opened for serving; it takes the replica's lock.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "SharedModels/AccountConfig.hpp"

namespace corvane::host {

// The place an account's items come from, as recorded in a replica.
std::string bucketLocationOf(const AccountConfig& account);

// True when the two accounts list the same place of the same bucket; two spellings of one
// endpoint ("http://h:9000" and "http://h:9000/", a host in capitals, the scheme's own port) are
// one server.
bool sameBucketLocation(const AccountConfig& a, const AccountConfig& b);

struct LocationCheck {
    bool startedFresh = false;
    // Where a replica with changes not yet uploaded was set aside, when one was.
    std::optional<std::filesystem::path> keptReplica;
    std::int64_t keptFiles = 0;
};

// Makes `stateFolder`/replica fit `account` as described above; `metadataDatabase` is the
// extension's database of the domain. Throws what the databases or the file system throw.
LocationCheck settleReplicaLocation(const std::filesystem::path& stateFolder,
                                    const std::filesystem::path& metadataDatabase,
                                    const AccountConfig& account);

}  // namespace corvane::host
