/*
 * Tests how a MetadataStore keeps its item tree in step with remote listings. reconcileDirectory
 * turns the entries listed under one parent into inserted, updated or removed rows and journals
 * each change, so that changes(anchor, limit) can report them later. Small helpers reduce results
 * to id sets and key lists for comparison, and the fixture wraps the shared store. Other tests
 * cover name lookups, access order, pruned journals reported as expired anchors, and listings
 * fetched before local writes, which an anchor lets the store partly or wholly skip.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <regex>
#include <set>

#include "StoreTestSupport.hpp"

namespace corvane {
namespace {

using testing::dateAt;
using testing::fileEntry;
using testing::folderEntry;

// Compares ids without regard to order. Duplicates collapse, so callers that care about counts
// also check sizes.
std::set<std::string> asSet(const std::vector<std::string>& ids) {
    return {ids.begin(), ids.end()};
}

// Keeps only each row's key, in the given order, so order-sensitive checks compare plain strings.
std::vector<std::string> keysOf(const std::vector<ItemRecord>& rows) {
    std::vector<std::string> keys;
    for (const auto& row : rows) {
        keys.push_back(row.s3Key);
    }
    return keys;
}

// The name is the last non-empty component between slashes. It is "" when that component is ".",
// "..", holds a NUL, or does not exist, and it never contains a slash. A NUL only in an earlier
// component does not matter: "a\0b/c" gives "c".
TEST(FilenameForKeyTest, LastNonEmptyComponentOrNothing) {
    struct Case {
        const char* name;
        std::string key;
        std::string expected;
    };
    const Case cases[] = {
        {"file", "docs/report.pdf", "report.pdf"},
        {"folder", "docs/2024/", "2024"},
        {"empty component", "a//b", "b"},
        {"dot folder", "a/./", ""},
        {"empty key", "", ""},
        {"slash", "/", ""},
        {"two slashes give no name with a slash", "//", ""},
        {"only slashes", "////", ""},
        {"dot dot", "x/..", ""},
        {"NUL in the name", std::string("d/a\0b", 5), ""},
        {"NUL in an earlier component", std::string("a\0b/c", 5), "c"},
        {"trailing slashes", "a/b//", "b"},
        {"three dots are a name", "...", "..."},
        {"leading slash", "/x", "x"},
        {"wildcards are plain", "p/%_*?[", "%_*?["},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = MetadataStore::filenameForKey(c.key);
        EXPECT_EQ(name, c.expected);
        EXPECT_EQ(name.find('/'), std::string::npos);
    }
}

class ItemTreeTest : public testing::StoreTest {
  protected:
    // stamp defaults to false, so most calls reconcile without marking the listed folder's time.
    ChangeSet reconcile(const std::string& parent, const std::vector<RemoteEntry>& entries,
                        bool stamp = false) {
        return store().reconcileDirectory(parent, entries, stamp);
    }
    ItemRecord byKey(const std::string& key) {
        auto row = store().itemByKey(key);
        EXPECT_TRUE(row.has_value()) << key;
        return row.value_or(ItemRecord{});
    }
};

// Three new entries take journal seqs 1 to 3 and come back in listing order, not sorted. Ids are
// uppercase hex in the 8-4-4-4-12 layout, and folder "docs/" is named "docs".
TEST_F(ItemTreeTest, NewEntriesBecomeRowsWithFreshIdsInListingOrder) {
    const auto modified = dateAt(2024, 1, 2, 3, 4, 5, 6);
    const auto result = reconcile("ROOT", {fileEntry("b.txt", "e1", 10, modified),
                                           folderEntry("docs/"), fileEntry("a.txt", "e2", 20)});
    ASSERT_EQ(keysOf(result.updated), (std::vector<std::string>{"b.txt", "docs/", "a.txt"}));
    EXPECT_TRUE(result.deletedIds.empty());
    EXPECT_EQ(result.anchor, 3);
    EXPECT_EQ(journalCount(), 3);

    const ItemRecord& b = result.updated[0];
    EXPECT_TRUE(std::regex_match(b.id, std::regex("[0-9A-F]{8}(-[0-9A-F]{4}){3}-[0-9A-F]{12}")));
    EXPECT_EQ(b.parentId, "ROOT");
    EXPECT_EQ(b.filename, "b.txt");
    EXPECT_EQ(b.contentVersion, "e1");
    EXPECT_EQ(b.lastModified, modified);
    EXPECT_EQ(b.seq, 1);
    EXPECT_FALSE(b.lastEnumerated);
    EXPECT_FALSE(b.lastAccessed);
    EXPECT_EQ(store().itemById(b.id), b);
    EXPECT_EQ(result.updated[1].filename, "docs");
    EXPECT_TRUE(result.updated[1].isFolder);
    EXPECT_EQ(raw().value("SELECT group_concat(deleted) FROM journal"), "0,0,0");
}

// Each case builds the same tree: ROOT holds f and d/, d/ holds d/x and d/sub/, and d/sub/ holds
// d/sub/y. ROOT is then relisted. A date-only difference changes nothing. Etag, size or kind
// changes update f. Anything missing from the listing is removed with its whole subtree. The entry
// "d/.." has no usable name, so it does not keep d/.
TEST_F(ItemTreeTest, ReconcileCases) {
    const auto oldDate = dateAt(2023, 1, 1);
    const auto newDate = dateAt(2024, 1, 1);
    struct Case {
        const char* name;
        std::vector<RemoteEntry> listing;
        std::vector<std::string> updatedKeys;
        std::set<std::string> deletedKeys;
    };
    const std::vector<RemoteEntry> base = {fileEntry("f", "e", 5, oldDate), folderEntry("d/")};
    const std::vector<Case> cases = {
        {"identical", base, {}, {}},
        {"only the date differs", {fileEntry("f", "e", 5, newDate), folderEntry("d/")}, {}, {}},
        {"etag changed", {fileEntry("f", "e2", 5), folderEntry("d/")}, {"f"}, {}},
        {"size changed", {fileEntry("f", "e", 6, newDate), folderEntry("d/")}, {"f"}, {}},
        {"file became folder", {folderEntry("f"), folderEntry("d/")}, {"f"}, {}},
        // A service may give a folder marker the etag its object had; the kind alone decides.
        {"only the kind changed", {{"f", "e", 5, oldDate, true}, folderEntry("d/")}, {"f"}, {}},
        // The removals are journalled after the update: the anchor is the last of them.
        {"changed and folder gone together",
         {fileEntry("f", "e2", 5)},
         {"f"},
         {"d/", "d/x", "d/sub/", "d/sub/y"}},
        {"folder gone", {fileEntry("f", "e", 5, oldDate)}, {}, {"d/", "d/x", "d/sub/", "d/sub/y"}},
        {"empty listing", {}, {}, {"f", "d/", "d/x", "d/sub/", "d/sub/y"}},
        {"unusable name removes the row",
         {fileEntry("f", "e", 5), fileEntry("d/..", "e")},
         {},
         {"d/", "d/x", "d/sub/", "d/sub/y"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TempDir dir;
        MetadataStore local(dir.path() / "m.sqlite", clock_);
        local.reconcileDirectory("ROOT", base, false);
        const std::string folderId = local.itemByKey("d/")->id;
        local.reconcileDirectory(folderId, {fileEntry("d/x", "x"), folderEntry("d/sub/")}, false);
        local.reconcileDirectory(local.itemByKey("d/sub/")->id, {fileEntry("d/sub/y", "y")}, false);
        std::map<std::string, std::string> idToKey;
        for (const char* key : {"f", "d/", "d/x", "d/sub/", "d/sub/y"}) {
            idToKey[local.itemByKey(key)->id] = key;
        }
        const ItemRecord before = *local.itemByKey("f");
        const std::int64_t anchorBefore = local.currentAnchor();

        const ChangeSet result = local.reconcileDirectory("ROOT", c.listing, false);

        EXPECT_EQ(keysOf(result.updated), c.updatedKeys);
        std::set<std::string> deletedKeys;
        for (const auto& id : result.deletedIds) {
            deletedKeys.insert(idToKey[id]);
        }
        EXPECT_EQ(deletedKeys, c.deletedKeys);
        EXPECT_EQ(result.deletedIds.size(), c.deletedKeys.size());
        // Each updated key and each removed key costs exactly one journal row, so the anchor grows
        // by their total.
        const auto expectedJournal =
            anchorBefore + static_cast<std::int64_t>(c.updatedKeys.size() + c.deletedKeys.size());
        EXPECT_EQ(result.anchor, expectedJournal);
        EXPECT_EQ(local.currentAnchor(), expectedJournal);
        for (const auto& key : c.deletedKeys) {
            EXPECT_FALSE(local.itemByKey(key)) << key;
        }
        // Descendants come before the folder that held them.
        const auto position = [&](const std::string& key) {
            for (size_t i = 0; i < result.deletedIds.size(); ++i) {
                if (idToKey[result.deletedIds[i]] == key) {
                    return i;
                }
            }
            return result.deletedIds.size();
        };
        // Removals list descendants before the folder that held them, at every depth.
        if (c.deletedKeys.count("d/")) {
            EXPECT_LT(position("d/sub/y"), position("d/sub/"));
            EXPECT_LT(position("d/sub/"), position("d/"));
            EXPECT_LT(position("d/x"), position("d/"));
        }
        if (!c.updatedKeys.empty()) {
            const ItemRecord after = *local.itemByKey("f");
            EXPECT_EQ(result.updated[0], after);
            EXPECT_EQ(after.id, before.id);
            EXPECT_EQ(after.seq, anchorBefore + 1);
            // A new etag resets the content version to that etag and clears the date. A size or
            // kind change carries both over from before.
            if (after.etag != before.etag) {
                EXPECT_EQ(after.contentVersion, after.etag);
                EXPECT_EQ(after.lastModified, std::nullopt);
            } else {
                EXPECT_EQ(after.contentVersion, before.contentVersion);
                EXPECT_EQ(after.lastModified, before.lastModified);
            }
        }
    }
}

// Characters that LIKE or GLOB would treat as wildcards must match only themselves. File "x" and
// folder "x/" are separate rows that share the name "x". Relisting the same entries updates
// nothing, and dropping "a_" and "x/" removes exactly those two.
TEST_F(ItemTreeTest, KeysWithWildcardCharactersAndSameNamedFileAndFolderAreDistinct) {
    const std::vector<RemoteEntry> listing = {
        fileEntry("a%", "1"), fileEntry("a_", "2"), fileEntry("a*", "3"), fileEntry("a?", "4"),
        fileEntry("a[", "5"), fileEntry("ab", "6"), fileEntry("x", "7"),  folderEntry("x/")};
    EXPECT_EQ(reconcile("ROOT", listing).updated.size(), listing.size());
    EXPECT_EQ(byKey("x").filename, "x");
    EXPECT_EQ(byKey("x/").filename, "x");
    EXPECT_TRUE(reconcile("ROOT", listing).updated.empty());

    std::vector<RemoteEntry> without = listing;
    std::erase_if(without, [](const RemoteEntry& e) { return e.s3Key == "a_" || e.s3Key == "x/"; });
    const std::string underscoreId = byKey("a_").id;
    const std::string folderId = byKey("x/").id;
    const auto result = reconcile("ROOT", without);
    EXPECT_EQ(asSet(result.deletedIds), (std::set<std::string>{underscoreId, folderId}));
    EXPECT_EQ(store().children("ROOT").size(), listing.size() - 2);
}

// Each bad listing holds valid entries before the bad one, yet the dump afterwards equals the one
// taken before, so a reconcile applies all of its entries or none. The second fails because "a"
// already belongs to a row under ROOT.
TEST_F(ItemTreeTest, FailedReconcileLeavesTheDatabaseAsItWas) {
    reconcile("ROOT", {fileEntry("a", "1"), folderEntry("d/")});
    const std::string folderId = byKey("d/").id;
    const auto before = dump();
    // The same key twice.
    EXPECT_THROW(reconcile("ROOT", {fileEntry("b", "1"), fileEntry("c", "1"), fileEntry("c", "2")}),
                 DatabaseError);
    EXPECT_EQ(dump(), before);
    // A key that belongs to a row of another folder.
    EXPECT_THROW(reconcile(folderId, {fileEntry("d/n", "1"), fileEntry("a", "1")}, true),
                 DatabaseError);
    EXPECT_EQ(dump(), before);
}

// Stamping ROOT leaves d/ unstamped and adds no journal row. Stamping d/ sets its lastEnumerated
// but neither journals nor changes its seq. An unknown folder id is accepted without error.
// enumeratedFolders finds the folder at its stamp time, but none from 1000 µs later.
TEST_F(ItemTreeTest, StampingSetsTheFolderListedTimeWithoutAJournalRow) {
    reconcile("ROOT", {folderEntry("d/")});
    const ItemRecord folder = byKey("d/");
    clock_.advance(std::chrono::seconds(30));

    const auto atRoot = reconcile("ROOT", {folderEntry("d/")}, true);
    EXPECT_FALSE(byKey("d/").lastEnumerated);
    EXPECT_EQ(atRoot.anchor, 1);

    reconcile(folder.id, {}, true);
    const ItemRecord stamped = byKey("d/");
    EXPECT_EQ(stamped.lastEnumerated, clock_.wallNow());
    EXPECT_EQ(stamped.seq, folder.seq);
    EXPECT_EQ(journalCount(), 1);

    EXPECT_NO_THROW(reconcile("NO-SUCH-FOLDER", {}, true));
    EXPECT_EQ(store().enumeratedFolders(clock_.wallNow(), 20), std::vector<ItemRecord>{stamped});
    EXPECT_TRUE(
        store()
            .enumeratedFolders(platform::Date(clock_.wallNow().microsecondsSince1970() + 1000), 20)
            .empty());
}

TEST_F(ItemTreeTest, LookupsAndOrders) {
    reconcile("ROOT", {fileEntry("a.txt", "1"), fileEntry("B.txt", "2"), fileEntry("c", "3")});
    // Children come in byte order, uppercase before lowercase, so "B.txt" precedes "a.txt". Name
    // and key lookups match letter case exactly.
    EXPECT_EQ(keysOf(store().children("ROOT")), (std::vector<std::string>{"B.txt", "a.txt", "c"}));
    EXPECT_EQ(store().itemByName("ROOT", "a.txt")->s3Key, "a.txt");
    EXPECT_FALSE(store().itemByName("ROOT", "A.txt"));
    // One name in two folders: the parent picks the row.
    reconcile("ROOT", {fileEntry("a.txt", "1"), fileEntry("B.txt", "2"), fileEntry("c", "3"),
                       folderEntry("d/")});
    const std::string folderId = byKey("d/").id;
    reconcile(folderId, {fileEntry("d/a.txt", "4"), fileEntry("d/only", "5")});
    EXPECT_EQ(store().itemByName(folderId, "a.txt")->s3Key, "d/a.txt");
    EXPECT_EQ(store().itemByName("ROOT", "a.txt")->s3Key, "a.txt");
    EXPECT_FALSE(store().itemByName("ROOT", "only"));
    EXPECT_FALSE(store().itemById("nope"));
    EXPECT_FALSE(store().itemByKey("A.TXT"));

    store().touchAccess(byKey("c").id);
    clock_.advance(std::chrono::seconds(1));
    store().touchAccess(byKey("a.txt").id);
    // recentlyAccessedItems lists the most recently touched item first and is cut to the limit.
    EXPECT_EQ(keysOf(store().recentlyAccessedItems(500)), (std::vector<std::string>{"a.txt", "c"}));
    EXPECT_EQ(keysOf(store().recentlyAccessedItems(1)), (std::vector<std::string>{"a.txt"}));
}

TEST_F(ItemTreeTest, ChangesReportEachItemInTheStateOfItsLatestRow) {
    EXPECT_EQ(store().changes(0, 500), (ChangeSet{{}, {}, 0}));
    // Each trailing number is the journal seq that line produces.
    reconcile("ROOT", {fileEntry("a", "1"), fileEntry("b", "1"), fileEntry("c", "1")});  // 1..3
    const ItemRecord b = byKey("b");
    store().applyRemoteChange(b.id, "2", 1, std::nullopt);           // 4
    store().applyDelete(b.id);                                       // 5
    store().applyRemoteChange(byKey("a").id, "2", 1, std::nullopt);  // 6

    // changes reports each item once, in the state of its latest row. b was updated at 4 and
    // deleted at 5, so it appears only in deletedIds. a appears as its row stands after seq 6.
    const ChangeSet all = store().changes(0, 500);
    EXPECT_EQ(keysOf(all.updated), (std::vector<std::string>{"a", "c"}));
    EXPECT_EQ(all.updated[0], byKey("a"));
    EXPECT_EQ(all.deletedIds, std::vector<std::string>{b.id});
    EXPECT_EQ(all.anchor, 6);

    // A page cut by the limit ends at the last row read, even when its item is left out (b's
    // row vanished; the deletion follows in a later page).
    const ChangeSet page = store().changes(3, 1);
    EXPECT_TRUE(page.updated.empty());
    EXPECT_TRUE(page.deletedIds.empty());
    EXPECT_EQ(page.anchor, 4);
    EXPECT_EQ(store().changes(4, 1).deletedIds, std::vector<std::string>{b.id});

    EXPECT_EQ(store().changes(6, 500), (ChangeSet{{}, {}, 6}));

    // A stored Boolean is true for any non-zero number.
    raw().exec("UPDATE journal SET deleted = 0.5 WHERE seq = 6");
    // changes(5, 1) reads seq 6, whose deleted value is now 0.5, so a is reported deleted although
    // its row still exists.
    EXPECT_EQ(store().changes(5, 1).deletedIds, std::vector<std::string>{byKey("a").id});
}

TEST_F(ItemTreeTest, AnchorsTheJournalNoLongerAnswersAreReportedExpired) {
    std::vector<RemoteEntry> listing;
    for (int i = 0; i < 10; ++i) {
        listing.push_back(fileEntry("k" + std::to_string(i), "e"));
    }
    reconcile("ROOT", listing);  // seqs 1..10
    EXPECT_NO_THROW(store().changes(0, 500));

    // Only anchors from 6, one below the oldest kept seq, up to the current 10 can be answered. 5,
    // 0 and 11 throw ExpiredAnchorError carrying the anchor asked for and the current anchor 10.
    store().pruneTransfersAndJournal(3);  // keeps seqs 7..10
    struct Case {
        const char* name;
        std::int64_t since;
        bool expired;
    };
    const Case cases[] = {
        {"pruned past the anchor", 5, true},
        {"from the start after pruning", 0, true},
        {"right before the oldest kept row", 6, false},
        {"current anchor", 10, false},
        {"beyond the current anchor (recreated database)", 11, true},
        {"far beyond", 1000, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.expired) {
            try {
                store().changes(c.since, 500);
                ADD_FAILURE() << "an expired anchor was answered";
            } catch (const ExpiredAnchorError& error) {
                EXPECT_EQ(error.anchor(), c.since);
                EXPECT_EQ(error.currentAnchor(), 10);
            }
        } else {
            EXPECT_NO_THROW(store().changes(c.since, 500));
        }
    }

    testing::TempDir dir;
    MetadataStore fresh(dir.path() / "fresh.sqlite", clock_);
    // A store with an empty journal answers anchor 0 but treats 1 as beyond its current anchor.
    EXPECT_THROW(fresh.changes(1, 500), ExpiredAnchorError);
    EXPECT_EQ(fresh.changes(0, 500).anchor, 0);
}

TEST_F(ItemTreeTest, ListingFetchedBeforeLocalWritesDoesNotUndoThem) {
    reconcile("ROOT", {fileEntry("keep", "1"), fileEntry("old", "1"), fileEntry("gone", "1"),
                       fileEntry("edited", "1"), fileEntry("renamed", "1")});
    const std::int64_t listingAnchor = store().currentAnchor();
    // The listing below was requested now; these local writes land while it is in flight.
    const ItemRecord created = store().createLocalItem("ROOT", "new", "new", "n", 1, {}, false);
    const ItemRecord edited = store().applyUpload(byKey("edited").id, "2", 2, std::nullopt);
    const ItemRecord renamed =
        store().applyMove(byKey("renamed").id, "ROOT", "renamed2", "renamed2", std::nullopt);
    const std::string goneId = byKey("gone").id;

    const std::vector<RemoteEntry> staleListing = {fileEntry("keep", "1"), fileEntry("edited", "1"),
                                                   fileEntry("renamed", "1")};
    // Passing listingAnchor makes the reconcile ignore rows journalled after it. The new item, the
    // upload and the move all survive a listing that predates them. "old" and "gone", unchanged
    // since the anchor, are deleted because the listing lacks them.
    const ChangeSet result = store().reconcileDirectory("ROOT", staleListing, true, listingAnchor);

    // Rows written after the anchor are left alone...
    EXPECT_EQ(store().itemById(created.id), created);
    EXPECT_EQ(store().itemById(edited.id), edited);
    EXPECT_EQ(store().itemById(renamed.id), renamed);
    // ...while the listing still decides about rows it could know: "old" and "gone" vanished.
    EXPECT_FALSE(store().itemByKey("old"));
    EXPECT_FALSE(store().itemById(goneId));
    EXPECT_EQ(result.deletedIds.size(), 2u);

    // Without an anchor the listing is the whole truth (and takes the fresh item away).
    store().reconcileDirectory("ROOT", staleListing, true);
    EXPECT_FALSE(store().itemById(created.id));
}

TEST_F(ItemTreeTest, ListingOfAFolderRemovedOrMovedSinceItWasFetchedWritesNothing) {
    // p/ holds d/, d/ holds d/x. The listing of d/ is fetched, then the tree changes locally, then
    // the listing arrives. Written anyway, its entries would hang under a folder that is gone or
    // beside the rows that moved, and their keys would fail every later listing or move back.
    struct Case {
        const char* name;
        std::function<void(MetadataStore&)> localChange;
        // Later work that must succeed once the stale listing was dropped.
        std::function<void(MetadataStore&)> later;
    };
    // Looks up an id by key. It dereferences the optional, so the key must exist when called.
    const auto key = [](MetadataStore& s, const std::string& k) { return s.itemByKey(k)->id; };
    const std::vector<Case> cases = {
        {"folder deleted", [&](MetadataStore& s) { s.applyDelete(key(s, "p/d/")); },
         [&](MetadataStore& s) {
             s.reconcileDirectory(key(s, "p/"), {folderEntry("p/d/")}, false);
             const auto result = s.reconcileDirectory(
                 key(s, "p/d/"), {fileEntry("p/d/x", "1"), fileEntry("p/d/y", "1")}, false);
             EXPECT_EQ(keysOf(result.updated), (std::vector<std::string>{"p/d/x", "p/d/y"}));
         }},
        {"folder moved",
         [&](MetadataStore& s) { s.applyMove(key(s, "p/d/"), key(s, "p/"), "e", "p/e/", {}); },
         [&](MetadataStore& s) {
             s.applyMove(key(s, "p/e/"), key(s, "p/"), "d", "p/d/", {});
             s.reconcileDirectory(key(s, "p/d/"), {fileEntry("p/d/x", "1")}, false);
         }},
        {"enclosing folder moved",
         [&](MetadataStore& s) { s.applyMove(key(s, "p/"), "ROOT", "q", "q/", {}); },
         [&](MetadataStore& s) {
             s.applyMove(key(s, "q/"), "ROOT", "p", "p/", {});
             s.reconcileDirectory(key(s, "p/d/"), {fileEntry("p/d/x", "1")}, false);
         }},
        {"enclosing folder deleted", [&](MetadataStore& s) { s.applyDelete(key(s, "p/")); },
         [&](MetadataStore& s) {
             s.createLocalItem("ROOT", "p", "p/", "", 0, {}, true);
             s.createLocalItem(key(s, "p/"), "d", "p/d/", "", 0, {}, true);
             const ItemRecord y =
                 s.createLocalItem(key(s, "p/d/"), "y", "p/d/y", "2", 1, {}, false);
             EXPECT_EQ(s.children(key(s, "p/d/")), std::vector<ItemRecord>{y});
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TempDir dir;
        const auto path = dir.path() / "m.sqlite";
        MetadataStore local(path, clock_);
        local.reconcileDirectory("ROOT", {folderEntry("p/")}, false);
        local.reconcileDirectory(key(local, "p/"), {folderEntry("p/d/")}, false);
        const std::string folderId = key(local, "p/d/");
        local.reconcileDirectory(folderId, {fileEntry("p/d/x", "1")}, false);

        const std::int64_t listingAnchor = local.currentAnchor();
        const std::vector<RemoteEntry> fetched = {fileEntry("p/d/x", "1"), fileEntry("p/d/y", "1")};
        c.localChange(local);
        testing::RawDb inspect(path);
        // The item rows are captured through a separate connection, so the later comparison covers
        // every column.
        const auto before = inspect.rows("SELECT * FROM items ORDER BY id");
        const std::int64_t anchorBefore = local.currentAnchor();

        // Each local change was journalled after listingAnchor and left folderId deleted or at
        // another key. The whole listing is therefore dropped: no row written, no journal row, and
        // the returned anchor is the current one.
        const ChangeSet result = local.reconcileDirectory(folderId, fetched, true, listingAnchor);

        EXPECT_EQ(result, (ChangeSet{{}, {}, anchorBefore}));
        EXPECT_EQ(inspect.rows("SELECT * FROM items ORDER BY id"), before);
        EXPECT_EQ(local.currentAnchor(), anchorBefore);
        // later shows the dropped listing left nothing behind: recreating folders at "p/d/", or
        // moving them back there, must not clash with keys it would have written.
        EXPECT_NO_THROW(c.later(local));
    }
}

TEST_F(ItemTreeTest, ListingOfAFolderWithoutARowWritesNothingEvenWithoutAnAnchor) {
    reconcile("ROOT", {folderEntry("d/")});
    const std::string folderId = byKey("d/").id;
    store().applyDelete(folderId);
    const auto before = dump();
    // Even without an anchor, a listing for a deleted folder writes nothing. The anchor 2 it
    // returns is the deletion's journal row, after the folder's creation at 1.
    EXPECT_EQ(reconcile(folderId, {fileEntry("d/x", "1")}, true), (ChangeSet{{}, {}, 2}));
    EXPECT_EQ(dump(), before);
}

}  // namespace
}  // namespace corvane
