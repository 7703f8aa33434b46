// A loopback proxy in front of a real S3 peer that does not check signatures (moto), for tests
// that must change what one request does: `before` may answer a request itself, so that it never
// reaches the peer; `after` may replace the reply of one that did (lose it, for example).
//
//   ForwardingProxy proxy(moto.endpoint(), MotoServer::signing());
//   proxy.after = [](const CapturedRequest& r, const PeerResponse&) -> std::optional<FaultReply> {
//       if (r.method == "PUT") return FaultReply::closeWithoutReply();  // landed, answer lost
//       return std::nullopt;
//   };
//   // point the client at proxy.endpoint(), path style
//
// honourCopyConditions() makes a `before` that refuses a copy sent with "If-None-Match: *" onto
// a key that holds an object (412), as a service that checks the condition on copies does;
// ignoreConditions(...) one that drops the conditions of the requests it picks, as a service
// that ignores them there does.
//
// Thread rule: set the hooks before the first request; requests arrive on the server's threads.
#pragma once

#include <cctype>
#include <functional>
#include <optional>
#include <set>
#include <string>

#include "support/FaultServer.hpp"
#include "support/PeerHttp.hpp"

namespace corvane::testing {

class ForwardingProxy {
  public:
    using Before = std::function<std::optional<FaultReply>(const CapturedRequest&)>;
    using After =
        std::function<std::optional<FaultReply>(const CapturedRequest&, const PeerResponse&)>;

    // `signing` signs the proxy's own requests to the peer (the looks of honourCopyConditions).
    ForwardingProxy(std::string peer, std::optional<PeerSigning> signing)
        : peer_(std::move(peer)), signing_(std::move(signing)) {
        server_.setHandler([this](const CapturedRequest& request) {
            if (before) {
                if (auto reply = before(request)) {
                    return *reply;
                }
            }
            const PeerResponse response = forward(request);
            if (after) {
                if (auto reply = after(request, response)) {
                    return *reply;
                }
            }
            return replyOf(request, response);
        });
    }

    std::string endpoint() const { return server_.endpoint(); }
    const std::string& peer() const { return peer_; }

    // Sends `request` on to the peer as it came, but for its framing.
    PeerResponse forward(const CapturedRequest& request) const {
        PeerHeaders headers;
        for (const auto& [name, value] : request.headers) {
            if (!isFraming(name)) {
                headers.emplace_back(name, value);
            }
        }
        return peerRequest(request.method, peer_ + request.target, headers, request.body);
    }

    // The peer's reply as the proxy's own; a HEAD keeps the peer's Content-Length, which is the
    // object's size. Every connection is closed after its reply: a client that found a reused
    // connection closed without an answer would send the request again by itself.
    static FaultReply replyOf(const CapturedRequest& request, const PeerResponse& response) {
        FaultHeaders back;
        for (const auto& [name, value] : response.headers) {
            const bool keptLength = request.method == "HEAD" && lower(name) == "content-length";
            if (keptLength || !isFraming(name)) {
                back.emplace_back(name, value);
            }
        }
        FaultReply reply =
            FaultReply::respond(static_cast<int>(response.status), response.body, back);
        reply.closeAfterReply = true;
        return reply;
    }

    // A `before` that refuses, with 412, a copy that asks that nothing stands at its key while
    // something does.
    Before honourCopyConditions() const {
        return [this](const CapturedRequest& request) -> std::optional<FaultReply> {
            if (request.method != "PUT" || !request.header("x-amz-copy-source") ||
                request.header("If-None-Match") != "*") {
                return std::nullopt;
            }
            const PeerResponse there =
                peerRequest("HEAD", peer_ + request.path(), {}, {}, signing_);
            if (there.status != 200) {
                return std::nullopt;
            }
            return FaultReply::errorDocument(412, "PreconditionFailed",
                                             "At least one of the pre-conditions you specified "
                                             "did not hold");
        };
    }

    // A `before` that sends every request `ignored` picks on to the peer without its
    // "If-Match" and "If-None-Match", and answers with the peer's reply: a service that ignores
    // those conditions on such requests (the Ceph gateway on a removal, a copy or a multipart
    // completion) carries them out whatever the object holds.
    Before ignoreConditions(std::function<bool(const CapturedRequest&)> ignored) const {
        return [this, ignored = std::move(ignored)](
                   const CapturedRequest& request) -> std::optional<FaultReply> {
            if (!ignored(request) ||
                (!request.header("If-Match") && !request.header("If-None-Match"))) {
                return std::nullopt;
            }
            CapturedRequest stripped = request;
            std::erase_if(stripped.headers, [](const auto& header) {
                const std::string name = lower(header.first);
                return name == "if-match" || name == "if-none-match";
            });
            return replyOf(stripped, forward(stripped));
        };
    }

    // Set before the first request.
    Before before;
    After after;

  private:
    static std::string lower(std::string text) {
        for (char& c : text) {
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        return text;
    }
    static bool isFraming(const std::string& name) {
        static const std::set<std::string> framing{"host", "content-length", "transfer-encoding",
                                                   "connection", "expect"};
        return framing.contains(lower(name));
    }

    std::string peer_;
    std::optional<PeerSigning> signing_;
    FaultServer server_;
};

}  // namespace corvane::testing
