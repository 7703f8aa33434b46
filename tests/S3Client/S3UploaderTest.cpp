/*
 * Checks S3Uploader against a fake HTTP session that acts as an S3 service, then inspects the
 * requests the session recorded. The fixture builds a FakeHttpSession and S3HTTPClient. Every
 * request goes first to the per-test `override` and, when that returns nothing, to serviceReply.
 * Helpers sort recorded requests into create, part, complete and abort by method and query string.
 * The tests cover single PUT versus multipart by threshold, part contents and the completion body,
 * concurrency, progress, retries, aborts after failure or cancellation, refusal of unsuitable or
 * changed files, and the part-size plan. Table-driven tests call SetUp() again for each case so
 * each case starts with an empty request log.
 */
#include "S3Client/S3Uploader.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "Platform/Errors.hpp"
#include "Platform/FileIO.hpp"
#include "S3Client/S3HTTPClient.hpp"
#include "support/FakeHttpSession.hpp"
#include "support/ManualClock.hpp"
#include "support/TempDir.hpp"

namespace corvane {
namespace {

using testing::FakeHttpSession;
using testing::FakeReply;
using testing::RecordedRequest;

using testing::NoWaitSleeper;

// Yields an empty string when the request has no query, so the matchers below compare plain
// strings.
std::string queryOf(const RecordedRequest& r) {
    return r.request.url.query.value_or("");
}

// Only a PUT whose query holds "partNumber=" counts as a part upload; a single PUT, or any POST or
// DELETE, yields nullopt.
std::optional<int> partNumberOf(const RecordedRequest& r) {
    const std::string query = queryOf(r);
    const auto at = query.find("partNumber=");
    if (r.request.method != "PUT" || at == std::string::npos) {
        return std::nullopt;
    }
    // 11 is the length of "partNumber=". std::stoi stops at the first non-digit, so
    // "partNumber=3&uploadId=up-1" gives 3.
    return std::stoi(query.substr(at + 11));
}

bool isCreate(const RecordedRequest& r) {
    // The whole query must equal "uploads=", which tells a create apart from a complete; both are
    // POSTs.
    return r.request.method == "POST" && queryOf(r) == "uploads=";
}
bool isComplete(const RecordedRequest& r) {
    // A complete is a POST whose query starts with the upload id; a create's query never does.
    return r.request.method == "POST" && queryOf(r).starts_with("uploadId=");
}
bool isAbort(const RecordedRequest& r) {
    // Every DELETE counts as an abort, whatever its query; tests that care check the query
    // separately.
    return r.request.method == "DELETE";
}

// The quotes are added as a service sends them; the expected completion body keeps them around
// each part's ETag.
FakeReply etagReply(const std::string& etag) {
    FakeReply reply;
    reply.headers.set("ETag", "\"" + etag + "\"");
    return reply;
}

// A well-behaved service: every request succeeds. Tests override single answers through `next`.
FakeReply serviceReply(const RecordedRequest& r) {
    // The create answer hands out upload id "up-1", which the abort-query and id-handover checks
    // expect; the complete answer's "whole-2" becomes a multipart result's etag.
    if (isCreate(r)) {
        return testing::xmlReply(200,
                                 "<InitiateMultipartUploadResult><UploadId>up-1</UploadId>"
                                 "</InitiateMultipartUploadResult>");
    }
    if (isComplete(r)) {
        return testing::xmlReply(200,
                                 "<CompleteMultipartUploadResult><ETag>\"whole-2\"</ETag>"
                                 "</CompleteMultipartUploadResult>");
    }
    if (isAbort(r)) {
        FakeReply reply;
        // An abort answer carries no body; status 204 alone marks success.
        reply.status = 204;
        return reply;
    }
    // Each part gets the ETag "part-N" so the completion body can be checked part by part;
    // anything left, a single PUT, gets "single".
    if (auto part = partNumberOf(r)) {
        return etagReply("part-" + std::to_string(*part));
    }
    return etagReply("single");
}

// SetUp() only replaces session and client; dir, the file counter, the budget and `override` keep
// their state across repeated calls within one test.
class S3UploaderTest : public ::testing::Test {
  protected:
    // The handler reads `override` through `this` at call time, so a test may set or change it
    // after SetUp.
    void SetUp() override {
        session = std::make_shared<FakeHttpSession>();
        session->setHandler([this](const RecordedRequest& r) {
            // An override that returns nullopt falls through to the normal service answer, so a
            // test decides only the requests it cares about.
            if (override) {
                if (auto reply = override(r)) {
                    return *reply;
                }
            }
            return serviceReply(r);
        });
        S3ClientSeams seams;
        // The client gets a raw pointer; the fixture owns the budget and outlives every client
        // built here.
        seams.budget = budget.get();
        client = std::make_shared<S3HTTPClient>("http://127.0.0.1:9", "us-east-1", "bucket", "AK",
                                                "SK", true, session, seams);
    }

    // The retry environment uses the fixture's NoWaitSleeper, so retries run at once while the
    // sleeper still counts its waits.
    S3Uploader uploader(std::int64_t threshold, std::int64_t part, std::int64_t concurrency) {
        return S3Uploader{client,
                          threshold,
                          part,
                          concurrency,
                          RetryPolicy::object,
                          RetryPolicy::part,
                          RetryEnvironment{&sleeper, {}}};
    }

    std::filesystem::path writeFile(const std::string& bytes) {
        // The counter gives every call a new name, so cases within one test never reuse a file.
        const auto path = dir.path() / ("file" + std::to_string(files++));
        // The temporary stream is destroyed at the end of the statement, which flushes and closes
        // it before the path is returned.
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }

    // A plain function pointer fits both the is* helpers and captureless lambdas.
    std::vector<RecordedRequest> requestsWhere(bool (*test)(const RecordedRequest&)) {
        std::vector<RecordedRequest> matching;
        for (const auto& r : session->requests()) {
            if (test(r)) {
                matching.push_back(r);
            }
        }
        return matching;
    }

    // Byte i is 'a' + i % 26, so pattern(28) is the alphabet followed by "ab"; parts joined in the
    // wrong order or at the wrong offset no longer match.
    static std::string pattern(std::size_t size) {
        std::string bytes(size, '\0');
        for (std::size_t i = 0; i < size; ++i) {
            bytes[i] = static_cast<char>('a' + i % 26);
        }
        return bytes;
    }

    testing::TempDir dir;
    int files = 0;
    NoWaitSleeper sleeper;
    // Eight sends at once; PartsFinishingTogetherAreEachRecordedOnce sizes its waves by this
    // limit.
    std::unique_ptr<TransferBudget> budget = TransferBudget::withLimit(8);
    std::shared_ptr<FakeHttpSession> session;
    std::shared_ptr<S3HTTPClient> client;
    // Empty by default, in which case every request gets serviceReply.
    std::function<std::optional<FakeReply>(const RecordedRequest&)> override;
};

TEST_F(S3UploaderTest, ChoosesTheRoadByTheThreshold) {
    struct Case {
        const char* name;
        std::size_t size;
        std::size_t puts;   // single PUTs
        std::size_t parts;  // part uploads
        std::int64_t progressTotal;
    };
    // Threshold and part size are both 10. An empty file still goes as one PUT and counts one
    // progress unit. Ten bytes, equal to the threshold, stay a single PUT. Eleven bytes become
    // parts of 10 and 1, and thirty bytes become three parts of 10.
    const Case cases[] = {
        {"empty file", 0, 1, 0, 1},
        {"exactly the threshold", 10, 1, 0, 10},
        {"one byte more", 11, 0, 2, 11},
        {"an exact multiple of the part size", 30, 0, 3, 30},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh session per case, so the counts below cover this case's requests only.
        SetUp();
        platform::TransferProgress progress;
        const auto file = writeFile(pattern(c.size));
        const auto result = uploader(10, 10, 4).upload(file, "k", {}, &progress, {}, {});
        EXPECT_EQ(result.size, static_cast<std::int64_t>(c.size));
        // A multipart upload reports the complete answer's ETag, while a single PUT reports its
        // own.
        EXPECT_EQ(result.etag, c.parts ? "whole-2" : "single");
        EXPECT_EQ(progress.totalUnitCount(), c.progressTotal);
        EXPECT_EQ(progress.completedUnitCount(), c.progressTotal);
        std::size_t puts = 0;
        std::size_t parts = 0;
        for (const auto& r : session->requests()) {
            // Part uploads are counted apart from single PUTs; only a single PUT must carry the
            // whole file in one body.
            if (partNumberOf(r)) {
                ++parts;
            } else if (r.request.method == "PUT") {
                ++puts;
                EXPECT_EQ(r.body, pattern(c.size));
            }
        }
        EXPECT_EQ(puts, c.puts);
        EXPECT_EQ(parts, c.parts);
    }
}

// The verification after an upload compares the object's size with the size the upload started
// with, so a file that grew between the size check and the read must go up whole: a body cut
// to the old size would pass that check with the file's end missing.
TEST_F(S3UploaderTest, ASinglePutSendsTheWholeFileNotJustItsStartingSize) {
    // A pseudo-file whose size attribute is 0 while it has contents stands for such a file.
    const std::filesystem::path grown = "/proc/self/cmdline";
    const std::string contents = platform::readWholeFile(grown);
    ASSERT_FALSE(contents.empty());
    // A 1 MiB threshold keeps this a single PUT.
    const auto result = uploader(1 << 20, 10, 4).upload(grown, "k", {}, nullptr, {}, {});
    // The reported size is the size taken at the start, 0 here, even though the body carries every
    // byte read.
    EXPECT_EQ(result.size, 0);
    // Exactly one request goes out: the single PUT, not a multipart upload.
    ASSERT_EQ(session->calls(), 1);
    EXPECT_EQ(session->lastRequest().body, contents);
}

// ...but never more than one byte past the threshold: a file that grew beyond it would go up as
// one request of any size, held whole in memory.
TEST_F(S3UploaderTest, ASinglePutReadsAtMostOneBytePastTheThreshold) {
    const std::filesystem::path grown = "/proc/self/cmdline";
    // More than 5 bytes, so reading threshold + 1 = 5 bytes already finds the file past the
    // threshold of 4.
    ASSERT_GT(platform::readWholeFile(grown).size(), 5u);
    try {
        uploader(4, 10, 4).upload(grown, "k", {}, nullptr, {}, {});
        ADD_FAILURE() << "a file past the threshold went up in one request";
    } catch (const platform::FileError& e) {
        EXPECT_EQ(e.code(), 256);
        EXPECT_STREQ(e.what(), "The file changed while it was being uploaded");
    }
    // The overgrown file is found while reading, before any request goes out.
    EXPECT_EQ(session->calls(), 0);
}

// A pipe has no size to plan by and may never end; a folder has no contents to send.
TEST_F(S3UploaderTest, OnlyRegularFilesAreUploaded) {
    const auto folder = dir.path() / "folder";
    std::filesystem::create_directory(folder);
    const auto pipe = dir.path() / "pipe";
    // The fifo is the non-regular case whose open would otherwise block.
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    // Something writes to the pipe, so that reading it would not block forever.
    std::thread writer([&] {
        // Opening for writing blocks until some reader opens the pipe.
        const int fd = ::open(pipe.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd >= 0) {
            (void)!::write(fd, "piped", 5);
            ::close(fd);
        }
    });
    // A folder and a pipe must both be refused with featureUnsupported.
    for (const auto& path : {folder, pipe}) {
        SCOPED_TRACE(path);
        try {
            uploader(1 << 20, 10, 4).upload(path, "k", {}, nullptr, {}, {});
            ADD_FAILURE() << "uploaded something that is not a regular file";
        } catch (const platform::FileError& e) {
            EXPECT_EQ(e.code(), platform::FileErrorCode::featureUnsupported);
        }
    }
    // Lets the writer's open return, whatever happened above.
    const int reader = ::open(pipe.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    // The non-blocking read open above means the writer's open can return, so this join cannot
    // hang.
    writer.join();
    ::close(reader);
    // Neither path reached the network.
    EXPECT_EQ(session->calls(), 0);
}

TEST_F(S3UploaderTest, ASinglePutReportsProgressWhileSending) {
    platform::TransferProgress progress;
    std::vector<std::int64_t> seen;
    override = [&](const RecordedRequest&) -> std::optional<FakeReply> {
        FakeReply reply = etagReply("single");
        reply.duringUpload = [&](const platform::HttpTransferObserver& observer, std::int64_t size,
                                 std::stop_token) {
            // The fake reports a quarter, a half and then all of the body as sent.
            for (const std::int64_t sent : {size / 4, size / 2, size}) {
                observer.bodySent(sent, size);
                // Records progress at the moment of each report, not only after the upload ends.
                seen.push_back(progress.completedUnitCount());
            }
        };
        return reply;
    };
    uploader(1000, 10, 4).upload(writeFile(pattern(800)), "k", {}, &progress, {}, {});
    // An 800-byte body gives 200, 400 and 800, so progress follows the bytes the single PUT
    // reports as sent.
    EXPECT_EQ(seen, (std::vector<std::int64_t>{200, 400, 800}));
    EXPECT_EQ(progress.completedUnitCount(), 800);
}

TEST_F(S3UploaderTest, PartsCarryTheFileAndCompleteListsEveryPart) {
    // 95 bytes at a part size of 10 make ten parts, the last one 5 bytes.
    const std::string bytes = pattern(95);
    const auto file = writeFile(bytes);
    std::vector<std::string> ids;
    const auto result =
        uploader(10, 10, 3).upload(file, "dir/k", {{"mtime", "1700000000"}}, nullptr,
                                   [&](const std::string& id) {
                                       // Handed over before any part starts.
                                       EXPECT_TRUE(requestsWhere([](const RecordedRequest& r) {
                                                       // Checks that the id callback runs while no part has
                                                       // yet been recorded.
                                                       return partNumberOf(r).has_value();
                                                   }).empty());
                                       ids.push_back(id);
                                   },
                                   {});
    EXPECT_EQ(result.etag, "whole-2");
    EXPECT_EQ(ids, std::vector<std::string>{"up-1"});

    const auto creates = requestsWhere(isCreate);
    ASSERT_EQ(creates.size(), 1u);
    // Metadata goes out as an x-amz-meta- header on the create request, and no Content-Type is
    // added when none is given.
    EXPECT_EQ(creates[0].request.headers.get("x-amz-meta-mtime"), "1700000000");
    EXPECT_FALSE(creates[0].request.headers.contains("Content-Type"));

    std::map<int, std::string> parts;
    for (const auto& r : session->requests()) {
        if (auto n = partNumberOf(r)) {
            // Parts are sent with an unsigned payload.
            EXPECT_EQ(r.request.headers.get("x-amz-content-sha256"), "UNSIGNED-PAYLOAD");
            // A map keyed by part number joins bodies in number order, whatever order they were
            // sent in.
            parts[*n] = r.body;
        }
    }
    ASSERT_EQ(parts.size(), 10u);
    std::string joined;
    for (const auto& [n, body] : parts) {
        joined += body;
    }
    EXPECT_EQ(joined, bytes);
    // 95 = 9 × 10 + 5, so part 10 holds the last 5 bytes.
    EXPECT_EQ(parts[10].size(), 5u);

    const auto completes = requestsWhere(isComplete);
    ASSERT_EQ(completes.size(), 1u);
    std::string expected = "<CompleteMultipartUpload>";
    for (int n = 1; n <= 10; ++n) {
        expected += "<Part><PartNumber>" + std::to_string(n) + "</PartNumber><ETag>\"part-" +
                    std::to_string(n) + "\"</ETag></Part>";
    }
    // The completion lists every part in ascending number order with its quoted ETag.
    EXPECT_EQ(completes[0].body, expected + "</CompleteMultipartUpload>");
    // A successful upload sends no abort.
    EXPECT_TRUE(requestsWhere(isAbort).empty());
}

TEST_F(S3UploaderTest, NoMoreThanConcurrencyPartsAreInFlight) {
    constexpr int partCount = 10;
    constexpr int concurrency = 4;
    std::mutex mutex;
    std::condition_variable changed;
    int inFlight = 0;
    int finished = 0;
    int peak = 0;
    std::vector<int> started;
    override = [&](const RecordedRequest& r) -> std::optional<FakeReply> {
        const auto part = partNumberOf(r);
        if (!part) {
            return std::nullopt;
        }
        FakeReply reply = serviceReply(r);
        // The part number is captured by value because the callback runs after the override has
        // returned.
        reply.duringUpload = [&, number = *part](const platform::HttpTransferObserver&,
                                                 std::int64_t, std::stop_token) {
            std::unique_lock lock(mutex);
            started.push_back(number);
            // Every part start raises the in-flight count and the recorded peak under the lock.
            peak = std::max(peak, ++inFlight);
            changed.notify_all();
            // Hold each part until as many are in flight as may be, so the limit is reached.
            changed.wait_for(lock, std::chrono::seconds(5), [&] {
                // Holds each part until min(concurrency, parts left) are in flight. Once 8 of 10
                // parts are finished the target drops to 2, so the tail is not held for the full
                // five seconds.
                return inFlight >= std::min(concurrency, partCount - finished);
            });
            --inFlight;
            ++finished;
            changed.notify_all();
        };
        return reply;
    };
    uploader(10, 10, concurrency).upload(writeFile(pattern(100)), "k", {}, nullptr, {}, {});
    // The peak must equal the limit: never above it, and actually reached.
    EXPECT_EQ(peak, concurrency);
    ASSERT_EQ(started.size(), 10u);
    // The first four parts to start are 1 to 4 in some order, so parts begin in number order up to
    // the limit.
    EXPECT_EQ(std::set<int>(started.begin(), started.begin() + 4), (std::set<int>{1, 2, 3, 4}));
}

// Many parts finishing together: each must be in the list the completion sends, and in the
// progress, exactly once.
TEST_F(S3UploaderTest, PartsFinishingTogetherAreEachRecordedOnce) {
    constexpr int partCount = 200;
    constexpr int wave = 8;  // what the fixture's transfer budget lets send at once
    std::mutex mutex;
    std::condition_variable changed;
    int arrived = 0;
    int released = 0;
    int generation = 0;
    // Only part uploads are held at the barrier; create and complete go straight through.
    override = [&](const RecordedRequest& r) -> std::optional<FakeReply> {
        if (!partNumberOf(r)) {
            return std::nullopt;
        }
        FakeReply reply = serviceReply(r);
        reply.duringUpload = [&](const platform::HttpTransferObserver&, std::int64_t,
                                 std::stop_token) {
            // A barrier: the parts of a wave all leave at once.
            std::unique_lock lock(mutex);
            // The generation at arrival; a waiter leaves once the releasing arrival moves it on.
            const int mine = generation;
            // The arrival that fills the wave releases it. A wave shrinks to the parts not yet
            // released, so a short last wave cannot wait forever.
            if (++arrived == std::min(wave, partCount - released)) {
                released += arrived;
                arrived = 0;
                ++generation;
                changed.notify_all();
                return;
            }
            // Bounded by five seconds so a barrier that never fills still lets the part go.
            changed.wait_for(lock, std::chrono::seconds(5), [&] { return generation != mine; });
        };
        return reply;
    };
    // Ten rounds give concurrent completions more chances to collide.
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(round);
        SetUp();
        // The counters are reset per round; generation is not reset because waiters only compare
        // it with their own snapshot.
        arrived = 0;
        released = 0;
        platform::TransferProgress progress;
        // Bounded: a part lost on its way to the list would leave the upload waiting for it.
        std::stop_source stop;
        auto upload = std::async(std::launch::async, [&] {
            // Threshold 1 and part size 1 give 200 one-byte parts. Concurrency is twice the
            // budget, so the budget of 8 is what groups parts into waves.
            return uploader(1, 1, 2 * wave)
                .upload(writeFile(pattern(partCount)), "k", {}, &progress, {}, stop.get_token());
        });
        if (upload.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
            ADD_FAILURE() << "the upload did not end";
            stop.request_stop();
            // Once stopped, a hung upload must end with a CancellationError rather than hang the
            // test.
            EXPECT_THROW(upload.get(), platform::CancellationError);
            continue;
        }
        upload.get();
        // Each one-byte part adds exactly one unit, so a doubled or lost part changes the 200.
        EXPECT_EQ(progress.completedUnitCount(), partCount);
        const auto completes = requestsWhere(isComplete);
        ASSERT_EQ(completes.size(), 1u);
        std::string expected = "<CompleteMultipartUpload>";
        for (int n = 1; n <= partCount; ++n) {
            expected += "<Part><PartNumber>" + std::to_string(n) + "</PartNumber><ETag>\"part-" +
                        std::to_string(n) + "\"</ETag></Part>";
        }
        EXPECT_EQ(completes[0].body, expected + "</CompleteMultipartUpload>");
    }
}

// An editor saves by writing the file in place or by renaming a new file over it. Parts read
// after such a save would mix two versions in an object of the right size; the upload must fail
// instead, and be aborted.
TEST_F(S3UploaderTest, AFileSavedOverDuringTheUploadFailsIt) {
    struct Case {
        const char* name;
        std::function<void(const std::filesystem::path&)> save;
        // Whether the parts sent after the save still hold the first version.
        bool partsKeepTheFirstVersion;
    };
    const Case cases[] = {
        {"rewritten in place",
         [](const std::filesystem::path& path) {
             // Writes through the same inode, so the descriptor the upload holds sees the new
             // bytes.
             const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
             ASSERT_GE(fd, 0);
             ASSERT_EQ(::pwrite(fd, std::string(30, 'N').data(), 30, 0), 30);
             ::close(fd);
         },
         false},
        {"a new file renamed over it",
         [](const std::filesystem::path& path) {
             auto replacement = path;
             replacement += ".new";
             std::ofstream(replacement, std::ios::binary) << std::string(30, 'N');
             // The rename replaces only the directory entry; a descriptor opened earlier still
             // reads the first inode.
             std::filesystem::rename(replacement, path);
         },
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        // Thirty bytes at part size 10 make three parts.
        const auto file = writeFile(pattern(30));
        // An old modification time, so that a save in the same clock tick still changes it.
        std::filesystem::last_write_time(
            file, std::filesystem::last_write_time(file) - std::chrono::hours(24));
        override = [&](const RecordedRequest& r) -> std::optional<FakeReply> {
            // An empty optional never equals 1, so every request except part 1 falls through.
            if (partNumberOf(r) != 1) {
                return std::nullopt;
            }
            FakeReply reply = serviceReply(r);
            reply.duringUpload = [&](const platform::HttpTransferObserver&, std::int64_t,
                                     std::stop_token) { c.save(file); };
            return reply;
        };
        try {
            // Concurrency 1 sends parts one after another, so any later part is read after the
            // save.
            uploader(10, 10, 1).upload(file, "k", {}, nullptr, {}, {});
            ADD_FAILURE() << "a file saved over was completed";
        } catch (const platform::FileError& e) {
            EXPECT_EQ(e.code(), 256);
            EXPECT_STREQ(e.what(), "The file changed while it was being uploaded");
        }
        // No completion may be sent for a file saved over.
        EXPECT_TRUE(requestsWhere(isComplete).empty());
        // The started multipart upload is aborted exactly once.
        EXPECT_EQ(requestsWhere(isAbort).size(), 1u);
        // Parts are read from the one file opened at the start, never from the path again.
        for (const auto& r : session->requests()) {
            const auto n = partNumberOf(r);
            // Part 1 was read before the save. After an in-place rewrite later parts may hold new
            // bytes, so they are checked only when the save was a rename.
            if (n && (*n == 1 || c.partsKeepTheFirstVersion)) {
                // Part n holds original bytes (n - 1) × 10 up to n × 10; part 2 is
                // pattern(30).substr(10, 10), "klmnopqrst".
                EXPECT_EQ(r.body, pattern(30).substr((*n - 1) * 10, 10)) << *n;
            }
        }
    }
}

TEST_F(S3UploaderTest, ProgressMovesByWholePartsAsTheyFinish) {
    platform::TransferProgress progress;
    std::vector<std::int64_t> completedWhileSending;
    override = [&](const RecordedRequest& r) -> std::optional<FakeReply> {
        if (!partNumberOf(r)) {
            return std::nullopt;
        }
        FakeReply reply = serviceReply(r);
        reply.duringUpload = [&](const platform::HttpTransferObserver&, std::int64_t,
                                 std::stop_token) {
            // Snapshots progress while each part is in flight.
            completedWhileSending.push_back(progress.completedUnitCount());
        };
        return reply;
    };
    // One part at a time, so each part sees exactly the parts before it counted.
    uploader(10, 10, 1).upload(writeFile(pattern(25)), "k", {}, &progress, {}, {});
    // 25 bytes make parts of 10, 10 and 5. Each part sees only earlier whole parts counted, 0, 10
    // and 20, never a partial count.
    EXPECT_EQ(completedWhileSending, (std::vector<std::int64_t>{0, 10, 20}));
    // The total is the file's size in bytes, not the part count.
    EXPECT_EQ(progress.totalUnitCount(), 25);
    EXPECT_EQ(progress.completedUnitCount(), 25);
}

TEST_F(S3UploaderTest, APartIsRetriedAloneUpToThePartPolicy) {
    struct Case {
        const char* name;
        int failures;
        bool succeeds;
    };
    // The part policy allows five attempts: four failures and then a success, or five failures.
    const Case cases[] = {{"fifth attempt succeeds", 4, true}, {"all five fail", 5, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        // Atomic because parts are sent concurrently.
        std::atomic<int> attempts{0};
        override = [&](const RecordedRequest& r) -> std::optional<FakeReply> {
            if (partNumberOf(r) != 2) {
                return std::nullopt;
            }
            const int attempt = ++attempts;
            if (attempt <= c.failures) {
                // 503 SlowDown is retried; the message carries the attempt number so the error
                // that surfaces can be identified.
                return testing::xmlReply(503, "<Error><Code>SlowDown</Code><Message>attempt " +
                                                  std::to_string(attempt) + "</Message></Error>");
            }
            return std::nullopt;
        };
        const auto file = writeFile(pattern(30));
        if (c.succeeds) {
            EXPECT_EQ(uploader(10, 10, 4).upload(file, "k", {}, nullptr, {}, {}).etag, "whole-2");
            EXPECT_TRUE(requestsWhere(isAbort).empty());
        } else {
            try {
                uploader(10, 10, 4).upload(file, "k", {}, nullptr, {}, {});
                ADD_FAILURE() << "expected the part's error";
            } catch (const S3Error& e) {
                // The error thrown is the last attempt's.
                EXPECT_EQ(e.message, "attempt 5");
            }
            const auto aborts = requestsWhere(isAbort);
            ASSERT_EQ(aborts.size(), 1u);
            // The abort names the upload id the create returned.
            EXPECT_EQ(aborts[0].request.url.query, "uploadId=up-1");
            EXPECT_TRUE(requestsWhere(isComplete).empty());
        }
        // Only part 2 is retried, exactly five times in both cases.
        EXPECT_EQ(attempts.load(), 5);
        // The other parts are never sent again; after a failure they may be cancelled before
        // they go out at all.
        std::map<int, int> sends;
        for (const auto& r : session->requests()) {
            if (auto n = partNumberOf(r)) {
                ++sends[*n];
            }
        }
        for (int other : {1, 3}) {
            if (c.succeeds) {
                // After a success the other parts each went out exactly once.
                EXPECT_EQ(sends[other], 1);
            } else {
                EXPECT_LE(sends[other], 1);
            }
        }
    }
}

TEST_F(S3UploaderTest, FailuresAroundTheUpload) {
    struct Case {
        const char* name;
        std::function<std::optional<FakeReply>(const RecordedRequest&)> override;
        const char* expectedCode;
        bool abortSent;
        bool idHandedOver;
    };
    const Case cases[] = {
        {"create fails: nothing to abort",
         [](const RecordedRequest& r) -> std::optional<FakeReply> {
             if (isCreate(r)) {
                 // The create fails, so there is no upload id: no abort is sent and the id
                 // callback never runs.
                 return testing::xmlReply(403, "<Error><Code>AccessDenied</Code></Error>");
             }
             return std::nullopt;
         },
         "AccessDenied", false, false},
        {"complete fails inside a 200 reply",
         [](const RecordedRequest& r) -> std::optional<FakeReply> {
             if (isComplete(r)) {
                 // An Error body inside a 200 answer to a complete is still a failure.
                 return testing::xmlReply(200, "<Error><Code>InternalError</Code></Error>");
             }
             return std::nullopt;
         },
         "InternalError", true, true},
        {"the abort fails too: the earlier error is kept",
         [](const RecordedRequest& r) -> std::optional<FakeReply> {
             if (isComplete(r)) {
                 return testing::xmlReply(400, "<Error><Code>InvalidPart</Code></Error>");
             }
             if (isAbort(r)) {
                 // The abort fails as well; the complete's InvalidPart must still be the error
                 // reported.
                 return testing::xmlReply(500, "<Error><Code>AbortBroke</Code></Error>");
             }
             return std::nullopt;
         },
         "InvalidPart", true, true},
        {"a part fails for good",
         [](const RecordedRequest& r) -> std::optional<FakeReply> {
             // A 403 on part 1 is not retried until success; the upload fails and is aborted.
             if (partNumberOf(r) == 1) {
                 return testing::xmlReply(403, "<Error><Code>AccessDenied</Code></Error>");
             }
             return std::nullopt;
         },
         "AccessDenied", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        override = c.override;
        bool handedOver = false;
        try {
            // 25 bytes at threshold 10 force a multipart upload.
            uploader(10, 10, 2).upload(writeFile(pattern(25)), "k", {}, nullptr,
                                       [&](const std::string&) { handedOver = true; }, {});
            ADD_FAILURE() << "expected a failure";
        } catch (const S3Error& e) {
            EXPECT_EQ(e.code, c.expectedCode);
        }
        // An abort is sent exactly when a create succeeded.
        EXPECT_EQ(requestsWhere(isAbort).size(), c.abortSent ? 1u : 0u);
        // The id is handed over only after a successful create.
        EXPECT_EQ(handedOver, c.idHandedOver);
    }
}

TEST_F(S3UploaderTest, ACancelledUploadIsStillAborted) {
    std::stop_source stop;
    std::atomic<bool> abortDelivered{false};
    override = [&](const RecordedRequest& r) -> std::optional<FakeReply> {
        if (isAbort(r)) {
            FakeReply reply = serviceReply(r);
            // Runs only when the abort's own token is not triggered: it really goes out.
            reply.duringUpload = [&](const platform::HttpTransferObserver&, std::int64_t,
                                     std::stop_token) { abortDelivered = true; };
            return reply;
        }
        if (!partNumberOf(r)) {
            return std::nullopt;
        }
        FakeReply reply = serviceReply(r);
        reply.duringUpload = [&](const platform::HttpTransferObserver&, std::int64_t,
                                 std::stop_token token) {
            // Stopping the upload's source must reach the part's own token, which the next line
            // checks.
            stop.request_stop();  // the user cancels while the part is on its way
            platform::throwIfCancelled(token);
        };
        return reply;
    };
    EXPECT_THROW(
        uploader(10, 10, 1).upload(writeFile(pattern(25)), "k", {}, nullptr, {}, stop.get_token()),
        platform::CancellationError);
    const auto aborts = requestsWhere(isAbort);
    ASSERT_EQ(aborts.size(), 1u);
    EXPECT_EQ(aborts[0].request.url.query, "uploadId=up-1");
    // The abort went out in spite of the cancellation.
    EXPECT_TRUE(abortDelivered.load());
    // A cancelled upload is never completed.
    EXPECT_TRUE(requestsWhere(isComplete).empty());
}

TEST_F(S3UploaderTest, AHangingAbortIsGivenUpAfterItsTimeLimit) {
    testing::ManualClock clock;
    testing::ManualSleeper timer(clock);
    S3ClientSeams seams;
    seams.budget = budget.get();
    // With a manual clock and sleeper, the abort's time limit passes only when the test advances
    // it.
    seams.clock = &clock;
    seams.sleeper = &timer;
    // Replaces the client built in SetUp so that it uses these seams.
    client = std::make_shared<S3HTTPClient>("http://127.0.0.1:9", "us-east-1", "bucket", "AK", "SK",
                                            true, session, seams);
    std::atomic<bool> abortGivenUp{false};
    override = [&](const RecordedRequest& r) -> std::optional<FakeReply> {
        if (partNumberOf(r)) {
            // Every part is refused, which sends the upload to the abort.
            return testing::xmlReply(403, "<Error><Code>AccessDenied</Code></Error>");
        }
        if (!isAbort(r)) {
            return std::nullopt;
        }
        FakeReply reply = serviceReply(r);
        // A dead connection: nothing comes back until the abort's own limit ends the call.
        reply.duringUpload = [&](const platform::HttpTransferObserver&, std::int64_t,
                                 std::stop_token token) {
            // Waits up to about ten seconds of real time and ends early once the abort's token is
            // stopped.
            for (int i = 0; i < 10'000 && !token.stop_requested(); ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            abortGivenUp = token.stop_requested();
            platform::throwIfCancelled(token);
        };
        return reply;
    };
    // Runs on its own thread because upload() blocks until the abort is given up.
    auto upload = std::async(std::launch::async, [&] {
        return uploader(10, 10, 1).upload(writeFile(pattern(25)), "k", {}, nullptr, {}, {});
    });
    // Once the abort is out, the only sleeper left is its time limit.
    for (int i = 0; i < 5'000 && (requestsWhere(isAbort).empty() || timer.sleeping() == 0); ++i) {
        // Polls until the abort has been recorded and its time limit is waiting on the manual
        // sleeper.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Advancing 30 seconds must end the abort's wait; the test relies on the abort's limit being
    // no longer than that.
    timer.advance(std::chrono::seconds(30));
    try {
        upload.get();
        ADD_FAILURE() << "expected the part's error";
    } catch (const S3Error& e) {
        // The part's error is reported, not the cancelled abort.
        EXPECT_EQ(e.code, "AccessDenied");
    }
    // The abort ended because its token was stopped, not because the loop ran out.
    EXPECT_TRUE(abortGivenUp.load());
}

TEST_F(S3UploaderTest, ASinglePutIsRetriedUnderTheObjectPolicy) {
    std::atomic<int> attempts{0};
    override = [&](const RecordedRequest&) -> std::optional<FakeReply> {
        // The first three attempts fail with connection lost, which the object policy retries.
        if (++attempts <= 3) {
            FakeReply reply;
            reply.error = std::make_exception_ptr(platform::UrlError(
                platform::UrlErrorCode::networkConnectionLost, "connection lost"));
            return reply;
        }
        return std::nullopt;
    };
    EXPECT_EQ(uploader(100, 10, 4).upload(writeFile("abc"), "k", {}, nullptr, {}, {}).etag,
              "single");
    // Three failures plus one success.
    EXPECT_EQ(attempts.load(), 4);
    // One wait before each retry and none before the first attempt.
    EXPECT_EQ(sleeper.waits.load(), 3);
}

TEST_F(S3UploaderTest, RefusesSettingsThatCannotFinish) {
    const auto file = writeFile(pattern(30));
    // A zero or negative part size, or zero concurrency, is refused with invalid_argument; a
    // 30-byte file past threshold 10 would otherwise go multipart.
    EXPECT_THROW(uploader(10, 0, 4).upload(file, "k", {}, nullptr, {}, {}), std::invalid_argument);
    EXPECT_THROW(uploader(10, -5, 4).upload(file, "k", {}, nullptr, {}, {}), std::invalid_argument);
    EXPECT_THROW(uploader(10, 10, 0).upload(file, "k", {}, nullptr, {}, {}), std::invalid_argument);
    // The settings are refused before any request is sent.
    EXPECT_EQ(session->calls(), 0);
}

TEST_F(S3UploaderTest, AMissingFileFailsBeforeAnyRequest) {
    EXPECT_THROW(uploader(10, 10, 4).upload(dir.path() / "missing", "k", {}, nullptr, {}, {}),
                 platform::FileError);
    // The file is checked before the network is touched.
    EXPECT_EQ(session->calls(), 0);
}

TEST(S3UploaderPlanTest, PartSizeKeepsUploadsWithinTenThousandParts) {
    // 16 MiB, 2^24 bytes.
    constexpr std::int64_t mib16 = 16'777'216;
    struct Case {
        std::int64_t size;
        std::int64_t partSize;
    };
    // 10,000 parts of 16 MiB cover exactly 167,772,160,000 bytes, so the default part size is
    // kept. One byte more needs a larger part, ceil(167,772,160,001 / 10,000) = 16,777,217.
    const Case cases[] = {
        {16'777'217, mib16},
        {100 * 1'048'576, mib16},
        {167'772'160'000, mib16},
        {167'772'160'001, 16'777'217},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        EXPECT_EQ(S3Uploader::effectivePartSize(c.size, mib16), c.partSize);
        // Ceiling division gives the part count, which must stay within 10,000.
        EXPECT_LE((c.size + c.partSize - 1) / c.partSize, 10'000);
    }
}

}  // namespace
}  // namespace corvane
