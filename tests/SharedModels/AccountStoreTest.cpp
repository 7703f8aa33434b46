/*
 * Tests AccountStore, which keeps the account list in Corvane/accounts.json inside a container
 * folder passed to every call. loadResult returns the accounts with an AccountFileState and
 * whether that list is authoritative, while load and config read from the same file. save replaces
 * the whole list and keeps any damaged file as accounts.json.unreadable or a numbered copy before
 * writing. The tests check folder and file permissions, the states for missing, damaged or blocked
 * files, saves that fail without changing anything, and a forked reader that must only ever see
 * complete lists.
 */
#include "SharedModels/AccountStore.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "Platform/Errors.hpp"
#include "Platform/FileIO.hpp"
#include "support/TempDir.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using AccountStore::AccountFileState;

// A random id per call keeps accounts distinct even when they share a name.
AccountConfig makeAccount(std::string name, std::optional<ProviderFlavor> flavor = {}) {
    AccountConfig account;
    account.id = platform::Uuid::random();
    account.displayName = std::move(name);
    account.endpoint = "https://s3.example.com";
    account.region = "us-east-1";
    account.bucket = "bucket";
    account.accessKeyID = "AKID";
    account.flavor = flavor;
    return account;
}

unsigned modeOf(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    // The mask keeps the permission, setuid, setgid and sticky bits, so the result compares
    // directly with 0700 or 0600.
    return st.st_mode & 07777;
}

void writeRaw(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

std::vector<std::string> namesIn(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    // directory_iterator gives no fixed order, so the names are sorted before any comparison.
    std::sort(names.begin(), names.end());
    return names;
}

// The shared container is a fresh temporary folder handed to the store.
class AccountStoreTest : public ::testing::Test {
  protected:
    const fs::path& container() const { return container_.path(); }
    fs::path corvaneFolder() const { return container() / "Corvane"; }
    fs::path accountsFile() const { return corvaneFolder() / "accounts.json"; }
    fs::path unreadableCopy() const { return corvaneFolder() / "accounts.json.unreadable"; }

    // Each test gets its own container, which exists from the start. The Corvane folder inside it
    // does not.
    testing::TempDir container_;
};

TEST_F(AccountStoreTest, MissingFileReadsEmptyAndCreatesPrivateFolder) {
    const auto result = AccountStore::loadResult(container());
    EXPECT_TRUE(result.accounts.empty());
    EXPECT_EQ(result.state, AccountFileState::missing);
    // A missing file is authoritative: the empty list is the real state, not a read failure.
    EXPECT_TRUE(result.isAuthoritative());
    ASSERT_TRUE(fs::is_directory(corvaneFolder()));
    EXPECT_EQ(modeOf(corvaneFolder()), 0700u);
    EXPECT_FALSE(AccountStore::config(container(), platform::Uuid::random()).has_value());
}

TEST_F(AccountStoreTest, ExistingFolderIsMadePrivate) {
    fs::create_directories(corvaneFolder());
    ::chmod(corvaneFolder().c_str(), 0755);
    // A plain load tightens an existing 0755 folder to 0700.
    AccountStore::load(container());
    EXPECT_EQ(modeOf(corvaneFolder()), 0700u);
}

TEST_F(AccountStoreTest, SaveAndLoadKeepOrderAndFields) {
    AccountConfig first = makeAccount("First", ProviderFlavor::minio);
    first.cacheCapMB = 10;
    const AccountConfig second = makeAccount("Second");
    AccountStore::save(container(), {first, second});

    const auto result = AccountStore::loadResult(container());
    EXPECT_EQ(result.state, AccountFileState::ok);
    EXPECT_EQ(result.accounts, (std::vector<AccountConfig>{first, second}));
    EXPECT_EQ(AccountStore::config(container(), second.id), second);
    // The accounts file is written as 0600.
    EXPECT_EQ(modeOf(accountsFile()), 0600u);

    AccountStore::save(container(), {second});  // whole list, no merge
    EXPECT_EQ(AccountStore::load(container()), std::vector<AccountConfig>{second});
    EXPECT_FALSE(AccountStore::config(container(), first.id).has_value());
    // Replacing a readable file leaves no unreadable copy behind.
    EXPECT_FALSE(fs::exists(unreadableCopy()));
}

TEST_F(AccountStoreTest, DuplicateIdsGiveTheFirst) {
    AccountConfig a = makeAccount("A");
    AccountConfig b = makeAccount("B");
    b.id = a.id;
    AccountStore::save(container(), {a, b});
    // With duplicate ids, config returns the earliest match in list order.
    EXPECT_EQ(AccountStore::config(container(), a.id)->displayName, "A");
}

TEST_F(AccountStoreTest, DamagedFilesReadEmptyButNotAuthoritative) {
    const AccountConfig good = makeAccount("Good");
    AccountStore::save(container(), {good});
    // This reuses the element exactly as saved and appends a copy with an unknown flavor, so
    // exactly one element is bad.
    nlohmann::json array = nlohmann::json::parse(platform::readWholeFile(accountsFile()));
    nlohmann::json unknownFlavor = array[0];
    unknownFlavor["flavor"] = "wasabi";
    array.push_back(unknownFlavor);

    // Each of these reads as unreadable: an empty list that is not authoritative, so callers can
    // tell damage from having no accounts.
    const std::pair<const char*, std::string> cases[] = {
        {"unknown flavor in one element", array.dump()},
        {"not json", "{{{"},
        {"an object, not a list", "{}"},
        {"empty file", ""},
        {"invalid utf-8", "[\"\xFF\"]"},
    };
    for (const auto& [name, bytes] : cases) {
        SCOPED_TRACE(name);
        writeRaw(accountsFile(), bytes);
        const auto result = AccountStore::loadResult(container());
        EXPECT_TRUE(result.accounts.empty());
        EXPECT_EQ(result.state, AccountFileState::unreadable);
        EXPECT_FALSE(result.isAuthoritative());
        EXPECT_TRUE(AccountStore::load(container()).empty());
        // The whole file is rejected, so even the good first element cannot be found.
        EXPECT_FALSE(AccountStore::config(container(), good.id).has_value());
    }
}

TEST_F(AccountStoreTest, SaveKeepsTheFirstUnreadableFile) {
    const AccountConfig a = makeAccount("A");
    fs::create_directories(corvaneFolder());
    writeRaw(accountsFile(), "first damaged file");

    // The damaged bytes are copied to accounts.json.unreadable before the new list replaces them.
    AccountStore::save(container(), {a});
    EXPECT_EQ(platform::readWholeFile(unreadableCopy()), "first damaged file");
    EXPECT_EQ(AccountStore::load(container()), std::vector<AccountConfig>{a});

    // A good file is replaced without a copy, and the kept copy stays.
    AccountStore::save(container(), {});
    EXPECT_EQ(platform::readWholeFile(unreadableCopy()), "first damaged file");

    // The same damaged bytes again (a save that failed after keeping them) need no second copy.
    writeRaw(accountsFile(), "first damaged file");
    // The file matches the kept copy byte for byte, so no further copy is made and the save goes
    // ahead.
    AccountStore::save(container(), {a});
    EXPECT_EQ(AccountStore::load(container()), std::vector<AccountConfig>{a});

    // A later, different damaged file never replaces the first one kept, and is not dropped
    // either: it is kept under the next free name. It once went through and was lost.
    writeRaw(accountsFile(), "[{\"second\": true}]");
    AccountStore::save(container(), {a});
    EXPECT_EQ(platform::readWholeFile(unreadableCopy()), "first damaged file");
    // The second distinct damaged file goes to the first numbered name, .2.
    EXPECT_EQ(platform::readWholeFile(corvaneFolder() / "accounts.json.unreadable.2"),
              "[{\"second\": true}]");
    EXPECT_EQ(AccountStore::load(container()), std::vector<AccountConfig>{a});

    // With every name taken, the save is refused and nothing changes.
    for (int n = 3; n <= 20; ++n) {
        // Together with the base name and .2, this fills every name through .20. The throw below
        // shows the store tries no name past that.
        writeRaw(corvaneFolder() / ("accounts.json.unreadable." + std::to_string(n)), "kept");
    }
    writeRaw(accountsFile(), "third damaged file");
    EXPECT_THROW(AccountStore::save(container(), {a}), platform::FileError);
    // A refused save leaves the damaged file where it was, not moved or renamed.
    EXPECT_EQ(platform::readWholeFile(accountsFile()), "third damaged file");
    EXPECT_EQ(platform::readWholeFile(unreadableCopy()), "first damaged file");
}

TEST_F(AccountStoreTest, FailedSaveLeavesEverythingInPlace) {
    // A folder where the accounts file should be: it cannot be read, kept or replaced.
    fs::create_directories(accountsFile() / "inner");
    // A folder at the file's path reads as unreadable, not unavailable.
    EXPECT_EQ(AccountStore::loadResult(container()).state, AccountFileState::unreadable);
    EXPECT_THROW(AccountStore::save(container(), {makeAccount("A")}), platform::FileError);
    EXPECT_TRUE(fs::is_directory(accountsFile() / "inner"));
    // The failed save leaves no copies or temporary files in the folder.
    EXPECT_EQ(namesIn(corvaneFolder()), std::vector<std::string>{"accounts.json"});
}

TEST_F(AccountStoreTest, FileWhereTheFolderShouldBe) {
    // A regular file named Corvane blocks the folder. Reads report unavailable, and configsURL and
    // save both throw.
    writeRaw(corvaneFolder(), "blocker");
    EXPECT_EQ(AccountStore::loadResult(container()).state, AccountFileState::unavailable);
    EXPECT_THROW(AccountStore::configsURL(container()), platform::FileError);
    EXPECT_THROW(AccountStore::save(container(), {makeAccount("A")}), platform::FileError);
    EXPECT_EQ(platform::readWholeFile(corvaneFolder()), "blocker");
}

// The store never creates the container itself: a process without one gets the defaults from
// every reader and the no-such-file error from every writer.
TEST_F(AccountStoreTest, NoContainer) {
    writeRaw(container() / "file", "not a folder");
    const std::pair<const char*, fs::path> cases[] = {
        {"missing", container() / "missing"},
        {"a file", container() / "file"},
        {"empty path", fs::path()},
    };
    // The cases cover a missing path, a regular file and an empty path, and all must act alike.
    for (const auto& [name, missing] : cases) {
        SCOPED_TRACE(name);
        const auto result = AccountStore::loadResult(missing);
        EXPECT_TRUE(result.accounts.empty());
        EXPECT_EQ(result.state, AccountFileState::unavailable);
        EXPECT_FALSE(result.isAuthoritative());
        EXPECT_FALSE(AccountStore::config(missing, platform::Uuid::random()).has_value());
        for (const bool saving : {true, false}) {
            try {
                if (saving) {
                    AccountStore::save(missing, {makeAccount("A")});
                } else {
                    AccountStore::configsURL(missing);
                }
                ADD_FAILURE() << "succeeded without a container";
            } catch (const platform::FileError& e) {
                // Both writers report noSuchFile in every case, even when the path names a regular
                // file.
                EXPECT_EQ(e.code(), platform::FileErrorCode::noSuchFile);
            }
        }
    }
    // The store did not create the missing container.
    EXPECT_FALSE(fs::exists(container() / "missing"));
    EXPECT_EQ(platform::readWholeFile(container() / "file"), "not a folder");
}

// A reader in another process sees one whole list or the other, never a mix or an empty list.
TEST_F(AccountStoreTest, ReadersNeverSeeAPartialFile) {
    std::vector<AccountConfig> listA;
    std::vector<AccountConfig> listB;
    // The two lists differ greatly in length, so a truncated or mixed file is unlikely to decode
    // as either one.
    for (int i = 0; i < 40; ++i) {
        listA.push_back(makeAccount("A" + std::to_string(i)));
    }
    listB.push_back(makeAccount("B"));
    AccountStore::save(container(), listA);

    constexpr int kRounds = 300;
    // The child only reads and the parent only writes, and they run at the same time.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int bad = 0;
        for (int i = 0; i < kRounds; ++i) {
            const auto accounts = AccountStore::load(container());
            // An empty list counts as bad too, since neither list is empty.
            if (accounts != listA && accounts != listB) {
                ++bad;
            }
        }
        ::_exit(bad == 0 ? 0 : 1);
    }
    for (int i = 0; i < kRounds; ++i) {
        // The writes alternate, and the first one replaces listA with listB.
        AccountStore::save(container(), i % 2 == 0 ? listB : listA);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "a reader saw neither list";
    // After all the saves, only accounts.json is left, with no temporary files.
    EXPECT_EQ(namesIn(corvaneFolder()), std::vector<std::string>{"accounts.json"});
}

}  // namespace
}  // namespace corvane
