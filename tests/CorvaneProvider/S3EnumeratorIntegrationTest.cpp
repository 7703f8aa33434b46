// Folder listings through the extension's enumerators against moto and real metadata
// databases; the fault server holds a page when a listing must be caught mid-way.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "CorvaneProvider/S3Enumerator.hpp"
#include "CorvaneProvider/SyncAnchorFormat.hpp"
#include "support/Eventually.hpp"
#include "support/FaultServer.hpp"
#include "tests/CorvaneProvider/ProviderTestSupport.hpp"

namespace corvane {
namespace {

using testing::fileProviderCode;
namespace code = fp::FileProviderErrorCode;

// Filenames in the order the listing delivered them.
std::vector<std::string> names(const fp::ItemList& items) {
    std::vector<std::string> out;
    for (const auto& item : items) {
        out.push_back(item->filename());
    }
    return out;
}

class EnumeratorTest : public testing::ProviderFixture {
  protected:
    // Opens a new connection on each call, so it reads the extension's writes as they stand at
    // that moment.
    std::optional<ItemRecord> row(const std::string& key) { return openStore()->itemByKey(key); }
};

TEST_F(EnumeratorTest, NestedFoldersListPageByPageIntoTheDatabase) {
    // More keys than one listing page holds, beside the folder's own placeholder.
    moto->putObject(bucket, "big/", "");
    // 1003 files plus the "big/" placeholder, enough to need more than one server page.
    for (int i = 0; i < 1003; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "big/f%04d", i);
        moto->putObject(bucket, name, "x");
    }
    moto->putObject(bucket, "big/sub/deep.txt", "deep");
    moto->putObject(bucket, "top.txt", "top");
    start();

    // Listing the root gives the top level only: "big" appears as a folder, and deep.txt is not
    // there.
    const auto root = host->list(fp::ItemIdentifier::rootContainer());
    ASSERT_TRUE(root.finished);
    EXPECT_EQ(names(root.items), (std::vector<std::string>{"big", "top.txt"}));
    const auto big = row("big/");
    ASSERT_TRUE(big && big->isFolder);
    EXPECT_FALSE(big->lastEnumerated) << "listing the root stamps no folder";

    const auto folder = host->list(fp::ItemIdentifier(big->id));
    ASSERT_TRUE(folder.finished);
    // The items reach the host in batches of at most 200: 1004 = 5 × 200 + 4.
    EXPECT_EQ(folder.batchSizes, (std::vector<std::size_t>{200, 200, 200, 200, 200, 4}));
    // The "big/" key itself is not reported as a child of the folder.
    EXPECT_EQ(folder.items.size(), 1004u) << "1003 files and one sub-folder, no placeholder";
    EXPECT_EQ(folder.items.front()->filename(), "f0000");
    EXPECT_EQ(folder.items.back()->filename(), "sub");
    // Listing the folder itself, unlike listing the root, sets its lastEnumerated stamp.
    EXPECT_TRUE(row("big/")->lastEnumerated);

    // The "big/sub/" row exists only because the previous listing recorded it from the folder's
    // listing.
    const auto sub = host->list(fp::ItemIdentifier(row("big/sub/")->id));
    EXPECT_EQ(names(sub.items), (std::vector<std::string>{"deep.txt"}));
    // A child's parent identifier is the row id of its folder, not its key.
    EXPECT_EQ(sub.items[0]->parentItemIdentifier().rawValue(), row("big/sub/")->id);
}

TEST_F(EnumeratorTest, RemoteChangesReachTheChangeFeed) {
    moto->putObject(bucket, "docs/a.txt", "a");
    moto->putObject(bucket, "docs/b.txt", "b");
    start();
    // The two listings fill the database, and the first syncChanges lets the host learn the items
    // before the remote changes happen.
    host->list(fp::ItemIdentifier::rootContainer());
    const auto docs = row("docs/");
    host->list(fp::ItemIdentifier(docs->id));
    host->syncChanges();
    const std::string aId = row("docs/a.txt")->id;
    const std::string bId = row("docs/b.txt")->id;
    ASSERT_TRUE(host->knows(aId));

    // The remote changes are a delete of a, an overwrite of b and a new c. They are recorded in
    // the database only when docs is listed again below.
    testing::peerRequest("DELETE", moto->endpoint() + "/" + bucket + "/docs/a.txt", {}, {},
                         testing::MotoServer::signing());
    moto->putObject(bucket, "docs/b.txt", "changed");
    moto->putObject(bucket, "docs/c.txt", "c");
    host->list(fp::ItemIdentifier(docs->id));

    // All three changes arrive together in a single round of the change feed.
    const auto rounds = host->syncChanges();
    ASSERT_EQ(rounds.size(), 1u);
    EXPECT_EQ(rounds[0].deleted, (std::vector<fp::ItemIdentifier>{fp::ItemIdentifier(aId)}));
    EXPECT_EQ(names(rounds[0].updated), (std::vector<std::string>{"b.txt", "c.txt"}));
    EXPECT_FALSE(host->knows(aId));
    // The host's version of b now carries b's new etag as its content version, since the content
    // version is empty.
    EXPECT_EQ(fp::textOf(host->versionOf(bId)->contentVersion), row("docs/b.txt")->etag);
}

TEST_F(EnumeratorTest, AnExpiredAnchorMakesTheHostStartOver) {
    moto->putObject(bucket, "a.txt", "a");
    start();
    host->list(fp::ItemIdentifier::rootContainer());
    // An anchor past the journal's end cannot be replayed.
    host->storeAnchor(SyncAnchorFormat::encode(999));  // beyond the journal
    const auto rounds = host->syncChanges();
    ASSERT_EQ(rounds.size(), 1u);
    EXPECT_EQ(fileProviderCode(rounds[0].error), code::syncAnchorExpired);
    // After the expired anchor, the host drops its anchor and forgets the items it knew, so it has
    // to list again from the start.
    EXPECT_FALSE(host->storedAnchor());
    EXPECT_FALSE(host->knows(row("a.txt")->id));

    // After a fresh listing, a sync with no stored anchor succeeds and the item is known again.
    host->list(fp::ItemIdentifier::rootContainer());
    const auto again = host->syncChanges();
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0].error, nullptr);
    EXPECT_TRUE(host->knows(row("a.txt")->id));
}

TEST_F(EnumeratorTest, ContainersThatCannotBeListed) {
    moto->putObject(bucket, "a.txt", "a");
    start();
    host->list(fp::ItemIdentifier::rootContainer());
    platform::ScopedLogCapture capture;

    std::exception_ptr thrown;
    // The trash has no enumerator at all; the error comes back through the out parameter.
    EXPECT_EQ(host->enumerator(fp::ItemIdentifier::trashContainer(), &thrown), nullptr);
    EXPECT_EQ(fileProviderCode(thrown), code::noSuchItem);

    // A file's id and an unknown id fail in the same way: noSuchItem, with no items.
    for (const std::string& id : {row("a.txt")->id, std::string("no-such-row")}) {
        SCOPED_TRACE(id);
        const auto listing = host->list(fp::ItemIdentifier(id));
        EXPECT_EQ(fileProviderCode(listing.error), code::noSuchItem);
        EXPECT_TRUE(listing.items.empty());
    }
    const auto records = capture.records();
    // Only the two failed listings log this line; the refused trash enumerator does not.
    EXPECT_EQ(std::count_if(
                  records.begin(), records.end(),
                  [](const auto& r) { return r.message.rfind("enumerateItems failed: ", 0) == 0; }),
              2);
    // These failures leave the last-error stat unset.
    EXPECT_EQ(openStore()->stat(kLastErrorKey), std::nullopt);
}

TEST_F(EnumeratorTest, ASuccessfulListingClearsTheLastError) {
    start();
    auto store = openStore();
    host->list(fp::ItemIdentifier::rootContainer());
    EXPECT_EQ(store->stat(kLastErrorKey), std::nullopt);

    // An error recorded earlier, as another part of the program would record it.
    store->setStat(kLastErrorKey, "Cannot reach the server.");
    const int before = poster->total();
    host->list(fp::ItemIdentifier::rootContainer());
    // A success clears a recorded error to "" rather than removing it, so "never set" stays
    // distinguishable from "cleared".
    EXPECT_EQ(store->stat(kLastErrorKey), "");
    // The clearing posts exactly one notification.
    EXPECT_EQ(poster->total() - before, 1);
}

TEST_F(EnumeratorTest, RootPrefixScopesTheListing) {
    moto->putObject(bucket, "outside.txt", "o");
    moto->putObject(bucket, "photos/in.jpg", "i");
    // A prefix written with both slashes still limits the listing to the "photos/" objects.
    account.prefix = "/photos/";
    start();
    platform::ScopedLogCapture capture;
    const auto root = host->list(fp::ItemIdentifier::rootContainer());
    EXPECT_EQ(names(root.items), (std::vector<std::string>{"in.jpg"}));
    bool sawLine = false;
    for (const auto& record : capture.records()) {
        // The log line hides the prefix as "<private>".
        sawLine |= record.message == "enumerated 1 items in <private>";
    }
    EXPECT_TRUE(sawLine);
}

TEST_F(EnumeratorTest, ListingsAndInvalidationsFromManyThreadsEachFinishOnce) {
    moto->putObject(bucket, "a.txt", "a");
    moto->putObject(bucket, "d/b.txt", "b");
    start();
    std::shared_ptr<fp::Enumerator> enumerator =
        host->enumerator(fp::ItemIdentifier::rootContainer());
    // Each thread writes only its own slots t*10+i, so no two threads share an element.
    std::vector<std::shared_ptr<testing::Pending<testing::ListingOutcome>>> listings(40);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 10; ++i) {
                listings[t * 10 + i] = host->startListing(*enumerator);
                // Invalidates after about a third of the listings, at different steps per thread:
                // thread 1 does so at i = 1, 4 and 7.
                if (i % 3 == t % 3) {
                    enumerator->invalidate();
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    for (const auto& listing : listings) {
        const auto outcome = listing->wait();
        EXPECT_EQ(outcome.error, nullptr);
        // An invalidated listing may end empty, but any listing that returns items must return the
        // whole folder.
        if (!outcome.items.empty()) {
            EXPECT_EQ(names(outcome.items), (std::vector<std::string>{"a.txt", "d"}));
        }
    }
}

// A writer that writes nothing; its wait for recovery is where a test lets a change of the
// folder land while the listing is being set up.
class WaitHookWriter final : public ItemWriter {
  public:
    // Creates and modifies fail with noSuchItem, deletes do nothing, and recovery reports nothing
    // pending. Only awaitSettled does work, by calling the hook with the key being waited on.
    explicit WaitHookWriter(std::function<void(const std::string& key)> onWait)
        : onWait_(std::move(onWait)) {}
    std::shared_ptr<const fp::Item> createItem(std::shared_ptr<const fp::Item>, fp::ItemFields,
                                               const std::optional<std::filesystem::path>&,
                                               fp::CreateItemOptions, std::shared_ptr<fp::Progress>,
                                               std::stop_token,
                                               const platform::CommitGate*) override {
        throw fp::FileProviderError(code::noSuchItem);
    }
    ModifyOutcome modifyItem(std::shared_ptr<const fp::Item>, const fp::ItemVersion&,
                             fp::ItemFields, const std::optional<std::filesystem::path>&,
                             std::shared_ptr<fp::Progress>, std::stop_token,
                             const platform::CommitGate*) override {
        throw fp::FileProviderError(code::noSuchItem);
    }
    void deleteItem(const fp::ItemIdentifier&, const fp::ItemVersion&, fp::DeleteItemOptions,
                    std::stop_token) override {}
    bool recoverPendingOps(std::stop_token) override { return false; }
    void awaitSettled(const std::string& key, std::stop_token) override { onWait_(key); }

  private:
    std::function<void(const std::string& key)> onWait_;
};

// A rename of the folder that lands after the listing has read the folder's key, but before it
// reads its anchor, used to pass as older than the listing: the listing of the old prefix then
// emptied the renamed folder. The anchor comes first now, as in the poll.
TEST_F(EnumeratorTest, ARenameLandingAsTheListingStartsKeepsTheFolderWhole) {
    for (const char* key : {"d/a.txt", "d/b.txt"}) {
        moto->putObject(bucket, key, key);
    }
    // Starts as a no-op so the first listings run undisturbed; the assignment further down
    // replaces it.
    std::function<void(const std::string&)> rename = [](const std::string&) {};
    saveAccount();
    ProviderEnvironment env = environment();
    // Captures rename by reference, so the later assignment reaches writers that were already
    // built.
    env.makeWriter = [&](const WriterParts&) {
        return std::make_shared<WaitHookWriter>([&](const std::string& key) { rename(key); });
    };
    host->start(FileProviderExtension::factory(env));
    host->list(fp::ItemIdentifier::rootContainer());
    const std::string folderId = row("d/")->id;
    ASSERT_EQ(names(host->list(fp::ItemIdentifier(folderId)).items),
              (std::vector<std::string>{"a.txt", "b.txt"}));
    const std::string aId = row("d/a.txt")->id;

    // The rename's remote part is done; its row change lands while the listing starts.
    for (const char* name : {"a.txt", "b.txt"}) {
        // Each object is copied under "e/", with the old key as its body, and then the "d/"
        // original is deleted, so the old prefix is empty on the server.
        moto->putObject(bucket, std::string("e/") + name, std::string("d/") + name);
        testing::peerRequest("DELETE", moto->endpoint() + "/" + bucket + "/d/" + name, {}, {},
                             testing::MotoServer::signing());
    }
    rename = [&](const std::string& key) {
        if (key == "d/") {
            // Runs on a second connection while the listing waits on "d/". It moves the folder row
            // to the root as "e" with the key "e/".
            openStore()->applyMove(folderId, ItemRecord::rootParent, "e", "e/", std::nullopt);
        }
    };
    const auto listing = host->list(fp::ItemIdentifier(folderId));
    EXPECT_EQ(listing.error, nullptr);
    std::vector<std::string> kept;
    // The children are looked up by the folder's row id, which is unchanged by the move.
    for (const ItemRecord& child : openStore()->children(folderId)) {
        kept.push_back(child.filename);
    }
    EXPECT_EQ(kept, (std::vector<std::string>{"a.txt", "b.txt"})) << "the folder keeps its rows";
    // The child row moved along with the folder: its new key "e/a.txt" resolves to the same id.
    // When no row is found, the empty id fails the check.
    EXPECT_EQ(row("e/a.txt").value_or(ItemRecord{}).id, aId);
}

class FaultEnumeratorTest : public EnumeratorTest {
  protected:
    // The endpoint and the sleeper must be set before start(), which reads them when it builds the
    // environment.
    void SetUp() override {
        EnumeratorTest::SetUp();
        account.endpoint = server.endpoint();
        // Retries then count their waits instead of sleeping.
        sleeper = &noWait;
        start();
    }

    testing::NoWaitSleeper noWait;

    // Builds a one-object page. A non-empty token marks the page as truncated and names the next
    // page; an empty token ends the listing.
    static std::string page(const std::string& key, const std::string& token) {
        std::string body =
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?><ListBucketResult><Name>b</Name>"
            "<Contents><Key>" +
            key + "</Key><ETag>\"e\"</ETag><Size>1</Size></Contents>";
        if (!token.empty()) {
            body += "<IsTruncated>true</IsTruncated><NextContinuationToken>" + token +
                    "</NextContinuationToken>";
        }
        return body + "</ListBucketResult>";
    }

    testing::FaultServer server;
};

// Regression: a listing cancelled by invalidate() ends as cancelled, not as a failure of the
// server, and writes nothing.
TEST_F(FaultEnumeratorTest, InvalidateEndsTheListingWithNothingWritten) {
    // The reply is held, and it would ask for a second page.
    server.enqueue(testing::FaultReply::stallBeforeHead(200, page("one.txt", "next")));
    platform::ScopedLogCapture capture;
    // Kept so the test can show afterwards that the listing wrote nothing.
    const auto anchor = openStore()->currentAnchor();

    std::shared_ptr<fp::Enumerator> enumerator =
        host->enumerator(fp::ItemIdentifier::rootContainer());
    auto pending = host->startListing(*enumerator);
    // Waits until the request is on the wire, so the invalidate cancels a listing that is in
    // flight.
    ASSERT_TRUE(server.waitForRequests(1, std::chrono::seconds(10)));
    enumerator->invalidate();
    const auto outcome = pending->wait();
    // Released only after the outcome is in, so the listing ended while the server was still
    // holding the reply.
    server.release();

    EXPECT_TRUE(outcome.finished) << "finished without an error";
    EXPECT_EQ(outcome.error, nullptr);
    EXPECT_TRUE(outcome.items.empty());
    EXPECT_EQ(server.requests().size(), 1u) << "no second page";
    EXPECT_EQ(openStore()->currentAnchor(), anchor);
    EXPECT_EQ(openStore()->stat(kLastErrorKey), std::nullopt);
    for (const auto& record : capture.records()) {
        EXPECT_NE(record.level, platform::LogLevel::error) << record.message;
    }
}

TEST_F(FaultEnumeratorTest, AnEarlierListingRunsOnWhenALaterOneIsInvalidated) {
    server.enqueue(testing::FaultReply::stallBeforeHead(200, page("one.txt", "")));
    server.enqueue(testing::FaultReply::stallBeforeHead(200, page("one.txt", "")));
    std::shared_ptr<fp::Enumerator> enumerator =
        host->enumerator(fp::ItemIdentifier::rootContainer());
    auto first = host->startListing(*enumerator);
    ASSERT_TRUE(server.waitForRequests(1, std::chrono::seconds(10)));
    // The second listing starts while the first is still held at the server.
    auto second = host->startListing(*enumerator);
    ASSERT_TRUE(server.waitForRequests(2, std::chrono::seconds(10)));
    // Invalidated after both are in flight: the second ends empty, while the first, started
    // earlier, is not cancelled.
    enumerator->invalidate();
    EXPECT_TRUE(second->wait().items.empty());
    server.release();
    const auto earlier = first->wait();
    EXPECT_EQ(names(earlier.items), (std::vector<std::string>{"one.txt"}));
}

// A local create or upload that lands while the listing is on the wire is newer than the
// listing, which must not undo it.
TEST_F(FaultEnumeratorTest, ALocalWriteMadeWhileTheListingWasOnTheWireStays) {
    const std::string listing =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><ListBucketResult><Contents><Key>one.txt"
        "</Key><ETag>\"e1\"</ETag><Size>1</Size></Contents></ListBucketResult>";
    std::function<void(MetadataStore&)> meanwhile;
    // The hook runs on the server thread before the reply is sent, so its write lands while the
    // listing is on the wire.
    server.setHandler([&](const testing::CapturedRequest&) {
        if (meanwhile) {
            meanwhile(*openStore());
        }
        return testing::FaultReply::respond(200, listing);
    });
    // Runs with no hook, to set up the one.txt row.
    ASSERT_TRUE(host->list(fp::ItemIdentifier::rootContainer()).finished);
    const std::string oneId = row("one.txt")->id;

    // The server's reply does not mention new.txt, yet the listing keeps it, because it was
    // created during the listing.
    meanwhile = [](MetadataStore& s) {
        s.createLocalItem(ItemRecord::rootParent, "new.txt", "new.txt", "e2", 1, {}, false);
    };
    auto outcome = host->list(fp::ItemIdentifier::rootContainer());
    EXPECT_EQ(names(outcome.items), (std::vector<std::string>{"new.txt", "one.txt"}));

    // The server still reports e1 with size 1; the upload made during the listing wins.
    meanwhile = [&](MetadataStore& s) { s.applyUpload(oneId, "e9", 2, {}); };
    outcome = host->list(fp::ItemIdentifier::rootContainer());
    EXPECT_EQ(row("one.txt")->etag, "e9");
    EXPECT_EQ(row("one.txt")->size, 2);
}

TEST_F(FaultEnumeratorTest, AServerFailureIsRecordedAndTranslated) {
    // Every attempt the retry rule allows.
    for (int attempt = 0; attempt < RetryPolicy::object.maxAttempts; ++attempt) {
        // The 503 reply is queued once for each attempt, so every retry fails.
        server.enqueue(testing::FaultReply::errorDocument(503, "SlowDown", "Please reduce"));
    }
    const auto outcome = host->list(fp::ItemIdentifier::rootContainer());
    try {
        std::rethrow_exception(outcome.error);
    } catch (const S3Error& e) {
        EXPECT_EQ(e.statusCode, 503) << "passed on unchanged";
    } catch (...) {
        ADD_FAILURE() << "expected the S3 error";
    }
    // The message from the error document is stored as the last error.
    EXPECT_EQ(openStore()->stat(kLastErrorKey), "Please reduce");
    // There is one wait between each pair of attempts, counted by noWait without any real sleep.
    EXPECT_EQ(noWait.waits, RetryPolicy::object.maxAttempts - 1);
}

// A server answering every page with the same continuation token (and new keys each time) kept
// the listing, and every page of it, in memory for as long as it answered; here it turns honest
// after 20 pages, so a listing that follows the token would end up with all of them.
TEST_F(FaultEnumeratorTest, AListingThatRepeatsItsTokenFailsWithoutWritingRows) {
    // Atomic, because the handler runs on the server's thread.
    std::atomic<int> pages{0};
    server.setHandler([&](const testing::CapturedRequest&) {
        // The first two pages both name "SAME"; the listing stops at the second.
        const int n = ++pages;
        return testing::FaultReply::respond(
            200, page("k" + std::to_string(n) + ".txt", n < 20 ? "SAME" : ""));
    });
    const auto anchor = openStore()->currentAnchor();
    const auto outcome = host->list(fp::ItemIdentifier::rootContainer());
    try {
        std::rethrow_exception(outcome.error);
    } catch (const S3Error& e) {
        EXPECT_EQ(e.code, "MalformedListResult");
    } catch (...) {
        ADD_FAILURE() << "expected the S3 error";
    }
    // The repeated token is caught on the second page, long before the server turns honest at page
    // 20.
    EXPECT_EQ(pages.load(), 2);
    // Not even the first page's k1 row was written.
    EXPECT_EQ(openStore()->currentAnchor(), anchor) << "no rows written";
}

// One entry that cannot be a child of the listed folder made the whole folder fail with a
// database constraint error; such entries are skipped, each with a line in the log.
TEST_F(FaultEnumeratorTest, EntriesThatCannotBeChildrenAreSkippedAndTheRestKept) {
    auto store = openStore();
    // Gives other.txt a root row, so the listing's other.txt entry clashes with another row's key.
    store->reconcileDirectory(ItemRecord::rootParent,
                              {RemoteEntry{"other.txt", "e", 1, std::nullopt, false}}, false);
    // The folder exists only locally, so its listing comes entirely from the fault server.
    const ItemRecord folder =
        store->createLocalItem(ItemRecord::rootParent, "f", "f/", "", 0, std::nullopt, true);
    const auto object = [](const std::string& key, const std::string& size) {
        return "<Contents><Key>" + key + "</Key><ETag>\"e\"</ETag><Size>" + size +
               "</Size></Contents>";
    };
    const auto prefix = [](const std::string& key) {
        return "<CommonPrefixes><Prefix>" + key + "</Prefix></CommonPrefixes>";
    };
    const std::string body =
        "<ListBucketResult>" + object("f/", "0") + object("f/a.txt", "3") +
        object("other.txt", "1") +   // outside the folder, and another row's key
        object("f/neg.bin", "-5") +  // a negative size
        object("f/huge.bin", "100000000000000000000") +  // past 64 bits: reads as 0, kept
        object("f/sub/deep.txt", "1") +                  // below a sub-folder
        object("f/a.txt", "3") +                         // listed twice
        prefix("f/") +                                   // the folder itself
        prefix("g/") +                                   // outside the folder
        prefix("f/sub/") + "</ListBucketResult>";
    server.setHandler(
        [&](const testing::CapturedRequest&) { return testing::FaultReply::respond(200, body); });
    platform::ScopedLogCapture capture;

    // The listing must succeed despite the bad entries.
    const auto outcome = host->list(fp::ItemIdentifier(folder.id));

    ASSERT_EQ(outcome.error, nullptr) << fp::localizedDescription(outcome.error);
    std::vector<std::string> listed = names(outcome.items);
    std::sort(listed.begin(), listed.end());
    // Only three entries survive: the direct child a.txt, huge.bin, and the sub-folder from its
    // prefix.
    EXPECT_EQ(listed, (std::vector<std::string>{"a.txt", "huge.bin", "sub"}));
    EXPECT_EQ(store->itemByKey("f/huge.bin")->size, 0);
    // The clashing entry does not move the existing row into the folder.
    EXPECT_EQ(store->itemByKey("other.txt")->parentId, ItemRecord::rootParent);
    // The "f/" entries do not make the folder its own child.
    EXPECT_EQ(store->itemById(folder.id)->parentId, ItemRecord::rootParent);
    int skipped = 0;
    for (const auto& record : capture.records()) {
        skipped += record.message.find("skipped") != std::string::npos ? 1 : 0;
    }
    // Counts every log line that contains "skipped".
    EXPECT_EQ(skipped, 6);
}

}  // namespace
}  // namespace corvane
