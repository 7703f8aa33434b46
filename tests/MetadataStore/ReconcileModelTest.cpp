// Seeded random runs of remote changes, local edits and folder listings, checked against a plain
// model of the bucket after every step. A second model, rebuilt only from change pages, checks
// that the journal tells a consumer exactly what the tree holds.
#include <gtest/gtest.h>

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

        const auto randomKey = [&] {
            std::string key;
            const size_t depth = pick(3);
            for (size_t i = 0; i < depth; ++i) {
                key += names[pick(names.size())] + "/";
            }
            return key + names[pick(names.size())];
        };

        for (int step = 0; step < kSteps; ++step) {
            SCOPED_TRACE("step " + std::to_string(step));
            const auto rows = tree(store, raw);
            std::vector<ItemRecord> folders;
            std::vector<ItemRecord> all;
            for (const auto& [id, row] : rows) {
                all.push_back(row);
                if (row.isFolder) {
                    folders.push_back(row);
                }
            }
            switch (pick(6)) {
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
                    const std::string parentId = atRoot ? "ROOT" : folders[pick(folders.size())].id;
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
                        const ItemRecord victim = all[pick(all.size())];
                        std::erase_if(bucket, [&](const auto& object) {
                            return victim.isFolder
                                       ? std::string_view(object.first).starts_with(victim.s3Key)
                                       : object.first == victim.s3Key;
                        });
                        store.applyDelete(victim.id);
                    }
                    break;
                case 5: {  // the user writes a file into a known folder
                    const bool atRoot = folders.empty() || pick(2) == 0;
                    const std::string parentId = atRoot ? "ROOT" : folders[pick(folders.size())].id;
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
            }

            // The consumer pages through the journal and must end up with exactly the tree.
            for (int page = 0; page < 100 && consumerAnchor < store.currentAnchor(); ++page) {
                const ChangeSet changes = store.changes(consumerAnchor, 7);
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
            if (::testing::Test::HasFailure()) {
                return;
            }
        }
    }
}

}  // namespace
}  // namespace corvane
