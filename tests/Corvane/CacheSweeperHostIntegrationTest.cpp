// The cache sweeper over a running host: the built daemon, started by the manager client, mounts
// one account of a moto bucket; files read through the mount are the materialised items the
// sweeper measures and evicts. The sweeper's queue and clock are manual; the host is real, so
// each wait on it is bounded, and the daemon, its domain process and the mount go in teardown,
// also when a step fails.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include "Corvane/Core/CacheSweeper.hpp"
#include "FileProviderHost/FuseFileSystem.hpp"
#include "FileProviderHost/ManagerClient.hpp"
#include "SharedModels/AccountStore.hpp"
#include "SharedModels/CorvaneConstants.hpp"
#include "SharedModels/KeychainStore.hpp"
#include "support/CountingNotificationPoster.hpp"
#include "support/ManualClock.hpp"
#include "support/ManualMainQueue.hpp"
#include "support/MotoServer.hpp"
#include "support/ProcessProbe.hpp"
#include "support/TempDir.hpp"

namespace corvane::app {
namespace {

using testing::isMounted;
using testing::processesWithArgument;

const std::filesystem::path kProgram = CORVANE_FILEPROVIDERD_PROGRAM;
const char* const kAccountId = "5D0C6A4E-3B1F-4C2A-9E8D-7F6A5B4C3D2E";
constexpr std::int64_t MiB = 1024 * 1024;

// Only keeps a broken run from hanging: the host fetches over the network.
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

std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The daemon as the application runs it, in folders of the test's own. Its destruction ends it
// (SIGTERM, then SIGKILL for what is left) and detaches any mount left behind.
class RunningHost {
  public:
    // The account's secret is in its fallback file only: whatever keychain the machine has holds
    // no item for the test's account, so the domain process reads the file.
    explicit RunningHost(const std::filesystem::path& root) : root_(root) {}
    ~RunningHost() {
        for (const pid_t pid : processesWithArgument(socketPath().string())) {
            ::kill(pid, SIGTERM);
        }
        within(std::chrono::seconds(10),
               [&] { return processesWithArgument(socketPath().string()).empty(); });
        for (const auto& argument : {socketPath().string(), state().string()}) {
            for (const pid_t pid : processesWithArgument(argument)) {
                ::kill(pid, SIGKILL);
            }
        }
        std::error_code ignored;
        for (const auto& entry : std::filesystem::directory_iterator(mountRoot(), ignored)) {
            if (isMounted(entry.path())) {
                host::detachMount(entry.path());
            }
        }
    }

    std::filesystem::path socketPath() const { return root_ / "run" / "fpd.sock"; }
    std::filesystem::path state() const { return root_ / "state"; }
    std::filesystem::path mountRoot() const { return root_ / "mnt"; }
    std::filesystem::path container() const { return root_ / "container"; }
    std::string log() const { return readFile(root_ / "daemon.log"); }

    host::ManagerClientOptions clientOptions() const {
        host::ManagerClientOptions options;
        options.socketPath = socketPath();
        options.startDaemon = host::daemonStarter(
            kProgram,
            {"serve", "--socket", socketPath().string(), "--state", state().string(),
             "--mount-root", mountRoot().string(), "--container", container().string()},
            root_ / "daemon.log");
        return options;
    }

  private:
    std::filesystem::path root_;
};

class CacheSweeperHostIntegrationTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (::access("/dev/fuse", R_OK | W_OK) != 0) {
            GTEST_SKIP() << "no /dev/fuse on this machine";
        }
        bucket = "swept-" + std::to_string(::getpid());
        auto& moto = testing::MotoServer::shared();
        moto.createBucket(bucket);
        for (const auto& [key, size] : sizes) {
            moto.putObject(bucket, key, bytesFor(key, size));
        }
        account.id = *platform::Uuid::parse(kAccountId);
        account.displayName = "Sweep";
        account.endpoint = moto.endpoint();
        account.region = testing::MotoServer::region();
        account.bucket = bucket;
        account.accessKeyID = testing::MotoServer::accessKeyId();
        account.usePathStyle = true;
        std::filesystem::create_directories(host.container());
        AccountStore::corvaneFolderURL(host.container());
        AccountStore::save(host.container(), {account});
        const auto secretFile = KeychainStore::fallbackFileURL(host.container(), account.id);
        std::filesystem::create_directories(secretFile.parent_path());
        std::ofstream(secretFile) << testing::MotoServer::secretAccessKey();
        std::filesystem::permissions(
            secretFile, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    }

    static std::string bytesFor(const std::string& key, std::int64_t size) {
        std::string bytes(static_cast<std::size_t>(size), '\0');
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            bytes[i] = static_cast<char>(key[i % key.size()] + (i >> 12));
        }
        return bytes;
    }

    std::filesystem::path mountPoint() const { return host.mountRoot() / "Corvane-Sweep"; }

    // Reads `key` through the mount as a user would; true when it has the bucket's bytes.
    bool readsBack(const std::string& key) {
        const auto out = temp.path() / "out";
        const std::string line =
            "timeout 30 cat '" + (mountPoint() / key).string() + "' > '" + out.string() + "'";
        return std::system(line.c_str()) == 0 && readFile(out) == bytesFor(key, sizes.at(key));
    }

    void setCap(std::int64_t megabytes) {
        account.cacheCapMB = megabytes;
        AccountStore::save(host.container(), {account});
    }

    // The keys of the files the host holds locally now, as the sweeper's service lists them.
    std::set<std::string> materialisedKeys() {
        MetadataStore store(MetadataStore::databasePath(host.container(), account.id));
        std::set<std::string> keys;
        for (const auto& item : client.materialisedItems(kAccountId)) {
            if (const auto row = store.itemById(item.identifier); row && !row->isFolder) {
                keys.insert(row->s3Key);
            }
        }
        return keys;
    }

    std::optional<std::string> cacheBytes() {
        return MetadataStore(MetadataStore::databasePath(host.container(), account.id))
            .stat("cacheBytes");
    }

    // Lets the sweep run to its end on the manual queue; the host answers on its own threads.
    bool sweepEnds() {
        return within(std::chrono::seconds(30), [&] {
            queue.runPending();
            return !sweeper->isSweeping();
        });
    }

    const std::map<std::string, std::int64_t> sizes = {
        {"one.bin", 2 * MiB}, {"two.bin", MiB}, {"three.bin", 2 * MiB}, {"unread.bin", MiB}};
    testing::TempDir temp;
    RunningHost host{temp.path() / "host"};
    std::string bucket;
    AccountConfig account;
    host::ManagerClient client{host.clientOptions(), platform::Clock::system(),
                               platform::Sleeper::real()};
    testing::ManualClock clock;
    testing::ManualMainQueue queue{clock};
    testing::CountingNotificationPoster notifications;
    // After the host: it is gone before the daemon is stopped.
    ManagerClientDomainService service{client};
    std::shared_ptr<CacheSweeper> sweeper =
        CacheSweeper::create({host.container(), queue, service, notifications});
};

TEST_F(CacheSweeperHostIntegrationTest, KeepsWithinTheCapAndFreesSpaceOnTheRealHost) {
    client.add({kAccountId, "Sweep"});
    ASSERT_TRUE(within(std::chrono::seconds(20), [&] { return isMounted(mountPoint()); }))
        << host.log();
    // Read oldest first: one, then two, then three; unread.bin stays in the bucket only.
    for (const char* key : {"one.bin", "two.bin", "three.bin"}) {
        ASSERT_TRUE(readsBack(key)) << key << "\n" << host.log();
    }
    ASSERT_EQ(materialisedKeys(), (std::set<std::string>{"one.bin", "two.bin", "three.bin"}));

    {
        SCOPED_TRACE("a cap above the 5 MiB held: nothing goes");
        setCap(8);
        sweeper->sweepAll(false);
        ASSERT_TRUE(sweepEnds());
        EXPECT_EQ(materialisedKeys(), (std::set<std::string>{"one.bin", "two.bin", "three.bin"}));
        EXPECT_EQ(cacheBytes(), std::to_string(5 * MiB));
    }
    {
        SCOPED_TRACE("a cap of 2 MiB: the least recently used go until the rest fits");
        setCap(2);
        sweeper->sweepAll(false);
        ASSERT_TRUE(sweepEnds());
        EXPECT_EQ(materialisedKeys(), std::set<std::string>{"three.bin"});
        EXPECT_EQ(cacheBytes(), std::to_string(2 * MiB));
    }
    {
        SCOPED_TRACE("free up space now: every file goes, whatever the cap");
        setCap(8);
        sweeper->freeUpSpaceNow();
        ASSERT_TRUE(sweepEnds());
        EXPECT_EQ(materialisedKeys(), std::set<std::string>{});
        EXPECT_EQ(cacheBytes(), "0");
    }
    {
        SCOPED_TRACE("an evicted file is fetched anew when read");
        EXPECT_TRUE(readsBack("one.bin")) << host.log();
        EXPECT_EQ(materialisedKeys(), std::set<std::string>{"one.bin"});
    }
    EXPECT_EQ(notifications.count(CorvaneConstants::transfersChangedNotification), 3);
}

}  // namespace
}  // namespace corvane::app
