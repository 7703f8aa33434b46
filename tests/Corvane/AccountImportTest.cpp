/*
 * Tests the account import: `decodeImportFile` for the JSON format, and
 * DomainManager::importPendingAccount for storing records into AccountStore, with secrets written
 * through an in-memory keychain backend. Refused records or unreadable files are moved to a
 * private ".failed" file whose path is named in statusMessage. That message is still present after
 * applyDomains and the scripted domain service's answer have been processed, and it clears once
 * the user saves an account. The last tests check the guards applied before the file is read:
 * permission bits, symbolic links, non-regular files, file owner, and a damaged accounts file.
 */
#include "Corvane/Core/AccountImport.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "Corvane/Core/DomainManager.hpp"
#include "Platform/ContainerLayout.hpp"
#include "Platform/FileIO.hpp"
#include "SharedModels/AccountStore.hpp"
#include "SharedModels/KeychainStore.hpp"
#include "support/InMemorySecretBackend.hpp"
#include "support/ManualClock.hpp"
#include "support/ManualMainQueue.hpp"
#include "support/ScriptedDomainService.hpp"
#include "support/TempDir.hpp"

namespace corvane::app {
namespace {

// A minimal valid record with only the five keys these tests treat as required; region, prefix,
// usePathStyle and cacheCapMB are left to their defaults.
const char* const kOne = R"({"displayName":"Work","endpoint":"https://s3.test","bucket":"b",
  "accessKeyID":"AK","secretAccessKey":"SK"})";

TEST(AccountImportDecodeTest, AcceptsWhatTheFormatAllowsAndRefusesTheRest) {
    struct Case {
        const char* name;
        std::string text;
        std::optional<std::size_t> records;  // none: undecodable
        std::vector<std::string> refused = {};
    };
    // Only text that fails as a whole (not JSON, or a top-level string) decodes to nullopt. A bad
    // record inside an array or object is refused on its own, with an entry of the form "record i
    // of n", and the valid records beside it are kept.
    const std::vector<Case> cases = {
        {"one object", kOne, 1},
        {"an array", std::string("[") + kOne + "," + kOne + "]", 2},
        {"an empty array", "[]", 0},
        {"not JSON", "{", std::nullopt},
        {"a record without bucket is refused alone",
         std::string("[") + kOne +
             R"(,{"displayName":"x","endpoint":"e","accessKeyID":"a","secretAccessKey":"s"}])",
         1,
         {"record 2 of 2 is refused: \"bucket\" is missing."}},
        {"a null required key",
         R"({"displayName":"W","endpoint":"e","bucket":null,
          "accessKeyID":"a","secretAccessKey":"s"})",
         0,
         {"record 1 of 1 is refused: \"bucket\" is missing."}},
        {"a wrong type",
         R"({"displayName":"W","endpoint":"e","bucket":"b","accessKeyID":"a",
          "secretAccessKey":"s","usePathStyle":1})",
         0,
         {"record 1 of 1 is refused: \"usePathStyle\" is not true or false."}},
        {"a text where a text belongs not",
         R"({"displayName":7,"endpoint":"e","bucket":"b",
          "accessKeyID":"a","secretAccessKey":"s"})",
         0,
         {"record 1 of 1 is refused: \"displayName\" is not a text."}},
        {"a fractional cap",
         R"({"displayName":"W","endpoint":"e","bucket":"b","accessKeyID":"a",
          "secretAccessKey":"s","cacheCapMB":2.5})",
         0,
         {"record 1 of 1 is refused: \"cacheCapMB\" is not a whole number of megabytes."}},
        {"a cap beyond 64 bits",
         R"({"displayName":"W","endpoint":"e","bucket":"b",
          "accessKeyID":"a","secretAccessKey":"s","cacheCapMB":18446744073709551615})",
         0,
         {"record 1 of 1 is refused: \"cacheCapMB\" is not a whole number of megabytes."}},
        {"a top level string", R"("text")", std::nullopt},
        {"an array of numbers", "[1]", 0, {"record 1 of 1 is refused: it is not a JSON object."}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto decoded = decodeImportFile(c.text);
        // Presence is compared first, so the dereferences below only run on a decoded result.
        ASSERT_EQ(decoded.has_value(), c.records.has_value());
        if (decoded) {
            EXPECT_EQ(decoded->records.size(), *c.records);
            EXPECT_EQ(decoded->refused, c.refused);
        }
    }
}

TEST(AccountImportDecodeTest, DefaultsAbsentAndNullValues) {
    // A null region is treated like an absent one and falls back to "us-east-1", and the unknown
    // "extra" key is ignored rather than refused.
    const auto decoded = decodeImportFile(R"({"displayName":"W","endpoint":"e","bucket":"b",
      "accessKeyID":"a","secretAccessKey":"s","region":null,"extra":true})");
    ASSERT_TRUE(decoded);
    ASSERT_EQ(decoded->records.size(), 1u);
    const auto& record = decoded->records.front();
    EXPECT_EQ(record.region, "us-east-1");
    EXPECT_EQ(record.prefix, "");
    EXPECT_FALSE(record.usePathStyle);
    EXPECT_EQ(record.cacheCapMB, std::nullopt);
}

class AccountImportTest : public ::testing::Test {
  protected:
    // Runs for each test before the fixture's manager is used; the tests below that expect a
    // silent import rely on this container being prepared.
    void SetUp() override { AccountStore::corvaneFolderURL(dir.path()); }

    std::filesystem::path importFile() const {
        return platform::ContainerLayout(dir.path()).importAccountFile();
    }
    // Defaults to 0600, owner-only access; FileThatOthersCouldReachIsLeftUnread shows that 0640
    // and 0604 are refused.
    void writeImport(const std::string& text, mode_t mode = 0600) {
        std::ofstream(importFile()) << text;
        ::chmod(importFile().c_str(), mode);
    }
    // Substring search over all captured log records; any match counts.
    bool logged(const std::string& part) const {
        for (const auto& record : capture.records()) {
            if (record.message.find(part) != std::string::npos) {
                return true;
            }
        }
        return false;
    }

    // A container, domain service and manager of their own, for one case of a table.
    struct Fresh {
        // The manager gets this Fresh's own domain service and container but the fixture's queue
        // and secret backend, so stored secrets carry over from one case to the next.
        explicit Fresh(AccountImportTest& test)
            : importer(
                  DomainManager::create({test.queue, domains, test.secrets, container.path()})) {}
        testing::TempDir container;
        // Members are initialised in declaration order, so this comma expression runs the folder
        // call after `container` exists and before `importer` is created.
        bool hasFolder = (AccountStore::corvaneFolderURL(container.path()), true);
        testing::ScriptedDomainService domains;
        std::shared_ptr<DomainManager> importer;
        std::filesystem::path file =
            platform::ContainerLayout(container.path()).importAccountFile();
    };

    testing::TempDir dir;
    testing::ManualClock clock;
    testing::ManualMainQueue queue{clock};
    testing::ScriptedDomainService service;
    testing::InMemorySecretBackend secrets;
    platform::ScopedLogCapture capture;
    std::shared_ptr<DomainManager> manager =
        DomainManager::create({queue, service, secrets, dir.path()});
};

TEST_F(AccountImportTest, OneObjectIsImportedWithItsSecretAndTheFileRemoved) {
    writeImport(kOne);
    manager->importPendingAccount();
    const auto accounts = AccountStore::load(dir.path());
    ASSERT_EQ(accounts.size(), 1u);
    EXPECT_EQ(accounts[0].displayName, "Work");
    EXPECT_EQ(accounts[0].region, "us-east-1");
    EXPECT_EQ(secrets.item(KeychainStore::baseQuery(accounts[0].id)), "SK");
    EXPECT_FALSE(std::filesystem::exists(importFile()));
    // A brand-new account gives the domain service nothing to disconnect.
    EXPECT_TRUE(service.calls("disconnect").empty());  // a new account: nothing to restart
    EXPECT_TRUE(logged("imported account Work"));
}

TEST_F(AccountImportTest, EmptyArrayImportsNothingAndRemovesTheFile) {
    writeImport("[]");
    manager->importPendingAccount();
    EXPECT_FALSE(std::filesystem::exists(importFile()));
    // An empty array is not a failure: nothing is logged, the file is still removed, and the
    // domain service is never called.
    EXPECT_TRUE(capture.records().empty());
    EXPECT_TRUE(service.calls().empty());
}

// Only what was not imported is kept: a secret already in the keychain has no copy left beside
// it, and the status says how many accounts came in and why the rest did not.
TEST_F(AccountImportTest, AMalformedRecordOrFileIsSetAsideShownAndTheValidRecordsImported) {
    // Lacks "bucket", so it is the record refused in the first case.
    const std::string refusedRecord =
        R"({"accessKeyID":"a","displayName":"x","endpoint":"e","secretAccessKey":"s"})";
    struct Case {
        const char* name;
        std::string text;
        std::vector<std::string> imported;
        std::string message;  // before the sentence naming the kept file
        std::string keptAs;
        std::optional<std::string> keptText;  // none: the file as it was
    };
    // In the first case only the refused record is kept, re-serialised with two-space indentation
    // plus a newline, while the valid Work record is imported and left out of the kept file. In
    // the second case the unparsable text is kept byte for byte.
    const std::vector<Case> cases = {
        {"a record without bucket beside a valid one",
         std::string("[") + kOne + "," + refusedRecord + "]",
         {"Work"},
         "Import incomplete: 1 of 2 accounts imported; record 2 of 2 is refused: \"bucket\" is "
         "missing.",
         " The refused records are kept as ",
         nlohmann::json::array({nlohmann::json::parse(refusedRecord)}).dump(2) + "\n"},
        {"a file that is not JSON",
         R"([{"displayName":"x")",
         {},
         "Import failed: import-account.json is not valid JSON.",
         " The import file is kept as ",
         std::nullopt},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        Fresh fresh(*this);
        // The temporary stream is closed at the end of this statement, so the chmod below acts on
        // the finished file.
        std::ofstream(fresh.file) << testCase.text;
        ::chmod(fresh.file.c_str(), 0600);

        fresh.importer->importPendingAccount();
        // The start-up reconciliation that follows keeps showing the failure.
        fresh.importer->applyDomains();
        // Lets the scripted service answer the requests from applyDomains; runPending then applies
        // those answers on the main queue before the status is checked.
        fresh.domains.releaseAll();
        queue.runPending();

        std::vector<std::string> names;
        for (const auto& account : AccountStore::load(fresh.container.path())) {
            names.push_back(account.displayName);
        }
        EXPECT_EQ(names, testCase.imported);
        auto kept = fresh.file;
        kept += ".failed";
        EXPECT_FALSE(std::filesystem::exists(fresh.file));  // not refused again at the next start
        ASSERT_TRUE(std::filesystem::exists(kept));
        EXPECT_EQ(platform::readWholeFile(kept), testCase.keptText.value_or(testCase.text));
        // Masking with 07777 keeps only the permission bits; the kept file must be owner-only.
        struct stat info {};
        ASSERT_EQ(::stat(kept.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, 0600u);
        EXPECT_EQ(fresh.importer->statusMessage(),
                  testCase.message + testCase.keptAs + kept.string() + ".");
    }
}

// The stored prefixless account and its copy with prefix "docs" share endpoint and bucket. The
// imported record is expected to update the prefixless one in place, keeping its id, while the
// prefixed copy stays unchanged.
TEST_F(AccountImportTest, MatchingRecordKeepsTheStoredIdAndAPrefixlessOneAddsBeside) {
    AccountConfig stored;
    stored.id = platform::Uuid::random();
    stored.displayName = "Old";
    stored.endpoint = "https://s3.test";
    stored.bucket = "b";
    stored.accessKeyID = "OLD";
    stored.cacheCapMB = 10;
    stored.flavor = ProviderFlavor::aws;
    AccountConfig prefixed = stored;
    prefixed.id = platform::Uuid::random();
    prefixed.prefix = "docs";
    AccountStore::save(dir.path(), {prefixed, stored});
    KeychainStore::setSecret(secrets, dir.path(), "kept", stored.id);

    // The empty secretAccessKey leaves the stored "kept" secret in place, and the absent flavor
    // and cacheCapMB replace the stored aws and 10.
    writeImport(R"([{"displayName":"New","endpoint":"https://s3.test","bucket":"b",
      "accessKeyID":"AK","secretAccessKey":""}])");
    manager->importPendingAccount();
    const auto accounts = AccountStore::load(dir.path());
    ASSERT_EQ(accounts.size(), 2u);
    EXPECT_EQ(accounts[0], prefixed);
    EXPECT_EQ(accounts[1].id, stored.id);
    EXPECT_EQ(accounts[1].displayName, "New");
    EXPECT_EQ(accounts[1].flavor, std::nullopt);
    EXPECT_EQ(accounts[1].cacheCapMB, std::nullopt);
    EXPECT_EQ(secrets.item(KeychainStore::baseQuery(stored.id)), "kept");
}

TEST_F(AccountImportTest, FailingRecordIsShownAndTheOthersStillImported) {
    // The first record's cap does not fit; the second's keychain write fails; the third lands.
    writeImport(R"([
      {"displayName":"Huge","endpoint":"e","bucket":"1","accessKeyID":"a","secretAccessKey":"s",
       "cacheCapMB":8796093022208},
      {"displayName":"Keyless","endpoint":"e","bucket":"2","accessKeyID":"a",
       "secretAccessKey":"s"},
      {"displayName":"Fine","endpoint":"e","bucket":"3","accessKeyID":"a","secretAccessKey":""}
    ])");
    // Every keychain call now fails. "Fine" has an empty secret and needs no keychain write, so it
    // lands. "Keyless" is stored before its write fails, so it is listed but still counted as
    // refused: 1 of 3 imported.
    secrets.scriptAll(platform::SecStatus::interactionNotAllowed);
    manager->importPendingAccount();
    const auto accounts = AccountStore::load(dir.path());
    std::vector<std::string> names;
    for (const auto& account : accounts) {
        names.push_back(account.displayName);
    }
    // The keychain failure comes after the account was written, as for the form.
    EXPECT_EQ(names, (std::vector<std::string>{"Keyless", "Fine"}));
    EXPECT_TRUE(logged("account import failed: The local cache cap"));
    EXPECT_TRUE(logged("account import failed: Keychain error"));
    ASSERT_TRUE(manager->statusMessage());
    // rfind with position 0 matches only at the start, so this checks that the message begins with
    // that text.
    EXPECT_EQ(manager->statusMessage()->rfind(
                  "Import incomplete: 1 of 3 accounts imported; record 1 of 3 is refused: The "
                  "local cache cap",
                  0),
              0u);
    EXPECT_NE(manager->statusMessage()->find(" record 2 of 3 is refused: Keychain error"),
              std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(importFile()));
    auto kept = importFile();
    kept += ".failed";
    // The two refused records stay, the keychain's refusal included: its secret is stored
    // nowhere else.
    const auto keptRecords = nlohmann::json::parse(platform::readWholeFile(kept));
    // The kept file holds both refused records, including Keyless's secret "s", even though
    // Keyless's account was written.
    ASSERT_EQ(keptRecords.size(), 2u);
    EXPECT_EQ(keptRecords[0]["displayName"], "Huge");
    EXPECT_EQ(keptRecords[1]["displayName"], "Keyless");
    EXPECT_EQ(keptRecords[1]["secretAccessKey"], "s");
}

// A refused record's secret is in the import file only: the file is set aside, private, under a
// name the next start does not import again, and the failure outlasts the start-up
// reconciliation until the user changes an account.
TEST_F(AccountImportTest, ARefusedRecordKeepsItsFileAndStaysShown) {
    struct Case {
        const char* name;
        const char* cap;
    };
    // A cap of -1, the smallest 64-bit value, and 2^43; the test name expects each to be refused
    // with the cache-cap message.
    const std::vector<Case> cases = {
        {"a negative cap", "-1"},
        {"the most negative cap", "-9223372036854775808"},
        {"a cap whose bytes do not fit", "8796093022208"},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        Fresh fresh(*this);
        const std::string text =
            std::string(R"({"displayName":"Work","endpoint":"e","bucket":"b","accessKeyID":"a",)"
                        R"("secretAccessKey":"only copy","cacheCapMB":)") +
            testCase.cap + "}";
        // The input is read-only for its owner (0400), yet the kept copy is expected to end up at
        // 0600.
        std::ofstream(fresh.file) << text;
        ::chmod(fresh.file.c_str(), 0400);

        fresh.importer->importPendingAccount();
        fresh.importer->applyDomains();
        // Answers the pending domain request with an empty list; the assertion fails if no request
        // was waiting.
        ASSERT_TRUE(fresh.domains.releaseDomains({}));
        queue.runPending();

        // The only record was refused, so no account is stored.
        EXPECT_TRUE(AccountStore::load(fresh.container.path()).empty());
        EXPECT_FALSE(std::filesystem::exists(fresh.file));
        auto kept = fresh.file;
        kept += ".failed";
        ASSERT_TRUE(std::filesystem::exists(kept));
        EXPECT_EQ(platform::readWholeFile(kept), text);
        struct stat info {};
        ASSERT_EQ(::stat(kept.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, 0600u);
        ASSERT_TRUE(fresh.importer->statusMessage());
        EXPECT_EQ(*fresh.importer->statusMessage(),
                  "Import failed: " + std::string(EditorState::kCacheCapMessage) +
                      " The import file is kept as " + kept.string() + ".");

        // The user's own save ends it.
        AccountConfig account;
        account.id = platform::Uuid::random();
        account.displayName = "Work";
        account.endpoint = "e";
        account.bucket = "b";
        // A user save through the same manager, followed by the domain service's answer, clears
        // the import failure.
        fresh.importer->saveAccount(account, std::nullopt);
        fresh.domains.releaseAll();
        queue.runPending();
        EXPECT_EQ(fresh.importer->statusMessage(), std::nullopt);
    }
}

TEST_F(AccountImportTest, AnotherRefusedFileIsKeptBesideTheFirst) {
    auto first = importFile();
    first += ".failed";
    // A ".failed" file already exists; it must not be overwritten, so the new refusal is kept as
    // ".failed.2".
    std::ofstream(first) << "earlier";
    writeImport(R"({"displayName":"W","endpoint":"e","bucket":"b","accessKeyID":"a",
      "secretAccessKey":"s","cacheCapMB":-5})");
    manager->importPendingAccount();
    auto second = importFile();
    second += ".failed.2";
    EXPECT_EQ(platform::readWholeFile(first), "earlier");
    EXPECT_TRUE(std::filesystem::exists(second));
    EXPECT_FALSE(std::filesystem::exists(importFile()));
}

// The import file is removed after reading and may hold the only copy of a secret: a name the
// form would refuse still lands, to be renamed in the settings.
TEST_F(AccountImportTest, ANameTheFormWouldRefuseIsStillImportedWithItsSecret) {
    AccountConfig stored;
    stored.id = platform::Uuid::random();
    stored.displayName = "Work";
    stored.endpoint = "https://s3.test";
    stored.bucket = "old";
    stored.accessKeyID = "OLD";
    AccountStore::save(dir.path(), {stored});
    writeImport(R"([
      {"displayName":"Work","endpoint":"e","bucket":"1","accessKeyID":"a","secretAccessKey":"s1"},
      {"displayName":"Home/Photos","endpoint":"e","bucket":"2","accessKeyID":"a",
       "secretAccessKey":"s2"}
    ])");
    // The first record reuses a stored account's name and the second contains a slash; both are
    // stored with their secrets, after the existing account at index 0.
    manager->importPendingAccount();
    const auto accounts = AccountStore::load(dir.path());
    ASSERT_EQ(accounts.size(), 3u);
    EXPECT_EQ(accounts[1].displayName, "Work");
    EXPECT_EQ(secrets.item(KeychainStore::baseQuery(accounts[1].id)), "s1");
    EXPECT_EQ(accounts[2].displayName, "Home/Photos");
    EXPECT_EQ(secrets.item(KeychainStore::baseQuery(accounts[2].id)), "s2");
    EXPECT_FALSE(logged("account import failed"));
}

TEST_F(AccountImportTest, FileThatOthersCouldReachIsLeftUnread) {
    struct Case {
        const char* name;
        std::function<void()> prepare;
        const char* reason;
    };
    // Used as the target of the symbolic link; it is owner-only, so only the link itself can cause
    // the refusal.
    const auto target = dir.path() / "elsewhere.json";
    const std::vector<Case> cases = {
        {"open to the group", [&] { writeImport(kOne, 0640); }, "open to other users"},
        {"open to others", [&] { writeImport(kOne, 0604); }, "open to other users"},
        {"a symbolic link",
         [&] {
             std::ofstream(target) << kOne;
             ::chmod(target.c_str(), 0600);
             std::filesystem::create_symlink(target, importFile());
         },
         "symbolic link"},
        {"a folder", [&] { std::filesystem::create_directory(importFile()); },
         "not a regular file"},
        {"a FIFO", [&] { ASSERT_EQ(::mkfifo(importFile().c_str(), 0600), 0); },
         "not a regular file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears what the previous case left at the import path, whether a file, link, folder or
        // FIFO.
        std::filesystem::remove_all(importFile());
        c.prepare();
        manager->importPendingAccount();
        EXPECT_TRUE(logged(c.reason));
        // symlink_status looks at the entry itself rather than what a link points to, so this
        // checks that the refused entry was left where it was.
        EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(importFile())));
        EXPECT_TRUE(AccountStore::load(dir.path()).empty());
    }
}

TEST_F(AccountImportTest, FileOfAnotherOwnerIsRefused) {
    writeImport(kOne);
    platform::Logger log("test", "import");
    // The third argument is the owner the file must have: one more than our effective uid is a
    // different user, so the read is refused, while our own uid returns the text unchanged.
    EXPECT_EQ(readImportFile(importFile(), log, ::geteuid() + 1), std::nullopt);
    EXPECT_TRUE(logged("belongs to another user"));
    EXPECT_EQ(readImportFile(importFile(), log, ::geteuid()), std::string(kOne));
}

TEST_F(AccountImportTest, DamagedAccountsFileKeepsTheImportFileForLater) {
    const auto accounts = platform::ContainerLayout(dir.path()).accountsFile();
    // "[{" cannot be parsed, so the import stops before writing any secret or calling the domain
    // service and keeps the import file for a later start.
    std::ofstream(accounts) << "[{";
    writeImport(kOne);
    manager->importPendingAccount();
    EXPECT_TRUE(std::filesystem::exists(importFile()));
    ASSERT_TRUE(manager->statusMessage());
    EXPECT_EQ(manager->statusMessage()->rfind("Import failed: The accounts file is damaged", 0),
              0u);
    EXPECT_EQ(secrets.itemCount(), 0u);
    EXPECT_TRUE(service.calls().empty());
}

TEST_F(AccountImportTest, MissingFileOrContainerIsSilent) {
    manager->importPendingAccount();
    // The container directory does not exist here, and the fixture's folder has no import file;
    // neither case should log anything.
    auto elsewhere = DomainManager::create({queue, service, secrets, dir.path() / "absent"});
    elsewhere->importPendingAccount();
    EXPECT_TRUE(capture.records().empty());
}

}  // namespace
}  // namespace corvane::app
