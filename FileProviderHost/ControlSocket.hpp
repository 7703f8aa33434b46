// The control socket: a Unix stream socket that speaks one JSON object a line. A request is
//   {"id": <number or text>, "op": "<operation>", ...arguments}
// and its reply, on one line, carries the same id:
//   {"id": ..., "ok": true, "result": <any>}
//   {"id": ..., "ok": false, "error": {"domain": "...", "code": <int>, "message": "..."}}
// A line that is not a JSON object with a text "op" gets a malformed-request reply (id null when
// none could be read); a line over the size limit gets a too-large reply and the connection is
// closed, since the rest of that line cannot be told from the next request. Either way the server
// keeps serving.
//
// The daemon serves the application on it, and each domain child serves the daemon on one of its
// own (ChildControl.hpp). Only the socket's own user may talk: the folder is 0700, the socket
// 0600, and each peer's uid is read with SO_PEERCRED.
//
// Thread safety: a ControlServer serves each connection on its own thread; the handler must be
// safe to call concurrently. A ControlClient is for one thread at a time.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <exception>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stop_token>
#include <string>
#include <thread>

namespace corvane::host {

// Answers one request: returns the result or throws. A FileProviderError travels with its code;
// a HostError or FileError with its code and text; anything else becomes an internal error.
using ControlHandler = std::function<nlohmann::json(
    const std::string& op, const nlohmann::json& request, std::stop_token stop)>;

struct ControlServerOptions {
    std::filesystem::path socketPath;
    // The only user whose connections are served; others get a refusal and are closed. The
    // process's own user unless a test says otherwise.
    uid_t allowedUid = static_cast<uid_t>(-1);
    // A request line longer than this is refused: requests are a few short fields, and the bound
    // keeps a peer from making the server hold an endless line.
    std::size_t maxLineBytes = 64 * 1024;
    // Connections served at once; more are refused. Clients connect per call, so a handful
    // suffices; the bound keeps a runaway peer from taking a thread each.
    std::size_t maxConnections = 32;
};

// Makes `folder` (and missing parents) with mode 0700 and checks that it belongs to this user.
// Throws HostError(socketUnusable) otherwise.
void prepareSocketFolder(const std::filesystem::path& folder);

// The encoding of a failure in a reply, and back: FileProviderError, HostError and FileError
// come back as themselves.
nlohmann::json encodeError(const std::exception_ptr& error);
[[noreturn]] void throwDecodedError(const nlohmann::json& error);

// Dumps JSON for the wire: one line, invalid UTF-8 replaced rather than thrown on.
std::string dumpLine(const nlohmann::json& value);

class ControlServer {
  public:
    // Prepares the folder, takes the lock file beside the socket ("<socket name>.lock", held
    // for the server's life), replaces a stale socket left by a dead server, binds with mode 0600
    // and starts serving. Throws HostError(alreadyRunning) when another live server holds the
    // lock, HostError(socketUnusable) when the socket cannot be made.
    ControlServer(ControlServerOptions options, ControlHandler handler);
    // Stops serving: asks running handlers to stop, closes every connection, joins the threads
    // and removes the socket.
    ~ControlServer();
    ControlServer(const ControlServer&) = delete;
    ControlServer& operator=(const ControlServer&) = delete;

    const std::filesystem::path& socketPath() const { return options_.socketPath; }

  private:
    struct Connection;

    void acceptLoop(std::stop_token stop);
    void serveConnection(Connection& connection, std::stop_token stop);
    void reapFinished();
    nlohmann::json answer(const std::string& line, std::stop_token stop);

    // Constant after construction.
    ControlServerOptions options_;
    ControlHandler handler_;
    int lockFd_ = -1;
    int listenFd_ = -1;
    int stopFd_ = -1;  // an eventfd, readable once the server stops

    std::mutex mutex_;
    std::list<std::unique_ptr<Connection>> connections_;  // guarded by mutex_
    std::stop_source stopSource_;
    std::jthread acceptThread_;
};

class ControlClient {
  public:
    // Connects to `socketPath`. Throws HostError(notAnswering) when nothing listens there.
    // `timeout` bounds each wait for a reply.
    ControlClient(const std::filesystem::path& socketPath, std::chrono::milliseconds timeout);
    ~ControlClient();
    ControlClient(const ControlClient&) = delete;
    ControlClient& operator=(const ControlClient&) = delete;

    // Sends {"id", "op", ...arguments} and returns the result of the reply. Throws the reply's
    // error (see throwDecodedError), or HostError(notAnswering) when the connection breaks or
    // the reply does not come in time.
    nlohmann::json call(const std::string& op, nlohmann::json arguments = nlohmann::json::object());

    // Sends one raw line and returns the raw reply line, for tests of the server's refusals.
    std::string exchangeRaw(const std::string& line);

  private:
    std::string readLine();

    int fd_ = -1;
    std::chrono::milliseconds timeout_;
    std::string buffer_;
    std::uint64_t nextId_ = 1;
};

// A bound on a reply line a client holds; replies list materialised items, so they may be long.
inline constexpr std::size_t kMaxReplyBytes = 64 * 1024 * 1024;

}  // namespace corvane::host
