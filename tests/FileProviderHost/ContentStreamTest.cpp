// Reads that overlap their download: a reader's open answers once the download of the version
// the kernel was told of has begun, each read waits for its bytes, and what a failed attempt
// left is never joined to another version's bytes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "FileProviderHost/FileOperations.hpp"
#include "FileProviderHost/KernelRequests.hpp"
#include "Platform/PartialFile.hpp"
#include "support/Eventually.hpp"
#include "support/ManualClock.hpp"
#include "support/TempDir.hpp"
#include "tests/FileProviderHost/ScriptedExtension.hpp"

namespace corvane::host {
namespace {

using testing::ScriptedExtension;
using namespace std::chrono_literals;

// How long a call that must not wait may take before the test calls it stuck: never reached
// when the code is right.
constexpr auto kStuck = 10s;
// How long a call that must wait is watched for an early return.
constexpr auto kWatched = 100ms;

std::string patterned(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<char>('a' + (i * 7) % 26);
    }
    return bytes;
}

std::string readAt(int fd, std::int64_t offset, std::size_t size) {
    std::string out(size, '\0');
    const ssize_t n = ::pread(fd, out.data(), size, offset);
    out.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
    return out;
}

std::string fileBytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The file one download attempt writes, as the test writes it.
class Attempt {
  public:
    Attempt(const std::filesystem::path& path, std::string bytes, std::int64_t total,
            std::string version, std::optional<platform::Date> modified = std::nullopt)
        : path_(path), bytes_(std::move(bytes)) {
        std::ofstream(path_, std::ios::binary).flush();
        file_ = std::make_shared<platform::PartialFile>(::open(path_.c_str(), O_RDONLY | O_CLOEXEC),
                                                        total, std::move(version), modified);
    }
    // The first `end` bytes are in the file.
    void write(std::size_t end) {
        std::ofstream(path_, std::ios::binary | std::ios::app)
            << bytes_.substr(written_, end - written_);
        written_ = end;
        file_->advance(static_cast<std::int64_t>(end));
    }
    void fail() { file_->finish(false); }
    void finish() { file_->finish(true); }
    const std::shared_ptr<platform::PartialFile>& file() const { return file_; }

  private:
    std::filesystem::path path_;
    std::string bytes_;
    std::size_t written_ = 0;
    std::shared_ptr<platform::PartialFile> file_;
};

class ContentStreamTest : public ::testing::Test {
  protected:
    void SetUp() override {
        extension->onFetch = [this](const std::string&, const std::shared_ptr<fp::Progress>& p) {
            std::lock_guard lock(mutex);
            progresses.push_back(p);
            if (first) {
                p->publishContents(first->file());
            }
        };
        extension->hold("fetch");
        replica = std::make_shared<Replica>(temp.path() / "replica");
        ops = std::make_unique<FileOperations>(extension, replica);
        ops->setFolderClock(&clock);
    }

    void TearDown() override {
        extension->release("fetch");
        ops.reset();
    }

    // A file only the server holds, listed here.
    Inode coldFile(const std::string& name) {
        extension->add(ScriptedExtension::root(), name, false, kBytes);
        clock.advance(31s);  // the root is listed again
        ops->readdir(kRootInode);
        return ops->lookup(kRootInode, name).inode;
    }

    std::size_t progressCount() {
        std::lock_guard lock(mutex);
        return progresses.size();
    }

    std::shared_ptr<fp::Progress> lastProgress() {
        std::lock_guard lock(mutex);
        return progresses.empty() ? nullptr : progresses.back();
    }

    FileOperations::Opened openToRead(Inode inode) {
        auto opening = std::async(std::launch::async, [&] { return ops->openToRead(inode); });
        if (opening.wait_for(kStuck) != std::future_status::ready) {
            extension->release("fetch");
            ADD_FAILURE() << "the reader's open waited for the whole download";
        }
        return opening.get();
    }

    const std::string kBytes = patterned(1000);
    testing::TempDir temp;
    testing::ManualClock clock;
    std::shared_ptr<ScriptedExtension> extension =
        std::make_shared<ScriptedExtension>(temp.path() / "tmp");
    std::shared_ptr<Replica> replica;
    std::unique_ptr<FileOperations> ops;
    std::mutex mutex;
    std::vector<std::shared_ptr<fp::Progress>> progresses;  // guarded by mutex
    std::optional<Attempt> first;                           // published as each fetch starts
};

TEST_F(ContentStreamTest, AReadersOpenAnswersOnceItsVersionBeganAndEachReadWaitsForItsBytes) {
    const Inode inode = coldFile("big.bin");
    const platform::Date stored(978307200000000);  // 2001-01-01, which the listing did not show
    first.emplace(temp.path() / "a1", kBytes, kBytes.size(), "e1", stored);
    first->write(100);

    std::vector<Inode> forgotten;
    auto opening = std::async(std::launch::async, [&] {
        return openForKernel(*ops, inode, false, true, nullptr,
                             [&](Inode i) { forgotten.push_back(i); });
    });
    if (opening.wait_for(kStuck) != std::future_status::ready) {
        extension->release("fetch");
        ADD_FAILURE() << "the reader's open waited for the whole download";
    }
    FileOperations::Opened opened = opening.get();
    ASSERT_TRUE(opened.stream);
    // The date the version stores is the file's before the open answers, and the kernel asks.
    EXPECT_EQ(ops->getattr(inode).modified, stored);
    EXPECT_EQ(forgotten, std::vector<Inode>{inode});

    EXPECT_TRUE(opened.stream->ready(0, 100));
    EXPECT_FALSE(opened.stream->ready(0, 101));
    auto reading = std::async(std::launch::async,
                              [&] { return opened.stream->await(50, 200, std::stop_token{}); });
    EXPECT_EQ(reading.wait_for(kWatched), std::future_status::timeout)
        << "a read answered before its bytes came";
    first->write(300);
    EXPECT_EQ(readAt(reading.get(), 50, 200), kBytes.substr(50, 200));

    // An open that may write waits for the whole file, as before.
    auto writing = std::async(std::launch::async, [&] { return ops->open(inode, false); });
    EXPECT_EQ(writing.wait_for(kWatched), std::future_status::timeout);

    // A read running past the end waits only for the version's last byte.
    first->write(kBytes.size());
    first->finish();
    EXPECT_EQ(readAt(opened.stream->await(900, 4096, {}), 900, 4096), kBytes.substr(900));

    // Read to its end, the file is here once its reader's close returns.
    auto closing = std::async(std::launch::async, [&] { opened.stream->close(); });
    EXPECT_EQ(closing.wait_for(kWatched), std::future_status::timeout)
        << "the close returned before the file was here";
    extension->release("fetch");
    closing.get();
    EXPECT_TRUE(replica->item(inode)->materialised);
    EXPECT_EQ(fileBytes(writing.get()), kBytes);
    opened.stream.reset();
    ops->release(inode, false);
    ops->release(inode, false);
    EXPECT_EQ(extension->cancelledFetches, 0);
}

// The open waits for the download's end, as it did before reads could overlap it, whenever what
// the download writes may not be the version the kernel was told of.
TEST_F(ContentStreamTest, AnOpenWaitsForTheWholeFileWhenTheDownloadMayBeAnotherVersion) {
    struct Case {
        const char* what;
        bool publish;
        std::int64_t total;
        bool failedBeforeTheOpen;
    };
    const std::int64_t size = static_cast<std::int64_t>(kBytes.size());
    const Case cases[] = {
        {"a reply of another size", true, size + 1, false},
        {"no reply published", false, size, false},
        {"a published attempt that failed", true, size, true},
    };
    int serial = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name = "f" + std::to_string(++serial);
        const Inode inode = coldFile(name);
        first.reset();
        if (c.publish) {
            first.emplace(temp.path() / name, kBytes, c.total, "e1");
            first->write(100);
            if (c.failedBeforeTheOpen) {
                first->fail();
            }
        }
        extension->hold("fetch");
        auto opening = std::async(std::launch::async, [&] { return ops->openToRead(inode); });
        EXPECT_EQ(opening.wait_for(kWatched), std::future_status::timeout)
            << "the open answered before the download ended";
        extension->release("fetch");
        const FileOperations::Opened opened = opening.get();
        EXPECT_FALSE(opened.stream);
        EXPECT_EQ(fileBytes(opened.contents), kBytes);
        ops->release(inode, false);
    }
}

// An attempt fails after the open answered: only another attempt of the same version and size
// goes on where it stopped; anything else fails the reads still waiting, never mixing bytes.
TEST_F(ContentStreamTest, AReadPastAFailedAttemptGoesOnOnlyWithTheSameVersion) {
    enum class Then { sameVersion, otherVersion, otherSize, fetchEnds };
    struct Case {
        const char* what;
        Then then;
        int error;  // 0: the read gets the bytes
    };
    const Case cases[] = {
        {"the next attempt brings the same version", Then::sameVersion, 0},
        {"the next attempt brings another version", Then::otherVersion, EIO},
        {"the next attempt brings another size", Then::otherSize, EIO},
        {"the fetch ends without another attempt", Then::fetchEnds, EIO},
    };
    const std::int64_t size = static_cast<std::int64_t>(kBytes.size());
    int serial = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name = "f" + std::to_string(++serial);
        const Inode inode = coldFile(name);
        extension->hold("fetch");
        first.emplace(temp.path() / (name + ".1"), kBytes, size, "e1");
        first->write(100);
        FileOperations::Opened opened = openToRead(inode);
        ASSERT_TRUE(opened.stream);
        auto reading = std::async(std::launch::async, [&] {
            try {
                return readAt(opened.stream->await(100, 200, {}), 100, 200);
            } catch (const FileSystemError& error) {
                return std::string("errno ") + std::to_string(error.errnoValue());
            }
        });
        first->fail();
        std::optional<Attempt> next;
        switch (c.then) {
            case Then::sameVersion:
                next.emplace(temp.path() / (name + ".2"), kBytes, size, "e1");
                break;
            case Then::otherVersion:
                next.emplace(temp.path() / (name + ".2"), patterned(1000).replace(0, 1, "Z"), size,
                             "e2");
                break;
            case Then::otherSize:
                next.emplace(temp.path() / (name + ".2"), kBytes + "!", size + 1, "e1");
                break;
            case Then::fetchEnds:
                lastProgress()->cancel();
                break;
        }
        if (next) {
            lastProgress()->publishContents(next->file());
            next->write(400);
        }
        const std::string got = reading.get();
        EXPECT_EQ(got, c.error == 0 ? kBytes.substr(100, 200) : "errno " + std::to_string(c.error));
        // The bytes the failed attempt had written stay readable: they are of one version.
        EXPECT_EQ(readAt(opened.stream->await(0, 100, {}), 0, 100), kBytes.substr(0, 100));
        extension->release("fetch");
        opened.stream.reset();
        ops->release(inode, false);
    }
}

// A reader that closes before the download ends gives up its share of the fetch, which goes on
// to its end all the same: a file read in part is here for the next open. It is cancelled only
// when every reader waiting for it was interrupted while it waited.
TEST_F(ContentStreamTest, AStreamedFileClosedEarlyKeepsItsDownloadUnlessItsReadersWereInterrupted) {
    const std::int64_t size = static_cast<std::int64_t>(kBytes.size());
    struct Case {
        const char* name;
        bool interrupted;
        bool readOn;  // after the interrupt, it read on and got bytes
    };
    for (const Case& c : {Case{"closed", false, false}, Case{"interrupted", true, false},
                          Case{"interrupted-then-read-on", true, true}}) {
        SCOPED_TRACE(c.name);
        const Inode inode = coldFile(c.name);
        extension->hold("fetch");
        const int cancelled = extension->cancelledFetches;
        first.emplace(temp.path() / (std::string(c.name) + ".1"), kBytes, size, "e1");
        first->write(100);
        FileOperations::Opened opened = openToRead(inode);
        ASSERT_TRUE(opened.stream);
        if (c.interrupted) {
            std::stop_source stop;
            auto reading = std::async(std::launch::async, [&] {
                try {
                    opened.stream->await(100, 200, stop.get_token());
                    return 0;
                } catch (const FileSystemError& error) {
                    return error.errnoValue();
                }
            });
            EXPECT_EQ(reading.wait_for(kWatched), std::future_status::timeout);
            stop.request_stop();
            EXPECT_EQ(reading.get(), EINTR);
        }
        if (c.readOn) {
            first->write(300);
            EXPECT_EQ(readAt(opened.stream->await(100, 200, {}), 100, 200),
                      kBytes.substr(100, 200));
        }
        const bool stops = c.interrupted && !c.readOn;
        opened.stream->close();
        opened.stream.reset();
        ops->release(inode, false);
        EXPECT_EQ(extension->cancelledFetches - cancelled, stops ? 1 : 0);
        extension->release("fetch");
        ASSERT_TRUE(testing::eventually([&] { return extension->waiting("fetch") == 0; }));
        EXPECT_EQ(replica->item(inode)->materialised, !stops);
    }
    {
        SCOPED_TRACE("the reader alone, after every byte came");
        const Inode inode = coldFile("read");
        extension->hold("fetch");
        first.emplace(temp.path() / "read.1", kBytes, size, "e1");
        first->write(kBytes.size());
        FileOperations::Opened opened = openToRead(inode);
        ASSERT_TRUE(opened.stream);
        opened.stream.reset();
        ops->release(inode, false);
        EXPECT_EQ(extension->cancelledFetches, 1) << "a download all of whose bytes came";
        extension->release("fetch");
        EXPECT_TRUE(replica->item(inode)->materialised);
    }
    {
        SCOPED_TRACE("a writer waits too");
        const Inode inode = coldFile("shared");
        first.reset();
        extension->hold("fetch");
        const std::size_t fetches = progressCount();
        auto writing = std::async(std::launch::async, [&] { return ops->open(inode, false); });
        // The fetch is recorded before its progress is handed over: wait for the progress.
        ASSERT_TRUE(testing::eventually([&] { return progressCount() == fetches + 1; }));
        Attempt attempt(temp.path() / "shared.1", kBytes, size, "e1");
        lastProgress()->publishContents(attempt.file());
        FileOperations::Opened opened = openToRead(inode);
        ASSERT_TRUE(opened.stream);
        opened.stream.reset();
        ops->release(inode, false);
        extension->release("fetch");
        EXPECT_EQ(fileBytes(writing.get()), kBytes);
        EXPECT_EQ(extension->cancelledFetches, 1);
        ops->release(inode, false);
    }
}

// One descriptor of a streamed file closes (a forked child's copy, a dup) while another waits for
// its bytes: the waiting read goes on and gets them.
TEST_F(ContentStreamTest, AClosedCopyOfTheDescriptorEndsNoOtherReadersWait) {
    const Inode inode = coldFile("shared.bin");
    first.emplace(temp.path() / "shared.1", kBytes, kBytes.size(), "e1");
    first->write(100);
    FileOperations::Opened opened = openToRead(inode);
    ASSERT_TRUE(opened.stream);
    auto reading = std::async(std::launch::async, [&] {
        try {
            return readAt(opened.stream->await(100, 200, {}), 100, 200);
        } catch (const FileSystemError& error) {
            return std::string("errno ") + std::to_string(error.errnoValue());
        }
    });
    EXPECT_EQ(reading.wait_for(kWatched), std::future_status::timeout);
    opened.stream->close();
    EXPECT_EQ(reading.wait_for(kWatched), std::future_status::timeout)
        << "the close of another descriptor ended the wait";
    first->write(kBytes.size());
    EXPECT_EQ(reading.get(), kBytes.substr(100, 200));
    first->finish();
    extension->release("fetch");
    opened.stream.reset();
    ops->release(inode, false);
}

// A fetch that ends after the replica moved on (a newer version from a listing, a rename here)
// puts neither the older version nor the old name back; the open waiting for it gets the version
// the replica holds, and the fetched bytes stay only when they are that version.
TEST_F(ContentStreamTest, AFetchEndingAfterTheReplicaMovedOnPutsNothingOlderBack) {
    extension->fetchesAnswerWhatTheyBegan = true;
    struct Case {
        const char* name;
        bool newer;
        bool renamed;
    };
    const std::string newer = "the version another writer saved";
    for (const Case& c : {Case{"newer", true, false}, Case{"renamed", false, true},
                          Case{"renamed-and-newer", true, true}}) {
        SCOPED_TRACE(c.name);
        first.reset();
        const std::string name = std::string(c.name) + ".txt";
        const std::string moved = "moved-" + name;
        const Inode inode = coldFile(name);
        const std::string id = *replica->item(inode)->identifier;
        extension->hold("fetch");
        const std::size_t fetches = extension->count("fetch");
        auto opening = std::async(std::launch::async, [&] { return ops->open(inode, false); });
        ASSERT_TRUE(testing::eventually([&] { return extension->count("fetch") == fetches + 1; }));
        if (c.renamed) {
            ops->rename(kRootInode, name, kRootInode, moved, false);
        }
        if (c.newer) {
            extension->changeRemotely(id, newer);
            clock.advance(31s);  // the root is listed again
            ops->readdir(kRootInode);
        }
        extension->release("fetch");
        const std::string expected = c.newer ? newer : kBytes;
        EXPECT_EQ(fileBytes(opening.get()), expected);
        const auto now = replica->item(inode);
        ASSERT_TRUE(now);
        EXPECT_EQ(now->name, c.renamed ? moved : name);
        EXPECT_EQ(ops->getattr(inode).size, static_cast<std::int64_t>(expected.size()));
        EXPECT_EQ(extension->count("fetch"), fetches + (c.newer ? 2 : 1));
        ops->release(inode, false);
    }
}

// A fetch that brings another size or date than the replica showed tells the kernel to forget
// the attributes it holds: a reader's open may have answered with the old size, and the kernel
// would read no further than that.
TEST_F(ContentStreamTest, AFetchBringingAnotherSizeMakesTheKernelForgetTheOldOne) {
    class ForgettingNotifier final : public KernelNotifier {
      public:
        void invalidateInode(Inode) override {}
        void invalidateEntry(Inode, const std::string&) override {}
        void forgetAttributes(Inode inode) override {
            std::lock_guard lock(mutex);
            forgotten.push_back(inode);
        }
        std::mutex mutex;
        std::vector<Inode> forgotten;  // guarded by mutex
    } notifier;
    ops->setKernelNotifier(&notifier);
    first.reset();
    const Inode inode = coldFile("grown.bin");
    extension->changeRemotely(*replica->item(inode)->identifier, kBytes + "and more");
    extension->release("fetch");
    EXPECT_EQ(fileBytes(ops->open(inode, false)), kBytes + "and more");
    ops->release(inode, false);
    ops->setKernelNotifier(nullptr);
    EXPECT_EQ(notifier.forgotten, std::vector<Inode>{inode});
}

// A file removed while a reader streams it: the reader keeps its bytes, and the download that
// ends after the removal leaves nothing in the replica.
TEST_F(ContentStreamTest, AFileRemovedWhileStreamedLeavesNoContentsBehind) {
    const Inode inode = coldFile("gone.bin");
    first.emplace(temp.path() / "gone.1", kBytes, kBytes.size(), "e1");
    first->write(100);
    FileOperations::Opened opened = openToRead(inode);
    ASSERT_TRUE(opened.stream);
    ops->unlink(kRootInode, "gone.bin");
    first->write(kBytes.size());
    first->finish();
    extension->release("fetch");
    ASSERT_TRUE(testing::eventually([&] { return extension->waiting("fetch") == 0; }));
    EXPECT_EQ(readAt(opened.stream->await(0, kBytes.size(), {}), 0, kBytes.size()), kBytes);
    opened.stream.reset();
    ops->release(inode, false);
    EXPECT_FALSE(std::filesystem::exists(replica->contentsPath(inode)));
}

}  // namespace
}  // namespace corvane::host
