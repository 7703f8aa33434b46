/*
 * Tests the store's queue of pending operations: adding each kind, reading them back, updating the
 * upload id and source etag, removing, and the error paths. Each test goes through the fixture's
 * store() and checks the table itself through raw() where the stored form matters. Ids are given
 * by the store on insert, and ids() lists them in the order allPendingOps returns.
 */
#include <gtest/gtest.h>

#include "StoreTestSupport.hpp"

namespace corvane {
namespace {

using OpType = PendingOp::OpType;

class PendingOpsTest : public testing::StoreTest {
  protected:
    // Every op built here shares the same item, source and destination keys, has no size or etag,
    // and is stamped with the fixture's clock.
    PendingOp op(OpType type) {
        return PendingOp::make(type, "ITEM", "src/", "dst/", std::nullopt, std::nullopt, clock_);
    }
    std::vector<std::int64_t> ids() {
        std::vector<std::int64_t> result;
        for (const auto& stored : store().allPendingOps()) {
            result.push_back(*stored.id);
        }
        return result;
    }
};

TEST_F(PendingOpsTest, RoundTripOfEveryKind) {
    EXPECT_TRUE(store().allPendingOps().empty());
    std::vector<PendingOp> added;
    for (OpType type : {OpType::upload, OpType::moveFile, OpType::moveFolder, OpType::remove}) {
        PendingOp argument = op(type);
        argument.size = 42;
        if (type != OpType::upload) {
            argument.srcEtag = "etag-" + std::string(PendingOp::rawValue(type));
        }
        const PendingOp stored = store().addPendingOp(argument);
        PendingOp expected = argument;
        // On an empty table the ids come out as 1, 2, 3, 4 in insertion order, so the stored op
        // must equal the argument with only its id filled in.
        expected.id = static_cast<std::int64_t>(added.size() + 1);
        EXPECT_EQ(stored, expected);
        added.push_back(stored);
        // Gives each op its own createdAt.
        clock_.advance(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(store().allPendingOps(), added);
    // The remove kind is stored under the text "delete", not its enum name.
    EXPECT_EQ(raw().column("SELECT type FROM pendingOps ORDER BY id"),
              (std::vector<std::string>{"upload", "moveFile", "moveFolder", "delete"}));
}

TEST_F(PendingOpsTest, CreatedAtReadsBackAtMillisecondPrecision) {
    // The 456 below the millisecond is lost on the way through the database, so the value reads
    // back ending in 123'000.
    clock_.setWall(platform::Date(1'700'000'000'123'456));
    store().addPendingOp(op(OpType::upload));
    EXPECT_EQ(store().allPendingOps().at(0).createdAt, platform::Date(1'700'000'000'123'000));
}

TEST_F(PendingOpsTest, UploadIdIsAddedLater) {
    PendingOp upload = PendingOp::make(OpType::upload, std::nullopt, std::nullopt, "k",
                                       std::nullopt, std::nullopt, clock_);
    const std::int64_t id = *store().addPendingOp(upload).id;
    const PendingOp stored = store().allPendingOps().at(0);
    EXPECT_FALSE(stored.uploadId);
    EXPECT_FALSE(stored.size);
    EXPECT_FALSE(stored.itemId);
    store().setPendingOpUploadId(id, "UPLOAD-1");
    EXPECT_EQ(store().allPendingOps().at(0).uploadId, "UPLOAD-1");
    // An id with no row is ignored rather than reported.
    EXPECT_NO_THROW(store().setPendingOpUploadId(999, "x"));
}

TEST_F(PendingOpsTest, TheSourceVersionCanBeReplaced) {
    PendingOp move = op(OpType::moveFile);
    move.srcEtag = "old";
    const std::int64_t id = *store().addPendingOp(move).id;
    store().setPendingOpSourceEtag(id, "new");
    EXPECT_EQ(store().allPendingOps().at(0).srcEtag, "new");
}

TEST_F(PendingOpsTest, IdsGrowAndAreNeverReused) {
    for (int i = 0; i < 3; ++i) {
        store().addPendingOp(op(OpType::remove));
    }
    store().removePendingOp(2);
    EXPECT_EQ(ids(), (std::vector<std::int64_t>{1, 3}));
    // Removing an id twice is not an error, and the next id is 4 although 3 was freed.
    store().removePendingOp(3);
    store().removePendingOp(3);
    EXPECT_EQ(*store().addPendingOp(op(OpType::remove)).id, 4);
}

TEST_F(PendingOpsTest, ExistingIdIsRefused) {
    const PendingOp stored = store().addPendingOp(op(OpType::upload));
    // The returned op already carries id 1, so adding it again clashes and leaves only the first
    // row.
    EXPECT_THROW(store().addPendingOp(stored), DatabaseError);
    EXPECT_EQ(ids(), std::vector<std::int64_t>{1});
}

TEST_F(PendingOpsTest, UnknownKindFailsTheWholeRead) {
    store().addPendingOp(op(OpType::upload));
    store().addPendingOp(op(OpType::moveFile));
    // Written directly, since the store's own API cannot produce an unknown kind.
    raw().exec("UPDATE pendingOps SET type = 'rename' WHERE id = 2");
    EXPECT_THROW(store().allPendingOps(), DecodingError);
    // Nothing was removed: the rows wait for a build that can read them.
    EXPECT_EQ(raw().value("SELECT COUNT(*) FROM pendingOps"), "2");
}

}  // namespace
}  // namespace corvane
