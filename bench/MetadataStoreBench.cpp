// Reconciliation and change paging at the scale of a large bucket: 100 folders of 1,000 objects,
// fed one folder listing at a time as the extension does.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "MetadataStore/MetadataStore.hpp"
#include "support/TempDir.hpp"

namespace corvane {
namespace {

constexpr int kFolders = 100;
constexpr int kObjectsPerFolder = 1000;

std::string folderKey(int folder) {
    return "photos/" + std::to_string(folder) + "/";
}

std::vector<RemoteEntry> folderListing(int folder, int changedEvery, int round) {
    std::vector<RemoteEntry> entries;
    entries.reserve(kObjectsPerFolder);
    for (int i = 0; i < kObjectsPerFolder; ++i) {
        const bool changed = changedEvery > 0 && i % changedEvery == 0;
        const std::string etag =
            "d41d8cd98f00b204e9800998ecf8427e" + (changed ? "-" + std::to_string(round) : "");
        entries.push_back({folderKey(folder) + "IMG_" + std::to_string(i) + ".jpg", etag,
                           1'000'000 + i, platform::Date(1'700'000'000'000'000), false});
    }
    return entries;
}

std::vector<RemoteEntry> rootListing() {
    std::vector<RemoteEntry> entries;
    for (int folder = 0; folder < kFolders; ++folder) {
        entries.push_back({folderKey(folder), "", 0, std::nullopt, true});
    }
    return entries;
}

// Lists every folder into the store; returns the folder ids.
std::vector<std::string> fillTree(MetadataStore& store, int changedEvery, int round) {
    std::vector<std::string> folderIds;
    if (round == 0) {
        for (const auto& row : store.reconcileDirectory("ROOT", rootListing(), true).updated) {
            folderIds.push_back(row.id);
        }
    } else {
        for (int folder = 0; folder < kFolders; ++folder) {
            folderIds.push_back(store.itemByKey(folderKey(folder))->id);
        }
    }
    for (int folder = 0; folder < kFolders; ++folder) {
        store.reconcileDirectory(folderIds[folder], folderListing(folder, changedEvery, round),
                                 true);
    }
    return folderIds;
}

void BM_ReconcileIntoEmptyTree(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        auto dir = std::make_unique<testing::TempDir>();
        auto store = std::make_unique<MetadataStore>(dir->path() / "metadata.sqlite");
        state.ResumeTiming();
        fillTree(*store, 0, 0);
        state.PauseTiming();
        store.reset();
        dir.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kFolders * kObjectsPerFolder);
}
BENCHMARK(BM_ReconcileIntoEmptyTree)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ReconcileOnePercentChanged(benchmark::State& state) {
    testing::TempDir dir;
    MetadataStore store(dir.path() / "metadata.sqlite");
    fillTree(store, 0, 0);
    int round = 0;
    for (auto _ : state) {
        fillTree(store, 100, ++round);
    }
    state.SetItemsProcessed(state.iterations() * kFolders * kObjectsPerFolder);
    state.counters["changedRows"] = kFolders * kObjectsPerFolder / 100;
}
BENCHMARK(BM_ReconcileOnePercentChanged)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_ChangesPagedThroughEverything(benchmark::State& state) {
    testing::TempDir dir;
    MetadataStore store(dir.path() / "metadata.sqlite");
    fillTree(store, 0, 0);
    const std::int64_t current = store.currentAnchor();
    std::int64_t pages = 0;
    for (auto _ : state) {
        std::int64_t anchor = 0;
        while (anchor < current) {
            const ChangeSet page = store.changes(anchor, 500);
            benchmark::DoNotOptimize(page.updated.data());
            anchor = page.anchor;
            ++pages;
        }
    }
    state.SetItemsProcessed(state.iterations() * current);
    state.counters["pages"] = static_cast<double>(pages) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_ChangesPagedThroughEverything)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace corvane

BENCHMARK_MAIN();
