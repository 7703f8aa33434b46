// A fault server in front of a real peer: every request goes on to the peer and its reply comes
// back, unless the test's own rule answers it first. For a peer with one behaviour changed (a
// server that refuses a header the peer supports, say) while everything else stays real.
//
//   testing::ForwardingProxy proxy(MotoServer::shared().endpoint(),
//       [](const CapturedRequest& r) -> std::optional<FaultReply> {
//           if (r.header("If-Match")) return FaultReply::respond(501);
//           return std::nullopt;                           // passed on
//       });
//   account.endpoint = proxy.endpoint();                   // path style
//
// Requests are passed on one connection each, unsigned headers as received (the peers run
// without signature checking, so the signature made for the proxy's address does no harm).
//
// Thread rule: the rule runs on the server's connection threads, possibly several at once.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "support/FaultServer.hpp"

namespace corvane::testing {

class ForwardingProxy {
  public:
    using Rule = std::function<std::optional<FaultReply>(const CapturedRequest&)>;

    explicit ForwardingProxy(std::string upstream, Rule rule = {});

    // "http://127.0.0.1:PORT"
    std::string endpoint() const { return server_.endpoint(); }
    FaultServer& server() { return server_; }

  private:
    FaultReply forward(const CapturedRequest& request) const;

    // Constant after construction.
    std::string upstream_;
    Rule rule_;
    FaultServer server_;
};

}  // namespace corvane::testing
