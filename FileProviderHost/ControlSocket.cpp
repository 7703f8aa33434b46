/*
 * Runs a line-based JSON control protocol over a Unix stream socket, with a server and a client.
 * The server takes an exclusive flock on a sibling .lock file, replaces whatever sits at the
 * socket path, and accepts on one thread. Each connection from the allowed uid gets its own
 * thread, which reads newline-ended requests, passes each one to the handler and writes one reply
 * line. An eventfd and a shared stop source end the accept loop and every connection's poll
 * together when the server is destroyed. Errors cross the wire as domain, code and message and are
 * thrown again on the client side.
 */
#include "FileProviderHost/ControlSocket.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "FileProviderHost/HostError.hpp"
#include "Platform/Errors.hpp"
#include "Platform/FileProvider/FileProviderError.hpp"
#include "Platform/Logger.hpp"
#include "Platform/SharedContainer.hpp"
#include "SharedModels/CorvaneConstants.hpp"

namespace corvane::host {

namespace {

using nlohmann::json;

const platform::Logger& log() {
    static const platform::Logger logger(std::string(CorvaneConstants::daemonSubsystem), "Control");
    return logger;
}

// Resets fd to -1, so a second call, such as one from a destructor after an earlier close, does
// nothing.
void closeFd(int& fd) {
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

// A socket address for `path`. sun_path holds 107 bytes; a longer path is reached through the
// folder's descriptor under /proc/self/fd, which stays open for as long as the address is used.
struct SocketAddress {
    sockaddr_un address{};
    socklen_t length = 0;
    int folderFd = -1;

    explicit SocketAddress(const std::filesystem::path& path) {
        address.sun_family = AF_UNIX;
        std::string text = path.string();
        // The size check keeps room for the terminating zero, so a path is moved to the /proc form
        // once it would fill sun_path.
        if (text.size() >= sizeof(address.sun_path)) {
            folderFd = ::open(path.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
            if (folderFd < 0) {
                throw HostError(HostErrorCode::socketUnusable,
                                "The folder of the socket " + path.string() + " cannot be opened.");
            }
            // The folder's descriptor stands in for the folder's path: descriptor 5 and a file
            // named s.sock give /proc/self/fd/5/s.sock.
            text = "/proc/self/fd/" + std::to_string(folderFd) + "/" + path.filename().string();
            if (text.size() >= sizeof(address.sun_path)) {
                closeFd(folderFd);
                throw HostError(HostErrorCode::socketUnusable,
                                "The socket name " + path.filename().string() + " is too long.");
            }
        }
        std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
        // The length counts the family field, the path and its terminating zero.
        length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + text.size() + 1);
    }
    ~SocketAddress() { closeFd(folderFd); }
    SocketAddress(const SocketAddress&) = delete;
    SocketAddress& operator=(const SocketAddress&) = delete;

    const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&address); }
};

bool sendAll(int fd, const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        // MSG_NOSIGNAL turns a peer that has closed into an error return instead of a SIGPIPE that
        // would end the process.
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // A send of zero bytes also counts as failure, so the loop cannot spin forever.
        if (n <= 0) {
            return false;
        }
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

// Refusals made before a request was read carry a null id.
json errorReply(const json& id, const std::exception_ptr& error) {
    return {{"id", id}, {"ok", false}, {"error", encodeError(error)}};
}

json errorReply(const json& id, HostErrorCode::Code code, const std::string& message) {
    return errorReply(id, std::make_exception_ptr(HostError(code, message)));
}

}  // namespace

void prepareSocketFolder(const std::filesystem::path& folder) {
    try {
        platform::createPrivateDirectory(folder);
    } catch (const platform::FileError& error) {
        throw HostError(HostErrorCode::socketUnusable, error.what());
    }
}

// With no indent the dump has no newlines, and invalid UTF-8 is replaced instead of throwing, so
// every reply fits on one line and can be written.
std::string dumpLine(const json& value) {
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// The specific types are caught first, so each one keeps its own domain and code; any other
// exception becomes an internal HostError, with its message when it has one.
json encodeError(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const fp::FileProviderError& e) {
        return {
            {"domain", fp::FileProviderError::domain}, {"code", e.code()}, {"message", e.what()}};
    } catch (const HostError& e) {
        return {{"domain", HostError::domain}, {"code", e.code()}, {"message", e.what()}};
    } catch (const platform::FileError& e) {
        return {{"domain", platform::FileError::domain}, {"code", e.code()}, {"message", e.what()}};
    } catch (const std::exception& e) {
        return {{"domain", HostError::domain},
                {"code", HostErrorCode::internal},
                {"message", e.what()}};
    } catch (...) {
        return {{"domain", HostError::domain},
                {"code", HostErrorCode::internal},
                {"message", "An unknown error occurred."}};
    }
}

// Mirror of encodeError: the domain chooses the type to throw, and any domain other than the two
// named ones falls to HostError with the number cast as it is.
void throwDecodedError(const json& error) {
    const auto field = [&](const char* name) -> const json* {
        const auto found = error.is_object() ? error.find(name) : error.end();
        return found == error.end() ? nullptr : &*found;
    };
    const json* domain = field("domain");
    const json* code = field("code");
    const json* message = field("message");
    if (!domain || !domain->is_string() || !code || !code->is_number_integer() || !message ||
        !message->is_string()) {
        throw HostError(HostErrorCode::malformedRequest, "The reply carries an unreadable error.");
    }
    const int number = code->get<int>();
    const std::string text = message->get<std::string>();
    if (*domain == fp::FileProviderError::domain) {
        const auto fileProviderCode = static_cast<fp::FileProviderErrorCode::Code>(number);
        // The words after the code say what failed on the other side (a refused connection, a
        // refused key); they travel as the error's underlying failure.
        const std::string codeText = fp::FileProviderError::codeText(fileProviderCode);
        // If codeText were "network" and the message "network connection refused", the cause would
        // be "connection refused"; a message that is only codeText, or codeText and a space,
        // carries no cause.
        if (text.size() > codeText.size() + 1 && text.starts_with(codeText + " ")) {
            throw fp::FileProviderError(
                fileProviderCode,
                std::make_exception_ptr(std::runtime_error(text.substr(codeText.size() + 1))));
        }
        throw fp::FileProviderError(fileProviderCode);
    }
    if (*domain == platform::FileError::domain) {
        throw platform::FileError(static_cast<platform::FileErrorCode::Code>(number), text);
    }
    throw HostError(static_cast<HostErrorCode::Code>(number), text);
}

// ---- server

struct ControlServer::Connection {
    int fd = -1;
    std::atomic<bool> finished{false};
    std::jthread thread;

    // The thread is stopped and joined before fd closes, so it never reads from a descriptor
    // number that could already have been reused.
    ~Connection() {
        if (thread.joinable()) {
            thread.request_stop();
            thread.join();
        }
        closeFd(fd);
    }
};

ControlServer::ControlServer(ControlServerOptions options, ControlHandler handler)
    : options_(std::move(options)), handler_(std::move(handler)) {
    // A uid of -1 stands for the server's own effective user.
    if (options_.allowedUid == static_cast<uid_t>(-1)) {
        options_.allowedUid = ::geteuid();
    }
    const auto& path = options_.socketPath;
    prepareSocketFolder(path.parent_path());

    const auto lockPath = path.parent_path() / (path.filename().string() + ".lock");
    lockFd_ = ::open(lockPath.c_str(), O_CREAT | O_RDWR | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lockFd_ < 0) {
        throw HostError(HostErrorCode::socketUnusable,
                        "The lock file " + lockPath.string() + " cannot be opened.");
    }
    // LOCK_NB makes a second server fail at once with alreadyRunning instead of waiting; the lock
    // lasts as long as lockFd_ stays open.
    if (::flock(lockFd_, LOCK_EX | LOCK_NB) != 0) {
        closeFd(lockFd_);
        throw HostError(HostErrorCode::alreadyRunning,
                        "Another server is already running on " + path.string() + ".");
    }
    try {
        // Holding the lock, whatever is at the path is a dead server's leftover.
        ::unlink(path.c_str());
        listenFd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (listenFd_ < 0) {
            throw HostError(HostErrorCode::socketUnusable, "A socket cannot be made.");
        }
        SocketAddress address(path);
        // chmod runs after bind, narrowing the new socket to its owner; the error names the errno
        // of whichever step failed.
        if (::bind(listenFd_, address.get(), address.length) != 0 ||
            ::chmod(path.c_str(), 0600) != 0 || ::listen(listenFd_, 16) != 0) {
            throw HostError(
                HostErrorCode::socketUnusable,
                "The socket " + path.string() + " cannot be made: " + std::strerror(errno) + ".");
        }
        // The eventfd is written once, by the destructor, and never read, so it stays readable for
        // every poll that includes it.
        stopFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (stopFd_ < 0) {
            throw HostError(HostErrorCode::socketUnusable, "An event descriptor cannot be made.");
        }
    } catch (...) {
        closeFd(listenFd_);
        closeFd(lockFd_);
        throw;
    }
    // The accept thread starts last, once every descriptor it polls exists.
    acceptThread_ = std::jthread([this](std::stop_token stop) { acceptLoop(stop); });
}

ControlServer::~ControlServer() {
    // The stop source and the eventfd wake the accept loop and every connection thread; the accept
    // thread is joined first, so no connection is added while the list is cleared.
    stopSource_.request_stop();
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(stopFd_, &one, sizeof one);
    acceptThread_.request_stop();
    if (acceptThread_.joinable()) {
        acceptThread_.join();
    }
    {
        std::lock_guard lock(mutex_);
        connections_.clear();  // joins each connection's thread
    }
    ::unlink(options_.socketPath.c_str());
    closeFd(listenFd_);
    closeFd(stopFd_);
    closeFd(lockFd_);
}

// Finished connections are dropped only here, on each accept, so they count toward maxConnections
// until the next one arrives; destroying them joins threads that have already ended.
void ControlServer::reapFinished() {
    std::lock_guard lock(mutex_);
    connections_.remove_if([](const auto& connection) { return connection->finished.load(); });
}

void ControlServer::acceptLoop(std::stop_token stop) {
    while (!stop.stop_requested()) {
        pollfd fds[2] = {{listenFd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
        // No timeout: only a new connection or the eventfd wakes the loop.
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            log().error("poll of the control socket failed: %{public}s", std::strerror(errno));
            return;
        }
        if (fds[1].revents != 0) {
            return;
        }
        if ((fds[0].revents & POLLIN) == 0) {
            continue;
        }
        int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            continue;
        }
        reapFinished();
        ucred peer{};
        socklen_t peerLength = sizeof peer;
        // The kernel reports the peer's credentials; a failed query is refused just like another
        // uid.
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &peerLength) != 0 ||
            peer.uid != options_.allowedUid) {
            log().error("refused a control connection from uid %{public}d",
                        static_cast<long long>(peer.uid));
            sendAll(fd, dumpLine(errorReply(nullptr, HostErrorCode::peerRefused,
                                            "Only the socket's own user may use it.")) +
                            "\n");
            ::close(fd);
            continue;
        }
        std::lock_guard lock(mutex_);
        // A connection over the limit gets an internal error with a null id and is closed before
        // anything is read.
        if (connections_.size() >= options_.maxConnections) {
            sendAll(fd, dumpLine(errorReply(nullptr, HostErrorCode::internal,
                                            "Too many connections; try again.")) +
                            "\n");
            ::close(fd);
            continue;
        }
        auto connection = std::make_unique<Connection>();
        connection->fd = fd;
        // The Connection lives on the heap, so the reference the thread holds stays valid while
        // the list changes; the entry leaves the list only through reapFinished or the destructor,
        // and both join the thread first.
        Connection& ref = *connection;
        connections_.push_back(std::move(connection));
        ref.thread =
            std::jthread([this, &ref, serverStop = stopSource_.get_token()](std::stop_token own) {
                // `either` merges this thread's own stop with the server's stop, so
                // serveConnection watches a single token.
                std::stop_source either;
                std::stop_callback a(own, [&] { either.request_stop(); });
                std::stop_callback b(serverStop, [&] { either.request_stop(); });
                serveConnection(ref, either.get_token());
                // Closed here, not when reaped: a refused peer must see the end at once.
                closeFd(ref.fd);
                // Set last, so reaping only ever meets a connection whose descriptor is already
                // closed.
                ref.finished = true;
            });
    }
}

void ControlServer::serveConnection(Connection& connection, std::stop_token stop) {
    std::string buffer;
    char chunk[4096];
    while (!stop.stop_requested()) {
        std::size_t newline;
        // Every complete line in the buffer is answered, in order, before more is read.
        while ((newline = buffer.find('\n')) != std::string::npos) {
            // An over-long line stops this inner loop; the check below then refuses it and ends
            // the connection.
            if (newline > options_.maxLineBytes) {
                break;
            }
            const std::string line = buffer.substr(0, newline);
            buffer.erase(0, newline + 1);
            // Blank lines get no reply.
            if (line.find_first_not_of(" \t\r") == std::string::npos) {
                continue;
            }
            // A failed send means the peer is gone, so the connection ends.
            if (!sendAll(connection.fd, dumpLine(answer(line, stop)) + "\n")) {
                return;
            }
        }
        // pending is the length of the next line, or of the unfinished tail: with maxLineBytes 10,
        // eleven bytes without a newline are refused.
        const std::size_t pending =
            buffer.find('\n') == std::string::npos ? buffer.size() : buffer.find('\n');
        if (pending > options_.maxLineBytes) {
            log().error("refused a control request of more than %{public}d bytes",
                        static_cast<long long>(options_.maxLineBytes));
            sendAll(connection.fd,
                    dumpLine(errorReply(nullptr, HostErrorCode::requestTooLarge,
                                        "The request is longer than " +
                                            std::to_string(options_.maxLineBytes) + " bytes.")) +
                        "\n");
            return;
        }
        pollfd fds[2] = {{connection.fd, POLLIN, 0}, {stopFd_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        if (fds[1].revents != 0) {
            return;
        }
        // recv returns zero when the peer closes, which ends the connection.
        const ssize_t n = ::recv(connection.fd, chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return;
        }
        buffer.append(chunk, static_cast<std::size_t>(n));
    }
}

json ControlServer::answer(const std::string& line, std::stop_token stop) {
    // Invalid JSON comes back as a discarded value, not an object, and so is answered as
    // malformed.
    const json request = json::parse(line, nullptr, /*allow_exceptions=*/false);
    if (!request.is_object()) {
        return errorReply(nullptr, HostErrorCode::malformedRequest,
                          "A request is one JSON object on one line.");
    }
    // The id is echoed back only when it is an integer or a string; otherwise the reply carries
    // null.
    json id = nullptr;
    if (const auto found = request.find("id"); found != request.end()) {
        if (found->is_number_integer() || found->is_string()) {
            id = *found;
        }
    }
    const auto op = request.find("op");
    if (op == request.end() || !op->is_string()) {
        return errorReply(id, HostErrorCode::malformedRequest,
                          "A request names its operation in the text field \"op\".");
    }
    // A handler exception becomes an error reply carrying the request's id, and the connection
    // stays open.
    try {
        return {
            {"id", id}, {"ok", true}, {"result", handler_(op->get<std::string>(), request, stop)}};
    } catch (...) {
        return errorReply(id, std::current_exception());
    }
}

// ---- client

ControlClient::ControlClient(const std::filesystem::path& socketPath,
                             std::chrono::milliseconds timeout)
    : timeout_(timeout) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) {
        throw HostError(HostErrorCode::notAnswering, "A socket cannot be made.");
    }
    SocketAddress address(socketPath);
    // address stays alive across connect because a long path goes through its folder descriptor.
    if (::connect(fd_, address.get(), address.length) != 0) {
        const int err = errno;
        closeFd(fd_);
        throw HostError(HostErrorCode::notAnswering, "Nothing answers on " + socketPath.string() +
                                                         " (" + std::strerror(err) + ").");
    }
}

ControlClient::~ControlClient() {
    closeFd(fd_);
}

std::string ControlClient::readLine() {
    // The deadline covers the whole line, not each recv.
    const auto deadline = std::chrono::steady_clock::now() + timeout_;
    char chunk[65536];
    while (true) {
        const auto newline = buffer_.find('\n');
        if (newline != std::string::npos) {
            std::string line = buffer_.substr(0, newline);
            buffer_.erase(0, newline + 1);
            return line;
        }
        // The check comes before each read, so the buffer can pass kMaxReplyBytes by up to one
        // chunk before it fails.
        if (buffer_.size() > kMaxReplyBytes) {
            throw HostError(HostErrorCode::notAnswering, "The reply is too long.");
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            throw HostError(HostErrorCode::notAnswering, "No reply came in time.");
        }
        pollfd fds{fd_, POLLIN, 0};
        // Whatever time is left becomes poll's timeout; a result of 0 means the time ran out.
        const int ready = ::poll(&fds, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            throw HostError(HostErrorCode::notAnswering, "No reply came in time.");
        }
        const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            throw HostError(HostErrorCode::notAnswering, "The connection closed before a reply.");
        }
        buffer_.append(chunk, static_cast<std::size_t>(n));
    }
}

std::string ControlClient::exchangeRaw(const std::string& line) {
    if (!sendAll(fd_, line)) {
        // A server that refuses a connection (another user, too many connections) answers and
        // closes before reading anything, so its refusal may be waiting although the send
        // failed.
        try {
            return readLine();
        } catch (const HostError&) {
            throw HostError(HostErrorCode::notAnswering, "The request could not be sent.");
        }
    }
    return readLine();
}

json ControlClient::call(const std::string& op, json arguments) {
    // Ids count up per client; an "id" or "op" field already in the arguments is overwritten.
    const std::uint64_t id = nextId_++;
    arguments["id"] = id;
    arguments["op"] = op;
    const std::string replyLine = exchangeRaw(dumpLine(arguments) + "\n");
    const json reply = json::parse(replyLine, nullptr, /*allow_exceptions=*/false);
    if (!reply.is_object() || !reply.contains("ok") || !reply["ok"].is_boolean()) {
        throw HostError(HostErrorCode::notAnswering, "The reply cannot be read.");
    }
    const json replyId = reply.value("id", json());
    // A refusal that came before the request was read (another user, too many connections)
    // carries no id.
    if (!reply["ok"].get<bool>() && (replyId == json(id) || replyId.is_null())) {
        throwDecodedError(reply.value("error", json()));
    }
    if (replyId != json(id)) {
        throw HostError(HostErrorCode::notAnswering, "The reply answers another request.");
    }
    // A reply without a result gives a null value.
    return reply.value("result", json());
}

}  // namespace corvane::host
