/*
 * Unit tests of DomainManager against a ScriptedDomainService whose calls stay pending until the
 * test releases them, a manual main queue, an in-memory secret backend and a temporary container
 * holding the accounts file. A test stores accounts, creates a manager, starts applyDomains,
 * saveAccount, updateAccount, deleteAccount, remountAll or a file-change notice, then releases
 * pending calls one by one and runs the queue, so the manager's completions run in the order the
 * test picks. Checks read back the recorded calls, the accounts file, the stored secrets, the
 * status message and captured log lines. Together they pin a save's order: accounts file, then
 * secret, then domain calls.
 */
#include "Corvane/Core/DomainManager.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "Platform/ContainerLayout.hpp"
#include "Platform/FileProvider/FileProviderError.hpp"
#include "Platform/Logger.hpp"
#include "SharedModels/AccountStore.hpp"
#include "SharedModels/KeychainStore.hpp"
#include "support/InMemorySecretBackend.hpp"
#include "support/ManualClock.hpp"
#include "support/ManualMainQueue.hpp"
#include "support/ScriptedDomainService.hpp"
#include "support/TempDir.hpp"

namespace corvane::app {
namespace {

using testing::ScriptedDomainService;
using testing::serviceError;
using Call = ScriptedDomainService::Call;

// Each call draws a random id, so two accounts made with the same name are still different
// accounts and domains.
AccountConfig makeAccount(const std::string& name, const std::string& bucket = "bucket") {
    AccountConfig account;
    account.id = platform::Uuid::random();
    account.displayName = name;
    account.endpoint = "https://s3.example.test";
    account.region = "us-east-1";
    account.bucket = bucket;
    account.accessKeyID = "AKIDEXAMPLE";
    return account;
}

// Casting to unsigned char first keeps std::tolower defined for bytes above 127.
std::string lowerCase(std::string text) {
    for (auto& c : text) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return text;
}

// Only an exact match of the whole message counts; a line with extra text around it does not.
bool logged(const platform::ScopedLogCapture& capture, const std::string& message) {
    for (const auto& record : capture.records()) {
        if (record.message == message) {
            return true;
        }
    }
    return false;
}

class DomainManagerTest : public ::testing::Test {
  protected:
    // Every test's container is its own fresh temporary folder, handed over before any account is
    // stored.
    void SetUp() override { AccountStore::corvaneFolderURL(dir.path()); }

    std::shared_ptr<DomainManager> makeManager() {
        return DomainManager::create({queue, service, secrets, dir.path()});
    }
    // Overwrites the whole accounts file, so each call sets the list exactly.
    void storeAccounts(const std::vector<AccountConfig>& accounts) {
        AccountStore::save(dir.path(), accounts);
    }
    std::filesystem::path accountsFile() const {
        return platform::ContainerLayout(dir.path()).accountsFile();
    }
    // Leaves text that is not a parsable account list; the manager reports it as damage and the
    // tests compare these bytes later.
    void damageAccountsFile() { std::ofstream(accountsFile()) << "{ not an account list"; }
    std::string fileText(const std::filesystem::path& path) const {
        std::ifstream in(path);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // The secret is looked up by the account's id through KeychainStore's base query.
    std::optional<std::string> storedSecret(const AccountConfig& account) {
        return secrets.item(KeychainStore::baseQuery(account.id));
    }
    // Answers the listing with `registered`, then runs what the answer posts.
    void answerListing(std::vector<fp::Domain> registered) {
        // An ASSERT failing here leaves only this helper; the calling test goes on.
        ASSERT_TRUE(service.releaseDomains(std::move(registered)));
        queue.runPending();
    }

    testing::TempDir dir;
    testing::ManualClock clock;
    testing::ManualMainQueue queue{clock};
    ScriptedDomainService service;
    testing::InMemorySecretBackend secrets;
    // Collects log records for logged() and for the record scans below.
    platform::ScopedLogCapture capture;
};

TEST_F(DomainManagerTest, ApplyDomainsReconcilesRegisteredDomainsWithTheAccounts) {
    const auto work = makeAccount("Work");
    const auto stale = makeAccount("Gone");
    struct Case {
        const char* name;
        std::vector<AccountConfig> accounts;
        std::vector<fp::Domain> registered;
        std::vector<std::string> removed;
        std::vector<std::string> added;
        std::optional<std::string> status;
    };
    // Each listed account is added again even when already registered, a duplicate in the file
    // gives one add, and a lower-case copy of an id counts as stale.
    const std::vector<Case> cases = {
        {"no accounts removes every domain",
         {},
         {DomainManager::domainFor(work), DomainManager::domainFor(stale)},
         {work.id.string(), stale.id.string()},
         {},
         "No accounts configured"},
        {"a registered account is added again, nothing removed",
         {work},
         {DomainManager::domainFor(work)},
         {},
         {work.id.string()},
         std::nullopt},
        {"a stale domain is removed",
         {work},
         {DomainManager::domainFor(work), DomainManager::domainFor(stale)},
         {stale.id.string()},
         {work.id.string()},
         std::nullopt},
        {"a lower-case identifier is another domain",
         {work},
         {fp::Domain{lowerCase(work.id.string()), "Work"}},
         {lowerCase(work.id.string())},
         {work.id.string()},
         std::nullopt},
        {"an id twice in the file is one domain",
         {work, work},
         {},
         {},
         {work.id.string()},
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh service per case keeps earlier cases' calls out of the counts, while the queue,
        // secrets and container are shared and the file is overwritten.
        ScriptedDomainService fresh;
        auto manager = DomainManager::create({queue, fresh, secrets, dir.path()});
        storeAccounts(c.accounts);
        manager->applyDomains();
        // The accounts are loaded, duplicates included, as soon as applyDomains starts, before the
        // listing is answered.
        EXPECT_EQ(manager->accounts(), c.accounts);
        ASSERT_TRUE(fresh.releaseDomains(c.registered));
        queue.runPending();
        std::vector<std::string> removed, added;
        for (const auto& call : fresh.calls("remove")) {
            removed.push_back(call.identifier);
        }
        for (const auto& call : fresh.calls("add")) {
            added.push_back(call.identifier);
            EXPECT_EQ(call.argument, "Work");
        }
        // Removals are compared without regard to their order.
        std::sort(removed.begin(), removed.end());
        auto expectedRemoved = c.removed;
        std::sort(expectedRemoved.begin(), expectedRemoved.end());
        EXPECT_EQ(removed, expectedRemoved);
        EXPECT_EQ(added, c.added);
        EXPECT_EQ(manager->statusMessage(), c.status);
    }
}

TEST_F(DomainManagerTest, UnreadableAccountsFileRemovesNoDomainAndRefusesChanges) {
    const auto work = makeAccount("Work");
    storeAccounts({work});
    damageAccountsFile();
    const auto damaged = fileText(accountsFile());
    auto manager = makeManager();

    // With a damaged file the listing is still requested and answered with the stored account's
    // domain, yet no removal follows.
    manager->applyDomains();
    answerListing({DomainManager::domainFor(work)});
    EXPECT_TRUE(service.calls("remove").empty());
    ASSERT_TRUE(manager->statusMessage());
    EXPECT_NE(manager->statusMessage()->find("damaged"), std::string::npos);
    EXPECT_NE(manager->statusMessage()->find(accountsFile().string()), std::string::npos);

    // Both refusals happen before anything is written: the file's bytes, the secret count and the
    // single listing call stay as they were.
    EXPECT_THROW(manager->saveAccount(makeAccount("New"), std::string("secret")),
                 AccountsFileError);
    EXPECT_THROW(manager->deleteAccount(work), AccountsFileError);
    EXPECT_EQ(fileText(accountsFile()), damaged);
    EXPECT_EQ(secrets.itemCount(), 0u);
    EXPECT_NE(manager->statusMessage()->find(accountsFile().string()), std::string::npos);
    EXPECT_EQ(service.calls().size(), 1u);  // only the listing
}

TEST_F(DomainManagerTest, ListingFailureShowsTheErrorAndTouchesNoDomain) {
    storeAccounts({makeAccount("Work")});
    auto manager = makeManager();
    manager->applyDomains();
    ASSERT_TRUE(service.releaseDomains({}, serviceError("daemon unreachable")));
    queue.runPending();
    // The error text itself becomes the status, and no add or remove follows the failed listing.
    EXPECT_EQ(manager->statusMessage(), "daemon unreachable");
    EXPECT_EQ(service.calls().size(), 1u);
    EXPECT_TRUE(logged(capture, "getDomains failed: daemon unreachable"));
}

TEST_F(DomainManagerTest, FailedAddStaysShownWhenTheOtherAddSucceedsLater) {
    const auto a = makeAccount("A");
    const auto b = makeAccount("B");
    storeAccounts({a, b});
    auto manager = makeManager();
    manager->applyDomains();
    answerListing({});
    EXPECT_EQ(manager->statusMessage(), std::nullopt);
    // A's add fails first and B's succeeds after it; B's success does not clear A's message.
    ASSERT_TRUE(service.release("add", a.id.string(), serviceError("mount point busy")));
    queue.runPending();
    ASSERT_TRUE(service.release("add", b.id.string()));
    queue.runPending();
    EXPECT_EQ(manager->statusMessage(), "Mount failed: mount point busy");
    EXPECT_TRUE(logged(capture, "add A failed: mount point busy"));
    EXPECT_TRUE(logged(capture, "domain up: B"));

    // A new reconciliation clears the message once its listing is answered, before any of its adds
    // complete.
    manager->applyDomains();
    answerListing({});
    EXPECT_EQ(manager->statusMessage(), std::nullopt);
}

TEST_F(DomainManagerTest, SaveStoresTheAccountAndRestartsItsDomainAfterTheDisconnect) {
    const auto other = makeAccount("Other");
    auto work = makeAccount("Work");
    storeAccounts({work, other});
    auto manager = makeManager();
    work.displayName = "Work renamed";

    manager->saveAccount(work, std::string("s3cret"));
    // The saved account replaces its own entry in place, keeping its position ahead of Other.
    EXPECT_EQ(AccountStore::load(dir.path()), (std::vector<AccountConfig>{work, other}));
    EXPECT_EQ(storedSecret(work), "s3cret");
    // The restart starts before the reconciliation completes.
    EXPECT_EQ(service.pending(),
              (std::vector<Call>{{"getDomains", "", ""},
                                 {"disconnect", work.id.string(), "Updating account settings"}}));
    // The reconnect is sent only once the disconnect has completed, and the log line carries the
    // new display name.
    ASSERT_TRUE(service.release("disconnect"));
    queue.runPending();
    EXPECT_EQ(service.calls("reconnect").size(), 1u);
    ASSERT_TRUE(service.release("reconnect"));
    queue.runPending();
    EXPECT_TRUE(logged(capture, "reloaded Work renamed after settings change"));
}

// A name the daemon cannot mount would be stored and then fail on every start; the form is told
// instead, and nothing is stored.
TEST_F(DomainManagerTest, SaveRefusesADisplayNameNoDomainCanCarry) {
    const auto repeat = [](std::string_view text, int times) {
        std::string out;
        for (int i = 0; i < times; ++i) {
            out += text;
        }
        return out;
    };
    struct Case {
        const char* name;
        std::string displayName;
        bool refused;
    };
    // The length limit counts bytes: 247 x's pass and 248 fail, and with é taking two bytes in
    // UTF-8, 123 of them plus one x make 247 and pass while 124 make 248 and fail. Names of
    // whitespace alone, a no-break space included, or holding a control character or a slash are
    // refused, as is another account's name; markup is kept as plain text.
    const std::vector<Case> cases = {
        {"plain", "Photos", false},
        {"spaces inside a name", "My Photos", false},
        {"spaces only look like any other spaces", "   ", true},
        {"a no-break space only", "\u00a0", true},
        {"markup is just text", "<big>Work &amp; co", false},
        {"longest", std::string(247, 'x'), false},
        {"longest in two-byte letters", repeat("\u00e9", 123) + "x", false},
        {"empty", "", true},
        {"newline", "Work\nPhotos", true},
        {"tab", "Work\tPhotos", true},
        {"delete", "Work\x7f", true},
        {"slash", "Work/Photos", true},
        {"too long", std::string(248, 'x'), true},
        {"too long in two-byte letters", repeat("\u00e9", 124), true},
        {"another account's", "Home", true},
    };
    const auto home = makeAccount("Home");
    // Each case resets the file to Home alone, but secrets and recorded calls carry over from
    // earlier cases, hence the counts taken before the save.
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        storeAccounts({home});
        auto manager = makeManager();
        auto account = makeAccount("New");
        account.displayName = testCase.displayName;
        const auto callsBefore = service.calls().size();
        const auto secretsBefore = secrets.itemCount();
        if (testCase.refused) {
            EXPECT_THROW(manager->saveAccount(account, std::string("s")), AccountNameError);
            EXPECT_EQ(AccountStore::load(dir.path()), std::vector<AccountConfig>{home});
            EXPECT_EQ(secrets.itemCount(), secretsBefore);
            EXPECT_EQ(service.calls().size(), callsBefore);
        } else {
            EXPECT_NO_THROW(manager->saveAccount(account, std::string("s")));
            // Saved again under its own name: no clash with itself.
            EXPECT_NO_THROW(manager->saveAccount(account, std::nullopt));
            // Saved twice, the new account is still listed once, after Home.
            EXPECT_EQ(AccountStore::load(dir.path()), (std::vector<AccountConfig>{home, account}));
        }
    }
}

// A form of an account that another program removed meanwhile: its save brought the account
// back, mounted and without its secret. An update stores nothing, secret included.
TEST_F(DomainManagerTest, AnUpdateOfAnAccountNoLongerInTheFileStoresNothing) {
    const auto home = makeAccount("Home");
    auto work = makeAccount("Work");
    storeAccounts({home});
    auto manager = makeManager();
    work.displayName = "Work, renamed";
    // The id is not in the file, so the update throws before writing the file or the secret and
    // before any service call.
    EXPECT_THROW(manager->updateAccount(work, std::string("s3cret")), AccountGoneError);
    EXPECT_EQ(AccountStore::load(dir.path()), std::vector<AccountConfig>{home});
    EXPECT_EQ(storedSecret(work), std::nullopt);
    EXPECT_TRUE(service.calls().empty());

    // Still listed, it is updated as any save.
    storeAccounts({home, work});
    work.displayName = "Work";
    // Once the id is listed, the update rewrites its entry in place even with no new secret.
    EXPECT_NO_THROW(manager->updateAccount(work, std::nullopt));
    EXPECT_EQ(AccountStore::load(dir.path()), (std::vector<AccountConfig>{home, work}));
}

// The accounts file's watch reports every write, this application's own saves included: only a
// list or a damage that differs from the last load is followed, and nothing before the start-up
// sequence's own reconciliation.
TEST_F(DomainManagerTest, AChangedAccountsFileIsFollowedOnlyWhenItsListDiffers) {
    const auto home = makeAccount("Home");
    storeAccounts({home});
    auto manager = makeManager();
    // Before applyDomains the notice does nothing, not even loading the accounts.
    manager->accountsFileChanged();
    EXPECT_TRUE(service.calls().empty());
    EXPECT_TRUE(manager->accounts().empty());

    manager->applyDomains();
    // After the start-up reconciliation, a notice over an unchanged file starts no second listing.
    manager->accountsFileChanged();
    EXPECT_EQ(service.calls("getDomains").size(), 1u);

    const auto work = makeAccount("Work");
    storeAccounts({home, work});
    // A changed list is loaded and reconciled with a new listing.
    manager->accountsFileChanged();
    EXPECT_EQ(manager->accounts(), (std::vector<AccountConfig>{home, work}));
    EXPECT_EQ(service.calls("getDomains").size(), 2u);

    damageAccountsFile();
    // Damage differs from the last good load, so it is followed too: its text becomes the status
    // and a third listing starts.
    manager->accountsFileChanged();
    ASSERT_TRUE(manager->accountsDamage());
    EXPECT_EQ(manager->statusMessage(), manager->accountsDamage());
    EXPECT_EQ(service.calls("getDomains").size(), 3u);
}

TEST_F(DomainManagerTest, FirstSaveOfANewAccountRegistersItsDomainWithoutADisconnect) {
    storeAccounts({makeAccount("Home")});
    auto manager = makeManager();
    const auto work = makeAccount("Work");
    manager->saveAccount(work, std::nullopt);
    // Its domain is not registered yet: a disconnect could only fail.
    EXPECT_EQ(service.pending(), (std::vector<Call>{{"getDomains", "", ""}}));
    // Answered with no registered domains, the reconciliation adds both Home and Work; releaseAll
    // then completes those adds.
    ASSERT_TRUE(service.releaseDomains({}));
    queue.runPending();
    service.releaseAll();
    queue.runPending();
    EXPECT_EQ(service.calls("add").size(), 2u);
    EXPECT_TRUE(service.calls("disconnect").empty());
    EXPECT_FALSE(logged(capture, "disconnect failed"));
}

TEST_F(DomainManagerTest, FailedDisconnectIsLoggedAndNotFollowedByAReconnect) {
    const auto work = makeAccount("Work");
    storeAccounts({work});
    auto manager = makeManager();
    manager->saveAccount(work, std::nullopt);
    // A failed disconnect ends the restart: it is logged with its reason and no reconnect is sent.
    ASSERT_TRUE(service.release("disconnect", "", serviceError("no such domain")));
    queue.runPending();
    EXPECT_TRUE(service.calls("reconnect").empty());
    EXPECT_TRUE(logged(capture, "disconnect failed: no such domain"));
}

TEST_F(DomainManagerTest, SaveWithEmptySecretKeepsTheStoredSecret) {
    const auto work = makeAccount("Work");
    storeAccounts({work});
    KeychainStore::setSecret(secrets, dir.path(), "old", work.id);
    auto manager = makeManager();
    // An empty string is not taken as a new secret, yet the domain is still restarted.
    manager->saveAccount(work, std::string());
    EXPECT_EQ(storedSecret(work), "old");
    EXPECT_EQ(service.calls("disconnect").size(), 1u);
}

TEST_F(DomainManagerTest, SaveWithFailingKeychainKeepsTheAccountAndTouchesNoDomain) {
    auto manager = makeManager();
    const auto work = makeAccount("Work");
    secrets.scriptAll(platform::SecStatus::interactionNotAllowed);
    // The accounts file is written before the secret, so the account stays saved when the keychain
    // refuses, and no domain call is made.
    EXPECT_THROW(manager->saveAccount(work, std::string("s3cret")), KeychainError);
    EXPECT_EQ(AccountStore::load(dir.path()), std::vector<AccountConfig>{work});
    EXPECT_TRUE(service.calls().empty());

    // A retry of the same account replaces it instead of adding a second one.
    using Op = testing::InMemorySecretBackend::Op;
    // Clears the scripted failure for each operation the retry may use.
    for (const auto op : {Op::copyMatching, Op::add, Op::update, Op::remove}) {
        secrets.script(op, std::nullopt);
    }
    manager->saveAccount(work, std::string("s3cret"));
    EXPECT_EQ(AccountStore::load(dir.path()), std::vector<AccountConfig>{work});
}

TEST_F(DomainManagerTest, SaveThatCannotWriteTheAccountsFileChangesNothing) {
    const auto work = makeAccount("Work");
    storeAccounts({work});
    auto manager = makeManager();
    // A folder where the new file's temporary copy or the file itself must go.
    std::filesystem::remove(accountsFile());
    std::filesystem::create_directories(accountsFile() / "blocker");
    // The file write fails before the secret is stored or any domain call starts, so nothing else
    // changes.
    EXPECT_ANY_THROW(manager->saveAccount(makeAccount("New"), std::string("s")));
    EXPECT_TRUE(service.calls().empty());
    EXPECT_EQ(secrets.itemCount(), 0u);
}

TEST_F(DomainManagerTest, DeletingTheLastAccountRemovesItsSecretAndDomain) {
    const auto work = makeAccount("Work");
    storeAccounts({work});
    KeychainStore::setSecret(secrets, dir.path(), "s3cret", work.id);
    auto manager = makeManager();
    manager->deleteAccount(work);
    EXPECT_TRUE(AccountStore::load(dir.path()).empty());
    // An empty list is still written as a readable file, not left missing or damaged.
    EXPECT_EQ(AccountStore::loadResult(dir.path()).state, AccountStore::AccountFileState::ok);
    EXPECT_EQ(storedSecret(work), std::nullopt);
    answerListing({DomainManager::domainFor(work)});
    // The listing still holds the deleted account's domain, so it is removed, with an empty
    // argument.
    EXPECT_EQ(service.calls("remove"), (std::vector<Call>{{"remove", work.id.string(), ""}}));
    EXPECT_EQ(manager->statusMessage(), "No accounts configured");
}

TEST_F(DomainManagerTest, FallbackSecretFileThatCannotBeRemovedIsLogged) {
    const auto work = makeAccount("Work");
    storeAccounts({work});
    // A folder in the secret file's place cannot be removed as a file; a permission trick would
    // not hold for root.
    const auto file = KeychainStore::fallbackFileURL(dir.path(), work.id);
    std::filesystem::create_directories(file / "inside");
    auto manager = makeManager();
    manager->deleteAccount(work);
    // found follows the last matching record, so that record must be at error level.
    bool found = false;
    for (const auto& record : capture.records()) {
        if (record.message.find("could not be removed") != std::string::npos &&
            record.message.find(work.id.string()) != std::string::npos) {
            found = record.level == platform::LogLevel::error;
        }
    }
    EXPECT_TRUE(found);
}

TEST_F(DomainManagerTest, RemountAllRegistersAgainOnlyAfterEveryRemoval) {
    const auto a = makeAccount("A");
    const auto b = makeAccount("B");
    storeAccounts({a, b});
    auto manager = makeManager();
    manager->remountAll();
    answerListing({DomainManager::domainFor(a), DomainManager::domainFor(b)});
    // B's removal fails while A's is still out: the reapply waits, so there is no second listing
    // yet.
    ASSERT_TRUE(service.release("remove", b.id.string(), serviceError("busy")));
    queue.runPending();
    EXPECT_EQ(service.calls("getDomains").size(), 1u);
    // Once the last removal completes, failed ones counted, the second listing starts.
    ASSERT_TRUE(service.release("remove", a.id.string()));
    queue.runPending();
    EXPECT_EQ(service.calls("getDomains").size(), 2u);
}

TEST_F(DomainManagerTest, RemountAllWithNoDomainsAppliesAtOnce) {
    auto manager = makeManager();
    manager->remountAll();
    // A failed listing leaves nothing to remove, so the reapply's listing follows at once.
    ASSERT_TRUE(service.releaseDomains({}, serviceError("unreachable")));
    queue.runPending();
    EXPECT_EQ(service.calls("getDomains").size(), 2u);
}

TEST_F(DomainManagerTest, RemountWithDamagedAccountsFileRemovesNothing) {
    const auto work = makeAccount("Work");
    storeAccounts({work});
    damageAccountsFile();
    auto manager = makeManager();
    manager->remountAll();
    // A remount also removes no domain while the file is damaged.
    answerListing({DomainManager::domainFor(work)});
    EXPECT_TRUE(service.calls("remove").empty());
}

TEST_F(DomainManagerTest, ForceRemountMarkerIsConsumedOnce) {
    auto manager = makeManager();
    // Without a marker file the answer is false and nothing is deleted.
    EXPECT_FALSE(manager->consumeForceRemountMarker());
    const auto marker = platform::ContainerLayout(dir.path()).forceRemountMarker();
    std::ofstream(marker) << "";
    // A present marker gives true and is deleted, so the next call sees none.
    EXPECT_TRUE(manager->consumeForceRemountMarker());
    EXPECT_FALSE(std::filesystem::exists(marker));
    EXPECT_FALSE(manager->consumeForceRemountMarker());

    // A container folder that does not exist also gives false instead of throwing.
    auto missing = DomainManager::create({queue, service, secrets, dir.path() / "absent"});
    EXPECT_FALSE(missing->consumeForceRemountMarker());
}

TEST_F(DomainManagerTest, PendingChangesAreAskedOfTheAccountsDomain) {
    struct Case {
        const char* name;
        host::PendingChanges answer;
        std::exception_ptr error;
        host::PendingChanges seen;
    };
    // providerNotFound is read as nothing pending, a count of zero; any other error gives no count
    // and the error's text.
    const std::vector<Case> cases = {
        {"counted", {4, {}}, nullptr, {4, {}}},
        {"not registered: no replica",
         {},
         std::make_exception_ptr(
             fp::FileProviderError(fp::FileProviderErrorCode::providerNotFound)),
         {0, {}}},
        {"daemon fails",
         {},
         serviceError("The daemon does not answer."),
         {std::nullopt, "The daemon does not answer."}},
    };
    // One manager serves all cases, each with its own seen value set only by the callback.
    auto manager = makeManager();
    const auto account = makeAccount("Work");
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        std::optional<host::PendingChanges> seen;
        manager->pendingChanges(account, [&](host::PendingChanges changes) { seen = changes; });
        ASSERT_TRUE(service.releasePending(DomainManager::domainFor(account).identifier,
                                           testCase.answer, testCase.error));
        EXPECT_FALSE(seen);  // on the main queue, not the service's thread
        queue.runPending();
        EXPECT_EQ(seen, testCase.seen);
    }
}

}  // namespace
}  // namespace corvane::app
