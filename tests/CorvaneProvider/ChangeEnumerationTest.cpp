// The change feed, the current anchor and the working set, answered from the database alone.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "CorvaneProvider/S3Enumerator.hpp"
#include "CorvaneProvider/SyncAnchorFormat.hpp"
#include "Platform/FileProvider/FileProviderError.hpp"
#include "support/FakeHttpSession.hpp"
#include "support/ScriptedHost.hpp"
#include "support/TempDir.hpp"

namespace corvane {
namespace {

// Records every change-feed callback. It counts each call and flattens the items into raw
// identifier strings, so a test can check both how many calls came and which items they named. The
// success finish and the error finish both add to finishes, so a count of one means exactly one
// final answer.
class RecordingChanges final : public fp::ChangeObserver {
  public:
    void didUpdate(fp::ItemList items) override {
        ++updateCalls;
        for (const auto& item : items) {
            updated.push_back(item->itemIdentifier().rawValue());
        }
    }
    void didDeleteItems(std::vector<fp::ItemIdentifier> identifiers) override {
        ++deleteCalls;
        for (const auto& id : identifiers) {
            deleted.push_back(id.rawValue());
        }
    }
    // The anchor is kept as text through fp::textOf, so it can be compared with decimal strings
    // such as "5".
    void finishEnumeratingChanges(fp::SyncAnchor anchor, bool more) override {
        ++finishes;
        this->anchor = fp::textOf(anchor.bytes);
        moreComing = more;
    }
    void finishEnumeratingWithError(std::exception_ptr e) override {
        ++finishes;
        error = e;
    }

    std::vector<std::string> updated;
    std::vector<std::string> deleted;
    int updateCalls = 0;
    int deleteCalls = 0;
    int finishes = 0;
    std::string anchor;
    bool moreComing = false;
    std::exception_ptr error;
};

// Records listing batch sizes, how many finishes came, and the thread of the last one. The promise
// is set on the first finish only, because a second set_value would throw.
class RecordingListing final : public fp::EnumerationObserver {
  public:
    void didEnumerate(fp::ItemList items) override { batches.push_back(items.size()); }
    void finishEnumerating(std::optional<fp::Page> page) override {
        // Every listing in these tests is expected to end with no further page.
        EXPECT_FALSE(page);
        finished();
    }
    void finishEnumeratingWithError(std::exception_ptr) override { finished(); }

    std::vector<std::size_t> batches;
    int finishes = 0;
    std::thread::id finishedOn;
    std::promise<void> firstFinish;

  private:
    void finished() {
        finishedOn = std::this_thread::get_id();
        if (++finishes == 1) {
            firstFinish.set_value();
        }
    }
};

// Reduces an exception to a number: 0 when there is none, the code of a FileProviderError, and 1
// for any other exception.
int errorCode(std::exception_ptr error) {
    try {
        if (error) {
            std::rethrow_exception(error);
        }
    } catch (const fp::FileProviderError& e) {
        return e.code();
    } catch (...) {
        return 1;
    }
    return 0;
}

// Builds count file entries named stem0, stem1 and so on, with etags e0, e1 and so on, and size 1.
// Folder entries elsewhere pass true as the last field; these pass false.
std::vector<RemoteEntry> files(int count, const std::string& stem = "f") {
    std::vector<RemoteEntry> entries;
    for (int i = 0; i < count; ++i) {
        entries.push_back(
            RemoteEntry{stem + std::to_string(i), "e" + std::to_string(i), 1, std::nullopt, false});
    }
    return entries;
}

class ChangeEnumerationTest : public ::testing::Test {
  protected:
    // An enumerator with a null HTTP client over the fixture's store, on the working set unless
    // told otherwise.
    std::shared_ptr<S3Enumerator> enumerator(
        const fp::ItemIdentifier& container = fp::ItemIdentifier::workingSet()) {
        return S3Enumerator::make(S3Enumerator::Parts{
            container, nullptr, store, "", platform::Logger("test", "Provider"),
            std::make_shared<HealthReporter>(store, nullptr), TaskTracker::make()});
    }

    // Runs one change enumeration from the given anchor text and returns a copy of the recording.
    // Expecting one finish right after the call means the answer came before enumerateChanges
    // returned.
    RecordingChanges changesFrom(const std::string& anchor) {
        auto observer = std::make_shared<RecordingChanges>();
        enumerator()->enumerateChanges(observer, fp::SyncAnchor{fp::bytesOf(anchor)});
        EXPECT_EQ(observer->finishes, 1);
        return *observer;
    }

    testing::TempDir dir;
    std::shared_ptr<MetadataStore> store =
        std::make_shared<MetadataStore>(dir.path() / "metadata.sqlite");
};

TEST_F(ChangeEnumerationTest, AnchorTextsThatParseAndThatExpire) {
    // Reconciling three new files writes journal rows 1 to 3, so the journal ends at 3.
    store->reconcileDirectory(ItemRecord::rootParent, files(3), false);  // journal 1...3
    // Plain digits, with an optional plus sign or leading zeros, parse, and every change after
    // them fits in one page, so the end anchor "3" comes back. Anchor "3" itself is already the
    // end and comes back unchanged. Empty text, letters, surrounding spaces, a fraction, an
    // out-of-range number and non-ASCII bytes are all treated as expired.
    const struct {
        const char* anchor;
        const char* handedBack;  // nullptr: expired
    } cases[] = {{"1", "3"},
                 {"+1", "3"},
                 {"0001", "3"},
                 {"3", "3"},
                 {"", nullptr},
                 {"abc", nullptr},
                 {" 1", nullptr},
                 {"1 ", nullptr},
                 {"1.0", nullptr},
                 {"9223372036854775808", nullptr},
                 {"\xef\xbc\x91", nullptr},
                 {"\xff", nullptr}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.anchor);
        const RecordingChanges result = changesFrom(c.anchor);
        if (c.handedBack) {
            EXPECT_EQ(result.error, nullptr);
            EXPECT_EQ(result.anchor, c.handedBack);
        } else {
            EXPECT_EQ(errorCode(result.error), fp::FileProviderErrorCode::syncAnchorExpired);
        }
    }
}

TEST_F(ChangeEnumerationTest, UpdatesAndDeletionsInOneCallEach) {
    store->reconcileDirectory(ItemRecord::rootParent, files(3), false);
    const auto before = store->children(ItemRecord::rootParent);
    std::vector<RemoteEntry> next = files(2);
    next[1].etag = "changed";
    // The second listing keeps f0, gives f1 a new etag and leaves out f2. That writes journal row
    // 4 for f1's update and row 5 for f2's deletion, so a feed from "3" sends one update call, one
    // delete call and the anchor "5".
    store->reconcileDirectory(ItemRecord::rootParent, next, false);  // f1 changed, f2 gone

    const RecordingChanges result = changesFrom("3");
    EXPECT_EQ(result.updateCalls, 1);
    EXPECT_EQ(result.deleteCalls, 1);
    ASSERT_EQ(result.updated.size(), 1u);
    EXPECT_EQ(result.updated[0], store->itemByKey("f1")->id);
    ASSERT_EQ(result.deleted.size(), 1u);
    // The deleted identifier is taken from the listing made before the second reconcile, since f2
    // has no row any more.
    EXPECT_EQ(result.deleted[0], before[2].id);
    EXPECT_EQ(result.anchor, "5");
    EXPECT_FALSE(result.moreComing);

    // Asked from the journal's end, the feed makes no calls and hands back the same anchor.
    const RecordingChanges none = changesFrom("5");
    EXPECT_EQ(none.updateCalls + none.deleteCalls, 0);
    EXPECT_EQ(none.anchor, "5");
    EXPECT_FALSE(none.moreComing);
}

TEST_F(ChangeEnumerationTest, LongJournalComesInPagesWithMoreComing) {
    // 700 files make journal rows 1 to 700. From "17", a page of 500 rows covers 18 to 517, hence
    // anchor 517 and more coming. The next page covers 518 to 700, which is 183 rows, and ends the
    // feed.
    store->reconcileDirectory(ItemRecord::rootParent, files(700), false);
    const RecordingChanges first = changesFrom("17");
    EXPECT_EQ(first.updated.size(), 500u);
    EXPECT_EQ(first.anchor, "517");
    EXPECT_TRUE(first.moreComing);
    const RecordingChanges second = changesFrom(first.anchor);
    EXPECT_EQ(second.updated.size(), 183u);
    EXPECT_EQ(second.anchor, "700");
    EXPECT_FALSE(second.moreComing);
}

// Regression: a page whose rows all belong to items deleted later yields nothing; the feed must
// still say more is coming, or the system stops before the deletions.
TEST_F(ChangeEnumerationTest, APageOfVanishedRowsStillSaysMoreIsComing) {
    // Reconciling with an empty listing deletes every row. From "0", the first page covers rows 1
    // to 500, whose items no longer exist, so no call is made, yet the anchor still moves to 500.
    // The second page carries all 500 deletions.
    store->reconcileDirectory(ItemRecord::rootParent, files(500), false);  // 1...500
    store->reconcileDirectory(ItemRecord::rootParent, {}, false);          // 501...1000
    const RecordingChanges first = changesFrom("0");
    EXPECT_EQ(first.updateCalls + first.deleteCalls, 0);
    EXPECT_EQ(first.anchor, "500");
    EXPECT_TRUE(first.moreComing);
    const RecordingChanges second = changesFrom(first.anchor);
    EXPECT_EQ(second.deleted.size(), 500u);
    EXPECT_FALSE(second.moreComing);
}

// Regression: an anchor the journal can no longer answer makes the system list anew instead of
// missing changes.
TEST_F(ChangeEnumerationTest, ExpiredAnchorsAskForAFreshListing) {
    store->reconcileDirectory(ItemRecord::rootParent, files(50), false);
    // Anchor 51 lies past the journal's end of 50.
    EXPECT_EQ(errorCode(changesFrom("51").error), fp::FileProviderErrorCode::syncAnchorExpired)
        << "beyond the journal, as after the database was recreated";
    // Pruning removes the early journal rows, so anchor 3 can no longer be answered, while 45,
    // near the end, still can.
    store->pruneTransfersAndJournal(10);
    EXPECT_EQ(errorCode(changesFrom("3").error), fp::FileProviderErrorCode::syncAnchorExpired)
        << "changes after the anchor were pruned";
    EXPECT_EQ(changesFrom("45").error, nullptr);
}

TEST_F(ChangeEnumerationTest, CurrentAnchorIsTheJournalsEnd) {
    std::vector<std::string> answers;
    auto ask = [&] {
        // The anchor comes through a callback. An empty database answers "0" rather than none, and
        // after twelve new files it answers "12".
        enumerator()->currentSyncAnchor([&](std::optional<fp::SyncAnchor> anchor) {
            answers.push_back(anchor ? fp::textOf(anchor->bytes) : "none");
        });
    };
    ask();
    store->reconcileDirectory(ItemRecord::rootParent, files(12), false);
    ask();
    EXPECT_EQ(answers, (std::vector<std::string>{"0", "12"}));
}

TEST_F(ChangeEnumerationTest, WorkingSetIsTheRecentlyAccessedRowsInPages) {
    auto empty = std::make_shared<RecordingListing>();
    enumerator()->enumerateItems(empty, fp::Page::initialPageSortedByName());
    EXPECT_TRUE(empty->batches.empty());
    EXPECT_EQ(empty->finishes, 1);

    store->reconcileDirectory(ItemRecord::rootParent, files(620), false);
    // Touching a row's access time is what puts it into the working set; reconciling alone does
    // not.
    for (const ItemRecord& row : store->children(ItemRecord::rootParent)) {
        store->touchAccess(row.id);
    }
    auto listing = std::make_shared<RecordingListing>();
    enumerator()->enumerateItems(listing, fp::Page::initialPageSortedByName());
    // Of the 620 touched rows the listing yields 500, in batches of at most 200, and then finishes
    // once.
    EXPECT_EQ(listing->batches, (std::vector<std::size_t>{200, 200, 100}));
    EXPECT_EQ(listing->finishes, 1);
}

// Folder listings wait in the request queue like the other requests: one cancelled while it
// waits answers at once, as cancelled, and sends nothing.
TEST_F(ChangeEnumerationTest, AListingCancelledWhileQueuedFinishesAtOnceAndSendsNothing) {
    struct Case {
        const char* name;
        bool byDrain;  // else by invalidate()
    };
    for (const Case c : {Case{"invalidated", false}, Case{"queue drained", true}}) {
        SCOPED_TRACE(c.name);
        TaskTracker::Options options;
        // One transfer worker and no reserve, so a single quick task that blocks holds every
        // worker there is.
        options.transferWorkers = [] { return std::size_t{1}; };
        options.reserveWorkers = 0;
        auto tasks = TaskTracker::make(options);
        std::promise<void> open;
        std::shared_future<void> opened = open.get_future().share();
        std::promise<void> busy;
        tasks->enqueue(TaskTracker::Kind::quick,
                       [opened, &busy](std::stop_token) {
                           busy.set_value();
                           opened.wait();
                       },
                       {});
        busy.get_future().wait();  // the only worker is taken

        auto session = std::make_shared<testing::FakeHttpSession>();
        // The client points at the recording HTTP session; its call count is checked at the end to
        // show the cancelled listing sent nothing.
        auto client = std::make_shared<S3HTTPClient>("http://127.0.0.1:9", "us-east-1", "b", "AK",
                                                     "SK", true, session);
        auto listing = S3Enumerator::make(
            S3Enumerator::Parts{fp::ItemIdentifier::rootContainer(), client, store, "",
                                platform::Logger("test", "Provider"),
                                std::make_shared<HealthReporter>(store, nullptr), tasks});
        auto observer = std::make_shared<RecordingListing>();
        // A root listing with a client goes through the task tracker, so it queues behind the busy
        // worker.
        listing->enumerateItems(observer, fp::Page{});
        EXPECT_EQ(tasks->queued(), 1u) << "waits for the worker, not on a thread of its own";

        // drain() waits for the running task too, so it runs on a thread of its own while the
        // worker stays busy: freed first, the worker could take the listing before the drain.
        std::thread canceller;
        std::thread::id cancellingThread = std::this_thread::get_id();
        if (c.byDrain) {
            canceller = std::thread([&tasks] { tasks->drain(); });
            cancellingThread = canceller.get_id();
        } else {
            // invalidate() answers the queued listing at once on this thread, so finishedOn should
            // equal the test thread.
            listing->invalidate();
        }
        // Bounded, so a listing that is never answered fails the test instead of hanging it. The
        // worker is still blocked here, so only the cancel can have answered.
        const bool answered = observer->firstFinish.get_future().wait_for(
                                  std::chrono::seconds(10)) == std::future_status::ready;
        // The worker is freed only after the answer, which keeps it from taking the listing first;
        // the drain thread, blocked on that task, can then return.
        open.set_value();
        if (canceller.joinable()) {
            canceller.join();
        }
        ASSERT_TRUE(answered) << "the queued listing was never answered";
        EXPECT_EQ(observer->finishes, 1);
        EXPECT_EQ(observer->finishedOn, cancellingThread) << "answered on the cancelling thread";
        EXPECT_TRUE(observer->batches.empty());
        // Once every task has ended there is still exactly one finish, so the cancelled listing
        // never ran later. With no HTTP call made, the journal stays at anchor 0.
        tasks->waitForAll();
        EXPECT_EQ(observer->finishes, 1);
        EXPECT_EQ(session->calls(), 0);
        EXPECT_EQ(store->currentAnchor(), 0);
    }
}

}  // namespace
}  // namespace corvane
