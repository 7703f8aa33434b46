// The checks every request passes before anything is built or sent. Each rule has its one
// error, so a caller sees the same failure whichever operation it called.
#pragma once

#include <map>
#include <optional>
#include <string>

namespace corvane::detail {

// Throws S3Error(0, "InvalidObjectKey", ..., key) for an empty key: "/bucket/" with nothing
// after it addresses the bucket itself, so a DELETE or PUT would act on the bucket.
void requireObjectKey(const std::string& key);

// The checks of one request: its key when it has one (requests to the bucket itself have
// none) as above, then its headers: throws S3Error(0, "InvalidRequestHeader", ..., key) when a
// name is not an HTTP token or a value holds CR, LF or NUL, since such a field would end early
// and let the rest pass as headers of our own. The error names no header: values may carry
// credentials.
void requireSendable(const std::optional<std::string>& key,
                     const std::map<std::string, std::string>& headers);

}  // namespace corvane::detail
