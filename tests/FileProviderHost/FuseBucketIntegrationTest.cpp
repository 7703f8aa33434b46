// Real FUSE mounts of the real extension over real S3 peers (moto, and s3rver, which checks
// signatures): ordinary shell tools in the mounted folder, with the bucket read back through the
// S3 client after each step, and two mounts of one bucket seeing each other's changes through
// the change poller. Each mount is undone in teardown, also when a step fails.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <chrono>
#include <cstdlib>

#include <fstream>
#include <functional>
#include <set>
#include <thread>

#include "FileProviderHost/DomainChild.hpp"
#include "FileProviderHost/FuseFileSystem.hpp"
#include "Platform/Uuid.hpp"
#include "S3Client/S3HTTPClient.hpp"
#include "SharedModels/AccountStore.hpp"
#include "SharedModels/KeychainStore.hpp"
#include "support/InMemorySecretBackend.hpp"
#include "support/ManualClock.hpp"
#include "support/ManualScheduler.hpp"
#include "support/MotoServer.hpp"
#include "support/ProcessProbe.hpp"
#include "support/S3rverServer.hpp"
#include "support/TempDir.hpp"

extern char** environ;

namespace corvane::host {
namespace {

using testing::isMounted;

const std::filesystem::path kProgram = CORVANE_FILEPROVIDERD_PROGRAM;

const char* const kAccountId = "0E984725-C51C-4BF4-9960-E1C80E27ABA0";

std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Uploads go through the network after the kernel's release, so the bound is wider than the
// in-process one; it only keeps a broken run from hanging.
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

struct Peer {
    friend void PrintTo(const Peer& peer, std::ostream* out) { *out << peer.name; }

    const char* name;
    std::function<std::string()> endpoint;
    std::string accessKey;
    std::string secret;
    std::function<void(const std::string&)> createBucket;
    std::function<void(const std::string&, const std::string&, const std::string&)> put;
};

Peer motoPeer() {
    return {"moto",
            [] { return testing::MotoServer::shared().endpoint(); },
            testing::MotoServer::accessKeyId(),
            testing::MotoServer::secretAccessKey(),
            [](const std::string& b) { testing::MotoServer::shared().createBucket(b); },
            [](const std::string& b, const std::string& k, const std::string& v) {
                testing::MotoServer::shared().putObject(b, k, v);
            }};
}

Peer s3rverPeer() {
    return {"s3rver",
            [] { return testing::S3rverServer::shared().endpoint(); },
            testing::S3rverServer::accessKeyId(),
            testing::S3rverServer::secretAccessKey(),
            [](const std::string& b) { testing::S3rverServer::shared().createBucket(b); },
            [](const std::string& b, const std::string& k, const std::string& v) {
                testing::S3rverServer::shared().putObject(b, k, v);
            }};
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

    // Runs `command` in `folder` for at most 30 seconds; true when it exits 0.
    bool shell(const std::filesystem::path& folder, const std::string& command) {
        const auto script = temp.path() / "step.sh";
        std::ofstream(script, std::ios::trunc)
            << "cd '" << folder.string() << "' && " << command << "\n";
        const std::string line = "timeout 30 sh '" + script.string() + "'";
        return std::system(line.c_str()) == 0;
    }

    testing::TempDir temp;
    std::string bucket;
    AccountConfig account;
    std::unique_ptr<S3HTTPClient> client;
};

TEST_P(FuseBucketTest, ShellOperationsReachTheBucket) {
    GetParam().put(bucket, "remote.txt", "from afar");
    Mount mount(temp.path() / "one", account, GetParam().secret, nullptr);
    ASSERT_TRUE(mount.ready()) << "no mount";
    const std::filesystem::path outside = temp.path() / "outside.txt";
    std::ofstream(outside) << "copied in";

    auto bytesAre = [&](const std::string& key, const std::string& bytes) {
        return [&, key, bytes] { return bytesOf(key) == bytes; };
    };
    auto has = [&](std::initializer_list<std::string> wanted) {
        std::set<std::string> set(wanted);
        return [&, set] {
            const auto all = keys();
            for (const auto& key : set) {
                if (!all.contains(key)) {
                    return false;
                }
            }
            return true;
        };
    };
    auto lacks = [&](std::initializer_list<std::string> unwanted) {
        std::set<std::string> set(unwanted);
        return [&, set] {
            for (const auto& key : keys()) {
                for (const auto& prefix : set) {
                    if (key.starts_with(prefix)) {
                        return false;
                    }
                }
            }
            return true;
        };
    };
    auto both = [](std::function<bool()> a, std::function<bool()> b) {
        return [a, b] { return a() && b(); };
    };
    const auto out = temp.path() / "out";
    const struct {
        const char* name;
        std::string command;
        std::function<bool()> reached;
    } steps[] = {
        {"cat of a remote file", "cat remote.txt > '" + out.string() + "'",
         [&] { return readFile(out) == "from afar"; }},
        {"cp in", "cp '" + outside.string() + "' copied.txt", bytesAre("copied.txt", "copied in")},
        {"cp out", "cp copied.txt '" + out.string() + "'",
         [&] { return readFile(out) == "copied in"; }},
        {"mkdir -p", "mkdir -p a/b/c", has({"a/", "a/b/", "a/b/c/"})},
        {"a new file in a new folder", "echo hello > a/b/c/note.txt",
         bytesAre("a/b/c/note.txt", "hello\n")},
        {"mv within a folder", "mv copied.txt renamed.txt",
         both(lacks({"copied.txt"}), bytesAre("renamed.txt", "copied in"))},
        {"mv across folders", "mv renamed.txt a/b/",
         both(lacks({"renamed.txt"}), bytesAre("a/b/renamed.txt", "copied in"))},
        {"safe save: write a temporary, rename it over",
         "printf 'new text' > a/.note.swp && mv -f a/.note.swp a/b/c/note.txt",
         both(bytesAre("a/b/c/note.txt", "new text"), lacks({"a/.note.swp"}))},
        {"touch -d", "touch -d '2020-01-02 03:04:05 UTC' remote.txt",
         [&] {
             try {
                 const auto mtime = client->headObject("remote.txt").mtime();
                 return mtime && static_cast<std::int64_t>(mtime->secondsSince1970()) == 1577934245;
             } catch (const std::exception&) {
                 return false;
             }
         }},
        {"mv of a folder", "mv a/b z",
         both(lacks({"a/b/"}),
              both(bytesAre("z/c/note.txt", "new text"), bytesAre("z/renamed.txt", "copied in")))},
        {"rm", "rm remote.txt", lacks({"remote.txt"})},
        {"rm -r", "rm -r a z", [&] { return keys().empty(); }},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        ASSERT_TRUE(shell(mount.point(), step.command)) << step.command;
        EXPECT_TRUE(within(std::chrono::seconds(20), step.reached)) << "bucket: " << [&] {
            std::string all;
            for (const auto& key : keys()) {
                all += key + " ";
            }
            return all;
        }();
    }
}

TEST_P(FuseBucketTest, TwoMountsOfOneBucketSeeEachOthersChanges) {
    // The poll timers of both mounts run on a manual scheduler: a pass happens when the test
    // moves its time, not after half a minute.
    testing::ManualClock clock;
    testing::ManualScheduler scheduler(clock);
    Mount first(temp.path() / "first", account, GetParam().secret, &scheduler);
    Mount second(temp.path() / "second", account, GetParam().secret, &scheduler);
    ASSERT_TRUE(first.ready() && second.ready()) << "no mount";
    // Both list the root once, so that the poller has a folder to look at.
    ASSERT_TRUE(std::filesystem::is_empty(first.point()));
    ASSERT_TRUE(std::filesystem::is_empty(second.point()));

    auto pollUntil = [&](const std::function<bool()>& condition) {
        return within(std::chrono::seconds(20), [&] {
            scheduler.advance(std::chrono::seconds(31));
            return condition();
        });
    };

    ASSERT_TRUE(shell(first.point(), "echo one > one.txt && mkdir -p docs"));
    ASSERT_TRUE(within(std::chrono::seconds(20), [&] { return bytesOf("one.txt") == "one\n"; }));
    EXPECT_TRUE(pollUntil([&] {
        return readFile(second.point() / "one.txt") == "one\n" &&
               std::filesystem::is_directory(second.point() / "docs");
    })) << "the second mount sees the first one's file and folder";

    ASSERT_TRUE(shell(second.point(), "printf two > one.txt && rm -r docs"));
    ASSERT_TRUE(within(std::chrono::seconds(20), [&] { return bytesOf("one.txt") == "two"; }));
    EXPECT_TRUE(pollUntil([&] {
        return readFile(first.point() / "one.txt") == "two" &&
               !std::filesystem::exists(first.point() / "docs");
    })) << "the first mount sees the second one's change and removal";
}

TEST_P(FuseBucketTest, AKilledDomainProcessLosesNothingAcknowledged) {
    const auto base = temp.path() / "crash";
    std::filesystem::create_directories(base / "container");
    AccountStore::save(base / "container", {account});
    const auto secretFile = KeychainStore::fallbackFileURL(base / "container", account.id);
    std::filesystem::create_directories(secretFile.parent_path());
    std::ofstream(secretFile) << GetParam().secret;
    std::filesystem::permissions(
        secretFile, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    std::string big(6 * 1024 * 1024, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) {
        big[i] = static_cast<char>((i * 7919) >> 5);
    }
    std::ofstream(temp.path() / "big.bin", std::ios::binary) << big;
    const auto within20 = [](const std::function<bool()>& condition) {
        return within(std::chrono::seconds(20), condition);
    };

    {
        SCOPED_TRACE("killed in the middle of an upload");
        auto child = std::make_unique<DomainProcess>(base, "Crash");
        ASSERT_TRUE(child->ready()) << child->log();
        ASSERT_TRUE(shell(child->point(), "cp '" + (temp.path() / "big.bin").string() +
                                              "' big.bin && mkdir -p d && echo one > d/one.txt"
                                              " && echo two > d/two.txt"));
        child->kill();
        child = std::make_unique<DomainProcess>(base, "Crash");
        ASSERT_TRUE(child->ready()) << "the stale mount was not cleaned up: " << child->log();
        EXPECT_TRUE(within20([&] {
            return bytesOf("big.bin") == big && bytesOf("d/one.txt") == "one\n" &&
                   bytesOf("d/two.txt") == "two\n";
        })) << child->log();
        EXPECT_EQ(readFile(child->point() / "big.bin"), big);
    }
    {
        SCOPED_TRACE("killed in the middle of a folder move");
        auto child = std::make_unique<DomainProcess>(base, "Crash");
        ASSERT_TRUE(child->ready()) << child->log();
        ASSERT_TRUE(shell(child->point(), "mv d e"));
        child->kill();
        child = std::make_unique<DomainProcess>(base, "Crash");
        ASSERT_TRUE(child->ready()) << child->log();
        EXPECT_TRUE(within20([&] {
            const auto all = keys();
            return bytesOf("e/one.txt") == "one\n" && bytesOf("e/two.txt") == "two\n" &&
                   !all.contains("d/one.txt") && !all.contains("d/two.txt") && !all.contains("d/");
        })) << child->log();
        // The moved folder's children come back with the recovered move, a moment after the
        // restart; the mount must show them then.
        EXPECT_TRUE(within20([&] { return readFile(child->point() / "e" / "two.txt") == "two\n"; }))
            << child->log();
        EXPECT_FALSE(std::filesystem::exists(child->point() / "d"));
    }
}

// Cases that need what only moto does: a server-side copy of an object uploaded in parts gets a
// new ETag there, as on S3.
class FuseMotoTest : public FuseBucketTest {};

// Regression: after `mv` of a folder, a file in it that went up in parts could not be read
// (EIO) until the domain process restarted: the copies' new ETags never reached the moved rows,
// and the fetch refused the object it found for the version the mount asked for.
TEST_P(FuseMotoTest, FilesUploadedInPartsReadAfterTheirFolderMoved) {
    Mount mount(temp.path() / "one", account, GetParam().secret, nullptr);
    ASSERT_TRUE(mount.ready()) << "no mount";
    auto pattern = [](std::size_t size, unsigned seed) {
        std::string bytes(size, '\0');
        for (std::size_t i = 0; i < size; ++i) {
            bytes[i] = static_cast<char>(((i + seed) * 7919) >> 7);
        }
        return bytes;
    };
    const std::string big = pattern(20 * 1024 * 1024, 1);
    const std::string small = pattern(4 * 1024 * 1024, 2);
    std::ofstream(temp.path() / "f20.bin", std::ios::binary) << big;
    std::ofstream(temp.path() / "f4.bin", std::ios::binary) << small;
    ASSERT_TRUE(shell(mount.point(), "mkdir fm1 && cp '" + (temp.path() / "f20.bin").string() +
                                         "' '" + (temp.path() / "f4.bin").string() + "' fm1/"));
    ASSERT_TRUE(within(std::chrono::seconds(60), [&] {
        return bytesOf("fm1/f20.bin") == big && bytesOf("fm1/f4.bin") == small;
    }));
    // Uploaded files leave the local cache a moment later; reading them again then downloads.
    const auto contents = temp.path() / "one" / "state" / "replica" / "contents";
    ASSERT_TRUE(within(std::chrono::seconds(30), [&] {
        return std::filesystem::is_empty(contents);
    })) << "the uploaded files were not evicted";

    ASSERT_TRUE(shell(mount.point(), "mv fm1 fm2"));
    EXPECT_EQ(readFile(mount.point() / "fm2" / "f20.bin"), big);
    EXPECT_EQ(readFile(mount.point() / "fm2" / "f4.bin"), small);
}

INSTANTIATE_TEST_SUITE_P(Peers, FuseMotoTest, ::testing::Values(motoPeer()),
                         [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(Peers, FuseBucketTest, ::testing::Values(motoPeer(), s3rverPeer()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace corvane::host
