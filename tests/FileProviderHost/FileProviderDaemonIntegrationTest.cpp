// The built daemon as the application meets it: started by the client when nothing answers,
// running a process per domain, refusing a second copy of itself and bad requests, and bringing
// its domains back after a kill -9.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "FileProviderHost/ControlSocket.hpp"
#include "FileProviderHost/FuseFileSystem.hpp"
#include "FileProviderHost/ManagerClient.hpp"
#include "FileProviderHost/Replica.hpp"
#include "HostTestSupport.hpp"
#include "Platform/Clock.hpp"
#include "SharedModels/AccountStore.hpp"
#include "SharedModels/KeychainStore.hpp"
#include "support/Eventually.hpp"
#include "support/FaultServer.hpp"
#include "support/MotoServer.hpp"
#include "support/PeerHttp.hpp"
#include "support/ProcessProbe.hpp"
#include "support/TempDir.hpp"

namespace corvane::testing {
namespace {

using host::ManagerClient;
using nlohmann::json;
namespace HostErrorCode = host::HostErrorCode;

const std::filesystem::path kProgram = CORVANE_FILEPROVIDERD_PROGRAM;
const char* const kAccountId = "3F2504E0-4F89-41D3-9A0C-0305E82C3301";

std::string quoted(const std::string& word) {
    std::string text = "'";
    for (const char c : word) {
        text += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return text + "'";
}

// The living processes whose parent is `parent`, as their stat files say: listed from the moment
// the child is made.
std::vector<pid_t> childrenOf(pid_t parent) {
    std::vector<pid_t> children;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        std::ifstream file(entry.path() / "stat");
        std::string stat;
        std::getline(file, stat);
        // "pid (name) state ppid ...": the name may hold spaces and parentheses.
        const std::size_t nameEnd = stat.rfind(')');
        if (nameEnd == std::string::npos) {
            continue;
        }
        std::istringstream fields(stat.substr(nameEnd + 1));
        std::string state;
        pid_t ppid = 0;
        fields >> state >> ppid;
        const auto pid = static_cast<pid_t>(std::stol(name));
        if (ppid == parent && isAlive(pid)) {
            children.push_back(pid);
        }
    }
    return children;
}

// A wider bound than eventually()'s for what goes through a daemon's start and a mount; it only
// keeps a broken run from hanging.
bool within(std::chrono::seconds bound, const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// Moto behind a door that the test can shut: while it hangs, every request is taken and never
// answered (nothing reaches moto), as a server that accepts connections and then stops.
class HangingServer {
  public:
    HangingServer() : server_(options()) {
        server_.setHandler([this](const CapturedRequest& request) {
            if (hanging_) {
                ++held_;
                return FaultReply::stallBeforeHead();
            }
            PeerHeaders headers;
            for (const auto& [name, value] : request.headers) {
                std::string lower = name;
                for (char& c : lower) {
                    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                }
                if (lower != "host" && lower != "content-length" && lower != "transfer-encoding" &&
                    lower != "connection" && lower != "expect") {
                    headers.emplace_back(name, value);
                }
            }
            const PeerResponse response =
                peerRequest(request.method, MotoServer::shared().endpoint() + request.target,
                            headers, request.body);
            FaultReply reply =
                FaultReply::respond(static_cast<int>(response.status), response.body);
            for (const auto& [name, value] : response.headers) {
                std::string lower = name;
                for (char& c : lower) {
                    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                }
                if (lower == "etag" || lower == "last-modified" || lower == "content-type" ||
                    lower.rfind("x-amz-", 0) == 0 ||
                    (request.method == "HEAD" && lower == "content-length")) {
                    reply.headers.emplace_back(name, value);
                }
            }
            reply.closeAfterReply = true;
            return reply;
        });
    }

    std::string endpoint() const { return server_.endpoint(); }
    void hang() { hanging_ = true; }
    // Answers again from now on; what it held stays held.
    void answer() { hanging_ = false; }
    // How many requests it took while hanging.
    int held() const { return held_; }

  private:
    static FaultServerOptions options() {
        FaultServerOptions options;
        // Longer than any bound of the test: a hold never ends by itself while it runs.
        options.stallLimit = std::chrono::minutes(5);
        options.idleLimit = std::chrono::minutes(5);
        return options;
    }

    std::atomic<bool> hanging_{false};
    std::atomic<int> held_{0};
    FaultServer server_;
};

class FileProviderDaemonIntegrationTest : public ::testing::Test {
  protected:
    ~FileProviderDaemonIntegrationTest() override {
        // Whatever the test left running goes, also when it failed half way.
        for (const pid_t pid : processesWithArgument(socketPath().string())) {
            ::kill(pid, SIGKILL);
        }
        for (const pid_t pid : processesWithArgument(state().string())) {
            ::kill(pid, SIGKILL);
        }
        for (const pid_t pid : childPids("AAAA")) {
            ::kill(pid, SIGKILL);
        }
        // A domain process killed while it served leaves its mount behind.
        std::error_code ignored;
        for (const auto& entry :
             std::filesystem::directory_iterator(temp_.path() / "mnt", ignored)) {
            host::detachMount(entry.path());
        }
    }

    std::filesystem::path socketPath() const { return temp_.path() / "run" / "fpd.sock"; }
    std::filesystem::path state() const { return temp_.path() / "state"; }
    std::vector<std::string> serveArguments() const {
        return {"serve",
                "--socket",
                socketPath().string(),
                "--state",
                state().string(),
                "--mount-root",
                (temp_.path() / "mnt").string(),
                "--container",
                (temp_.path() / "container").string()};
    }
    ManagerClient client() {
        host::ManagerClientOptions options;
        options.socketPath = socketPath();
        options.startDaemon =
            host::daemonStarter(kProgram, serveArguments(), temp_.path() / "daemon.log");
        return ManagerClient(options, platform::Clock::system(), platform::Sleeper::real());
    }
    std::vector<pid_t> childPids(const std::string& identifier) const {
        std::vector<pid_t> pids;
        for (const pid_t pid : processesWithArgument((state() / "domains" / identifier).string())) {
            if (isAlive(pid)) {
                pids.push_back(pid);
            }
        }
        return pids;
    }
    // The daemon's process id, as the kernel tells the peer of its socket.
    pid_t daemonPid() const {
        host::ControlClient probe(socketPath(), std::chrono::seconds(5));
        probe.call("domains");
        // A second connection for the credentials: ControlClient keeps its descriptor private.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, socketPath().c_str());
        EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ucred peer{};
        socklen_t length = sizeof peer;
        ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length);
        ::close(fd);
        return peer.pid;
    }
    std::filesystem::path container() const { return temp_.path() / "container"; }
    std::filesystem::path mountRoot() const { return temp_.path() / "mnt"; }

    // The account `kAccountId` in the container, its secret in the fallback file.
    void saveAccount(const std::string& endpoint, const std::string& bucket) {
        AccountConfig account;
        account.id = *platform::Uuid::parse(kAccountId);
        account.displayName = "Work";
        account.endpoint = endpoint;
        account.region = testing::MotoServer::region();
        account.bucket = bucket;
        account.accessKeyID = testing::MotoServer::accessKeyId();
        account.usePathStyle = true;
        std::filesystem::create_directories(container());
        AccountStore::save(container(), {account});
        const auto secretFile = KeychainStore::fallbackFileURL(container(), account.id);
        std::filesystem::create_directories(secretFile.parent_path());
        std::ofstream(secretFile) << testing::MotoServer::secretAccessKey();
        std::filesystem::permissions(
            secretFile, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    }

    struct Run {
        int status = -1;
        std::string output;  // standard output and error
    };
    // The program's command line in `folder` (the test's folder when none), with this
    // fixture's socket, state, mount root and container; at most 30 seconds.
    Run command(const std::vector<std::string>& words, std::filesystem::path folder = {}) const {
        std::string line = "cd " + quoted((folder.empty() ? temp_.path() : folder).string()) +
                           " && timeout 30 " + quoted(kProgram.string());
        for (const std::string& word : std::vector<std::string>{
                 "--socket", socketPath().string(), "--state", state().string(), "--mount-root",
                 mountRoot().string(), "--container", container().string()}) {
            line += " " + quoted(word);
        }
        for (const auto& word : words) {
            line += " " + quoted(word);
        }
        Run run;
        FILE* pipe = ::popen((line + " 2>&1").c_str(), "r");
        if (pipe == nullptr) {
            return run;
        }
        char buffer[512];
        while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) {
            run.output += buffer;
        }
        run.status = WEXITSTATUS(::pclose(pipe));
        return run;
    }

    std::string daemonLog() const {
        std::ifstream file(temp_.path() / "daemon.log");
        std::stringstream text;
        text << file.rdbuf();
        return text.str();
    }

    TempDir temp_;
};

TEST_F(FileProviderDaemonIntegrationTest, ClientStartsTheDaemonWhichRunsAProcessPerDomain) {
    auto manager = client();
    manager.add({"AAAA", "Work"});
    // The child is started before the request is answered...
    const std::vector<pid_t> made = childrenOf(daemonPid());
    ASSERT_EQ(made.size(), 1u) << daemonLog();
    // ...though its command line may read empty for a moment: posix_spawn returns once the
    // child's exec has let go of the old memory, before the new arguments are in place.
    ASSERT_TRUE(eventually([&] { return childPids("AAAA") == made; })) << daemonLog();
    const std::vector<pid_t> started = made;
    // ...and outlives it: the thread that served the request ends with its connection, and the
    // child must not end with that thread.
    EXPECT_EQ(manager.domains(), (std::vector<host::DomainStatus>{{{"AAAA", "Work"}, true, ""}}));
    for (int look = 0; look < 30; ++look) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_EQ(childPids("AAAA"), started) << daemonLog();
    }

    manager.disconnect("AAAA", "Updating account settings");
    EXPECT_TRUE(eventually([&] { return childPids("AAAA").empty(); })) << daemonLog();
    manager.reconnect("AAAA");
    EXPECT_TRUE(eventually([&] { return childPids("AAAA").size() == 1; })) << daemonLog();

    const pid_t daemon = daemonPid();
    ASSERT_GT(daemon, 0);
    ::kill(daemon, SIGTERM);
    EXPECT_TRUE(eventually([&] { return !isAlive(daemon); }));
    EXPECT_TRUE(eventually([&] { return childPids("AAAA").empty(); })) << daemonLog();
    EXPECT_FALSE(std::filesystem::exists(socketPath()));
}

// Removing an account deleted a file that had never reached the server, without a word: the
// application had no way to learn that any was waiting.
TEST_F(FileProviderDaemonIntegrationTest, TheFilesNotYetUploadedAreCountedWithOrWithoutItsProcess) {
    auto manager = client();
    manager.add({"AAAA", "Work"});
    ASSERT_TRUE(eventually([&] { return manager.pendingChanges("AAAA").files == 0; }))
        << daemonLog();
    manager.disconnect("AAAA", "Updating account settings");
    ASSERT_TRUE(eventually([&] { return childPids("AAAA").empty(); })) << daemonLog();
    {
        // Written while the server was out of reach.
        host::Replica replica(state() / "domains" / "AAAA" / "replica");
        ASSERT_TRUE(
            replica.insertLocal(host::kRootInode, "draft.txt", false, platform::Date(1'000)));
    }
    EXPECT_EQ(manager.pendingChanges("AAAA"),
              (host::PendingChanges{1, {}, {"draft.txt"}}));  // counted here
    manager.reconnect("AAAA");
    EXPECT_TRUE(eventually([&] { return manager.pendingChanges("AAAA").files == 1; }))
        << daemonLog();  // asked of the domain's process
    EXPECT_THROW(manager.pendingChanges("BBBB"), fp::FileProviderError);
}

TEST_F(FileProviderDaemonIntegrationTest, ASecondDaemonRefusesToStart) {
    auto manager = client();
    manager.add({"AAAA", "Work"});
    std::string command = "'" + kProgram.string() + "'";
    for (const auto& argument : serveArguments()) {
        command += " '" + argument + "'";
    }
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) {
        output += buffer;
    }
    const int status = ::pclose(pipe);
    EXPECT_EQ(WEXITSTATUS(status), 2);
    EXPECT_NE(output.find("already running"), std::string::npos) << output;
    // The application and scripts/run both make sure a daemon runs, so this is the normal path:
    // a notice, not a line that reads as a fault.
    // Its log line carries its time, as every line to a file or a terminal does.
    EXPECT_TRUE(std::regex_search(
        output, std::regex(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z \[notice\] )")))
        << output;
    EXPECT_EQ(output.find("[error]"), std::string::npos) << output;
    // The first one goes on serving, with its one child.
    EXPECT_EQ(manager.domains().size(), 1u);
    EXPECT_EQ(childPids("AAAA").size(), 1u);
}

// --help once asked for a value of its own and exited 64 with the usage on stderr.
TEST_F(FileProviderDaemonIntegrationTest, HelpPrintsTheUsageAndSucceeds) {
    for (const char* help : {"--help", "-h", "help"}) {
        SCOPED_TRACE(help);
        const Run run = command({help});
        EXPECT_EQ(run.status, 0) << run.output;
        EXPECT_EQ(run.output.rfind("Usage:", 0), 0u) << run.output;
    }
}

TEST_F(FileProviderDaemonIntegrationTest, BadRequestsGetAnErrorAndTheDaemonGoesOn) {
    auto manager = client();
    manager.domains();
    host::ControlClient raw(socketPath(), std::chrono::seconds(5));
    const json reply = json::parse(raw.exchangeRaw("this is not json\n"));
    EXPECT_EQ(reply["error"]["code"], HostErrorCode::malformedRequest);
    const json unknown = json::parse(raw.exchangeRaw(R"({"id":1,"op":"shutdownEverything"})"
                                                     "\n"));
    EXPECT_EQ(unknown["error"]["code"], HostErrorCode::unknownRequest);
    host::ControlClient big(socketPath(), std::chrono::seconds(5));
    EXPECT_EQ(json::parse(big.exchangeRaw(std::string(100'000, '{')))["error"]["code"],
              HostErrorCode::requestTooLarge);
    EXPECT_TRUE(manager.domains().empty());
}

TEST_F(FileProviderDaemonIntegrationTest, AKilledDaemonBringsItsDomainsBack) {
    auto manager = client();
    manager.add({"AAAA", "Work"});
    manager.add({"BBBB", "Photos"});
    manager.disconnect("BBBB", "paused");
    ASSERT_TRUE(eventually([&] { return childPids("AAAA").size() == 1; }));
    const pid_t daemon = daemonPid();
    ::kill(daemon, SIGKILL);
    ASSERT_TRUE(eventually([&] { return !isAlive(daemon); }));
    // The domain's process ends with its daemon, so the next daemon can mount again.
    EXPECT_TRUE(eventually([&] { return childPids("AAAA").empty(); }));

    const std::vector<host::DomainStatus> expected = {
        {{"AAAA", "Work"}, true, ""},
        {{"BBBB", "Photos"}, false, "paused"},
    };
    EXPECT_EQ(manager.domains(), expected);  // starts the daemon again
    EXPECT_TRUE(eventually([&] { return childPids("AAAA").size() == 1; })) << daemonLog();
    EXPECT_TRUE(childPids("BBBB").empty());
    ::kill(daemonPid(), SIGTERM);
}

// Issue: with the daemon gone, its domain processes took their mounts away and a program's later
// writes landed in the bare folder on the local disk, each reported a success, none ever
// uploaded, and the next start refused the folder as "not empty".
TEST_F(FileProviderDaemonIntegrationTest, WritesAfterTheDaemonIsGoneFailAndTheNextStartMounts) {
    const std::filesystem::path folder = temp_.path() / "mnt" / "Corvane-Work";
    const struct {
        const char* name;
        int signal;
    } ends[] = {{"killed", SIGKILL}, {"stopped in order", SIGTERM}};
    auto manager = client();
    manager.add({"AAAA", "Work"});
    for (const auto& end : ends) {
        SCOPED_TRACE(end.name);
        ASSERT_TRUE(eventually([&] { return isMounted(folder); })) << daemonLog();
        const pid_t daemon = daemonPid();
        ::kill(daemon, end.signal);
        ASSERT_TRUE(eventually([&] { return !isAlive(daemon); }));
        ASSERT_TRUE(eventually([&] { return childPids("AAAA").empty() && !isMounted(folder); }))
            << daemonLog();

        const int fd = ::open((folder / "late.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        EXPECT_LT(fd, 0) << "a write into the bare folder succeeded";
        if (fd >= 0) {
            ::close(fd);
        }
        EXPECT_NE(::mkdir((folder / "late").c_str(), 0755), 0);
        EXPECT_TRUE(std::filesystem::is_empty(folder));

        manager.domains();  // starts the daemon again, which mounts the folder again
    }
    EXPECT_TRUE(eventually([&] { return isMounted(folder); })) << daemonLog();
    ::kill(daemonPid(), SIGTERM);
}

// Issue: `add` of an identifier in no accounts file exited 0, `list` said "connected" and the
// folder answered "Permission denied"; only the daemon's log said "No usable account".
TEST_F(FileProviderDaemonIntegrationTest, TheCommandLineAddsOnlyAnAccountOfTheAccountsFile) {
    saveAccount("http://127.0.0.1:9", "nowhere");
    const struct {
        const char* name;
        const char* identifier;
    } refused[] = {
        {"in no accounts file", "0E7B7E0C-5A55-4E7C-8F43-2E9A4A1D2B10"},
        {"not an identifier", "AAAA"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        const Run run = command({"add", c.identifier, "Stray"});
        EXPECT_EQ(run.status, 1) << run.output;
        EXPECT_NE(run.output.find("no account of the accounts file has the identifier"),
                  std::string::npos)
            << run.output;
        EXPECT_FALSE(std::filesystem::exists(mountRoot() / "Corvane-Stray"));
    }
    auto manager = client();
    EXPECT_TRUE(manager.domains().empty()) << daemonLog();

    const Run added = command({"add", kAccountId, "Work"});
    EXPECT_EQ(added.status, 0) << added.output;
    EXPECT_EQ(manager.domains(),
              (std::vector<host::DomainStatus>{{{kAccountId, "Work"}, true, ""}}));
}

// Issue: `materialised` printed item identifiers and microsecond counts, and `evict` took only
// such an identifier, which a user cannot see anywhere; given a path it failed with "error -1005".
TEST_F(FileProviderDaemonIntegrationTest, MaterialisedShowsPathsAndEvictTakesAPathInTheFolder) {
    if (::access("/dev/fuse", R_OK | W_OK) != 0) {
        GTEST_SKIP() << "no /dev/fuse on this machine";
    }
    auto& moto = MotoServer::shared();
    const std::string bucket = "evicted-" + std::to_string(::getpid());
    moto.createBucket(bucket);
    moto.putObject(bucket, "docs/report.txt", "report");
    moto.putObject(bucket, "top.txt", "top");
    moto.putObject(bucket, "docs/red\x7F\t.txt", "red");
    saveAccount(moto.endpoint(), bucket);
    auto manager = client();
    manager.add({kAccountId, "Work"});
    const std::filesystem::path folder = mountRoot() / "Corvane-Work";
    ASSERT_TRUE(eventually([&] { return isMounted(folder); })) << daemonLog();
    {
        std::ifstream in(folder / "docs" / "report.txt");
        std::string bytes;
        std::getline(in, bytes);
        ASSERT_EQ(bytes, "report");
        std::ifstream red(folder / "docs" / "red\x7F\t.txt");
        std::getline(red, bytes);
        ASSERT_EQ(bytes, "red");
    }

    const Run listed = command({"materialised", kAccountId});
    EXPECT_EQ(listed.status, 0) << listed.output;
    const std::regex line(std::regex_replace((folder / "docs" / "report.txt").string(),
                                             std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") +
                          "\t6 bytes\t[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\n");
    EXPECT_TRUE(std::regex_search(listed.output, line)) << listed.output;
    // Control characters in a name from the bucket reach neither the terminal nor the columns.
    EXPECT_NE(listed.output.find("red\\x7F\\x09.txt\t3 bytes\t"), std::string::npos)
        << listed.output;
    EXPECT_EQ(listed.output.find('\x7F'), std::string::npos) << listed.output;

    std::ofstream(temp_.path() / "outside.txt") << "mine";
    std::filesystem::create_directories(mountRoot() / "Corvane-Work2");
    const struct {
        const char* name;
        std::string item;
        const char* error;
    } refused[] = {
        {"outside the folder", (temp_.path() / "outside.txt").string(), "is not in the folder"},
        {"a folder beside it", (mountRoot() / "Corvane-Work2").string(), "is not in the folder"},
        {"out through ..", (folder / "docs" / ".." / ".." / "outside.txt").string(),
         "is not in the folder"},
        {"the folder itself", folder.string() + "/", "folder itself cannot be evicted"},
        {"not downloaded", (folder / "top.txt").string(), "has no local copy"},
        // A mistyped name once read as a file without a local copy.
        {"no such file", (folder / "docs" / "reprot.txt").string(), "does not exist"},
        {"an unknown identifier", "0E7B7E0C-5A55-4E7C-8F43-2E9A4A1D2B10", "has no such item"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        const Run run = command({"evict", kAccountId, c.item});
        EXPECT_EQ(run.status, 1) << run.output;
        EXPECT_NE(run.output.find(c.error), std::string::npos) << run.output;
        EXPECT_EQ(run.output.find("error -"), std::string::npos) << run.output;
    }
    EXPECT_TRUE(std::regex_search(command({"materialised", kAccountId}).output, line));

    // A path relative to the current folder, as a user in the mount types it.
    const Run evicted = command({"evict", kAccountId, "docs/report.txt"}, folder);
    EXPECT_EQ(evicted.status, 0) << evicted.output;
    const Run after = command({"materialised", kAccountId});
    EXPECT_EQ(after.output.find("report.txt"), std::string::npos) << after.output;
    EXPECT_EQ(std::filesystem::file_size(folder / "docs" / "report.txt"), 6u);
    ::kill(daemonPid(), SIGTERM);
}

// Issue: the daemon killed while the server hung left the folder unmounted for over two minutes:
// its domain process, stopping, waited for an upload the server never answered and kept the
// replica's lock, so the next daemon's process failed and retried after ever longer waits. And
// files of an account removed while they waited still reached the bucket afterwards.
TEST_F(FileProviderDaemonIntegrationTest, AKilledDaemonsDomainProcessEndsWhileTheServerHangs) {
    if (::access("/dev/fuse", R_OK | W_OK) != 0) {
        GTEST_SKIP() << "no /dev/fuse on this machine";
    }
    auto& moto = MotoServer::shared();
    const std::string bucket = "hanging-" + std::to_string(::getpid());
    moto.createBucket(bucket);
    HangingServer server;
    saveAccount(server.endpoint(), bucket);
    auto manager = client();
    manager.add({kAccountId, "Work"});
    const std::filesystem::path folder = mountRoot() / "Corvane-Work";
    ASSERT_TRUE(within(std::chrono::seconds(20), [&] { return isMounted(folder); })) << daemonLog();
    moto.putObject(bucket, "docs/report.txt", "report");
    ASSERT_TRUE(std::filesystem::is_directory(folder / "docs"));  // looked up while it answers

    server.hang();
    std::ofstream(folder / "held.txt") << "held by the server";
    // A listing the server holds too, as the change poll's is; it ends with the mount.
    std::jthread lister([docs = folder / "docs"] {
        std::error_code ignored;
        std::filesystem::directory_iterator(docs, ignored);
    });
    ASSERT_TRUE(within(std::chrono::seconds(20), [&] { return server.held() >= 2; }))
        << daemonLog();
    const std::vector<pid_t> old = childPids(kAccountId);
    ASSERT_EQ(old.size(), 1u) << daemonLog();
    const pid_t daemon = daemonPid();
    ::kill(daemon, SIGKILL);
    ASSERT_TRUE(eventually([&] { return !isAlive(daemon); }));
    EXPECT_TRUE(within(std::chrono::seconds(20), [&] { return !isAlive(old.front()); }))
        << "the domain process outlived its daemon\n"
        << daemonLog();

    manager.domains();  // starts the daemon again
    ASSERT_TRUE(within(std::chrono::seconds(30), [&] {
        const auto now = childPids(kAccountId);
        return isMounted(folder) && now.size() == 1 && now != old;
    })) << daemonLog();
    EXPECT_TRUE(within(std::chrono::seconds(20), [&] {
        return std::filesystem::exists(folder / "held.txt");
    })) << daemonLog();

    // Files that wait for the server when their account goes never reach the bucket later.
    for (const char* name : {"a.txt", "b.txt", "c.txt"}) {
        std::ofstream(folder / name) << name;
    }
    EXPECT_TRUE(within(std::chrono::seconds(20), [&] {
        return manager.pendingChanges(kAccountId).files == 4;
    })) << daemonLog();
    const std::vector<pid_t> serving = childPids(kAccountId);
    manager.remove(kAccountId);
    for (const pid_t pid : serving) {
        EXPECT_FALSE(isAlive(pid)) << "the removal answered before the domain process ended";
    }
    EXPECT_FALSE(std::filesystem::exists(state() / "domains" / kAccountId));
    server.answer();
    // Bounded look for what must never come: several retry delays of a failed upload.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(4);
    while (std::chrono::steady_clock::now() < until) {
        ASSERT_EQ(moto.listKeys(bucket), std::vector<std::string>{"docs/report.txt"})
            << daemonLog();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ::kill(daemonPid(), SIGTERM);
}

// A domain process that cannot run when its daemon dies (stopped, say) never ends by itself, and
// kept the replica's lock, and the folder, from every later daemon's process.
TEST_F(FileProviderDaemonIntegrationTest, TheNextDaemonEndsADomainProcessLeftHoldingTheReplica) {
    if (::access("/dev/fuse", R_OK | W_OK) != 0) {
        GTEST_SKIP() << "no /dev/fuse on this machine";
    }
    const std::filesystem::path folder = mountRoot() / "Corvane-Work";
    auto manager = client();
    manager.add({"AAAA", "Work"});
    ASSERT_TRUE(within(std::chrono::seconds(20), [&] { return isMounted(folder); })) << daemonLog();
    const std::vector<pid_t> old = childPids("AAAA");
    ASSERT_EQ(old.size(), 1u) << daemonLog();
    ::kill(old.front(), SIGSTOP);
    const pid_t daemon = daemonPid();
    ::kill(daemon, SIGKILL);
    ASSERT_TRUE(eventually([&] { return !isAlive(daemon); }));
    // Starts the daemon again, once the killed one has let go of its socket (its last threads may
    // still be ending), as the application's next question every two seconds would.
    ASSERT_TRUE(within(std::chrono::seconds(20), [&] {
        try {
            manager.domains();
            return true;
        } catch (const host::HostError&) {
            return false;
        }
    })) << daemonLog();
    EXPECT_TRUE(within(std::chrono::seconds(30), [&] {
        const auto now = childPids("AAAA");
        return !isAlive(old.front()) && now.size() == 1 && isMounted(folder);
    })) << daemonLog();
    ::kill(old.front(), SIGKILL);  // should it still be there
    ::kill(daemonPid(), SIGTERM);
}

}  // namespace
}  // namespace corvane::testing
