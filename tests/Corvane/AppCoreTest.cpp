#include "Corvane/Core/AppCore.hpp"

#include <gtest/gtest.h>

#include "support/CountingNotificationPoster.hpp"
#include "support/FaultServer.hpp"
#include "support/InMemorySecretBackend.hpp"
#include "support/ManualClock.hpp"
#include "support/ManualMainQueue.hpp"
#include "support/ManualNotificationSource.hpp"
#include "support/ScriptedDomainService.hpp"
#include "support/TempDir.hpp"
#include "support/UpdateFixtures.hpp"

namespace corvane::app {
namespace {

using namespace std::chrono_literals;

// An update server that takes the manifest request and never answers it.
class AppCoreTest : public ::testing::Test {
  protected:
    AppCoreTest() {
        updateServer.setHandler(
            [](const testing::CapturedRequest&) { return testing::FaultReply::stallBeforeHead(); });
        defaults.setString(UpdateChecker::kManifestURLKey,
                           updateServer.endpoint() + "/manifest.json");
    }

    std::unique_ptr<AppCore> makeCore() {
        BundleInfo bundle;
        bundle.shortVersion = "1.4.0";
        bundle.bundlePath = root.path() / "opt" / "Corvane.app";
        return std::make_unique<AppCore>(
            AppCore::Dependencies{root.path() / "container", clock, queue, service, secrets, poster,
                                  notifications, defaults, bundle, alerts, shell, processes, mover,
                                  std::nullopt, "pellmoorsoftware.com", [](const std::string&) {}});
    }

    // Sends a manifest request that stays unanswered.
    void checkForUpdatesAndWait(AppCore& core) {
        core.updater().check(true);
        ASSERT_TRUE(updateServer.waitUntilStalled(10s));
    }

    testing::TempDir root;
    // Longer than any wait below, so only the test's end releases the stalled request.
    testing::FaultServer updateServer{testing::FaultServerOptions{60s, 60s}};
    testing::ManualClock clock;
    testing::ManualMainQueue queue{clock};
    testing::ScriptedDomainService service;
    testing::InMemorySecretBackend secrets;
    testing::CountingNotificationPoster poster;
    testing::ManualNotificationSource notifications;
    UserDefaults defaults{root.path() / "config" / "defaults.json"};
    testing::ScriptedAlertPresenter alerts;
    testing::RecordingAppShell shell;
    testing::RecordingProcessRunner processes;
    testing::FailingBundleMover mover;
};

// Quitting while the update checker waited for its reply crashed: the request, cancelled as its
// thread stopped, handed its connection back to a session that was already gone.
TEST_F(AppCoreTest, GoingAwayWhileAnUpdateRequestWaitsStopsItBeforeTheSessionGoes) {
    std::filesystem::create_directories(root.path() / "container");
    auto core = makeCore();
    checkForUpdatesAndWait(*core);
    core.reset();
    // The cancelled check reports to a checker that is gone: nothing is shown.
    queue.runPending();
    EXPECT_TRUE(alerts.shown.empty());
}

TEST_F(AppCoreTest, AConnectionTestIsAnsweredWhileAnUpdateRequestWaits) {
    testing::FaultServer bucketServer;
    bucketServer.setHandler([](const testing::CapturedRequest&) {
        return testing::FaultReply::errorDocument(403, "AccessDenied", "Access Denied");
    });
    std::filesystem::create_directories(root.path() / "container");
    auto core = makeCore();
    checkForUpdatesAndWait(*core);

    auto editor = EditorState::create(
        {queue, core->tasks(), core->domains(), secrets, root.path() / "container", {}},
        std::nullopt);
    editor->endpoint = bucketServer.endpoint();
    editor->usePathStyle = true;
    editor->bucket = "work";
    editor->accessKeyID = "AKID";
    editor->secretKey = "secret";
    editor->testConnection();
    ASSERT_TRUE(queue.runUntil([&] { return editor->testResult().has_value(); }));
    EXPECT_FALSE(editor->testResult()->ok);
    EXPECT_EQ(editor->testResult()->message, connection_text::kAccessDenied);
    EXPECT_TRUE(core->updater().isChecking());
}

}  // namespace
}  // namespace corvane::app
