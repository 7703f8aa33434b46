// The domain manager over the host's real request handling, reached through the manager client
// on a control socket: what it registers, removes and restarts is what the daemon then holds.
#include <gtest/gtest.h>

#include <memory>

#include "Corvane/Core/DomainManager.hpp"
#include "FileProviderHost/ControlSocket.hpp"
#include "FileProviderHost/Daemon.hpp"
#include "FileProviderHost/HostTestSupport.hpp"
#include "SharedModels/AccountStore.hpp"
#include "support/Eventually.hpp"
#include "support/InMemorySecretBackend.hpp"
#include "support/ManualMainQueue.hpp"
#include "support/TempDir.hpp"

namespace corvane::app {
namespace {

using testing::ManualClock;

// The daemon's request handling in this process, over fake domain processes.
class InProcessDaemon {
  public:
    // Members are built in their declaration order, not this list's: launcher_, clock_ and the
    // unmounter exist before supervisor_ takes them, sleeper_ gets the already built clock_, and
    // service_ comes after the registry and supervisor it is given.
    explicit InProcessDaemon(const std::filesystem::path& root)
        : root_(root),
          registry_(root / "state"),
          sleeper_(clock_),
          supervisor_(launcher_, clock_, sleeper_, unmounter_.function()),
          service_(registry_, supervisor_, root / "mnt", root / "container") {
        host::ControlServerOptions options;
        options.socketPath = socketPath();
        // Built in the body, after service_ is complete; each request's operation and body go
        // straight to DaemonService::handle, and the stop token is not used.
        server_ = std::make_unique<host::ControlServer>(
            options, [this](const std::string& op, const nlohmann::json& request, std::stop_token) {
                return service_.handle(op, request);
            });
    }
    // The server and the fixture's client options both derive the socket from root_, so they meet
    // on one path.
    std::filesystem::path socketPath() const { return root_ / "run" / "fileproviderd.sock"; }

  private:
    std::filesystem::path root_;
    testing::FakeLauncher launcher_;
    host::DomainRegistry registry_;
    ManualClock clock_;
    testing::AdvancingSleeper sleeper_;
    testing::RecordingUnmounter unmounter_;
    host::ChildSupervisor supervisor_;
    host::DaemonService service_;
    std::unique_ptr<host::ControlServer> server_;
};

class DomainManagerHostIntegrationTest : public ::testing::Test {
  protected:
    // The same declaration-order rule holds here: dir exists before daemon builds under it, and
    // daemon before client, whose options read daemon.socketPath().
    DomainManagerHostIntegrationTest()
        : daemon(dir.path() / "host"),
          sleeper(clientClock),
          client(clientOptions(), clientClock, sleeper),
          service(client) {
        std::filesystem::create_directories(dir.path() / "container");
        // Handed the container before any account is saved or the manager is created.
        AccountStore::corvaneFolderURL(container());
    }
    std::filesystem::path container() const { return dir.path() / "container"; }
    host::ManagerClientOptions clientOptions() {
        host::ManagerClientOptions options;
        options.socketPath = daemon.socketPath();
        options.replyTimeout = std::chrono::seconds(5);
        return options;
    }
    // Polls until done accepts the daemon's list: each try first runs the manager's queued
    // completions so its follow-up requests reach the daemon, then lists again. The last list is
    // returned whatever eventually's outcome, so the caller's EXPECT shows what was there.
    std::vector<host::DomainStatus> domainsWhen(
        const std::function<bool(const std::vector<host::DomainStatus>&)>& done) {
        std::vector<host::DomainStatus> domains;
        testing::eventually([&] {
            queue.runPending();
            domains = client.domains();
            return done(domains);
        });
        return domains;
    }

    testing::TempDir dir;
    InProcessDaemon daemon;
    ManualClock clientClock;
    testing::AdvancingSleeper sleeper;
    host::ManagerClient client;
    // A second clock, apart from the client's, that drives only the main queue.
    ManualClock clock;
    testing::ManualMainQueue queue{clock};
    testing::InMemorySecretBackend secrets;
    // Last: it waits for calls still with the daemon, whose answers go to the queue.
    ManagerClientDomainService service;
};

TEST_F(DomainManagerHostIntegrationTest, RegistersEveryAccountAndRemovesStaleDomains) {
    AccountConfig work;
    work.id = platform::Uuid::random();
    work.displayName = "Work";
    AccountConfig photos = work;
    photos.id = platform::Uuid::random();
    photos.displayName = "Photos";
    AccountStore::save(container(), {work, photos});
    std::string lower = work.id.string();
    for (auto& c : lower) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    // The work id in lower case is not work's domain: identifiers are compared exactly, so this
    // one ends up removed and work is added under its own spelling.
    client.add({lower, "Old work"});
    // An identifier of no saved account, expected to be removed.
    client.add({"0F0F0F0F-0000-4000-8000-000000000000", "Gone"});

    auto manager = DomainManager::create({queue, service, secrets, container()});
    manager->applyDomains();
    const std::vector<host::DomainStatus> wanted = {{{work.id.string(), "Work"}, true, ""},
                                                    {{photos.id.string(), "Photos"}, true, ""}};
    // Both sides are sorted so the comparison ignores the order in which the daemon lists domains.
    auto sorted = [](std::vector<host::DomainStatus> domains) {
        std::sort(domains.begin(), domains.end(), [](const auto& a, const auto& b) {
            return a.domain.identifier < b.domain.identifier;
        });
        return domains;
    };
    EXPECT_EQ(sorted(domainsWhen([&](const auto& d) { return sorted(d) == sorted(wanted); })),
              sorted(wanted));
    EXPECT_EQ(manager->statusMessage(), std::nullopt);

    // Saving restarts the domain: it ends up connected again under its new name.
    work.displayName = "Work renamed";
    manager->saveAccount(work, std::nullopt);
    const auto renamed = domainsWhen([&](const auto& domains) {
        for (const auto& status : domains) {
            if (status.domain == fp::Domain{work.id.string(), "Work renamed"} && status.connected) {
                return true;
            }
        }
        return false;
    });
    // Photos is untouched, so the list still holds two domains.
    EXPECT_EQ(renamed.size(), 2u);

    // Deleting the last accounts removes every domain.
    manager->deleteAccount(work);
    manager->deleteAccount(photos);
    EXPECT_TRUE(domainsWhen([](const auto& domains) { return domains.empty(); }).empty());
    // The status message is set by work posted to the queue, so each try runs that work before
    // reading it.
    EXPECT_TRUE(testing::eventually([&] {
        queue.runPending();
        return manager->statusMessage() == "No accounts configured";
    }));
}

}  // namespace
}  // namespace corvane::app
