// HttpSession sends one HTTP request at a time per call and hands back the reply, either whole
// in memory with a stated maximum or streamed to a sink as it arrives. It stands in for the
// platform's URL sessions; CurlHttpSession is the real one, FakeHttpSession (tests) the scripted
// one.
//
// Thread safety: implementations are safe for concurrent calls from any number of threads.
// Failures: transport failures throw UrlError, a triggered stop token throws CancellationError,
// and an exception thrown by a sink or observer ends the transfer and reaches the caller
// unchanged. An HTTP error status is not a failure here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string_view>

#include "Platform/HttpMessage.hpp"

namespace corvane::platform {

// Receives a reply as it arrives: its head exactly once (also for a reply without a body), then
// the body in pieces of any size.
class HttpReplySink {
  public:
    virtual ~HttpReplySink() = default;
    virtual void head(const HttpResponse& response) = 0;
    virtual void body(std::string_view bytes) = 0;
};

// Called while a request body goes out, only when the count of sent bytes has grown: the bytes
// sent so far and the body's length (0 for an empty body).
using HttpUploadProgress = std::function<void(std::int64_t sent, std::int64_t expected)>;

class HttpSession {
  public:
    virtual ~HttpSession() = default;

    // Sends `request` with its body and streams the reply into `sink`; returns once the whole
    // reply has arrived.
    virtual void perform(const HttpRequest& request, HttpReplySink& sink,
                         const HttpUploadProgress& uploadProgress, std::stop_token stop) = 0;
};

// Reply bodies held in memory are refused beyond this: listings and error documents are far
// smaller, and a server that sends more is not answering what we asked.
inline constexpr std::size_t kMaxInMemoryReplyBytes = 32 * 1024 * 1024;

// Sends `request` and collects the reply in memory. A body longer than `maxBodyBytes` ends the
// transfer with UrlError dataLengthExceedsMaximum.
HttpReply fetch(HttpSession& session, const HttpRequest& request, std::stop_token stop,
                const HttpUploadProgress& uploadProgress = {},
                std::size_t maxBodyBytes = kMaxInMemoryReplyBytes);

}  // namespace corvane::platform
