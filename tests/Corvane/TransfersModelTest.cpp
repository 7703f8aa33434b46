/*
 * Drives TransfersModel over real per-account MetadataStore databases in a temporary container. A
 * manual clock, main queue and notification source let each test step time and change notices by
 * hand. Rows are written with a backdated wall clock to give them an age, and each test then reads
 * the indicator, status text, per-account activity, log lines or the count of announcements. A
 * table covers the status line and its byte arithmetic. Other tests cover secret checks, strict
 * stat parsing, cache caps, a damaged accounts file, and refresh timing: throttled notices, a
 * five-second timer, a three-second arrow hold and a refresh two seconds after a sweep.
 */
#include "Corvane/Core/TransfersModel.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>

#include "SharedModels/AccountStore.hpp"
#include "SharedModels/CorvaneConstants.hpp"
#include "SharedModels/KeychainStore.hpp"
#include "support/AccountFixtures.hpp"
#include "support/InMemorySecretBackend.hpp"
#include "support/ManualClock.hpp"
#include "support/ManualMainQueue.hpp"
#include "support/ManualNotificationSource.hpp"
#include "support/TempDir.hpp"

namespace corvane::app {
namespace {

using namespace std::chrono_literals;
using Direction = TransferRecord::Direction;
using State = TransferRecord::State;
using Indicator = TransfersModel::Indicator;
using testing::account;

const std::string kNotification(CorvaneConstants::transfersChangedNotification);

// One transfer row to write; a negative ageSeconds dates the row in the future.
struct Row {
    std::string filename;
    Direction direction;
    State state;
    std::int64_t bytesDone;
    std::int64_t bytesTotal;
    double ageSeconds;  // how long before "now" the row was last written
};

class TransfersModelTest : public ::testing::Test {
  protected:
    // Opens the account's database in the container and keeps the store in stores, so it stays
    // open for the whole test.
    std::shared_ptr<MetadataStore> storeFor(const AccountConfig& config) {
        auto store = std::make_shared<MetadataStore>(
            MetadataStore::databasePath(container.path(), config.id), clock);
        stores.push_back(store);
        return store;
    }

    // Sets the wall clock back by the row's age while the record is started and upserted, then
    // restores it, so the row is written as of that earlier time; a failed row also gets an error
    // text.
    void addRow(MetadataStore& store, const Row& row) {
        const auto now = clock.wallNow();
        clock.setWall(platform::Date(now.microsecondsSince1970() -
                                     static_cast<std::int64_t>(row.ageSeconds * 1e6)));
        auto record = TransferRecord::start(row.filename + "-id", row.filename, row.direction,
                                            row.bytesTotal, clock);
        record.bytesDone = row.bytesDone;
        record.state = row.state;
        if (row.state == State::failed) {
            record.error = "boom";
        }
        store.upsertTransfer(record);
        clock.setWall(now);
    }

    // The fourth dependency counts forced sweeps and the changed signal counts announcements; the
    // timing tests assert on these two counters.
    std::shared_ptr<TransfersModel> makeModel() {
        auto model = TransfersModel::create(
            {container.path(), clock, queue, notifications, [this] { ++forcedSweeps; }});
        model->changed.connect([this] { ++announcements; });
        return model;
    }

    testing::TempDir container;
    testing::ManualClock clock;
    testing::ManualMainQueue queue{clock};
    testing::ManualNotificationSource notifications;
    std::vector<std::shared_ptr<MetadataStore>> stores;
    int announcements = 0;
    int forcedSweeps = 0;
};

// Each case uses a fresh container and builds the model after the rows exist, so the indicator and
// status come from the model's first read.
TEST_F(TransfersModelTest, IndicatorAndStatusTextFollowTheRowsAndTheLastError) {
    constexpr std::int64_t kHuge = std::numeric_limits<std::int64_t>::max();
    struct Case {
        const char* name;
        std::vector<Row> rows;
        std::optional<std::string> lastError;
        Indicator indicator;
        std::string status;
    };
    // Worked numbers: 4 of 10 gives 40%; 1 of 4 in each direction is 2 of 8, 25%; 5 of 10 plus 15
    // of 10 counts the second as 10, so 15 of 20 is 75%; kHuge of kHuge plus 0 of kHuge is half,
    // 50%, without wrapping; negative sizes give 0%. A done row holds its arrow at one second old
    // but not at five. An active row 200 seconds old counts as failed, and an empty lastError
    // counts as none.
    const std::vector<Case> cases = {
        {"nothing", {}, std::nullopt, Indicator::idle, "Up to Date"},
        {"one upload",
         {{"a", Direction::upload, State::active, 4, 10, 0}},
         std::nullopt,
         Indicator::up,
         "Uploading\u2026 40%"},
        {"download of unknown size",
         {{"a", Direction::download, State::active, 4, 0, 0}},
         std::nullopt,
         Indicator::down,
         "Downloading\u2026"},
        {"both directions",
         {{"a", Direction::upload, State::active, 1, 4, 0},
          {"b", Direction::download, State::active, 1, 4, 0}},
         std::nullopt,
         Indicator::both,
         "Syncing\u2026 25%"},
        {"an active upload wins over a failure",
         {{"a", Direction::upload, State::active, 0, 10, 0},
          {"b", Direction::download, State::failed, 0, 10, 5}},
         "offline",
         Indicator::up,
         "Uploading\u2026 0%"},
        {"failed row",
         {{"b", Direction::download, State::failed, 0, 10, 5}},
         std::nullopt,
         Indicator::attention,
         "Attention Needed"},
        {"stored last error", {}, "Could not connect", Indicator::attention, "Attention Needed"},
        {"cleared last error", {}, "", Indicator::idle, "Up to Date"},
        {"download done a second ago",
         {{"a", Direction::download, State::done, 10, 10, 1}},
         std::nullopt,
         Indicator::down,
         "Downloading\u2026"},
        {"download done long ago",
         {{"a", Direction::download, State::done, 10, 10, 5}},
         std::nullopt,
         Indicator::idle,
         "Up to Date"},
        {"done in the future",
         {{"a", Direction::upload, State::done, 10, 10, -30}},
         std::nullopt,
         Indicator::up,
         "Uploading\u2026"},
        {"more done than total counts as complete",
         {{"a", Direction::upload, State::active, 5, 10, 0},
          {"b", Direction::upload, State::active, 15, 10, 0}},
         std::nullopt,
         Indicator::up,
         "Uploading\u2026 75%"},
        // Sizes come from a database another process writes; their sum must not wrap.
        {"two sizes whose sum exceeds 64 bits",
         {{"a", Direction::upload, State::active, kHuge, kHuge, 0},
          {"b", Direction::upload, State::active, 0, kHuge, 0}},
         std::nullopt,
         Indicator::up,
         "Uploading\u2026 50%"},
        {"negative sizes count as unknown",
         {{"a", Direction::upload, State::active, -5, -10, 0},
          {"b", Direction::upload, State::active, -5, 10, 0}},
         std::nullopt,
         Indicator::up,
         "Uploading\u2026 0%"},
        // Sent is not uploaded: a server that keeps silent must not read as a full percentage.
        {"every byte of two uploads sent, no answer yet",
         {{"a", Direction::upload, State::active, 10, 10, 0},
          {"b", Direction::upload, State::active, 12, 10, 0}},
         std::nullopt,
         Indicator::up,
         "Waiting for the server (2 files)"},
        {"an empty file sent",
         {{"a", Direction::upload, State::active, 0, 0, 0}},
         std::nullopt,
         Indicator::up,
         "Waiting for the server (1 file)"},
        {"a sent upload beside a running download",
         {{"a", Direction::upload, State::active, 10, 10, 0},
          {"b", Direction::download, State::active, 0, 10, 0}},
         std::nullopt,
         Indicator::both,
         "Syncing\u2026 50%"},
        {"stale active row shows as failed",
         {{"a", Direction::upload, State::active, 1, 10, 200}},
         std::nullopt,
         Indicator::attention,
         "Attention Needed"},
    };
    // A fresh temporary folder per case keeps the rows of earlier cases out.
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        testing::TempDir fresh;
        const auto config = account("Work");
        AccountStore::save(fresh.path(), {config});
        MetadataStore store(MetadataStore::databasePath(fresh.path(), config.id), clock);
        for (const auto& row : testCase.rows) {
            addRow(store, row);
        }
        // lastError is stored as a stat; the empty string stands for a cleared error.
        if (testCase.lastError) {
            store.setStat("lastError", *testCase.lastError);
        }
        // No sweep callback is given here.
        auto model = TransfersModel::create({fresh.path(), clock, queue, notifications, {}});
        EXPECT_EQ(model->indicator(), testCase.indicator);
        EXPECT_EQ(model->statusText(), testCase.status);
    }
}

// The extension cannot start without the account's secret, and the folder then answers
// "Permission denied"; the model tells, reading the keychain no more than needed.
TEST_F(TransfersModelTest, AnAccountWhoseSecretCannotBeReadNeedsAttention) {
    // The in-memory keychain records its operations, and readings counts the copyMatching ones,
    // that is, how often a secret is looked up.
    testing::InMemorySecretBackend secrets;
    const auto work = account("Work");
    const auto home = account("Home");
    AccountStore::save(container.path(), {work, home});
    // Both accounts have databases but only Home has a secret, so Work, listed first, has the
    // problem.
    storeFor(work);
    storeFor(home);
    KeychainStore::setSecret(secrets, container.path(), "S", home.id);
    const auto readings = [&] {
        const auto ops = secrets.ops();
        return std::count(ops.begin(), ops.end(), testing::InMemorySecretBackend::Op::copyMatching);
    };
    auto model =
        TransfersModel::create({container.path(), clock, queue, notifications, {}, {}, &secrets});
    ASSERT_EQ(model->activity().size(), 2u);
    EXPECT_TRUE(model->activity()[0].secretProblem.has_value());
    EXPECT_EQ(model->activity()[1].secretProblem, std::nullopt);
    EXPECT_EQ(model->indicator(), Indicator::attention);
    EXPECT_EQ(model->statusText(), "Attention Needed");

    // Only the missing one is read again at each refresh, so that a secret typed again shows.
    auto before = readings();
    // A refresh reads the missing secret again; a secret already found is not read, as the
    // unchanged count after the third refresh shows.
    model->refresh();
    EXPECT_GT(readings(), before);
    EXPECT_TRUE(model->activity()[0].secretProblem.has_value());
    KeychainStore::setSecret(secrets, container.path(), "S", work.id);
    model->refresh();
    EXPECT_EQ(model->activity()[0].secretProblem, std::nullopt);
    EXPECT_EQ(model->indicator(), Indicator::idle);
    before = readings();
    model->refresh();
    EXPECT_EQ(readings(), before);

    // Asked to (the panel shown), every secret is read again.
    KeychainStore::deleteSecret(secrets, container.path(), home.id);
    // checkSecretsAgain makes the next refresh read every secret, so the deleted Home secret is
    // noticed.
    model->checkSecretsAgain();
    model->refresh();
    EXPECT_TRUE(model->activity()[1].secretProblem.has_value());
}

// Only a whole decimal string with an optional sign that fits in int64 is accepted; whitespace, an
// empty string, a lone sign, a fraction, hex, or a value one past either limit gives nullopt.
TEST_F(TransfersModelTest, StatIntegersAreParsedStrictly) {
    struct Case {
        const char* text;
        std::optional<std::int64_t> value;
    };
    const std::vector<Case> cases = {
        {"123", 123},
        {"+5", 5},
        {"-5", -5},
        {"0", 0},
        {" 5", std::nullopt},
        {"5 ", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"1.5", std::nullopt},
        {"0x10", std::nullopt},
        {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
        {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
        {"9223372036854775808", std::nullopt},
        {"-9223372036854775809", std::nullopt},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.text);
        EXPECT_EQ(TransfersModel::parseStatInteger(testCase.text), testCase.value);
    }
}

// Five accounts are saved but the last one has no database, so four are listed, in the order they
// were saved.
TEST_F(TransfersModelTest, CacheFiguresFallBackToTheAccountsCapWithoutWrapping) {
    const auto withCap = account("capped", 100);
    const auto withoutCap = account("default");
    const auto badStats = account("bad stats", 3);
    const auto huge = account("huge", std::numeric_limits<std::int64_t>::max() / 2);
    const auto noDatabase = account("no database");
    AccountStore::save(container.path(), {withCap, withoutCap, badStats, huge, noDatabase});
    storeFor(withCap)->setStat("cacheBytes", "77");
    storeFor(withoutCap);
    auto bad = storeFor(badStats);
    bad->setStat("cacheBytes", "1.5");
    bad->setStat("cacheCapBytes", "lots");
    storeFor(huge);

    // capped reads cacheBytes 77, and with no cacheCapBytes stat its cap 100 is taken as
    // megabytes, 100 << 20. default gets 2,147,483,648 bytes. bad stats cannot parse "1.5" or
    // "lots", so it shows 0 bytes and falls back to 3 << 20.
    auto model = makeModel();
    const auto& activity = model->activity();
    ASSERT_EQ(activity.size(), 4u);
    EXPECT_EQ(activity[0].displayName, "capped");
    EXPECT_EQ(activity[0].cacheBytes, 77);
    EXPECT_EQ(activity[0].cacheCapBytes, 100LL << 20);
    EXPECT_EQ(activity[1].cacheCapBytes, 2'147'483'648LL);
    EXPECT_EQ(activity[2].cacheBytes, 0);
    EXPECT_EQ(activity[2].cacheCapBytes, 3LL << 20);
    // Shifting this cap by 20 bits would wrap to a negative byte count.
    EXPECT_EQ(activity[3].cacheCapBytes, std::numeric_limits<std::int64_t>::max());
}

// The mounts keep running while the accounts file is damaged: their transfers and cache figures
// stay shown, under the names they were registered with.
TEST_F(TransfersModelTest, ADamagedAccountsFileStillShowsTheRegisteredDomains) {
    const auto work = account("Work", 100);
    AccountStore::save(container.path(), {work});
    auto store = storeFor(work);
    addRow(*store, {"report.pdf", Direction::upload, State::active, 3, 7, 0});
    store->setStat("cacheCapBytes", std::to_string(100LL << 20));
    // Truncating the accounts file to 10 bytes damages it; the activity then takes Work's id and
    // name from the domain lister.
    std::filesystem::resize_file(AccountStore::configsURL(container.path()), 10);

    // nullptr fills the sweep callback and the lambda is the domain lister, which returns the
    // domain registered for Work.
    auto model =
        TransfersModel::create({container.path(), clock, queue, notifications, nullptr, [&work] {
                                    return std::vector<fp::Domain>{{work.id.string(), "Work"}};
                                }});
    ASSERT_EQ(model->activity().size(), 1u);
    EXPECT_EQ(model->activity()[0].id, work.id);
    EXPECT_EQ(model->activity()[0].displayName, "Work");
    ASSERT_EQ(model->activity()[0].transfers.size(), 1u);
    EXPECT_EQ(model->activity()[0].cacheCapBytes, 100LL << 20);
    EXPECT_EQ(model->indicator(), TransfersModel::Indicator::up);
}

// An account without a database is not listed; once its database exists, one refresh lists it.
TEST_F(TransfersModelTest, AnAccountIsListedOnceItsDatabaseAppears) {
    const auto config = account("late");
    AccountStore::save(container.path(), {config});
    auto model = makeModel();
    EXPECT_TRUE(model->activity().empty());
    storeFor(config);
    model->refresh();
    ASSERT_EQ(model->activity().size(), 1u);
    EXPECT_EQ(model->activity()[0].id, config.id);
}

// Creation refreshes at 0 ms, and ten notices at 20 ms steps end at 200 ms without another
// refresh. At 499 ms there is still none; at 500 ms a single trailing refresh runs. At 1500 ms,
// over half a second after the last refresh, a notice refreshes at once.
TEST_F(TransfersModelTest, NotificationsWithinHalfASecondGiveOneTrailingRefresh) {
    AccountStore::save(container.path(), {account("a")});
    auto model = makeModel();
    const int afterCreate = announcements;
    for (int i = 0; i < 10; ++i) {
        queue.advance(20ms);
        notifications.deliver(kNotification);
    }
    EXPECT_EQ(announcements, afterCreate);
    queue.advance(299ms);
    EXPECT_EQ(announcements, afterCreate);
    queue.advance(1ms);  // 0.5 s after the refresh at creation
    EXPECT_EQ(announcements, afterCreate + 1);
    queue.advance(1s);
    EXPECT_EQ(announcements, afterCreate + 1);
    notifications.deliver(kNotification);  // well after the last refresh: at once
    EXPECT_EQ(announcements, afterCreate + 2);
}

// Setting the wall clock back one hour does not stop a notice 600 ms after creation from
// refreshing at once.
TEST_F(TransfersModelTest, AWallClockSetBackDoesNotHoldNotificationRefreshesOff) {
    AccountStore::save(container.path(), {account("a")});
    auto model = makeModel();
    const int afterCreate = announcements;
    clock.setWall(platform::Date(clock.wallNow().microsecondsSince1970() - 3'600'000'000LL));
    queue.advance(600ms);
    notifications.deliver(kNotification);
    EXPECT_EQ(announcements, afterCreate + 1);
    // The only remaining queued delay is under five seconds, so no trailing refresh was scheduled.
    EXPECT_LT(queue.pendingDelays().front(), 5s);  // only the timer is left
}

// Refreshes come at 5 s, then at 10 s and 15 s, three in total; dropping the model leaves nothing
// queued.
TEST_F(TransfersModelTest, TheTimerRefreshesEveryFiveSecondsUntilTheModelGoes) {
    AccountStore::save(container.path(), {account("a")});
    auto model = makeModel();
    const int afterCreate = announcements;
    queue.advance(5s);
    EXPECT_EQ(announcements, afterCreate + 1);
    queue.advance(10s);
    EXPECT_EQ(announcements, afterCreate + 3);
    model.reset();
    EXPECT_EQ(queue.pendingCount(), 0u);
}

// The download finished one second before creation and the arrow is held for three seconds, so the
// refresh that clears it lands between 2040 and 2050 ms.
TEST_F(TransfersModelTest, TheArrowIsHeldThreeSecondsAfterATransferFinished) {
    const auto config = account("a");
    AccountStore::save(container.path(), {config});
    addRow(*storeFor(config), {"a.bin", Direction::download, State::done, 10, 10, 1});
    auto model = makeModel();
    EXPECT_EQ(model->indicator(), Indicator::down);
    const int afterCreate = announcements;
    queue.advance(2040ms);
    EXPECT_EQ(announcements, afterCreate);
    queue.advance(10ms);
    EXPECT_EQ(announcements, afterCreate + 1);
    EXPECT_EQ(model->indicator(), Indicator::idle);
}

// Creation and the first refresh give the same idle line, and the last two refreshes the same
// upload line, so only two lines are logged, each showing its value as <private>.
TEST_F(TransfersModelTest, TheSameStatusLineIsLoggedOnce) {
    const auto config = account("a");
    AccountStore::save(container.path(), {config});
    auto store = storeFor(config);
    platform::ScopedLogCapture capture;
    auto model = makeModel();
    model->refresh();
    addRow(*store, {"a.bin", Direction::upload, State::active, 4, 10, 0});
    model->refresh();
    model->refresh();
    std::vector<std::string> lines;
    for (const auto& record : capture.records()) {
        if (record.category == "MenuBar") {
            lines.push_back(record.message);
        }
    }
    // File names are private: they never reach the log.
    EXPECT_EQ(lines,
              (std::vector<std::string>{"indicator -> <private>", "indicator -> <private>"}));
}

// clearFinished removes the done and failed rows; the 200-second-old active row stays with the
// error "Interrupted" and still counts as finished.
TEST_F(TransfersModelTest, ClearRemovesFinishedRowsButNotStaleActiveOnes) {
    const auto config = account("a");
    AccountStore::save(container.path(), {config});
    auto store = storeFor(config);
    addRow(*store, {"done", Direction::upload, State::done, 1, 1, 10});
    addRow(*store, {"failed", Direction::upload, State::failed, 0, 1, 10});
    addRow(*store, {"stale", Direction::upload, State::active, 0, 1, 200});
    auto model = makeModel();
    EXPECT_TRUE(model->hasFinishedTransfers());
    model->clearFinished();
    ASSERT_EQ(model->activity().size(), 1u);
    ASSERT_EQ(model->activity()[0].transfers.size(), 1u);
    EXPECT_EQ(model->activity()[0].transfers[0].filename, "stale");
    EXPECT_EQ(model->activity()[0].transfers[0].error, "Interrupted");
    EXPECT_TRUE(model->hasFinishedTransfers());
}

// freeUpSpaceNow calls the sweep callback once, at once, and refreshes at 2000 ms, not at 1999 ms.
TEST_F(TransfersModelTest, FreeUpSpaceStartsASweepAndRefreshesTwoSecondsLater) {
    AccountStore::save(container.path(), {account("a")});
    auto model = makeModel();
    const int afterCreate = announcements;
    model->freeUpSpaceNow();
    EXPECT_EQ(forcedSweeps, 1);
    queue.advance(1999ms);
    EXPECT_EQ(announcements, afterCreate);
    queue.advance(1ms);
    EXPECT_EQ(announcements, afterCreate + 1);
}

}  // namespace
}  // namespace corvane::app
