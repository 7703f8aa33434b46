// How many files of a domain hold changes not yet uploaded: what removing the domain, or
// pointing it at another bucket, would lose. The application asks before either.
//
// Wire forms (ControlSocket.hpp gives the framing):
//   daemon: {"op": "pendingChanges", "identifier"}
//             -> {"files": <count> | null, "reason": "...", "names": ["...", ...]}
//   child:  {"op": "pendingChanges"} -> {"files": <count>, "names": ["...", ...]}
// "names" holds the names of at most kMaxPendingNames of the files, so that the application can
// show which files wait; an answer without it (an older peer) reads as no names.
// The daemon asks the domain's child; when no child answers it counts in the replica itself,
// and when it cannot do either the count is null and "reason" says why.
//
// Thread safety: the functions may be called from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace corvane::host {

class DomainRegistry;
class Replica;

inline constexpr std::size_t kMaxPendingNames = 10;

struct PendingChanges {
    std::optional<std::int64_t> files;    // none: could not be learned
    std::string reason;                   // why not, when files is none
    std::vector<std::string> names = {};  // of some of the files, the longest waiting first

    bool operator==(const PendingChanges&) const = default;
};

nlohmann::json pendingChangesToJson(const PendingChanges& changes);
// Throws HostError(malformedRequest) on anything but the described object.
PendingChanges pendingChangesFromJson(const nlohmann::json& value);

// The child's answer, from its open replica.
nlohmann::json childPendingChanges(Replica& replica);

// The daemon's answer for a registered domain whose child state folder is `stateFolder`.
PendingChanges countPendingChanges(const std::filesystem::path& stateFolder);

// The daemon's handling of the request; throws FileProviderError(providerNotFound) for a
// domain that is not registered.
nlohmann::json answerPendingChanges(DomainRegistry& registry, const nlohmann::json& request);

}  // namespace corvane::host
