/*
 * Rejects a name longer than platform::kMaxFileNameBytes with an ENAMETOOLONG FileSystemError
 * whose message states the limit.
 */
#include "FileProviderHost/NameLimit.hpp"

#include <cerrno>
#include <string>

#include "FileProviderHost/FileSystemError.hpp"
#include "Platform/FileIO.hpp"

namespace corvane::host {

void requireNameWithinLimit(std::string_view name) {
    // The size counts bytes, not characters, and a name of exactly the limit passes.
    if (name.size() > platform::kMaxFileNameBytes) {
        throw FileSystemError(
            ENAMETOOLONG,
            "the name is longer than " + std::to_string(platform::kMaxFileNameBytes) + " bytes");
    }
}

}  // namespace corvane::host
