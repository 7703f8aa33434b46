// The request headers of a WriteCondition. Not part of the client's interface.
#pragma once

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

}  // namespace corvane::detail
