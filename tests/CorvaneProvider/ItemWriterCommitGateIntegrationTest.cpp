// A write handed a commit gate, through the extension against moto: a file that goes up in
// parts sends them while the gate is undecided and shows nothing until it opens; an abandoned
// gate leaves neither object nor row nor multipart upload behind.
#include <gtest/gtest.h>

#include <atomic>

#include "Platform/CommitGate.hpp"
#include "Platform/Errors.hpp"
#include "S3Client/S3HTTPClient.hpp"
#include "support/Eventually.hpp"
#include "tests/CorvaneProvider/WriterTestSupport.hpp"

namespace corvane {
namespace {

// A 5 MiB threshold and part size send the 11 MiB + 5 byte body as three parts (5 MiB, 5 MiB, 1
// MiB + 5), so part 3 exists when the test later tries to reach the upload.
class CommitGateTest : public testing::WriterFixture {
  protected:
    void SetUp() override {
        testing::WriterFixture::SetUp();
        seams.multipartThreshold = 5 * 1024 * 1024;
        seams.partSize = 5 * 1024 * 1024;
        // The "earlyStaged" checkpoint sets staged. The test waits on it before checking that
        // nothing is visible yet.
        seams.checkpoint = [this](const std::string& point, const std::string&) {
            if (point == "earlyStaged") {
                staged = true;
            }
        };
    }

    std::shared_ptr<S3HTTPClient> client() {
        return std::make_shared<S3HTTPClient>(account, testing::MotoServer::secretAccessKey());
    }

    // A write of `bytes` to `name` with `gate`: a save over it when it stands, else a creation.
    std::shared_ptr<testing::Pending<testing::WriteOutcome>> write(
        bool save, const std::string& name, const std::string& bytes,
        const std::shared_ptr<platform::CommitGate>& gate) {
        const auto contents = localFile("local-" + name, bytes);
        // The gate travels in the request, so the host's writer holds the commit until open() or
        // abandon().
        const fp::Request request{gate};
        if (save) {
            return host->modify(changedItem(name, [](fp::ItemProperties&) {}),
                                fp::ItemFields::contents, contents, request);
        }
        return host->create(templateItem(name), contents, request);
    }

    // Set from the writer's checkpoint and read by the polling loop, hence atomic.
    std::atomic<bool> staged{false};
};

// The original body for saves, put straight into moto before the writer starts.
const std::string kBefore(6 * 1024 * 1024, 'a');
const std::string kAfter(11 * 1024 * 1024 + 5, 'z');

TEST_F(CommitGateTest, TheCommitWaitsForTheGateAndAnAbandonedOneLeavesNothing) {
    struct Case {
        const char* name;
        bool save;
        bool open;
    };
    const Case cases[] = {
        {"a creation let go", false, true},
        {"a creation abandoned", false, false},
        {"a save let go", true, true},
        {"a save abandoned", true, false},
    };
    // Originals must exist before startWriter and listRoot so that saves find an item to modify.
    for (const Case& c : cases) {
        if (c.save) {
            moto->putObject(bucket, std::string(c.name) + ".bin", kBefore);
        }
    }
    startWriter();
    listRoot();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string key = std::string(c.name) + ".bin";
        staged = false;
        const auto gate = std::make_shared<platform::CommitGate>();
        const auto pending = write(c.save, key, kAfter, gate);
        ASSERT_TRUE(testing::eventually([&] { return staged.load(); }))
            << "every part goes before the gate opens";
        // Exactly one pending op with a recorded upload id. That id is kept so the abandoned case
        // can check that the upload is gone.
        const auto ops = openStore()->allPendingOps();
        ASSERT_EQ(ops.size(), 1u);
        ASSERT_TRUE(ops[0].uploadId);
        const std::string uploadId = *ops[0].uploadId;
        EXPECT_FALSE(pending->done());
        if (c.save) {
            EXPECT_EQ(moto->getObject(bucket, key), kBefore) << "nothing completed";
        } else {
            EXPECT_FALSE(moto->hasObject(bucket, key)) << "nothing completed";
            EXPECT_FALSE(row(key));
        }

        if (c.open) {
            gate->open();
        } else {
            gate->abandon();
        }
        const testing::WriteOutcome outcome = pending->wait();
        // Whether the gate opened or was abandoned, no pending op remains.
        EXPECT_TRUE(openStore()->allPendingOps().empty());
        if (c.open) {
            ASSERT_FALSE(outcome.error);
            EXPECT_EQ(moto->getObject(bucket, key), kAfter);
            ASSERT_TRUE(row(key));
            EXPECT_EQ(row(key)->size, static_cast<std::int64_t>(kAfter.size()));
            continue;
        }
        EXPECT_TRUE(outcome.error);
        // Uploading part 3 to the old upload id must now fail with an S3Error.
        EXPECT_THROW(client()->uploadPart(key, uploadId, 3, "x"), S3Error)
            << "the multipart upload was aborted";
        if (c.save) {
            EXPECT_EQ(moto->getObject(bucket, key), kBefore);
        } else {
            EXPECT_FALSE(moto->hasObject(bucket, key));
            EXPECT_FALSE(row(key));
        }
    }
}

}  // namespace
}  // namespace corvane
