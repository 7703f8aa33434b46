/*
 * Validates the key first, then each header, throwing the first S3Error met; nothing is built or
 * sent.
 */
#include "S3Client/detail/RequestChecks.hpp"

#include "Platform/HttpMessage.hpp"
#include "S3Client/S3Error.hpp"

namespace corvane::detail {

void requireObjectKey(const std::string& key) {
    if (key.empty()) {
        throw S3Error(0, S3ClientFailure::invalidObjectKey,
                      "An empty object key would address the bucket itself", key);
    }
}

void requireSendable(const std::optional<std::string>& key,
                     const std::map<std::string, std::string>& headers) {
    if (key) {
        requireObjectKey(*key);
    }
    // The map is walked in sorted name order, and the first bad name or value stops the walk.
    for (const auto& [name, value] : headers) {
        if (!platform::isHttpToken(name) || !platform::isSafeHeaderValue(value)) {
            throw S3Error(0, S3ClientFailure::invalidRequestHeader,
                          "A request header name or value cannot be sent", key);
        }
    }
}

}  // namespace corvane::detail
