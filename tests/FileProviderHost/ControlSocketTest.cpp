#include "FileProviderHost/ControlSocket.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>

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

constexpr auto kTimeout = std::chrono::seconds(5);

// Echoes its request for "echo", fails for "fail" and knows nothing else.
json echoHandler(const std::string& op, const json& request, std::stop_token) {
    if (op == "echo") {
        return request;
    }
    if (op == "fail") {
        throw fp::FileProviderError(fp::FileProviderErrorCode::unsyncedEdits);
    }
    throw host::HostError(HostErrorCode::unknownRequest, "Unknown request \"" + op + "\".");
}

class ControlSocketTest : public ::testing::Test {
  protected:
    std::filesystem::path socketPath() const { return temp_.path() / "run" / "test.sock"; }
    ControlServerOptions options() const {
        ControlServerOptions options;
        options.socketPath = socketPath();
        options.maxLineBytes = 1024;
        return options;
    }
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
        const json reply = parse(client.exchangeRaw(std::string(5000, 'x')));
        EXPECT_EQ(reply["ok"], false);
        EXPECT_EQ(reply["error"]["code"], HostErrorCode::requestTooLarge);
        // The rest of that line cannot be told from a request: the connection is closed.
        try {
            client.call("echo");
            ADD_FAILURE() << "the connection still answers";
        } catch (const host::HostError& error) {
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
    ControlClient fresh(socketPath(), kTimeout);
    EXPECT_EQ(fresh.call("echo", {{"n", 1}})["n"], 1);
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
        {"file error", [] { throw platform::FileError(4, "gone"); },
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
        ControlServer server(options(), [&](const std::string&, const json&, std::stop_token) {
            c.thrower();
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
    ControlClient third(socketPath(), kTimeout);
    const json refused = parse(third.exchangeRaw(R"({"id":3,"op":"echo"})"
                                                 "\n"));
    EXPECT_EQ(refused["error"]["code"], HostErrorCode::internal);
    EXPECT_EQ(second.call("echo", {{"value", 2}})["value"], 2) << "the served ones go on";

    first.reset();
    EXPECT_TRUE(eventually([&] {
        try {
            ControlClient next(socketPath(), kTimeout);
            return next.call("echo", {{"value", 4}})["value"] == 4;
        } catch (const std::exception&) {
            return false;
        }
    })) << "a place is free again once a connection closed";
}

TEST_F(ControlSocketTest, AnotherUsersConnectionIsRefused) {
    auto refusing = options();
    refusing.allowedUid = ::geteuid() + 1;
    std::atomic<int> handled{0};
    ControlServer server(refusing, [&](const std::string&, const json&, std::stop_token) {
        ++handled;
        return json();
    });
    ControlClient client(socketPath(), kTimeout);
    EXPECT_EQ(hostCodeOf([&] { client.call("echo"); }), HostErrorCode::peerRefused);
    EXPECT_EQ(handled, 0);
}

// A refusing server answers and closes before the client sends: the send fails, and the
// refusal already waiting must still be what the caller sees.
TEST_F(ControlSocketTest, ARefusalSentBeforeTheRequestIsStillRead) {
    std::filesystem::create_directories(socketPath().parent_path());
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socketPath().c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 1), 0);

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
    ASSERT_EQ(::send(accepted, refusal.data(), refusal.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(refusal.size()));
    ::close(accepted);
    ::close(listener);

    EXPECT_EQ(hostCodeOf([&] { client.call("echo"); }), HostErrorCode::peerRefused);
}

TEST_F(ControlSocketTest, SecondServerRefusesToStartAndTheFirstKeepsServing) {
    ControlServer first(options(), echoHandler);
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
    std::strcpy(address.sun_path, socketPath().c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
    EXPECT_EQ(hostCodeOf([&] { ControlClient client(socketPath(), kTimeout); }),
              HostErrorCode::notAnswering);

    ControlServer server(options(), echoHandler);
    ControlClient client(socketPath(), kTimeout);
    EXPECT_EQ(client.call("echo", {{"n", 3}})["n"], 3);
}

TEST_F(ControlSocketTest, FolderAndSocketArePrivateAndTheSocketGoesWithTheServer) {
    std::filesystem::create_directories(socketPath().parent_path());
    std::filesystem::permissions(socketPath().parent_path(), std::filesystem::perms::all);
    {
        ControlServer server(options(), echoHandler);
        EXPECT_EQ(modeOf(socketPath().parent_path()), 0700u);
        EXPECT_EQ(modeOf(socketPath()), 0600u);
    }
    EXPECT_FALSE(std::filesystem::exists(socketPath()));
}

TEST_F(ControlSocketTest, AFolderOfAnotherUserIsNotUsed) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to give a folder to another user";
    }
    const auto folder = socketPath().parent_path();
    std::filesystem::create_directories(folder);
    ASSERT_EQ(::chown(folder.c_str(), 12345, 12345), 0);
    EXPECT_EQ(hostCodeOf([&] { ControlServer server(options(), echoHandler); }),
              HostErrorCode::socketUnusable);
    EXPECT_FALSE(std::filesystem::exists(socketPath()));
}

TEST_F(ControlSocketTest, LongSocketPathsWork) {
    auto longOptions = options();
    longOptions.socketPath = temp_.path() / std::string(120, 'd') / "long.sock";
    ASSERT_GT(longOptions.socketPath.string().size(), sizeof(sockaddr_un::sun_path));
    ControlServer server(longOptions, echoHandler);
    ControlClient client(longOptions.socketPath, kTimeout);
    EXPECT_EQ(client.call("echo", {{"n", 4}})["n"], 4);
}

TEST_F(ControlSocketTest, StoppingTheServerEndsAHandlerThatWaits) {
    std::atomic<bool> entered{false};
    auto server = std::make_unique<ControlServer>(
        options(), [&](const std::string&, const json&, std::stop_token stop) {
            entered = true;
            std::mutex mutex;
            std::condition_variable_any wake;
            std::unique_lock lock(mutex);
            wake.wait(lock, stop, [] { return false; });
            throw platform::CancellationError();
            return json();
        });
    std::thread caller([&] {
        ControlClient client(socketPath(), kTimeout);
        EXPECT_NE(hostCodeOf([&] { client.call("wait"); }), 0);
    });
    ASSERT_TRUE(eventually([&] { return entered.load(); }));
    server.reset();
    caller.join();
}

}  // namespace
}  // namespace corvane::testing
