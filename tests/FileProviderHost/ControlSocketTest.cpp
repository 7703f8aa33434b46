/*
 * Tests the control socket's line-based JSON protocol from the client's side. Most tests start a
 * ControlServer with the fixture's options and a handler that gets each request's op, the request
 * object and a stop token. They then talk to it through ControlClient, through the raw-socket
 * helper RawConnection, or through a hand-made listener. A reply carries the request's id and an
 * "ok" flag, and a failure adds an error object with domain, code and message. The tests cover
 * malformed, oversized and fuzzed lines, error kinds crossing the socket, the connection and user
 * limits, stale and long socket paths, folder permissions, and stopping while a handler waits.
 */
#include "FileProviderHost/ControlSocket.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <poll.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <thread>

#include "HostTestSupport.hpp"
#include "Platform/Errors.hpp"
#include "support/Eventually.hpp"
#include "support/TempDir.hpp"

namespace corvane::testing {
namespace {

using host::ControlClient;
using host::ControlServer;
using host::ControlServerOptions;
using nlohmann::json;
namespace HostErrorCode = host::HostErrorCode;

// Used both as each client's reply timeout and as RawConnection's deadline for a reply line.
constexpr auto kTimeout = std::chrono::seconds(5);

// Echoes its request for "echo", fails for "fail" and knows nothing else.
json echoHandler(const std::string& op, const json& request, std::stop_token) {
    // The request handed over still holds its "op" field, so an echo returns it;
    // RepliesCarryTheRequestsId checks that "op" comes back as "echo".
    if (op == "echo") {
        return request;
    }
    if (op == "fail") {
        throw fp::FileProviderError(fp::FileProviderErrorCode::unsyncedEdits);
    }
    // Every op besides the two above ends here, which is how the tests get unknownRequest replies
    // for ops such as "formatDisk".
    throw host::HostError(HostErrorCode::unknownRequest, "Unknown request \"" + op + "\".");
}

class ControlSocketTest : public ::testing::Test {
  protected:
    // The "run" folder is not made here: tests that need it to exist before the server starts
    // create it themselves.
    std::filesystem::path socketPath() const { return temp_.path() / "run" / "test.sock"; }
    ControlServerOptions options() const {
        ControlServerOptions options;
        options.socketPath = socketPath();
        // Small enough that the tests' oversized lines (5000 bytes, a 2000-byte pad, or the fuzz
        // test's limit plus up to 4096) cross it.
        options.maxLineBytes = 1024;
        return options;
    }
    // Throws on a reply that is not JSON, which fails the calling test.
    static json parse(const std::string& line) { return json::parse(line); }

    TempDir temp_;
};

TEST_F(ControlSocketTest, RepliesCarryTheRequestsId) {
    ControlServer server(options(), echoHandler);
    ControlClient client(socketPath(), kTimeout);
    const json result = client.call("echo", {{"value", 7}});
    EXPECT_EQ(result["value"], 7);
    EXPECT_EQ(result["op"], "echo");
    // A text id comes back as given.
    const json reply = parse(client.exchangeRaw(R"({"id":"abc","op":"echo"})"
                                                "\n"));
    EXPECT_EQ(reply["id"], "abc");
    EXPECT_EQ(reply["ok"], true);
}

TEST_F(ControlSocketTest, BadRequestsGetAnErrorAndTheConnectionStaysUsable) {
    ControlServer server(options(), echoHandler);
    ControlClient client(socketPath(), kTimeout);
    struct Case {
        std::string name;
        std::string line;
        json id;
        int code;
    };
    // The id comes back only from a line that parsed as an object with a number or text id.
    // Unparsable lines, non-objects and an id of another type get null. Invalid UTF-8 gets null
    // although its id is 7, and "id of another type" still reaches the handler as an unknown op.
    const std::vector<Case> cases = {
        {"not JSON", "{\"id\":1,", nullptr, HostErrorCode::malformedRequest},
        {"an array", "[1,2]", nullptr, HostErrorCode::malformedRequest},
        {"a number", "42", nullptr, HostErrorCode::malformedRequest},
        {"no op", R"({"id":3})", 3, HostErrorCode::malformedRequest},
        {"op not text", R"({"id":4,"op":5})", 4, HostErrorCode::malformedRequest},
        {"id of another type", R"({"id":[1],"op":"nothing"})", nullptr,
         HostErrorCode::unknownRequest},
        {"unknown op", R"({"id":6,"op":"formatDisk"})", 6, HostErrorCode::unknownRequest},
        {"invalid UTF-8", "{\"id\":7,\"op\":\"\xFF\"}", nullptr, HostErrorCode::malformedRequest},
    };
    // All cases go over one connection, so each one also checks that the previous error left the
    // connection usable.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const json reply = parse(client.exchangeRaw(c.line + "\n"));
        EXPECT_EQ(reply["id"], c.id);
        EXPECT_EQ(reply["ok"], false);
        EXPECT_EQ(reply["error"]["domain"], host::HostError::domain);
        EXPECT_EQ(reply["error"]["code"], c.code);
        EXPECT_FALSE(reply["error"]["message"].get<std::string>().empty());
    }
    // Blank lines are skipped, and the connection still answers.
    EXPECT_EQ(client.call("echo", {{"after", true}})["after"], true);
}

TEST_F(ControlSocketTest, OversizedLineIsRefusedAndTheServerKeepsServing) {
    ControlServer server(options(), echoHandler);
    {
        ControlClient client(socketPath(), kTimeout);
        // No line end is ever sent: the server must refuse once 5000 bytes exceed the 1024-byte
        // limit, without waiting for the line to end.
        const json reply = parse(client.exchangeRaw(std::string(5000, 'x')));
        EXPECT_EQ(reply["ok"], false);
        EXPECT_EQ(reply["error"]["code"], HostErrorCode::requestTooLarge);
        // The rest of that line cannot be told from a request: the connection is closed.
        try {
            client.call("echo");
            ADD_FAILURE() << "the connection still answers";
        } catch (const host::HostError& error) {
            // notAnswering alone would also fit a timeout; the message check below tells an
            // immediate close from a wait of kTimeout.
            EXPECT_EQ(error.code(), HostErrorCode::notAnswering);
            // Closed at once, not left open until some later connection tidies up.
            EXPECT_NE(std::string(error.what()), "No reply came in time.");
        }
    }
    {
        // A complete line over the limit is refused the same way.
        ControlClient client(socketPath(), kTimeout);
        const std::string line = R"({"op":"echo","pad":")" + std::string(2000, 'p') + "\"}\n";
        EXPECT_EQ(parse(client.exchangeRaw(line))["error"]["code"], HostErrorCode::requestTooLarge);
    }
    // A new connection after both refused ones shows the server itself kept running.
    ControlClient fresh(socketPath(), kTimeout);
    EXPECT_EQ(fresh.call("echo", {{"n", 1}})["n"], 1);
}

// A raw connection to the control socket, for lines no client would send.
class RawConnection {
  public:
    // The address is zeroed and strncpy copies at most one byte less than sun_path, so the path in
    // it stays terminated.
    explicit RawConnection(const std::filesystem::path& path) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        // connected_ stays false if either the socket or the connect failed; the fuzz test checks
        // connected() before each send.
        connected_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<const sockaddr*>(&address),
                                           sizeof address) == 0;
    }
    ~RawConnection() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    bool connected() const { return connected_; }
    // A stream send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a send to
    // a closed peer into an error return instead of a SIGPIPE, so a closed connection shows up as
    // false.
    bool send(std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) {
                return false;
            }
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }
    // The next reply line; none when the server closed or nothing came within `kTimeout`.
    std::optional<std::string> readLine() {
        // One deadline for the whole call, so several partial receives together still wait at most
        // kTimeout.
        const auto deadline = std::chrono::steady_clock::now() + kTimeout;
        for (;;) {
            // A line already buffered is returned without touching the socket; bytes after its
            // '\n' stay in buffer_ for the next call.
            if (const auto end = buffer_.find('\n'); end != std::string::npos) {
                std::string line = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd p{fd_, POLLIN, 0};
            // A deadline already passed, a poll error or a poll timeout all give no line.
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
                return std::nullopt;
            }
            char chunk[4096];
            const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
            // recv returning 0 means the server closed the connection.
            if (n <= 0) {
                return std::nullopt;
            }
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }

  private:
    int fd_ = -1;
    bool connected_ = false;
    std::string buffer_;
};

// Random, binary and oversized lines from many clients at once: every line gets an error reply
// that is one JSON object (an oversized one then closes its connection), and the server goes on
// serving. Seeded and bounded, so a failure can be replayed.
TEST_F(ControlSocketTest, FuzzedLinesFromManyClientsGetErrorRepliesAndServingGoesOn) {
    // Client c seeds its generator with kSeed + c, so the threads' line sequences differ yet
    // repeat on every run.
    constexpr unsigned kSeed = 20240611;
    constexpr int kClients = 8;
    constexpr int kLinesPerClient = 40;
    SCOPED_TRACE("seed " + std::to_string(kSeed));
    const ControlServerOptions serverOptions = options();
    ControlServer server(serverOptions, echoHandler);
    // Each thread writes only its own slot of failureTexts, and they are read only after every
    // thread joined, so no lock is needed.
    std::atomic<int> failures{0};
    std::vector<std::string> failureTexts(kClients);
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
        clients.emplace_back([&, c] {
            std::mt19937 random(kSeed + static_cast<unsigned>(c));
            // Held by pointer so it can be replaced once an oversized line makes the server close
            // it.
            auto connection = std::make_unique<RawConnection>(socketPath());
            const auto fail = [&](const std::string& why) {
                ++failures;
                failureTexts[c] = why;
            };
            for (int i = 0; i < kLinesPerClient; ++i) {
                if (!connection->connected()) {
                    return fail("no connection");
                }
                const int kind = static_cast<int>(random() % 3);
                std::string line;
                // Between 1 and 200 random bytes; any '\n' becomes '\0' so the line cannot split
                // into two requests.
                if (kind == 0) {  // bytes of every value but the line end
                    line.resize(1 + random() % 200);
                    for (char& ch : line) {
                        ch = static_cast<char>(random() % 256);
                        ch = ch == '\n' ? '\0' : ch;
                    }
                } else if (kind == 1) {  // JSON-looking text
                    // Pieces include an out-of-range number, an escaped NUL and a lone surrogate
                    // escape, all of which must fail without breaking the reply.
                    static constexpr std::string_view kPieces[] = {
                        "{",    "}",           "[",           "]",     "\"op\"", ":",
                        ",",    "\"echo\"",    "\"id\"",      "1e999", "-0",     "null",
                        "true", "\"\\u0000\"", "\"\\ud800\"", " ",     "\"x\""};
                    const int pieces = 1 + static_cast<int>(random() % 30);
                    for (int k = 0; k < pieces; ++k) {
                        line += kPieces[random() % std::size(kPieces)];
                    }
                    line = line == "{}" ? "{" : line;
                } else {  // over the line limit, sometimes without its line end
                    // Length runs from maxLineBytes + 1 to maxLineBytes + 4096, for example 1025
                    // to 5120 with the fixture's limit.
                    line.assign(serverOptions.maxLineBytes + 1 + random() % 4096,
                                static_cast<char>('a' + random() % 26));
                }
                // Judged without the '\n' appended on send, matching the refusal rule the server
                // applies to the line itself.
                const bool oversized = line.size() > serverOptions.maxLineBytes;
                if (!connection->send(line + "\n")) {
                    return fail("the server closed before a reply");
                }
                const auto reply = connection->readLine();
                if (!reply) {
                    return fail("no reply to a line of kind " + std::to_string(kind));
                }
                // With exceptions off, an unparsable reply becomes a discarded value that fails
                // is_object instead of throwing inside the thread.
                const json parsed = json::parse(*reply, nullptr, false);
                if (!parsed.is_object() || !parsed.contains("ok")) {
                    return fail("a reply that is not an object: " + *reply);
                }
                // Only oversized lines are checked for their code, since a random JSON-looking
                // line may even form a valid echo request.
                if (oversized) {
                    if (parsed["error"]["code"] != HostErrorCode::requestTooLarge) {
                        return fail("an oversized line without its refusal: " + *reply);
                    }
                    // The server closes a connection after refusing an oversized line, so the rest
                    // of this client's lines go over a fresh one.
                    connection = std::make_unique<RawConnection>(socketPath());
                }
            }
        });
    }
    for (auto& client : clients) {
        client.join();
    }
    EXPECT_EQ(failures.load(), 0);
    for (const auto& text : failureTexts) {
        EXPECT_TRUE(text.empty()) << text;
    }
    // Checked after all fuzzing threads finished, so the server must still serve once every
    // connection above is gone.
    ControlClient fresh(socketPath(), kTimeout);
    EXPECT_EQ(fresh.call("echo", {{"n", 2}})["n"], 2);
}

TEST_F(ControlSocketTest, ErrorsComeBackAsTheirOwnKind) {
    struct Case {
        std::string name;
        std::function<void()> thrower;
        std::function<void(const std::exception_ptr&)> check;
    };
    const std::vector<Case> cases = {
        {"file provider error",
         [] { throw fp::FileProviderError(fp::FileProviderErrorCode::nonEvictable); },
         [](const std::exception_ptr& error) {
             EXPECT_TRUE(fp::isFileProviderError(error, fp::FileProviderErrorCode::nonEvictable));
         }},
        // The words of what failed crossed the socket once as the bare code.
        {"file provider error with its cause",
         [] {
             throw fp::FileProviderError(
                 fp::FileProviderErrorCode::serverUnreachable,
                 std::make_exception_ptr(std::runtime_error("Could not connect to the server.")));
         },
         [](const std::exception_ptr& error) {
             try {
                 std::rethrow_exception(error);
             } catch (const fp::FileProviderError& e) {
                 EXPECT_EQ(e.code(), fp::FileProviderErrorCode::serverUnreachable);
                 // The reply keeps the code and its standard description, followed by the cause's
                 // own message text.
                 EXPECT_STREQ(e.what(),
                              "The operation couldn't be completed. (NSFileProviderErrorDomain "
                              "error -1004.) Could not connect to the server.");
             } catch (...) {
                 ADD_FAILURE() << "another kind";
             }
         }},
        {"host error", [] { throw host::HostError(HostErrorCode::invalidArgument, "bad name"); },
         [](const std::exception_ptr& error) {
             try {
                 std::rethrow_exception(error);
             } catch (const host::HostError& e) {
                 EXPECT_EQ(e.code(), HostErrorCode::invalidArgument);
                 EXPECT_STREQ(e.what(), "bad name");
             } catch (...) {
                 ADD_FAILURE() << "another kind";
             }
         }},
        {"file error",
         [] { throw platform::FileError(platform::FileErrorCode::noSuchFile, "gone"); },
         [](const std::exception_ptr& error) {
             try {
                 std::rethrow_exception(error);
             } catch (const platform::FileError& e) {
                 EXPECT_EQ(e.code(), 4);
                 EXPECT_STREQ(e.what(), "gone");
             } catch (...) {
                 ADD_FAILURE() << "another kind";
             }
         }},
        {"anything else", [] { throw std::logic_error("oops"); },
         [](const std::exception_ptr& error) {
             // An exception of no known kind reaches the client as a HostError with the internal
             // code.
             try {
                 std::rethrow_exception(error);
             } catch (const host::HostError& e) {
                 EXPECT_EQ(e.code(), HostErrorCode::internal);
             } catch (...) {
                 ADD_FAILURE() << "another kind";
             }
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new server for each case, since the handler runs that case's thrower. It is destroyed
        // at the end of the iteration, which frees the socket path for the next one.
        ControlServer server(options(), [&](const std::string&, const json&, std::stop_token) {
            c.thrower();
            // Never reached; it gives the lambda a json return type.
            return json();
        });
        ControlClient client(socketPath(), kTimeout);
        std::exception_ptr error;
        try {
            client.call("anything");
        } catch (...) {
            error = std::current_exception();
        }
        ASSERT_TRUE(error);
        c.check(error);
    }
}

TEST_F(ControlSocketTest, ConnectionsOverTheLimitAreRefusedUntilOneCloses) {
    ControlServerOptions limited = options();
    limited.maxConnections = 2;
    ControlServer server(limited, echoHandler);
    auto first = std::make_unique<ControlClient>(socketPath(), kTimeout);
    ControlClient second(socketPath(), kTimeout);
    // Answered: both are being served.
    EXPECT_EQ(first->call("echo", {{"value", 1}})["value"], 1);
    EXPECT_EQ(second.call("echo", {{"value", 2}})["value"], 2);
    // The third connection is accepted at the socket level, but gets an error reply instead of
    // being served.
    ControlClient third(socketPath(), kTimeout);
    const json refused = parse(third.exchangeRaw(R"({"id":3,"op":"echo"})"
                                                 "\n"));
    EXPECT_EQ(refused["error"]["code"], HostErrorCode::internal);
    EXPECT_EQ(second.call("echo", {{"value", 2}})["value"], 2) << "the served ones go on";

    // Closing the first client frees a place only once the server notices, which happens
    // asynchronously, hence the retries below.
    first.reset();
    EXPECT_TRUE(eventually([&] {
        try {
            // A fresh client on each try, since a refused connection cannot be reused.
            ControlClient next(socketPath(), kTimeout);
            return next.call("echo", {{"value", 4}})["value"] == 4;
        } catch (const std::exception&) {
            return false;
        }
    })) << "a place is free again once a connection closed";
}

TEST_F(ControlSocketTest, AnotherUsersConnectionIsRefused) {
    auto refusing = options();
    // One above the test's own user id, so the peer check must refuse this process.
    refusing.allowedUid = ::geteuid() + 1;
    std::atomic<int> handled{0};
    ControlServer server(refusing, [&](const std::string&, const json&, std::stop_token) {
        ++handled;
        return json();
    });
    ControlClient client(socketPath(), kTimeout);
    EXPECT_EQ(hostCodeOf([&] { client.call("echo"); }), HostErrorCode::peerRefused);
    // The refusal happens before any request reaches the handler.
    EXPECT_EQ(handled, 0);
}

// A refusing server answers and closes before the client sends: the send fails, and the
// refusal already waiting must still be what the caller sees.
TEST_F(ControlSocketTest, ARefusalSentBeforeTheRequestIsStillRead) {
    // A hand-made listener stands in for a server that refuses at once.
    std::filesystem::create_directories(socketPath().parent_path());
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socketPath().c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 1), 0);

    // The connect completes against the listen backlog before accept is called.
    ControlClient client(socketPath(), kTimeout);
    const int accepted = ::accept(listener, nullptr, nullptr);
    ASSERT_GE(accepted, 0);
    const std::string refusal = json{{"id", nullptr},
                                     {"ok", false},
                                     {"error",
                                      {{"domain", host::HostError::domain},
                                       {"code", HostErrorCode::peerRefused},
                                       {"message", "Only the socket's own user may use it."}}}}
                                    .dump() +
                                "\n";
    // The refusal is sent and both sockets closed before the client sends anything, so the
    // client's send fails while the refusal waits to be read.
    ASSERT_EQ(::send(accepted, refusal.data(), refusal.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(refusal.size()));
    ::close(accepted);
    ::close(listener);

    EXPECT_EQ(hostCodeOf([&] { client.call("echo"); }), HostErrorCode::peerRefused);
}

TEST_F(ControlSocketTest, SecondServerRefusesToStartAndTheFirstKeepsServing) {
    ControlServer first(options(), echoHandler);
    // The second server's constructor throws; the first keeps its socket and still answers below.
    EXPECT_EQ(hostCodeOf([&] { ControlServer second(options(), echoHandler); }),
              HostErrorCode::alreadyRunning);
    ControlClient client(socketPath(), kTimeout);
    EXPECT_EQ(client.call("echo", {{"n", 2}})["n"], 2);
}

TEST_F(ControlSocketTest, StaleSocketOfADeadServerIsReplaced) {
    host::prepareSocketFolder(socketPath().parent_path());
    // A socket file with nobody listening, as a killed server leaves it.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Binding creates the socket file; closing the descriptor leaves that file with nobody
    // listening.
    std::strcpy(address.sun_path, socketPath().c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
    // Connecting to that file fails, which the client reports as notAnswering.
    EXPECT_EQ(hostCodeOf([&] { ControlClient client(socketPath(), kTimeout); }),
              HostErrorCode::notAnswering);

    // The server must replace the stale file rather than refuse to start as it does while a live
    // server holds the path.
    ControlServer server(options(), echoHandler);
    ControlClient client(socketPath(), kTimeout);
    EXPECT_EQ(client.call("echo", {{"n", 3}})["n"], 3);
}

TEST_F(ControlSocketTest, FolderAndSocketArePrivateAndTheSocketGoesWithTheServer) {
    std::filesystem::create_directories(socketPath().parent_path());
    // Opened wide first, so the modes checked below must have been set by the server.
    std::filesystem::permissions(socketPath().parent_path(), std::filesystem::perms::all);
    {
        ControlServer server(options(), echoHandler);
        EXPECT_EQ(modeOf(socketPath().parent_path()), 0700u);
        EXPECT_EQ(modeOf(socketPath()), 0600u);
    }
    // Destroying the server removes its socket file.
    EXPECT_FALSE(std::filesystem::exists(socketPath()));
}

TEST_F(ControlSocketTest, AFolderOfAnotherUserIsNotUsed) {
    // Only root can hand the folder to another user with chown.
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to give a folder to another user";
    }
    const auto folder = socketPath().parent_path();
    std::filesystem::create_directories(folder);
    ASSERT_EQ(::chown(folder.c_str(), 12345, 12345), 0);
    EXPECT_EQ(hostCodeOf([&] { ControlServer server(options(), echoHandler); }),
              HostErrorCode::socketUnusable);
    // Refusing the folder means no socket was created in it.
    EXPECT_FALSE(std::filesystem::exists(socketPath()));
}

TEST_F(ControlSocketTest, LongSocketPathsWork) {
    auto longOptions = options();
    longOptions.socketPath = temp_.path() / std::string(120, 'd') / "long.sock";
    // The path is longer than sun_path can hold, so it cannot be passed whole in a socket address.
    ASSERT_GT(longOptions.socketPath.string().size(), sizeof(sockaddr_un::sun_path));
    ControlServer server(longOptions, echoHandler);
    ControlClient client(longOptions.socketPath, kTimeout);
    EXPECT_EQ(client.call("echo", {{"n", 4}})["n"], 4);
}

TEST_F(ControlSocketTest, StoppingTheServerEndsAHandlerThatWaits) {
    std::atomic<bool> entered{false};
    auto server = std::make_unique<ControlServer>(
        options(), [&](const std::string&, const json&, std::stop_token stop) {
            // Set once the handler runs, so the test stops the server only while the handler is
            // waiting.
            entered = true;
            std::mutex mutex;
            std::condition_variable_any wake;
            std::unique_lock lock(mutex);
            // The predicate never holds, so the wait ends only when the stop token is requested.
            wake.wait(lock, stop, [] { return false; });
            throw platform::CancellationError();
            return json();
        });
    std::thread caller([&] {
        ControlClient client(socketPath(), kTimeout);
        // Only a failure is required here; the exact code the caller gets is not checked.
        EXPECT_NE(hostCodeOf([&] { client.call("wait"); }), 0);
    });
    ASSERT_TRUE(eventually([&] { return entered.load(); }));
    // Destroying the server must request the handler's stop; without that, the handler waits
    // forever and the join below hangs.
    server.reset();
    caller.join();
}

}  // namespace
}  // namespace corvane::testing
