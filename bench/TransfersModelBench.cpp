// Main-thread cost of one transfers-model refresh with 10 accounts of 1,000 transfer rows each:
// per account one transfer query (the store reads the newest 200 rows and keeps 10) and three
// stat reads.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "Corvane/Core/TransfersModel.hpp"
#include "SharedModels/AccountStore.hpp"
#include "support/ManualClock.hpp"
#include "support/ManualMainQueue.hpp"
#include "support/ManualNotificationSource.hpp"
#include "support/TempDir.hpp"

namespace corvane {
namespace {

constexpr int kAccounts = 10;
constexpr int kRowsPerAccount = 1000;

void BM_TransfersModelRefresh(benchmark::State& state) {
    testing::TempDir container;
    testing::ManualClock clock;
    testing::ManualMainQueue queue(clock);
    testing::ManualNotificationSource notifications;
    std::vector<AccountConfig> accounts;
    for (int a = 0; a < kAccounts; ++a) {
        AccountConfig account;
        account.id = platform::Uuid::random();
        account.displayName = "Account " + std::to_string(a);
        account.endpoint = "http://127.0.0.1:9";
        account.region = "us-east-1";
        account.bucket = "bucket";
        account.accessKeyID = "AKID";
        accounts.push_back(account);
        MetadataStore store(MetadataStore::databasePath(container.path(), account.id), clock);
        for (int r = 0; r < kRowsPerAccount; ++r) {
            auto record = TransferRecord::start(
                "t" + std::to_string(r), "file-" + std::to_string(r) + ".bin",
                r % 2 ? TransferRecord::Direction::upload : TransferRecord::Direction::download,
                1'000'000, clock);
            record.bytesDone = r * 997 % 1'000'000;
            record.state = r % 10 == 0 ? TransferRecord::State::active
                                       : (r % 7 == 0 ? TransferRecord::State::failed
                                                     : TransferRecord::State::done);
            store.upsertTransfer(record);
        }
        store.setStat("cacheBytes", "123456789");
        store.setStat("lastError", "");
    }
    AccountStore::save(container.path(), accounts);
    auto model = app::TransfersModel::create({container.path(), clock, queue, notifications, {}});
    for (auto _ : state) {
        model->refresh();
        benchmark::DoNotOptimize(model->activity().size());
    }
    state.counters["accounts"] = static_cast<double>(model->activity().size());
}
BENCHMARK(BM_TransfersModelRefresh)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace corvane

BENCHMARK_MAIN();
