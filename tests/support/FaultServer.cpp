/*
 * An HTTP/1.1 server on loopback that captures every request and answers it with a scripted reply
 * or fault: a queued reply first, then a handler, and otherwise a 500. One accept thread starts a
 * thread per connection, and each connection thread parses requests in turn from one buffer, logs
 * them, reads the body (fixed-length or chunked) and writes the reply. A reply can be cut short,
 * stalled until release(), endless, or left out entirely. The request log, the queue, the counters
 * and the open sockets are shared under mutex_, and changed_ wakes waiters when requests arrive,
 * stalls begin, release() is called or the server stops. The destructor stops the server, shuts
 * down the sockets and joins all threads.
 */
#include "support/FaultServer.hpp"

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "support/LoopbackListener.hpp"

namespace corvane::testing {
namespace {

// Bounds both the whole header block and the bytes searched for a single chunked-body line; a
// client that sends more without a line end has its connection dropped.
constexpr std::size_t kMaxHeaderBlockBytes = 64 * 1024;
// A body over 128 MiB, whether stated by Content-Length or summed over chunks, is refused as
// tooLarge, and the connection closes without a reply.
constexpr std::size_t kMaxBodyBytes = 128 * 1024 * 1024;
// Open at once; a server that serves many requests in its life (a proxy closing each
// connection after its reply, kept for a whole test program) is not bounded by its total.
constexpr std::size_t kMaxConnections = 1024;
// Replies with chunked framing are cut into chunks of 16 KiB, and endless replies send pieces of
// this size.
constexpr std::size_t kReplyChunkBytes = 16 * 1024;
// Every poll waits at most 50 ms, so each loop notices stopping_ or its deadline within that step.
constexpr int kPollStepMs = 50;

using Clock = std::chrono::steady_clock;

// The length check comes first, so strncasecmp reads only a.size() bytes of each view.
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// Returns the value of the first field whose name matches case-insensitively; later duplicates are
// ignored.
std::optional<std::string> findHeader(const FaultHeaders& headers, std::string_view name) {
    for (const auto& [n, v] : headers) {
        if (equalsIgnoringCase(n, name)) {
            return v;
        }
    }
    return std::nullopt;
}

// Strips spaces and tabs from both ends; text made only of those gives an empty string.
std::string trim(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) {
        return {};
    }
    const auto last = text.find_last_not_of(" \t");
    return std::string(text.substr(first, last - first + 1));
}

const char* reasonPhrase(int status) {
    switch (status) {
        case 100:
            return "Continue";
        case 200:
            return "OK";
        case 204:
            return "No Content";
        case 206:
            return "Partial Content";
        case 301:
            return "Moved Permanently";
        case 304:
            return "Not Modified";
        case 307:
            return "Temporary Redirect";
        case 400:
            return "Bad Request";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 409:
            return "Conflict";
        case 412:
            return "Precondition Failed";
        case 416:
            return "Range Not Satisfiable";
        case 500:
            return "Internal Server Error";
        case 501:
            return "Not Implemented";
        case 503:
            return "Service Unavailable";
        default:
            return "Status";
    }
}

// Escapes &, <, > and " for use in element text; other characters are copied unchanged.
std::string xmlEscape(const std::string& text) {
    std::string out;
    for (const char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            default:
                out.push_back(c);
        }
    }
    return out;
}

// Reads whatever is available into `buffer`, waiting in short steps so that shutdown is seen.
// Returns false on end of stream, error, shutdown, or `idleLimit` without a byte.
bool receiveMore(int fd, std::string& buffer, const std::atomic<bool>& stopping,
                 std::chrono::milliseconds idleLimit) {
    // idleLimit counts from the call and not from the last byte, because the call returns as soon
    // as the first bytes arrive.
    const auto deadline = Clock::now() + idleLimit;
    while (!stopping.load() && Clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, kPollStepMs);
        // EINTR counts as an empty step, and the loop tries again.
        if (ready < 0 && errno != EINTR) {
            return false;
        }
        if (ready <= 0) {
            continue;
        }
        char chunk[64 * 1024];
        const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
        if (got > 0) {
            buffer.append(chunk, static_cast<std::size_t>(got));
            return true;
        }
        // EINTR and EAGAIN retry; zero (the peer closed) or any other error ends the read.
        if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
            return false;
        }
    }
    return false;
}

// Sends all bytes; false when the peer is gone, the server stops, or `idleLimit` passes without
// progress (a client that takes nothing).
bool sendAll(int fd, std::string_view data, const std::atomic<bool>& stopping,
             std::chrono::milliseconds idleLimit) {
    // The deadline is renewed after every send that makes progress, so only a client that takes
    // nothing for idleLimit is given up on.
    auto deadline = Clock::now() + idleLimit;
    while (!data.empty()) {
        if (stopping.load() || Clock::now() >= deadline) {
            return false;
        }
        pollfd p{fd, POLLOUT, 0};
        const int ready = ::poll(&p, 1, kPollStepMs);
        if (ready < 0 && errno != EINTR) {
            return false;
        }
        if (ready <= 0) {
            continue;
        }
        // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of SIGPIPE, and
        // MSG_DONTWAIT keeps a send that poll allowed from blocking.
        const ssize_t sent = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent > 0) {
            data.remove_prefix(static_cast<std::size_t>(sent));
            deadline = Clock::now() + idleLimit;
        } else if (sent < 0 && errno != EINTR && errno != EAGAIN) {
            return false;
        }
    }
    return true;
}

// Moves `count` bytes from the front of `buffer` to the end of `raw`.
void consume(std::string& buffer, std::size_t count, std::string& raw) {
    raw.append(buffer, 0, count);
    buffer.erase(0, count);
}

// complete lets the reply go out; connectionLost and tooLarge both make serveOneRequest close the
// connection without a reply.
enum class BodyResult { complete, connectionLost, tooLarge };

// Reads a request body through the connection's own buffer, so bytes that arrive past the body
// stay there for the next request on that connection.
struct BodyReader {
    int fd;
    std::string& buffer;
    const std::atomic<bool>& stopping;
    std::chrono::milliseconds idleLimit;

    // Receives until the buffer holds at least `bytes`; false when receiveMore gives up first.
    bool ensure(std::size_t bytes) {
        while (buffer.size() < bytes) {
            if (!receiveMore(fd, buffer, stopping, idleLimit)) {
                return false;
            }
        }
        return true;
    }

    // A line ending in CRLF, without it; the raw bytes go to `raw`.
    std::optional<std::string> line(std::string& raw) {
        for (;;) {
            const auto end = buffer.find("\r\n");
            if (end != std::string::npos) {
                std::string text = buffer.substr(0, end);
                consume(buffer, end + 2, raw);
                return text;
            }
            // The size check keeps a line that never ends from growing the buffer past
            // kMaxHeaderBlockBytes.
            if (buffer.size() > kMaxHeaderBlockBytes ||
                !receiveMore(fd, buffer, stopping, idleLimit)) {
                return std::nullopt;
            }
        }
    }

    // Appends exactly `length` bytes to request.body, using first what the buffer already holds;
    // every byte taken is also appended to request.raw.
    BodyResult fixed(std::size_t length, CapturedRequest& request) {
        if (length > kMaxBodyBytes) {
            return BodyResult::tooLarge;
        }
        while (request.body.size() < length) {
            if (buffer.empty() && !receiveMore(fd, buffer, stopping, idleLimit)) {
                return BodyResult::connectionLost;
            }
            // Never takes more than the body needs, so a pipelined next request stays in the
            // buffer.
            const std::size_t take = std::min(buffer.size(), length - request.body.size());
            request.body.append(buffer, 0, take);
            consume(buffer, take, request.raw);
        }
        return BodyResult::complete;
    }

    BodyResult chunked(CapturedRequest& request) {
        for (;;) {
            const auto sizeLine = line(request.raw);
            if (!sizeLine) {
                return BodyResult::connectionLost;
            }
            // Chunk extensions after ';' are ignored, and the size is hexadecimal: "1a;x=y" gives
            // 26.
            const std::string sizeText = sizeLine->substr(0, sizeLine->find(';'));
            std::size_t size = 0;
            try {
                size = std::stoull(sizeText, nullptr, 16);
            } catch (const std::exception&) {
                // A size line that is not hexadecimal ends the body as lost.
                return BodyResult::connectionLost;
            }
            // A zero-size chunk ends the body; its trailers are read and kept only in raw.
            if (size == 0) {
                // Trailers, up to the blank line.
                for (int i = 0; i < 100; ++i) {
                    const auto trailer = line(request.raw);
                    if (!trailer) {
                        return BodyResult::connectionLost;
                    }
                    if (trailer->empty()) {
                        return BodyResult::complete;
                    }
                }
                // More than 100 trailer lines count as a lost connection.
                return BodyResult::connectionLost;
            }
            if (request.body.size() + size > kMaxBodyBytes) {
                return BodyResult::tooLarge;
            }
            // Chunk data is followed by CRLF, so size + 2 bytes are needed: for "5\r\nhello\r\n" 7
            // bytes follow the size line, 5 go to the body and all 7 to raw.
            if (!ensure(size + 2)) {
                return BodyResult::connectionLost;
            }
            request.body.append(buffer, 0, size);
            consume(buffer, size + 2, request.raw);
        }
    }
};

// Writes the body as chunks of at most 16 KiB, each "<hex size>\r\n<data>\r\n", then the last
// chunk "0\r\n\r\n"; an empty body gives only that. Example: 20,000 bytes give a chunk of size
// 4000 (16,384 bytes) and one of size e20 (3,616 bytes).
std::string encodeChunked(const std::string& body) {
    std::string out;
    char sizeLine[32];
    for (std::size_t offset = 0; offset < body.size(); offset += kReplyChunkBytes) {
        const std::size_t size = std::min(kReplyChunkBytes, body.size() - offset);
        std::snprintf(sizeLine, sizeof sizeLine, "%zx\r\n", size);
        out += sizeLine;
        out.append(body, offset, size);
        out += "\r\n";
    }
    out += "0\r\n\r\n";
    return out;
}

}  // namespace

// ---- CapturedRequest and FaultReply ----

std::optional<std::string> CapturedRequest::header(std::string_view name) const {
    return findHeader(headers, name);
}

std::string CapturedRequest::path() const {
    // Splits the target at the first '?': "/b/k?uploads" gives the path "/b/k" and the query
    // "uploads"; a target without '?' has an empty query.
    return target.substr(0, target.find('?'));
}

std::string CapturedRequest::query() const {
    const auto mark = target.find('?');
    return mark == std::string::npos ? std::string() : target.substr(mark + 1);
}

FaultReply FaultReply::respond(int status, std::string body, FaultHeaders headers) {
    FaultReply reply;
    reply.status = status;
    reply.body = std::move(body);
    reply.headers = std::move(headers);
    return reply;
}

FaultReply FaultReply::errorDocument(int status, const std::string& code,
                                     const std::string& message) {
    // Code and Message are escaped, RequestId is fixed, and the document is sent as
    // application/xml.
    return respond(status,
                   "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>" + xmlEscape(code) +
                       "</Code><Message>" + xmlEscape(message) +
                       "</Message><RequestId>FAULTSERVER</RequestId></Error>",
                   {{"Content-Type", "application/xml"}});
}

// bytesSent counts body bytes as written on the wire (after chunk encoding when chunked is set),
// not bytes of the head.
FaultReply FaultReply::truncated(int status, std::string body, std::size_t bytesSent,
                                 FaultHeaders headers) {
    FaultReply reply = respond(status, std::move(body), std::move(headers));
    reply.kind = Kind::truncate;
    reply.bytesBeforeFault = bytesSent;
    return reply;
}

// The head and bytesBeforeStall bytes of the body go out, and then the connection waits for
// release() before sending the rest.
FaultReply FaultReply::stall(int status, std::string body, std::size_t bytesBeforeStall,
                             FaultHeaders headers) {
    FaultReply reply = respond(status, std::move(body), std::move(headers));
    reply.kind = Kind::stall;
    reply.bytesBeforeFault = bytesBeforeStall;
    return reply;
}

// Nothing at all is sent before release(); after it the head and whole body follow.
FaultReply FaultReply::stallBeforeHead(int status, std::string body) {
    FaultReply reply = stall(status, std::move(body), 0);
    reply.headBeforeStall = false;
    return reply;
}

// The server stops reading the request until release(): before its body when the reply was queued,
// after it when the handler gave it.
FaultReply FaultReply::stopReading(int status, std::string body, FaultHeaders headers) {
    FaultReply reply = respond(status, std::move(body), std::move(headers));
    reply.kind = Kind::stopReading;
    return reply;
}

// The ceiling, kept in bytesBeforeFault, bounds how many body bytes are sent before the connection
// closes; the body never reaches a proper end.
FaultReply FaultReply::endless(int status, FaultHeaders headers, std::size_t ceiling) {
    FaultReply reply = respond(status, {}, std::move(headers));
    reply.kind = Kind::endless;
    reply.chunked = true;
    reply.bytesBeforeFault = ceiling;
    return reply;
}

// The request is still read in full, and then the connection closes with nothing sent.
FaultReply FaultReply::closeWithoutReply() {
    FaultReply reply;
    reply.kind = Kind::closeWithoutReply;
    return reply;
}

// ---- FaultServer ----

FaultServer::FaultServer(FaultServerOptions options) : options_(options) {
    // The accept thread starts last, once listenFd_ and port_ are set, because acceptLoop reads
    // listenFd_.
    const LoopbackListener listener = listenOnLoopback("FaultServer", options_.receiveBufferBytes);
    listenFd_ = listener.fd;
    port_ = listener.port;
    acceptThread_ = std::thread([this] { acceptLoop(); });
}

FaultServer::~FaultServer() {
    {
        std::lock_guard lock(mutex_);
        // Set under mutex_, which acceptLoop holds when it checks stopping() before adding a
        // connection, so no socket accepted later escapes the shutdown below.
        stopping_ = true;
        // Wake connection threads blocked in the kernel, not only those polling.
        for (const int fd : openConnections_) {
            ::shutdown(fd, SHUT_RDWR);
        }
    }
    // Wakes connections held in waitForRelease and any test waiting on changed_.
    changed_.notify_all();
    // The accept thread is joined first, so no thread is added to connectionThreads_ after the
    // list is taken below.
    acceptThread_.join();
    ::close(listenFd_);
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(mutex_);
        // The threads are joined outside the lock because each connection thread takes mutex_ as
        // it ends; joining under the lock would deadlock.
        threads.swap(connectionThreads_);
    }
    for (auto& thread : threads) {
        thread.join();
    }
}

std::string FaultServer::endpoint() const {
    return "http://127.0.0.1:" + std::to_string(port_);
}

void FaultServer::setHandler(Handler handler) {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
}

void FaultServer::enqueue(FaultReply reply) {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(reply));
}

void FaultServer::release() {
    {
        std::lock_guard lock(mutex_);
        released_ = true;
    }
    changed_.notify_all();
}

bool FaultServer::waitUntilStalled(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    // True as soon as any connection is held in a stall; false after the timeout.
    return changed_.wait_for(lock, timeout, [this] { return stalled_ > 0; });
}

bool FaultServer::waitForRequests(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    // Counts requests whose header block has arrived, even while their body is still being read.
    return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

std::vector<CapturedRequest> FaultServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::size_t FaultServer::requestCount() const {
    std::lock_guard lock(mutex_);
    return requests_.size();
}

std::size_t FaultServer::connectionCount() const {
    std::lock_guard lock(mutex_);
    return connections_;
}

std::size_t FaultServer::peakConcurrentRequests() const {
    std::lock_guard lock(mutex_);
    return peakInFlight_;
}

// Sums the bytes still in each open socket's send queue as SIOCOUTQ reports them, for instance a
// reply the client has not read; a failing ioctl adds nothing.
std::size_t FaultServer::unacknowledgedBytes() const {
    std::lock_guard lock(mutex_);
    std::size_t total = 0;
    for (const int fd : openConnections_) {
        int unacknowledged = 0;
        if (::ioctl(fd, SIOCOUTQ, &unacknowledged) == 0 && unacknowledged > 0) {
            total += static_cast<std::size_t>(unacknowledged);
        }
    }
    return total;
}

void FaultServer::acceptLoop() {
    while (!stopping()) {
        pollfd p{listenFd_, POLLIN, 0};
        const int ready = ::poll(&p, 1, kPollStepMs);
        // Poll errors and time-outs simply loop, so the stopping check runs at least every 50 ms.
        if (ready <= 0) {
            continue;
        }
        // SOCK_CLOEXEC keeps the socket out of child processes the test program starts.
        const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            continue;
        }
        std::lock_guard lock(mutex_);
        // Threads of connections that ended are joined here, so that they do not pile up.
        for (const std::thread::id ended : endedConnections_) {
            const auto thread =
                std::find_if(connectionThreads_.begin(), connectionThreads_.end(),
                             [&](const std::thread& each) { return each.get_id() == ended; });
            if (thread != connectionThreads_.end()) {
                thread->join();
                connectionThreads_.erase(thread);
            }
        }
        endedConnections_.clear();
        // This check runs under the lock the destructor takes to set stopping_; when
        // kMaxConnections are already open, the new connection is closed at once.
        if (stopping() || openConnections_.size() >= kMaxConnections) {
            ::close(fd);
            continue;
        }
        // connections_ counts every accepted connection, and its value before the increment is the
        // ordinal stored in each CapturedRequest.connection, starting at 0.
        const std::size_t ordinal = connections_++;
        openConnections_.push_back(fd);
        connectionThreads_.emplace_back([this, fd, ordinal] { serveConnection(fd, ordinal); });
    }
}

void FaultServer::serveConnection(int fd, std::size_t ordinal) {
    std::string buffer;
    // The buffer lives across the requests of a connection, so pipelined bytes read with one
    // request stay for the next; at most 100,000 requests are served per connection.
    for (int served = 0; served < 100'000 && !stopping(); ++served) {
        if (!serveOneRequest(fd, ordinal, buffer)) {
            break;
        }
    }
    std::lock_guard lock(mutex_);
    // The descriptor leaves openConnections_ under the lock before it is closed, so the destructor
    // never shuts down a descriptor number that may already be reused.
    openConnections_.erase(std::remove(openConnections_.begin(), openConnections_.end(), fd),
                           openConnections_.end());
    ::close(fd);
    // The thread id waits here until acceptLoop joins it at its next accept, or the destructor
    // joins it.
    endedConnections_.push_back(std::this_thread::get_id());
}

bool FaultServer::waitForRelease() const {
    std::unique_lock lock(mutex_);
    // Waits at most options_.stallLimit; true only when release() has come and the server is not
    // stopping, so a stall that times out drops the connection.
    changed_.wait_for(lock, options_.stallLimit, [this] { return released_ || stopping(); });
    return released_ && !stopping();
}

bool FaultServer::serveOneRequest(int fd, std::size_t ordinal, std::string& buffer) {
    // Header block.
    std::size_t headerEnd = std::string::npos;
    // Reads until the blank line that ends the header block; a block over kMaxHeaderBlockBytes or
    // an idle client ends the connection without logging a request.
    while ((headerEnd = buffer.find("\r\n\r\n")) == std::string::npos) {
        if (buffer.size() > kMaxHeaderBlockBytes ||
            !receiveMore(fd, buffer, stopping_, options_.idleLimit)) {
            return false;
        }
    }
    CapturedRequest request;
    request.connection = ordinal;
    consume(buffer, headerEnd + 4, request.raw);
    const std::size_t lineEnd = request.raw.find("\r\n");
    request.requestLine = request.raw.substr(0, lineEnd);
    // headerBlock holds the header lines with their CRLFs but not the blank line. For "GET /
    // HTTP/1.1\r\nHost: a\r\n\r\n", lineEnd is 14 and headerEnd 23, so substr(16, 9) gives "Host:
    // a\r\n"; with no headers it is empty.
    request.headerBlock = request.raw.substr(lineEnd + 2, headerEnd + 2 - (lineEnd + 2));
    {
        const auto firstSpace = request.requestLine.find(' ');
        const auto lastSpace = request.requestLine.rfind(' ');
        request.method = request.requestLine.substr(0, firstSpace);
        // The method runs to the first space, the version starts after the last, and the target
        // lies between them: "GET /a b HTTP/1.1" gives the target "/a b". With fewer than two
        // spaces, target and version stay empty.
        if (firstSpace != std::string::npos && lastSpace > firstSpace) {
            request.target = request.requestLine.substr(firstSpace + 1, lastSpace - firstSpace - 1);
            request.version = request.requestLine.substr(lastSpace + 1);
        }
    }
    for (std::size_t pos = 0; pos < request.headerBlock.size();) {
        // Every line of the block ends in CRLF, so find always succeeds inside it; lines without a
        // colon are skipped, and values are trimmed while names are kept as sent.
        const std::size_t end = request.headerBlock.find("\r\n", pos);
        const std::string line = request.headerBlock.substr(pos, end - pos);
        pos = end + 2;
        const auto colon = line.find(':');
        if (colon != std::string::npos) {
            request.headers.emplace_back(line.substr(0, colon), trim(line.substr(colon + 1)));
        }
    }

    std::size_t index = 0;
    std::optional<FaultReply> reply;
    {
        std::lock_guard lock(mutex_);
        index = requests_.size();
        // The request is logged before its body arrives, so waitForRequests sees a request whose
        // upload is still running or held; record() later replaces the entry with the finished
        // copy.
        requests_.push_back(request);
        ++inFlight_;
        peakInFlight_ = std::max(peakInFlight_, inFlight_);
        // A queued reply is taken now, before the body, so that stopReading can hold the upload;
        // the handler is asked only after the body has been read.
        if (!queue_.empty()) {
            reply = std::move(queue_.front());
            queue_.pop_front();
        }
    }
    changed_.notify_all();

    // Lowers inFlight_ on every return path, so peakInFlight_ is the highest number of requests at
    // once between their header block and the end of their reply.
    struct InFlightGuard {
        FaultServer* server;
        ~InFlightGuard() {
            std::lock_guard lock(server->mutex_);
            --server->inFlight_;
        }
    } inFlightGuard{this};
    auto record = [&] {
        std::lock_guard lock(mutex_);
        requests_[index] = request;
    };
    // Counts this connection as stalled while it waits, so waitUntilStalled wakes; returns whether
    // to go on with the request.
    auto holdStalled = [&] {
        {
            std::lock_guard lock(mutex_);
            ++stalled_;
        }
        changed_.notify_all();
        const bool released = waitForRelease();
        std::lock_guard lock(mutex_);
        --stalled_;
        return released;
    };

    // With a queued stopReading reply the body stays unread until release(), so the client sees
    // its upload stop.
    if (reply && reply->kind == FaultReply::Kind::stopReading) {
        if (!holdStalled()) {
            return false;
        }
    }

    // Body.
    const auto expect = request.header("Expect");
    // The interim 100 Continue goes out after any stopReading hold, so a client waiting for it
    // starts its upload only then.
    if (expect && equalsIgnoringCase(*expect, "100-continue")) {
        if (!sendAll(fd, "HTTP/1.1 100 Continue\r\n\r\n", stopping_, options_.idleLimit)) {
            return false;
        }
    }
    BodyReader reader{fd, buffer, stopping_, options_.idleLimit};
    BodyResult bodyResult = BodyResult::complete;
    const auto transferEncoding = request.header("Transfer-Encoding");
    const auto contentLength = request.header("Content-Length");
    // Chunked framing wins over Content-Length; a request with neither has an empty body.
    if (transferEncoding && equalsIgnoringCase(*transferEncoding, "chunked")) {
        bodyResult = reader.chunked(request);
    } else if (contentLength) {
        std::size_t length = 0;
        try {
            length = std::stoull(*contentLength);
        } catch (const std::exception&) {
            // A Content-Length that is not a number drops the connection.
            bodyResult = BodyResult::connectionLost;
        }
        if (bodyResult == BodyResult::complete) {
            bodyResult = reader.fixed(length, request);
        }
    }
    request.bodyComplete = bodyResult == BodyResult::complete;
    // The logged copy gets the body and raw bytes even when the body ended early, marked with
    // bodyComplete false.
    record();
    if (!request.bodyComplete) {
        return false;
    }

    if (!reply) {
        // The handler is copied under the lock and called outside it, so it may block or call the
        // server's own accessors.
        Handler handler;
        {
            std::lock_guard lock(mutex_);
            handler = handler_;
        }
        if (handler) {
            try {
                reply = handler(request);
            } catch (const std::exception& error) {
                // A handler that throws gives a 500 with the exception's text in the body.
                reply = FaultReply::respond(
                    500, std::string("FaultServer handler threw: ") + error.what());
            }
        } else {
            reply = FaultReply::respond(
                500, "FaultServer: no reply scripted for " + request.requestLine);
        }
    }
    // closeWithoutReply takes effect only here, after the whole body has been read and logged.
    if (reply->kind == FaultReply::Kind::closeWithoutReply) {
        return false;
    }
    // A stopReading reply from the handler holds here, after the body; a queued one already held
    // above, and while released_ is set this second wait returns at once.
    if (reply->kind == FaultReply::Kind::stopReading && !holdStalled()) {
        return false;
    }

    // Reply.
    const bool closeAfter = reply->closeAfterReply ||
                            equalsIgnoringCase(request.header("Connection").value_or(""), "close");
    // The status line comes first, then the reply's header fields in the order given.
    std::string head =
        "HTTP/1.1 " + std::to_string(reply->status) + " " + reasonPhrase(reply->status) + "\r\n";
    for (const auto& [name, value] : reply->headers) {
        head += name + ": " + value + "\r\n";
    }
    // When the reply names its own Content-Length or Transfer-Encoding, no framing header is added
    // and the body goes out as given, still chunk-encoded when chunked is set.
    const bool framed = findHeader(reply->headers, "Content-Length").has_value() ||
                        findHeader(reply->headers, "Transfer-Encoding").has_value();
    if (!framed) {
        // Otherwise chunked replies get Transfer-Encoding and all others a Content-Length of the
        // unencoded body.
        head += reply->chunked ? std::string("Transfer-Encoding: chunked\r\n")
                               : "Content-Length: " + std::to_string(reply->body.size()) + "\r\n";
    }
    if (closeAfter && !findHeader(reply->headers, "Connection")) {
        head += "Connection: close\r\n";
    }
    head += "\r\n";
    // No body bytes for HEAD, 204, 304 or 1xx, but the Content-Length written above still gives
    // the body's size.
    const bool headOnly = request.method == "HEAD" || reply->status == 204 ||
                          reply->status == 304 || (reply->status >= 100 && reply->status < 200);
    const std::string wireBody =
        headOnly ? std::string() : (reply->chunked ? encodeChunked(reply->body) : reply->body);

    switch (reply->kind) {
        case FaultReply::Kind::endless: {
            // Pieces are chunk-encoded unless the reply names a Content-Length, in which case bare
            // bytes follow the head.
            const bool chunkedBody = !findHeader(reply->headers, "Content-Length").has_value();
            const std::string piece(kReplyChunkBytes, 'z');
            std::string wire = piece;
            if (chunkedBody) {
                wire = encodeChunked(piece);
                // Drops the 5 bytes of "0\r\n\r\n", so each send is one 16 KiB chunk and the body
                // never ends.
                wire.resize(wire.size() - 5);  // without the last chunk
            }
            if (!sendAll(fd, head, stopping_, options_.idleLimit)) {
                return false;
            }
            // Sends whole pieces until the ceiling is reached or passed: a ceiling of 40,000 gives
            // 3 pieces, 49,152 bytes. A client that stops taking bytes ends the loop after
            // idleLimit.
            for (std::size_t sent = 0; sent < reply->bytesBeforeFault; sent += piece.size()) {
                if (!sendAll(fd, wire, stopping_, options_.idleLimit)) {
                    break;
                }
                endlessBytesSent_ += piece.size();
            }
            // The connection always closes after an endless reply.
            return false;
        }
        case FaultReply::Kind::truncate: {
            // Example: for a 10-byte body with bytesBeforeFault 4, the head with Content-Length 10
            // and 4 body bytes go out, then the connection closes; a count past the body sends it
            // whole and still closes.
            const std::size_t sent = std::min(reply->bytesBeforeFault, wireBody.size());
            sendAll(fd, head + wireBody.substr(0, sent), stopping_, options_.idleLimit);
            return false;
        }
        case FaultReply::Kind::stall: {
            const std::size_t first = std::min(reply->bytesBeforeFault, wireBody.size());
            const std::string before =
                reply->headBeforeStall ? head + wireBody.substr(0, first) : std::string();
            // With headBeforeStall false, nothing goes out before the hold; sendAll of an empty
            // string returns true at once.
            if (!sendAll(fd, before, stopping_, options_.idleLimit) || !holdStalled()) {
                return false;
            }
            // After release, the rest of the body goes out, or the head and whole body when
            // nothing was sent before the hold.
            const std::string after =
                reply->headBeforeStall ? wireBody.substr(first) : head + wireBody;
            if (!sendAll(fd, after, stopping_, options_.idleLimit)) {
                return false;
            }
            // True keeps the connection open for the next request unless the reply or the client
            // asked to close it.
            return !closeAfter;
        }
        default:
            // Plain replies end here, and so does a stopReading reply once its hold is over.
            if (!sendAll(fd, head + wireBody, stopping_, options_.idleLimit)) {
                return false;
            }
            return !closeAfter;
    }
}

}  // namespace corvane::testing
