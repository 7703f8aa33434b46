/*
 * Exercises DaemonService through its handle entry point, with a real DomainRegistry kept under a
 * temporary folder and a ChildSupervisor built from a fake launcher, a manual clock, an advancing
 * sleeper and a recording unmounter. Each test sends named requests such as add, disconnect,
 * reconnect, remove, domains, materialisedItems and evict. It then checks what the launcher
 * recorded, what is left in the replica and mount folders on disk, and which error codes come
 * back. Members are built in declaration order, so the fixture lists each member before any that
 * is built from it.
 */
#include "FileProviderHost/Daemon.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "FileProviderHost/ChildControl.hpp"
#include "FileProviderHost/HostPaths.hpp"
#include "HostTestSupport.hpp"
#include "support/TempDir.hpp"

namespace corvane::testing {
namespace {

using host::DaemonService;
using host::DomainRegistry;
using nlohmann::json;
namespace HostErrorCode = host::HostErrorCode;
namespace code = fp::FileProviderErrorCode;

// Stands in for a child's control side: it reports one fixed materialised item and refuses
// eviction only for the identifier "dirty", so both an answer and an error can be seen travelling
// back through the daemon.
class EmptyChild : public host::ChildControlHandler {
  public:
    json materialisedItems() override {
        return host::materialisedItemsToJson({{"file", platform::Date(42), "/m/file", 7}});
    }
    void evict(const std::string& identifier) override {
        if (identifier == "dirty") {
            throw fp::FileProviderError(code::unsyncedEdits);
        }
    }
};

class DaemonServiceTest : public ::testing::Test {
  protected:
    // Mount folders go under mnt and the registry's state under state, so each domain's replica
    // folder lies beneath state; the container path is handed to the service unchanged.
    DaemonServiceTest()
        : registry_(temp_.path() / "state"),
          sleeper_(clock_),
          supervisor_(launcher_, clock_, sleeper_, unmounter_.function()),
          service_(registry_, supervisor_, temp_.path() / "mnt", temp_.path() / "container") {}

    // Sends one request by op name; failures surface as thrown errors that fileProviderCodeOf and
    // hostCodeOf turn into codes.
    json call(const std::string& op, json request = json::object()) {
        return service_.handle(op, request);
    }
    std::filesystem::path replica(const std::string& identifier) {
        return registry_.replicaFolder(identifier);
    }

    // Declared first so its folder exists before registry_ and service_ are built from paths
    // inside it.
    TempDir temp_;
    DomainRegistry registry_;
    ManualClock clock_;
    AdvancingSleeper sleeper_;
    FakeLauncher launcher_;
    RecordingUnmounter unmounter_;
    // Declared after launcher_, clock_, sleeper_ and unmounter_, which it is built from, and
    // before service_, which is built from it.
    host::ChildSupervisor supervisor_;
    DaemonService service_;
};

TEST_F(DaemonServiceTest, AddingStartsAChildWithItsMountAndPrivateReplica) {
    call("add", {{"identifier", "AAAA"}, {"displayName", "Work"}});
    ASSERT_EQ(launcher_.launchCount(), 1u);
    // The mount folder is "Corvane-" followed by the display name, so "Work" gives
    // mnt/Corvane-Work, while the replica folder is keyed by the identifier.
    const host::ChildPlan expected{"AAAA", "Work", replica("AAAA"),
                                   temp_.path() / "mnt" / "Corvane-Work",
                                   temp_.path() / "container"};
    EXPECT_EQ(launcher_.launches[0], expected);
    // The replica folder must be owner-only, mode 0700.
    EXPECT_EQ(modeOf(replica("AAAA")), 0700u);
    // A freshly added domain is listed as connected with an empty disconnect reason.
    EXPECT_EQ(call("domains"), json::parse(R"([{"identifier":"AAAA","displayName":"Work",
        "connected":true,"disconnectReason":""}])"));
}

TEST_F(DaemonServiceTest, AddingAgainRestartsOnlyForANewName) {
    call("add", {{"identifier", "AAAA"}, {"displayName", "Work"}});
    // Adding the same identifier with the same name changes nothing, so the launch count stays at
    // one.
    call("add", {{"identifier", "AAAA"}, {"displayName", "Work"}});
    EXPECT_EQ(launcher_.launchCount(), 1u);
    // A new name moves the mount point, so the first child is terminated and a second one is
    // launched at mnt/Corvane-Office.
    call("add", {{"identifier", "AAAA"}, {"displayName", "Office"}});
    ASSERT_EQ(launcher_.launchCount(), 2u);
    EXPECT_TRUE(launcher_.children[0]->terminated);
    EXPECT_EQ(launcher_.launches[1].mountPoint, temp_.path() / "mnt" / "Corvane-Office");
}

// Issue: renaming an account left an empty folder of its old name in the mount root.
TEST_F(DaemonServiceTest, RenamingRemovesTheOldMountFolderOnlyWhenEmpty) {
    // Each case uses its own identifier, and the display name equals the identifier, so the cases
    // share one fixture without touching each other's folders.
    const struct {
        const char* name;
        const char* identifier;
        bool connected;
        bool holdsAFile;
    } cases[] = {
        {"connected, empty", "AAAA", true, false},
        {"disconnected, empty", "BBBB", false, false},
        {"connected, holding a file", "CCCC", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string identifier = c.identifier;
        // The folder named from the first display name, e.g. mnt/Corvane-AAAA for the first case.
        const std::filesystem::path old = temp_.path() / "mnt" / ("Corvane-" + identifier);
        call("add", {{"identifier", identifier}, {"displayName", identifier}});
        if (!c.connected) {
            call("disconnect", {{"identifier", identifier}, {"reason", "paused"}});
        }
        // Made here so the folder surely exists before the rename, whatever else may have made it.
        std::filesystem::create_directories(old);
        if (c.holdsAFile) {
            std::ofstream(old / "mine.txt") << "kept";
        }
        // The rename must delete the old folder when it is empty, even for a disconnected domain,
        // and must keep it and its file when it is not.
        call("add", {{"identifier", identifier}, {"displayName", identifier + " renamed"}});
        EXPECT_EQ(std::filesystem::exists(old), c.holdsAFile);
        if (c.holdsAFile) {
            EXPECT_TRUE(std::filesystem::exists(old / "mine.txt"));
        }
    }
}

TEST_F(DaemonServiceTest, DisconnectKeepsTheReplicaAndReconnectBuildsANewChild) {
    call("add", {{"identifier", "AAAA"}, {"displayName", "Work"}});
    std::ofstream(replica("AAAA") / "replica.sqlite") << "rows";
    // Disconnect ends the child with a terminate and clears the supervisor's wish to run it, but
    // leaves the replica's data alone.
    call("disconnect", {{"identifier", "AAAA"}, {"reason", "Updating account settings"}});
    EXPECT_TRUE(launcher_.children[0]->terminated);
    EXPECT_FALSE(supervisor_.wanted("AAAA"));
    EXPECT_TRUE(std::filesystem::exists(replica("AAAA") / "replica.sqlite"));
    EXPECT_EQ(call("domains")[0]["disconnectReason"], "Updating account settings");
    // A disconnected domain has no child to ask.
    EXPECT_EQ(fileProviderCodeOf([&] {
                  call("materialisedItems", {{"identifier", "AAAA"}});
              }),
              code::providerNotFound);

    // Reconnect launches a second child that uses the same replica folder and data.
    call("reconnect", {{"identifier", "AAAA"}});
    EXPECT_EQ(launcher_.launchCount(), 2u);
    EXPECT_TRUE(supervisor_.running("AAAA"));
    EXPECT_TRUE(std::filesystem::exists(replica("AAAA") / "replica.sqlite"));
    // Reconnecting a connected domain still builds a new child: that is how a changed account
    // reaches the extension.
    call("reconnect", {{"identifier", "AAAA"}});
    EXPECT_EQ(launcher_.launchCount(), 3u);
    // children[1] is the child started by the first reconnect, now replaced by the third launch.
    EXPECT_TRUE(launcher_.children[1]->terminated);
}

TEST_F(DaemonServiceTest, RemoveStopsUnmountsAndDeletesTheReplicaOnly) {
    call("add", {{"identifier", "AAAA"}, {"displayName", "Work"}});
    call("add", {{"identifier", "BBBB"}, {"displayName", "Photos"}});
    std::ofstream(replica("AAAA") / "replica.sqlite") << "rows";
    std::filesystem::create_directories(temp_.path() / "mnt" / "Corvane-Work");
    call("remove", {{"identifier", "AAAA"}});
    // Killed, not asked: its waiting uploads must not go on in a grace period.
    EXPECT_TRUE(launcher_.children[0]->killed);
    EXPECT_FALSE(launcher_.children[0]->terminated);
    // Only the removed domain's mount point is detached, exactly once.
    EXPECT_EQ(unmounter_.detached(),
              std::vector<std::filesystem::path>{temp_.path() / "mnt" / "Corvane-Work"});
    EXPECT_FALSE(std::filesystem::exists(replica("AAAA")));
    // The empty mount folder is deleted along with the replica.
    EXPECT_FALSE(std::filesystem::exists(temp_.path() / "mnt" / "Corvane-Work"));
    EXPECT_TRUE(std::filesystem::exists(replica("BBBB")));
    EXPECT_EQ(call("domains").size(), 1u);
    // A second registry read from the same state folder proves the removal reached disk.
    EXPECT_FALSE(DomainRegistry(temp_.path() / "state").find("AAAA"));
}

TEST_F(DaemonServiceTest, RemoveLeavesAMountFolderThatHoldsFiles) {
    call("add", {{"identifier", "AAAA"}, {"displayName", "Work"}});
    const auto folder = temp_.path() / "mnt" / "Corvane-Work";
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "mine.txt") << "the user's";
    // Remove still succeeds; only the folder holding a file is kept.
    call("remove", {{"identifier", "AAAA"}});
    EXPECT_TRUE(std::filesystem::exists(folder / "mine.txt"));
}

TEST_F(DaemonServiceTest, UnknownDomainsAndBadRequests) {
    // Each case expects a code from one helper and 0 from the other, so an error of the wrong kind
    // fails the case.
    struct Case {
        std::string name;
        std::string op;
        json request;
        int fileProviderCode;
        int hostCode;
    };
    const std::vector<Case> cases = {
        {"remove unknown", "remove", {{"identifier", "NOPE"}}, code::providerNotFound, 0},
        {"disconnect unknown",
         "disconnect",
         {{"identifier", "NOPE"}, {"reason", "r"}},
         code::providerNotFound,
         0},
        {"reconnect unknown", "reconnect", {{"identifier", "NOPE"}}, code::providerNotFound, 0},
        {"items of unknown",
         "materialisedItems",
         {{"identifier", "NOPE"}},
         code::providerNotFound,
         0},
        {"evict in unknown",
         "evict",
         {{"identifier", "NOPE"}, {"item", "x"}},
         code::providerNotFound,
         0},
        {"add without a name", "add", {{"identifier", "AAAA"}}, 0, HostErrorCode::malformedRequest},
        {"add with a number",
         "add",
         {{"identifier", 5}, {"displayName", "x"}},
         0,
         HostErrorCode::malformedRequest},
        {"add climbing out",
         "add",
         {{"identifier", ".."}, {"displayName", "x"}},
         0,
         HostErrorCode::invalidArgument},
        {"disconnect without a reason",
         "disconnect",
         {{"identifier", "AAAA"}},
         0,
         HostErrorCode::malformedRequest},
        {"evict without an item",
         "evict",
         {{"identifier", "AAAA"}},
         0,
         HostErrorCode::malformedRequest},
        {"unknown op", "format", json::object(), 0, HostErrorCode::unknownRequest},
    };
    // Each request is sent twice, once per helper, and none may launch a child or register a
    // domain.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(fileProviderCodeOf([&] { call(c.op, c.request); }), c.fileProviderCode);
        EXPECT_EQ(hostCodeOf([&] { call(c.op, c.request); }), c.hostCode);
    }
    EXPECT_EQ(launcher_.launchCount(), 0u);
    EXPECT_TRUE(call("domains").empty());
}

TEST_F(DaemonServiceTest, ItemsAndEvictionAreAnsweredByTheDomainsChild) {
    call("add", {{"identifier", "AAAA"}, {"displayName", "Work"}});
    EmptyChild child;
    // Serves the control channel for the replica folder of AAAA; the handle is kept to the end of
    // the test while the daemon's requests are made.
    const auto server = host::serveChildControl(replica("AAAA"), child);
    // The item made with Date(42) comes back with lastUsedDate 42.
    EXPECT_EQ(
        call("materialisedItems", {{"identifier", "AAAA"}}),
        json::parse(R"([{"identifier":"file","lastUsedDate":42,"path":"/m/file","size":7}])"));
    call("evict", {{"identifier", "AAAA"}, {"item", "clean"}});
    // The child's unsyncedEdits error reaches the caller with its code intact.
    EXPECT_EQ(fileProviderCodeOf([&] {
                  call("evict", {{"identifier", "AAAA"}, {"item", "dirty"}});
              }),
              code::unsyncedEdits);
}

TEST_F(DaemonServiceTest, RestoringStartsOnlyConnectedDomains) {
    // Domains go straight into the registry, bypassing the service, so any child can only come
    // from restoreDomains.
    registry_.add({"AAAA", "Work"});
    registry_.add({"BBBB", "Photos"});
    registry_.disconnect("BBBB", "paused");
    service_.restoreDomains();
    ASSERT_EQ(launcher_.launchCount(), 1u);
    EXPECT_EQ(launcher_.launches[0].identifier, "AAAA");
}

}  // namespace
}  // namespace corvane::testing
