// A fetch hands the file it is downloading to the request's progress, so that the system can read
// it as it grows: only a reply of the version asked for is handed over, and each attempt of a
// retried download hands over a file of its own. Against the scripted fault server, which sends
// the versions, cuts and stalls on demand.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "CorvaneProvider/ProviderItem.hpp"
#include "Platform/Errors.hpp"
#include "Platform/PartialFile.hpp"
#include "S3Client/S3HTTPClient.hpp"
#include "support/Eventually.hpp"
#include "support/FaultServer.hpp"
#include "tests/CorvaneProvider/ProviderTestSupport.hpp"

namespace corvane {
namespace {

using State = platform::PartialFile::State;
constexpr std::int64_t kBlock = S3HTTPClient::downloadBlockSize;

std::string patterned(std::size_t size, char salt) {
    std::string body(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        body[i] = static_cast<char>(((i * 131) >> 3) + static_cast<std::size_t>(salt));
    }
    return body;
}

// The first `length` bytes as the reader's descriptor gives them.
std::string readThrough(const platform::PartialFile& file, std::int64_t length) {
    std::string bytes(static_cast<std::size_t>(length), '\0');
    std::size_t got = 0;
    while (got < bytes.size()) {
        const ssize_t n =
            ::pread(file.fd(), bytes.data() + got, bytes.size() - got, static_cast<off_t>(got));
        if (n <= 0) {
            break;
        }
        got += static_cast<std::size_t>(n);
    }
    bytes.resize(got);
    return bytes;
}

// Holds every wait between attempts until the test opens it (or the request is cancelled, or
// 30 s pass), so that a test can look at the first attempt's end before the next begins.
class GateSleeper final : public platform::Sleeper {
  public:
    void sleep(std::chrono::nanoseconds, std::stop_token token) override {
        std::unique_lock lock(mutex_);
        ++waits;
        opened_.wait_for(lock, token, std::chrono::seconds(30), [&] { return open_; });
        lock.unlock();
        platform::throwIfCancelled(token);
    }
    void open() {
        {
            std::lock_guard lock(mutex_);
            open_ = true;
        }
        opened_.notify_all();
    }
    std::atomic<int> waits{0};

  private:
    std::mutex mutex_;
    std::condition_variable_any opened_;
    bool open_ = false;
};

class FetchStreamingTest : public testing::ProviderFixture {
  protected:
    void SetUp() override {
        ProviderFixture::SetUp();
        sleeper = &gate;
        account.endpoint = server.endpoint();
        start();
    }

    // A test that failed while a reply was held lets it go, so that the extension can end.
    void TearDown() override {
        server.release();
        gate.open();
        ProviderFixture::TearDown();
    }

    // A row the bucket is said to hold, without a listing.
    ItemRecord seed(const std::string& name, const std::string& etag, std::int64_t size) {
        return openStore()->createLocalItem(ItemRecord::rootParent, name, name, etag, size,
                                            std::nullopt, false);
    }

    GateSleeper gate;
    testing::FaultServer server;
};

// A reader told of one version must never read another's bytes: a reply of another version (the
// object changed since the row was recorded) is delivered at the end with its item, but is never
// handed over while it downloads.
TEST_F(FetchStreamingTest, OnlyAReplyOfTheVersionAskedForIsHandedOver) {
    const struct {
        const char* name;
        std::string rowEtag;
        bool askRowsVersion;  // else no version is asked: the row's ETag is the one expected
        std::string replyEtag;
        bool handedOver;
    } cases[] = {
        {"the row's version asked and sent", "etag1", true, "etag1", true},
        {"no version asked, the row's sent", "etag1", false, "etag1", true},
        {"the row's version asked, the object changed since", "etag1", true, "etag9", false},
        {"no version asked, the object changed since", "etag1", false, "etag9", false},
        {"no version on either side", "", false, "", false},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string body = patterned(1000, static_cast<char>(n));
        const ItemRecord row = seed("f" + std::to_string(n++) + ".bin", c.rowEtag, 1000);
        testing::FaultHeaders headers;
        if (!c.replyEtag.empty()) {
            headers.push_back({"ETag", "\"" + c.replyEtag + "\""});
        }
        server.enqueue(testing::FaultReply::respond(200, body, headers));

        const std::optional<fp::ItemVersion> asked =
            c.askRowsVersion ? std::optional(itemVersionFor(row)) : std::nullopt;
        auto pending = host->fetch(fp::ItemIdentifier(row.id), asked);
        const testing::FetchOutcome outcome = pending->wait();
        ASSERT_EQ(outcome.error, nullptr) << fp::localizedDescription(outcome.error);
        EXPECT_EQ(testing::readFile(*outcome.contents), body) << "delivered either way";
        std::filesystem::remove(*outcome.contents);

        const auto file = pending->progress->contents();
        ASSERT_EQ(file != nullptr, c.handedOver);
        if (file) {
            EXPECT_EQ(file->version(), c.replyEtag);
            EXPECT_EQ(file->reach().state, State::whole);
            EXPECT_EQ(readThrough(*file, 2000), body);
        }
    }
}

TEST_F(FetchStreamingTest, TheSystemReadsTheAskedVersionWhileItDownloads) {
    const std::string body = patterned(3 * kBlock, 'a');
    const ItemRecord row = seed("big.bin", "etag1", 3 * kBlock);
    // The body stalls inside its second block: the first is in the file, the rest to come.
    server.enqueue(
        testing::FaultReply::stall(200, body, kBlock + kBlock / 2, {{"ETag", "\"etag1\""}}));
    auto pending = host->fetch(fp::ItemIdentifier(row.id), itemVersionFor(row));
    ASSERT_TRUE(testing::eventually([&] {
        const auto file = pending->progress->contents();
        return file && file->reach().written == kBlock;
    }));
    const auto file = pending->progress->contents();
    EXPECT_EQ(file->reach().state, State::growing);
    EXPECT_EQ(file->total(), 3 * kBlock);
    EXPECT_EQ(readThrough(*file, kBlock), body.substr(0, kBlock));
    EXPECT_FALSE(pending->done());

    server.release();
    const testing::FetchOutcome outcome = pending->wait();
    ASSERT_EQ(outcome.error, nullptr) << fp::localizedDescription(outcome.error);
    EXPECT_EQ(file->reach().state, State::whole);
    EXPECT_EQ(readThrough(*file, 4 * kBlock), body);
    EXPECT_EQ(pending->progress->contents(), file) << "one attempt, one file";
}

// A cut attempt's file ends failed, so that its reader turns away; the next attempt writes and
// hands over a file of its own, never the first one grown on from where it broke.
TEST_F(FetchStreamingTest, EachAttemptOfARetriedDownloadHandsOverItsOwnFile) {
    const std::string body = patterned(2 * kBlock + 500, 'r');
    const ItemRecord row = seed("retried.bin", "etag1", static_cast<std::int64_t>(body.size()));
    server.enqueue(
        testing::FaultReply::truncated(200, body, kBlock + 100, {{"ETag", "\"etag1\""}}));
    server.enqueue(testing::FaultReply::respond(200, body, {{"ETag", "\"etag1\""}}));

    // Shared with the handler, which the progress may outlive the test's locals with.
    struct Seen {
        std::mutex mutex;
        std::vector<std::shared_ptr<platform::PartialFile>> files;
    };
    const auto seen = std::make_shared<Seen>();
    auto pending = host->fetch(fp::ItemIdentifier(row.id), itemVersionFor(row));
    ASSERT_TRUE(testing::eventually([&] { return gate.waits == 1; }))
        << "the cut attempt is tried again";
    const auto first = pending->progress->contents();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->reach().state, State::failed);
    EXPECT_LT(first->reach().written, first->total());
    pending->progress->setContentsHandler(
        [seen, progress = std::weak_ptr<fp::Progress>(pending->progress)] {
            if (const auto held = progress.lock()) {
                std::lock_guard lock(seen->mutex);
                seen->files.push_back(held->contents());
            }
        });

    gate.open();
    const testing::FetchOutcome outcome = pending->wait();
    ASSERT_EQ(outcome.error, nullptr) << fp::localizedDescription(outcome.error);
    EXPECT_EQ(testing::readFile(*outcome.contents), body);
    pending->progress->setContentsHandler({});

    std::lock_guard lock(seen->mutex);
    ASSERT_EQ(seen->files.size(), 2u) << "the first file when the handler was set, then the second";
    EXPECT_EQ(seen->files[0], first);
    const auto second = seen->files[1];
    ASSERT_TRUE(second);
    EXPECT_NE(second, first);
    EXPECT_EQ(second->reach().state, State::whole);
    EXPECT_EQ(readThrough(*second, 3 * kBlock), body);
    EXPECT_EQ(first->reach().state, State::failed) << "the first stays failed";
    struct stat firstStat {};
    struct stat secondStat {};
    ASSERT_EQ(::fstat(first->fd(), &firstStat), 0);
    ASSERT_EQ(::fstat(second->fd(), &secondStat), 0);
    EXPECT_NE(firstStat.st_ino, secondStat.st_ino) << "the second attempt wrote a new file";
}

}  // namespace
}  // namespace corvane
