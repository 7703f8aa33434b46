// Two connections on one file stand in for the extension and the application.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "StoreTestSupport.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;

// Holds a write transaction on its own raw connection, on its own thread, until released (or a
// cap of 30 s passes, so a broken test cannot hang).
class HeldWrite {
  public:
    explicit HeldWrite(const std::filesystem::path& path) : db_(path) {
        thread_ = std::thread([this] {
            db_.exec("BEGIN IMMEDIATE");
            db_.exec(
                "INSERT INTO stats (key, value, updatedAt) VALUES ('other', 'process', "
                "'2024-01-01 00:00:00.000')");
            std::unique_lock lock(mutex_);
            holding_ = true;
            changed_.notify_all();
            changed_.wait_for(lock, 30s, [this] { return released_; });
            if (delayCommit_.count() > 0) {
                lock.unlock();
                std::this_thread::sleep_for(delayCommit_);
            }
            db_.exec("COMMIT");
        });
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, 30s, [this] { return holding_; });
    }
    ~HeldWrite() {
        release();
        thread_.join();
    }

    // Commits after `delay`: the caller goes on to contend for the lock meanwhile.
    void release(std::chrono::milliseconds delay = 0ms) {
        std::lock_guard lock(mutex_);
        delayCommit_ = delay;
        released_ = true;
        changed_.notify_all();
    }

  private:
    testing::RawDb db_;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool holding_ = false;                      // guarded by mutex_
    bool released_ = false;                     // guarded by mutex_
    std::chrono::milliseconds delayCommit_{0};  // guarded by mutex_
};

class ConcurrencyTest : public testing::StoreTest {};

TEST_F(ConcurrencyTest, WriterThatReadsFirstWaitsForTheOtherProcessInsteadOfFailing) {
    const ItemRecord item = store().createLocalItem("ROOT", "f", "f", "e", 1, {}, false);
    {
        HeldWrite other(path_);
        // The other process commits shortly after this call has begun. A transaction begun
        // DEFERRED would read the item, then find its snapshot stale and fail at once.
        other.release(200ms);
        const ItemRecord uploaded = store().applyUpload(item.id, "e2", 2, std::nullopt);
        EXPECT_EQ(uploaded.etag, "e2");
    }
    EXPECT_EQ(store().stat("other"), "process");
    const ItemRecord moved = store().applyMove(item.id, "ROOT", "g", "g", std::nullopt);
    EXPECT_EQ(moved.seq, 3);
}

TEST_F(ConcurrencyTest, ReconcileWaitsForTheOtherProcessToo) {
    HeldWrite other(path_);
    other.release(200ms);
    const ChangeSet result = store().reconcileDirectory(
        "ROOT", {testing::fileEntry("a", "1"), testing::folderEntry("d/")}, true);
    EXPECT_EQ(result.updated.size(), 2u);
}

TEST_F(ConcurrencyTest, WriteThatCannotGetTheLockFailsWithLockedInItsText) {
    HeldWrite other(path_);
    // Reads go on while the other process writes.
    EXPECT_EQ(store().currentAnchor(), 0);
    try {
        store().setStat("cacheBytes", "1");
        ADD_FAILURE() << "wrote while another connection held the write lock";
    } catch (const DatabaseError& error) {
        EXPECT_EQ(error.code() & 0xff, SQLITE_BUSY);
        EXPECT_NE(std::string(error.what()).find("locked"), std::string::npos) << error.what();
    }
    other.release();
}

TEST_F(ConcurrencyTest, TwoStoresOnOneFileSeeEachOthersWrites) {
    MetadataStore application(path_, clock_);
    std::exception_ptr failure;
    std::thread extension([&] {
        try {
            for (int i = 0; i < 50; ++i) {
                store().createLocalItem("ROOT", "e", "ext/" + std::to_string(i), "e", 1, {}, false);
            }
        } catch (...) {
            failure = std::current_exception();
        }
    });
    for (int i = 0; i < 50; ++i) {
        application.setStat("cacheBytes", std::to_string(i));
        application.pruneTransfersAndJournal(MetadataStore::kKeptJournalRows);
    }
    extension.join();
    ASSERT_FALSE(failure);
    EXPECT_EQ(application.children("ROOT").size(), 50u);
    EXPECT_EQ(store().stat("cacheBytes"), "49");
    EXPECT_EQ(raw().value("SELECT COUNT(*) || ',' || MIN(seq) || ',' || MAX(seq) FROM journal"),
              "50,1,50");
}

}  // namespace
}  // namespace corvane
