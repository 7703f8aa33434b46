/*
 * Keeps the registered domains in memory and in "domains.json", and reads the file back once at
 * construction. Reading checks every field and throws registryDamaged at the first thing out of
 * place, so a file the registry cannot fully understand is never rewritten. Each change copies
 * what it alters, writes the whole list under mutex_, and restores the copy when the write throws,
 * so memory and file stay the same. Each domain's replica folder is "domains/<identifier>" beside
 * the file.
 */
#include "FileProviderHost/DomainRegistry.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "FileProviderHost/HostError.hpp"
#include "FileProviderHost/HostPaths.hpp"
#include "Platform/Errors.hpp"
#include "Platform/FileIO.hpp"
#include "Platform/FileProvider/FileProviderError.hpp"
#include "Platform/SharedContainer.hpp"

namespace corvane::host {

namespace {

using nlohmann::json;

// The constructor refuses a file of any other version, and saveLocked always writes this one.
constexpr int kFormatVersion = 1;
// The file holds at most maxDomains short records; anything far larger is not ours.
constexpr std::size_t kMaxFileBytes = 1024 * 1024;
constexpr std::size_t kMaxIdentifierBytes = 64;

// Never returns, so the caller reads no further once one check fails. The message names the file
// and the reason.
[[noreturn]] void damaged(const std::filesystem::path& file, const std::string& why) {
    throw HostError(HostErrorCode::registryDamaged,
                    "The domain registry " + file.string() + " cannot be read (" + why +
                        "); it was left as it is. Move it away to start with no domains.");
}

// The type must match exactly. nlohmann parses a plain 1 as number_unsigned, so a version written
// as 1.0 (float) or -1 (integer) fails here.
const json& member(const json& object, const char* name, json::value_t type,
                   const std::filesystem::path& file) {
    const auto found = object.find(name);
    if (found == object.end() || found->type() != type) {
        damaged(file, std::string("field \"") + name + "\" is missing or of the wrong type");
    }
    return *found;
}

}  // namespace

// The ranges are ASCII only, so any byte above 127 fails. An empty string passes all_of and is
// caught by the empty() test. For example, ".cache" fails on its first character, "a/b" fails on
// "/", and 65 characters fail on size.
void checkDomainIdentifier(const std::string& identifier) {
    const bool allowed = std::all_of(identifier.begin(), identifier.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '-' || c == '_' || c == '.';
    });
    if (identifier.empty() || identifier.size() > kMaxIdentifierBytes || !allowed ||
        identifier.front() == '.') {
        throw HostError(HostErrorCode::invalidArgument,
                        "A domain identifier is 1 to 64 letters, digits, \"-\", \"_\" or \".\", "
                        "not starting with \".\".");
    }
}

// Only turns isUsableDisplayName's answer into the HostError that add and the constructor expect.
void checkDisplayName(const std::string& displayName) {
    if (!isUsableDisplayName(displayName)) {
        throw HostError(HostErrorCode::invalidArgument,
                        "A domain's display name must not be empty, hold \"/\" or control "
                        "characters, or be longer than 247 bytes.");
    }
}

// file_ can use stateFolder_ here because stateFolder_ is declared first, and members are
// initialised in declaration order.
DomainRegistry::DomainRegistry(std::filesystem::path stateFolder)
    : stateFolder_(std::move(stateFolder)), file_(stateFolder_ / "domains.json") {
    platform::createPrivateDirectory(stateFolder_);
    // Replicas hold the user's files: their parent is as private as the state folder.
    platform::createPrivateDirectory(stateFolder_ / "domains");
    std::string text;
    try {
        // A missing file returns at once with no domains. Any other read error, or a file larger
        // than kMaxFileBytes, is reported as damage.
        text = platform::readWholeFile(file_, kMaxFileBytes);
    } catch (const platform::FileError& error) {
        if (error.code() == platform::FileErrorCode::noSuchFile) {
            return;
        }
        damaged(file_, error.what());
    }
    // With exceptions off, text that is not JSON parses to a discarded value, which is not an
    // object and so is reported by the check below.
    const json document = json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (!document.is_object()) {
        damaged(file_, "not a JSON object");
    }
    const json& version = member(document, "version", json::value_t::number_unsigned, file_);
    if (version.get<std::uint64_t>() != kFormatVersion) {
        damaged(file_, "written by another version");
    }
    const json& domains = member(document, "domains", json::value_t::array, file_);
    // The count is checked before any record is read.
    if (domains.size() > maxDomains) {
        damaged(file_, "too many domains");
    }
    for (const json& entry : domains) {
        if (!entry.is_object()) {
            damaged(file_, "a domain is not a JSON object");
        }
        DomainRecord record;
        record.identifier = member(entry, "identifier", json::value_t::string, file_);
        record.displayName = member(entry, "displayName", json::value_t::string, file_);
        record.connected = member(entry, "connected", json::value_t::boolean, file_).get<bool>();
        record.disconnectReason =
            member(entry, "disconnectReason", json::value_t::string, file_).get<std::string>();
        // A stored name that fails the same checks add applies is reported as damage, not as
        // invalidArgument.
        try {
            checkDomainIdentifier(record.identifier);
            checkDisplayName(record.displayName);
        } catch (const HostError& error) {
            damaged(file_, error.what());
        }
        // Compared only with the records already pushed, so a second copy of an identifier is
        // caught wherever it appears in the list.
        if (findLocked(record.identifier) != domains_.end()) {
            damaged(file_, "a domain is listed twice");
        }
        domains_.push_back(std::move(record));
    }
}

std::vector<DomainRecord> DomainRegistry::list() const {
    std::lock_guard lock(mutex_);
    return domains_;
}

std::optional<DomainRecord> DomainRegistry::find(const std::string& identifier) const {
    std::lock_guard lock(mutex_);
    for (const auto& record : domains_) {
        if (record.identifier == identifier) {
            return record;
        }
    }
    return std::nullopt;
}

// Names are checked before the lock is taken. The clash test skips the domain's own record, so a
// domain can keep or re-add its current display name. Only a new identifier counts against
// maxDomains. Re-adding an existing one changes its name but keeps connected and disconnectReason.
DomainRecord DomainRegistry::add(const fp::Domain& domain) {
    checkDomainIdentifier(domain.identifier);
    checkDisplayName(domain.displayName);
    std::lock_guard lock(mutex_);
    for (const auto& other : domains_) {
        if (other.identifier != domain.identifier && other.displayName == domain.displayName) {
            throw HostError(HostErrorCode::invalidArgument,
                            "Another domain is already called \"" + domain.displayName + "\".");
        }
    }
    auto previous = domains_;
    auto found = findLocked(domain.identifier);
    if (found == domains_.end()) {
        if (domains_.size() >= maxDomains) {
            throw HostError(HostErrorCode::invalidArgument, "Too many domains are registered.");
        }
        domains_.push_back(DomainRecord{domain.identifier, domain.displayName, true, {}});
        found = domains_.end() - 1;
    } else {
        found->displayName = domain.displayName;
    }
    // Copied before saving, because a rollback replaces domains_ and would leave found invalid.
    const DomainRecord result = *found;
    try {
        saveLocked();
    } catch (...) {
        domains_ = std::move(previous);
        throw;
    }
    return result;
}

// The whole vector is copied so that the erase can be undone if the save fails.
void DomainRegistry::remove(const std::string& identifier) {
    std::lock_guard lock(mutex_);
    auto found = findLocked(identifier);
    if (found == domains_.end()) {
        throw fp::FileProviderError(fp::FileProviderErrorCode::providerNotFound);
    }
    auto previous = domains_;
    domains_.erase(found);
    try {
        saveLocked();
    } catch (...) {
        domains_ = std::move(previous);
        throw;
    }
}

// Only this one record changes, so only it is restored when saving throws.
DomainRecord DomainRegistry::disconnect(const std::string& identifier, const std::string& reason) {
    std::lock_guard lock(mutex_);
    auto found = findLocked(identifier);
    if (found == domains_.end()) {
        throw fp::FileProviderError(fp::FileProviderErrorCode::providerNotFound);
    }
    const DomainRecord before = *found;
    found->connected = false;
    found->disconnectReason = reason;
    try {
        saveLocked();
    } catch (...) {
        *found = before;
        throw;
    }
    return *found;
}

DomainRecord DomainRegistry::reconnect(const std::string& identifier) {
    std::lock_guard lock(mutex_);
    auto found = findLocked(identifier);
    if (found == domains_.end()) {
        throw fp::FileProviderError(fp::FileProviderErrorCode::providerNotFound);
    }
    const DomainRecord before = *found;
    // Clearing the reason keeps the rule that disconnectReason is empty while the domain is
    // connected.
    found->connected = true;
    found->disconnectReason.clear();
    try {
        saveLocked();
    } catch (...) {
        *found = before;
        throw;
    }
    return *found;
}

std::filesystem::path DomainRegistry::replicaFolder(const std::string& identifier) const {
    // The identifier check rejects "/" and a leading ".", so the result is always a single folder
    // directly under "domains/".
    checkDomainIdentifier(identifier);
    return stateFolder_ / "domains" / identifier;
}

// The caller holds mutex_, except in the constructor, where no other thread can reach the object
// yet. A push_back or erase invalidates the iterator it returns.
std::vector<DomainRecord>::iterator DomainRegistry::findLocked(const std::string& identifier) {
    return std::find_if(domains_.begin(), domains_.end(), [&](const DomainRecord& record) {
        return record.identifier == identifier;
    });
}

// Writes the full list in registration order. Any write error reaches the caller's rollback.
void DomainRegistry::saveLocked() const {
    json domains = json::array();
    for (const auto& record : domains_) {
        domains.push_back({{"identifier", record.identifier},
                           {"displayName", record.displayName},
                           {"connected", record.connected},
                           {"disconnectReason", record.disconnectReason}});
    }
    const json document = {{"version", kFormatVersion}, {"domains", domains}};
    platform::writeFileAtomically(file_, document.dump(2) + "\n", 0600);
}

}  // namespace corvane::host
