// What the extension adds to a folder listing: a folder of 10,000 objects listed with the S3
// client alone (page after page, entries built) beside the same folder listed through the
// extension's enumerator (the listing, the reconciliation into the metadata database, the rows
// read back and handed over as items). The peer is the scripted loopback server answering
// ListObjectsV2 pages from memory, so the peer costs both sides the same and little.
//
// And the change feed: 100,000 journal rows read by the enumerator in pages of 500, from the
// start to the current anchor.
#include <benchmark/benchmark.h>

#include <future>
#include <string>

#include "CorvaneProvider/S3Enumerator.hpp"
#include "CorvaneProvider/SyncAnchorFormat.hpp"
#include "support/FaultServer.hpp"
#include "support/TempDir.hpp"

namespace corvane {
namespace {

constexpr int kObjects = 10'000;
constexpr const char* kPrefix = "folder/";

std::string keyAt(int i) {
    char name[32];
    std::snprintf(name, sizeof name, "folder/file-%05d.dat", i);
    return name;
}

// One ListObjectsV2 page of the synthetic folder, starting after the token's index.
std::string listingPage(const std::string& query) {
    int start = 0;
    const auto token = query.find("continuation-token=");
    if (token != std::string::npos) {
        start = std::stoi(query.substr(token + 19));
    }
    const int end = std::min(start + 1000, kObjects);
    std::string body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><ListBucketResult>";
    for (int i = start; i < end; ++i) {
        body += "<Contents><Key>" + keyAt(i) +
                "</Key><LastModified>2024-01-02T03:04:05.000Z</LastModified><ETag>\"e" +
                std::to_string(i) + "\"</ETag><Size>" + std::to_string(i) + "</Size></Contents>";
    }
    if (end < kObjects) {
        body += "<IsTruncated>true</IsTruncated><NextContinuationToken>" + std::to_string(end) +
                "</NextContinuationToken>";
    }
    return body + "</ListBucketResult>";
}

struct Peer {
    Peer() {
        server.setHandler([](const testing::CapturedRequest& request) {
            return testing::FaultReply::respond(200, listingPage(request.query()),
                                                {{"Content-Type", "application/xml"}});
        });
    }
    std::shared_ptr<S3HTTPClient> client() {
        return std::make_shared<S3HTTPClient>(server.endpoint(), "us-east-1", "bucket", "key",
                                              "secret", true, nullptr);
    }
    testing::FaultServer server;
};

class CountingListing final : public fp::EnumerationObserver {
  public:
    void didEnumerate(fp::ItemList items) override { count += items.size(); }
    void finishEnumerating(std::optional<fp::Page>) override { done.set_value(); }
    void finishEnumeratingWithError(std::exception_ptr error) override {
        done.set_exception(error);
    }
    std::size_t count = 0;
    std::promise<void> done;
};

void BM_BareListing(benchmark::State& state) {
    Peer peer;
    auto client = peer.client();
    for (auto _ : state) {
        auto entries =
            listFolderEntries(*client, kPrefix, {}, platform::Logger("bench", "Provider"));
        benchmark::DoNotOptimize(entries);
    }
    state.SetItemsProcessed(state.iterations() * kObjects);
}
BENCHMARK(BM_BareListing)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_EnumeratorListing(benchmark::State& state) {
    Peer peer;
    testing::TempDir dir;
    auto store = std::make_shared<MetadataStore>(dir.path() / "metadata.sqlite");
    // The folder's row, as the listing of its parent would have made it.
    const ItemRecord folder = store->createLocalItem(ItemRecord::rootParent, "folder", kPrefix, "",
                                                     0, std::nullopt, true);
    auto tasks = TaskTracker::make();
    auto enumerator = S3Enumerator::make(
        S3Enumerator::Parts{fp::ItemIdentifier(folder.id), peer.client(), store, "",
                            platform::Logger("bench", "Provider"),
                            std::make_shared<HealthReporter>(store, nullptr), tasks});
    auto listOnce = [&] {
        auto observer = std::make_shared<CountingListing>();
        auto done = observer->done.get_future();
        enumerator->enumerateItems(observer, fp::Page::initialPageSortedByName());
        done.get();
        return observer->count;
    };
    listOnce();  // the first listing inserts the rows; what is measured is the steady state
    for (auto _ : state) {
        benchmark::DoNotOptimize(listOnce());
    }
    tasks->waitForAll();
    state.SetItemsProcessed(state.iterations() * kObjects);
}
BENCHMARK(BM_EnumeratorListing)->Unit(benchmark::kMillisecond)->UseRealTime();

// Where the enumerator's time goes: the reconciliation of an unchanged listing and the read of the
// folder's rows, without the peer.
void BM_ReconcileAndReadBack(benchmark::State& state) {
    testing::TempDir dir;
    auto store = std::make_shared<MetadataStore>(dir.path() / "metadata.sqlite");
    Peer peer;
    const auto entries =
        *listFolderEntries(*peer.client(), kPrefix, {}, platform::Logger("bench", "Provider"));
    const ItemRecord folder = store->createLocalItem(ItemRecord::rootParent, "folder", kPrefix, "",
                                                     0, std::nullopt, true);
    store->reconcileDirectory(folder.id, entries, true);
    const bool readBack = state.range(0) == 1;
    for (auto _ : state) {
        if (readBack) {
            benchmark::DoNotOptimize(store->children(folder.id));
        } else {
            benchmark::DoNotOptimize(
                store->reconcileDirectory(folder.id, entries, true, store->currentAnchor()));
        }
    }
    state.SetLabel(readBack ? "children" : "reconcile");
}
BENCHMARK(BM_ReconcileAndReadBack)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

class SilentChanges final : public fp::ChangeObserver {
  public:
    void didUpdate(fp::ItemList items) override { updated += items.size(); }
    void didDeleteItems(std::vector<fp::ItemIdentifier> ids) override { deleted += ids.size(); }
    void finishEnumeratingChanges(fp::SyncAnchor next, bool more) override {
        anchor = std::move(next);
        moreComing = more;
    }
    void finishEnumeratingWithError(std::exception_ptr error) override {
        std::rethrow_exception(error);
    }
    std::size_t updated = 0;
    std::size_t deleted = 0;
    fp::SyncAnchor anchor;
    bool moreComing = false;
};

void BM_ChangeFeed100k(benchmark::State& state) {
    testing::TempDir dir;
    auto store = std::make_shared<MetadataStore>(dir.path() / "metadata.sqlite");
    std::vector<RemoteEntry> entries;
    for (int i = 0; i < 100'000; ++i) {
        entries.push_back(RemoteEntry{"k/" + std::to_string(i), "e", 1, std::nullopt, false});
    }
    store->reconcileDirectory(ItemRecord::rootParent, entries, false);
    auto enumerator = S3Enumerator::make(S3Enumerator::Parts{
        fp::ItemIdentifier::workingSet(), nullptr, store, "", platform::Logger("bench", "Provider"),
        std::make_shared<HealthReporter>(store, nullptr), TaskTracker::make()});
    std::size_t pages = 0;
    for (auto _ : state) {
        auto observer = std::make_shared<SilentChanges>();
        observer->anchor = SyncAnchorFormat::encode(0);
        pages = 0;
        do {
            enumerator->enumerateChanges(observer, observer->anchor);
            ++pages;
        } while (observer->moreComing && pages < 1000);
        if (observer->updated != 100'000) {
            state.SkipWithError("the feed did not deliver every row");
        }
    }
    state.counters["pages"] = static_cast<double>(pages);
    state.SetItemsProcessed(state.iterations() * 100'000);
}
BENCHMARK(BM_ChangeFeed100k)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace corvane

BENCHMARK_MAIN();
