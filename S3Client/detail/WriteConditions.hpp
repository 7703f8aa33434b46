// The request headers of a WriteCondition, and how a reply says that the server does not support
// them. Not part of the client's interface.
#pragma once

#include <optional>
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

// Removes the write conditions from `headers`.
void removeWriteConditions(platform::HttpHeaders& headers);
void removeWriteConditions(RequestHeaders& headers);

// Whether a reply to a request carrying a write condition refuses the condition itself rather
// than the write: 501 (servers that implement no conditional writes, as S3 did for If-Match
// until 2024), or 400 whose error names the condition or its header. A 412 is the condition
// doing its work, never a refusal.
bool refusesWriteCondition(long status, std::optional<std::string_view> body);

}  // namespace corvane::detail
