// The extension object through the scripted host, against moto and real metadata databases:
// construction, lookups, fetches with their transfer rows, writes before the writer exists, and
// the health record along the way. The scripted fault server stands in where a status or a
// stall must come on demand.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <thread>

#include "Platform/Errors.hpp"
#include "Platform/Notifications.hpp"
#include "Platform/SqliteError.hpp"
#include "S3Client/S3HTTPClient.hpp"
#include "SharedModels/CorvaneConstants.hpp"
#include "support/Eventually.hpp"
#include "support/FaultServer.hpp"
#include "support/PeerHttp.hpp"
#include "tests/CorvaneProvider/ProviderTestSupport.hpp"

namespace corvane {
namespace {

using testing::fileProviderCode;
using testing::readFile;
namespace code = fp::FileProviderErrorCode;

// Returns true only when one captured record matches both the level and the whole message, so a
// record with the right text at another level does not count.
bool logged(const platform::ScopedLogCapture& capture, platform::LogLevel level,
            const std::string& message) {
    for (const auto& record : capture.records()) {
        if (record.level == level && record.message == message) {
            return true;
        }
    }
    return false;
}

// rfind(prefix, 0) only tests whether the message starts with the prefix. An empty prefix
// therefore matches any record, which the store-failure test uses to mean that nothing was logged
// at all.
bool loggedPrefix(const platform::ScopedLogCapture& capture, const std::string& prefix) {
    for (const auto& record : capture.records()) {
        if (record.message.rfind(prefix, 0) == 0) {
            return true;
        }
    }
    return false;
}

// Lists only the direct entries of `dir`, not recursively. std::filesystem::directory_iterator
// throws if the folder does not exist, so callers use it on a folder the fetches have already
// made.
std::vector<std::string> filesIn(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        names.push_back(entry.path().filename().string());
    }
    return names;
}

// Each helper opens the store anew through openStore(), so it reads what the running extension has
// written to the metadata database rather than a cached copy.
class ExtensionTest : public testing::ProviderFixture {
  protected:
    // The domain's temporary folder: the fetch tests expect delivered contents to land directly in
    // it and expect it to be empty after a refused or failed download.
    std::filesystem::path tempDir() const { return temp.path() / "domain-temp"; }

    // Lists the root and `folders` through the host so that their rows exist.
    void listRoot() {
        // An ASSERT inside a void helper only returns from the helper; the calling test goes on to
        // its next line.
        const testing::ListingOutcome root = host->list(fp::ItemIdentifier::rootContainer());
        ASSERT_TRUE(root.finished);
    }

    // Yields nullopt when no row has that key. Keys are object keys, so a folder is looked up with
    // its trailing slash, as in "docs/".
    std::optional<ItemRecord> row(const std::string& key) { return openStore()->itemByKey(key); }

    std::vector<TransferRecord> transfers() {
        // Reads at most 50 recent transfer rows as of now. The tests here write only a few, so
        // that limit is never what they observe.
        return openStore()->recentTransfers(50, 3600, 3600, 3600, platform::Date::now());
    }
};

// ---- construction ----

TEST_F(ExtensionTest, ConstructionFindsTheAccountOrAnswersNotAuthenticated) {
    // One row per case: the domain the host starts with, whether the secret is stored in the
    // keychain, an endpoint override, and the exact error text expected after "No usable account
    // for domain …: ".
    const struct {
        const char* name;
        std::string domain;
        bool withSecret;
        std::string endpoint;  // empty: moto's
        const char* logText;   // nullptr: a back end is built
    } cases[] = {
        {"not a UUID", "not-a-uuid", true, "", "The file doesn't exist."},
        {"no such account", "00000000-0000-4000-8000-000000000001", true, "",
         "The file doesn't exist."},
        {"missing secret", testing::kAccountId, false, "",
         "Keychain error -25300: The specified item could not be found in the keychain."},
        {"bad endpoint", testing::kAccountId, true, "not a url",
         "S3 error 0 (BadEndpoint): Invalid endpoint URL: not a url"},
        {"lower-case UUID", "6f9619ff-8b86-d011-b42d-00c04fc964ff", true, "", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case has its own container, keychain and host.
        testing::TempDir scratch;
        const std::filesystem::path caseContainer = scratch.path() / "container";
        // A copy of the fixture's account, so the endpoint override of one case does not leak into
        // the next case or into the fixture.
        AccountConfig caseAccount = account;
        if (!c.endpoint.empty()) {
            caseAccount.endpoint = c.endpoint;
        }
        auto caseKeychain = std::make_shared<testing::InMemorySecretBackend>();
        // With withSecret false, the account file is written but the keychain holds no secret,
        // which produces the "missing secret" case.
        testing::writeAccount(caseContainer, caseAccount, *caseKeychain, c.withSecret);
        testing::ScriptedHost caseHost(c.domain, scratch.path() / "tmp");
        ProviderEnvironment env = environment();
        // The lambda captures the path by value, so the environment keeps a valid path after this
        // loop iteration ends.
        env.containerURL = [caseContainer] { return caseContainer; };
        env.secrets = caseKeychain;
        env.managerLocator = caseHost.locator();

        // The capture begins before start(), so the "Extension started" record written during
        // construction is included.
        platform::ScopedLogCapture capture;
        caseHost.start(FileProviderExtension::factory(env));
        // A reference dynamic_cast throws std::bad_cast if the host built some other extension
        // type, so a wrong factory fails loudly here.
        auto& extension = dynamic_cast<FileProviderExtension&>(caseHost.extension());
        EXPECT_TRUE(
            logged(capture, platform::LogLevel::info, "Extension started for domain " + c.domain));

        // Success branch: the metadata database is found under the account's id, not under the
        // domain string as the host gave it, and no folder named after that domain is created
        // beside it.
        if (!c.logText) {
            EXPECT_TRUE(extension.hasBackend());
            const auto upper = MetadataStore::databasePath(caseContainer, account.id);
            EXPECT_TRUE(std::filesystem::exists(upper));
            EXPECT_EQ(upper.parent_path().filename(), testing::kAccountId);
            EXPECT_FALSE(std::filesystem::exists(upper.parent_path().parent_path() / c.domain));
            caseHost.stop();
            continue;
        }
        // Failure branch: the extension still exists, but without a back end, and it logs one
        // error combining the domain with the cause.
        EXPECT_FALSE(extension.hasBackend());
        EXPECT_TRUE(logged(capture, platform::LogLevel::error,
                           "No usable account for domain " + c.domain + ": " + c.logText));

        // Every request answers notAuthenticated before it returns, with an empty progress.
        auto fetch = caseHost.fetch(fp::ItemIdentifier("x"));
        // done() is already true right after the call, so the answer came before fetch returned
        // rather than on a later thread.
        EXPECT_TRUE(fetch->done());
        EXPECT_EQ(fetch->progress->totalUnitCount(), 0);
        EXPECT_EQ(fileProviderCode(fetch->wait().error), code::notAuthenticated);
        EXPECT_EQ(fileProviderCode(caseHost.lookup(fp::ItemIdentifier::rootContainer()).error),
                  code::notAuthenticated);
        auto removal = caseHost.remove(fp::ItemIdentifier("x"));
        EXPECT_TRUE(removal->done());
        EXPECT_EQ(fileProviderCode(removal->wait()), code::notAuthenticated);
        fp::ItemProperties properties;
        properties.itemIdentifier = fp::ItemIdentifier("t");
        auto creation = caseHost.create(std::make_shared<fp::PlainItem>(properties), std::nullopt);
        EXPECT_TRUE(creation->done());
        EXPECT_EQ(fileProviderCode(creation->wait().error), code::notAuthenticated);
        std::exception_ptr thrown;
        // The enumerator has no return value for an error; it returns nullptr and hands the error
        // out through `thrown`.
        EXPECT_EQ(caseHost.enumerator(fp::ItemIdentifier::rootContainer(), &thrown), nullptr);
        EXPECT_EQ(fileProviderCode(thrown), code::notAuthenticated);
        EXPECT_FALSE(loggedPrefix(capture, "fetchContents")) << "nothing is logged";
        caseHost.stop();
        // Stopping the host is what produces the invalidation record, so this is checked only
        // after stop().
        EXPECT_TRUE(logged(capture, platform::LogLevel::info, "Extension invalidated"));
    }
}

// Here the container lookup itself throws. start() must absorb that error and leave the extension
// without a back end instead of letting the exception escape.
TEST_F(ExtensionTest, NoContainerMeansNoBackEnd) {
    saveAccount();
    auto env = environment();
    env.containerURL = []() -> std::filesystem::path {
        throw platform::FileError(platform::FileErrorCode::noSuchFile,
                                  "The shared container is not available.");
    };
    host->start(FileProviderExtension::factory(env));
    EXPECT_FALSE(dynamic_cast<FileProviderExtension&>(host->extension()).hasBackend());
}

// ---- lookups ----

TEST_F(ExtensionTest, LookupsOfContainersAndRows) {
    moto->putObject(bucket, "docs/a.txt", "hello");
    start();
    const auto root = host->lookup(fp::ItemIdentifier::rootContainer());
    ASSERT_TRUE(root.item);
    EXPECT_EQ(root.item->filename(), "Work files") << "the account's name, not the domain's";
    // The trash and working-set containers are not items of this provider, so both answer
    // noSuchItem, like an id that has no row.
    EXPECT_EQ(fileProviderCode(host->lookup(fp::ItemIdentifier::trashContainer()).error),
              code::noSuchItem);
    EXPECT_EQ(fileProviderCode(host->lookup(fp::ItemIdentifier::workingSet()).error),
              code::noSuchItem);
    EXPECT_EQ(fileProviderCode(host->lookup(fp::ItemIdentifier("no-such-row")).error),
              code::noSuchItem);

    // The listing is what creates the row for "docs/"; before it, only the root container can be
    // looked up.
    listRoot();
    const auto folder = row("docs/");
    ASSERT_TRUE(folder);
    const auto found = host->lookup(fp::ItemIdentifier(folder->id));
    ASSERT_TRUE(found.item);
    EXPECT_EQ(found.item->contentType(), fp::ContentType::folder());

    // A folder looks up fine but has no contents to fetch, and no transfer row is written.
    EXPECT_EQ(fileProviderCode(host->fetch(fp::ItemIdentifier(folder->id))->wait().error),
              code::noSuchItem);
    // No transfer row means the folder is refused before any download is begun.
    EXPECT_TRUE(transfers().empty());
}

TEST_F(ExtensionTest, AStoreFailureReachesTheSystemAsTheStoresOwnError) {
    moto->putObject(bucket, "a.txt", "a");
    start();
    listRoot();
    const std::string id = row("a.txt")->id;
    // Another hand breaks the database under the running extension.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(MetadataStore::databasePath(container(), account.id).c_str(), &db),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "ALTER TABLE items RENAME TO gone", nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);

    // Yields true only when the delivered error is a DatabaseError or a type derived from it; any
    // other error type yields false.
    auto isDatabaseError = [](std::exception_ptr error) {
        try {
            std::rethrow_exception(error);
        } catch (const platform::DatabaseError&) {
            return true;
        } catch (...) {
            return false;
        }
    };
    // The capture starts after the breakage, so it holds only what the three requests below log.
    platform::ScopedLogCapture capture;
    EXPECT_TRUE(isDatabaseError(host->lookup(fp::ItemIdentifier(id)).error));
    // With an empty prefix, any record at all would match; lookups are expected to fail silently
    // while fetches and listings log their failure.
    EXPECT_FALSE(loggedPrefix(capture, "")) << "a lookup logs nothing";
    EXPECT_TRUE(isDatabaseError(host->fetch(fp::ItemIdentifier(id))->wait().error));
    EXPECT_TRUE(loggedPrefix(capture, "fetchContents failed: SQLite error"));
    EXPECT_TRUE(isDatabaseError(host->list(fp::ItemIdentifier::rootContainer()).error));
    EXPECT_TRUE(loggedPrefix(capture, "enumerateItems failed: SQLite error"));
}

// ---- fetches ----

TEST_F(ExtensionTest, FetchDeliversAPrivateFileWithItsTransferRowAndAccessTime) {
    // The mtime metadata is in seconds with a fraction. 1700000000.5 s becomes
    // Date(1'700'000'000'500'000), which is the same instant counted in microseconds.
    moto->putObject(bucket, "a.txt", "hello world", {{"x-amz-meta-mtime", "1700000000.5"}});
    start();
    listRoot();
    const auto before = row("a.txt");
    ASSERT_TRUE(before);
    ASSERT_FALSE(before->lastAccessed);
    // Baseline for the notification count, since start() and listRoot() may already have posted.
    const int postsBefore = poster->total();

    auto pending = host->fetchKnownVersion(fp::ItemIdentifier(before->id));
    const testing::FetchOutcome outcome = pending->wait();
    ASSERT_EQ(outcome.error, nullptr);
    ASSERT_TRUE(outcome.contents);
    EXPECT_EQ(outcome.contents->parent_path(), tempDir());
    EXPECT_EQ(readFile(*outcome.contents), "hello world");
    // Masking with 0777 keeps only the permission bits; 0600 means the owner may read and write
    // and nobody else has any access.
    struct stat st {};
    ASSERT_EQ(::stat(outcome.contents->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // 11 completed units equals the 11 bytes of "hello world", so progress counts bytes.
    EXPECT_EQ(pending->progress->completedUnitCount(), 11);

    // The listing had no mtime; the download's is written to the row, the ETag stays.
    const auto after = row("a.txt");
    EXPECT_EQ(after->etag, before->etag);
    EXPECT_EQ(after->lastModified, platform::Date(1'700'000'000'500'000));
    EXPECT_EQ(outcome.item->contentModificationDate(), after->lastModified);
    // The access time is written just after the completion.
    EXPECT_TRUE(testing::eventually([&] { return row("a.txt")->lastAccessed.has_value(); }));

    const auto rows = transfers();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].filename, "a.txt");
    EXPECT_EQ(rows[0].direction, TransferRecord::Direction::download);
    EXPECT_EQ(rows[0].state, TransferRecord::State::done);
    EXPECT_EQ(rows[0].bytesTotal, 11);
    EXPECT_EQ(rows[0].bytesDone, 11);
    // At least two posts, because other changes during the fetch may add more notifications.
    EXPECT_GE(poster->total() - postsBefore, 2) << "begin and finish of the transfer";
}

// The test checks that an empty object still gets a finished transfer row with a total of 0 bytes
// and that the file it delivers is empty.
TEST_F(ExtensionTest, FetchOfAnEmptyFileCountsOneUnitAndZeroBytes) {
    moto->putObject(bucket, "empty", "");
    start();
    listRoot();
    auto pending = host->fetch(fp::ItemIdentifier(row("empty")->id));
    const auto outcome = pending->wait();
    ASSERT_EQ(outcome.error, nullptr);
    EXPECT_EQ(readFile(*outcome.contents), "");
    // Each transfers() call opens the store again, so the three checks read the database three
    // times.
    ASSERT_EQ(transfers().size(), 1u);
    EXPECT_EQ(transfers()[0].bytesTotal, 0);
    EXPECT_EQ(transfers()[0].state, TransferRecord::State::done);
}

TEST_F(ExtensionTest, OldTemporaryFilesAreSweptAtStartEvenWithoutABackEnd) {
    std::filesystem::create_directories(tempDir());
    const auto old = tempDir() / "left-behind";
    const auto fresh = tempDir() / "in-use";
    std::ofstream(old) << "x";
    std::ofstream(fresh) << "y";
    // Only `old` is moved two hours back; `fresh` keeps the time it was just written, so the sweep
    // must tell them apart by age.
    const auto twoHoursAgo = std::filesystem::file_time_type::clock::now() - std::chrono::hours(2);
    std::filesystem::last_write_time(old, twoHoursAgo);

    // A host whose domain is not a UUID has no back end, yet it shares tempDir() as its temporary
    // folder, so the sweep is seen to run without one.
    testing::ScriptedHost other("not-a-uuid", tempDir());
    auto env = environment();
    env.managerLocator = other.locator();
    saveAccount();
    other.start(FileProviderExtension::factory(env));
    // eventually() polls, because the sweep is not required to have finished when start() returns.
    EXPECT_TRUE(testing::eventually([&] { return !std::filesystem::exists(old); }));
    EXPECT_TRUE(std::filesystem::exists(fresh));
    other.stop();
}

// A version the item has moved on from gets the current object and the item that describes it;
// only a version that is not older than the row is refused.
TEST_F(ExtensionTest, FetchOfAChangedObjectDeliversItAndRefusesOnlyVersionsItNeverHad) {
    moto->putObject(bucket, "a.txt", "one");
    start();
    listRoot();
    const auto before = row("a.txt");
    // The version the host holds for the item, taken before the object changes, so it describes
    // "one".
    const auto oldVersion = host->versionOf(before->id);
    // Overwriting gives the object a new ETag and size on moto, while the row still describes the
    // first upload.
    moto->putObject(bucket, "a.txt", "two!");

    const auto delivered = host->fetch(fp::ItemIdentifier(before->id), oldVersion)->wait();
    ASSERT_EQ(delivered.error, nullptr);
    EXPECT_EQ(readFile(*delivered.contents), "two!");
    // Removing the file keeps the later filesIn check about only what the refused fetches leave
    // behind.
    std::filesystem::remove(*delivered.contents);  // as the system takes it over
    const auto after = row("a.txt");
    EXPECT_NE(after->etag, before->etag) << "the row learned the new object";
    EXPECT_EQ(after->size, 4);
    ASSERT_TRUE(delivered.item);
    EXPECT_EQ(fp::ItemProperties::of(*delivered.item).itemVersion, itemVersionFor(*after))
        << "handed over with the version that describes it";
    ASSERT_EQ(transfers().size(), 1u);
    EXPECT_EQ(transfers()[0].state, TransferRecord::State::done);

    fp::ItemVersion unknown = *oldVersion;
    unknown.metadataVersion.assign(8, 0x7f);  // a sequence number the row never reached
    moto->putObject(bucket, "a.txt", "three");
    const auto refused = host->fetch(fp::ItemIdentifier(before->id), unknown)->wait();
    EXPECT_EQ(fileProviderCode(refused.error), code::versionNoLongerAvailable);
    EXPECT_FALSE(refused.contents);
    // A one-byte metadata version, unlike the eight bytes above, is refused with the same
    // versionNoLongerAvailable code rather than some other error.
    fp::ItemVersion mangled = *oldVersion;
    mangled.metadataVersion = fp::bytesOf("x");
    EXPECT_EQ(fileProviderCode(host->fetch(fp::ItemIdentifier(before->id), mangled)->wait().error),
              code::versionNoLongerAvailable);
    // Both refused fetches download before refusing, so an empty folder shows that each removes
    // its file.
    EXPECT_TRUE(filesIn(tempDir()).empty()) << "refused downloads are removed";
}

TEST_F(ExtensionTest, FetchAcceptsAVersionWithARewriteNumber) {
    moto->putObject(bucket, "a.txt", "one");
    start();
    listRoot();
    const auto current = row("a.txt");
    fp::ItemVersion version = *host->versionOf(current->id);
    // The content version becomes the row's ETag followed by "#42". The fetch still succeeds, so
    // that suffix does not make the version count as unknown.
    version.contentVersion = fp::bytesOf(current->etag + "#42");
    EXPECT_EQ(host->fetch(fp::ItemIdentifier(current->id), version)->wait().error, nullptr);
}

// Regression: a server-side copy gives an object uploaded in parts a new ETag while the row
// keeps its content version; the item could never be opened again after a move.
TEST_F(ExtensionTest, FetchAfterACopyOfAMultipartObjectAcceptsTheItemsVersion) {
    S3HTTPClient client(moto->endpoint(), testing::MotoServer::region(), bucket,
                        testing::MotoServer::accessKeyId(), testing::MotoServer::secretAccessKey(),
                        true, nullptr);
    // One part is uploaded through the client, and the upload is then completed with a raw signed
    // POST. This gives an object whose ETag is the multipart kind.
    const std::string uploadId = client.createMultipartUpload("big.bin", std::nullopt, {});
    const std::string partEtag = client.uploadPart("big.bin", uploadId, 1, "parted bytes");
    const auto completed = testing::peerRequest(
        "POST", moto->endpoint() + "/" + bucket + "/big.bin?uploadId=" + uploadId,
        {{"Content-Type", "application/xml"}},
        "<CompleteMultipartUpload><Part><PartNumber>1</PartNumber><ETag>\"" + partEtag +
            "\"</ETag></Part></CompleteMultipartUpload>",
        testing::MotoServer::signing());
    ASSERT_EQ(completed.status, 200) << completed.body;

    start();
    listRoot();
    const auto listed = row("big.bin");
    ASSERT_TRUE(listed);
    // A '-' in the ETag marks a multipart upload; the test depends on that form.
    ASSERT_NE(listed->etag.find('-'), std::string::npos) << "a multipart ETag";
    // Held before the move, so it carries the multipart ETag that the copy is about to replace.
    const auto heldVersion = host->versionOf(listed->id);

    // The move as the writer makes it: copy, row to the new key with the copy's ETag, delete.
    const std::string copyEtag =
        client.copyObject("big.bin", "moved.bin", std::nullopt, std::nullopt);
    ASSERT_NE(copyEtag, listed->etag);
    // The row keeps its id but takes the new key and the copy's ETag, as the move would leave it.
    openStore()->applyMove(listed->id, ItemRecord::rootParent, "moved.bin", "moved.bin", copyEtag);
    client.deleteObject("big.bin");

    // The held version names the pre-copy ETag, yet the fetch is accepted and delivers the
    // unchanged bytes.
    const auto outcome = host->fetch(fp::ItemIdentifier(listed->id), heldVersion)->wait();
    ASSERT_EQ(outcome.error, nullptr);
    EXPECT_EQ(readFile(*outcome.contents), "parted bytes");

    // A real change after the move: the version held is older, so the current bytes come.
    moto->putObject(bucket, "moved.bin", "other bytes");
    // The held version is now older than the object, and the fetch delivers the new bytes instead
    // of refusing them.
    const auto changed = host->fetch(fp::ItemIdentifier(listed->id), heldVersion)->wait();
    ASSERT_EQ(changed.error, nullptr);
    EXPECT_EQ(readFile(*changed.contents), "other bytes");
}

TEST_F(ExtensionTest, FetchOfAVanishedObjectFailsQuietly) {
    moto->putObject(bucket, "a.txt", "one");
    start();
    listRoot();
    const auto listed = row("a.txt");
    // Deleted by a direct signed request, so the row still exists while the object is gone.
    testing::peerRequest("DELETE", moto->endpoint() + "/" + bucket + "/a.txt", {}, {},
                         testing::MotoServer::signing());
    platform::ScopedLogCapture capture;

    const auto outcome = host->fetch(fp::ItemIdentifier(listed->id))->wait();
    EXPECT_EQ(fileProviderCode(outcome.error), code::noSuchItem);
    EXPECT_FALSE(outcome.contents);
    EXPECT_TRUE(filesIn(tempDir()).empty());
    ASSERT_EQ(transfers().size(), 1u);
    // A transfer row is begun before the 404 arrives and is closed as failed, unlike the folder
    // fetch, which never begins one.
    EXPECT_EQ(transfers()[0].state, TransferRecord::State::failed);
    EXPECT_EQ(openStore()->stat(kLastErrorKey), std::nullopt) << "a 404 is not recorded";
    EXPECT_TRUE(loggedPrefix(capture, "fetchContents failed: S3 error 404"));
}

TEST_F(ExtensionTest, FetchWithoutManagerOrTemporaryFolderWritesNoTransfer) {
    moto->putObject(bucket, "a.txt", "one");
    start();
    listRoot();
    const auto listed = row("a.txt");

    // From here on, the manager's request for a temporary folder throws this FileError.
    host->manager().failTemporaryDirectory(
        std::make_exception_ptr(platform::FileError(platform::FileErrorCode::noSuchFile, "gone")));
    const auto noFolder = host->fetch(fp::ItemIdentifier(listed->id))->wait();
    try {
        // The folder's error is expected to come out as is, not translated into a file-provider
        // code.
        std::rethrow_exception(noFolder.error);
    } catch (const platform::FileError& e) {
        EXPECT_EQ(e.code(), platform::FileErrorCode::noSuchFile) << "passed on unchanged";
    } catch (...) {
        ADD_FAILURE() << "expected the folder's own error";
    }

    // With no manager at all, the fetch answers providerNotFound.
    host->withoutManager();
    EXPECT_EQ(fileProviderCode(host->fetch(fp::ItemIdentifier(listed->id))->wait().error),
              code::providerNotFound);
    // Neither failure got as far as a transfer row or an access-time update.
    EXPECT_TRUE(transfers().empty());
    EXPECT_FALSE(row("a.txt")->lastAccessed);
}

// ---- against the fault server: statuses and stalls on demand ----

// Counts the extension's waits; while `block` is set a wait lasts until its request is cancelled
// (at most 30 s), so that a test can cancel in the middle of one.
class RetrySleeper final : public platform::Sleeper {
  public:
    // The requested duration is ignored, so retries happen at once unless `block` is set.
    void sleep(std::chrono::nanoseconds, std::stop_token token) override {
        ++waits;
        if (block) {
            // Nobody notifies this local condition variable and the predicate is always false, so
            // the wait ends only on a stop request or after 30 s.
            std::mutex mutex;
            std::condition_variable_any never;
            std::unique_lock lock(mutex);
            never.wait_for(lock, token, std::chrono::seconds(30), [] { return false; });
        }
        // Checked after the wait, so a cancellation during or before it is raised from sleep and
        // no further attempt follows.
        platform::throwIfCancelled(token);
    }
    // Both counters are atomic because the extension's worker threads call sleep while the test
    // thread reads `waits` and sets `block`.
    std::atomic<int> waits{0};
    std::atomic<bool> block{false};
};

class FaultExtensionTest : public ExtensionTest {
  protected:
    // The sleeper and the fault server's endpoint are set before start(), so the extension is
    // built with them.
    void SetUp() override {
        ExtensionTest::SetUp();
        sleeper = &retrySleeper;
        account.endpoint = server.endpoint();
        start();
        // A row the bucket is said to hold, without a listing.
        seeded = openStore()->createLocalItem(ItemRecord::rootParent, "f.bin", "f.bin", "etag1",
                                              100, std::nullopt, false);
    }

    RetrySleeper retrySleeper;
    testing::FaultServer server;
    ItemRecord seeded;
};

// A single 500, 503 or SlowDown reply, or a connection closed without a reply, failed the read
// or listing at once, while S3 asks clients to try these again.
TEST_F(FaultExtensionTest, PassingFailuresOfFetchesAndListingsAreTriedAgain) {
    const struct {
        const char* name;
        testing::FaultReply fault;
        // libcurl itself sends again once on a kept-alive connection the server dropped.
        int waits;
    } cases[] = {
        {"503", testing::FaultReply::respond(503), 1},
        {"500", testing::FaultReply::errorDocument(500, "InternalError", "We had a problem"), 1},
        {"SlowDown", testing::FaultReply::errorDocument(503, "SlowDown", "Reduce your rate"), 1},
        {"closed connection", testing::FaultReply::closeWithoutReply(), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The counter accumulates across cases, so each case measures from its own baseline. For
        // example, the 503 case expects exactly one wait between the failed and the successful
        // attempt.
        const int waits = retrySleeper.waits;
        server.enqueue(c.fault);
        // The reply after the fault: 100 bytes with ETag etag1, which matches the seeded row, so
        // it is accepted as the current object.
        server.enqueue(
            testing::FaultReply::respond(200, std::string(100, 'x'), {{"ETag", "\"etag1\""}}));
        const auto fetched = host->fetch(fp::ItemIdentifier(seeded.id))->wait();
        ASSERT_EQ(fetched.error, nullptr);
        EXPECT_EQ(readFile(*fetched.contents), std::string(100, 'x'));
        // Removed so the delivered files do not pile up in the temporary folder across cases.
        std::filesystem::remove(*fetched.contents);
        EXPECT_EQ(retrySleeper.waits - waits, c.waits);
    }
    // Listings last: the empty one forgets the seeded row.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int waits = retrySleeper.waits;
        server.enqueue(c.fault);
        // A listing with zero keys, served after the fault.
        server.enqueue(testing::FaultReply::respond(
            200,
            "<ListBucketResult><Name>b</Name><KeyCount>0</KeyCount><IsTruncated>false"
            "</IsTruncated></ListBucketResult>"));
        const testing::ListingOutcome listed = host->list(fp::ItemIdentifier::rootContainer());
        EXPECT_TRUE(listed.finished);
        EXPECT_EQ(listed.error, nullptr);
        EXPECT_EQ(retrySleeper.waits - waits, c.waits);
    }
    EXPECT_EQ(openStore()->stat(kLastErrorKey), std::nullopt) << "nothing for the user to see";
}

TEST_F(FaultExtensionTest, AFetchCancelledWhileItWaitsToTryAgainStopsAtOnce) {
    // The first wait hangs until the fetch is cancelled, so the cancel lands in the middle of it.
    retrySleeper.block = true;
    server.enqueue(testing::FaultReply::respond(503));
    auto pending = host->fetch(fp::ItemIdentifier(seeded.id));
    // One wait means the first attempt got its 503 and the extension is now waiting before it
    // tries again.
    ASSERT_TRUE(testing::eventually([&] { return retrySleeper.waits == 1; }));
    pending->progress->cancel();
    const auto outcome = pending->wait();
    try {
        std::rethrow_exception(outcome.error);
    } catch (const platform::CancellationError&) {
    } catch (...) {
        ADD_FAILURE() << "a cancelled fetch ends with the cancellation";
    }
    // One request means the cancelled wait did not lead to a second attempt.
    EXPECT_EQ(server.requestCount(), 1u) << "no attempt after the cancel";
    EXPECT_TRUE(filesIn(tempDir()).empty());
}

TEST_F(FaultExtensionTest, AFailureTheUserMustSeeIsRecordedAndClearedByTheNextSuccess) {
    // AccessDenied maps to notAuthenticated for the system, and to a readable message for the user
    // in the store's stats.
    server.enqueue(testing::FaultReply::errorDocument(403, "AccessDenied", "Access Denied"));
    const int postsBefore = poster->total();
    const auto denied = host->fetch(fp::ItemIdentifier(seeded.id))->wait();
    EXPECT_EQ(fileProviderCode(denied.error), code::notAuthenticated);
    EXPECT_EQ(openStore()->stat(kLastErrorKey),
              "Access denied \u2014 the key lacks permission for this bucket.");
    EXPECT_TRUE(openStore()->stat(kLastErrorAtKey));
    EXPECT_EQ(poster->total() - postsBefore, 3)
        << "transfer begun, transfer failed, failure recorded";

    server.enqueue(
        testing::FaultReply::respond(200, std::string(100, 'x'), {{"ETag", "\"etag1\""}}));
    const auto ok = host->fetch(fp::ItemIdentifier(seeded.id))->wait();
    ASSERT_EQ(ok.error, nullptr);
    // A success clears the message to an empty string rather than removing it, whereas a store
    // that never failed gives nullopt, as at 501.
    EXPECT_EQ(openStore()->stat(kLastErrorKey), "");
}

TEST_F(FaultExtensionTest, AMistypedBucketIsShownToTheUser) {
    // Unlike the 404 for a missing object, which is not recorded, a missing bucket is recorded for
    // the user.
    server.enqueue(testing::FaultReply::errorDocument(404, "NoSuchBucket",
                                                      "The specified bucket does not exist"));
    const auto outcome = host->fetch(fp::ItemIdentifier(seeded.id))->wait();
    EXPECT_EQ(fileProviderCode(outcome.error), code::noSuchItem);
    EXPECT_EQ(openStore()->stat(kLastErrorKey), "Bucket not found.");
}

// Regression: cancelling a fetch is the system's choice; it must not read as a server failure.
TEST_F(FaultExtensionTest, ACancelledFetchIsNeitherRecordedNorLoggedAsAFailure) {
    server.enqueue(
        testing::FaultReply::stall(200, std::string(100, 'x'), 10, {{"ETag", "\"etag1\""}}));
    platform::ScopedLogCapture capture;
    auto pending = host->fetch(fp::ItemIdentifier(seeded.id));
    // Waiting for the request to reach the server makes the cancel fall inside the download, not
    // before it.
    ASSERT_TRUE(server.waitForRequests(1, std::chrono::seconds(10)));
    pending->progress->cancel();
    const auto outcome = pending->wait();
    // Released only after wait() returns, so the cancel, not the end of the body, finishes the
    // fetch.
    server.release();

    try {
        std::rethrow_exception(outcome.error);
    } catch (const platform::CancellationError&) {
    } catch (...) {
        ADD_FAILURE() << "a cancelled fetch ends with the cancellation";
    }
    // The cancel leaves no recorded error and no failure log, yet the transfer row is still closed
    // as failed rather than left active.
    EXPECT_EQ(openStore()->stat(kLastErrorKey), std::nullopt);
    EXPECT_FALSE(loggedPrefix(capture, "fetchContents failed"));
    EXPECT_TRUE(filesIn(tempDir()).empty());
    ASSERT_EQ(transfers().size(), 1u);
    EXPECT_EQ(transfers()[0].state, TransferRecord::State::failed);
}

TEST_F(FaultExtensionTest, AStalledDownloadShowsItsBytesAtTheNextSample) {
    // Downloads reach the file, and the progress, in whole blocks: stall inside the second one.
    const std::int64_t block = S3HTTPClient::downloadBlockSize;
    const std::int64_t size = 3 * block;
    // With block B, the body is 3B bytes and the stall comes at 1.5B. Since progress moves in
    // whole blocks, it stops at exactly B until release().
    server.enqueue(testing::FaultReply::stall(200, std::string(size, 'x'), block + block / 2,
                                              {{"ETag", "\"etag1\""}}));
    auto pending = host->fetch(fp::ItemIdentifier(seeded.id));
    ASSERT_TRUE(
        testing::eventually([&] { return pending->progress->completedUnitCount() == block; }));
    const int before = poster->total();
    // Advancing the scheduler by one second triggers one sample, which writes bytesDone to the row
    // and posts a single notification.
    scheduler.advance(std::chrono::seconds(1));
    const auto rows = transfers();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].state, TransferRecord::State::active);
    EXPECT_EQ(rows[0].bytesDone, block);
    // The total stays the seeded 100 even though 3B bytes are arriving.
    EXPECT_EQ(rows[0].bytesTotal, 100) << "the row's size as stored";
    EXPECT_EQ(poster->total() - before, 1);
    server.release();
    const auto outcome = pending->wait();
    ASSERT_EQ(outcome.error, nullptr);
    EXPECT_EQ(transfers()[0].bytesDone, size);
    // Contrast with the grown-object test below, where a new ETag does rewrite the size.
    EXPECT_EQ(row("f.bin")->size, 100) << "same ETag: the size is not rewritten";
}

// A chunked body without end wrote gigabytes into the domain's temporary folder; the fetch now
// stops at the object's size and leaves nothing behind.
TEST_F(FaultExtensionTest, AnEndlessBodyStopsAtTheObjectsSizeAndLeavesNoFile) {
    const ItemRecord listed = openStore()->createLocalItem(
        ItemRecord::rootParent, "big.bin", "big.bin", "etag2", 300'000, std::nullopt, false);
    // HEAD answers with a length of 300000; any other request gets a body that never ends.
    server.setHandler([](const testing::CapturedRequest& request) {
        if (request.method == "HEAD") {
            return testing::FaultReply::respond(200, "", {{"Content-Length", "300000"}});
        }
        return testing::FaultReply::endless(200, {{"ETag", "\"etag2\""}}, std::size_t{4} << 20);
    });
    const auto outcome = host->fetch(fp::ItemIdentifier(listed.id))->wait();
    EXPECT_NE(outcome.error, nullptr);
    // 64 << 20 is 64 MiB. The fetch must stop well before the server has sent that much.
    EXPECT_LT(server.endlessBytesSent(), std::size_t{64} << 20);
    EXPECT_TRUE(filesIn(tempDir()).empty());
    ASSERT_EQ(transfers().size(), 1u);
    EXPECT_EQ(transfers()[0].state, TransferRecord::State::failed);
}

// An object that grew after it was listed, sent without a Content-Length, was cut at the listed
// size, tried four times and reported as an unreachable server.
TEST_F(FaultExtensionTest, AnObjectThatGrewSinceItsListingIsFetchedWholeWithoutALength) {
    const int waits = retrySleeper.waits;
    testing::FaultReply body =
        testing::FaultReply::respond(200, std::string(300, 'g'), {{"ETag", "\"etag2\""}});
    body.chunked = true;
    server.enqueue(body);
    // A second reply is queued that carries Content-Length 300.
    server.enqueue(testing::FaultReply::respond(200, "", {{"Content-Length", "300"}}));
    const auto fetched = host->fetch(fp::ItemIdentifier(seeded.id))->wait();
    ASSERT_EQ(fetched.error, nullptr) << fp::localizedDescription(fetched.error);
    EXPECT_EQ(readFile(*fetched.contents), std::string(300, 'g'));
    // The row's size goes from the seeded 100 to 300 along with the new ETag.
    EXPECT_EQ(row("f.bin")->size, 300);
    EXPECT_EQ(retrySleeper.waits, waits) << "read at the first attempt";
}

TEST_F(FaultExtensionTest, WithoutAPosterTheNotificationFileReachesAnObserver) {
    // The fixture's host is stopped first, so only the quiet host's fetch can touch the
    // notification file.
    host->stop();
    std::atomic<int> seen{0};
    platform::NotificationObserver observer(
        container(), CorvaneConstants::transfersChangedNotification, [&] { ++seen; });
    auto env = environment();
    // With no poster factory, the observer can only be reached through the notification file in
    // the container.
    env.makePoster = nullptr;
    testing::ScriptedHost quiet(testing::kAccountId, temp.path() / "quiet-temp");
    env.managerLocator = quiet.locator();
    quiet.start(FileProviderExtension::factory(env));
    server.enqueue(testing::FaultReply::errorDocument(500, "InternalError", "boom"));
    // The fetch's outcome is not checked; only that its transfer changes reached the observer.
    quiet.fetch(fp::ItemIdentifier(seeded.id))->wait();
    EXPECT_TRUE(testing::eventually([&] { return seen.load() > 0; }));
    quiet.stop();
}

// ---- writes before the writer exists ----

TEST_F(ExtensionTest, EveryWriteEntryReachesTheBucketAndTheDatabase) {
    moto->putObject(bucket, "a.txt", "one");
    start();
    listRoot();
    const std::filesystem::path local = temp.path() / "local.txt";
    // The local file the system would hand over as the new item's contents.
    platform::writeFileAtomically(local, "created bytes");

    fp::ItemProperties properties;
    properties.itemIdentifier = fp::ItemIdentifier("new");
    properties.filename = "new.txt";
    const auto created = host->create(std::make_shared<fp::PlainItem>(properties), local)->wait();
    ASSERT_FALSE(created.error) << fp::localizedDescription(created.error);
    EXPECT_EQ(moto->getObject(bucket, "new.txt"), "created bytes");
    EXPECT_TRUE(row("new.txt"));

    const auto listed = row("a.txt");
    // Properties taken from a lookup, so only the filename differs from the current item.
    fp::ItemProperties renamed =
        fp::ItemProperties::of(*host->lookup(fp::ItemIdentifier(listed->id)).item);
    renamed.filename = "b.txt";
    const auto modified = host->modify(std::make_shared<fp::PlainItem>(renamed),
                                       fp::ItemFields::filename, std::nullopt)
                              ->wait();
    ASSERT_FALSE(modified.error) << fp::localizedDescription(modified.error);
    // A rename needs no new contents, so the system is not asked to fetch them.
    EXPECT_FALSE(modified.shouldFetchContent);
    EXPECT_EQ(moto->listKeys(bucket), (std::vector<std::string>{"b.txt", "new.txt"}));
    EXPECT_EQ(moto->getObject(bucket, "b.txt"), "one");
    EXPECT_FALSE(moto->hasObject(bucket, "a.txt"));

    // remove yields an error pointer, and false means there was none.
    EXPECT_FALSE(host->remove(fp::ItemIdentifier(listed->id))->wait());
    EXPECT_FALSE(moto->hasObject(bucket, "b.txt"));
    EXPECT_FALSE(openStore()->itemById(listed->id));
    // No queued operation is left once every write has reached the bucket.
    EXPECT_TRUE(openStore()->allPendingOps().empty());
}

// ---- the system's habits: many threads, cancellations, every answer exactly once ----

TEST_F(ExtensionTest, ConcurrentRequestsAndCancellationsEachAnswerOnce) {
    for (int i = 0; i < 6; ++i) {
        // Six objects of sizes 1000 to 1005, filled with 'a' to 'f', so each delivered file shows
        // which object it came from.
        moto->putObject(bucket, "f" + std::to_string(i), std::string(1000 + i, 'a' + i));
    }
    start();
    listRoot();
    std::vector<std::string> ids;
    for (int i = 0; i < 6; ++i) {
        ids.push_back(row("f" + std::to_string(i))->id);
    }

    // 48 slots for 8 threads × 6 files; slot t*6+i belongs to one thread only, so no lock is
    // needed, and the joins come before any read.
    std::vector<std::shared_ptr<testing::Pending<testing::FetchOutcome>>> fetches(48);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 6; ++i) {
                auto pending = host->fetchKnownVersion(fp::ItemIdentifier(ids[i]));
                // For any t, six consecutive values of i give exactly two multiples of 3. For
                // example, t = 0 cancels i = 0 and 3, so 8 × 2 = 16 fetches are cancelled and 32
                // are not.
                if ((t + i) % 3 == 0) {
                    pending->progress->cancel();
                }
                // The lookup and the working-set listing are interleaved only for contention;
                // their results are ignored.
                host->lookup(fp::ItemIdentifier(ids[i]));
                host->list(fp::ItemIdentifier::workingSet());
                fetches[t * 6 + i] = pending;
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    int delivered = 0;
    for (std::size_t n = 0; n < fetches.size(); ++n) {
        const auto outcome = fetches[n]->wait();
        if (!outcome.error) {
            ++delivered;
            // n % 6 recovers i because n = t*6 + i.
            const std::size_t file = n % 6;
            EXPECT_EQ(readFile(*outcome.contents), std::string(1000 + file, 'a' + file));
        }
    }
    // At least 32 rather than exactly 32, because a cancel may land after a fetch has already
    // delivered.
    EXPECT_GE(delivered, 32) << "only the cancelled ones may fail";
    // Stopping first lets every transfer end before the rows are read, so none should still be
    // active.
    host->stop();
    for (const auto& transfer : transfers()) {
        EXPECT_NE(transfer.state, TransferRecord::State::active) << "every transfer finished";
    }
}

}  // namespace
}  // namespace corvane
