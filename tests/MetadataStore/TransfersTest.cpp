/*
 * Tests the store's transfer rows and stats: writing, progress and finishing, the recent-transfers
 * list with its display windows, and pruning of old transfers and journal rows. Many rows are
 * inserted with raw SQL at chosen ages before a fixed now_ and then read back through
 * recentTransfers, so the display rules are checked apart from the store's write path. Direct
 * column reads compare what is stored with what is shown, such as stale active rows reported as
 * failed but still active on disk. The manual clock supplies the updatedAt stamps the store
 * writes.
 */
#include <gtest/gtest.h>

#include <limits>

#include "MetadataStore/DateText.hpp"
#include "StoreTestSupport.hpp"

namespace corvane {
namespace {

using State = TransferRecord::State;
using Direction = TransferRecord::Direction;
using testing::dateAt;

// Shifts a date back by whole milliseconds, so 120'000 gives a date two minutes earlier.
platform::Date minus(platform::Date date, std::int64_t millis) {
    return platform::Date(date.microsecondsSince1970() - millis * 1000);
}

class TransfersTest : public testing::StoreTest {
  protected:
    // Fixed reference time passed to recentTransfers, independent of the manual clock.
    const platform::Date now_ = dateAt(2024, 6, 1, 12, 0, 0);

    void insertRow(const std::string& id, const std::string& filename, const std::string& state,
                   platform::Date updatedAt) {
        // Values are spliced into the SQL text inside single quotes, so ids and names used here
        // must not contain one. startedAt and updatedAt both get the given date.
        raw().exec(
            "INSERT INTO transfers (id, filename, direction, bytesDone, bytesTotal, state, "
            "error, startedAt, updatedAt) VALUES ('" +
            id + "', '" + filename + "', 'download', 1, 2, '" + state + "', NULL, '" +
            formatDateText(updatedAt) + "', '" + formatDateText(updatedAt) + "')");
    }

    std::vector<std::string> shownIds(std::size_t limit = 10) {
        std::vector<std::string> ids;
        // The windows are in seconds. The tests show active rows older than 120 s reported as
        // failed, done rows shown up to 600 s old and failed rows up to 3600 s old.
        for (const auto& row : store().recentTransfers(limit, 120, 600, 3600, now_)) {
            ids.push_back(row.id);
        }
        return ids;
    }

    TransferRecord only(const std::string& id) {
        for (const auto& row : store().recentTransfers(10, 120, 600, 3600, now_)) {
            if (row.id == id) {
                return row;
            }
        }
        ADD_FAILURE() << id << " not shown";
        // After the failure is recorded, a default record lets the test go on.
        return {};
    }
};

TEST_F(TransfersTest, UpsertStoresACopyStampedNowAndReplacesEveryColumn) {
    TransferRecord record = TransferRecord::start("T1", "a.txt", Direction::upload, 100, clock_);
    EXPECT_EQ(record.state, State::active);
    EXPECT_EQ(record.bytesDone, 0);
    EXPECT_EQ(record.startedAt, clock_.wallNow());
    const TransferRecord original = record;
    clock_.advance(std::chrono::seconds(5));
    store().upsertTransfer(record);
    // Upserting leaves the caller's record unchanged; the updatedAt stamp goes only to the stored
    // row.
    EXPECT_EQ(record, original);

    record.filename = "b.txt";
    record.direction = Direction::download;
    record.bytesDone = 7;
    record.state = State::failed;
    record.error = std::nullopt;
    record.startedAt = dateAt(2020, 1, 1);
    // This stored error is one the record no longer has, so the expected NULL shows the upsert
    // overwrites the column rather than keeping the old value.
    raw().exec("UPDATE transfers SET error = 'old'");
    clock_.advance(std::chrono::seconds(5));
    store().upsertTransfer(record);
    EXPECT_EQ(raw().rows("SELECT * FROM transfers"),
              (std::vector<std::vector<std::string>>{{"T1", "b.txt", "download", "7", "100",
                                                      "failed", "<null>", "2020-01-01 00:00:00.000",
                                                      formatDateText(clock_.wallNow())}}));
}

TEST_F(TransfersTest, ProgressAndFinishing) {
    insertRow("A", "a", "active", dateAt(2024, 1, 1));
    insertRow("D", "d", "done", dateAt(2024, 1, 1));
    insertRow("F", "f", "failed", dateAt(2024, 1, 1));
    const auto before = raw().rows("SELECT * FROM transfers WHERE id != 'A' ORDER BY id");

    // Progress applies only to active rows. Done rows, failed rows and unknown ids are left as
    // they were, and no error is raised.
    store().updateTransferProgress("A", 50);
    store().updateTransferProgress("D", 50);
    store().updateTransferProgress("F", 50);
    store().updateTransferProgress("NONE", 50);
    EXPECT_EQ(raw().rows("SELECT * FROM transfers WHERE id != 'A' ORDER BY id"), before);
    EXPECT_EQ(raw().rows("SELECT bytesDone, state, updatedAt FROM transfers WHERE id = 'A'"),
              (std::vector<std::vector<std::string>>{
                  {"50", "active", formatDateText(clock_.wallNow())}}));

    // An empty error text still counts as an error: having a value, not its content, makes the row
    // failed.
    store().finishTransfer("A", 60, "");
    EXPECT_EQ(raw().rows("SELECT state, bytesDone, error FROM transfers WHERE id = 'A'"),
              (std::vector<std::vector<std::string>>{{"failed", "60", ""}}));
    store().finishTransfer("A", 70, std::nullopt);
    EXPECT_EQ(raw().rows("SELECT state, bytesDone, error FROM transfers WHERE id = 'A'"),
              (std::vector<std::vector<std::string>>{{"done", "70", "<null>"}}));
    clock_.advance(std::chrono::seconds(1));
    // A done row can still be finished again, here into failed, and it gets a fresh updatedAt.
    store().finishTransfer("D", 80, "Disk full");
    EXPECT_EQ(raw().rows("SELECT state, bytesDone, error, updatedAt FROM transfers WHERE id = 'D'"),
              (std::vector<std::vector<std::string>>{
                  {"failed", "80", "Disk full", formatDateText(clock_.wallNow())}}));
    EXPECT_NO_THROW(store().finishTransfer("NONE", 1, std::nullopt));
}

TEST_F(TransfersTest, ActiveRowExactlyAtTheStaleLimitIsStillActive) {
    // Stale means written longer ago than the limit; at the limit itself the row is active.
    insertRow("at", "a", "active", minus(now_, 120'000));
    insertRow("after", "b", "active", minus(now_, 120'001));
    EXPECT_EQ(only("at").state, State::active);
    EXPECT_EQ(only("at").error, std::nullopt);
    EXPECT_EQ(only("after").state, State::failed);
}

TEST_F(TransfersTest, DisplayWindowsAndStaleRows) {
    EXPECT_TRUE(shownIds().empty());
    insertRow("active119", "a", "active", minus(now_, 119'000));
    insertRow("active121", "b", "active", minus(now_, 121'000));
    insertRow("active3601", "c", "active", minus(now_, 3'601'000));
    insertRow("done600", "d", "done", minus(now_, 600'000));
    insertRow("done600001", "e", "done", minus(now_, 600'001));
    insertRow("failed3600", "f", "failed", minus(now_, 3'600'000));
    insertRow("failed3601", "g", "failed", minus(now_, 3'601'000));
    // This row is five seconds ahead of now_, so its age is negative.
    insertRow("future", "h", "done", platform::Date(now_.microsecondsSince1970() + 5'000'000));

    // Rows shown as active come first, then the rest, each group newest first. active3601,
    // done600001 and failed3601 fall outside their windows.
    EXPECT_EQ(shownIds(), (std::vector<std::string>{"active119", "future", "active121", "done600",
                                                    "failed3600"}));
    EXPECT_EQ(only("active119").state, State::active);
    const TransferRecord stale = only("active121");
    EXPECT_EQ(stale.state, State::failed);
    EXPECT_EQ(stale.error, "Interrupted");
    // Stale rows are only reported as failed; the stored state stays active.
    EXPECT_EQ(raw().value("SELECT state FROM transfers WHERE id = 'active121'"), "active");

    // Unbounded windows show every row as it is stored. Zero windows show only the row from the
    // future (its age is negative): every active row counts as interrupted and too old.
    const double forever = std::numeric_limits<double>::infinity();
    std::vector<std::string> all;
    for (const auto& row : store().recentTransfers(10, forever, forever, forever, now_)) {
        EXPECT_EQ(row.error, std::nullopt) << row.id;
        all.push_back(row.id);
    }
    EXPECT_EQ(all, (std::vector<std::string>{"active119", "active121", "active3601", "future",
                                             "done600", "done600001", "failed3600", "failed3601"}));
    std::vector<std::string> none;
    for (const auto& row : store().recentTransfers(10, 0, 0, 0, now_)) {
        none.push_back(row.id);
    }
    EXPECT_EQ(none, (std::vector<std::string>{"future"}));

    // Clearing keeps every active row, also those shown as interrupted.
    store().clearFinishedTransfers();
    EXPECT_EQ(raw().column("SELECT id FROM transfers ORDER BY id"),
              (std::vector<std::string>{"active119", "active121", "active3601"}));
}

// Rows are grouped by filename before the windows apply. z's newest row is too old, so the older
// failed z row is not shown either, even though it is inside the 3600 s window. y's older active
// row loses to the newer done row, and the two spellings count as one name, so the older nfd row
// is hidden.
TEST_F(TransfersTest, OnlyTheNewestRowOfANameCounts) {
    insertRow("xOlderDone", "x", "done", minus(now_, 700'000));
    insertRow("xNewerActive", "x", "active", minus(now_, 10'000));
    insertRow("newerDone", "y", "done", minus(now_, 1'000));
    insertRow("olderActiveY", "y", "active", minus(now_, 2'000));
    insertRow("tooOld", "z", "done", minus(now_, 601'000));
    insertRow("olderFailedZ", "z", "failed", minus(now_, 602'000));
    // Precomposed and decomposed spellings of one name.
    insertRow("nfc", "caf\xC3\xA9", "done", minus(now_, 1'500));
    insertRow("nfd", "cafe\xCC\x81", "active", minus(now_, 2'500));

    EXPECT_EQ(shownIds(), (std::vector<std::string>{"xNewerActive", "newerDone", "nfc"}));
}

TEST_F(TransfersTest, LimitAndTheNewestTwoHundred) {
    for (int i = 0; i < 12; ++i) {
        // Every fourth row is active, and the ages run from 1 s to 12 s, all inside the windows.
        insertRow("r" + std::to_string(i), "n" + std::to_string(i), i % 4 == 0 ? "active" : "done",
                  minus(now_, 1000 * (i + 1)));
    }
    // The active rows r0, r4 and r8 lead, then the done rows follow newest first, and the limit of
    // 10 drops r10 and r11.
    EXPECT_EQ(shownIds(), (std::vector<std::string>{"r0", "r4", "r8", "r1", "r2", "r3", "r5", "r6",
                                                    "r7", "r9"}));
    EXPECT_EQ(shownIds(0).size(), 0u);

    raw().exec("DELETE FROM transfers");
    for (int i = 0; i < 249; ++i) {
        insertRow("d" + std::to_string(i), "n" + std::to_string(i), "done",
                  minus(now_, 1000 * (i + 1)));
    }
    // At 250 s this row is older than all 249 done rows. It is stale but within the failed window,
    // yet it is left out because only the newest 200 rows are considered, whatever the limit.
    insertRow("oldActive", "active", "active", minus(now_, 250'000));
    const auto shown = shownIds(300);
    EXPECT_EQ(std::count(shown.begin(), shown.end(), "oldActive"), 0);
    EXPECT_EQ(shown.size(), 200u);
}

TEST_F(TransfersTest, UnknownStateOrDirectionFailsTheWholeCall) {
    insertRow("ok", "a", "done", minus(now_, 1000));
    insertRow("bad", "b", "paused", minus(now_, 2000));
    // One bad row fails the whole call, even though ok alone would decode.
    EXPECT_THROW(shownIds(), DecodingError);
    raw().exec("UPDATE transfers SET state = 'done', direction = 'sideways' WHERE id = 'bad'");
    EXPECT_THROW(shownIds(), DecodingError);
}

TEST_F(TransfersTest, PruningByAgeAndJournalLength) {
    // Pruning uses the database's own clock, so these rows are dated from the real one.
    const platform::Date realNow = platform::Date::now();
    const std::int64_t minute = 60'000;
    // Ages sit one minute either side of the limits the results show: 24 hours for done and failed
    // rows, 60 minutes for active ones.
    insertRow("done23h59", "a", "done", minus(realNow, (24 * 60 - 1) * minute));
    insertRow("done24h01", "b", "done", minus(realNow, (24 * 60 + 1) * minute));
    insertRow("failed24h01", "c", "failed", minus(realNow, (24 * 60 + 1) * minute));
    insertRow("active59", "d", "active", minus(realNow, 59 * minute));
    insertRow("active61", "e", "active", minus(realNow, 61 * minute));
    for (int i = 0; i < 10; ++i) {
        // The ten creations leave journal seqs 1 to 10, as the checks below show.
        store().createLocalItem("ROOT", "f", "f" + std::to_string(i), "e", 1, {}, false);
    }

    // With 3, seqs from 10 − 3 = 7 up are kept, which is four rows. With 0, only the highest seq,
    // 10, remains.
    store().pruneTransfersAndJournal(3);
    EXPECT_EQ(raw().column("SELECT id FROM transfers ORDER BY id"),
              (std::vector<std::string>{"active59", "done23h59"}));
    EXPECT_EQ(raw().column("SELECT seq FROM journal ORDER BY seq"),
              (std::vector<std::string>{"7", "8", "9", "10"}));
    store().pruneTransfersAndJournal(0);
    EXPECT_EQ(raw().column("SELECT seq FROM journal"), std::vector<std::string>{"10"});

    testing::TempDir dir;
    MetadataStore empty(dir.path() / "e.sqlite", clock_);
    // An empty journal and transfers table prune without error.
    EXPECT_NO_THROW(empty.pruneTransfersAndJournal(100000));
}

TEST_F(TransfersTest, Stats) {
    // A key never set reads as no value, unlike a key set to the empty text.
    EXPECT_FALSE(store().stat("lastError"));
    store().setStat("lastError", "");
    EXPECT_EQ(store().stat("lastError"), "");
    // An empty view without a buffer is the empty text too, not NULL.
    store().setStat("lastError", std::string_view());
    EXPECT_EQ(store().stat("lastError"), "");
    // The clock moves so the updatedAt check shows that the last write stamped its own time.
    clock_.advance(std::chrono::seconds(3));
    store().setStat("lastError", "Bucket not found");
    EXPECT_EQ(store().stat("lastError"), "Bucket not found");
    EXPECT_EQ(raw().rows("SELECT key, value, updatedAt FROM stats"),
              (std::vector<std::vector<std::string>>{
                  {"lastError", "Bucket not found", formatDateText(clock_.wallNow())}}));
}

}  // namespace
}  // namespace corvane
