#include "CorvaneProvider/TransferReporter.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "MetadataStore/StoreTestSupport.hpp"
#include "Platform/Logger.hpp"
#include "Platform/Uuid.hpp"
#include "SharedModels/CorvaneConstants.hpp"
#include "support/CountingNotificationPoster.hpp"
#include "support/ManualClock.hpp"
#include "support/ManualScheduler.hpp"
#include "support/TempDir.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using Direction = TransferRecord::Direction;

class TransferReporterTest : public ::testing::Test {
  protected:
    testing::TempDir dir;
    const std::filesystem::path path = dir.path() / "metadata.sqlite";
    testing::ManualClock clock;
    testing::ManualScheduler scheduler{clock};
    std::shared_ptr<MetadataStore> store = std::make_shared<MetadataStore>(path, clock);
    std::shared_ptr<testing::CountingNotificationPoster> posts =
        std::make_shared<testing::CountingNotificationPoster>();
    testing::RawDb raw{path};

    std::shared_ptr<TransferReporter> makeReporter() {
        return TransferReporter::make(store, posts, scheduler, clock);
    }
    int changed() const { return posts->count(CorvaneConstants::transfersChangedNotification); }
    // id, filename, direction, bytesDone, bytesTotal, state, error
    std::vector<std::string> row(const std::string& id) {
        const auto rows = raw.rows(
            "SELECT id, filename, direction, bytesDone, bytesTotal, state, error FROM transfers "
            "WHERE id = '" +
            id + "'");
        return rows.empty() ? std::vector<std::string>{} : rows.front();
    }
    std::string bytesDone(const std::string& id) {
        return raw.value("SELECT bytesDone FROM transfers WHERE id = '" + id + "'");
    }
};

TEST_F(TransferReporterTest, BeginWritesAnActiveRowPostsAndSamplesASecondLater) {
    auto reporter = makeReporter();
    auto progress = std::make_shared<platform::TransferProgress>();
    const std::string id = reporter->begin("photo.jpg", Direction::download, 0, progress);

    const auto parsed = platform::Uuid::parse(id);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->string(), id);  // upper case
    EXPECT_EQ(row(id), (std::vector<std::string>{id, "photo.jpg", "download", "0", "0", "active",
                                                 "<null>"}));
    EXPECT_EQ(changed(), 1);
    EXPECT_TRUE(reporter->isSampling());
    ASSERT_EQ(scheduler.requests().size(), 1u);
    EXPECT_EQ(scheduler.requests()[0].deadline, scheduler.now() + 1s);
    EXPECT_EQ(scheduler.requests()[0].leeway, 0s);

    progress->setCompletedUnitCount(700);
    scheduler.advance(999ms);
    EXPECT_EQ(bytesDone(id), "0");
    scheduler.advance(1ms);
    EXPECT_EQ(bytesDone(id), "700");
    EXPECT_EQ(changed(), 2);
}

TEST_F(TransferReporterTest, ATickWithoutMovementWritesAndPostsNothing) {
    auto reporter = makeReporter();
    auto a = std::make_shared<platform::TransferProgress>();
    auto b = std::make_shared<platform::TransferProgress>();
    const std::string idA = reporter->begin("a", Direction::upload, 10, a);
    const std::string idB = reporter->begin("b", Direction::upload, 10, b);
    const int afterBegin = changed();

    a->setCompletedUnitCount(3);
    b->setCompletedUnitCount(4);
    scheduler.advance(1s);
    EXPECT_EQ(changed(), afterBegin + 1);  // one post for both rows
    EXPECT_EQ(bytesDone(idA), "3");
    EXPECT_EQ(bytesDone(idB), "4");

    // Nothing moved: the row keeps its stamp and nobody is woken.
    const std::string stamp = raw.value("SELECT updatedAt FROM transfers WHERE id = '" + idA + "'");
    scheduler.advance(1s);
    EXPECT_EQ(changed(), afterBegin + 1);
    EXPECT_EQ(raw.value("SELECT updatedAt FROM transfers WHERE id = '" + idA + "'"), stamp);

    b->setCompletedUnitCount(9);
    scheduler.advance(1s);
    EXPECT_EQ(changed(), afterBegin + 2);
    EXPECT_EQ(bytesDone(idA), "3");
    EXPECT_EQ(bytesDone(idB), "9");
}

// A server holding its answer moves no byte for minutes; the row of a transfer that is still
// alive must never read as one a dead process left.
TEST_F(TransferReporterTest, ATransferWaitingForItsAnswerIsNeverTakenForInterrupted) {
    auto reporter = makeReporter();
    auto progress = std::make_shared<platform::TransferProgress>();
    const std::string id = reporter->begin("report.pdf", Direction::upload, 10, progress);
    progress->setCompletedUnitCount(10);  // every byte sent, no answer yet
    scheduler.advance(1s);
    const int afterSent = changed();

    scheduler.advance(5min);
    const auto shown = store->recentTransfers(10, 120, 3600, 3600, clock.wallNow());
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].id, id);
    EXPECT_EQ(shown[0].state, TransferRecord::State::active);
    EXPECT_EQ(changed(), afterSent);  // only the stamp moved: nobody is woken for it

    reporter->finish(id, nullptr);
}

TEST_F(TransferReporterTest, TransfersShareOneTimerThatRunsOnlyWhileOneIsActive) {
    auto reporter = makeReporter();
    const std::string first = reporter->begin("a", Direction::download, 1, nullptr);
    scheduler.advance(500ms);
    const std::string second = reporter->begin("b", Direction::download, 1, nullptr);
    EXPECT_EQ(scheduler.requests().size(), 1u);  // no second timer

    reporter->finish(first, nullptr);
    EXPECT_TRUE(reporter->isSampling());
    reporter->finish(second, nullptr);
    EXPECT_FALSE(reporter->isSampling());
    EXPECT_EQ(scheduler.pendingCount(), 0u);

    // A begin after the idle spell makes a fresh timer whose first sample is a second away.
    scheduler.advance(10s);
    const auto requestsBefore = scheduler.requests().size();
    reporter->begin("c", Direction::download, 1, nullptr);
    ASSERT_EQ(scheduler.requests().size(), requestsBefore + 1);
    EXPECT_EQ(scheduler.requests().back().deadline, scheduler.now() + 1s);
    EXPECT_TRUE(reporter->isSampling());
}

TEST_F(TransferReporterTest, FinishStoresTheOutcomeWithTheLastByteCount) {
    struct Case {
        const char* name;
        std::exception_ptr error;
        std::vector<std::string> expectedTail;  // bytesDone, bytesTotal, state, error
    };
    const Case cases[] = {
        {"success", nullptr, {"40", "100", "done", "<null>"}},
        {"failure",
         std::make_exception_ptr(std::runtime_error("S3 error 503: Slow Down")),
         {"40", "100", "failed", "S3 error 503: Slow Down"}},
    };
    auto reporter = makeReporter();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto progress = std::make_shared<platform::TransferProgress>();
        const std::string id = reporter->begin("f", Direction::upload, 100, progress);
        progress->setCompletedUnitCount(40);  // never sampled: finish reads it itself
        const int before = changed();
        reporter->finish(id, c.error);
        EXPECT_EQ(changed(), before + 1);
        const auto stored = row(id);
        ASSERT_EQ(stored.size(), 7u);
        EXPECT_EQ(std::vector<std::string>(stored.begin() + 3, stored.end()), c.expectedTail);
    }
}

TEST_F(TransferReporterTest, FinishingAnUnknownIdStoresZeroBytesAndStillPosts) {
    auto reporter = makeReporter();
    // A row that exists but is no longer tracked, as after a second finish.
    auto progress = std::make_shared<platform::TransferProgress>();
    const std::string id = reporter->begin("f", Direction::download, 100, progress);
    progress->setCompletedUnitCount(60);
    reporter->finish(id, nullptr);
    EXPECT_EQ(bytesDone(id), "60");

    const int before = changed();
    reporter->finish(id, std::make_exception_ptr(std::runtime_error("late")));
    EXPECT_EQ(changed(), before + 1);
    EXPECT_EQ(row(id)[3], "0");
    EXPECT_EQ(row(id)[5], "failed");
}

TEST_F(TransferReporterTest, ARowThatCouldNotBeWrittenIsStillSampledAndFinished) {
    raw.exec(
        "CREATE TRIGGER refuse BEFORE INSERT ON transfers BEGIN SELECT RAISE(ABORT, 'refused'); "
        "END");
    auto reporter = makeReporter();
    auto progress = std::make_shared<platform::TransferProgress>();
    const std::string id = reporter->begin("f", Direction::upload, 10, progress);
    EXPECT_EQ(changed(), 1);
    progress->setCompletedUnitCount(5);
    scheduler.advance(1s);
    EXPECT_EQ(changed(), 2);  // the sample moved and posted, though it wrote no row
    reporter->finish(id, nullptr);
    EXPECT_EQ(changed(), 3);
    EXPECT_EQ(raw.value("SELECT COUNT(*) FROM transfers"), "0");
    EXPECT_FALSE(reporter->isSampling());
}

TEST_F(TransferReporterTest, AFailedFinishIsLoggedAndStillPosts) {
    auto reporter = makeReporter();
    const std::string id = reporter->begin("f", Direction::upload, 10, nullptr);
    raw.exec("DROP TABLE transfers");
    platform::ScopedLogCapture capture;
    reporter->finish(id, nullptr);
    EXPECT_EQ(changed(), 2);
    const auto records = capture.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, platform::LogLevel::error);
    EXPECT_EQ(records[0].category, "Transfers");
    EXPECT_TRUE(records[0].message.starts_with("failed to finalize transfer " + id + ": "))
        << records[0].message;
}

TEST_F(TransferReporterTest, ConstructionPrunesOldFinishedRows) {
    // Rows stamped by the manual clock lie years back by SQLite's own clock.
    store->upsertTransfer(TransferRecord::start("OLD", "old", Direction::download, 1, clock));
    store->finishTransfer("OLD", 1, std::nullopt);
    auto reporter = makeReporter();
    EXPECT_EQ(raw.value("SELECT COUNT(*) FROM transfers WHERE id = 'OLD'"), "0");
}

// A process that ended mid-transfer left its rows active; they showed as interrupted for an hour,
// also for a file deleted before the next start. What still waits is sent again under a row of
// its own; the finished rows stay.
TEST_F(TransferReporterTest, ConstructionDropsTheRowsAnEarlierProcessLeftActive) {
    clock.setWall(platform::Date::now());  // recent by SQLite's clock: not pruned for age
    store->upsertTransfer(TransferRecord::start("LEFT", "gone.txt", Direction::upload, 9, clock));
    store->upsertTransfer(TransferRecord::start("DONE", "kept.txt", Direction::upload, 9, clock));
    store->finishTransfer("DONE", 9, std::nullopt);
    auto reporter = makeReporter();
    EXPECT_EQ(raw.value("SELECT COUNT(*) FROM transfers WHERE id = 'LEFT'"), "0");
    EXPECT_EQ(raw.value("SELECT state FROM transfers WHERE id = 'DONE'"), "done");
    // The new process's own transfers are untouched by it.
    const auto id = reporter->begin("new.txt", Direction::upload, 1, nullptr);
    EXPECT_EQ(row(id).at(5), "active");
}

TEST_F(TransferReporterTest, TheTimerDoesNotKeepTheReporterAlive) {
    auto reporter = makeReporter();
    std::weak_ptr<TransferReporter> weak = reporter;
    reporter->begin("f", Direction::download, 1, nullptr);
    reporter.reset();
    EXPECT_TRUE(weak.expired());
    EXPECT_EQ(scheduler.pendingCount(), 0u);  // its timer went with it
    scheduler.advance(5s);
}

}  // namespace
}  // namespace corvane
