// The fixture of the real-mount tests: a bucket of its own on a real S3 peer (moto, and s3rver,
// which checks signatures), mounts of the real extension in-process or as the built program's
// domain process, and the bucket read back through the S3 client. Each test file that mounts a
// bucket includes it; every helper lives in an anonymous namespace, one copy per test program.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <thread>

#include "FileProviderHost/DomainChild.hpp"
#include "FileProviderHost/FuseFileSystem.hpp"
#include "FileProviderHost/Replica.hpp"
#include "Platform/Uuid.hpp"
#include "S3Client/S3HTTPClient.hpp"
#include "SharedModels/AccountStore.hpp"
#include "SharedModels/KeychainStore.hpp"
#include "SharedModels/TransferSettings.hpp"
#include "support/CephGateway.hpp"
#include "support/FaultServer.hpp"
#include "support/InMemorySecretBackend.hpp"
#include "support/ManualClock.hpp"
#include "support/ManualScheduler.hpp"
#include "support/MotoServer.hpp"
#include "support/PeerHttp.hpp"
#include "support/ProcessProbe.hpp"
#include "support/S3rverServer.hpp"
#include "support/TempDir.hpp"

extern char** environ;

namespace corvane::host {
namespace {

using testing::isMounted;

const std::filesystem::path kProgram = CORVANE_FILEPROVIDERD_PROGRAM;

const char* const kAccountId = "0E984725-C51C-4BF4-9960-E1C80E27ABA0";

inline std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Uploads go through the network after the kernel's release, so the bound is wider than the
// in-process one; it only keeps a broken run from hanging.
inline bool within(std::chrono::seconds bound, const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

struct Peer {
    friend void PrintTo(const Peer& peer, std::ostream* out) { *out << peer.name; }

    const char* name;
    std::function<std::string()> endpoint;
    std::string accessKey;
    std::string secret;
    std::function<void(const std::string&)> createBucket;
    std::function<void(const std::string&, const std::string&, const std::string&)> put;
};

inline Peer motoPeer() {
    return {"moto",
            [] { return testing::MotoServer::shared().endpoint(); },
            testing::MotoServer::accessKeyId(),
            testing::MotoServer::secretAccessKey(),
            [](const std::string& b) { testing::MotoServer::shared().createBucket(b); },
            [](const std::string& b, const std::string& k, const std::string& v) {
                testing::MotoServer::shared().putObject(b, k, v);
            }};
}

inline Peer s3rverPeer() {
    return {"s3rver",
            [] { return testing::S3rverServer::shared().endpoint(); },
            testing::S3rverServer::accessKeyId(),
            testing::S3rverServer::secretAccessKey(),
            [](const std::string& b) { testing::S3rverServer::shared().createBucket(b); },
            [](const std::string& b, const std::string& k, const std::string& v) {
                testing::S3rverServer::shared().putObject(b, k, v);
            }};
}

// The Ceph object gateway: its tests run whole in one process per program (tests/CMakeLists.txt
// lists the programs), so the cluster starts once.
inline Peer gatewayPeer() {
    return {"gateway",
            [] { return testing::CephGateway::shared().endpoint(); },
            testing::CephGateway::accessKeyId(),
            testing::CephGateway::secretAccessKey(),
            [](const std::string& b) { testing::CephGateway::shared().createBucket(b); },
            [](const std::string& b, const std::string& k, const std::string& v) {
                testing::CephGateway::shared().putObject(b, k, v);
            }};
}

// The bytes of the first conflicted copy of `stem` (a file name without its extension) that
// `folder` shows; none while it shows none.
inline std::optional<std::string> shownCopyOf(const std::filesystem::path& folder,
                                              const std::string& stem) {
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ignored)) {
        if (entry.path().filename().string().starts_with(stem + " (conflicted copy ")) {
            return readFile(entry.path());
        }
    }
    return std::nullopt;
}

// One domain child serving one mount point, stopped (and so unmounted) on destruction.
class Mount {
  public:
    Mount(const std::filesystem::path& base, const AccountConfig& account,
          const std::string& secret, platform::Scheduler* scheduler)
        : base_(base) {
        std::filesystem::create_directories(container());
        AccountStore::save(container(), {account});
        keychain_->putItem(KeychainStore::baseQuery(account.id), secret);
        DomainChildOptions options{kAccountId, account.displayName, base / "state", point(),
                                   container()};
        ProviderEnvironment environment;
        environment.containerURL = [c = container()] { return c; };
        environment.secrets = keychain_;
        if (scheduler) {
            environment.scheduler = scheduler;
        }
        auto mounted = std::make_shared<std::atomic<bool>>(false);
        child_ = std::jthread([options, environment, mounted](std::stop_token stop) {
            runDomainChildWith(options, environment, stop, [mounted] { *mounted = true; });
        });
        ready_ = within(std::chrono::seconds(20), [&] { return mounted->load(); });
    }

    ~Mount() {
        child_.request_stop();
        child_.join();
        if (isMounted(point())) {
            detachMount(point());
        }
    }

    bool ready() const { return ready_; }
    std::filesystem::path point() const { return base_ / "mount"; }
    std::filesystem::path container() const { return base_ / "container"; }

  private:
    std::filesystem::path base_;
    std::shared_ptr<testing::InMemorySecretBackend> keychain_ =
        std::make_shared<testing::InMemorySecretBackend>();
    std::jthread child_;
    bool ready_ = false;
};

// The built program's domain process, as the daemon starts it; killed with SIGKILL on request
// and on destruction, and its mount detached.
class DomainProcess {
  public:
    DomainProcess(const std::filesystem::path& base, const std::string& displayName) : base_(base) {
        std::vector<std::string> arguments{
            kProgram.string(), "domain",         "--identifier", kAccountId,
            "--display-name",  displayName,      "--state",      (base / "state").string(),
            "--mount",         point().string(), "--container",  (base / "container").string()};
        std::vector<char*> argv;
        for (auto& argument : arguments) {
            argv.push_back(argument.data());
        }
        argv.push_back(nullptr);
        // No session bus: the secret comes from its fallback file, not from this user's keychain.
        std::vector<std::string> variables{"DBUS_SESSION_BUS_ADDRESS=unix:path=" +
                                           (base / "no-bus").string()};
        for (char** variable = environ; *variable; ++variable) {
            if (std::string_view(*variable).rfind("DBUS_SESSION_BUS_ADDRESS=", 0) != 0) {
                variables.emplace_back(*variable);
            }
        }
        std::vector<char*> envp;
        for (auto& variable : variables) {
            envp.push_back(variable.data());
        }
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, (base / "child.log").c_str(),
                                         O_WRONLY | O_CREAT | O_APPEND, 0600);
        if (::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) {
            pid_ = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        ready_ = pid_ > 0 && within(std::chrono::seconds(20), [&] { return isMounted(point()); });
    }

    ~DomainProcess() {
        kill();
        if (isMounted(point())) {
            detachMount(point());
        }
    }

    void kill() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }

    bool ready() const { return ready_; }
    std::filesystem::path point() const { return base_ / "mount"; }
    std::string log() const { return readFile(base_ / "child.log"); }

  private:
    std::filesystem::path base_;
    pid_t pid_ = -1;
    bool ready_ = false;
};

class FuseBucketTest : public ::testing::TestWithParam<Peer> {
  protected:
    void SetUp() override {
        if (::access("/dev/fuse", R_OK | W_OK) != 0) {
            GTEST_SKIP() << "no /dev/fuse on this machine";
        }
        // s3rver keeps its buckets between tests: a bucket of its own for each.
        static int serial = 0;
        bucket = "mounted-" + std::to_string(::getpid()) + "-" + std::to_string(++serial);
        GetParam().createBucket(bucket);
        account.id = *platform::Uuid::parse(kAccountId);
        account.displayName = "Shared";
        account.endpoint = GetParam().endpoint();
        account.region = "us-east-1";
        account.bucket = bucket;
        account.accessKeyID = GetParam().accessKey;
        account.usePathStyle = true;
        client = std::make_unique<S3HTTPClient>(account, GetParam().secret);
    }

    // Every key of the bucket, as the S3 client lists them.
    std::set<std::string> keys() {
        std::set<std::string> found;
        std::optional<std::string> token;
        for (int page = 0; page < 100; ++page) {
            const S3ListResult result = client->listObjects("", std::nullopt, token, 1000);
            for (const auto& object : result.objects) {
                found.insert(object.key);
            }
            if (!result.isTruncated || !result.nextContinuationToken) {
                break;
            }
            token = result.nextContinuationToken;
        }
        return found;
    }

    std::optional<std::string> bytesOf(const std::string& key) {
        const auto to = temp.path() / "fetched";
        try {
            client->getObject(key, to, nullptr);
        } catch (const std::exception&) {
            return std::nullopt;
        }
        return readFile(to);
    }

    // The bytes of the first conflicted copy of `stem` (a key without its extension, such as
    // "dir/doc") in the bucket; none while there is none.
    std::optional<std::string> conflictedCopyOf(const std::string& stem) {
        try {
            for (const auto& key : keys()) {
                if (key.starts_with(stem + " (conflicted copy ")) {
                    return bytesOf(key);
                }
            }
        } catch (const std::exception&) {
            // s3rver may fail a listing taken while it stores an object; asked again
        }
        return std::nullopt;
    }

    // Runs `command` in `folder` for at most 30 seconds; true when it exits 0.
    bool shell(const std::filesystem::path& folder, const std::string& command) {
        const auto script = temp.path() / "step.sh";
        std::ofstream(script, std::ios::trunc)
            << "cd '" << folder.string() << "' && " << command << "\n";
        const std::string line = "timeout 30 sh '" + script.string() + "'";
        return std::system(line.c_str()) == 0;
    }

    // The container a DomainProcess in `base` reads: the account, and its secret in the
    // fallback file.
    void prepareDomainProcess(const std::filesystem::path& base) {
        std::filesystem::create_directories(base / "container");
        AccountStore::save(base / "container", {account});
        const auto secretFile = KeychainStore::fallbackFileURL(base / "container", account.id);
        std::filesystem::create_directories(secretFile.parent_path());
        std::ofstream(secretFile) << GetParam().secret;
        std::filesystem::permissions(
            secretFile, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    }

    testing::TempDir temp;
    std::string bucket;
    AccountConfig account;
    std::unique_ptr<S3HTTPClient> client;
};

// Two writers of one bucket and one name: whatever each mount did before it saw the other's
// file, no save replaces another, and both mounts end showing the same files.
class TwoMountsTest : public FuseBucketTest {
  protected:
    void SetUp() override {
        FuseBucketTest::SetUp();
        if (IsSkipped()) {
            return;
        }
        first =
            std::make_unique<Mount>(temp.path() / "first", account, GetParam().secret, &scheduler);
        second =
            std::make_unique<Mount>(temp.path() / "second", account, GetParam().secret, &scheduler);
        ASSERT_TRUE(first->ready() && second->ready()) << "no mount";
        // Both list the root once, so that the poller has a folder to look at.
        ASSERT_TRUE(std::filesystem::is_empty(first->point()));
        ASSERT_TRUE(std::filesystem::is_empty(second->point()));
    }
    void TearDown() override {
        second.reset();
        first.reset();
    }

    // Polls both mounts (their timers run on the manual scheduler) until `condition` holds.
    bool pollUntil(const std::function<bool()>& condition) {
        return within(std::chrono::seconds(20), [&] {
            scheduler.advance(std::chrono::seconds(31));
            return condition();
        });
    }

    testing::ManualClock clock;
    testing::ManualScheduler scheduler{clock};
    std::unique_ptr<Mount> first;
    std::unique_ptr<Mount> second;
};

// Cases that need what only moto does: a server-side copy of an object uploaded in parts gets a
// new ETag there, as on S3.
class FuseMotoTest : public FuseBucketTest {
  protected:
    // Uploads under way in the domain process prepared at `base`: each has its snapshot in the
    // staging folder (copies made for writers are not uploads).
    static std::size_t uploadsRunningIn(const std::filesystem::path& base) {
        std::size_t count = 0;
        std::error_code ignored;
        for (const auto& entry :
             std::filesystem::directory_iterator(base / "state" / "replica" / "staging", ignored)) {
            count += entry.path().filename().string().starts_with("unshared-") ? 0 : 1;
        }
        return count;
    }
};

// Holds every request to the shared moto server unanswered while it lives: its process group is
// stopped, and continued by resume() or, on any exit, the destructor.
class PausedMoto {
  public:
    PausedMoto() : group_(testing::MotoServer::shared().pid()) {
        paused_ = group_ > 0 && ::kill(-group_, SIGSTOP) == 0;
    }
    ~PausedMoto() { resume(); }
    PausedMoto(const PausedMoto&) = delete;
    PausedMoto& operator=(const PausedMoto&) = delete;

    bool paused() const { return paused_; }
    void resume() {
        if (paused_) {
            ::kill(-group_, SIGCONT);
            paused_ = false;
        }
    }

  private:
    pid_t group_;
    bool paused_ = false;
};

// Connections to the server at `endpoint` ("http://127.0.0.1:PORT") holding a request it has
// not read, as every request does while the server is paused.
inline std::size_t requestsHeldAt(const std::string& endpoint) {
    const auto colon = endpoint.rfind(':');
    char wanted[8];
    std::snprintf(wanted, sizeof wanted, ":%04X", std::stoi(endpoint.substr(colon + 1)));
    std::size_t held = 0;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);  // the heading
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues;
            fields >> slot >> local >> remote >> state >> queues;
            const auto rx = queues.substr(queues.find(':') + 1);
            if (local.ends_with(wanted) && std::stoul(rx, nullptr, 16) > 0) {
                ++held;
            }
        }
    }
    return held;
}

inline bool requestHeldAt(const std::string& endpoint) {
    return requestsHeldAt(endpoint) > 0;
}

}  // namespace
}  // namespace corvane::host
