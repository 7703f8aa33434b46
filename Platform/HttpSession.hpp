// HttpSession sends one HTTP request at a time per call and hands back the reply, either whole
// in memory with a stated maximum or streamed to a sink as it arrives. It stands in for the
// platform's URL sessions; CurlHttpSession is the real one, FakeHttpSession (tests) the scripted
// one.
//
// Thread safety: implementations are safe for concurrent calls from any number of threads.
// Failures: transport failures throw UrlError, a triggered stop token throws CancellationError,
// and an exception thrown by a sink or observer ends the transfer and reaches the caller
// unchanged. An HTTP error status is not a failure here, and neither is a body cut short: that
// is reported by perform()'s result, which the caller must look at.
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

// Watches one transfer from the thread that called perform(). Either member may be empty, and
// either may throw to end the transfer with that exception.
struct HttpTransferObserver {
    // Called when the count of request body bytes gone out has grown: the bytes sent so far and
    // the body's length.
    std::function<void(std::int64_t sent, std::int64_t expected)> bodySent;
    // Called at least about once a second for as long as the transfer lasts, whether anything
    // moves or not (more often while bytes move), so that a caller can time a stall without a
    // thread of its own. Keep it cheap.
    std::function<void()> tick;
};

// How a reply's body ended.
enum class HttpBodyEnd {
    // Everything the reply's framing announced arrived, or the reply has no body.
    complete,
    // The connection ended first: fewer bytes than its Content-Length, or a chunked body
    // without its last chunk. Every byte that did arrive went to the sink. Such a body is never
    // a usable reply; each caller turns it into its own failure.
    cutShort,
};

class HttpSession {
  public:
    virtual ~HttpSession() = default;

    // Sends `request` with its body and streams the reply into `sink`; returns once the reply
    // has ended, telling whether its body ended complete. `request.timeout` bounds each wait
    // without a byte moving, except while the request body is still going out, where the
    // session may allow longer.
    [[nodiscard]] virtual HttpBodyEnd perform(const HttpRequest& request, HttpReplySink& sink,
                                              const HttpTransferObserver& observer,
                                              std::stop_token stop) = 0;
};

// Reply bodies held in memory are refused beyond this: listings and error documents are far
// smaller, and a server that sends more is not answering what we asked.
inline constexpr std::size_t kMaxInMemoryReplyBytes = 32 * 1024 * 1024;

// Sends `request` and collects the reply in memory. A body longer than `maxBodyBytes` ends the
// transfer with UrlError dataLengthExceedsMaximum; a body cut short is UrlError
// networkConnectionLost, whatever the status, since half a document must never be read.
HttpReply fetch(HttpSession& session, const HttpRequest& request, std::stop_token stop,
                const HttpTransferObserver& observer = {},
                std::size_t maxBodyBytes = kMaxInMemoryReplyBytes);

}  // namespace corvane::platform
