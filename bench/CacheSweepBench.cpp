// Main-thread cost of one cache sweep over 10,000 materialised items of one domain: one row
// lookup per item, the stats writes and, above the cap, the eviction walk with one main-queue
// round trip per eviction. The host's answers come from a scripted service, so only the
// application's own work is timed.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "Corvane/Core/CacheSweeper.hpp"
#include "SharedModels/AccountStore.hpp"
#include "support/CountingNotificationPoster.hpp"
#include "support/ManualClock.hpp"
#include "support/ManualMainQueue.hpp"
#include "support/ScriptedDomainService.hpp"
#include "support/TempDir.hpp"

namespace corvane {
namespace {

constexpr int kItems = 10'000;
constexpr std::int64_t kFileBytes = 100'000;

// range(0): the cap in MiB; above the total (about 954 MiB) nothing is evicted.
void BM_CacheSweep(benchmark::State& state) {
    testing::TempDir container;
    testing::ManualClock clock;
    testing::ManualMainQueue queue(clock);
    testing::ScriptedDomainService service;
    testing::CountingNotificationPoster notifications;
    AccountConfig account;
    account.id = platform::Uuid::random();
    account.displayName = "Bench";
    account.endpoint = "http://127.0.0.1:9";
    account.bucket = "bucket";
    account.cacheCapMB = state.range(0);
    AccountStore::save(container.path(), {account});
    std::vector<host::MaterialisedItem> items;
    {
        MetadataStore store(MetadataStore::databasePath(container.path(), account.id), clock);
        for (int i = 0; i < kItems; ++i) {
            const auto name = "file-" + std::to_string(i);
            const auto row = store.createLocalItem(ItemRecord::rootParent, name, name, "etag",
                                                   kFileBytes, std::nullopt, false);
            items.push_back({row.id, platform::Date(static_cast<std::int64_t>(i % 997) * 1000)});
        }
    }
    auto sweeper = app::CacheSweeper::create({container.path(), queue, service, notifications});
    std::size_t evictions = 0;
    for (auto _ : state) {
        sweeper->sweepAll(false);
        service.releaseItems(account.id.string(), items);
        queue.runPending();
        for (int i = 0; i < kItems && service.release("evict"); ++i) {
            queue.runPending();
            ++evictions;
        }
        if (sweeper->isSweeping()) {
            state.SkipWithError("the sweep did not end");
            break;
        }
    }
    state.counters["evictions/sweep"] =
        static_cast<double>(evictions) /
        static_cast<double>(std::max<int64_t>(1, state.iterations()));
}
BENCHMARK(BM_CacheSweep)->Arg(2048)->Arg(477)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace corvane

BENCHMARK_MAIN();
