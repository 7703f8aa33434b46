// The S3 client's request pipeline, reachable for the tests of each step: building and signing a
// request, checking a reply, sending a built request and sending an upload body. Production
// code calls the client's operations instead; the signing benchmark measures makeRequest alone.
#pragma once

#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "S3Client/S3HTTPClient.hpp"

namespace corvane::detail {

struct ClientPipeline {
    static platform::HttpRequest makeRequest(const S3HTTPClient& client, std::string_view method,
                                             const std::optional<std::string>& key,
                                             const std::vector<QueryItem>& query,
                                             const RequestHeaders& headers,
                                             std::string_view payloadHash) {
        return client.makeRequest(method, key, query, headers, payloadHash);
    }
    static platform::HttpRequest makeRequest(const S3HTTPClient& client,
                                             const RequestPlan& requestPlan) {
        return client.makeRequest(requestPlan);
    }
    static const platform::HttpResponse& check(const platform::HttpResponse* response,
                                               std::optional<std::string_view> data,
                                               const std::optional<std::string>& key) {
        return S3HTTPClient::check(response, data, key);
    }
    static platform::HttpReply send(const S3HTTPClient& client,
                                    const platform::HttpRequest& request, std::stop_token stop) {
        return client.send(request, std::move(stop));
    }
    static platform::HttpReply sendBody(const S3HTTPClient& client, const RequestPlan& requestPlan,
                                        std::string_view body,
                                        const std::optional<std::string>& key,
                                        platform::TransferProgress* progress,
                                        std::stop_token stop) {
        return client.sendBody(requestPlan, body, key, progress, std::move(stop));
    }
};

}  // namespace corvane::detail
