// A listening TCP socket on 127.0.0.1 with a port the kernel picks: what every scripted peer
// starts from. Test peers never listen anywhere else.
#pragma once

#include <string_view>

namespace corvane::testing {

struct LoopbackListener {
    int fd = -1;
    int port = 0;
};

// Throws std::runtime_error naming `owner` when the socket cannot be made or bound. A
// `receiveBufferBytes` above 0 sets SO_RCVBUF before listening, so that a peer can stop reading
// and have the sender's writes block soon.
LoopbackListener listenOnLoopback(std::string_view owner, int receiveBufferBytes = 0);

}  // namespace corvane::testing
