// A file above the multipart threshold through the writer against s3rver, which completes
// multipart uploads as S3 does: the upload ID is in the pending operation while the parts go
// up, and the operation is gone once the row is written.
#include <gtest/gtest.h>

#include "SharedModels/CorvaneConstants.hpp"
#include "support/S3rverServer.hpp"
#include "tests/CorvaneProvider/WriterTestSupport.hpp"

namespace corvane {
namespace {

TEST(ItemWriterMultipartTest, TheUploadIdIsRecordedWhileThePartsGoUp) {
    auto& peer = testing::S3rverServer::shared();
    // s3rver keeps its buckets for the life of the test program, which --gtest_repeat reruns.
    static int run = 0;
    const std::string bucket = "multipart-writes-" + std::to_string(++run);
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
    testing::RecordingSleeper sleeper;
    S3ItemWriter::Seams seams;
    seams.sleeper = &sleeper;
    seams.multipartThreshold = 5 * 1024 * 1024;
    seams.partSize = 5 * 1024 * 1024;
    std::vector<PendingOp> seen;
    seams.checkpoint = [&](const std::string& point, const std::string&) {
        if (point == "uploadIdRecorded") {
            seen = store->allPendingOps();
        }
    };
    const WriterParts parts{
        account,
        std::make_shared<S3HTTPClient>(account, testing::S3rverServer::secretAccessKey()),
        store,
        "",
        platform::Logger(std::string(CorvaneConstants::subsystem), "Provider"),
        nullptr};
    S3ItemWriter writer(parts, seams);
    writer.recoverPendingOps({});

    const std::string bytes(11 * 1024 * 1024 + 17, 'm');
    const auto file = temp.path() / "big.bin";
    platform::writeFileAtomically(file, bytes);
    fp::ItemProperties p;
    p.itemIdentifier = fp::ItemIdentifier("t");
    p.filename = "big.bin";
    const auto created =
        writer.createItem(std::make_shared<fp::PlainItem>(p), fp::ItemFields::none, file,
                          fp::CreateItemOptions::none, fp::Progress::make(), {});
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].type, PendingOp::OpType::upload);
    EXPECT_EQ(seen[0].dstKey, "big.bin");
    EXPECT_TRUE(seen[0].uploadId.has_value());
    EXPECT_TRUE(store->allPendingOps().empty());
    EXPECT_EQ(peer.getObject(bucket, "big.bin").size(), bytes.size());
    EXPECT_EQ(store->itemByKey("big.bin")->size, static_cast<std::int64_t>(bytes.size()));
    EXPECT_EQ(created->filename(), "big.bin");
}

}  // namespace
}  // namespace corvane
