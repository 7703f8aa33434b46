// The replica database: which remote names may become local names, versions kept byte for byte,
// contents dropped only when they hold no local change, and state that a new process finds.
#include "FileProviderHost/Replica.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "FileProviderHost/HostError.hpp"
#include "Platform/FileProvider/ContentType.hpp"
#include "support/TempDir.hpp"

namespace corvane::host {
namespace {

// The content part of the version comes from contentVersion while the metadata part is always
// "meta"; the parent defaults to the root container.
fp::ItemProperties remoteFile(
    const std::string& id, const std::string& name, const std::string& contentVersion,
    const std::string& parent = fp::ItemIdentifier::rootContainer().rawValue()) {
    fp::ItemProperties p;
    p.itemIdentifier = fp::ItemIdentifier(id);
    p.parentItemIdentifier = fp::ItemIdentifier(parent);
    p.filename = name;
    p.contentType = fp::ContentType::data();
    p.documentSize = 5;
    p.itemVersion = fp::ItemVersion{fp::bytesOf(contentVersion), fp::bytesOf("meta")};
    return p;
}

void writeContents(Replica& replica, Inode inode, const std::string& bytes) {
    // The bytes are written to the item's contents file before the item is marked materialised.
    std::ofstream(replica.contentsPath(inode), std::ios::binary) << bytes;
    replica.setMaterialised(inode, true);
}

// A name must be 1 to 255 bytes with no "/" or NUL and must not be "." or ".."; "..." passes, and
// UTF-8 bytes count as plain bytes.
TEST(ReplicaTest, OnlyNamesThatCanBeLocalNamesAreUsable) {
    const struct {
        const char* name;
        std::string value;
        bool usable;
    } cases[] = {
        {"plain", "report.pdf", true},
        {"spaces and unicode", "caf\xC3\xA9 menu.txt", true},
        {"255 bytes", std::string(255, 'a'), true},
        {"256 bytes", std::string(256, 'a'), false},
        {"empty", "", false},
        {"dot", ".", false},
        {"dot dot", "..", false},
        {"three dots", "...", true},
        {"slash", "a/b", false},
        {"trailing slash", "folder/", false},
        {"NUL", std::string("a\0b", 3), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(isUsableName(c.value), c.usable);
    }
}

TEST(ReplicaTest, TheRootIsDatedByTheFirstOpeningAndKeepsThatDate) {
    testing::TempDir dir;
    const platform::Date before = platform::Date::now();
    std::optional<platform::Date> first;
    {
        // The first opening dates the root; the scope closes it so the same folder can be opened
        // again below.
        Replica replica(dir.path() / "replica");
        first = replica.item(kRootInode)->modified;
        ASSERT_TRUE(first);
        EXPECT_GE(first->microsecondsSince1970(), before.microsecondsSince1970());
        EXPECT_EQ(replica.item(kRootInode)->created, first);
    }
    Replica reopened(dir.path() / "replica");
    // A second opening keeps the stored date instead of taking the time again.
    EXPECT_EQ(reopened.item(kRootInode)->modified, first);
}

TEST(ReplicaTest, AFolderWithoutADateIsDatedWhenTheReplicaLearnsOfIt) {
    testing::TempDir dir;
    Replica replica(dir.path() / "replica");
    // The content version passed here does not matter, since the folder's item version is removed
    // below.
    auto folder = remoteFile("photos/", "photos", "");
    folder.contentType = fp::ContentType::folder();
    folder.documentSize.reset();
    folder.itemVersion.reset();
    const platform::Date before = platform::Date::now();
    // A folder with no date gets the current time as both its modified and created dates.
    const Inode inode = replica.apply(folder)->inode;
    const auto learned = replica.item(inode)->modified;
    ASSERT_TRUE(learned);
    EXPECT_GE(learned->microsecondsSince1970(), before.microsecondsSince1970());
    EXPECT_EQ(replica.item(inode)->created, learned);
    // Listed again, it keeps the day it was first seen.
    replica.apply(folder);
    EXPECT_EQ(replica.item(inode)->modified, learned);
    // A file keeps what the bucket says, even nothing.
    auto file = remoteFile("a", "a.txt", "1");
    // A file with no date from the bucket stays undated rather than taking the time.
    EXPECT_FALSE(replica.item(replica.apply(file)->inode)->modified);
}

TEST(ReplicaTest, RefusesUnusableNamesUnknownParentsAndTakenNames) {
    testing::TempDir temp;
    Replica replica(temp.path());
    // ".." and "x/y" fail isUsableName, and "unknown-parent" was never applied, so none of the
    // three is stored.
    EXPECT_FALSE(replica.apply(remoteFile("a", "..", "1")));
    EXPECT_FALSE(replica.apply(remoteFile("b", "x/y", "1")));
    EXPECT_FALSE(replica.apply(remoteFile("c", "orphan", "1", "unknown-parent")));
    ASSERT_TRUE(replica.apply(remoteFile("d", "same", "1")));
    // Two identifiers cannot share one name under the same parent; the first keeps it.
    EXPECT_FALSE(replica.apply(remoteFile("e", "same", "1"))) << "the name is held by d";
    EXPECT_EQ(replica.children(kRootInode).size(), 1u);
}

TEST(ReplicaTest, KeepsItemVersionsByteForByte) {
    testing::TempDir temp;
    Replica replica(temp.path());
    // The content version holds a NUL and high bytes, and the metadata version holds NULs, so any
    // text conversion on the way through the database would break equality.
    fp::ItemProperties p = remoteFile("a", "a.txt", std::string("\0\xFF\x80v", 4));
    p.itemVersion->metadataVersion = fp::Bytes{0, 1, 0xFE, 0};
    const auto applied = replica.apply(p);
    ASSERT_TRUE(applied);
    const auto stored = replica.item(applied->inode);
    ASSERT_TRUE(stored && stored->version);
    EXPECT_EQ(*stored->version, *p.itemVersion);
}

// Contents go only when the content version changes, the file has no local changes and no handle
// is open; an open file is marked stale instead and keeps its bytes.
TEST(ReplicaTest, ARemoteChangeDropsOnlyContentsWithoutLocalChanges) {
    const struct {
        const char* name;
        bool dirty;
        bool open;
        std::string newVersion;
        bool dropped;
    } cases[] = {
        {"new bytes, clean", false, false, "2", true},
        {"same bytes, clean", false, false, "1", false},
        {"new bytes, local changes", true, false, "2", false},
        {"new bytes, open", false, true, "2", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TempDir temp;
        Replica replica(temp.path());
        // Each case starts from version 1 with materialised contents, then learns newVersion; "1"
        // means the same bytes.
        const Inode inode = replica.apply(remoteFile("a", "a.txt", "1"))->inode;
        writeContents(replica, inode, "local");
        replica.setDirty(inode, c.dirty);
        if (c.open) {
            replica.addOpen(inode, 1);
        }
        const auto applied = replica.apply(remoteFile("a", "a.txt", c.newVersion));
        ASSERT_TRUE(applied);
        EXPECT_EQ(applied->contentsDropped, c.dropped);
        EXPECT_EQ(replica.item(inode)->materialised, !c.dropped);
        EXPECT_EQ(std::filesystem::exists(replica.contentsPath(inode)), !c.dropped);
        // Only the open case is marked stale.
        EXPECT_EQ(replica.item(inode)->stale, c.open) << "an open file's bytes go at its close";
    }
}

// A change made here goes up from the version read here, or first shown where nothing was read:
// versions learned later by a listing or a poll never become that base, also where the bytes
// read here are gone. Only a fetch or an upload's answer moves it on.
TEST(ReplicaTest, AChangeGoesUpFromTheVersionReadHereNotOneLearnedSince) {
    // Each step is one thing that can happen to the item after it is first listed at version 1.
    enum class Step {
        fetched,
        fetchedFirst,
        learned,
        emptied,
        openAndLearned,
        closedStale,
        evicted,
        uploaded
    };
    // For example, "read, then learned": fetched at 1, then version 2 is listed, so the item's
    // version is 2 while baseVersion keeps 1 and uploadBase() is 1. In "learned, then read" the
    // fetch is at 2, so the base is 2 and no separate baseVersion is kept.
    const struct {
        const char* name;
        std::vector<Step> steps;
        std::string base;  // the content version of uploadBase()
        bool baseKept;     // baseVersion is set
    } cases[] = {
        {"shown, nothing learned", {}, "1", false},
        {"shown, then a newer version learned", {Step::learned}, "1", true},
        {"read, then learned (its bytes dropped)", {Step::fetched, Step::learned}, "1", true},
        {"read, learned, then emptied by a truncating open",
         {Step::fetched, Step::learned, Step::emptied},
         "1",
         true},
        {"open while learned, then closed",
         {Step::fetched, Step::openAndLearned, Step::closedStale},
         "1",
         true},
        {"read, learned, then evicted", {Step::fetched, Step::learned, Step::evicted}, "1", true},
        {"learned, then read", {Step::learned, Step::fetched}, "2", false},
        {"learned while a fetch of the first ran", {Step::learned, Step::fetchedFirst}, "1", true},
        {"learned, then the answer to an upload", {Step::learned, Step::uploaded}, "3", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TempDir temp;
        Replica replica(temp.path());
        const Inode inode = replica.apply(remoteFile("a", "a.txt", "1"))->inode;
        for (const Step step : c.steps) {
            switch (step) {
                case Step::fetched:
                    std::ofstream(replica.contentsPath(inode), std::ios::binary) << "fetched";
                    // The fetch is recorded at whatever version the item has now.
                    replica.setFetched(inode, replica.item(inode)->version);
                    break;
                case Step::fetchedFirst:
                    std::ofstream(replica.contentsPath(inode), std::ios::binary) << "first";
                    // A fetch of version 1 finishing after version 2 was learned: the base stays
                    // at 1 and is kept apart from the current version.
                    replica.setFetched(inode, remoteFile("a", "a.txt", "1").itemVersion);
                    break;
                case Step::learned:
                    ASSERT_TRUE(replica.apply(remoteFile("a", "a.txt", "2")));
                    break;
                case Step::emptied:
                    // A truncating open leaves an empty but materialised file; the base stays at
                    // the version read before.
                    std::ofstream(replica.contentsPath(inode), std::ios::trunc);
                    replica.setMaterialised(inode, true);
                    break;
                case Step::openAndLearned:
                    replica.addOpen(inode, 1);
                    ASSERT_TRUE(replica.apply(remoteFile("a", "a.txt", "2")));
                    ASSERT_TRUE(replica.item(inode)->stale);
                    break;
                case Step::closedStale:
                    replica.addOpen(inode, -1);
                    // A stale file's bytes go when it closes, so it is no longer materialised, yet
                    // the base stays at 1.
                    replica.setMaterialised(inode, false);
                    break;
                case Step::evicted:
                    replica.setMaterialised(inode, false);
                    break;
                case Step::uploaded:
                    // The answer to an upload moves the base on, here to 3, and clears the
                    // separate base.
                    ASSERT_TRUE(replica.apply(remoteFile("a", "a.txt", "3"), inode,
                                              Replica::Source::upload));
                    break;
            }
        }
        const auto item = replica.item(inode);
        ASSERT_TRUE(item && item->uploadBase());
        EXPECT_EQ(fp::textOf(item->uploadBase()->contentVersion), c.base);
        EXPECT_EQ(item->baseVersion.has_value(), c.baseKept);
    }
    // Learned back at the base, nothing is kept; a base kept is there for the next process.
    testing::TempDir temp;
    // Listed at 1, then 2, then 1 again: back at the base, baseVersion is cleared; then 3 sets it
    // to 1 once more, and a new process must find it.
    Inode inode = 0;
    {
        Replica replica(temp.path());
        inode = replica.apply(remoteFile("a", "a.txt", "1"))->inode;
        replica.apply(remoteFile("a", "a.txt", "2"));
        replica.apply(remoteFile("a", "a.txt", "1"));
        EXPECT_FALSE(replica.item(inode)->baseVersion);
        replica.apply(remoteFile("a", "a.txt", "3"));
    }
    Replica reopened(temp.path());
    // The base survives the reopening.
    EXPECT_EQ(fp::textOf(reopened.item(inode)->uploadBase()->contentVersion), "1");
}

TEST(ReplicaTest, AMoveReportsWhereTheItemWas) {
    testing::TempDir temp;
    Replica replica(temp.path());
    fp::ItemProperties folder = remoteFile("f", "folder", "1");
    folder.contentType = fp::ContentType::folder();
    const Inode folderInode = replica.apply(folder)->inode;
    const Inode inode = replica.apply(remoteFile("a", "a.txt", "1"))->inode;
    // The same identifier with a new name and parent counts as a move of the same inode, not a new
    // item.
    const auto moved = replica.apply(remoteFile("a", "b.txt", "1", "f"));
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->inode, inode);
    // The old parent and name are reported so the caller can find where the item was.
    EXPECT_EQ(moved->oldParent, kRootInode);
    EXPECT_EQ(moved->oldName, "a.txt");
    EXPECT_EQ(replica.child(folderInode, "b.txt")->inode, inode);
}

TEST(ReplicaTest, StateSurvivesANewProcessButOpenHandlesDoNot) {
    testing::TempDir temp;
    Inode inode = 0;
    {
        Replica replica(temp.path());
        // A local-only item gets an inode but no remote identifier.
        inode = *replica.insertLocal(kRootInode, "draft.txt", false, platform::Date(1));
        writeContents(replica, inode, "unsent");
        replica.setDirty(inode, true);
        // Two handles are counted here, yet an open count is never carried into a new process.
        replica.addOpen(inode, 2);
        // The anchor holds a NUL byte, so it must come back byte for byte.
        replica.setAnchor(fp::SyncAnchor{fp::bytesOf(std::string("an\0chor", 7))});
    }
    Replica reopened(temp.path());
    const auto item = reopened.item(inode);
    ASSERT_TRUE(item);
    EXPECT_TRUE(item->dirty);
    EXPECT_FALSE(item->identifier);
    EXPECT_EQ(item->openCount, 0);
    EXPECT_EQ(reopened.dirtyItems().size(), 1u);
    EXPECT_EQ(reopened.anchor()->bytes, fp::bytesOf(std::string("an\0chor", 7)));
}

TEST(ReplicaTest, ASecondOpeningOfTheSameFolderIsRefusedAndChangesNothing) {
    // Opening clears open counts as a dead process's leftovers: a second process on the same
    // folder must not get that far while the first still serves its handles.
    testing::TempDir temp;
    // Held through a pointer so the first replica can be closed partway through the test.
    auto first = std::make_unique<Replica>(temp.path());
    const Inode inode = *first->insertLocal(kRootInode, "open.txt", false, platform::Date(1));
    writeContents(*first, inode, "bytes");
    first->addOpen(inode, 1);
    try {
        // The second opening must throw alreadyRunning before it clears open counts.
        Replica second(temp.path());
        ADD_FAILURE() << "a second opening was allowed";
    } catch (const HostError& e) {
        EXPECT_EQ(e.code(), HostErrorCode::alreadyRunning);
    }
    // The first replica's open count is unchanged, so the refused opening changed nothing.
    EXPECT_EQ(first->item(inode)->openCount, 1);
    first.reset();
    // Once the first is gone, an opening succeeds and clears the count left behind.
    Replica after(temp.path());
    EXPECT_EQ(after.item(inode)->openCount, 0) << "free again once the first is gone";
}

TEST(ReplicaTest, RemovingAFolderRemovesEverythingUnderIt) {
    testing::TempDir temp;
    Replica replica(temp.path());
    const Inode top = *replica.insertLocal(kRootInode, "top", true, platform::Date(1));
    const Inode inner = *replica.insertLocal(top, "inner", true, platform::Date(1));
    const Inode file = *replica.insertLocal(inner, "f", false, platform::Date(1));
    writeContents(replica, file, "x");
    // Removing a folder also removes each item below it and the contents file of each; the root is
    // never removed.
    replica.removeTree(top);
    EXPECT_FALSE(replica.item(top));
    EXPECT_FALSE(replica.item(inner));
    EXPECT_FALSE(replica.item(file));
    EXPECT_FALSE(std::filesystem::exists(replica.contentsPath(file)));
    EXPECT_TRUE(replica.item(kRootInode)) << "the root stays";
}

}  // namespace
}  // namespace corvane::host
