/*
 * Tests the store that keeps one secret per account UUID in a keychain backend, and in a private
 * file under the container's Corvane/secrets folder when the keychain reports missingEntitlement.
 * Each test drives the static KeychainStore calls against an in-memory backend. The backend
 * records every operation and can be scripted to return chosen statuses, so tests check the call
 * sequence, the item, the fallback file and its permissions. Writes try the keychain first and
 * remove an old file only after the item is stored. Reads try the keychain and then the file.
 * Deletes remove the item and then the file.
 */
#include "SharedModels/KeychainStore.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "Platform/Errors.hpp"
#include "Platform/FileIO.hpp"
#include "Platform/Logger.hpp"
#include "SharedModels/CorvaneConstants.hpp"
#include "support/InMemorySecretBackend.hpp"
#include "support/TempDir.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using platform::SecStatus::itemNotFound;
using platform::SecStatus::missingEntitlement;
using Op = testing::InMemorySecretBackend::Op;

// Keeps only the permission bits, so results compare directly with 0600 or 0700. A failed stat is
// recorded as a test failure, and the zeroed struct then yields 0.
unsigned modeOf(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// The shared container is a fresh temporary folder handed to the store.
class KeychainStoreTest : public ::testing::Test {
  protected:
    // Rebuilds the expected layout <container>/Corvane/secrets/<account string> by hand, so the
    // store's own paths are checked rather than reused.
    const fs::path& container() const { return container_.path(); }
    fs::path secretsFolder() const { return container() / "Corvane" / "secrets"; }
    fs::path fallbackFile() const { return secretsFolder() / account_.string(); }
    // Creates the folders with default permissions and truncates any earlier file, so a test can
    // plant a fallback secret without going through the store.
    void writeFallbackFile(const std::string& bytes) {
        fs::create_directories(secretsFolder());
        std::ofstream(fallbackFile(), std::ios::binary | std::ios::trunc) << bytes;
    }
    platform::SecretItemQuery query() const { return KeychainStore::baseQuery(account_); }

    // Each test gets its own temporary container, empty backend and random account, so no state
    // carries over between tests.
    testing::TempDir container_;
    testing::InMemorySecretBackend keychain_;
    platform::Uuid account_ = platform::Uuid::random();
};

TEST_F(KeychainStoreTest, BaseQueryAddressesTheSharedItem) {
    // Later tests inspect items through this same query, so these fields fix which stored item
    // they look at.
    const auto q = query();
    EXPECT_EQ(q.service, "com.pellmoorsoftware.corvane.secret-key");
    EXPECT_EQ(q.account, account_.string());
    EXPECT_EQ(q.accessGroup, "K2MW7QX4TB.com.pellmoorsoftware.corvane.shared");
}

TEST_F(KeychainStoreTest, SetTwiceAddsThenUpdatesOneItem) {
    KeychainStore::setSecret(keychain_, container(), "first", account_);
    KeychainStore::setSecret(keychain_, container(), "second", account_);
    // Each set first looks the item up to learn whether it exists. The first set then adds the
    // item and the second updates it, leaving one item.
    EXPECT_EQ(keychain_.ops(),
              (std::vector<Op>{Op::copyMatching, Op::add, Op::copyMatching, Op::update}));
    // The existence check must not fetch the secret's data.
    EXPECT_FALSE(keychain_.calls()[0].returnData);
    EXPECT_EQ(keychain_.itemCount(), 1u);
    EXPECT_EQ(keychain_.item(query()), "second");
    EXPECT_EQ(KeychainStore::secret(keychain_, container(), account_), "second");
}

TEST_F(KeychainStoreTest, UnreachableKeychainFallsBackToAPrivateFile) {
    // Every backend call now returns missingEntitlement, the status that sends writes to the file.
    keychain_.scriptAll(missingEntitlement);
    platform::ScopedLogCapture capture;
    // The trailing space shows the secret is stored byte for byte, with no trimming.
    KeychainStore::setSecret(keychain_, container(), "s3cret ", account_);

    EXPECT_EQ(platform::readWholeFile(fallbackFile()), "s3cret ");
    // The file is owner read/write only, and both the secrets folder and its Corvane parent are
    // owner-only.
    EXPECT_EQ(modeOf(fallbackFile()), 0600u);
    EXPECT_EQ(modeOf(secretsFolder()), 0700u);
    EXPECT_EQ(modeOf(secretsFolder().parent_path()), 0700u);
    EXPECT_EQ(KeychainStore::fallbackFileURL(container(), account_), fallbackFile());
    const auto records = capture.records();
    // Exactly one notice is logged to explain the fallback.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, platform::LogLevel::notice);
    EXPECT_EQ(records[0].category, "KeychainStore");
    EXPECT_EQ(records[0].subsystem, CorvaneConstants::subsystem);
    EXPECT_EQ(records[0].message,
              "Keychain access group unavailable (unprovisioned build); using group-container "
              "fallback for secrets");
    EXPECT_EQ(KeychainStore::secret(keychain_, container(), account_),
              "s3cret ");  // trailing space kept
}

TEST_F(KeychainStoreTest, FallbackFolderIsMadePrivateOnEveryWrite) {
    // The folder already exists with looser 0755 permissions, so the store must tighten it on
    // every fallback write, not only when it creates the folder.
    fs::create_directories(secretsFolder());
    ::chmod(secretsFolder().c_str(), 0755);
    // Only add fails: the lookup finds no item, and the add's missingEntitlement leads to the
    // file.
    keychain_.script(Op::add, missingEntitlement);
    KeychainStore::setSecret(keychain_, container(), "x", account_);
    EXPECT_EQ(modeOf(secretsFolder()), 0700u);
    EXPECT_EQ(modeOf(fallbackFile()), 0600u);
}

TEST_F(KeychainStoreTest, FallbackWriteFailuresAreThrown) {
    keychain_.scriptAll(missingEntitlement);
    try {
        // The container itself does not exist, so opening the file fails with noSuchFile.
        KeychainStore::setSecret(keychain_, container() / "missing", "x", account_);
        FAIL() << "no container, yet the secret was stored";
    } catch (const platform::FileError& e) {
        EXPECT_EQ(e.code(), platform::FileErrorCode::noSuchFile);
    }
    // The store does not create a missing container.
    EXPECT_FALSE(fs::exists(container() / "missing"));
    // A file where the secrets folder should be.
    fs::create_directories(secretsFolder().parent_path());
    // A regular file where the secrets folder belongs makes the folder step fail. The store throws
    // rather than replacing it, so the file keeps its contents.
    std::ofstream(secretsFolder()) << "blocker";
    EXPECT_THROW(KeychainStore::setSecret(keychain_, container(), "x", account_),
                 platform::FileError);
    EXPECT_EQ(platform::readWholeFile(secretsFolder()), "blocker");
}

TEST_F(KeychainStoreTest, OtherFailuresThrowAndLeaveTheFallbackFile) {
    writeFallbackFile("old");
    // A status other than missingEntitlement is thrown as a KeychainError carrying that status. It
    // never falls back, so the old file keeps "old".
    keychain_.script(Op::add, platform::SecStatus::interactionNotAllowed);
    try {
        KeychainStore::setSecret(keychain_, container(), "new", account_);
        FAIL() << "a failed add was reported as success";
    } catch (const KeychainError& e) {
        EXPECT_EQ(e.status(), platform::SecStatus::interactionNotAllowed);
        // The message format is "Keychain error <status>: <description>".
        EXPECT_STREQ(e.what(), "Keychain error -25308: User interaction is not allowed.");
    }
    EXPECT_EQ(platform::readWholeFile(fallbackFile()), "old");

    // The update path fails the same way when the item exists.
    keychain_.putItem(query(), "item");
    // With the item present the store takes the update path. A failing update leaves both the item
    // and the file unchanged.
    keychain_.script(Op::update, -25293);
    EXPECT_THROW(KeychainStore::setSecret(keychain_, container(), "new", account_), KeychainError);
    EXPECT_EQ(keychain_.item(query()), "item");
    EXPECT_EQ(platform::readWholeFile(fallbackFile()), "old");
}

TEST_F(KeychainStoreTest, SuccessfulWriteRemovesAnOldFallbackFileAfterwards) {
    writeFallbackFile("old");
    bool fileThereDuringAdd = false;
    // The observer runs at each backend call, so it sees whether the file was still on disk while
    // add ran.
    keychain_.observe([&](const testing::InMemorySecretBackend::Call& call) {
        if (call.op == Op::add)
            fileThereDuringAdd = fs::exists(fallbackFile());
    });
    KeychainStore::setSecret(keychain_, container(), "new", account_);
    // The file goes only once the keychain holds the secret.
    EXPECT_TRUE(fileThereDuringAdd);
    EXPECT_FALSE(fs::exists(fallbackFile()));
    EXPECT_EQ(keychain_.item(query()), "new");
}

TEST_F(KeychainStoreTest, ReadingPrefersTheKeychainThenTheFile) {
    // item is what the keychain holds and lookupStatus overrides the copyMatching result. file is
    // the fallback contents. expected is the secret returned, or nullopt for a throw whose status
    // must equal errorStatus.
    struct Case {
        const char* name;
        std::optional<std::string> item;
        std::optional<std::int32_t> lookupStatus;
        std::optional<std::string> file;
        std::optional<std::string> expected;
        std::int32_t errorStatus;
    };
    // A keychain item that is not valid UTF-8 counts as no item. With no file that ends in status
    // 0. A non-UTF-8 file ends in itemNotFound. An unreachable keychain with no file rethrows
    // missingEntitlement.
    const Case cases[] = {
        {"keychain wins", "A", std::nullopt, "B", "A", 0},
        {"file when no item", std::nullopt, std::nullopt, "x ", "x ", 0},
        {"neither", std::nullopt, std::nullopt, std::nullopt, std::nullopt, itemNotFound},
        {"item not utf-8, no file", std::string("\xFF\xFE"), std::nullopt, std::nullopt,
         std::nullopt, 0},
        {"item not utf-8, file", std::string("\xFF\xFE"), std::nullopt, "y", "y", 0},
        {"file not utf-8", std::nullopt, std::nullopt, std::string("\xC3("), std::nullopt,
         itemNotFound},
        {"unreachable keychain, file", std::nullopt, missingEntitlement, "z", "z", 0},
        {"unreachable keychain, no file", std::nullopt, missingEntitlement, std::nullopt,
         std::nullopt, missingEntitlement},
        {"empty secret in the file", std::nullopt, std::nullopt, "", "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a fresh backend, but the container is shared, so the file is removed
        // before the case writes its own.
        testing::InMemorySecretBackend keychain;
        if (c.item)
            keychain.putItem(query(), *c.item);
        if (c.lookupStatus)
            keychain.script(Op::copyMatching, *c.lookupStatus);
        fs::remove(fallbackFile());
        if (c.file)
            writeFallbackFile(*c.file);

        if (c.expected) {
            EXPECT_EQ(KeychainStore::secret(keychain, container(), account_), *c.expected);
        } else {
            try {
                KeychainStore::secret(keychain, container(), account_);
                ADD_FAILURE() << "a secret was returned";
            } catch (const KeychainError& e) {
                EXPECT_EQ(e.status(), c.errorStatus);
                EXPECT_TRUE(std::string(e.what()).starts_with(
                    "Keychain error " + std::to_string(c.errorStatus) + ": "));
            }
        }
        ASSERT_FALSE(keychain.calls().empty());
        // Unlike the existence check in writes, a read's first call asks for the data.
        EXPECT_TRUE(keychain.calls()[0].returnData);
    }
}

TEST_F(KeychainStoreTest, DeleteRemovesBothAndNeverFails) {
    // Deleting what is not there is a no-op that does not throw.
    KeychainStore::deleteSecret(keychain_, container(), account_);  // neither exists

    keychain_.putItem(query(), "s");
    writeFallbackFile("s");
    bool fileThereDuringRemove = false;
    // Records whether the file still existed while the keychain item was being removed.
    keychain_.observe([&](const testing::InMemorySecretBackend::Call& call) {
        if (call.op == Op::remove)
            fileThereDuringRemove = fs::exists(fallbackFile());
    });
    KeychainStore::deleteSecret(keychain_, container(), account_);
    keychain_.observe(nullptr);
    EXPECT_TRUE(fileThereDuringRemove);  // the item goes first, then the file
    // One remove per deleteSecret call across both calls. No lookup precedes a delete.
    EXPECT_EQ(keychain_.ops(), (std::vector<Op>{Op::remove, Op::remove}));
    EXPECT_EQ(keychain_.itemCount(), 0u);
    EXPECT_FALSE(fs::exists(fallbackFile()));

    writeFallbackFile("s");
    // Even when every keychain call fails, the file is still removed and nothing is thrown.
    keychain_.scriptAll(missingEntitlement);
    KeychainStore::deleteSecret(keychain_, container(), account_);
    EXPECT_FALSE(fs::exists(fallbackFile()));

    KeychainStore::deleteSecret(keychain_, container() / "missing", account_);  // no container
}

// A fallback write cut short by a crash leaves a temporary copy of the secret beside the file.
// Deleting the secret, or storing it in the keychain, leaves no copy behind; copies of other
// accounts' files stay.
TEST_F(KeychainStoreTest, LeftoverCopiesOfTheFallbackFileGo) {
    const platform::Uuid other = platform::Uuid::random();
    // Leftovers are named ".<uuid>.tmp-<suffix>". The other account's leftover shares the suffix,
    // so matching must go by account.
    const std::string leftover = "." + account_.string() + ".tmp-Ab12Cd";
    const std::string othersLeftover = "." + other.string() + ".tmp-Ab12Cd";
    for (const bool byDelete : {true, false}) {
        SCOPED_TRACE(byDelete ? "delete" : "keychain write");
        writeFallbackFile("s");
        std::ofstream(secretsFolder() / leftover) << "s";
        std::ofstream(secretsFolder() / othersLeftover) << "t";
        if (byDelete) {
            KeychainStore::deleteSecret(keychain_, container(), account_);
        } else {
            // The keychain is reachable here, so the write lands there and then clears the file
            // and this account's leftovers.
            KeychainStore::setSecret(keychain_, container(), "s", account_);
        }
        EXPECT_FALSE(fs::exists(fallbackFile()));
        EXPECT_FALSE(fs::exists(secretsFolder() / leftover));
        EXPECT_TRUE(fs::exists(secretsFolder() / othersLeftover));
    }
}

TEST(KeychainErrorTest, DescriptionNamesTheStatus) {
    // Unknown statuses read "unknown"; known ones carry their description after the number.
    const std::pair<std::int32_t, const char*> cases[] = {
        {12345, "Keychain error 12345: unknown"},
        {-25300, "Keychain error -25300: The specified item could not be found in the keychain."},
        {-34018, "Keychain error -34018: A required entitlement isn't present."},
        {platform::SecStatus::internalComponent,
         "Keychain error -2070: An internal component failed."},
        {-25291,
         "Keychain error -25291: No keychain is available. You may need to restart your "
         "computer."},
        {-26276, "Keychain error -26276: unknown"},
        {0, "Keychain error 0: No error."},
    };
    for (const auto& [status, text] : cases) {
        EXPECT_STREQ(KeychainError(status).what(), text);
        // Built through the KeychainStore scope too, the status comes back unchanged.
        EXPECT_EQ(KeychainStore::KeychainError(status).status(), status);
    }
}

}  // namespace
}  // namespace corvane
