/*
 * Tests the update checker from manifest fetch to relaunch, against a local HTTP server whose
 * manifest and archive replies the fixture scripts. The fixture builds an "old" bundle under a
 * temporary root and points the manifest-address default at the server. It hands each checker
 * recording objects for alerts, shell, processes and moves. Results are posted to a manual main
 * queue that tests drain with waitAndRun or runUntil, so each test decides when main-thread work
 * happens. Scripted replies are shared with the server's thread under one mutex. Standalone tests
 * cover the download-address rule, manifest decoding and moving a bundle across file systems.
 */
#include "Corvane/Core/UpdateChecker.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <mutex>

#include "Corvane/Core/ArchiveExtractor.hpp"
#include "Platform/CurlHttpSession.hpp"
#include "Platform/FileIO.hpp"
#include "support/FaultServer.hpp"
#include "support/ManualClock.hpp"
#include "support/ManualMainQueue.hpp"
#include "support/TempDir.hpp"
#include "support/UpdateFixtures.hpp"

namespace corvane::app {
namespace {

using namespace std::chrono_literals;
using testing::makeBundle;
using testing::ZipEntry;

// The identity lines a good update is signed with; the refusal cases below change one line at a
// time to reach the team and identifier checks.
const std::vector<std::string> kGoodIdentity = {"Identifier=com.pellmoorsoftware.corvane",
                                                "TeamIdentifier=K2MW7QX4TB"};

class UpdateCheckerTest : public ::testing::Test {
  protected:
    // Writes the manifest-address default before any checker exists, so every checker made later
    // fetches from this run's server unless a test overwrites the key first.
    UpdateCheckerTest() {
        makeBundle(installed, "old");
        defaults.setString(UpdateChecker::kManifestURLKey, server.endpoint() + "/manifest.json");
        // The handler runs on the server's thread, so each read of the scripted status and bodies
        // takes the same mutex the test body holds when it changes them; any other path gets a 404
        // HTML page.
        server.setHandler([this](const testing::CapturedRequest& request) {
            std::lock_guard lock(mutex);
            if (request.path() == "/manifest.json") {
                return testing::FaultReply::respond(manifestStatus, manifestBody);
            }
            if (request.path() == "/update.zip") {
                // Counted before any fault is applied, so tests that answer "Later" can assert
                // that no archive was requested at all.
                ++archiveRequests;
                if (archiveFault) {
                    return *archiveFault;
                }
                return testing::FaultReply::respond(200, archiveBody);
            }
            return testing::FaultReply::respond(404, "<html>not here</html>");
        });
    }

    // Each call makes a fresh checker over the same fixture objects; the version is the running
    // one that the manifest's version is compared against, and console lines are captured into
    // console.
    std::shared_ptr<UpdateChecker> makeChecker(std::string version = "1.4.0") {
        BundleInfo bundle;
        bundle.shortVersion = std::move(version);
        bundle.bundlePath = installed;
        return UpdateChecker::create(
            {queue, worker, http, defaults, bundle, alerts, shell, processes, mover, key.publicKey,
             "pellmoorsoftware.com", [this](const std::string& text) { console.push_back(text); }});
    }

    // The manifest's url points back at this server's archive path, and its notes become the
    // second paragraph of the offer's informative text.
    void serveManifest(const std::string& version, int status = 200) {
        std::lock_guard lock(mutex);
        manifestStatus = status;
        manifestBody = "{\"version\": \"" + version + "\", \"url\": \"" + server.endpoint() +
                       "/update.zip\", \"notes\": \"Faster.\"}";
    }

    // A signed new bundle, zipped with its entries under `prefix`.
    void serveBundle(const std::vector<std::string>& identity, const std::string& prefix,
                     const testing::TestSigningKey& signer, std::vector<ZipEntry> extra = {}) {
        testing::TempDir build;
        const auto bundle = build.path() / "Corvane.app";
        makeBundle(bundle, "new");
        // Signing happens before zipping, so entries passed in extra lie outside the signature;
        // the "file added after signing" case depends on this order.
        signBundle(bundle, signer.privateKeyPem, identity);
        // The prefix is the folder the bundle's entries sit under in the zip, so
        // "release/Corvane.app" nests the bundle one level down.
        auto entries = testing::entriesOfFolder(bundle, prefix);
        entries.insert(entries.end(), extra.begin(), extra.end());
        const auto zip = build.path() / "update.zip";
        testing::writeZip(zip, entries);
        std::lock_guard lock(mutex);
        archiveBody = platform::readWholeFile(zip);
    }

    // Runs a check through to its end: the manifest reply, the offer (answered "Install"), the
    // download and the installation, which ends in termination or in the failure alert. The
    // download's result may arrive while the manifest's is still being run, so the end is
    // recognised by its effect rather than by counting posts.
    void checkAndInstall(UpdateChecker& checker) {
        // Counts taken before the check let the predicate see only this run's termination or
        // failure alert, since shell terminations are never reset between loop cases.
        const int terminations = shell.terminations;
        const auto alertsBefore = alerts.shown.size();
        checker.check(false);
        ASSERT_TRUE(queue.runUntil([&] {
            return shell.terminations > terminations ||
                   (alerts.shown.size() > alertsBefore &&
                    alerts.shown.back().message == "Update failed");
        }));
    }

    // Staging happens beside the installed bundle, so anything else in its parent folder after an
    // install is staging that was not cleaned up.
    std::vector<std::string> stagingLeftovers() const {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(installed.parent_path())) {
            if (entry.path() != installed) {
                names.push_back(entry.path().filename().string());
            }
        }
        return names;
    }

    // makeBundle writes "old" or "new" into this file, which tells which bundle is in place.
    std::string installedContents() const {
        return platform::readWholeFile(installed / "bin" / "corvane");
    }

    testing::TempDir root;
    // Initialised from root, so root must stay declared before it.
    std::filesystem::path installed = root.path() / "opt" / "Corvane.app";
    testing::ManualClock clock;
    // The queue holds the clock it advances, so the clock is declared first.
    testing::ManualMainQueue queue{clock};
    platform::CurlHttpSession http{platform::CurlHttpSession::Options{}};
    WorkerThread worker;  // after what its work uses, so it stops first
    UserDefaults defaults{root.path() / "config" / "defaults.json"};
    testing::ScriptedAlertPresenter alerts;
    testing::RecordingAppShell shell;
    testing::RecordingProcessRunner processes;
    testing::FailingBundleMover mover;
    // Its public key is what the checker verifies against; serveBundle signs with this key unless
    // a case passes another.
    testing::TestSigningKey key = testing::TestSigningKey::generate();
    std::vector<std::string> console;
    testing::FaultServer server;
    std::mutex mutex;
    int manifestStatus = 200;
    std::string manifestBody;
    std::string archiveBody;
    int archiveRequests = 0;
    // In place of the archive's ordinary reply.
    std::optional<testing::FaultReply> archiveFault;
};

// With the default scripted answer the offer is accepted and the install runs through.
TEST_F(UpdateCheckerTest, ANewerSignedBundleReplacesTheInstalledOneAndRelaunches) {
    serveManifest("1.5.0");
    serveBundle(kGoodIdentity, "Corvane.app", key);
    auto checker = makeChecker();
    checkAndInstall(*checker);
    ASSERT_EQ(alerts.shown.size(), 1u);
    EXPECT_EQ(alerts.shown[0].message, "Corvane 1.5.0 is available");
    EXPECT_EQ(alerts.shown[0].informative, "You have 1.4.0.\n\nFaster.");
    EXPECT_EQ(alerts.shown[0].buttons, (std::vector<std::string>{"Install and Relaunch", "Later"}));
    EXPECT_EQ(installedContents(), "new");
    struct stat info {};
    ASSERT_EQ(::stat((installed / "bin" / "corvane").c_str(), &info), 0);
    // The executable bit of the signed bundle has to survive extraction and the move into place.
    EXPECT_EQ(info.st_mode & 0777, 0755u);
    EXPECT_EQ(shell.terminations, 1);
    ASSERT_EQ(processes.detached.size(), 1u);
    EXPECT_EQ(processes.detached[0].program, "/bin/sh");
    // The relaunch is recorded, not run: sh waits half a second, then execs the installed binary
    // passed as $0.
    EXPECT_EQ(processes.detached[0].arguments,
              (std::vector<std::string>{"-c", "sleep 0.5; exec \"$0\"",
                                        (installed / "bin" / "corvane").string()}));
    // A successful install also removes its staging folder.
    EXPECT_TRUE(stagingLeftovers().empty());
    EXPECT_EQ(console.back(), "Corvane: updated bundle at " + installed.string() + ", relaunching");
}

// Each case feeds one manifest body, status and running version and expects exactly one alert.
TEST_F(UpdateCheckerTest, ManifestOutcomes) {
    struct Case {
        const char* name;
        std::string body;
        int status;
        std::string version;  // running
        std::string message;
        std::string informative;
    };
    const auto url = server.endpoint() + "/update.zip";
    const std::vector<Case> cases = {
        {"same version", "{\"version\": \"1.4\", \"url\": \"" + url + "\"}", 200, "1.4.0",
         "Corvane is up to date", "Version 1.4.0 is the latest."},
        {"newer than a beta", "{\"version\": \"1.4.0\", \"url\": \"" + url + "\"}", 200,
         "1.4.0-beta2", "Corvane 1.4.0 is available", "You have 1.4.0-beta2."},
        {"error status with a manifest body", "{\"version\": \"2.0\", \"url\": \"" + url + "\"}",
         500, "1.4.0", "Corvane 2.0 is available", "You have 1.4.0."},
        {"refused address", "{\"version\": \"2.0\", \"url\": \"http://example.com/u.zip\"}", 200,
         "1.4.0", "Could not check for updates",
         "The update information pointed somewhere unexpected."},
        {"refused address of an older version",
         "{\"version\": \"0.1\", \"url\": \"https://elsewhere.test/u.zip\"}", 200, "1.4.0",
         "Could not check for updates", "The update information pointed somewhere unexpected."},
        {"HTML instead of a manifest", "<html>Sign in</html>", 200, "1.4.0",
         "Could not check for updates", "The update information was unreadable."},
        {"version as a number", "{\"version\": 2, \"url\": \"" + url + "\"}", 200, "1.4.0",
         "Could not check for updates", "The update information was unreadable."},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        {
            std::lock_guard lock(mutex);
            manifestBody = testCase.body;
            manifestStatus = testCase.status;
        }
        alerts.shown.clear();
        // Button index 1 is "Later", so no offer starts a download and archiveRequests stays at
        // zero across all cases.
        alerts.scriptedButtons = {1};  // "Later" for an offer
        auto checker = makeChecker(testCase.version);
        // A check with true shows an alert even when nothing is newer, unlike the background check
        // tested next.
        checker->check(true);
        // The checker reports checking until the main queue runs the manifest's result; one
        // waitAndRun delivers it.
        EXPECT_TRUE(checker->isChecking());
        ASSERT_TRUE(queue.waitAndRun());
        EXPECT_FALSE(checker->isChecking());
        ASSERT_EQ(alerts.shown.size(), 1u);
        EXPECT_EQ(alerts.shown[0].message, testCase.message);
        EXPECT_EQ(alerts.shown[0].informative, testCase.informative);
    }
    EXPECT_EQ(archiveRequests, 0);
    EXPECT_EQ(installedContents(), "old");
}

// A background check that finds the same version shows nothing and only writes a console line.
TEST_F(UpdateCheckerTest, BackgroundChecksStaySilentUnlessThereIsAnUpdate) {
    serveManifest("1.4.0");
    auto checker = makeChecker();
    checker->check(false);
    ASSERT_TRUE(queue.waitAndRun());
    EXPECT_TRUE(alerts.shown.empty());
    EXPECT_EQ(console, (std::vector<std::string>{"Corvane: up to date (1.4.0)"}));
}

// Each case serves a bad archive, accepts the offer and expects the failure alert with the old
// bundle, no staging and no escaped file left.
TEST_F(UpdateCheckerTest, RefusedInstallationsLeaveTheInstalledBundleAlone) {
    const auto otherKey = testing::TestSigningKey::generate();
    // A path of this run's own: a file a run left behind in a shared folder would fail every
    // later run.
    const auto absoluteEntry = root.path() / "absolute-entry";
    struct Case {
        const char* name;
        std::vector<std::string> identity;
        std::string prefix;
        const testing::TestSigningKey* signer;
        std::vector<ZipEntry> extra;
        // When set, this text replaces the zipped bundle as the archive body.
        std::optional<std::string> rawArchive;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"HTML instead of a zip",
         kGoodIdentity,
         "Corvane.app",
         &key,
         {},
         "<html><body>Service unavailable</body></html>",
         "The update archive could not be unpacked."},
        {"bundle nested in a folder",
         kGoodIdentity,
         "release/Corvane.app",
         &key,
         {},
         std::nullopt,
         "The update archive did not contain Corvane.app."},
        {"another team",
         {"Identifier=com.pellmoorsoftware.corvane", "TeamIdentifier=ZZZZZZZZZZ"},
         "Corvane.app",
         &key,
         {},
         std::nullopt,
         "The update was not signed by Pellmoor Software."},
        {"the team only inside another line",
         {"Identifier=com.pellmoorsoftware.corvane", "Name=TeamIdentifier=K2MW7QX4TB",
          "TeamIdentifier=ZZZZZZZZZZ"},
         "Corvane.app",
         &key,
         {},
         std::nullopt,
         "The update was not signed by Pellmoor Software."},
        {"another identifier",
         {"Identifier=com.pellmoorsoftware.corvane.helper", "TeamIdentifier=K2MW7QX4TB"},
         "Corvane.app",
         &key,
         {},
         std::nullopt,
         "The update is not Corvane."},
        {"signed with another key",
         kGoodIdentity,
         "Corvane.app",
         &otherKey,
         {},
         std::nullopt,
         "The update's code signature is invalid."},
        {"a file added after signing",
         kGoodIdentity,
         "Corvane.app",
         &key,
         {{"Corvane.app/bin/extra", ZipEntry::Kind::file, "#!/bin/sh\n", 0755}},
         std::nullopt,
         "The update's code signature is invalid."},
        {"a traversal entry",
         kGoodIdentity,
         "Corvane.app",
         &key,
         {{"Corvane.app/../../escaped", ZipEntry::Kind::file, "x", 0644}},
         std::nullopt,
         "The update archive could not be unpacked."},
        {"an absolute entry",
         kGoodIdentity,
         "Corvane.app",
         &key,
         {{absoluteEntry.string(), ZipEntry::Kind::file, "x", 0644}},
         std::nullopt,
         "The update archive could not be unpacked."},
        {"a link out of the bundle",
         kGoodIdentity,
         "Corvane.app",
         &key,
         {{"Corvane.app/bin/sh", ZipEntry::Kind::symlink, "/bin/sh", 0777}},
         std::nullopt,
         "The update archive could not be unpacked."},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        serveManifest("1.5.0");
        serveBundle(testCase.identity, testCase.prefix, *testCase.signer, testCase.extra);
        if (testCase.rawArchive) {
            std::lock_guard lock(mutex);
            archiveBody = *testCase.rawArchive;
        }
        alerts.shown.clear();
        auto checker = makeChecker();
        checkAndInstall(*checker);
        // Two alerts: the offer, then the failure.
        ASSERT_EQ(alerts.shown.size(), 2u);
        EXPECT_EQ(alerts.shown[1].message, "Update failed");
        EXPECT_EQ(alerts.shown[1].informative, testCase.error);
        EXPECT_EQ(installedContents(), "old");
        EXPECT_TRUE(stagingLeftovers().empty());
        EXPECT_FALSE(std::filesystem::exists(root.path() / "escaped"));
        // Not busy after a failure, so a later check may start.
        EXPECT_FALSE(checker->isBusy());
    }
    // Across every refusal nothing terminated or relaunched, and the absolute entry was never
    // written.
    EXPECT_EQ(shell.terminations, 0);
    EXPECT_TRUE(processes.detached.empty());
    EXPECT_FALSE(std::filesystem::exists(absoluteEntry));
}

// Each case replaces the archive reply and expects a message that names how the download failed.
TEST_F(UpdateCheckerTest, AFailedDownloadSaysWhatHappened) {
    struct Case {
        const char* name;
        std::function<testing::FaultReply(const std::string& archive)> reply;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"an error page",
         [](const std::string&) {
             return testing::FaultReply::respond(404, "<html><body>Not Found</body></html>");
         },
         "The update could not be downloaded: the server answered with HTTP status 404."},
        {"an error status with the archive's bytes",
         [](const std::string& archive) { return testing::FaultReply::respond(503, archive); },
         "The update could not be downloaded: the server answered with HTTP status 503."},
        {"half the archive, then the connection closed",
         [](const std::string& archive) {
             return testing::FaultReply::truncated(200, archive, archive.size() / 2);
         },
         "The update download was cut short before it was complete. Try again later."},
    };
    serveManifest("1.5.0");
    serveBundle(kGoodIdentity, "Corvane.app", key);
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        {
            std::lock_guard lock(mutex);
            // The fault is built from the real archive, so error-status and truncated replies
            // carry valid zip bytes; the 503 case shows the status is refused even when the bytes
            // are good.
            archiveFault = testCase.reply(archiveBody);
        }
        alerts.shown.clear();
        auto checker = makeChecker();
        checkAndInstall(*checker);
        ASSERT_EQ(alerts.shown.size(), 2u);
        EXPECT_EQ(alerts.shown[1].message, "Update failed");
        EXPECT_EQ(alerts.shown[1].informative, testCase.error);
        EXPECT_EQ(installedContents(), "old");
        EXPECT_TRUE(stagingLeftovers().empty());
        EXPECT_FALSE(checker->isBusy());
    }
    EXPECT_EQ(shell.terminations, 0);
}

TEST_F(UpdateCheckerTest, QuittingDuringTheDownloadLeavesNoFolderBehind) {
    serveManifest("1.5.0");
    serveBundle(kGoodIdentity, "Corvane.app", key);
    {
        std::lock_guard lock(mutex);
        // Sends half the archive, then holds the connection open until release, keeping the
        // download in progress.
        archiveFault = testing::FaultReply::stall(200, archiveBody, archiveBody.size() / 2);
    }
    // The application's own worker, which goes away when it quits.
    auto downloads = std::make_unique<WorkerThread>();
    BundleInfo bundle;
    bundle.shortVersion = "1.4.0";
    bundle.bundlePath = installed;
    auto checker = UpdateChecker::create({queue, *downloads, http, defaults, bundle, alerts, shell,
                                          processes, mover, key.publicKey, "pellmoorsoftware.com",
                                          [](const std::string&) {}});
    checker->check(false);
    ASSERT_TRUE(queue.waitAndRun());  // the manifest; the offer is answered "Install"
    // Waits until the half has gone out, so the staging folder exists and is half filled.
    ASSERT_TRUE(server.waitUntilStalled(std::chrono::seconds(10)));
    ASSERT_EQ(stagingLeftovers().size(), 1u);  // the download's folder, half filled

    // Quit: the models go, then the worker, whose stop ends the download.
    checker.reset();
    downloads.reset();
    EXPECT_TRUE(stagingLeftovers().empty());
    EXPECT_EQ(installedContents(), "old");
    // Lets the held reply finish so the server can shut down.
    server.release();
}

TEST_F(UpdateCheckerTest, AFailedMoveIntoPlacePutsTheOldBundleBack) {
    serveManifest("1.5.0");
    serveBundle(kGoodIdentity, "Corvane.app", key);
    // Moves are counted from one: the old bundle aside, the new one into place, the old one back.
    mover.failingMoves = {2};  // the new bundle into place
    auto checker = makeChecker();
    checkAndInstall(*checker);
    ASSERT_EQ(alerts.shown.size(), 2u);
    EXPECT_EQ(alerts.shown[1].message, "Update failed");
    EXPECT_EQ(alerts.shown[1].informative, "The file could not be moved.");
    // Three moves: aside, the failed move in, and the rollback.
    EXPECT_EQ(mover.moves, 3);
    EXPECT_EQ(installedContents(), "old");
    EXPECT_TRUE(stagingLeftovers().empty());
    EXPECT_EQ(shell.terminations, 0);
}

TEST_F(UpdateCheckerTest, WhenTheRollbackFailsTooTheOldBundleIsKeptAndNamed) {
    serveManifest("1.5.0");
    serveBundle(kGoodIdentity, "Corvane.app", key);
    // Both the move into place and the rollback fail, so the old bundle stays in the staging
    // folder.
    mover.failingMoves = {2, 3};
    auto checker = makeChecker();
    checkAndInstall(*checker);
    ASSERT_EQ(stagingLeftovers().size(), 1u);
    // The backup is named Corvane-old.app inside the one folder left beside the installed path,
    // and the console names that full path.
    const auto backup = installed.parent_path() / stagingLeftovers()[0] / "Corvane-old.app";
    EXPECT_EQ(platform::readWholeFile(backup / "bin" / "corvane"), "old");
    EXPECT_NE(
        std::find(console.begin(), console.end(),
                  "Corvane: could not put the previous bundle back; it is at " + backup.string()),
        console.end());
}

TEST_F(UpdateCheckerTest, OneCheckAndOneOfferAtATime) {
    serveManifest("1.5.0");
    // Answers are held until answer() is called, so the offer stays open.
    alerts.holdAnswers = true;
    auto checker = makeChecker();
    checker->check(false);
    checker->check(true);  // while the first waits for its reply: ignored, nothing shown
    ASSERT_TRUE(queue.waitAndRun());
    // The second check was dropped while the first awaited its reply, so the server saw one
    // manifest request.
    EXPECT_EQ(server.requests().size(), 1u);
    ASSERT_EQ(alerts.shown.size(), 1u);
    // The offer is still open; the next daily check must not stack a second one.
    checker->check(false);
    ASSERT_TRUE(queue.waitAndRun());
    EXPECT_EQ(alerts.shown.size(), 1u);
    // Answering "Later" closes the offer and frees the checker, so the next check offers again.
    alerts.answer(1);  // "Later"
    EXPECT_FALSE(checker->isBusy());
    checker->check(false);
    ASSERT_TRUE(queue.waitAndRun());
    EXPECT_EQ(alerts.shown.size(), 2u);
    EXPECT_EQ(archiveRequests, 0);
}

// start schedules the first check 30 s out and the daily one 86,400 s out, both from start; after
// 30 s pass, 86,370 s remain.
TEST_F(UpdateCheckerTest, ChecksRunThirtySecondsAfterStartAndDailyFromStart) {
    serveManifest("1.4.0");
    auto checker = makeChecker();
    checker->start();
    EXPECT_EQ(queue.pendingDelays(), (std::vector<MainQueue::Duration>{30s, 86'400s}));
    queue.advance(30s);
    EXPECT_TRUE(checker->isChecking());
    ASSERT_TRUE(queue.waitAndRun());
    EXPECT_EQ(queue.pendingDelays(), (std::vector<MainQueue::Duration>{86'370s}));
}

// An address that does not parse is reported at once, with no queue run and no check left in
// progress.
TEST_F(UpdateCheckerTest, AMistypedManifestAddressIsReported) {
    defaults.setString(UpdateChecker::kManifestURLKey, "not a url");
    auto checker = makeChecker();
    checker->check(true);
    ASSERT_EQ(alerts.shown.size(), 1u);
    EXPECT_EQ(alerts.shown[0].informative, "The update address is not a valid URL.");
    EXPECT_FALSE(checker->isChecking());
}

TEST(UpdateDownloadAddressTest, OnlyTheMakersHostOrAnOverriddenLoopback) {
    struct Case {
        const char* url;
        bool overridden;
        bool allowed;
    };
    const std::vector<Case> cases = {
        {"https://pellmoorsoftware.com/u.zip", false, true},
        {"https://www.pellmoorsoftware.com/u.zip", false, true},
        {"HTTPS://WWW.PELLMOORSOFTWARE.COM/u.zip", false, true},
        {"https://pellmoorsoftware.com:8443/u.zip?x=1", false, true},
        {"http://pellmoorsoftware.com/u.zip", false, false},
        {"https://evil.pellmoorsoftware.com/u.zip", false, false},
        {"https://pellmoorsoftware.com.evil.test/u.zip", false, false},
        {"http://127.0.0.1:8080/u.zip", false, false},
        {"http://127.0.0.1:8080/u.zip", true, true},
        {"ftp://localhost/u.zip", true, true},
        {"http://127.0.0.2/u.zip", true, false},
        {"http://[::1]/u.zip", true, false},
        {"not a url", true, false},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.url);
        EXPECT_EQ(UpdateChecker::isAllowedDownloadURL(testCase.url, testCase.overridden,
                                                      "pellmoorsoftware.com"),
                  testCase.allowed);
    }
}

// Extra keys are ignored and notes may be absent or null; notes of another type, a missing or
// relative url, a non-object or an empty body yield no manifest.
TEST(UpdateManifestTest, DecodesOnlyWellFormedManifests) {
    struct Case {
        const char* name;
        const char* body;
        std::optional<UpdateManifest> expected;
    };
    const std::vector<Case> cases = {
        {"full", R"({"version":"1.2","url":"https://h/u.zip","notes":"n","x":1})",
         UpdateManifest{"1.2", "https://h/u.zip", "n"}},
        {"no notes", R"({"version":"1.2","url":"https://h/u.zip"})",
         UpdateManifest{"1.2", "https://h/u.zip", std::nullopt}},
        {"null notes", R"({"version":"1.2","url":"https://h/u.zip","notes":null})",
         UpdateManifest{"1.2", "https://h/u.zip", std::nullopt}},
        {"notes of the wrong type", R"({"version":"1.2","url":"https://h/u.zip","notes":3})",
         std::nullopt},
        {"no url", R"({"version":"1.2"})", std::nullopt},
        {"url not a URL", R"({"version":"1.2","url":"u.zip"})", std::nullopt},
        {"array", R"([1])", std::nullopt},
        {"empty", "", std::nullopt},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        EXPECT_EQ(decodeUpdateManifest(testCase.body), testCase.expected);
    }
}

TEST(BundleMoverTest, MovesABundleAcrossFileSystems) {
    // A folder on /dev/shm and one in the usual temporary place, expected on different devices;
    // the test skips when stat shows the same device.
    testing::TempDir shm(std::filesystem::path("/dev/shm"));
    testing::TempDir disk;
    struct stat a {
    }, b{};
    ::stat(shm.path().c_str(), &a);
    ::stat(disk.path().c_str(), &b);
    if (a.st_dev == b.st_dev) {
        GTEST_SKIP() << "/dev/shm and the temporary folder share a file system here";
    }
    const auto from = shm.path() / "Corvane.app";
    makeBundle(from, "moved");
    FileSystemBundleMover mover;
    mover.move(from, disk.path() / "Corvane.app");
    EXPECT_FALSE(std::filesystem::exists(from));
    EXPECT_EQ(platform::readWholeFile(disk.path() / "Corvane.app" / "bin" / "corvane"), "moved");
    struct stat info {};
    ::stat((disk.path() / "Corvane.app" / "bin" / "corvane").c_str(), &info);
    EXPECT_EQ(info.st_mode & 0777, 0755u);
    // Exactly one entry in the destination: the bundle, with no temporary left beside it, while
    // the source is gone and the mode is kept.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(disk.path()),
                            std::filesystem::directory_iterator()),
              1);
}

}  // namespace
}  // namespace corvane::app
