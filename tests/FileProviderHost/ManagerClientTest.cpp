/*
 * Drives ManagerClient against a daemon in this process: the real request handling behind a
 * ControlServer on a socket in a temporary folder, with fake domain processes. Time is a manual
 * clock moved by the sleepers, so start-up waits and time-outs cost no real time. The tests cover
 * when the client runs its starter, how long it keeps looking for an answer, when it fails at
 * once, and whether each operation and its errors reach the daemon.
 */
#include "FileProviderHost/ManagerClient.hpp"

#include <gtest/gtest.h>

#include <memory>

#include "FileProviderHost/ControlSocket.hpp"
#include "FileProviderHost/Daemon.hpp"
#include "HostTestSupport.hpp"
#include "support/TempDir.hpp"

namespace corvane::testing {
namespace {

using host::ManagerClient;
using host::ManagerClientOptions;
using nlohmann::json;
namespace HostErrorCode = host::HostErrorCode;
namespace code = fp::FileProviderErrorCode;

// A daemon in this process: the real request handling over fake domain processes, started
// when the client asks for it.
class InProcessDaemon {
  public:
    // Members are built in declaration order, and supervisor_ takes launcher_, clock_, sleeper_
    // and unmounter_. All four are declared before it, so moving a field could hand the supervisor
    // an object not yet built.
    explicit InProcessDaemon(const std::filesystem::path& root)
        : root_(root),
          registry_(root / "state"),
          sleeper_(clock_),
          supervisor_(launcher_, clock_, sleeper_, unmounter_.function()),
          service_(registry_, supervisor_, root / "mnt", root / "container") {}

    // Replacing server_ ends any earlier server. registry_ and service_ live on, so domains added
    // before a stop are still known after the next start.
    void start() {
        ++starts;
        host::ControlServerOptions options;
        options.socketPath = socketPath();
        server_ = std::make_unique<host::ControlServer>(
            options, [this](const std::string& op, const json& request, std::stop_token) {
                return service_.handle(op, request);
            });
    }
    void stop() { server_.reset(); }
    std::filesystem::path socketPath() const { return root_ / "run" / "fileproviderd.sock"; }

    int starts = 0;
    FakeLauncher launcher_;

  private:
    std::filesystem::path root_;
    host::DomainRegistry registry_;
    ManualClock clock_;
    AdvancingSleeper sleeper_;
    RecordingUnmounter unmounter_;
    host::ChildSupervisor supervisor_;
    host::DaemonService service_;
    // Declared last, so it is destroyed first: the server stops taking requests before the service
    // it calls is destroyed.
    std::unique_ptr<host::ControlServer> server_;
};

class ManagerClientTest : public ::testing::Test {
  protected:
    // temp_ is declared before daemon_, so its path exists when the daemon is built. The daemon
    // keeps its own clock, apart from the client's clock_.
    ManagerClientTest() : daemon_(temp_.path()), sleeper_(clock_) {}

    // startTimeout and retryInterval keep the defaults of ManagerClientOptions;
    // GivesUpOnADaemonThatNeverAnswers reads them from the returned options.
    ManagerClientOptions options(std::function<void()> starter) {
        ManagerClientOptions options;
        options.socketPath = daemon_.socketPath();
        options.startDaemon = std::move(starter);
        options.replyTimeout = std::chrono::seconds(5);
        return options;
    }

    TempDir temp_;
    InProcessDaemon daemon_;
    ManualClock clock_;
    AdvancingSleeper sleeper_;
};

// Only the first add finds nothing answering and calls the starter; the second reaches the running
// daemon.
TEST_F(ManagerClientTest, StartsTheDaemonWhenNothingAnswersAndOnlyThen) {
    ManagerClient client(options([&] { daemon_.start(); }), clock_, sleeper_);
    client.add({"AAAA", "Work"});
    EXPECT_EQ(daemon_.starts, 1);
    client.add({"BBBB", "Photos"});
    EXPECT_EQ(client.domains().size(), 2u);
    EXPECT_EQ(daemon_.starts, 1);
    // A daemon that went away is started again by the next call.
    daemon_.stop();
    // The restarted daemon still holds both domains, because stop() keeps its registry.
    EXPECT_EQ(client.domains().size(), 2u);
    EXPECT_EQ(daemon_.starts, 2);
}

TEST_F(ManagerClientTest, WaitsForADaemonThatTakesAWhileToAnswer) {
    int attempts = 0;
    // The daemon answers only on the client's fourth look, as a real one reading its registry.
    struct StartOnThirdSleep : platform::Sleeper {
        // Moves the clock as well, so the client's start time-out keeps running while the daemon
        // is absent.
        StartOnThirdSleep(ManualClock& clock, InProcessDaemon& daemon, int& attempts)
            : clock(clock), daemon(daemon), attempts(attempts) {}
        void sleep(std::chrono::nanoseconds duration, std::stop_token) override {
            clock.advance(duration);
            if (++attempts == 3) {
                daemon.start();
            }
        }
        ManualClock& clock;
        InProcessDaemon& daemon;
        int& attempts;
    } sleeper(clock_, daemon_, attempts);
    // The starter does nothing, so the only daemon is the one the sleeper starts.
    ManagerClient waiting(options([] {}), clock_, sleeper);
    EXPECT_TRUE(waiting.domains().empty());
    // Three sleeps show that the client stopped sleeping as soon as the daemon answered.
    EXPECT_EQ(attempts, 3);
}

TEST_F(ManagerClientTest, GivesUpOnADaemonThatNeverAnswers) {
    int starts = 0;
    auto opts = options([&] { ++starts; });
    ManagerClient client(opts, clock_, sleeper_);
    const auto before = clock_.monotonicNow();
    try {
        client.domains();
        ADD_FAILURE() << "no daemon answered";
    } catch (const host::HostError& error) {
        EXPECT_EQ(error.code(), HostErrorCode::notAnswering);
        EXPECT_NE(std::string(error.what()).find("was started but does not answer"),
                  std::string::npos);
    }
    EXPECT_EQ(starts, 1);
    // Only the sleeper moves clock_, so reaching startTimeout shows the client waited out the
    // whole time-out and did not give up early.
    EXPECT_GE(clock_.monotonicNow() - before, opts.startTimeout);
    // One look per retry interval, no more.
    EXPECT_LE(sleeper_.sleeps, opts.startTimeout / opts.retryInterval + 1);
}

TEST_F(ManagerClientTest, WithoutAStarterNothingAnsweringFailsAtOnce) {
    ManagerClient client(options(nullptr), clock_, sleeper_);
    // With no starter the client has nothing to wait for, which the zero sleeps confirm.
    EXPECT_EQ(hostCodeOf([&] { client.domains(); }), HostErrorCode::notAnswering);
    EXPECT_EQ(sleeper_.sleeps, 0);
}

TEST_F(ManagerClientTest, EveryCallReachesTheDaemon) {
    // The daemon is already answering, so the missing starter is never needed.
    daemon_.start();
    ManagerClient client(options(nullptr), clock_, sleeper_);
    client.add({"AAAA", "Work"});
    client.add({"BBBB", "Photos"});
    client.disconnect("BBBB", "Updating account settings");
    const std::vector<host::DomainStatus> expected = {
        {{"AAAA", "Work"}, true, ""},
        {{"BBBB", "Photos"}, false, "Updating account settings"},
    };
    EXPECT_EQ(client.domains(), expected);
    client.reconnect("BBBB");
    client.remove("AAAA");
    EXPECT_EQ(client.domains(), (std::vector<host::DomainStatus>{{{"BBBB", "Photos"}, true, ""}}));
    // Errors the daemon's handling raises reach the caller as FileProviderError with their code.
    EXPECT_EQ(fileProviderCodeOf([&] { client.remove("AAAA"); }), code::providerNotFound);
    EXPECT_EQ(fileProviderCodeOf([&] { client.disconnect("AAAA", "why"); }),
              code::providerNotFound);
    // The domain's child does not serve its control socket here (a fake process).
    EXPECT_EQ(hostCodeOf([&] { client.materialisedItems("BBBB"); }), HostErrorCode::notAnswering);
    // AAAA, BBBB, and BBBB again on reconnection.
    EXPECT_EQ(daemon_.launcher_.launchCount(), 3u);
}

}  // namespace
}  // namespace corvane::testing
