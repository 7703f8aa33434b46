// Seeded random runs of remote changes, local edits and folder listings, checked against a plain
// model of the bucket after every step. A second model, rebuilt only from change pages, checks
// that the journal tells a consumer exactly what the tree holds.
//
// Listings are also fetched now and applied later, with the anchor taken before the fetch, after
// local moves, deletions and journal pruning, as a slow listing request meets a user at work:
// a stale listing may leave the tree behind the bucket until the next fresh one, but must never
// leave rows without a parent or break a later listing or move.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <iterator>
#include <map>
#include <random>

#include "StoreTestSupport.hpp"

namespace corvane {
namespace {

struct Object {
    std::string etag;
    std::int64_t size = 0;
    bool operator==(const Object&) const = default;
};

using Bucket = std::map<std::string, Object>;

// What a delimited listing of `prefix` returns: objects directly inside, and one folder entry
// per common prefix; the object named like the prefix itself is left out.
std::vector<RemoteEntry> listing(const Bucket& bucket, const std::string& prefix) {
    std::vector<RemoteEntry> entries;
    std::string lastFolder;
    for (auto it = bucket.lower_bound(prefix); it != bucket.end(); ++it) {
        const std::string& key = it->first;
        if (!std::string_view(key).starts_with(prefix)) {
            break;
        }
        const std::string rest = key.substr(prefix.size());
        const size_t slash = rest.find('/');
        if (slash == std::string::npos) {
            if (!rest.empty()) {
                entries.push_back({key, it->second.etag, it->second.size, std::nullopt, false});
            }
        } else {
            const std::string folder = prefix + rest.substr(0, slash + 1);
            if (folder != lastFolder) {
                entries.push_back({folder, "", 0, std::nullopt, true});
                lastFolder = folder;
            }
        }
    }
    return entries;
}

// A listing as fetched: the folder it belongs to and the anchor read before the request.
struct FetchedListing {
    std::string parentId;
    std::vector<RemoteEntry> entries;
    std::int64_t anchor = 0;
};

bool startsWith(const std::string& text, const std::string& prefix) {
    return std::string_view(text).starts_with(prefix);
}

// Listing and access stamps are not changes the consumer is told about.
ItemRecord withoutStamps(ItemRecord row) {
    row.lastEnumerated.reset();
    row.lastAccessed.reset();
    return row;
}

class ReconcileModelTest : public ::testing::Test {
  protected:
    // Every row reachable from the top, and checks no row hangs off a missing parent.
    std::map<std::string, ItemRecord> tree(MetadataStore& store, testing::RawDb& raw) {
        std::map<std::string, ItemRecord> rows;
        std::vector<std::string> parents = {ItemRecord::rootParent};
        while (!parents.empty()) {
            const std::string parent = parents.back();
            parents.pop_back();
            for (auto& row : store.children(parent)) {
                if (row.isFolder) {
                    parents.push_back(row.id);
                }
                rows[row.id] = std::move(row);
            }
        }
        EXPECT_EQ(std::to_string(rows.size()), raw.value("SELECT COUNT(*) FROM items"))
            << "rows without a parent";
        return rows;
    }
};

TEST_F(ReconcileModelTest, RandomRunsAgreeWithTheModel) {
    const std::vector<std::string> names = {"a", "a%", "a_", "B", "x*?[", "caf\xC3\xA9", "n"};
    constexpr int kSeeds = 12;
    constexpr int kSteps = 150;
    constexpr size_t kMaxInFlight = 4;
    for (int seed = 1; seed <= kSeeds; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 random(seed);
        const auto pick = [&](size_t count) {
            return std::uniform_int_distribution<size_t>(0, count - 1)(random);
        };
        testing::TempDir dir;
        testing::ManualClock clock;
        const auto path = dir.path() / "m.sqlite";
        MetadataStore store(path, clock);
        testing::RawDb raw(path);
        Bucket bucket;
        std::map<std::string, ItemRecord> consumerView;  // built from change pages only
        std::int64_t consumerAnchor = 0;
        int etagCounter = 0;
        std::deque<FetchedListing> inFlight;
        const auto randomKey = [&] {
            std::string key;
            const size_t depth = pick(3);
            for (size_t i = 0; i < depth; ++i) {
                key += names[pick(names.size())] + "/";
            }
            return key + names[pick(names.size())];
        };

        // The user deletes an item: its objects go, then its rows.
        const auto userDelete = [&](const ItemRecord& victim) {
            std::erase_if(bucket, [&](const auto& object) {
                return victim.isFolder ? startsWith(object.first, victim.s3Key)
                                       : object.first == victim.s3Key;
            });
            store.applyDelete(victim.id);
        };
        // The key of a folder row as it stands now; "" for the top.
        const auto prefixOf = [&](const std::string& folderId) {
            return folderId == ItemRecord::rootParent ? std::string()
                                                      : store.itemById(folderId)->s3Key;
        };
        // The user moves or renames an item: its objects are copied to the new keys, then the
        // rows follow. Refused, as the extension refuses it, for a folder into itself, a name the
        // destination already shows (file or folder), a key the bucket holds, or a file whose
        // object is gone. True when the move was made.
        const auto userMove = [&](const ItemRecord& item, const std::string& destinationId,
                                  const std::string& name) {
            const std::string prefix = prefixOf(destinationId);
            const std::string newKey = prefix + name + (item.isFolder ? "/" : "");
            const std::string otherKind = prefix + name + (item.isFolder ? "" : "/");
            const bool intoItself = item.isFolder && startsWith(prefix, item.s3Key);
            const auto shown = store.children(destinationId);
            const bool taken =
                std::any_of(shown.begin(), shown.end(),
                            [&](const auto& row) { return row.filename == name; }) ||
                std::any_of(bucket.begin(), bucket.end(), [&](const auto& object) {
                    return startsWith(object.first, newKey) || object.first == otherKind;
                });
            if (intoItself || taken || (!item.isFolder && bucket.count(item.s3Key) == 0)) {
                return false;
            }
            Bucket moved;
            for (auto it = bucket.begin(); it != bucket.end();) {
                const bool inside =
                    item.isFolder ? startsWith(it->first, item.s3Key) : it->first == item.s3Key;
                if (inside) {
                    moved[newKey + it->first.substr(item.s3Key.size())] = it->second;
                    it = bucket.erase(it);
                } else {
                    ++it;
                }
            }
            bucket.merge(moved);
            const ItemRecord written =
                store.applyMove(item.id, destinationId, name, newKey, std::nullopt);
            EXPECT_EQ(written.s3Key, newKey);
            return true;
        };

        for (int step = 0; step < kSteps; ++step) {
            SCOPED_TRACE("step " + std::to_string(step));
            try {
                const auto rows = tree(store, raw);
                // In key order: ids are random, and picks among them would not repeat a seed.
                std::vector<ItemRecord> all;
                for (const auto& [id, row] : rows) {
                    all.push_back(row);
                }
                std::sort(all.begin(), all.end(),
                          [](const auto& a, const auto& b) { return a.s3Key < b.s3Key; });
                std::vector<ItemRecord> folders;
                std::copy_if(all.begin(), all.end(), std::back_inserter(folders),
                             [](const auto& row) { return row.isFolder; });
                switch (pick(12)) {
                    case 0:  // someone else writes an object
                        bucket[randomKey()] = {"r" + std::to_string(++etagCounter),
                                               static_cast<std::int64_t>(pick(4))};
                        break;
                    case 1:  // someone else deletes an object
                        if (!bucket.empty()) {
                            bucket.erase(std::next(bucket.begin(), pick(bucket.size())));
                        }
                        break;
                    case 2:
                    case 3: {  // a folder is listed and reconciled
                        const bool atRoot = folders.empty() || pick(3) == 0;
                        const std::string parentId =
                            atRoot ? "ROOT" : folders[pick(folders.size())].id;
                        const std::string prefix = atRoot ? "" : rows.at(parentId).s3Key;
                        const auto entries = listing(bucket, prefix);
                        store.reconcileDirectory(parentId, entries, pick(2) == 0);
                        std::map<std::string, Object> expected;
                        for (const auto& entry : entries) {
                            expected[entry.s3Key] = {entry.etag, entry.size};
                        }
                        std::map<std::string, Object> actual;
                        for (const auto& row : store.children(parentId)) {
                            actual[row.s3Key] = {row.etag, row.size};
                            EXPECT_EQ(row.filename, MetadataStore::filenameForKey(row.s3Key));
                            EXPECT_EQ(row.isFolder, row.s3Key.back() == '/');
                        }
                        EXPECT_EQ(actual, expected) << "folder '" << prefix << "'";
                        break;
                    }
                    case 4:  // the user deletes an item
                        if (!all.empty()) {
                            userDelete(all[pick(all.size())]);
                        }
                        break;
                    case 5: {  // the user writes a file into a known folder
                        const bool atRoot = folders.empty() || pick(2) == 0;
                        const std::string parentId =
                            atRoot ? "ROOT" : folders[pick(folders.size())].id;
                        const std::string prefix = atRoot ? "" : rows.at(parentId).s3Key;
                        const std::string name = names[pick(names.size())];
                        const std::string key = prefix + name;
                        if (bucket.count(key + "/") != 0 || store.itemByKey(key + "/")) {
                            break;  // a folder of that name; the extension would refuse the write
                        }
                        const Object object{"l" + std::to_string(++etagCounter), 7};
                        bucket[key] = object;
                        const ItemRecord written = store.createLocalItem(
                            parentId, name, key, object.etag, object.size, std::nullopt, false);
                        EXPECT_EQ(written.s3Key, key);
                        break;
                    }
                    case 6: {  // a listing is requested; it arrives some steps later
                        const bool atRoot = folders.empty() || pick(3) == 0;
                        const std::string parentId =
                            atRoot ? "ROOT" : folders[pick(folders.size())].id;
                        const std::string prefix = atRoot ? "" : rows.at(parentId).s3Key;
                        FetchedListing fetched{parentId, {}, store.currentAnchor()};
                        fetched.entries = listing(bucket, prefix);
                        inFlight.push_back(std::move(fetched));
                        if (inFlight.size() > kMaxInFlight) {
                            inFlight.pop_front();
                        }
                        break;
                    }
                    case 7:
                    case 8: {  // a listing fetched earlier arrives
                        if (inFlight.empty()) {
                            break;
                        }
                        const size_t which = pick(inFlight.size());
                        const FetchedListing arrived = inFlight[which];
                        inFlight.erase(inFlight.begin() + static_cast<std::ptrdiff_t>(which));
                        store.reconcileDirectory(arrived.parentId, arrived.entries, pick(2) == 0,
                                                 arrived.anchor);
                        break;
                    }
                    case 9:  // the user moves or renames an item
                        if (!all.empty()) {
                            const bool toRoot = folders.empty() || pick(3) == 0;
                            userMove(all[pick(all.size())],
                                     toRoot ? "ROOT" : folders[pick(folders.size())].id,
                                     names[pick(names.size())]);
                        }
                        break;
                    case 10:  // the application trims the journal
                        store.pruneTransfersAndJournal(static_cast<std::int64_t>(pick(6)));
                        break;
                    case 11: {  // a folder is listed while the user renames or deletes it
                        if (folders.empty()) {
                            break;
                        }
                        // The folder itself or one that holds it.
                        const ItemRecord listed = folders[pick(folders.size())];
                        std::vector<ItemRecord> chain = {listed};
                        while (chain.back().parentId != ItemRecord::rootParent) {
                            chain.push_back(rows.at(chain.back().parentId));
                        }
                        const ItemRecord target = chain[pick(chain.size())];

                        FetchedListing fetched{listed.id, {}, store.currentAnchor()};
                        fetched.entries = listing(bucket, listed.s3Key);
                        bool moved = false;
                        if (pick(3) == 0) {
                            userDelete(target);
                        } else {
                            moved = userMove(target, target.parentId, names[pick(names.size())]);
                        }
                        store.reconcileDirectory(fetched.parentId, fetched.entries, pick(2) == 0,
                                                 fetched.anchor);
                        if (moved && pick(2) == 0) {  // and then changes their mind
                            userMove(*store.itemById(target.id), target.parentId, target.filename);
                        }
                        break;
                    }
                }

                // Now and then, not after every step (so pruning can overtake it), the consumer
                // pages through the journal and must end up with exactly the tree. When pruning
                // took changes it had not read, it starts over from the whole tree, as the system
                // does after an expired anchor.
                if (pick(3) == 0 && step + 1 < kSteps) {
                    continue;
                }
                for (int page = 0; page < 100 && consumerAnchor < store.currentAnchor(); ++page) {
                    ChangeSet changes;
                    try {
                        changes = store.changes(consumerAnchor, 7);
                    } catch (const ExpiredAnchorError&) {
                        consumerAnchor = store.currentAnchor();
                        consumerView.clear();
                        for (auto& [id, row] : tree(store, raw)) {
                            consumerView[id] = withoutStamps(row);
                        }
                        break;
                    }
                    for (const auto& row : changes.updated) {
                        consumerView[row.id] = withoutStamps(row);
                    }
                    for (const auto& id : changes.deletedIds) {
                        consumerView.erase(id);
                    }
                    consumerAnchor = changes.anchor;
                }
                EXPECT_EQ(consumerAnchor, store.currentAnchor());
                auto after = tree(store, raw);
                for (auto& [id, row] : after) {
                    row = withoutStamps(row);
                }
                EXPECT_EQ(consumerView, after);
            } catch (const std::exception& error) {
                ADD_FAILURE() << "seed " << seed << " step " << step << ": " << error.what();
            }
            if (::testing::Test::HasFailure()) {
                return;
            }
        }
    }
}

}  // namespace
}  // namespace corvane
