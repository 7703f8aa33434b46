// The description of one request as the operations of S3HTTPClient hand it to the request
// pipeline. Callers of the client never build one; its operations do.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace corvane {

// One query item; an item without value is sent as "name=".
struct QueryItem {
    std::string name;
    std::optional<std::string> value;
};

// Request header fields set by an operation; the signer sorts them, so order does not matter.
using RequestHeaders = std::map<std::string, std::string>;

// Everything makeRequest() needs. sendBody() takes this instead of a built request so that it
// signs only once it holds its transfer slot: a request signed before a long wait for a slot
// would carry a stale time, and services refuse signatures older than 15 minutes.
struct RequestPlan {
    std::string method;
    std::optional<std::string> key;
    std::vector<QueryItem> query;
    RequestHeaders headers;
    std::string payloadHash;
};

}  // namespace corvane
