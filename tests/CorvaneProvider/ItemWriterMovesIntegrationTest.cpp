// Moves against another writer's saves, through the scripted host on moto: a move never deletes a
// save that landed at its old name, never replaces an object at its new name that it did not put
// there, and knows its own copy again when it is retried after a lost answer. Where moto ignores
// a condition (If-None-Match on a copy), a proxy in front of it checks it as a service that
// honours it does.
#include <gtest/gtest.h>

#include <atomic>
#include <map>

#include "S3Client/S3HTTPClient.hpp"
#include "support/ForwardingProxy.hpp"
#include "tests/CorvaneProvider/WriterTestSupport.hpp"

namespace corvane {
namespace {

using testing::fileProviderCode;
namespace code = fp::FileProviderErrorCode;

class ItemWriterMovesTest : public testing::WriterFixture {
  protected:
    // Renames the item at `key` to `name` in its folder and waits for the outcome.
    auto rename(const std::string& key, const std::string& name) {
        return host
            ->modify(changedItem(key, [&](fp::ItemProperties& p) { p.filename = name; }),
                     fp::ItemFields::filename, std::nullopt)
            ->wait();
    }

    // Runs `action` once, when the writer passes `point`.
    void at(const std::string& point, std::function<void()> action) {
        seams.checkpoint = [point, action, done = std::make_shared<std::atomic<bool>>(false)](
                               const std::string& reached, const std::string&) {
            if (reached == point && !done->exchange(true)) {
                action();
            }
        };
    }

    std::map<std::string, std::string> bucketContents() {
        std::map<std::string, std::string> contents;
        for (const std::string& key : moto->listKeys(bucket)) {
            contents[key] = moto->getObject(bucket, key);
        }
        return contents;
    }
};

// A save of the old name that lands after the copy (before the move looks at the old key, or
// between that look and the deletion) stays: both names exist, the new one with the moved bytes.
TEST_F(ItemWriterMovesTest, AMoveKeepsASaveThatLandedAtItsOldNameAfterTheCopy) {
    for (const char* point : {"moveCopied", "moveSourceLooked"}) {
        SCOPED_TRACE(point);
        TearDown();
        SetUp();
        moto->putObject(bucket, "a.txt", "v1");
        at(point, [&] { moto->putObject(bucket, "a.txt", "v2"); });
        startWriter();
        listRoot();
        const auto outcome = rename("a.txt", "b.txt");
        ASSERT_FALSE(outcome.error) << fp::localizedDescription(outcome.error);
        EXPECT_EQ(bucketContents(),
                  (std::map<std::string, std::string>{{"a.txt", "v2"}, {"b.txt", "v1"}}));
        EXPECT_TRUE(row("b.txt"));
        EXPECT_TRUE(openStore()->allPendingOps().empty());
    }
}

// Another writer's save landed before the move and was not listed here yet: the move copies
// that version (the row takes it as a remote change) and deletes the old name while it holds
// that version, so the file is not left under both names.
TEST_F(ItemWriterMovesTest, AMoveOfAFileSavedElsewhereUnseenLeavesOnlyTheNewName) {
    moto->putObject(bucket, "a.txt", "v1");
    startWriter();
    listRoot();
    moto->putObject(bucket, "a.txt", "v2");
    const auto outcome = rename("a.txt", "b.txt");
    ASSERT_FALSE(outcome.error) << fp::localizedDescription(outcome.error);
    EXPECT_EQ(bucketContents(), (std::map<std::string, std::string>{{"b.txt", "v2"}}));
    ASSERT_TRUE(row("b.txt"));
    EXPECT_FALSE(row("a.txt"));
    EXPECT_TRUE(openStore()->allPendingOps().empty());
}

// Another writer takes the new name between the move's look and its copy: the copy asks that
// nothing stands there, and a service that checks it refuses; the move fails as onto a taken
// name and both files stay as they were.
TEST_F(ItemWriterMovesTest, AMoveNeverReplacesAFilePutAtItsNewNameAfterItsLook) {
    testing::ForwardingProxy proxy(moto->endpoint(), testing::MotoServer::signing());
    proxy.before = proxy.honourCopyConditions();
    account.endpoint = proxy.endpoint();
    moto->putObject(bucket, "a.txt", "mine");
    at("moveTargetLooked", [&] { moto->putObject(bucket, "b.txt", "theirs"); });
    startWriter();
    listRoot();
    EXPECT_EQ(fileProviderCode(rename("a.txt", "b.txt").error), code::filenameCollision);
    EXPECT_EQ(bucketContents(),
              (std::map<std::string, std::string>{{"a.txt", "mine"}, {"b.txt", "theirs"}}));
    EXPECT_EQ(row("a.txt")->filename, "a.txt");
    EXPECT_TRUE(openStore()->allPendingOps().empty());
}

// A folder renamed onto a name another writer made a folder under, unseen here: as rename(2)
// onto a folder, it goes only when that folder is empty, and then merges into it; otherwise it
// fails as onto a folder that is not empty, before anything is copied.
TEST_F(ItemWriterMovesTest, AFolderMoveOntoAnotherWritersFolderGoesOnlyWhenThatOneIsEmpty) {
    const struct {
        const char* name;
        std::map<std::string, std::string> theirs;
        bool moves;
    } cases[] = {
        {"a folder holding a file", {{"d/", ""}, {"d/a.txt", "theirs"}}, false},
        {"a file without a marker", {{"d/a.txt", "theirs"}}, false},
        {"a deeper file", {{"d/", ""}, {"d/x/y.txt", "theirs"}}, false},
        {"an empty folder", {{"d/", ""}}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        const std::map<std::string, std::string> mine{{"s/", ""}, {"s/a.txt", "mine"}};
        for (const auto& [key, bytes] : mine) {
            moto->putObject(bucket, key, bytes);
        }
        startWriter();
        listRoot();
        for (const auto& [key, bytes] : c.theirs) {
            moto->putObject(bucket, key, bytes);
        }
        const auto outcome = rename("s/", "d");
        std::map<std::string, std::string> expected = c.theirs;
        if (c.moves) {
            ASSERT_FALSE(outcome.error) << fp::localizedDescription(outcome.error);
            expected = {{"d/", ""}, {"d/a.txt", "mine"}};
        } else {
            EXPECT_EQ(fileProviderCode(outcome.error), code::directoryNotEmpty);
            expected.insert(mine.begin(), mine.end());
        }
        EXPECT_EQ(bucketContents(), expected);
        EXPECT_TRUE(openStore()->allPendingOps().empty());
    }
}

// An object another writer puts below the new name after the folder move looked there is not
// replaced: where the service checks the copy's condition it stays, and so does the object the
// move would have put there, at its old key.
TEST_F(ItemWriterMovesTest, AFolderMoveNeverReplacesAnObjectPutAtItsTargetAfterItsLook) {
    testing::ForwardingProxy proxy(moto->endpoint(), testing::MotoServer::signing());
    proxy.before = proxy.honourCopyConditions();
    account.endpoint = proxy.endpoint();
    for (const char* key : {"s/", "s/a.txt", "s/b.txt"}) {
        moto->putObject(bucket, key, key);
    }
    at("folderTargetLooked", [&] { moto->putObject(bucket, "d/a.txt", "theirs"); });
    startWriter();
    listRoot();
    const auto outcome = rename("s/", "d");
    ASSERT_FALSE(outcome.error) << fp::localizedDescription(outcome.error);
    EXPECT_EQ(
        bucketContents(),
        (std::map<std::string, std::string>{
            {"d/", "s/"}, {"d/a.txt", "theirs"}, {"d/b.txt", "s/b.txt"}, {"s/a.txt", "s/a.txt"}}));
    EXPECT_TRUE(openStore()->allPendingOps().empty());
}

// A listing of the folder's new name while the move copied, before its rows moved, gave the
// copies rows of their own: the move then failed on the unique key ("mv" said it failed though
// every object moved) and the old name showed files gone from the bucket. Whether the listing
// went out while the move was under way or just before it began, the move ends well and its
// rows keep their identifiers.
TEST_F(ItemWriterMovesTest, AFolderMoveEndsWellWhenAListingSawItsCopies) {
    const struct {
        const char* name;
        bool sentBeforeTheMove;
    } cases[] = {{"a listing during the move", false}, {"a listing sent before it", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        for (const char* key : {"s/", "s/a.txt", "s/b.txt"}) {
            moto->putObject(bucket, key, key);
        }
        at("folderCopied", [&] {
            if (!c.sentBeforeTheMove) {
                listRoot();
                return;
            }
            // What that listing found: the folder under both names, folded in now.
            const auto store = openStore();
            store->reconcileDirectory(
                ItemRecord::rootParent,
                {{"s/", "", 0, std::nullopt, true}, {"d/", "", 0, std::nullopt, true}}, false,
                store->currentAnchor());
            const std::optional<ItemRecord> listed = store->itemByKey("d/");
            ASSERT_TRUE(listed);
            store->reconcileDirectory(listed->id, {{"d/a.txt", "listed", 7, std::nullopt, false}},
                                      false, store->currentAnchor());
        });
        startWriter();
        listRoot();
        ASSERT_TRUE(host->list(fp::ItemIdentifier(row("s/")->id)).finished);
        const std::string folderId = row("s/")->id;
        const std::string childId = row("s/a.txt")->id;
        const auto outcome = rename("s/", "d");
        ASSERT_FALSE(outcome.error) << fp::localizedDescription(outcome.error);
        EXPECT_EQ(bucketContents(),
                  (std::map<std::string, std::string>{
                      {"d/", "s/"}, {"d/a.txt", "s/a.txt"}, {"d/b.txt", "s/b.txt"}}));
        ASSERT_TRUE(row("d/"));
        EXPECT_EQ(row("d/")->id, folderId);
        ASSERT_TRUE(row("d/a.txt"));
        EXPECT_EQ(row("d/a.txt")->id, childId);
        EXPECT_EQ(row("d/a.txt")->parentId, folderId);
        EXPECT_FALSE(row("s/"));
        EXPECT_FALSE(row("s/a.txt"));
        EXPECT_TRUE(openStore()->allPendingOps().empty());
    }
}

// The first attempt's copy of a file uploaded in parts never arrived, and another writer put an
// object of the very same size at the new name since: the retry must not take it for its own
// copy (which would have a new ETag, of the same size, written since the move began) and delete
// the file's only object. It fails as onto a taken name, and both stay.
TEST_F(ItemWriterMovesTest, ARetriedMoveNeverTakesAnotherWritersObjectOfItsSizeForItsCopy) {
    const std::string part(5 * 1024 * 1024, 'p');
    {
        S3HTTPClient direct(account, testing::MotoServer::secretAccessKey());
        const std::string uploadId = direct.createMultipartUpload("a.bin", std::nullopt, {});
        std::vector<CompletedPart> parts{{1, direct.uploadPart("a.bin", uploadId, 1, part)},
                                         {2, direct.uploadPart("a.bin", uploadId, 2, "tail")}};
        direct.completeMultipartUpload("a.bin", uploadId, parts);
    }
    std::atomic<bool> lost = false;  // outlives the proxy, whose threads read it
    testing::ForwardingProxy proxy(moto->endpoint(), testing::MotoServer::signing());
    proxy.before =
        [&](const testing::CapturedRequest& request) -> std::optional<testing::FaultReply> {
        if (request.header("x-amz-copy-source") && !lost.exchange(true)) {
            return testing::FaultReply::closeWithoutReply();  // sent, never carried out
        }
        return std::nullopt;
    };
    account.endpoint = proxy.endpoint();
    startWriter();
    listRoot();
    ASSERT_TRUE(rename("a.bin", "b.bin").error) << "the first attempt has no answer";
    ASSERT_TRUE(lost);
    const std::string theirs(part.size() + 4, 't');
    moto->putObject(bucket, "b.bin", theirs);
    EXPECT_EQ(fileProviderCode(rename("a.bin", "b.bin").error), code::filenameCollision);
    EXPECT_EQ(moto->getObject(bucket, "a.bin"), part + "tail");
    EXPECT_EQ(moto->getObject(bucket, "b.bin"), theirs);
    EXPECT_EQ(row("a.bin")->filename, "a.bin");
    EXPECT_TRUE(openStore()->allPendingOps().empty());
}

// The answer to a move's copy is lost after the copy landed; the move is asked again. A copy of
// an object uploaded in parts gets a new ETag, so the retry knows its copy by what the first
// attempt's operation recorded, and finishes the move instead of failing on its own copy.
TEST_F(ItemWriterMovesTest, AMoveRetriedAfterItsCopysAnswerWasLostFinishes) {
    const std::string part(5 * 1024 * 1024, 'p');
    {
        S3HTTPClient direct(account, testing::MotoServer::secretAccessKey());
        const std::string uploadId = direct.createMultipartUpload("a.bin", std::nullopt, {});
        std::vector<CompletedPart> parts{{1, direct.uploadPart("a.bin", uploadId, 1, part)},
                                         {2, direct.uploadPart("a.bin", uploadId, 2, "tail")}};
        direct.completeMultipartUpload("a.bin", uploadId, parts);
    }
    std::atomic<bool> lost = false;  // outlives the proxy, whose threads read it
    testing::ForwardingProxy proxy(moto->endpoint(), testing::MotoServer::signing());
    proxy.after = [&](const testing::CapturedRequest& request,
                      const testing::PeerResponse&) -> std::optional<testing::FaultReply> {
        if (request.header("x-amz-copy-source") && !lost.exchange(true)) {
            return testing::FaultReply::closeWithoutReply();  // landed, answer lost
        }
        return std::nullopt;
    };
    account.endpoint = proxy.endpoint();
    startWriter();
    listRoot();
    ASSERT_TRUE(rename("a.bin", "b.bin").error) << "the first attempt has no answer";
    ASSERT_TRUE(lost);
    const auto retried = rename("a.bin", "b.bin");
    ASSERT_FALSE(retried.error) << fp::localizedDescription(retried.error);
    EXPECT_EQ(moto->listKeys(bucket), std::vector<std::string>{"b.bin"});
    EXPECT_EQ(moto->getObject(bucket, "b.bin"), part + "tail");
    EXPECT_TRUE(row("b.bin"));
    EXPECT_TRUE(openStore()->allPendingOps().empty());
}

}  // namespace
}  // namespace corvane
