/*
 * Tests that ClientPipeline::sendBody, run through an S3HTTPClient wired to a fake HTTP session, a
 * manual clock and a transfer budget with a limit of two, sends the body, returns any status and
 * waits for a budget slot before it builds and signs the request. The fixture's holdSlots fills
 * budget slots from helper threads, so an upload queues; a test then moves the clock or requests a
 * stop while it waits, and fulfils the promise to let it through. Stalls are driven from upload
 * callbacks that advance the clock and call observer.tick() against a three-second stall time.
 * Most tests end by checking that inFlight is back to zero, on success, on error and on
 * cancellation alike.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <thread>

#include "Platform/Errors.hpp"
#include "S3Client/S3HTTPClient.hpp"
#include "S3Client/detail/ClientPipeline.hpp"
#include "support/Eventually.hpp"
#include "support/FakeHttpSession.hpp"
#include "support/ManualClock.hpp"

namespace corvane {
namespace {

using testing::FakeReply;

using testing::eventually;

// Blocks the fake upload until the transfer is stopped, as a dead connection would.
void hangUntilStopped(std::stop_token stop) {
    std::mutex mutex;
    std::condition_variable_any wake;
    std::unique_lock lock(mutex);
    // The predicate never holds and nothing notifies this local variable, so the wait ends only
    // when the stop is requested or after ten seconds.
    wake.wait_for(lock, stop, std::chrono::seconds(10), [] { return false; });
    // Turns the requested stop into the cancellation error that sendBody is expected to pass
    // through; if no stop came, it returns without throwing.
    platform::throwIfCancelled(stop);
}

class S3HTTPClientBodyTest : public ::testing::Test {
  protected:
    S3HTTPClientBodyTest() {
        // The client takes its clock, stall time and budget from these seams, so each test
        // controls all three; the stall tests count their ticks against the three seconds set
        // here.
        S3ClientSeams seams;
        seams.clock = &clock;
        seams.stallTimeout = std::chrono::seconds(3);
        seams.budget = budget.get();
        client = std::make_unique<S3HTTPClient>("http://127.0.0.1:9000", "us-east-1", "bkt", "AK",
                                                "SK", true, session, seams);
    }

    RequestPlan put(const std::string& key, const std::string& body) {
        // The last field is the body's SHA-256 hex, which the first test finds again in the
        // x-amz-content-sha256 header.
        return {"PUT", key, {}, {}, sigv4::hexSHA256(body)};
    }

    // Holds `count` slots of the budget until the returned promise is fulfilled.
    std::vector<std::thread> holdSlots(int count, std::int64_t size,
                                       std::shared_future<void> until) {
        std::vector<std::thread> holders;
        for (int i = 0; i < count; ++i) {
            // Each holder runs inside budget->run and blocks on the shared future, so its slot
            // stays taken until the test fulfils the promise; the test must join these threads
            // afterwards.
            holders.emplace_back([this, size, until] {
                budget->run(size, [&] {
                    until.wait();
                    return 0;
                });
            });
        }
        // Returns only once every held slot is counted, so an upload started afterwards is sure to
        // queue rather than race the holders for a slot.
        EXPECT_TRUE(eventually([&] { return budget->inFlight() == count; }));
        return holders;
    }

    testing::ManualClock clock;
    // Declared after clock, so the clock is constructed before the budget that is given it;
    // holdSlots(2, ...) fills this limit, and the next small upload then waits.
    std::unique_ptr<TransferBudget> budget = TransferBudget::withLimit(2, clock);
    std::shared_ptr<testing::FakeHttpSession> session =
        std::make_shared<testing::FakeHttpSession>();
    // Built in the constructor body, after clock, budget and session exist.
    std::unique_ptr<S3HTTPClient> client;
};

TEST_F(S3HTTPClientBodyTest, SendsTheBodyAndReturnsAnyStatus) {
    FakeReply denied = testing::xmlReply(403, "<Error><Code>AccessDenied</Code></Error>");
    session->enqueue(denied);
    const std::string body = "hello";
    const auto reply = detail::ClientPipeline::sendBody(*client, put("k", body), body,
                                                        std::string("k"), nullptr, {});
    EXPECT_EQ(reply.response.status, 403);
    const auto sent = session->lastRequest();
    EXPECT_EQ(sent.request.method, "PUT");
    EXPECT_EQ(sent.body, "hello");
    EXPECT_EQ(sent.request.headers.get("x-amz-content-sha256"), sigv4::hexSHA256("hello"));
    // The slot is returned even though the reply was a 403.
    EXPECT_EQ(budget->inFlight(), 0);
}

// A request signed before a long wait for a slot would carry a stale time: services refuse
// signatures older than 15 minutes. The request is built once the slot is granted.
TEST_F(S3HTTPClientBodyTest, SignsOnlyAfterTheSlotIsGranted) {
    std::promise<void> release;
    auto holders = holdSlots(2, 1, release.get_future().share());
    session->enqueue(FakeReply{});
    std::thread uploader([&] {
        const std::string body = "late";
        detail::ClientPipeline::sendBody(*client, put("k", body), body, std::string("k"), nullptr,
                                         {});
    });
    // The uploader is now queued for a small slot, so the request has not been built yet.
    ASSERT_TRUE(eventually([&] { return budget->waitingSmall() == 1; }));
    // Twenty minutes pass in the queue, beyond the fifteen-minute limit on a signature's age.
    clock.advance(std::chrono::minutes(20));
    // The date is taken after the wait, so the check passes only if signing happens once the slot
    // is granted and not when sendBody was called.
    const std::string expectedDate = sigv4::amzDate(clock.wallNow());
    release.set_value();
    uploader.join();
    for (auto& holder : holders) {
        holder.join();
    }
    EXPECT_EQ(session->lastRequest().request.headers.get("x-amz-date"), expectedDate);
}

// The transport's ticks stand for the seconds of a transfer: each moves the clock one second
// and runs the stall check, as libcurl's transfer-info call does. Returns the ticks made before
// the check threw (it rethrows), or `seconds` when it never did.
int tickFor(const platform::HttpTransferObserver& observer, testing::ManualClock& clock,
            int seconds) {
    for (int tick = 0; tick < seconds; ++tick) {
        clock.advance(std::chrono::seconds(1));
        observer.tick();
    }
    // Reached only when no tick threw.
    return seconds;
}

TEST_F(S3HTTPClientBodyTest, IdleTimeStartsWhenTheSlotIsGranted) {
    std::promise<void> release;
    auto holders = holdSlots(2, 1, release.get_future().share());
    FakeReply reply;
    reply.duringUpload = [&](const platform::HttpTransferObserver& observer, std::int64_t,
                             std::stop_token) {
        // Two seconds after the grant, within the stall time of three.
        tickFor(observer, clock, 2);
    };
    session->enqueue(reply);
    std::optional<platform::HttpReply> result;
    std::thread uploader([&] {
        const std::string body = "x";
        result = detail::ClientPipeline::sendBody(*client, put("k", body), body, std::string("k"),
                                                  nullptr, {});
    });
    ASSERT_TRUE(eventually([&] { return budget->waitingSmall() == 1; }));
    // Were idle time counted from the call, these five minutes alone would exceed the three-second
    // stall time; the two ticks after the grant must stay within it.
    clock.advance(std::chrono::minutes(5));  // five minutes in the queue
    release.set_value();
    uploader.join();
    for (auto& holder : holders) {
        holder.join();
    }
    ASSERT_TRUE(result);
    EXPECT_EQ(result->response.status, 200);
}

TEST_F(S3HTTPClientBodyTest, BodySizeChoosesTheSlotClass) {
    std::promise<void> release;
    auto holders =
        holdSlots(1, TransferBudget::smallObjectThreshold + 1, release.get_future().share());
    session->setHandler([](const testing::RecordedRequest&) { return FakeReply{}; });
    // A body of exactly the threshold counts as small: it is sent at once while the one large slot
    // is held.
    const std::string small(TransferBudget::smallObjectThreshold, 's');
    detail::ClientPipeline::sendBody(*client, put("s", small), small, std::string("s"), nullptr,
                                     {});  // not blocked
    EXPECT_EQ(session->calls(), 1);

    // One byte over counts as large, and it queues behind the held large slot even though the
    // budget's limit of two is not reached.
    const std::string large(TransferBudget::smallObjectThreshold + 1, 'l');
    std::thread waiting([&] {
        detail::ClientPipeline::sendBody(*client, put("l", large), large, std::string("l"), nullptr,
                                         {});
    });
    EXPECT_TRUE(eventually([&] { return budget->waitingLarge() == 1; }));
    release.set_value();
    waiting.join();
    for (auto& holder : holders) {
        holder.join();
    }
    EXPECT_EQ(session->calls(), 2);
}

TEST_F(S3HTTPClientBodyTest, ACancelledWaiterKeepsItsPlaceThenEndsWithoutSending) {
    std::promise<void> release;
    auto holders = holdSlots(2, 1, release.get_future().share());
    std::stop_source stop;
    std::exception_ptr error;
    std::thread uploader([&] {
        try {
            const std::string body = "x";
            detail::ClientPipeline::sendBody(*client, put("k", body), body, std::string("k"),
                                             nullptr, stop.get_token());
        } catch (...) {
            error = std::current_exception();
        }
    });
    ASSERT_TRUE(eventually([&] { return budget->waitingSmall() == 1; }));
    // The stop comes while the upload is still queued for a slot.
    stop.request_stop();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // After a short pause the waiter is still counted: a stop does not take it out of the queue.
    EXPECT_EQ(budget->waitingSmall(), 1u);
    // Once the slot is granted, the cancelled waiter ends with CancellationError, sends nothing
    // and gives the slot back, as the checks below show.
    release.set_value();
    uploader.join();
    for (auto& holder : holders) {
        holder.join();
    }
    EXPECT_THROW(std::rethrow_exception(error), platform::CancellationError);
    EXPECT_EQ(session->calls(), 0);
    EXPECT_EQ(budget->inFlight(), 0);
}

// The stall check runs on the transport's own ticks: no thread of its own, so a stall is seen
// however the transfer is blocked.
TEST_F(S3HTTPClientBodyTest, AStalledUploadFailsWithStalledAndFreesItsSlot) {
    int ticksBeforeStall = -1;
    FakeReply hanging;
    hanging.duringUpload = [&](const platform::HttpTransferObserver& observer, std::int64_t size,
                               std::stop_token) {
        // Half of the body is reported sent: 1000 / 2 = 500, which the progress object shows
        // afterwards.
        observer.bodySent(size / 2, size);
        ticksBeforeStall = 0;
        for (int tick = 0; tick < 100; ++tick) {
            clock.advance(std::chrono::seconds(1));
            observer.tick();  // throws once the stall time has passed
            ++ticksBeforeStall;
        }
    };
    session->enqueue(hanging);
    platform::TransferProgress progress;
    progress.setTotalUnitCount(1000);
    const std::string body(1000, 'b');
    try {
        detail::ClientPipeline::sendBody(*client, put("k", body), body, std::string("k"), &progress,
                                         {});
        ADD_FAILURE() << "expected a stall";
    } catch (const S3Error& e) {
        // A stall is an S3Error with code "Stalled" that names the key and the stall time in whole
        // seconds.
        EXPECT_EQ(e.code, "Stalled");
        EXPECT_EQ(e.message, "Upload stalled \u2014 no data sent for 3 s");
        EXPECT_EQ(e.key, "k");
    }
    // Ticks one and two fall within the three-second stall time; the tick at three seconds throws
    // before the counter moves, so it stays at 2.
    EXPECT_EQ(ticksBeforeStall, 2);  // the third second's check threw
    EXPECT_EQ(progress.completedUnitCount(), 500);
    // The slot is returned although the upload ended by throwing.
    EXPECT_EQ(budget->inFlight(), 0);
}

TEST_F(S3HTTPClientBodyTest, ACompleteBodyWaitsForItsReplyWithoutStalling) {
    FakeReply slowReply;
    slowReply.duringUpload = [&](const platform::HttpTransferObserver& observer, std::int64_t size,
                                 std::stop_token) {
        // Once every byte is reported sent, thirty one-second ticks (ten stall times) do not trip
        // the check: waiting for the reply is not a stall.
        observer.bodySent(size, size);
        tickFor(observer, clock, 30);  // ten stall times pass while the reply is awaited
    };
    slowReply.status = 200;
    slowReply.headers = testing::headers({{"ETag", "\"t\""}});
    session->enqueue(slowReply);
    const std::string body = "complete";
    const auto reply = detail::ClientPipeline::sendBody(*client, put("k", body), body,
                                                        std::string("k"), nullptr, {});
    EXPECT_EQ(reply.response.status, 200);
}

TEST_F(S3HTTPClientBodyTest, TransportErrorsAndCancellationPassThroughAndFreeTheSlot) {
    FakeReply lost;
    // A transport failure comes back as the same UrlError with its code, not wrapped in an
    // S3Error.
    lost.error = std::make_exception_ptr(platform::UrlError(
        platform::UrlErrorCode::networkConnectionLost, "The network connection was lost."));
    session->enqueue(lost);
    const std::string body = "x";
    try {
        detail::ClientPipeline::sendBody(*client, put("k", body), body, std::string("k"), nullptr,
                                         {});
        ADD_FAILURE();
    } catch (const platform::UrlError& e) {
        EXPECT_EQ(e.code(), platform::UrlErrorCode::networkConnectionLost);
    }
    EXPECT_EQ(budget->inFlight(), 0);

    std::stop_source stop;
    FakeReply hanging;
    hanging.duringUpload = [&](const platform::HttpTransferObserver&, std::int64_t,
                               std::stop_token transferStop) {
        // The caller's stop must reach the transfer's own token; otherwise the hang runs its full
        // ten seconds and ends without a cancellation.
        stop.request_stop();
        hangUntilStopped(transferStop);
    };
    session->enqueue(hanging);
    EXPECT_THROW(detail::ClientPipeline::sendBody(*client, put("k", body), body, std::string("k"),
                                                  nullptr, stop.get_token()),
                 platform::CancellationError);
    EXPECT_EQ(budget->inFlight(), 0);
}

TEST_F(S3HTTPClientBodyTest, UnsendableHeadersAreRefusedBeforeWaitingForASlot) {
    std::promise<void> release;
    auto holders = holdSlots(2, 1, release.get_future().share());
    RequestPlan requestPlan = put("k", "x");
    // A CR LF inside a header value makes the request unsendable.
    requestPlan.headers["x-amz-meta-note"] = "a\r\nb";
    EXPECT_THROW(
        detail::ClientPipeline::sendBody(*client, requestPlan, "x", std::string("k"), nullptr, {}),
        S3Error);
    // No waiter was counted although both slots were held, so the header check runs before any
    // wait for a slot, and nothing is sent.
    EXPECT_EQ(budget->waitingSmall(), 0u);
    release.set_value();
    for (auto& holder : holders) {
        holder.join();
    }
    EXPECT_EQ(session->calls(), 0);
}

}  // namespace
}  // namespace corvane
