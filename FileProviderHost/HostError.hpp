// The file provider host's own failures: a damaged registry, a second daemon, a request the control
// socket cannot take, a daemon or domain child that does not answer. Failures the application acts
// on by code (an unknown domain, an item that cannot be evicted) are fp::FileProviderError instead.
//
// Thread safety: values only.
#pragma once

#include <stdexcept>
#include <string>

namespace corvane::host {

// The codes of HostError (an enum in a namespace, as platform::FileErrorCode).
namespace HostErrorCode {
enum Code : int {
    malformedRequest = 1,  // not one JSON object, or a field of the wrong type
    requestTooLarge = 2,   // a line over the size limit
    unknownRequest = 3,    // an operation nobody serves
    invalidArgument = 4,   // an identifier or name that cannot be used
    registryDamaged = 5,   // the registry file exists and cannot be read
    alreadyRunning = 6,    // another daemon serves this user
    notAnswering = 7,      // nothing answers on a socket
    socketUnusable = 8,    // the socket or its folder cannot be made safe
    peerRefused = 9,       // the peer is another user
    internal = 10,         // anything else that went wrong serving a request
};
}  // namespace HostErrorCode

class HostError : public std::runtime_error {
  public:
    // The error domain named in control-socket replies.
    static constexpr const char* domain = "CorvaneHostErrorDomain";

    HostError(HostErrorCode::Code code, std::string description)
        : std::runtime_error(std::move(description)), code_(code) {}

    HostErrorCode::Code code() const noexcept { return code_; }

  private:
    HostErrorCode::Code code_;
};

}  // namespace corvane::host
