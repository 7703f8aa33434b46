#include "Platform/CurlHttpSession.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <exception>
#include <mutex>
#include <vector>

#include "Platform/Clock.hpp"

namespace corvane::platform {

// One easy handle of the pool with the sockets of the connections it keeps. libcurl does not
// say which socket a transfer is on while it runs, so the handle's own socket callbacks keep the
// list. Each connection remembers the close callback and this record from when it was opened,
// so the record lives until the handle is cleaned up. Used by one request at a time.
struct PooledHandle {
    PooledHandle() : curl(curl_easy_init()) {}
    ~PooledHandle() {
        if (curl != nullptr) {
            curl_easy_cleanup(curl);  // closes the connections, through onCloseSocket
        }
    }
    PooledHandle(const PooledHandle&) = delete;
    PooledHandle& operator=(const PooledHandle&) = delete;

    CURL* curl;
    std::vector<curl_socket_t> sockets;  // at most one per kept connection, a handful
};

// The connection cache shared by the requests of every session that holds it. libcurl does not
// support one connection cache used by concurrent threads, so connections live in easy handles
// that are lent to one request at a time and taken back afterwards (a reset keeps a handle's
// live connections); DNS answers and TLS sessions are shared through a share handle, which
// libcurl does support across threads with a lock per kind of data.
class CurlConnectionCache {
  public:
    // Idle handles kept for reuse; more may be lent at once, the surplus is closed on return.
    static constexpr std::size_t maxIdleHandles = 16;

    CurlConnectionCache() {
        share_ = curl_share_init();
        curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &CurlConnectionCache::lock);
        curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &CurlConnectionCache::unlock);
        curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
        curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
        curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }
    ~CurlConnectionCache() {
        idle_.clear();
        curl_share_cleanup(share_);
    }
    CurlConnectionCache(const CurlConnectionCache&) = delete;
    CurlConnectionCache& operator=(const CurlConnectionCache&) = delete;

    CURLSH* handle() const { return share_; }

    // A handle for one request: the most recently returned one (its connections are warmest),
    // else a new one. Its curl is null when libcurl cannot make one.
    std::unique_ptr<PooledHandle> lend() {
        {
            std::lock_guard lock(poolMutex_);
            if (!idle_.empty()) {
                auto handle = std::move(idle_.back());
                idle_.pop_back();
                return handle;
            }
        }
        return std::make_unique<PooledHandle>();
    }

    // Takes a handle back once its request is over; its options are cleared, its connections
    // kept.
    void giveBack(std::unique_ptr<PooledHandle> handle) {
        if (handle->curl == nullptr) {
            return;
        }
        curl_easy_reset(handle->curl);
        {
            std::lock_guard lock(poolMutex_);
            if (idle_.size() < maxIdleHandles) {
                idle_.push_back(std::move(handle));
                return;
            }
        }
        handle.reset();  // the surplus closes its connections, outside the lock
    }

  private:
    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
        static_cast<CurlConnectionCache*>(user)->mutexes_[index(data)].lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* user) {
        static_cast<CurlConnectionCache*>(user)->mutexes_[index(data)].unlock();
    }
    static std::size_t index(curl_lock_data data) {
        const auto i = static_cast<std::size_t>(data);
        return i < kLocks ? i : 0;
    }

    static constexpr std::size_t kLocks = CURL_LOCK_DATA_LAST;
    CURLSH* share_ = nullptr;
    std::array<std::mutex, kLocks> mutexes_;
    std::mutex poolMutex_;
    std::vector<std::unique_ptr<PooledHandle>> idle_;  // guarded by poolMutex_
};

namespace {

// Reply heads are small; a server that sends more fields than this is not answering us.
constexpr std::size_t kMaxReplyHeaderFields = 500;

void initialiseCurlOnce() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// One request's use of a lent handle; the header list must outlive the transfer.
struct EasyHandle {
    explicit EasyHandle(CurlConnectionCache& cache)
        : cache(cache), pooled(cache.lend()), curl(pooled->curl) {}
    ~EasyHandle() {
        cache.giveBack(std::move(pooled));
        curl_slist_free_all(headers);
    }
    EasyHandle(const EasyHandle&) = delete;
    EasyHandle& operator=(const EasyHandle&) = delete;

    CurlConnectionCache& cache;
    std::unique_ptr<PooledHandle> pooled;
    CURL* curl;
    curl_slist* headers = nullptr;
};

curl_socket_t onOpenSocket(void* user, curlsocktype, curl_sockaddr* address) {
    auto* handle = static_cast<PooledHandle*>(user);
    const int socket =
        ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    if (socket < 0) {
        return CURL_SOCKET_BAD;
    }
    try {
        handle->sockets.push_back(socket);
    } catch (...) {
        ::close(socket);
        return CURL_SOCKET_BAD;
    }
    return socket;
}

int onCloseSocket(void* user, curl_socket_t socket) {
    auto* handle = static_cast<PooledHandle*>(user);
    std::erase(handle->sockets, socket);
    return ::close(socket);
}

// State shared with libcurl's callbacks for one transfer.
struct Transfer {
    using Clock = std::chrono::steady_clock;

    const PooledHandle* handle = nullptr;
    const HttpRequest* request = nullptr;
    HttpReplySink* sink = nullptr;
    const HttpTransferObserver* observer = nullptr;
    std::stop_token stop;
    std::chrono::seconds bodyIdleTimeout{};

    HttpResponse response;
    bool headDelivered = false;
    std::exception_ptr callbackError;
    bool cancelled = false;
    bool timedOut = false;

    // Body source.
    std::string_view memory;
    std::int64_t bodySize = 0;
    std::int64_t bodyOffset = 0;  // bytes handed to libcurl so far

    // What moved last, and when.
    Clock::time_point lastMovement = Clock::now();
    curl_off_t uploaded = -1;      // as libcurl last reported it (a resend starts again at 0)
    curl_off_t mostUploaded = -1;  // the most reported to the observer
    curl_off_t downloaded = 0;

    void deliverHead() {
        if (!headDelivered) {
            headDelivered = true;
            sink->head(response);
        }
    }
    void moved() { lastMovement = Clock::now(); }
};

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                             text.back() == '\n')) {
        text.remove_suffix(1);
    }
    return text;
}

// Asks the kernel to acknowledge what has been read from the transfer's connection now, not
// when its delayed-ACK timer runs out. A server that writes a reply's head and body apart with
// Nagle's algorithm on (the Ceph object gateway does) holds the body until the head is
// acknowledged, and on a kept connection that has carried quick exchanges Linux delays that
// acknowledgement by 40 ms or more: every small reply waited that long. The setting lasts until
// we next send, so it is made again for every reply head.
// libcurl does not tell which of the handle's connections the transfer is on, so all of them are
// asked; the others have nothing to acknowledge.
void acknowledgeAtOnce(const PooledHandle& handle) {
    const int on = 1;
    for (const curl_socket_t socket : handle.sockets) {
        // A failure costs only the wait this avoids.
        (void)::setsockopt(socket, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
    }
}

size_t onHeader(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::string_view line(data, size * count);
    t->moved();
    try {
        if (line.substr(0, 5) == "HTTP/") {
            // A new status line (after "100 Continue", say) starts a new head.
            t->response = HttpResponse{};
            const auto space = line.find(' ');
            if (space != std::string_view::npos) {
                int status = 0;
                for (std::size_t i = space + 1; i < line.size() && i < space + 4; ++i) {
                    if (line[i] < '0' || line[i] > '9') {
                        status = 0;
                        break;
                    }
                    status = status * 10 + (line[i] - '0');
                }
                t->response.status = status;
            }
            return size * count;
        }
        if (trimmed(line).empty()) {
            acknowledgeAtOnce(*t->handle);  // the head is in; its body may wait for our ACK
            return size * count;
        }
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) {
            return size * count;  // a folded line
        }
        if (t->response.headers.size() >= kMaxReplyHeaderFields) {
            throw UrlError(UrlErrorCode::badServerResponse,
                           "The server returned a response with too many header fields.");
        }
        t->response.headers.add(std::string(trimmed(line.substr(0, colon))),
                                std::string(trimmed(line.substr(colon + 1))));
        return size * count;
    } catch (...) {
        t->callbackError = std::current_exception();
        return 0;
    }
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    t->moved();
    try {
        t->deliverHead();
        t->sink->body(std::string_view(data, size * count));
        return size * count;
    } catch (...) {
        t->callbackError = std::current_exception();
        return CURL_WRITEFUNC_ERROR;
    }
}

size_t onRead(char* buffer, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::int64_t remaining = t->bodySize - t->bodyOffset;
    const auto want = static_cast<std::int64_t>(std::min<std::size_t>(
        size * count, static_cast<std::size_t>(std::max<std::int64_t>(remaining, 0))));
    if (want == 0) {
        return 0;
    }
    std::memcpy(buffer, t->memory.data() + t->bodyOffset, static_cast<std::size_t>(want));
    t->bodyOffset += want;
    return static_cast<size_t>(want);
}

// libcurl rewinds the body when a kept connection turned out dead after the request went out
// and it sends the request again on a fresh one; without this the request failed instead.
int onSeek(void* user, curl_off_t offset, int origin) {
    auto* t = static_cast<Transfer*>(user);
    if (origin != SEEK_SET || offset < 0 || offset > t->bodySize) {
        return CURL_SEEKFUNC_CANTSEEK;
    }
    t->bodyOffset = static_cast<std::int64_t>(offset);
    return CURL_SEEKFUNC_OK;
}

// libcurl calls this about once a second for as long as the transfer lasts, and more often
// while bytes move; it is where cancellation, the observer and the idle limits are served, so
// that no transfer needs a thread of its own to watch it.
int onTransferInfo(void* user, curl_off_t, curl_off_t downloaded, curl_off_t, curl_off_t uploaded) {
    auto* t = static_cast<Transfer*>(user);
    if (t->stop.stop_requested()) {
        t->cancelled = true;
        return 1;
    }
    try {
        if (uploaded != t->uploaded) {
            t->uploaded = uploaded;
            t->moved();
        }
        if (downloaded != t->downloaded) {
            t->downloaded = downloaded;
            t->moved();
        }
        // Only real progress is reported: a stalled upload must look stalled.
        if (uploaded > t->mostUploaded && t->request->body.present()) {
            t->mostUploaded = uploaded;
            if (t->observer->bodySent) {
                t->observer->bodySent(static_cast<std::int64_t>(uploaded), t->bodySize);
            }
        }
        if (t->observer->tick) {
            t->observer->tick();
        }
    } catch (...) {
        t->callbackError = std::current_exception();
        return 1;
    }
    // A body in the socket buffers counts as gone out: from then on the transfer waits for the
    // reply under the request's own limit, not the longer one for bodies.
    const bool bodyGoingOut = t->request->body.present() && t->uploaded < t->bodySize;
    const auto limit = bodyGoingOut ? t->bodyIdleTimeout : t->request->timeout;
    if (Transfer::Clock::now() - t->lastMovement >= limit) {
        t->timedOut = true;
        return 1;
    }
    return 0;
}

bool appendHeader(curl_slist*& list, const std::string& line) {
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (next == nullptr) {
        return false;
    }
    list = next;
    return true;
}

}  // namespace

UrlError urlErrorFrom(CURLcode code, std::string detail, int osErrno) {
    // "Could not connect to the server." becomes "Could not connect to the server: Connection
    // refused." when the system said why. Only for connecting: libcurl keeps the errno of the
    // last failed connect, which a later failure of the same transfer would wrongly repeat.
    const auto because = [osErrno](std::string text) {
        if (osErrno != 0) {
            text.insert(text.size() - 1, std::string(": ") + std::strerror(osErrno));
        }
        return text;
    };
    switch (code) {
        case CURLE_OPERATION_TIMEDOUT:
            return UrlError(UrlErrorCode::timedOut, "The request timed out.", code, detail);
        case CURLE_COULDNT_RESOLVE_HOST:
            return UrlError(UrlErrorCode::cannotFindHost,
                            "A server with the specified hostname could not be found.", code,
                            detail);
        case CURLE_COULDNT_RESOLVE_PROXY:
            return UrlError(UrlErrorCode::dnsLookupFailed, "The DNS lookup failed.", code, detail);
        case CURLE_COULDNT_CONNECT:
            return UrlError(UrlErrorCode::cannotConnectToHost,
                            because("Could not connect to the server."), code, detail);
        case CURLE_GOT_NOTHING:
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_PARTIAL_FILE:
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM:
            return UrlError(UrlErrorCode::networkConnectionLost, "The network connection was lost.",
                            code, detail);
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_SSL_ENGINE_NOTFOUND:
        case CURLE_SSL_ENGINE_SETFAILED:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_ENGINE_INITFAILED:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_SHUTDOWN_FAILED:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_CLIENTCERT:
            return UrlError(UrlErrorCode::secureConnectionFailed,
                            "An SSL error has occurred and a secure connection to the server "
                            "cannot be made.",
                            code, detail);
        case CURLE_PEER_FAILED_VERIFICATION:
            return UrlError(UrlErrorCode::serverCertificateUntrusted,
                            "The certificate for this server is invalid.", code, detail);
        case CURLE_URL_MALFORMAT:
            return UrlError(UrlErrorCode::badURL, "The URL is not valid.", code, detail);
        case CURLE_UNSUPPORTED_PROTOCOL:
            return UrlError(UrlErrorCode::unsupportedURL, "The URL is not supported.", code,
                            detail);
        case CURLE_WEIRD_SERVER_REPLY:
            return UrlError(UrlErrorCode::badServerResponse,
                            "The server returned a response that could not be read.", code, detail);
        case CURLE_BAD_CONTENT_ENCODING:
            return UrlError(UrlErrorCode::cannotDecodeContentData,
                            "The response could not be decoded.", code, detail);
        case CURLE_FILESIZE_EXCEEDED:
            return UrlError(UrlErrorCode::dataLengthExceedsMaximum,
                            "The response exceeds the maximum allowed size.", code, detail);
        case CURLE_TOO_MANY_REDIRECTS:
            return UrlError(UrlErrorCode::httpTooManyRedirects, "There were too many redirects.",
                            code, detail);
        case CURLE_READ_ERROR:
            return UrlError(UrlErrorCode::requestBodyStreamExhausted,
                            "The request body could not be read.", code, detail);
        case CURLE_WRITE_ERROR:
            return UrlError(UrlErrorCode::cannotWriteToFile, "The response could not be stored.",
                            code, detail);
        case CURLE_ABORTED_BY_CALLBACK:
            return UrlError(UrlErrorCode::cancelled, "The request was cancelled.", code, detail);
        default:
            return UrlError(UrlErrorCode::unknown, "An unknown network error occurred.", code,
                            detail);
    }
}

std::shared_ptr<CurlConnectionCache> CurlHttpSession::makeConnectionCache() {
    initialiseCurlOnce();
    return std::make_shared<CurlConnectionCache>();
}

CurlHttpSession::CurlHttpSession(Options options)
    : CurlHttpSession(options, makeConnectionCache()) {}

CurlHttpSession::CurlHttpSession(Options options, std::shared_ptr<CurlConnectionCache> cache)
    : options_(options), cache_(std::move(cache)) {
    initialiseCurlOnce();
}

CurlHttpSession::CurlHttpSession(Options options, std::filesystem::path caBundle)
    : CurlHttpSession(options) {
    caBundle_ = std::move(caBundle);
}

CurlHttpSession::~CurlHttpSession() = default;

HttpBodyEnd CurlHttpSession::perform(const HttpRequest& request, HttpReplySink& sink,
                                     const HttpTransferObserver& observer, std::stop_token stop) {
    throwIfCancelled(stop);
    // Checked here as well as where requests are built: libcurl sends header lines as given.
    if (!headersAreSafe(request.headers) || !isHttpToken(request.method)) {
        throw UrlError(UrlErrorCode::badURL, "The request has a header that cannot be sent.");
    }
    EasyHandle easy(*cache_);
    if (easy.curl == nullptr) {
        throw UrlError(UrlErrorCode::unknown, "The request could not be started.");
    }
    CURL* curl = easy.curl;

    Transfer transfer;
    transfer.handle = easy.pooled.get();
    transfer.request = &request;
    transfer.sink = &sink;
    transfer.observer = &observer;
    transfer.stop = stop;
    transfer.bodyIdleTimeout = options_.bodyIdleTimeout;
    transfer.bodySize = request.body.size();
    transfer.memory = request.body.memory();

    const std::string url = request.url.toString();
    char errorBuffer[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_SHARE, cache_->handle());
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorBuffer);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_OPENSOCKETFUNCTION, onOpenSocket);
    curl_easy_setopt(curl, CURLOPT_OPENSOCKETDATA, easy.pooled.get());
    curl_easy_setopt(curl, CURLOPT_CLOSESOCKETFUNCTION, onCloseSocket);
    curl_easy_setopt(curl, CURLOPT_CLOSESOCKETDATA, easy.pooled.get());
    // An endpoint such as file:// or ftp:// would read local files or speak another protocol
    // with our signed requests.
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!caBundle_.empty()) {
        // Only these authorities, not the system's as well.
        curl_easy_setopt(curl, CURLOPT_CAINFO, caBundle_.c_str());
        curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
    }
    curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(curl, CURLOPT_HTTP_CONTENT_DECODING, 0L);
    curl_easy_setopt(curl, CURLOPT_HTTP_TRANSFER_DECODING, 1L);
    if (request.receiveChunkBytes > 0) {
        curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, static_cast<long>(request.receiveChunkBytes));
    }

    // The idle limits themselves are kept in onTransferInfo, which knows whether the body is
    // still going out; libcurl bounds only the connecting and the whole transfer.
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, static_cast<long>(request.timeout.count()));
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, static_cast<long>(options_.resourceTimeout.count()));

    const std::string& method = request.method;
    const bool sendsBody = request.body.present() || method == "PUT" || method == "POST";
    if (method == "HEAD") {
        curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
        // A HEAD reply has no body to frame, and its Content-Length is the caller's to read: an
        // unreadable one gives size 0 there, not a failed request.
        curl_easy_setopt(curl, CURLOPT_IGNORE_CONTENT_LENGTH, 1L);
    } else if (sendsBody) {
        // Upload mode streams the body from our read callback with a known length and adds
        // no form content type, unlike libcurl's POST mode.
        curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE,
                         static_cast<curl_off_t>(transfer.bodySize));
        curl_easy_setopt(curl, CURLOPT_READFUNCTION, onRead);
        curl_easy_setopt(curl, CURLOPT_READDATA, &transfer);
        if (request.sendChunkBytes > 0) {
            curl_easy_setopt(curl, CURLOPT_UPLOAD_BUFFERSIZE,
                             static_cast<long>(request.sendChunkBytes));
        }
        curl_easy_setopt(curl, CURLOPT_SEEKFUNCTION, onSeek);
        curl_easy_setopt(curl, CURLOPT_SEEKDATA, &transfer);
        if (method != "PUT") {
            curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
        }
    } else if (method != "GET") {
        curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
    }

    bool headersOk = appendHeader(easy.headers, "Expect:");
    if (sendsBody && !request.headers.contains("Content-Type")) {
        headersOk = headersOk && appendHeader(easy.headers, "Content-Type:");
    }
    for (const auto& [name, value] : request.headers.fields()) {
        // "Name;" is libcurl's way to send a field with an empty value.
        headersOk = headersOk &&
                    appendHeader(easy.headers, value.empty() ? name + ";" : name + ": " + value);
    }
    if (!headersOk) {
        throw std::bad_alloc();
    }
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, easy.headers);

    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, onTransferInfo);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);

    const CURLcode result = curl_easy_perform(curl);
    if (transfer.callbackError) {
        std::rethrow_exception(transfer.callbackError);
    }
    if (transfer.cancelled || (result != CURLE_OK && stop.stop_requested())) {
        throw CancellationError();
    }
    if (transfer.timedOut) {
        throw urlErrorFrom(CURLE_OPERATION_TIMEDOUT, "no byte moved within the idle limit");
    }
    // libcurl reports a body that ended before its framing said it would (a short
    // Content-Length body, a chunked body without its last chunk) only after a whole head,
    // also when not one body byte came. The caller decides what a cut body means for it.
    if (result == CURLE_PARTIAL_FILE && transfer.response.status >= 200) {
        transfer.deliverHead();
        return HttpBodyEnd::cutShort;
    }
    if (result != CURLE_OK) {
        long osErrno = 0;
        if (curl_easy_getinfo(curl, CURLINFO_OS_ERRNO, &osErrno) != CURLE_OK) {
            osErrno = 0;
        }
        throw urlErrorFrom(result, errorBuffer, static_cast<int>(osErrno));
    }
    transfer.deliverHead();
    return HttpBodyEnd::complete;
}

}  // namespace corvane::platform
