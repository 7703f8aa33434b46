// Creation through the item writer (pending operation, upload, read-back, row, transfer row)
// beside the bare S3 calls for the same work, against the s3rver loopback peer: 500 small files
// (the writer's per-file cost) and one 256 MiB file (the transfer itself dominates).
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "CorvaneProvider/S3ItemWriter.hpp"
#include "CorvaneProvider/TransferReporter.hpp"
#include "Platform/FileIO.hpp"
#include "Platform/Notifications.hpp"
#include "Platform/Uuid.hpp"
#include "S3Client/S3HTTPClient.hpp"
#include "S3Client/S3Uploader.hpp"
#include "support/S3rverServer.hpp"
#include "support/TempDir.hpp"

namespace {

using namespace corvane;

constexpr int smallFiles = 500;
constexpr std::int64_t bigSize = 256LL * 1024 * 1024;

struct Setup {
    testing::TempDir temp;
    AccountConfig account;
    std::shared_ptr<S3HTTPClient> client;
    std::shared_ptr<MetadataStore> store;
    std::shared_ptr<S3ItemWriter> writer;

    explicit Setup(const std::string& bucket) {
        auto& peer = testing::S3rverServer::shared();
        peer.createBucket(bucket);
        account.id = platform::Uuid::random();
        account.endpoint = peer.endpoint();
        account.region = testing::S3rverServer::region();
        account.bucket = bucket;
        account.accessKeyID = testing::S3rverServer::accessKeyId();
        account.usePathStyle = true;
        client = std::make_shared<S3HTTPClient>(account, testing::S3rverServer::secretAccessKey());
        store = std::make_shared<MetadataStore>(temp.path() / "db.sqlite");
        auto reporter = TransferReporter::make(
            store, std::make_shared<platform::FolderNotificationPoster>(temp.path()));
        writer = std::make_shared<S3ItemWriter>(WriterParts{
            account, client, store, "", platform::Logger("bench", "Provider"), reporter});
        writer->recoverPendingOps({});
    }

    void create(const std::string& name, const std::filesystem::path& file) const {
        fp::ItemProperties p;
        p.itemIdentifier = fp::ItemIdentifier("t");
        p.filename = name;
        writer->createItem(std::make_shared<fp::PlainItem>(p), fp::ItemFields::none, file,
                           fp::CreateItemOptions::none, fp::Progress::make(), {});
    }
};

void BM_WriterCreatesSmallFiles(benchmark::State& state) {
    Setup setup("bench-writer-small");
    const auto file = setup.temp.path() / "small";
    platform::writeFileAtomically(file, std::string(4096, 's'));
    int round = 0;
    for (auto _ : state) {
        for (int i = 0; i < smallFiles; ++i) {
            setup.create("f" + std::to_string(round) + "-" + std::to_string(i), file);
        }
        ++round;
    }
    state.SetItemsProcessed(state.iterations() * smallFiles);
}

void BM_BarePutSmallFiles(benchmark::State& state) {
    Setup setup("bench-bare-small");
    const std::string bytes(4096, 's');
    int round = 0;
    for (auto _ : state) {
        for (int i = 0; i < smallFiles; ++i) {
            setup.client->putObject("f" + std::to_string(round) + "-" + std::to_string(i), bytes,
                                    std::nullopt, {}, nullptr);
        }
        ++round;
    }
    state.SetItemsProcessed(state.iterations() * smallFiles);
}

void BM_WriterCreatesBigFile(benchmark::State& state) {
    Setup setup("bench-writer-big");
    const auto file = setup.temp.path() / "big";
    platform::writeFileAtomically(file, std::string(bigSize, 'b'));
    int round = 0;
    for (auto _ : state) {
        setup.create("big" + std::to_string(round++), file);
    }
    state.SetBytesProcessed(state.iterations() * bigSize);
}

void BM_BareUploaderBigFile(benchmark::State& state) {
    Setup setup("bench-bare-big");
    const auto file = setup.temp.path() / "big";
    platform::writeFileAtomically(file, std::string(bigSize, 'b'));
    const S3Uploader uploader{setup.client,           S3ItemWriter::multipartThreshold,
                              S3ItemWriter::partSize, S3ItemWriter::uploadConcurrency,
                              RetryPolicy::object,    RetryPolicy::part};
    int round = 0;
    for (auto _ : state) {
        uploader.upload(file, "big" + std::to_string(round++), {}, nullptr, {}, {});
    }
    state.SetBytesProcessed(state.iterations() * bigSize);
}

BENCHMARK(BM_WriterCreatesSmallFiles)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_BarePutSmallFiles)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_WriterCreatesBigFile)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_BareUploaderBigFile)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
