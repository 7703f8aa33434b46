/*
 * Checks the calls that change item rows and the helpers that derive a content version from an
 * etag. Each changing call must add exactly one journal row, whose seq becomes both the row's seq
 * and the store's current anchor; expectJournalled checks this after each call. Folder moves are
 * checked for rewriting keys below the folder by plain prefix, for taking keys from rows listed
 * after a given anchor, and for refusing cycles. Failed calls must leave dump() unchanged.
 */
#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "StoreTestSupport.hpp"

namespace corvane {
namespace {

using testing::dateAt;
using testing::fileEntry;
using testing::folderEntry;

// etagPart keeps what precedes the first '#'. "a#b#c" gives "a", "#9" gives an empty etag, and a
// version without '#' is its own etag.
TEST(ContentVersionTest, EtagPart) {
    struct Case {
        const char* version;
        const char* etag;
    };
    const Case cases[] = {{"abc#7", "abc"}, {"abc", "abc"}, {"a#b#c", "a"}, {"#9", ""}, {"", ""}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.version);
        EXPECT_EQ(ItemRecord::etagPart(c.version), c.etag);
    }
}

// freshContentVersion appends "#seq" only when the new etag equals, case-sensitively, the etag
// part of the previous version. "x" after "x#5" with seq 9 gives "x#9", while "x" after "X" stays
// "x". An empty etag after an empty version still becomes "#3", so even empty etags get distinct
// versions.
TEST(ContentVersionTest, FreshContentVersion) {
    struct Case {
        const char* etag;
        const char* previous;
        std::int64_t seq;
        const char* expected;
    };
    const Case cases[] = {
        {"x", "x", 5, "x#5"}, {"x", "x#5", 9, "x#9"}, {"y", "x#5", 9, "y"},
        {"", "", 3, "#3"},    {"x", "X", 4, "x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.etag) + " after " + c.previous);
        EXPECT_EQ(ItemRecord::freshContentVersion(c.etag, c.previous, c.seq), c.expected);
    }
}

// With no content version given, make uses the etag. An explicit empty string is kept rather than
// replaced by the etag.
TEST(ItemRecordTest, ContentVersionDefaultsToTheEtag) {
    EXPECT_EQ(
        ItemRecord::make("i", "ROOT", "a", "a", "e", std::nullopt, 1, {}, false, 0).contentVersion,
        "e");
    EXPECT_EQ(ItemRecord::make("i", "ROOT", "a", "a", "e", "", 1, {}, false, 0).contentVersion, "");
}

class ItemMutationsTest : public testing::StoreTest {
  protected:
    // Creates a file under ROOT whose filename and key are both `key`, with size 1 and dated
    // 2024-01-01.
    ItemRecord file(const std::string& key, const std::string& etag = "e") {
        return store().createLocalItem("ROOT", key, key, etag, 1, dateAt(2024, 1, 1), false);
    }
    // When the key is absent, it records a test failure and returns an empty ItemRecord, so the
    // checks that follow fail rather than crash.
    ItemRecord byKey(const std::string& key) {
        auto row = store().itemByKey(key);
        EXPECT_TRUE(row.has_value()) << key;
        return row.value_or(ItemRecord{});
    }
    // One journal row per call, its seq the row's, and the row as stored.
    void expectJournalled(const ItemRecord& row, std::int64_t anchorBefore) {
        EXPECT_EQ(row.seq, anchorBefore + 1);
        EXPECT_EQ(store().currentAnchor(), anchorBefore + 1);
        // The journal row is found by seq and must name this item with deleted = 0. Concatenating
        // the two as "id:0" checks both columns in one query.
        EXPECT_EQ(raw().value("SELECT itemId || ':' || deleted FROM journal WHERE seq = " +
                              std::to_string(row.seq)),
                  row.id + ":0");
        // Comparing with itemById shows the returned record matches what was stored.
        EXPECT_EQ(store().itemById(row.id), row);
    }
};

TEST_F(ItemMutationsTest, CreateLocalItemInsertsOrRefreshesByKey) {
    const auto date = dateAt(2024, 2, 3);
    const ItemRecord created = store().createLocalItem("ROOT", "f", "f", "e", 4, date, false);
    // An anchor of 0 before the call means the fresh store begins with an empty journal, so this
    // row takes seq 1.
    expectJournalled(created, 0);
    EXPECT_EQ(created.contentVersion, "e");
    EXPECT_EQ(created.lastModified, date);

    // Same etag again: a new version all the same; the stored parent, name and kind stay.
    const ItemRecord again = store().createLocalItem("OTHER", "g", "f", "e", 5, std::nullopt, true);
    // createLocalItem on an existing key refreshes that row rather than inserting another: the id,
    // parent, name and kind stay, size and date take the new values, and seq 2 turns the version
    // into "e#2".
    expectJournalled(again, 1);
    EXPECT_EQ(again.id, created.id);
    EXPECT_EQ(again.contentVersion, "e#2");
    EXPECT_EQ(again.parentId, "ROOT");
    EXPECT_EQ(again.filename, "f");
    EXPECT_FALSE(again.isFolder);
    EXPECT_EQ(again.size, 5);
    // Passing nullopt clears the stored date instead of keeping the old one.
    EXPECT_FALSE(again.lastModified);

    const ItemRecord other = store().createLocalItem("ROOT", "f", "f", "e2", 6, date, false);
    EXPECT_EQ(other.contentVersion, "e2");

    // The folder takes seq 4. Recreating it with the same empty etag gives "#" plus the next seq,
    // i.e. "#5".
    const ItemRecord folder = store().createLocalItem("ROOT", "d", "d/", "", 0, {}, true);
    EXPECT_EQ(store().createLocalItem("ROOT", "d", "d/", "", 0, {}, true).contentVersion,
              "#" + std::to_string(folder.seq + 1));
}

// The system never lists a folder made here: the poll must look into it all the same, or what
// others put in it never shows. So a folder made here counts as listed when it is made, also
// when its key had a row already; a file is not stamped.
TEST_F(ItemMutationsTest, AFolderMadeHereCountsAsListedNow) {
    const auto made = clock_.wallNow();
    // A clock finer than the stored milliseconds: the row handed back is the row read back.
    clock_.setWall(platform::Date(made.microsecondsSince1970() + 456));
    // The returned lastEnumerated equals made, not made + 456 µs, so the stamp is cut to
    // milliseconds before the row is handed back.
    const ItemRecord folder = store().createLocalItem("ROOT", "d", "d/", "", 0, {}, true);
    EXPECT_EQ(folder.lastEnumerated, made);
    EXPECT_EQ(store().itemById(folder.id), folder);
    EXPECT_FALSE(file("f").lastEnumerated);

    // This unstamped listing creates "listed/" as a folder row. The next createLocalItem therefore
    // refreshes an existing key, and it must still stamp the row, now 60 s after made.
    store().reconcileDirectory("ROOT", {folderEntry("d/"), folderEntry("listed/")}, false);
    clock_.advance(std::chrono::seconds(60));
    const ItemRecord again = store().createLocalItem("ROOT", "listed", "listed/", "", 0, {}, true);
    EXPECT_EQ(again.lastEnumerated, platform::Date(made.microsecondsSince1970() + 60'000'000));
    EXPECT_EQ(store().itemById(again.id), again);
    // Both stamped folders are found since made. The one stamped later, "listed/", comes first,
    // and the unstamped file is absent.
    EXPECT_EQ(store().enumeratedFolders(made, 20),
              (std::vector<ItemRecord>{byKey("listed/"), byKey("d/")}));
}

// Creating f took seq 1, so the uploads journal as 2 and 3. Uploading the same etag again still
// yields a new content version. A remote change with an unchanged etag keeps the version and
// updates only size and date, while a new remote etag "r" becomes the version itself.
// applyModificationDate changes the date, and the etag when one is given, but here never the
// content version.
TEST_F(ItemMutationsTest, UploadsAndRemoteChanges) {
    const ItemRecord f = file("f");
    const ItemRecord first = store().applyUpload(f.id, "e", 2, std::nullopt);
    expectJournalled(first, 1);
    const ItemRecord second = store().applyUpload(f.id, "e", 2, dateAt(2024, 5, 5));
    expectJournalled(second, 2);
    EXPECT_NE(first.contentVersion, second.contentVersion);
    EXPECT_FALSE(first.lastModified);

    const ItemRecord same = store().applyRemoteChange(f.id, "e", 3, std::nullopt);
    expectJournalled(same, 3);
    EXPECT_EQ(same.contentVersion, second.contentVersion);
    EXPECT_EQ(same.size, 3);
    EXPECT_FALSE(same.lastModified);

    const ItemRecord changed = store().applyRemoteChange(f.id, "r", 3, dateAt(2024, 6, 6));
    expectJournalled(changed, 4);
    EXPECT_EQ(changed.contentVersion, "r");

    const ItemRecord dated = store().applyModificationDate(f.id, dateAt(2025, 1, 1), std::nullopt);
    expectJournalled(dated, 5);
    EXPECT_EQ(dated.etag, "r");
    EXPECT_EQ(dated.contentVersion, "r");
    EXPECT_EQ(dated.lastModified, dateAt(2025, 1, 1));
    const ItemRecord retagged = store().applyModificationDate(f.id, dateAt(2025, 1, 2), "t");
    EXPECT_EQ(retagged.etag, "t");
    EXPECT_EQ(retagged.contentVersion, "r");
}

// A move updates parent, name and key but keeps the etag and content version. "a/f.txt2" has f's
// key as a prefix, and its row must not change.
TEST_F(ItemMutationsTest, MoveOfAFileChangesOnlyThatRow) {
    const ItemRecord f = file("a/f.txt");
    const ItemRecord other = file("a/f.txt2");
    const ItemRecord moved = store().applyMove(f.id, "P", "g.txt", "b/g.txt", std::nullopt);
    expectJournalled(moved, 2);
    EXPECT_EQ(moved.parentId, "P");
    EXPECT_EQ(moved.filename, "g.txt");
    EXPECT_EQ(moved.s3Key, "b/g.txt");
    EXPECT_EQ(moved.etag, "e");
    EXPECT_EQ(moved.contentVersion, f.contentVersion);
    EXPECT_EQ(store().itemById(other.id), other);
    // A copy can give the object a new ETag, but its bytes are the same: every moved file would
    // be fetched again if its content version followed.
    const ItemRecord retagged = store().applyMove(f.id, "P", "g.txt", "b/g.txt", "n");
    EXPECT_EQ(retagged.etag, "n");
    EXPECT_EQ(retagged.contentVersion, f.contentVersion);
    EXPECT_EQ(store().itemById(f.id)->contentVersion, f.contentVersion);
}

// Each case uses its own store so keys cannot collide across cases. Inside keys must move under
// newFolder with their ids, parents and names kept, each taking its own seq after the folder's.
// Outside keys that differ by letter case, by characters LIKE or GLOB would treat as wildcards, or
// by backslashes must stay exactly as they were.
TEST_F(ItemMutationsTest, MoveOfAFolderRewritesExactlyTheKeysInsideIt) {
    struct Case {
        const char* name;
        std::string folder;
        std::string newFolder;
        std::vector<std::string> inside;
        std::vector<std::string> outside;
    };
    const std::vector<Case> cases = {
        {"letter case matters",
         "Photos/",
         "Pics/",
         {"Photos/2024/", "Photos/2024/a.jpg"},
         {"photos/b.jpg", "PhotosX/c.jpg", "Photos"}},
        {"percent and underscore are plain",
         "a_b%/",
         "z/",
         {"a_b%/x"},
         {"aXbY/x", "a_b%x", "a_bb%/x"}},
        {"glob characters are plain",
         "[a]*?/",
         "q/",
         {"[a]*?/x", "[a]*?/y/z"},
         {"a*?/x", "[a]xx/x", "b*?/x"}},
        {"backslash is plain", "a\\b/", "c/", {"a\\b/x"}, {"a\\\\b/x", "ab/x"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TempDir dir;
        MetadataStore local(dir.path() / "m.sqlite", clock_);
        const ItemRecord folder = local.createLocalItem("ROOT", "f", c.folder, "", 0, {}, true);
        std::map<std::string, ItemRecord> before;
        for (const auto& key : c.inside) {
            before[key] = local.createLocalItem(folder.id, "n", key, "e", 1, {}, false);
        }
        for (const auto& key : c.outside) {
            before[key] = local.createLocalItem("ROOT", "n", key, "e", 1, {}, false);
        }
        const std::int64_t anchor = local.currentAnchor();

        const ItemRecord moved = local.applyMove(folder.id, "ROOT", "g", c.newFolder, std::nullopt);

        EXPECT_EQ(moved.s3Key, c.newFolder);
        // There is one journal row for the folder plus one per row rewritten below it; two inside
        // keys move the anchor by 3.
        EXPECT_EQ(local.currentAnchor(), anchor + 1 + static_cast<std::int64_t>(c.inside.size()));
        std::set<std::int64_t> seqs;
        for (const auto& key : c.inside) {
            // The new key is newFolder followed by whatever followed the old prefix:
            // "Photos/2024/a.jpg" becomes "Pics/2024/a.jpg".
            const std::string newKey = c.newFolder + key.substr(c.folder.size());
            const auto row = local.itemByKey(newKey);
            ASSERT_TRUE(row) << newKey;
            EXPECT_EQ(row->id, before[key].id);
            EXPECT_EQ(row->parentId, before[key].parentId);
            EXPECT_EQ(row->filename, before[key].filename);
            EXPECT_GT(row->seq, anchor + 1);
            seqs.insert(row->seq);
            EXPECT_FALSE(local.itemByKey(key));
        }
        // Distinct seqs show that each rewritten row got its own journal row.
        EXPECT_EQ(seqs.size(), c.inside.size());
        for (const auto& key : c.outside) {
            EXPECT_EQ(local.itemByKey(key), before[key]) << key;
        }
    }
}

// Regression: the rows below a moved folder kept the ETags of the objects copied from, so a
// file uploaded in parts (whose copy gets a new ETag) could not be fetched after the move.
TEST_F(ItemMutationsTest, RowsBelowAMovedFolderTakeTheirCopiesETags) {
    const ItemRecord folder = store().createLocalItem("ROOT", "a", "a/", "", 0, {}, true);
    const ItemRecord parted = store().createLocalItem(folder.id, "p", "a/p", "old-2", 1, {}, false);
    const ItemRecord changed = store().createLocalItem(folder.id, "c", "a/c", "seen", 1, {}, false);
    const ItemRecord uncopied = store().createLocalItem(folder.id, "u", "a/u", "e", 1, {}, false);
    // The last argument maps an old key to a pair: the first etag is compared with the row's
    // stored etag, and the second replaces it. "a/p" stored "old-2" and so takes "new". "a/c"
    // stored "seen", not "other", so its etag stays. "a/u" is not in the map and keeps "e".
    store().applyMove(folder.id, "ROOT", "b", "b/", std::nullopt,
                      {{"a/p", {"old-2", "new"}}, {"a/c", {"other", "copy"}}});
    const auto moved = store().itemById(parted.id);
    EXPECT_EQ(moved->s3Key, "b/p");
    EXPECT_EQ(moved->etag, "new");
    EXPECT_EQ(moved->contentVersion, parted.contentVersion) << "the same bytes";
    EXPECT_EQ(store().itemById(changed.id)->etag, "seen")
        << "a row that did not describe the object copied is left for the next listing";
    EXPECT_EQ(store().itemById(uncopied.id)->etag, "e");
}

TEST_F(ItemMutationsTest, MoveOntoATakenKeyFailsAndChangesNothing) {
    const ItemRecord folder = store().createLocalItem("ROOT", "a", "a/", "", 0, {}, true);
    store().createLocalItem(folder.id, "x", "a/x", "e", 1, {}, false);
    store().createLocalItem("ROOT", "x", "b/x", "e", 1, {}, false);
    const auto before = dump();
    // Moving the folder to "b/" would give its child the taken key "b/x", and the direct move
    // targets "b/x" itself. Both must throw and leave the dump as recorded.
    EXPECT_THROW(store().applyMove(folder.id, "ROOT", "b", "b/", std::nullopt), DatabaseError);
    EXPECT_THROW(store().applyMove(folder.id, "ROOT", "x", "b/x", std::nullopt), DatabaseError);
    EXPECT_EQ(dump(), before);
}

// A poll listed the new keys while a folder move copied its objects, before the move's rows
// moved: the move failed on the unique key and the old folder kept showing files gone from the
// bucket. The moving rows take their keys and keep their identifiers; the listed rows give way,
// and what was listed below the folder row that gave way follows the folder that took its key.
TEST_F(ItemMutationsTest, AMoveTakesTheKeysOfRowsListedSinceItBegan) {
    const ItemRecord folder = store().createLocalItem("ROOT", "s", "s/", "", 0, {}, true);
    const ItemRecord child = store().createLocalItem(folder.id, "a", "s/a", "e", 1, {}, false);
    const ItemRecord file = store().createLocalItem("ROOT", "f", "f", "e", 1, {}, false);
    // moveBegan is the anchor before the listings. Rows journalled after it ("d/", "d/a", "d/b",
    // "g") are the ones a move passed this anchor may displace.
    const std::int64_t moveBegan = store().currentAnchor();

    store().reconcileDirectory(
        "ROOT", {folderEntry("s/"), folderEntry("d/"), fileEntry("f", "e"), fileEntry("g", "e")},
        false);
    const ItemRecord listedFolder = byKey("d/");
    store().reconcileDirectory(listedFolder.id, {fileEntry("d/a", "e"), fileEntry("d/b", "e")},
                               false);
    const ItemRecord listedChild = byKey("d/a");
    const ItemRecord listedOther = byKey("d/b");
    const ItemRecord listedFile = byKey("g");
    const std::int64_t listed = store().currentAnchor();

    // With moveBegan, the move takes "d/" and "d/a" from the listed rows, which are deleted. "d/b"
    // has no moving counterpart, so it survives, reparented under the moved folder.
    const ItemRecord moved =
        store().applyMove(folder.id, "ROOT", "d", "d/", std::nullopt, {}, moveBegan);
    EXPECT_EQ(moved.id, folder.id);
    EXPECT_EQ(byKey("d/").id, folder.id);
    EXPECT_EQ(byKey("d/a").id, child.id);
    EXPECT_EQ(byKey("d/b").id, listedOther.id);
    EXPECT_EQ(byKey("d/b").parentId, folder.id) << "listed below the folder that gave way";
    EXPECT_FALSE(store().itemByKey("s/"));
    EXPECT_FALSE(store().itemByKey("s/a"));
    // A single-file move takes over the listed "g" the same way and keeps the moving row's id.
    const ItemRecord movedFile = store().applyMove(file.id, "ROOT", "g", "g", "e", {}, moveBegan);
    EXPECT_EQ(byKey("g").id, file.id);
    EXPECT_EQ(movedFile.s3Key, "g");

    // Reading changes from the anchor after the listings reports the displaced rows as deletions:
    // the listed folder, its listed child and the listed file.
    const ChangeSet changes = store().changes(listed, 500);
    EXPECT_EQ(std::set<std::string>(changes.deletedIds.begin(), changes.deletedIds.end()),
              (std::set<std::string>{listedFolder.id, listedChild.id, listedFile.id}));
}

TEST_F(ItemMutationsTest, DeleteRemovesTheSubtreeDescendantsFirst) {
    store().reconcileDirectory("ROOT", {folderEntry("d/"), fileEntry("f", "e")}, false);
    const ItemRecord d = byKey("d/");
    store().reconcileDirectory(d.id, {folderEntry("d/s/"), fileEntry("d/x", "e")}, false);
    const ItemRecord s = byKey("d/s/");
    store().reconcileDirectory(s.id, {fileEntry("d/s/y", "e")}, false);
    const std::int64_t anchor = store().currentAnchor();

    const std::string y = byKey("d/s/y").id;
    // Four ids come back: d, d/s, d/x and d/s/y. Each descendant comes before its folder, and d
    // comes last.
    const auto ids = store().applyDelete(d.id);
    ASSERT_EQ(ids.size(), 4u);
    EXPECT_EQ(ids.back(), d.id);
    const auto position = [&](const std::string& id) {
        return std::find(ids.begin(), ids.end(), id) - ids.begin();
    };
    EXPECT_LT(position(y), position(s.id));
    EXPECT_LT(position(s.id), position(d.id));
    EXPECT_TRUE(store().itemByKey("f"));
    // Every removal is journalled with deleted = 1, one row per item, and the unrelated "f" stays.
    EXPECT_EQ(raw().value("SELECT group_concat(deleted) FROM journal WHERE seq > " +
                          std::to_string(anchor)),
              "1,1,1,1");
    EXPECT_EQ(store().children("ROOT").size(), 1u);
    const ChangeSet changes = store().changes(anchor, 500);
    EXPECT_EQ(std::set<std::string>(changes.deletedIds.begin(), changes.deletedIds.end()),
              std::set<std::string>(ids.begin(), ids.end()));
}

// After a moves into b, the tree is b holding a and c. Each case would make a folder its own
// ancestor. applyMove must throw DatabaseError with a message naming the item, and the dump must
// not change.
TEST_F(ItemMutationsTest, MoveBelowItselfIsRefused) {
    const ItemRecord a = store().createLocalItem("ROOT", "a", "a/", "", 0, {}, true);
    const ItemRecord b = store().createLocalItem("ROOT", "b", "b/", "", 0, {}, true);
    const ItemRecord c = store().createLocalItem(b.id, "c", "b/c/", "", 0, {}, true);
    store().applyMove(a.id, b.id, "a", "b/a/", std::nullopt);  // a into b
    const auto before = dump();
    struct Case {
        const char* name;
        std::string itemId;
        std::string newParentId;
        std::string newKey;
    };
    const Case cases[] = {
        // Decided before the first move landed: a still looked like a folder beside b.
        {"the crossing move, b into a", b.id, a.id, "a/b/"},
        {"into itself", a.id, a.id, "b/a/a/"},
        {"into a folder two levels below", b.id, c.id, "b/c/b/"},
    };
    for (const auto& move : cases) {
        SCOPED_TRACE(move.name);
        try {
            store().applyMove(move.itemId, move.newParentId, "n", move.newKey, std::nullopt);
            ADD_FAILURE() << "moved below itself";
        } catch (const DatabaseError& error) {
            EXPECT_EQ(std::string(error.what()),
                      "SQLite error 1: cannot move item " + move.itemId + " below itself");
        }
        EXPECT_EQ(dump(), before);
    }
    // The tree is still one tree: deleting b takes a and c with it, b last.
    const auto ids = store().applyDelete(b.id);
    EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()),
              (std::set<std::string>{a.id, b.id, c.id}));
    EXPECT_EQ(ids.back(), b.id);
    EXPECT_EQ(raw().value("SELECT COUNT(*) FROM items"), "0");
}

TEST_F(ItemMutationsTest, SubtreeWalksEndOnAParentCycle) {
    // A parent cycle as crossing moves of an older build left it: a/ under b/ and b/ under a/,
    // with a file in a/. Removing any part of it must end, take the whole cycle and journal
    // each row once.
    struct Case {
        const char* name;
        std::function<std::vector<std::string>(MetadataStore&, const std::string& a)> remove;
    };
    const Case cases[] = {
        {"deleting a folder of the cycle",
         [](MetadataStore& s, const std::string& a) { return s.applyDelete(a); }},
        {"a listing that no longer holds one",
         [](MetadataStore& s, const std::string& a) {
             return s.reconcileDirectory(a, {}, false).deletedIds;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TempDir dir;
        const auto path = dir.path() / "m.sqlite";
        MetadataStore local(path, clock_);
        const ItemRecord a = local.createLocalItem("ROOT", "a", "a/", "", 0, {}, true);
        const ItemRecord b = local.createLocalItem("ROOT", "b", "b/", "", 0, {}, true);
        const ItemRecord f = local.createLocalItem(a.id, "f", "a/f", "e", 1, {}, false);
        // A second raw connection writes the cycle without going through the store. It is also
        // used afterwards to count the items and deleted journal rows left.
        testing::RawDb tamper(path);
        tamper.exec("UPDATE items SET parentId = '" + b.id + "' WHERE id = '" + a.id + "'");
        tamper.exec("UPDATE items SET parentId = '" + a.id + "' WHERE id = '" + b.id + "'");

        const auto ids = c.remove(local, a.id);

        EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()),
                  (std::set<std::string>{a.id, b.id, f.id}));
        // The set check alone would hide duplicates; a size of 3 shows each of a, b and f came
        // back exactly once.
        EXPECT_EQ(ids.size(), 3u);
        EXPECT_EQ(tamper.value("SELECT COUNT(*) FROM items"), "0");
        EXPECT_EQ(tamper.value("SELECT COUNT(*) FROM journal WHERE deleted = 1"), "3");
    }
}

TEST_F(ItemMutationsTest, TouchAccessIsNotAChange) {
    const ItemRecord f = file("f");
    clock_.advance(std::chrono::minutes(1));
    // touchAccess sets lastAccessed to the wall clock without journalling: the seq stays, and the
    // anchor remains 1 from the file's creation.
    store().touchAccess(f.id);
    const ItemRecord touched = *store().itemById(f.id);
    EXPECT_EQ(touched.lastAccessed, clock_.wallNow());
    EXPECT_EQ(touched.seq, f.seq);
    EXPECT_EQ(store().currentAnchor(), 1);
}

// Each changing call on an unknown id throws RecordNotFoundError carrying SQLITE_ERROR, no
// statement, the table "items" and the missing key.
TEST_F(ItemMutationsTest, EveryMutationOnAMissingItem) {
    file("f");
    const auto before = dump();
    const std::string expected = "SQLite error 1: no item GHOST";
    const std::vector<std::pair<const char*, std::function<void()>>> failing = {
        {"applyUpload", [&] { store().applyUpload("GHOST", "e", 1, {}); }},
        {"applyRemoteChange", [&] { store().applyRemoteChange("GHOST", "e", 1, {}); }},
        {"applyModificationDate",
         [&] { store().applyModificationDate("GHOST", dateAt(2024, 1, 1), std::nullopt); }},
        {"applyMove", [&] { store().applyMove("GHOST", "ROOT", "n", "n", std::nullopt); }},
    };
    for (const auto& [name, call] : failing) {
        SCOPED_TRACE(name);
        try {
            call();
            ADD_FAILURE() << "no error";
        } catch (const RecordNotFoundError& error) {
            EXPECT_EQ(error.what(), expected);
            EXPECT_EQ(error.code(), SQLITE_ERROR);
            EXPECT_FALSE(error.statement());
            EXPECT_EQ(error.table(), "items");
            EXPECT_EQ(error.key(), "GHOST");
        }
    }
    // applyDelete and touchAccess do not throw for an unknown id: the first returns an empty list,
    // and the database is unchanged after all six calls.
    EXPECT_TRUE(store().applyDelete("GHOST").empty());
    EXPECT_NO_THROW(store().touchAccess("GHOST"));
    EXPECT_EQ(dump(), before);
}

}  // namespace
}  // namespace corvane
