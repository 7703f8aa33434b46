// The request headers of a WriteCondition, and how a reply says that the server does not support
// them. Not part of the client's interface.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "Platform/HttpMessage.hpp"
#include "S3Client/S3HTTPClient.hpp"

namespace corvane::detail {

inline void addConditionHeaders(RequestHeaders& headers, const WriteCondition& condition) {
    if (condition.keyAbsent) {
        headers["If-None-Match"] = "*";
    }
    if (condition.etagIs) {
        headers["If-Match"] = "\"" + *condition.etagIs + "\"";
    }
}

// Whether a request carries a condition on the object it writes (If-Match, If-None-Match; the
// conditions on a copy's source are other headers and stay).
bool carriesWriteCondition(const platform::HttpHeaders& headers);
bool carriesWriteCondition(const RequestHeaders& headers);

// The write conditions among `headers`, each under its own name ("If-None-Match", "If-Match")
// with its value as set.
RequestHeaders writeConditionsOf(const platform::HttpHeaders& headers);
RequestHeaders writeConditionsOf(const RequestHeaders& headers);

// Removes the write conditions from `headers`.
void removeWriteConditions(platform::HttpHeaders& headers);
void removeWriteConditions(RequestHeaders& headers);

// The kind of write a request with conditions is, from its method, its query and whether it
// names a copy source; none for a request that writes no object (a part, an abort).
std::optional<S3HTTPClient::ConditionalWrite> conditionalWriteOf(std::string_view method,
                                                                 std::string_view query,
                                                                 bool namesCopySource);

// Whether a reply to a request carrying a write condition refuses the condition itself rather
// than the write: 501 (servers that implement no conditional writes, as S3 did for If-Match
// until 2024), or 400 whose error names the condition or its header, in its code, its message,
// or its Header or ArgumentName element. A 412 is the condition at work (or misread), never a
// refusal.
bool refusesWriteCondition(long status, std::optional<std::string_view> body);

}  // namespace corvane::detail
