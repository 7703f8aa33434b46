// A scripted HTTP/1.1 server on 127.0.0.1 (ephemeral port) for what no real S3 peer does on
// demand: chosen statuses, error documents inside 200 replies, truncated bodies, stalls, a reader
// that stops taking the request body, connections closed without a reply; and capture of the exact
// bytes of every request.
//
//   corvane::testing::FaultServer server;                 // listens at once
//   server.enqueue(FaultReply::respond(503));             // first request: 503
//   server.enqueue(FaultReply::errorDocument(200, "InternalError", "try again"));
//   server.setHandler([](const CapturedRequest& r) {      // after the queue runs dry
//       return FaultReply::respond(200, "", {{"ETag", "\"abc\""}});
//   });
//   // point the client at server.endpoint() ("http://127.0.0.1:PORT"), path style ...
//   ASSERT_TRUE(server.waitForRequests(3, std::chrono::seconds(5)));
//   EXPECT_EQ(server.requests()[0].header("Content-MD5"), "...");
//
// Replies come from the queue first (in order, one per request, chosen as soon as the request's
// header block is in), then from the handler (called once the whole body is in), then a 500 that
// says nothing was scripted. Only a queued reply can stop reading a request body, since a handler
// sees the body. The handler runs on connection threads, possibly several at once.
//
// Each connection has its own thread (at most 1024 connections over the server's life); every
// wait is bounded: a stall ends at release() or after `stallLimit`, a connection silent for
// `idleLimit` is closed, and the destructor stops everything within about 100 ms plus any handler
// still running.
//
// Thread rule: every member function may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace corvane::testing {

using FaultHeaders = std::vector<std::pair<std::string, std::string>>;

struct CapturedRequest {
    // Every byte received for this request, framing included: request line, header block, blank
    // line, body as sent (chunk sizes too).
    std::string raw;
    std::string requestLine;  // without the line end
    std::string headerBlock;  // header lines exactly as received, each with its CRLF
    std::string method;
    std::string target;  // as sent: path and query, undecoded
    std::string version;
    FaultHeaders headers;  // in arrival order; values without surrounding blanks
    std::string body;      // de-chunked
    // False while (or when) the server did not read the whole body: a stop-reading reply, a
    // client that went away mid-body, or a body over the 128 MiB limit.
    bool bodyComplete = false;
    // 0 for the first connection accepted, 1 for the next...: shows connection reuse.
    std::size_t connection = 0;

    // The first header with this name (case-insensitive).
    std::optional<std::string> header(std::string_view name) const;
    // The target's path, before any "?".
    std::string path() const;
    // The target's query, after the "?" (empty when none).
    std::string query() const;
};

struct FaultReply {
    enum class Kind {
        respond,      // status, headers, body; then keep the connection unless told
        truncate,     // promise the whole body, send `bytesBeforeFault` of it, close
        stall,        // send the head (if `headBeforeStall`) and `bytesBeforeFault` of the
                      // body, then nothing until release(); then the rest. At the limit, close
        stopReading,  // read no more of the request body until release() (then read it and
                      // reply as `respond`); at the limit, close. Queue only.
        closeWithoutReply,  // take the request, then close sending nothing
        endless,  // a chunked body that never ends: chunks until the client goes away, the
                  // server stops or `bytesBeforeFault` bytes went out; then close
    };

    Kind kind = Kind::respond;
    int status = 200;
    // Sent as given. Content-Length is added unless present (or `chunked`); a test may send a
    // false one on purpose.
    FaultHeaders headers;
    std::string body;
    std::size_t bytesBeforeFault = 0;
    bool headBeforeStall = true;
    // Send the body with chunked transfer coding (16 KiB chunks) instead of Content-Length.
    bool chunked = false;
    // Close the connection after this reply ("Connection: close" is sent with it).
    bool closeAfterReply = false;

    static FaultReply respond(int status, std::string body = {}, FaultHeaders headers = {});
    // An S3 error document (Content-Type application/xml) with this status; with 200, the
    // "error inside a 200 reply" case.
    static FaultReply errorDocument(int status, const std::string& code,
                                    const std::string& message);
    static FaultReply truncated(int status, std::string body, std::size_t bytesSent,
                                FaultHeaders headers = {});
    static FaultReply stall(int status, std::string body, std::size_t bytesBeforeStall,
                            FaultHeaders headers = {});
    // Accepts the request, then sends nothing at all until released.
    static FaultReply stallBeforeHead(int status = 200, std::string body = {});
    static FaultReply stopReading(int status = 200, std::string body = {},
                                  FaultHeaders headers = {});
    static FaultReply closeWithoutReply();
    // Headers as given (with or without a Content-Length), then a body of 'z' without end,
    // chunked unless the headers frame it, at most `ceiling` bytes.
    static FaultReply endless(int status, FaultHeaders headers = {},
                              std::size_t ceiling = std::size_t{1} << 30);
};

struct FaultServerOptions {
    // Longest a stall or a stopped reader holds before the connection is closed.
    std::chrono::milliseconds stallLimit{10'000};
    // A connection on which the client sends nothing (or takes nothing) this long is closed.
    std::chrono::milliseconds idleLimit{10'000};
    // Receive buffer of accepted sockets (set before listen so the window stays small). Small
    // enough that a stopped reader stalls an upload after a few hundred KiB; 0 keeps the
    // system's default, which lets megabytes through first.
    int receiveBufferBytes = 64 * 1024;
};

class FaultServer {
  public:
    using Handler = std::function<FaultReply(const CapturedRequest&)>;

    // Binds 127.0.0.1 on an ephemeral port and starts accepting. Throws std::runtime_error.
    explicit FaultServer(FaultServerOptions options = {});
    ~FaultServer();
    FaultServer(const FaultServer&) = delete;
    FaultServer& operator=(const FaultServer&) = delete;

    int port() const { return port_; }
    // "http://127.0.0.1:PORT"
    std::string endpoint() const;

    void setHandler(Handler handler);
    void enqueue(FaultReply reply);

    // Ends every stall and stopped reader, present and future: later stalls do not hold.
    void release();
    // Waits (at most `timeout`) until some connection is held by a stall or a stopped reader.
    bool waitUntilStalled(std::chrono::milliseconds timeout) const;
    // Waits (at most `timeout`) until `count` requests have arrived (header block in).
    bool waitForRequests(std::size_t count, std::chrono::milliseconds timeout) const;

    // Every request so far, in arrival order (a copy).
    std::vector<CapturedRequest> requests() const;
    std::size_t requestCount() const;
    std::size_t connectionCount() const;
    // The most requests that were between header block and end of reply at one time.
    std::size_t peakConcurrentRequests() const;
    // Reply bytes on the open connections that the client's TCP has not acknowledged yet (the
    // kernel's count, SIOCOUTQ): shows whether a client acknowledges what it has read at once
    // or holds the acknowledgement back.
    std::size_t unacknowledgedBytes() const;
    // Body bytes sent so far by endless replies, chunk framing left out.
    std::size_t endlessBytesSent() const { return endlessBytesSent_.load(); }

  private:
    void acceptLoop();
    void serveConnection(int fd, std::size_t ordinal);
    // Returns false when the connection must close.
    bool serveOneRequest(int fd, std::size_t ordinal, std::string& buffer);
    bool waitForRelease() const;
    bool stopping() const { return stopping_.load(); }

    // Constant after construction.
    FaultServerOptions options_;
    int listenFd_ = -1;
    int port_ = 0;

    std::atomic<bool> stopping_{false};
    std::atomic<std::size_t> endlessBytesSent_{0};
    std::thread acceptThread_;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    // Guarded by mutex_.
    std::deque<FaultReply> queue_;
    Handler handler_;
    std::vector<CapturedRequest> requests_;
    std::vector<std::thread> connectionThreads_;
    std::vector<int> openConnections_;
    std::vector<std::thread::id> endedConnections_;  // not joined yet
    std::size_t connections_ = 0;
    std::size_t inFlight_ = 0;
    std::size_t peakInFlight_ = 0;
    std::size_t stalled_ = 0;
    bool released_ = false;
};

}  // namespace corvane::testing
