#include "support/ForwardingProxy.hpp"

#include <array>
#include <string_view>

#include "Platform/HttpMessage.hpp"
#include "support/PeerHttp.hpp"

namespace corvane::testing {
namespace {

// Framing belongs to each hop; the proxy's server and the request to the peer set their own.
bool isHopHeader(std::string_view name) {
    constexpr std::array<std::string_view, 5> hop{"Host", "Content-Length", "Connection",
                                                  "Transfer-Encoding", "Expect"};
    for (const std::string_view each : hop) {
        if (platform::equalsIgnoringCase(name, each)) {
            return true;
        }
    }
    return false;
}

}  // namespace

ForwardingProxy::ForwardingProxy(std::string upstream, Rule rule)
    : upstream_(std::move(upstream)), rule_(std::move(rule)) {
    server_.setHandler([this](const CapturedRequest& request) {
        if (rule_) {
            if (std::optional<FaultReply> answer = rule_(request)) {
                return std::move(*answer);
            }
        }
        return forward(request);
    });
}

FaultReply ForwardingProxy::forward(const CapturedRequest& request) const {
    PeerHeaders headers;
    for (const auto& [name, value] : request.headers) {
        if (!isHopHeader(name)) {
            headers.emplace_back(name, value);
        }
    }
    PeerResponse reply;
    try {
        reply = peerRequest(request.method, upstream_ + request.target, headers, request.body);
    } catch (const std::exception&) {
        return FaultReply::closeWithoutReply();
    }
    FaultHeaders back;
    for (const auto& [name, value] : reply.headers) {
        // A HEAD reply's length is the object's, which the client reads; any other body is
        // sent whole here, framed by the server.
        const bool keepLength =
            request.method == "HEAD" && platform::equalsIgnoringCase(name, "Content-Length");
        if (keepLength || !isHopHeader(name)) {
            back.emplace_back(name, value);
        }
    }
    return FaultReply::respond(static_cast<int>(reply.status), std::move(reply.body),
                               std::move(back));
}

}  // namespace corvane::testing
