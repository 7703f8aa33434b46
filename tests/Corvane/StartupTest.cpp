/*
 * Tests the startup sequence against a scripted domain service, with one stored account, a manual
 * clock and a manual main queue. The fixture records the order in which the relocate, sweeper and
 * updater steps run. An optional import file and a force-remount marker change what startup does.
 * Service calls stay pending until the test releases them, and queue.runPending then delivers
 * their callbacks, so each test drives the asynchronous work one step at a time and can assert on
 * the exact calls made.
 */
#include "Corvane/Core/Startup.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "Platform/ContainerLayout.hpp"
#include "SharedModels/AccountStore.hpp"
#include "support/InMemorySecretBackend.hpp"
#include "support/ManualClock.hpp"
#include "support/ManualMainQueue.hpp"
#include "support/ScriptedDomainService.hpp"
#include "support/TempDir.hpp"

namespace corvane::app {
namespace {

using Call = testing::ScriptedDomainService::Call;

class StartupTest : public ::testing::Test {
  protected:
    // The store is pointed at the temporary directory before the save, so each test starts with
    // exactly one stored account, "Existing".
    void SetUp() override {
        AccountStore::corvaneFolderURL(dir.path());
        existing.id = platform::Uuid::random();
        existing.displayName = "Existing";
        existing.endpoint = "https://s3.test";
        existing.bucket = "old";
        AccountStore::save(dir.path(), {existing});
    }
    // The account file carries credentials, and its permissions are set to owner read and write
    // only.
    void writeImport() {
        const auto file = platform::ContainerLayout(dir.path()).importAccountFile();
        std::ofstream(file) << R"({"displayName":"Imported","endpoint":"https://s3.test",
          "bucket":"new","accessKeyID":"AK","secretAccessKey":"SK"})";
        std::filesystem::permissions(
            file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    }
    // The file is empty; the tests check only whether it exists.
    void writeMarker() {
        std::ofstream(platform::ContainerLayout(dir.path()).forceRemountMarker()) << "";
    }
    // The relocate step records itself and returns the given flag. The tests check the sequence's
    // return value, which is false when the copy is translocated.
    bool run(bool translocated) {
        return runStartupSequence(StartupSteps{
            [this, translocated] {
                steps.push_back("relocate");
                return translocated;
            },
            *manager,
            [this] { steps.push_back("sweeper"); },
            [this] { steps.push_back("updater"); },
        });
    }

    // Members are built in declaration order, so the queue gets a clock that already exists, and
    // the manager gets a constructed queue, service, secrets and directory.
    testing::TempDir dir;
    testing::ManualClock clock;
    testing::ManualMainQueue queue{clock};
    testing::ScriptedDomainService service;
    testing::InMemorySecretBackend secrets;
    std::shared_ptr<DomainManager> manager =
        DomainManager::create({queue, service, secrets, dir.path()});
    AccountConfig existing;
    std::vector<std::string> steps;
};

// A translocated copy stops after relocate. The service is never called, and both files and the
// single stored account stay as they were.
TEST_F(StartupTest, TranslocatedCopyOnlyOffersToRelocate) {
    writeImport();
    writeMarker();
    EXPECT_FALSE(run(true));
    EXPECT_EQ(steps, std::vector<std::string>{"relocate"});
    EXPECT_TRUE(service.calls().empty());
    EXPECT_EQ(AccountStore::load(dir.path()).size(), 1u);
    EXPECT_TRUE(std::filesystem::exists(platform::ContainerLayout(dir.path()).importAccountFile()));
    EXPECT_TRUE(
        std::filesystem::exists(platform::ContainerLayout(dir.path()).forceRemountMarker()));
}

// The imported account is appended after the existing one, which is why accounts[1] is the
// imported one.
TEST_F(StartupTest, ImportRunsBeforeTheRemountWhichRegistersEveryAccountAgain) {
    writeImport();
    writeMarker();
    EXPECT_TRUE(run(false));
    EXPECT_EQ(steps, (std::vector<std::string>{"relocate", "sweeper", "updater"}));
    const auto accounts = AccountStore::load(dir.path());
    ASSERT_EQ(accounts.size(), 2u);
    const auto imported = accounts[1].id.string();
    // The import's reconciliation (a new account has no domain to restart), then the
    // remount's listing.
    EXPECT_EQ(service.calls(), (std::vector<Call>{{"getDomains", "", ""}, {"getDomains", "", ""}}));
    EXPECT_FALSE(
        std::filesystem::exists(platform::ContainerLayout(dir.path()).forceRemountMarker()));

    // The remount removes the domains registered meanwhile, the imported one included, and
    // registers both accounts only after both removals.
    ASSERT_TRUE(service.releaseDomains({}));  // the import's listing
    // Each release only marks a reply as ready; runPending is what delivers it to the manager.
    queue.runPending();
    ASSERT_TRUE(service.releaseDomains(
        {{existing.id.string(), "Existing"}, {imported, "Imported"}}));  // the remount's
    queue.runPending();
    EXPECT_EQ(service.calls("remove").size(), 2u);
    ASSERT_TRUE(service.release("remove", imported));
    // Releasing the removals in the opposite order shows that the re-adds wait for both removals,
    // not for the first one.
    ASSERT_TRUE(service.release("remove", existing.id.string()));
    queue.runPending();
    ASSERT_TRUE(service.releaseDomains({}));
    queue.runPending();
    const auto adds = service.calls("add");
    ASSERT_EQ(adds.size(), 4u);  // two by the import, two after the remount
    // The re-adds follow the stored order of the accounts, not the order in which the removals
    // finished.
    EXPECT_EQ(adds[2].identifier, existing.id.string());
    EXPECT_EQ(adds[3].identifier, imported);
}

// With no import file and no marker, one listing is made. An empty reply adds the stored account
// and removes nothing.
TEST_F(StartupTest, WithNeitherFileTheDomainsAreReconciled) {
    EXPECT_TRUE(run(false));
    EXPECT_EQ(steps, (std::vector<std::string>{"relocate", "sweeper", "updater"}));
    EXPECT_EQ(service.calls(), (std::vector<Call>{{"getDomains", "", ""}}));
    ASSERT_TRUE(service.releaseDomains({}));
    queue.runPending();
    EXPECT_EQ(service.calls("add"), (std::vector<Call>{{"add", existing.id.string(), "Existing"}}));
    EXPECT_TRUE(service.calls("remove").empty());
}

TEST(MenuBarIconTest, ImageAndOpacityFollowTheIndicatorAndTheSetting) {
    using Indicator = TransfersModel::Indicator;
    struct Case {
        Indicator indicator;
        bool show;
        const char* image;
        double opacity;
    };
    const Case cases[] = {
        {Indicator::idle, true, "MenuBarIcon", 0.75},
        {Indicator::up, true, "MenuBarIconUp", 1.0},
        {Indicator::down, true, "MenuBarIconDown", 1.0},
        {Indicator::both, true, "MenuBarIconBoth", 1.0},
        {Indicator::attention, true, "MenuBarIconAttention", 1.0},
        {Indicator::idle, false, "MenuBarIcon", 0.75},
        {Indicator::up, false, "MenuBarIcon", 1.0},
        {Indicator::attention, false, "MenuBarIcon", 1.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.image + std::string(c.show ? " shown" : " hidden"));
        const auto icon = menuBarIcon(c.indicator, c.show, "Uploading 1 file 40%");
        EXPECT_EQ(icon.imageName, c.image);
        EXPECT_EQ(icon.opacity, c.opacity);
        EXPECT_EQ(icon.accessibilityLabel, "Corvane: Uploading 1 file 40%");
    }
}

// A fresh defaults file has no value for the key, and that counts as showing activity. Only an
// explicit false turns it off.
TEST(MenuBarIconTest, ActivityIsShownUnlessTheUserTurnedItOff) {
    testing::TempDir dir;
    UserDefaults defaults(dir.path() / "defaults.json");
    EXPECT_TRUE(showsActivity(defaults));
    defaults.setBool(kShowActivityKey, false);
    EXPECT_FALSE(showsActivity(defaults));
}

}  // namespace
}  // namespace corvane::app
