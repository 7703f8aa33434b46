// The demo server of scripts/run (s3rver) keeps each object as a file named after the object with
// a suffix, so it cannot store a name of more than 233 bytes, which the mount takes (up to 255).
// Such an upload must fail where the user can see it, as a failed transfer, not in the log alone.
#include <gtest/gtest.h>

#include "CorvaneProvider/TransferReporter.hpp"
#include "SharedModels/CorvaneConstants.hpp"
#include "support/CountingNotificationPoster.hpp"
#include "support/ManualClock.hpp"
#include "support/ManualScheduler.hpp"
#include "support/S3rverServer.hpp"
#include "tests/CorvaneProvider/WriterTestSupport.hpp"

namespace corvane {
namespace {

TEST(ItemWriterDemoServerTest, ANameTheServerCannotStoreLeavesAFailedTransfer) {
    auto& peer = testing::S3rverServer::shared();
    static int run = 0;
    const std::string bucket = "long-names-" + std::to_string(++run);
    peer.createBucket(bucket);
    testing::TempDir temp;
    AccountConfig account;
    account.id = *platform::Uuid::parse(testing::kAccountId);
    account.endpoint = peer.endpoint();
    account.region = testing::S3rverServer::region();
    account.bucket = bucket;
    account.accessKeyID = testing::S3rverServer::accessKeyId();
    account.usePathStyle = true;
    auto store = std::make_shared<MetadataStore>(temp.path() / "db.sqlite");
    testing::ManualClock clock;
    testing::ManualScheduler scheduler{clock};
    const auto reporter = TransferReporter::make(
        store, std::make_shared<testing::CountingNotificationPoster>(), scheduler, clock);
    testing::RecordingSleeper sleeper;
    S3ItemWriter::Seams seams;
    seams.sleeper = &sleeper;
    const WriterParts parts{
        account,
        std::make_shared<S3HTTPClient>(account, testing::S3rverServer::secretAccessKey()),
        store,
        "",
        platform::Logger(std::string(CorvaneConstants::subsystem), "Provider"),
        reporter};
    S3ItemWriter writer(parts, seams);
    writer.recoverPendingOps({});

    const auto file = temp.path() / "contents";
    platform::writeFileAtomically(file, "x");
    for (const std::size_t length : {233u, 234u}) {
        SCOPED_TRACE(length);
        fp::ItemProperties p;
        p.itemIdentifier = fp::ItemIdentifier("t" + std::to_string(length));
        p.filename = std::string(length, 'n');
        if (length == 233u) {
            writer.createItem(std::make_shared<fp::PlainItem>(p), fp::ItemFields::none, file,
                              fp::CreateItemOptions::none, fp::Progress::make(), {});
            EXPECT_TRUE(peer.hasObject(bucket, p.filename));
            continue;
        }
        EXPECT_ANY_THROW(writer.createItem(std::make_shared<fp::PlainItem>(p), fp::ItemFields::none,
                                           file, fp::CreateItemOptions::none, fp::Progress::make(),
                                           {}));
        bool failedRow = false;
        for (const auto& row : store->recentTransfers(10, 1e9, 1e9, 1e9, clock.wallNow())) {
            failedRow = failedRow || (row.filename == p.filename &&
                                      row.state == TransferRecord::State::failed && row.error);
        }
        EXPECT_TRUE(failedRow);
    }
}

}  // namespace
}  // namespace corvane
