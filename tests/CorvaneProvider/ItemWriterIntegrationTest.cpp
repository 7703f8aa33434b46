// The item writer through the scripted host, against moto with real metadata databases:
// creation and its refusals, modification with and without conflicts, moves, deletions and
// dates, and the orderings that must not lose a saved file.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "S3Client/S3HTTPClient.hpp"
#include "S3Client/S3Uploader.hpp"
#include "tests/CorvaneProvider/WriterTestSupport.hpp"

namespace corvane {
namespace {

using testing::fileErrorCode;
using testing::fileProviderCode;
namespace code = fp::FileProviderErrorCode;

class ItemWriterTest : public testing::WriterFixture {};

// ---- creation ----

TEST_F(ItemWriterTest, CreationWritesTheObjectAndTheRowAndLeavesNoOperation) {
    const struct {
        const char* name;
        std::string prefix;
        std::string filename;
        std::optional<std::string> bytes;  // none: no contents file
        bool folder;
        std::string key;
        std::string stored;  // the object's bytes
    } cases[] = {
        {"file", "", "a.txt", "hello", false, "a.txt", "hello"},
        {"file without contents", "", "empty.txt", std::nullopt, false, "empty.txt", ""},
        {"file below a prefix", "team/", "b.txt", "bytes", false, "team/b.txt", "bytes"},
        {"folder below a prefix", "team/", "docs", std::nullopt, true, "team/docs/", ""},
        {"three dots", "", "...", "x", false, "...", "x"},
        {"blanks kept", "", " x ", "y", false, " x ", "y"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        account.prefix = c.prefix;
        startWriter();
        std::optional<std::filesystem::path> contents;
        if (c.bytes) {
            contents = localFile("src", *c.bytes);
        }
        const auto created =
            host->create(templateItem(
                             c.filename, fp::ItemIdentifier::rootContainer(),
                             c.folder ? std::optional(fp::ContentType::folder()) : std::nullopt),
                         contents)
                ->wait();
        ASSERT_FALSE(created.error) << fp::localizedDescription(created.error);
        EXPECT_EQ(created.item->filename(), c.filename);
        EXPECT_EQ(moto->getObject(bucket, c.key), c.stored);
        const auto stored = row(c.key);
        ASSERT_TRUE(stored);
        EXPECT_EQ(stored->isFolder, c.folder);
        EXPECT_EQ(stored->size, static_cast<std::int64_t>(c.stored.size()));
        EXPECT_EQ(stored->parentId, ItemRecord::rootParent);
        EXPECT_TRUE(openStore()->allPendingOps().empty());
        const auto transfers =
            openStore()->recentTransfers(10, 3600, 3600, 3600, wallClock.wallNow());
        if (c.folder) {
            EXPECT_TRUE(transfers.empty());
            EXPECT_TRUE(stored->etag.empty());
        } else {
            ASSERT_EQ(transfers.size(), 1u);
            EXPECT_EQ(transfers[0].state, TransferRecord::State::done);
        }
    }
}

// Two writers of one bucket: a creation never replaces an object it has not seen, whether it
// stood there when the creation looked (any service) or landed between the look and the write
// (refused through If-None-Match, as moto does). The new bytes end beside it as a conflicted
// copy. The very bytes found are an earlier attempt of the same creation: no copy then.
TEST_F(ItemWriterTest, ACreationNeverReplacesAnObjectItHasNotSeen) {
    const struct {
        const char* name;
        std::string stem;                    // of the file's name; one per case
        std::optional<std::string> before;   // in the bucket before the creation
        std::optional<std::string> between;  // written between its look and its write
        bool copied;
    } cases[] = {
        {"taken before", "before", "theirs", std::nullopt, true},
        {"taken between the look and the write", "between", std::nullopt, "theirs", true},
        {"the same bytes there already", "same", "mine", std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = c.stem + ".txt";
        TearDown();
        SetUp();
        seams.checkpoint = [&](const std::string& point, const std::string& key) {
            if (point == "creationLooked" && key == name && c.between) {
                moto->putObject(bucket, name, *c.between);
            }
        };
        if (c.before) {
            moto->putObject(bucket, name, *c.before);
        }
        startWriter();
        platform::ScopedLogCapture capture;
        const auto created = host->create(templateItem(name), localFile("src", "mine"))->wait();
        ASSERT_FALSE(created.error) << fp::localizedDescription(created.error);
        EXPECT_TRUE(openStore()->allPendingOps().empty());
        const auto transfers =
            openStore()->recentTransfers(10, 3600, 3600, 3600, wallClock.wallNow());
        if (!c.copied) {
            EXPECT_EQ(created.item->filename(), name);
            EXPECT_EQ(moto->listKeys(bucket), std::vector<std::string>{name});
            EXPECT_EQ(row(name)->id, created.item->itemIdentifier().rawValue());
            continue;
        }
        const std::string copyName = conflictName(name);
        EXPECT_EQ(created.item->filename(), copyName);
        EXPECT_EQ(moto->getObject(bucket, name), "theirs");
        EXPECT_EQ(moto->getObject(bucket, copyName), "mine");
        EXPECT_EQ(row(copyName)->id, created.item->itemIdentifier().rawValue());
        EXPECT_TRUE(testing::loggedLine(capture, platform::LogLevel::notice, "conflict on "));
        // A write the service refused is settled by the copy: only the copy's row stays, and
        // nothing asks for attention.
        EXPECT_EQ(transfers.size(), 1u);
        const auto copyRow = std::find_if(transfers.begin(), transfers.end(),
                                          [&](const auto& t) { return t.filename == copyName; });
        ASSERT_NE(copyRow, transfers.end());
        EXPECT_EQ(copyRow->state, TransferRecord::State::done);
    }
}

TEST_F(ItemWriterTest, RefusedCreationsSendNothing) {
    startWriter();
    moto->putObject(bucket, "file.txt", "x");
    listRoot();
    const std::string fileId = row("file.txt")->id;
    const struct {
        const char* name;
        std::shared_ptr<const fp::Item> item;
        int fileError;
        int providerError;
    } cases[] = {
        {"empty name", templateItem(""), platform::FileErrorCode::invalidFileName, 0},
        {"dot", templateItem("."), platform::FileErrorCode::invalidFileName, 0},
        {"dot dot", templateItem(".."), platform::FileErrorCode::invalidFileName, 0},
        {"slash", templateItem("a/b"), platform::FileErrorCode::invalidFileName, 0},
        {"symbolic link",
         templateItem("link", fp::ItemIdentifier::rootContainer(), fp::ContentType::symbolicLink()),
         platform::FileErrorCode::featureUnsupported, 0},
        {"parent is a file", templateItem("x", fp::ItemIdentifier(fileId)), 0, code::noSuchItem},
        {"trash parent", templateItem("x", fp::ItemIdentifier::trashContainer()), 0,
         code::noSuchItem},
        {"unknown parent", templateItem("x", fp::ItemIdentifier("nope")), 0, code::noSuchItem},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto outcome = host->create(c.item, localFile("src", "data"))->wait();
        EXPECT_EQ(fileErrorCode(outcome.error), c.fileError);
        EXPECT_EQ(fileProviderCode(outcome.error), c.providerError);
    }
    EXPECT_EQ(moto->listKeys(bucket), std::vector<std::string>{"file.txt"});
    EXPECT_TRUE(openStore()->allPendingOps().empty());
}

TEST_F(ItemWriterTest, MayAlreadyExistWithoutContentsAnswersFromTheDatabaseAlone) {
    moto->putObject(bucket, "known.txt", "x");
    startWriter();
    listRoot();
    const auto known = host->extension().createItem(
        templateItem("known.txt"), fp::ItemFields::none, std::nullopt,
        fp::CreateItemOptions::mayAlreadyExist, fp::Request{},
        [&](std::shared_ptr<const fp::Item> item, fp::ItemFields, bool, std::exception_ptr error) {
            EXPECT_FALSE(error);
            ASSERT_TRUE(item);
            EXPECT_EQ(item->itemIdentifier().rawValue(), row("known.txt")->id);
        });
    std::exception_ptr missingError;
    std::atomic<bool> answered{false};
    host->extension().createItem(
        templateItem("missing.txt"), fp::ItemFields::none, std::nullopt,
        fp::CreateItemOptions::mayAlreadyExist, fp::Request{},
        [&](std::shared_ptr<const fp::Item>, fp::ItemFields, bool, std::exception_ptr error) {
            missingError = error;
            answered = true;
        });
    ASSERT_TRUE(testing::eventually([&] { return answered.load(); }));
    EXPECT_EQ(fileProviderCode(missingError), code::noSuchItem);
    EXPECT_FALSE(moto->hasObject(bucket, "missing.txt"));
}

// ---- modification ----

TEST_F(ItemWriterTest, ModificationsTakeTheSmallestChange) {
    const struct {
        const char* name;
        fp::ItemFields fields;
        std::function<void(fp::ItemProperties&)> change;
        std::optional<std::string> bytes;
        std::vector<std::string> keys;  // in the bucket afterwards
        std::string key;                // of the item afterwards
        std::string stored;             // bytes under `key`
        bool journalGrows;
    } cases[] = {
        {"new contents",
         fp::ItemFields::contents,
         [](fp::ItemProperties&) {},
         "two",
         {"doc.txt"},
         "doc.txt",
         "two",
         true},
        {"rename",
         fp::ItemFields::filename,
         [](fp::ItemProperties& p) { p.filename = "new.txt"; },
         std::nullopt,
         {"new.txt"},
         "new.txt",
         "one",
         true},
        {"rename with new contents",
         fp::ItemFields::filename | fp::ItemFields::contents,
         [](fp::ItemProperties& p) { p.filename = "new.txt"; },
         "two",
         {"new.txt"},
         "new.txt",
         "two",
         true},
        {"rename onto its own name",
         fp::ItemFields::filename,
         [](fp::ItemProperties&) {},
         std::nullopt,
         {"doc.txt"},
         "doc.txt",
         "one",
         false},
        {"tags only",
         fp::ItemFields::tagData | fp::ItemFields::favoriteRank,
         [](fp::ItemProperties&) {},
         std::nullopt,
         {"doc.txt"},
         "doc.txt",
         "one",
         false},
        // A contents flag without a file is no new contents: the object must not become empty.
        {"contents flag without a file",
         fp::ItemFields::contents,
         [](fp::ItemProperties&) {},
         std::nullopt,
         {"doc.txt"},
         "doc.txt",
         "one",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        moto->putObject(bucket, "doc.txt", "one");
        startWriter();
        listRoot();
        const std::int64_t anchor = openStore()->currentAnchor();
        std::optional<std::filesystem::path> contents;
        if (c.bytes) {
            contents = localFile("src", *c.bytes);
        }
        const auto outcome =
            host->modify(changedItem("doc.txt", c.change), c.fields, contents)->wait();
        ASSERT_FALSE(outcome.error) << fp::localizedDescription(outcome.error);
        EXPECT_FALSE(outcome.shouldFetchContent);
        EXPECT_EQ(moto->listKeys(bucket), c.keys);
        EXPECT_EQ(moto->getObject(bucket, c.key), c.stored);
        EXPECT_EQ(outcome.item->filename(), MetadataStore::filenameForKey(c.key));
        EXPECT_EQ(openStore()->currentAnchor() > anchor, c.journalGrows);
        EXPECT_TRUE(openStore()->allPendingOps().empty());
    }
}

TEST_F(ItemWriterTest, AChangeMadeElsewhereBecomesAConflictedCopyBesideTheItem) {
    moto->putObject(bucket, "dir/", "");
    moto->putObject(bucket, "dir/report.txt", "base");
    startWriter();
    listRoot();
    ASSERT_TRUE(host->list(fp::ItemIdentifier(row("dir/")->id)).finished);
    const std::string id = row("dir/report.txt")->id;
    const std::string theirs = moto->putObject(bucket, "dir/report.txt", "theirs!");
    platform::ScopedLogCapture capture;

    // The same change also renames: a conflict leaves the item where it is.
    const auto outcome =
        host->modify(
                changedItem("dir/report.txt", [](fp::ItemProperties& p) { p.filename = "x.txt"; }),
                fp::ItemFields::contents | fp::ItemFields::filename, localFile("src", "mine"))
            ->wait();
    ASSERT_FALSE(outcome.error) << fp::localizedDescription(outcome.error);
    EXPECT_TRUE(outcome.shouldFetchContent);
    EXPECT_EQ(outcome.item->itemIdentifier().rawValue(), id);
    const std::string copyName = conflictName("report.txt");
    EXPECT_EQ(moto->getObject(bucket, "dir/report.txt"), "theirs!");
    EXPECT_EQ(moto->getObject(bucket, "dir/" + copyName), "mine");
    EXPECT_FALSE(moto->hasObject(bucket, "dir/x.txt"));
    EXPECT_EQ("\"" + row("dir/report.txt")->etag + "\"", theirs);
    EXPECT_EQ(row("dir/" + copyName)->parentId, row("dir/")->id);
    EXPECT_TRUE(testing::loggedLine(capture, platform::LogLevel::notice, "conflict on "));
    const auto signals = host->manager().signals();
    EXPECT_NE(std::find(signals.begin(), signals.end(), fp::ItemIdentifier::workingSet()),
              signals.end());
}

// Another client deleted the object the edit was based on: nothing of theirs can be lost, so the
// save writes the object again instead of failing or making a conflicted copy.
TEST_F(ItemWriterTest, ASaveOverAnObjectDeletedElsewhereWritesItAgain) {
    moto->putObject(bucket, "gone.txt", "base");
    startWriter();
    listRoot();
    const std::string id = row("gone.txt")->id;
    S3HTTPClient(account, testing::MotoServer::secretAccessKey()).deleteObject("gone.txt");
    const auto outcome = host->modify(changedItem("gone.txt", [](fp::ItemProperties&) {}),
                                      fp::ItemFields::contents, localFile("src", "mine"))
                             ->wait();
    ASSERT_FALSE(outcome.error) << fp::localizedDescription(outcome.error);
    EXPECT_FALSE(outcome.shouldFetchContent);
    EXPECT_EQ(outcome.item->itemIdentifier().rawValue(), id);
    EXPECT_EQ(moto->listKeys(bucket), std::vector<std::string>{"gone.txt"});
    EXPECT_EQ(moto->getObject(bucket, "gone.txt"), "mine");
    EXPECT_EQ(row("gone.txt")->size, 4);
}

// Another writer's save, deletion or creation lands between the save's look at the object and
// its write. The write names what the look found (If-Match, or If-None-Match where it found
// nothing), which moto checks: a save that landed meanwhile stays and the local bytes become a
// conflicted copy; an object deleted meanwhile is simply written again.
TEST_F(ItemWriterTest, ASaveNeverReplacesAWriteLandingAfterItsLook) {
    const struct {
        const char* name;
        bool deletedBefore;                  // the object is gone before the save looks
        std::optional<std::string> between;  // written between the look and the write; none:
                                             // the object is deleted then
        bool copied;
    } cases[] = {
        {"saved elsewhere after the look", false, "theirs", true},
        {"deleted elsewhere after the look", false, std::nullopt, false},
        {"created elsewhere after a look that found nothing", true, "theirs", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        const S3HTTPClient other(account, testing::MotoServer::secretAccessKey());
        seams.checkpoint = [&](const std::string& point, const std::string& key) {
            if (point != "saveLooked" || key != "doc.txt") {
                return;
            }
            if (c.between) {
                moto->putObject(bucket, "doc.txt", *c.between);
            } else {
                other.deleteObject("doc.txt");
            }
        };
        moto->putObject(bucket, "doc.txt", "base");
        startWriter();
        listRoot();
        const std::string id = row("doc.txt")->id;
        if (c.deletedBefore) {
            other.deleteObject("doc.txt");
        }
        platform::ScopedLogCapture capture;
        const auto outcome = host->modify(changedItem("doc.txt", [](fp::ItemProperties&) {}),
                                          fp::ItemFields::contents, localFile("src", "mine"))
                                 ->wait();
        ASSERT_FALSE(outcome.error) << fp::localizedDescription(outcome.error);
        EXPECT_EQ(outcome.item->itemIdentifier().rawValue(), id);
        EXPECT_EQ(outcome.shouldFetchContent, c.copied);
        EXPECT_TRUE(openStore()->allPendingOps().empty());
        const std::string copyName = conflictName("doc.txt");
        if (!c.copied) {
            EXPECT_EQ(moto->listKeys(bucket), std::vector<std::string>{"doc.txt"});
            EXPECT_EQ(moto->getObject(bucket, "doc.txt"), "mine");
            EXPECT_EQ(row("doc.txt")->size, 4);
            continue;
        }
        EXPECT_EQ(moto->getObject(bucket, "doc.txt"), "theirs");
        EXPECT_EQ(moto->hasObject(bucket, copyName) ? moto->getObject(bucket, copyName) : "",
                  "mine");
        EXPECT_EQ(row("doc.txt")->size, 6);
        EXPECT_TRUE(testing::loggedLine(capture, platform::LogLevel::notice, "conflict on "));
    }
}

// The upload of a save reached the bucket just before the process ended, so the save comes again
// from the old base, and the process that made the object is gone. The object holds the very
// bytes being saved (one PUT or the same parts): it is the save's result, not another writer's.
TEST_F(ItemWriterTest, ASaveWhoseUploadLandedBeforeARestartIsNoConflict) {
    const struct {
        const char* name;
        std::int64_t threshold;  // of multipart uploads, for the writer and the landed upload
        std::string bytes;
    } cases[] = {
        {"one PUT", S3ItemWriter::multipartThreshold, "mine"},
        {"parts", 5 * 1024 * 1024, std::string(11 * 1024 * 1024 + 17, 'm')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        seams.multipartThreshold = c.threshold;
        seams.partSize = c.threshold;
        moto->putObject(bucket, "doc.txt", "base");
        startWriter();
        listRoot();
        const std::string id = row("doc.txt")->id;
        const auto contents = localFile("src", c.bytes);
        const S3Uploader earlier{
            std::make_shared<S3HTTPClient>(account, testing::MotoServer::secretAccessKey()),
            c.threshold,
            c.threshold,
            S3ItemWriter::uploadConcurrency,
            RetryPolicy::object,
            RetryPolicy::part,
            RetryEnvironment{&sleeper, {}}};
        const std::string landed = earlier.upload(contents, "doc.txt", {}, nullptr, {}, {}).etag;
        platform::ScopedLogCapture capture;
        const auto outcome = host->modify(changedItem("doc.txt", [](fp::ItemProperties&) {}),
                                          fp::ItemFields::contents, contents)
                                 ->wait();
        ASSERT_FALSE(outcome.error) << fp::localizedDescription(outcome.error);
        EXPECT_FALSE(outcome.shouldFetchContent);
        EXPECT_EQ(outcome.item->itemIdentifier().rawValue(), id);
        EXPECT_EQ(moto->listKeys(bucket), std::vector<std::string>{"doc.txt"});
        EXPECT_EQ(row("doc.txt")->etag, landed);
        EXPECT_EQ(row("doc.txt")->size, static_cast<std::int64_t>(c.bytes.size()));
        EXPECT_FALSE(testing::loggedLine(capture, platform::LogLevel::notice, "conflict on "));
        // Taken as it stands: nothing went up again.
        EXPECT_TRUE(
            openStore()->recentTransfers(10, 3600, 3600, 3600, wallClock.wallNow()).empty());
        EXPECT_TRUE(openStore()->allPendingOps().empty());
    }
}

TEST_F(ItemWriterTest, ARenameAndAMoveInOneChangeGoTogether) {
    moto->putObject(bucket, "doc.txt", "one");
    moto->putObject(bucket, "dir/", "");
    startWriter();
    listRoot();
    const std::string dirId = row("dir/")->id;
    const auto outcome =
        host->modify(changedItem("doc.txt",
                                 [&](fp::ItemProperties& p) {
                                     p.filename = "moved.txt";
                                     p.parentItemIdentifier = fp::ItemIdentifier(dirId);
                                 }),
                     fp::ItemFields::filename | fp::ItemFields::parentItemIdentifier, std::nullopt)
            ->wait();
    ASSERT_FALSE(outcome.error) << fp::localizedDescription(outcome.error);
    EXPECT_EQ(outcome.item->parentItemIdentifier().rawValue(), dirId);
    EXPECT_EQ(moto->listKeys(bucket), (std::vector<std::string>{"dir/", "dir/moved.txt"}));
    EXPECT_EQ(row("dir/moved.txt")->parentId, dirId);
}

// The bucket is unchanged, but the system's edit is based on a version the database does not
// hold and this process never produced: the edit must not replace what the base missed.
TEST_F(ItemWriterTest, ABaseTheDatabaseDoesNotKnowConflicts) {
    moto->putObject(bucket, "b.txt", "remote");
    startWriter();
    listRoot();
    const auto item = changedItem("b.txt", [](fp::ItemProperties&) {});
    std::atomic<bool> refetch{false};
    std::atomic<bool> answered{false};
    host->extension().modifyItem(item, fp::ItemVersion{fp::bytesOf("an-older-etag"), {}},
                                 fp::ItemFields::contents, localFile("src", "local"),
                                 fp::ModifyItemOptions::none, fp::Request{},
                                 [&](std::shared_ptr<const fp::Item>, fp::ItemFields,
                                     bool shouldFetch, std::exception_ptr e) {
                                     EXPECT_FALSE(e);
                                     refetch = shouldFetch;
                                     answered = true;
                                 });
    ASSERT_TRUE(testing::eventually([&] { return answered.load(); }));
    EXPECT_TRUE(refetch);
    EXPECT_EQ(moto->getObject(bucket, "b.txt"), "remote");
    EXPECT_EQ(moto->getObject(bucket, conflictName("b.txt")), "local");
}

TEST_F(ItemWriterTest, ConflictedCopiesNeverReplaceEachOther) {
    moto->putObject(bucket, "notes.md", "base");
    startWriter();
    listRoot();
    // Taken before: a file of another client with the first choice of name.
    const std::string first = conflictName("notes.md");
    moto->putObject(bucket, first, "someone else's");
    // Two conflicting saves within the same second.
    for (const char* bytes : {"edit one", "edit two"}) {
        moto->putObject(bucket, "notes.md", std::string("remote ") + bytes);
        const auto outcome = host->modify(changedItem("notes.md", [](fp::ItemProperties&) {}),
                                          fp::ItemFields::contents, localFile("src", bytes))
                                 ->wait();
        ASSERT_FALSE(outcome.error) << fp::localizedDescription(outcome.error);
        ASSERT_TRUE(outcome.shouldFetchContent);
    }
    EXPECT_EQ(moto->getObject(bucket, first), "someone else's");
    EXPECT_EQ(moto->getObject(bucket, conflictName("notes.md", 2)), "edit one");
    EXPECT_EQ(moto->getObject(bucket, conflictName("notes.md", 3)), "edit two");
}

TEST_F(ItemWriterTest, SavesOverTheWritersOwnUploadAreNoConflict) {
    moto->putObject(bucket, "a.txt", "v0");
    startWriter();
    listRoot();
    const fp::ItemVersion before = *host->versionOf(row("a.txt")->id);
    ASSERT_FALSE(host->modify(changedItem("a.txt", [](fp::ItemProperties&) {}),
                              fp::ItemFields::contents, localFile("one", "v1"))
                     ->wait()
                     .error);
    platform::ScopedLogCapture capture;
    // The second save still names the version before the first one.
    const auto item = changedItem("a.txt", [](fp::ItemProperties&) {});
    // The save ends after its object landed and its line was logged: the test waits for its
    // answer, so that nothing of it still runs when the log capture goes.
    auto answered = std::make_shared<std::atomic<bool>>(false);
    const auto second =
        host->extension().modifyItem(item, before, fp::ItemFields::contents, localFile("two", "v2"),
                                     fp::ModifyItemOptions::none, fp::Request{},
                                     [answered](std::shared_ptr<const fp::Item>, fp::ItemFields,
                                                bool refetch, std::exception_ptr e) {
                                         EXPECT_FALSE(e);
                                         EXPECT_FALSE(refetch);
                                         answered->store(true);
                                     });
    ASSERT_TRUE(testing::eventually([&] { return moto->getObject(bucket, "a.txt") == "v2"; }));
    ASSERT_TRUE(testing::eventually([&] {
        return testing::loggedLine(capture, platform::LogLevel::info, "save over our own write");
    }));
    ASSERT_TRUE(testing::eventually([&] { return answered->load(); })) << "the save never answered";
    EXPECT_EQ(moto->listKeys(bucket), std::vector<std::string>{"a.txt"});
}

TEST_F(ItemWriterTest, ADateWriteGoesIntoTheObjectsMetadata) {
    moto->putObject(bucket, "d.txt", "x",
                    {{"x-amz-meta-owner", "ann"}, {"Content-Type", "text/plain"}});
    startWriter();
    listRoot();
    const platform::Date date(1'600'000'000'250'000);
    const auto outcome =
        host->modify(changedItem("d.txt",
                                 [&](fp::ItemProperties& p) { p.contentModificationDate = date; }),
                     fp::ItemFields::contentModificationDate, std::nullopt)
            ->wait();
    ASSERT_FALSE(outcome.error) << fp::localizedDescription(outcome.error);
    const auto head =
        S3HTTPClient(account, testing::MotoServer::secretAccessKey()).headObject("d.txt");
    EXPECT_EQ(head.mtime(), date);
    EXPECT_EQ(head.userMetadata.at("owner"), "ann");
    EXPECT_EQ(head.contentType, "text/plain");
    EXPECT_EQ(row("d.txt")->lastModified, date);
    EXPECT_EQ(row("d.txt")->etag, head.etag);
}

TEST_F(ItemWriterTest, DateWritesThatNeedNoCopyLeaveTheObjectAlone) {
    const platform::Date date(1'600'000'000'000'000);
    const struct {
        const char* name;
        std::string key;
        bool replacedElsewhere;  // after the listing
        platform::Date asked;
        bool errorLine;
    } cases[] = {
        {"folder", "dir/", false, date, false},
        {"same date within a millisecond", "same.txt", false,
         platform::Date(date.microsecondsSince1970() + 500), false},
        {"changed elsewhere", "c.txt", true, date, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        moto->putObject(bucket, c.key, "", {{"x-amz-meta-mtime", "1600000000"}});
        startWriter();
        listRoot();
        if (c.replacedElsewhere) {
            moto->putObject(bucket, c.key, "theirs");
        }
        const std::string etagBefore =
            S3HTTPClient(account, testing::MotoServer::secretAccessKey()).headObject(c.key).etag;
        platform::ScopedLogCapture capture;
        const auto outcome =
            host->modify(
                    changedItem(
                        c.key, [&](fp::ItemProperties& p) { p.contentModificationDate = c.asked; }),
                    fp::ItemFields::contentModificationDate, std::nullopt)
                ->wait();
        ASSERT_FALSE(outcome.error) << fp::localizedDescription(outcome.error);
        EXPECT_EQ(
            S3HTTPClient(account, testing::MotoServer::secretAccessKey()).headObject(c.key).etag,
            etagBefore);
        EXPECT_EQ(
            testing::loggedLine(capture, platform::LogLevel::error, "skipping date write on "),
            c.errorLine);
    }
}

// ---- moves and deletions ----

TEST_F(ItemWriterTest, FolderMovesTakeEveryObjectBelowThePrefix) {
    for (const char* key : {"a/", "a/1.txt", "a/sub/2.txt", "ab.txt"}) {
        moto->putObject(bucket, key, key);
    }
    startWriter();
    listRoot();
    ASSERT_TRUE(host->list(fp::ItemIdentifier(row("a/")->id)).finished);
    const auto outcome =
        host->modify(changedItem("a/", [](fp::ItemProperties& p) { p.filename = "ab"; }),
                     fp::ItemFields::filename, std::nullopt)
            ->wait();
    ASSERT_FALSE(outcome.error) << fp::localizedDescription(outcome.error);
    EXPECT_EQ(moto->listKeys(bucket),
              (std::vector<std::string>{"ab.txt", "ab/", "ab/1.txt", "ab/sub/2.txt"}));
    EXPECT_EQ(moto->getObject(bucket, "ab/sub/2.txt"), "a/sub/2.txt");
    EXPECT_TRUE(row("ab/1.txt"));
    EXPECT_FALSE(row("a/1.txt"));

    // Into itself: refused, nothing touched.
    ASSERT_TRUE(host->list(fp::ItemIdentifier(row("ab/")->id)).finished);
    const std::string subId = row("ab/sub/")->id;
    const auto inside = host->modify(changedItem("ab/",
                                                 [&](fp::ItemProperties& p) {
                                                     p.parentItemIdentifier =
                                                         fp::ItemIdentifier(subId);
                                                 }),
                                     fp::ItemFields::parentItemIdentifier, std::nullopt)
                            ->wait();
    EXPECT_EQ(fileErrorCode(inside.error), platform::FileErrorCode::invalidFileName);
    EXPECT_EQ(moto->listKeys(bucket).size(), 4u);
    EXPECT_TRUE(openStore()->allPendingOps().empty());
}

// The listing bound guards what a folder listing holds. A move or a deletion holds no more than
// a page, and used to stop at the bound: its operation dropped, the tree split between the two
// names. Here the bound is 3 entries in pages of 2, and each folder holds 7 objects.
TEST_F(ItemWriterTest, FolderMovesAndDeletionsGoPastTheListingBound) {
    seams.listingBounds = S3ListingBounds{2, 3, 2};
    for (const char* folder : {"m/", "d/"}) {
        moto->putObject(bucket, folder, "");
        for (int i = 0; i < 6; ++i) {
            moto->putObject(bucket, folder + std::to_string(i), "x");
        }
    }
    startWriter();
    listRoot();
    const auto moved =
        host->modify(changedItem("m/", [](fp::ItemProperties& p) { p.filename = "n"; }),
                     fp::ItemFields::filename, std::nullopt)
            ->wait();
    EXPECT_FALSE(moved.error) << fp::localizedDescription(moved.error);
    EXPECT_FALSE(
        host->remove(fp::ItemIdentifier(row("d/")->id), fp::DeleteItemOptions::recursive)->wait());
    EXPECT_EQ(moto->listKeys(bucket),
              (std::vector<std::string>{"n/", "n/0", "n/1", "n/2", "n/3", "n/4", "n/5"}));
    EXPECT_TRUE(row("n/"));
    EXPECT_FALSE(row("d/"));
    EXPECT_TRUE(openStore()->allPendingOps().empty());
}

TEST_F(ItemWriterTest, DeletionsRemoveObjectsAndRows) {
    for (const char* key : {"f.txt", "gone.txt", "dir/", "dir/x", "dir/y/z", "dirt.txt"}) {
        moto->putObject(bucket, key, "b");
    }
    startWriter();
    listRoot();
    const std::string goneId = row("gone.txt")->id;
    S3HTTPClient(account, testing::MotoServer::secretAccessKey()).deleteObject("gone.txt");
    for (const std::string& id :
         {row("f.txt")->id, goneId, row("dir/")->id, std::string("unknown")}) {
        EXPECT_FALSE(
            host->remove(fp::ItemIdentifier(id), fp::DeleteItemOptions::recursive)->wait());
        EXPECT_FALSE(openStore()->itemById(id));
    }
    EXPECT_EQ(moto->listKeys(bucket), std::vector<std::string>{"dirt.txt"});
    EXPECT_TRUE(openStore()->allPendingOps().empty());
}

// A deletion goes only from the version the system holds: a save made elsewhere since stays, and
// the row takes it, so that the system shows it again. Saved before the deletion looked (any
// service), or between its look and its request (refused through If-Match, as moto does).
TEST_F(ItemWriterTest, ADeletionKeepsASaveMadeElsewhere) {
    for (const bool between : {false, true}) {
        SCOPED_TRACE(between ? "saved between the look and the deletion" : "saved before");
        TearDown();
        SetUp();
        std::string theirs;
        seams.checkpoint = [&](const std::string& point, const std::string& key) {
            if (point == "deletionLooked" && key == "doc.txt" && between) {
                theirs = moto->putObject(bucket, "doc.txt", "theirs");
            }
        };
        moto->putObject(bucket, "doc.txt", "base");
        startWriter();
        listRoot();
        const std::string id = row("doc.txt")->id;
        if (!between) {
            theirs = moto->putObject(bucket, "doc.txt", "theirs");
        }
        const auto error = host->remove(fp::ItemIdentifier(id))->wait();
        EXPECT_EQ(fileProviderCode(error), code::deletionRejected);
        EXPECT_EQ(moto->getObject(bucket, "doc.txt"), "theirs");
        ASSERT_TRUE(row("doc.txt"));
        EXPECT_EQ(row("doc.txt")->id, id);
        EXPECT_EQ("\"" + row("doc.txt")->etag + "\"", theirs);
        EXPECT_TRUE(openStore()->allPendingOps().empty());
    }
}

// A mount showed "hidden/" as empty (its only child has a name no file system can hold) and its
// rmdir deleted every key below it: without the recursive option only an empty prefix may go.
TEST_F(ItemWriterTest, AFolderDeletedWithoutRecursionGoesOnlyWhenNothingIsBelowIt) {
    // Keys go out as written through our client: the peer helper's requests would collapse
    // "./" and "../".
    const S3HTTPClient client(account, testing::MotoServer::secretAccessKey());
    for (const char* key : {"empty/", "hidden/", "hidden/./y.txt", "dotted/", "dotted/../z.txt",
                            "full/", "full/a.txt", "bare/sub/"}) {
        client.putObject(key, "", std::nullopt, {}, nullptr);
    }
    startWriter();
    listRoot();
    const struct {
        const char* key;
        int code;  // 0: deleted
    } cases[] = {
        {"empty/", 0},
        {"hidden/", fp::FileProviderErrorCode::directoryNotEmpty},
        {"dotted/", fp::FileProviderErrorCode::directoryNotEmpty},
        {"full/", fp::FileProviderErrorCode::directoryNotEmpty},
        {"bare/", fp::FileProviderErrorCode::directoryNotEmpty},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        const auto folder = row(c.key);
        ASSERT_TRUE(folder);
        EXPECT_EQ(fileProviderCode(host->remove(fp::ItemIdentifier(folder->id))->wait()), c.code);
        EXPECT_EQ(openStore()->itemById(folder->id).has_value(), c.code != 0);
    }
    EXPECT_EQ(moto->listKeys(bucket),
              (std::vector<std::string>{"bare/sub/", "dotted/", "dotted/../z.txt", "full/",
                                        "full/a.txt", "hidden/", "hidden/./y.txt"}));
    EXPECT_TRUE(openStore()->allPendingOps().empty());
}

// A folder whose objects were all gone used to "move" by writing a placeholder at the new name,
// which then showed the folder's rows under a name that held none of their objects.
TEST_F(ItemWriterTest, MovingAnItemWhoseObjectsAreGoneFailsAndKeepsTheRow) {
    for (const char* key : {"m.txt", "d/", "d/x.txt"}) {
        moto->putObject(bucket, key, "x");
    }
    startWriter();
    listRoot();
    const S3HTTPClient client(account, testing::MotoServer::secretAccessKey());
    for (const char* key : {"m.txt", "d/", "d/x.txt"}) {
        client.deleteObject(key);
    }
    const struct {
        const char* key;
        const char* newName;
    } cases[] = {{"m.txt", "n.txt"}, {"d/", "e"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        const auto outcome =
            host->modify(changedItem(c.key, [&](fp::ItemProperties& p) { p.filename = c.newName; }),
                         fp::ItemFields::filename, std::nullopt)
                ->wait();
        EXPECT_EQ(fileProviderCode(outcome.error), code::noSuchItem);
        EXPECT_TRUE(row(c.key));
    }
    EXPECT_TRUE(moto->listKeys(bucket).empty());
    EXPECT_TRUE(openStore()->allPendingOps().empty());
}

// The usual safe save, run at once: the old file is renamed aside, the new one renamed onto its
// name. The second rename's copy must not land before the first one's deletion of the name.
TEST_F(ItemWriterTest, TheSafeSavePatternKeepsTheNewlySavedFile) {
    moto->putObject(bucket, "doc", "old");
    moto->putObject(bucket, "doc.tmp", "new");
    std::atomic<bool> secondQueued{false};
    seams.checkpoint = [&](const std::string& point, const std::string& key) {
        if (point == "moveCopied" && key == "doc") {
            // Hold the first rename between its copy and its deletion until the second one
            // has been handed to the writer.
            testing::eventually([&] { return secondQueued.load(); });
        }
    };
    startWriter();
    listRoot();
    const auto aside =
        host->modify(changedItem("doc", [](fp::ItemProperties& p) { p.filename = "doc~"; }),
                     fp::ItemFields::filename, std::nullopt);
    ASSERT_TRUE(testing::eventually([&] { return writer.lock()->runsInFlight() >= 1; }));
    const auto onto =
        host->modify(changedItem("doc.tmp", [](fp::ItemProperties& p) { p.filename = "doc"; }),
                     fp::ItemFields::filename, std::nullopt);
    // Queued behind the first rename (it needs "doc"), or already run when keys are not shared.
    testing::eventually([&] { return writer.lock()->runsInFlight() >= 2 || onto->done(); });
    secondQueued = true;
    ASSERT_FALSE(aside->wait().error);
    ASSERT_FALSE(onto->wait().error) << fp::localizedDescription(onto->wait().error);
    EXPECT_EQ(moto->getObject(bucket, "doc"), "new");
    EXPECT_EQ(moto->getObject(bucket, "doc~"), "old");
    EXPECT_FALSE(moto->hasObject(bucket, "doc.tmp"));
    EXPECT_EQ(row("doc")->size, 3);
}

// A file created inside a folder while the folder is moved or deleted: the creation waits for
// the folder's change and then follows it, so nothing is left behind under the old prefix.
TEST_F(ItemWriterTest, ACreationInsideAFolderWaitsForTheFoldersMoveOrDeletion) {
    const struct {
        const char* name;
        std::string folder;
        bool deletes;
        std::string heldAt;
        std::vector<std::string> keys;  // the bucket afterwards
    } cases[] = {
        {"move", "m/", false, "folderCopied", {"d/", "d/x", "n/", "n/new.txt", "n/x"}},
        {"deletion", "d/", true, "prefixDeleted", {"n/", "n/new.txt", "n/x"}},
    };
    for (const char* key : {"m/", "m/x", "d/", "d/x"}) {
        moto->putObject(bucket, key, key);
    }
    std::mutex heldMutex;
    std::string heldPoint;  // guarded by heldMutex
    std::string heldKey;    // guarded by heldMutex
    std::atomic<bool> folderHeld{false};
    std::atomic<bool> creationQueued{false};
    seams.checkpoint = [&](const std::string& point, const std::string& key) {
        {
            std::lock_guard lock(heldMutex);
            if (point != heldPoint || key != heldKey) {
                return;
            }
        }
        folderHeld = true;
        testing::eventually([&] { return creationQueued.load(); });
    };
    startWriter();
    listRoot();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            std::lock_guard lock(heldMutex);
            heldPoint = c.heldAt;
            heldKey = c.folder;
        }
        folderHeld = false;
        creationQueued = false;
        const std::string folderId = row(c.folder)->id;
        ASSERT_TRUE(host->list(fp::ItemIdentifier(folderId)).finished);
        std::shared_ptr<testing::Pending<std::exception_ptr>> deleted;
        std::shared_ptr<testing::Pending<testing::WriteOutcome>> moved;
        if (c.deletes) {
            deleted = host->remove(fp::ItemIdentifier(folderId), fp::DeleteItemOptions::recursive);
        } else {
            moved =
                host->modify(changedItem(c.folder, [](fp::ItemProperties& p) { p.filename = "n"; }),
                             fp::ItemFields::filename, std::nullopt);
        }
        ASSERT_TRUE(testing::eventually([&] { return folderHeld.load(); }));
        const std::size_t before = writer.lock()->runsInFlight();
        const auto created = host->create(templateItem("new.txt", fp::ItemIdentifier(folderId)),
                                          localFile("new.txt", "new"));
        // Queued behind the folder's change, or (when nothing orders them) already done.
        testing::eventually(
            [&] { return writer.lock()->runsInFlight() > before || created->done(); });
        creationQueued = true;
        const auto outcome = created->wait();
        if (c.deletes) {
            ASSERT_FALSE(deleted->wait());
            EXPECT_EQ(fileProviderCode(outcome.error), code::noSuchItem);
            EXPECT_FALSE(row("d/new.txt"));
        } else {
            ASSERT_FALSE(moved->wait().error);
            ASSERT_FALSE(outcome.error) << fp::localizedDescription(outcome.error);
            EXPECT_EQ(row("n/new.txt").value_or(ItemRecord{}).parentId, folderId);
            EXPECT_EQ(moto->getObject(bucket, "n/new.txt"), "new");
        }
        EXPECT_EQ(moto->listKeys(bucket), c.keys);
        EXPECT_TRUE(openStore()->allPendingOps().empty());
    }
}

// "mv A B; mv B C; create B": the second rename arrives while the item still stands at A, and
// must hold B before the creation does, or it deletes the new B and the creation lands on the
// moved item's row.
TEST_F(ItemWriterTest, ARenameOfARenamedItemHoldsTheKeyItWillMoveFrom) {
    moto->putObject(bucket, "A", "a");
    std::atomic<bool> firstHeld{false};
    std::atomic<bool> allQueued{false};
    seams.checkpoint = [&](const std::string& point, const std::string& key) {
        if (point == "moveCopied" && key == "A") {
            firstHeld = true;
            testing::eventually([&] { return allQueued.load(); });
        }
    };
    startWriter();
    listRoot();
    const std::string itemId = row("A")->id;
    const auto toC = changedItem("A", [](fp::ItemProperties& p) { p.filename = "C"; });
    const auto toB = host->modify(changedItem("A", [](fp::ItemProperties& p) { p.filename = "B"; }),
                                  fp::ItemFields::filename, std::nullopt);
    ASSERT_TRUE(testing::eventually([&] { return firstHeld.load(); }));
    // Each request is handed over once the one before it has taken its place in the order.
    const auto handOver = [&](auto request) {
        const std::size_t before = writer.lock()->runsInFlight();
        auto pending = request();
        testing::eventually(
            [&] { return writer.lock()->runsInFlight() > before || pending->done(); });
        return pending;
    };
    const auto second =
        handOver([&] { return host->modify(toC, fp::ItemFields::filename, std::nullopt); });
    const auto created =
        handOver([&] { return host->create(templateItem("B"), localFile("B", "new")); });
    allQueued = true;
    ASSERT_FALSE(toB->wait().error);
    ASSERT_FALSE(second->wait().error) << fp::localizedDescription(second->wait().error);
    const auto outcome = created->wait();
    ASSERT_FALSE(outcome.error) << fp::localizedDescription(outcome.error);
    EXPECT_NE(outcome.item->itemIdentifier().rawValue(), itemId);
    EXPECT_EQ(moto->listKeys(bucket), (std::vector<std::string>{"B", "C"}));
    EXPECT_EQ(moto->getObject(bucket, "B"), "new");
    EXPECT_EQ(moto->getObject(bucket, "C"), "a");
    EXPECT_EQ(row("C")->id, itemId);
    EXPECT_NE(row("B")->id, itemId);
}

// Two renames onto each other's names at once: neither may replace the other's object, and
// neither may wait for the other for good.
// Another writer put an object at the name after this mount last listed the folder: a rename
// there would replace it unseen. The same bytes are this rename's own copy, landed before an
// answer that was lost.
TEST_F(ItemWriterTest, ARenameNeverReplacesAnObjectItHasNotSeen) {
    struct Case {
        const char* name;
        const char* atTarget;
        bool moves;
    };
    const Case cases[] = {
        {"another writer's file", "theirs", false},
        {"this move's own copy", "mine", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        moto->putObject(bucket, "a.txt", "mine");
        startWriter();
        listRoot();
        moto->putObject(bucket, "b.txt", c.atTarget);
        const auto outcome =
            host->modify(changedItem("a.txt", [](fp::ItemProperties& p) { p.filename = "b.txt"; }),
                         fp::ItemFields::filename, std::nullopt)
                ->wait();
        if (c.moves) {
            ASSERT_FALSE(outcome.error) << fp::localizedDescription(outcome.error);
            EXPECT_EQ(moto->listKeys(bucket), std::vector<std::string>{"b.txt"});
        } else {
            EXPECT_EQ(fileProviderCode(outcome.error), code::filenameCollision);
            EXPECT_EQ(moto->listKeys(bucket), (std::vector<std::string>{"a.txt", "b.txt"}));
            EXPECT_EQ(moto->getObject(bucket, "b.txt"), c.atTarget);
            EXPECT_EQ(row("a.txt")->s3Key, "a.txt");
        }
        EXPECT_TRUE(openStore()->allPendingOps().empty());
    }
}

TEST_F(ItemWriterTest, RenamesOntoEachOthersNamesLoseNothing) {
    moto->putObject(bucket, "a", "A");
    moto->putObject(bucket, "b", "B");
    startWriter();
    listRoot();
    const auto toB = host->modify(changedItem("a", [](fp::ItemProperties& p) { p.filename = "b"; }),
                                  fp::ItemFields::filename, std::nullopt);
    const auto toA = host->modify(changedItem("b", [](fp::ItemProperties& p) { p.filename = "a"; }),
                                  fp::ItemFields::filename, std::nullopt);
    EXPECT_EQ(fileProviderCode(toB->wait().error), code::filenameCollision);
    EXPECT_EQ(fileProviderCode(toA->wait().error), code::filenameCollision);
    EXPECT_EQ(moto->getObject(bucket, "a"), "A");
    EXPECT_EQ(moto->getObject(bucket, "b"), "B");

    // The same swap through a third name, one step after the other, swaps the bytes.
    for (const auto& [from, to] : {std::pair{"a", "t"}, std::pair{"b", "a"}, std::pair{"t", "b"}}) {
        const auto outcome =
            host->modify(changedItem(from, [to = std::string(to)](
                                               fp::ItemProperties& p) { p.filename = to; }),
                         fp::ItemFields::filename, std::nullopt)
                ->wait();
        ASSERT_FALSE(outcome.error) << fp::localizedDescription(outcome.error);
    }
    EXPECT_EQ(moto->listKeys(bucket), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(moto->getObject(bucket, "a"), "B");
    EXPECT_EQ(moto->getObject(bucket, "b"), "A");
    EXPECT_EQ(openStore()->allPendingOps().size(), 0u);
}

}  // namespace
}  // namespace corvane
