// The uploads of a mounted domain against a scripted extension: each upload reads a snapshot
// that later writes cannot reach, the dirty flag follows what the extension acknowledged, and a
// failed upload keeps the changes for the next attempt.
#include "FileProviderHost/UploadQueue.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>

#include "FileProviderHost/ServedDomain.hpp"
#include "Platform/Logger.hpp"
#include "S3Client/TransferBudget.hpp"
#include "support/Eventually.hpp"
#include "support/ManualClock.hpp"
#include "support/ProcessProbe.hpp"
#include "support/TempDir.hpp"
#include "tests/FileProviderHost/ScriptedExtension.hpp"

namespace corvane::host {
namespace {

using testing::eventually;
using testing::ScriptedExtension;

// Reads the whole file in binary mode, so bytes come back exactly as stored. The tests compare a
// snapshot and a contents file with it byte for byte.
std::string readAll(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Rewrites the file in place, as a write through an open handle does.
void rewrite(const std::filesystem::path& path, const std::string& bytes) {
    // Truncating through the same path keeps the file's inode. A hard link to that inode would
    // therefore see the new bytes, which is the case the snapshot test must rule out. The rename
    // case writes a new inode instead.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// The fixture's fields are built in the order they are declared: the temporary folder first, then
// the extension and the replica inside it. The queue comes last and is built in the constructor
// body. Destruction runs in reverse, so the queue and its workers go before the replica and
// folders they use.
class UploadQueueTest : public ::testing::Test {
  public:
    // The default queue waits in real time. Its applyUploaded callback hands each item the
    // extension returned after an upload to the replica as an upload-sourced change. The tests
    // then read that item's identifier and dirty flag from the replica.
    UploadQueueTest() {
        UploadQueue::Callbacks callbacks;
        callbacks.applyUploaded = [this](const fp::ItemProperties& item, Inode inode) {
            replica->apply(item, inode, Replica::Source::upload);
        };
        // The queue shares the extension and the replica with the fixture, so a test can script
        // one and inspect the other while uploads run.
        uploads = std::make_unique<UploadQueue>(extension, replica, std::move(callbacks));
    }

    // A local file with `bytes`, written and closed, not yet uploaded.
    Inode localFile(const std::string& name, const std::string& bytes) {
        // Creates the item under the root with date 1. The bytes are written before
        // setMaterialised and noteWritten, so the queue never sees a noted write whose bytes are
        // not yet there. Each test gives its files distinct names.
        const Inode inode = *replica->insertLocal(kRootInode, name, false, platform::Date(1));
        rewrite(replica->contentsPath(inode), bytes);
        replica->setMaterialised(inode, true);
        uploads->noteWritten(inode);
        return inode;
    }

    // Lists the replica's staging folder, where snapshots and unshared copies lie while an upload
    // runs. The tests expect it to be empty once every upload ended, whether the upload succeeded,
    // failed or was left behind by an earlier queue.
    std::vector<std::string> stagingLeftovers() const {
        std::vector<std::string> names;
        for (const auto& entry :
             std::filesystem::directory_iterator(replica->folder() / "staging")) {
            names.push_back(entry.path().filename().string());
        }
        return names;
    }

    // The bound turns a hung upload into a failed assertion instead of a hung test. It returns
    // false if work is still outstanding after five seconds.
    bool settle() { return uploads->waitForAll(std::chrono::seconds(5)); }

    // Waits between attempts in `clock`'s time, which only the test moves.
    void waitInManualTime() {
        // The old queue is destroyed before the new one is built, so two queues never work on the
        // same replica and staging folder at once. The new queue's retry waits go to the manual
        // sleeper: they show in requested() and pass only when the test advances the clock.
        UploadQueue::Callbacks callbacks;
        callbacks.applyUploaded = [this](const fp::ItemProperties& item, Inode inode) {
            replica->apply(item, inode, Replica::Source::upload);
        };
        uploads.reset();
        uploads = std::make_unique<UploadQueue>(extension, replica, std::move(callbacks), &sleeper,
                                                &clock);
    }

    // Uploads served by the workers of a transfer limit of `limit`, waiting in manual time.
    void withTransferLimit(std::int64_t limit) {
        // The last argument is a source the queue asks for the transfer limit. The tests below
        // expect two workers per slot: a limit of 4 leaves eight creations waiting at the
        // extension's hold.
        UploadQueue::Callbacks callbacks;
        callbacks.applyUploaded = [this](const fp::ItemProperties& item, Inode inode) {
            replica->apply(item, inode, Replica::Source::upload);
        };
        uploads.reset();
        uploads = std::make_unique<UploadQueue>(extension, replica, std::move(callbacks), &sleeper,
                                                &clock, [limit] { return limit; });
    }

    // Uploads that start once a scheduled file was quiet for `delay`, waiting in manual time.
    void settlingFor(std::chrono::milliseconds delay) {
        // An empty limit source fills its place in the argument list, so only the settle delay is
        // set here.
        UploadQueue::Callbacks callbacks;
        callbacks.applyUploaded = [this](const fp::ItemProperties& item, Inode inode) {
            replica->apply(item, inode, Replica::Source::upload);
        };
        uploads.reset();
        uploads = std::make_unique<UploadQueue>(extension, replica, std::move(callbacks), &sleeper,
                                                &clock, UploadQueue::LimitSource{}, delay);
    }

    // The temporary folder is declared first so that it is built before, and removed after, every
    // other member that keeps files in it.
    testing::TempDir temp;
    // The scripted extension is given a folder inside the temporary one for its own files.
    std::shared_ptr<ScriptedExtension> extension =
        std::make_shared<ScriptedExtension>(temp.path() / "tmp");
    // The replica lives in its own subfolder; its staging folder is the one stagingLeftovers
    // lists.
    std::shared_ptr<Replica> replica = std::make_shared<Replica>(temp.path() / "replica");
    testing::ManualClock clock;
    // The sleeper is tied to the clock. advance() moves the clock and ends the sleeps whose time
    // came; sleeping() counts the sleeps under way.
    testing::ManualSleeper sleeper{clock};
    // Declared last, so it is destroyed first, while the replica and extension it uses still
    // exist.
    std::unique_ptr<UploadQueue> uploads;
};

// Each case first uploads "one" as a creation, then holds the next modification. It writes "two",
// schedules, and applies its write while the upload of "two" is held. The snapshot must still read
// "two", and the write must go up as a second modification.
TEST_F(UploadQueueTest, AnUploadReadsASnapshotThatLaterWritesCannotReach) {
    // Every way the host writes to a contents file, made while an upload of the file runs.
    struct Case {
        const char* name;
        // With a handle open, the first case rewrites in place without any unshare. The snapshot
        // taken then must already be a copy apart from the contents, not a shared link.
        bool handleOpenAtSnapshot;  // a handle was open when the upload took its snapshot
        std::function<void(UploadQueueTest&, Inode)> write;
        // The contents expected after the case's write, and so the bytes the second modification
        // must carry.
        std::string after;
    };
    const Case cases[] = {
        {"a handle open before writes in place", true,
         [](UploadQueueTest& t, Inode inode) {
             // A plain in-place write: only a snapshot that was copied at the start keeps "two".
             rewrite(t.replica->contentsPath(inode), "three, longer");
         },
         "three, longer"},
        {"a handle opened for writing writes in place", false,
         [](UploadQueueTest& t, Inode inode) {
             t.replica->addOpen(inode, 1);
             // unshare comes before the write, so the contents file stops sharing its inode with
             // the snapshot before any byte changes.
             t.uploads->unshare(inode);
             rewrite(t.replica->contentsPath(inode), "three, longer");
             t.replica->addOpen(inode, -1);
         },
         "three, longer"},
        {"a handle opened for writing appends", false,
         [](UploadQueueTest& t, Inode inode) {
             t.replica->addOpen(inode, 1);
             t.uploads->unshare(inode);
             // Appending to "two" gives "two more", the expected contents.
             std::ofstream(t.replica->contentsPath(inode), std::ios::binary | std::ios::app)
                 << " more";
             t.replica->addOpen(inode, -1);
         },
         "two more"},
        {"an open that empties the file", false,
         [](UploadQueueTest& t, Inode inode) {
             t.replica->addOpen(inode, 1);
             // Passing false asks for contents that start empty; the checks below expect an empty
             // regular file already in place.
             t.uploads->unshare(inode, false);
             // Already in place: a process killed before the open ends leaves an empty
             // file, not a file without contents.
             EXPECT_TRUE(std::filesystem::is_regular_file(t.replica->contentsPath(inode)));
             EXPECT_EQ(readAll(t.replica->contentsPath(inode)), "");
             // The open's own truncation, which the empty file already reflects.
             rewrite(t.replica->contentsPath(inode), "");
             t.replica->addOpen(inode, -1);
         },
         ""},
        {"a truncation without a handle", false,
         [](UploadQueueTest& t, Inode inode) {
             // A write made without a handle goes through writeUnshared. Resizing to one byte
             // keeps the "t" of "two".
             t.uploads->writeUnshared(
                 inode, [&] { std::filesystem::resize_file(t.replica->contentsPath(inode), 1); });
         },
         "t"},
        {"a new file renamed over the contents", false,
         [](UploadQueueTest& t, Inode inode) {
             const auto replacement = t.temp.path() / "replacement";
             rewrite(replacement, "four");
             // The rename swaps the directory entry to a new inode, so the snapshot keeps "two"
             // even without any unshare.
             std::filesystem::rename(replacement, t.replica->contentsPath(inode));
         },
         "four"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case uses its own file, so items left by earlier cases never collide with it.
        const Inode inode = localFile(std::string(c.name) + ".txt", "one");
        uploads->schedule(inode);
        // Settling the first creation makes the later upload a modification of a known item.
        ASSERT_TRUE(settle());
        // The count is taken here, so the final check counts only this case's modifications.
        const std::size_t modifies = extension->count("modify");
        // The next modification call stays waiting at the extension until release, which keeps the
        // upload of "two" running through the case's write.
        extension->hold("modify");
        rewrite(replica->contentsPath(inode), "two");
        uploads->noteWritten(inode);
        // The handle is opened after "two" was written and before the upload takes its snapshot.
        if (c.handleOpenAtSnapshot) {
            replica->addOpen(inode, 1);
        }
        uploads->schedule(inode);
        // One waiting modification means the upload has taken its snapshot and handed it to the
        // extension.
        ASSERT_TRUE(eventually([&] { return extension->waiting("modify") == 1; }));
        // The snapshot path the extension received must exist and must be a file other than the
        // contents file.
        const auto snapshot = extension->calls().back().contentsPath;
        ASSERT_TRUE(snapshot);
        EXPECT_NE(*snapshot, replica->contentsPath(inode));

        c.write(*this, inode);
        EXPECT_EQ(readAll(*snapshot), "two");
        EXPECT_EQ(readAll(replica->contentsPath(inode)), c.after);
        // The case's write is noted before the handle closes, so the queue knows a second upload
        // is owed.
        uploads->noteWritten(inode);
        if (c.handleOpenAtSnapshot) {
            replica->addOpen(inode, -1);
        }

        extension->release("modify");
        ASSERT_TRUE(settle());
        // The upload of "two" went through, and the write made during it went up next.
        EXPECT_EQ(extension->count("modify"), modifies + 2);
        // The remote bytes end as the case's contents, not as the snapshot's "two".
        EXPECT_EQ(extension->remote(*replica->item(inode)->identifier)->bytes, c.after);
        EXPECT_FALSE(replica->item(inode)->dirty);
        EXPECT_TRUE(stagingLeftovers().empty()) << "every snapshot goes once its upload ended";
    }
}

TEST_F(UploadQueueTest, ASnapshotOfAClosedFileSharesItsContentsUntilTheUploadEnds) {
    const Inode inode = localFile("big.bin", "bytes");
    extension->hold("create");
    uploads->schedule(inode);
    ASSERT_TRUE(eventually([&] { return extension->waiting("create") == 1; }));
    const auto snapshot = extension->calls().back().contentsPath;
    ASSERT_TRUE(snapshot);
    // For a closed file the snapshot is the same file as the contents, a hard link rather than a
    // copy.
    EXPECT_TRUE(std::filesystem::equivalent(*snapshot, replica->contentsPath(inode)))
        << "no copy is made of a file nobody has open";
    extension->release("create");
    ASSERT_TRUE(settle());
    // A link count of 1 means the staging link went once the creation ended.
    EXPECT_EQ(std::filesystem::hard_link_count(replica->contentsPath(inode)), 1u);
}

TEST_F(UploadQueueTest, SnapshotsLeftByAnEarlierProcessAreRemovedAtStart) {
    const Inode inode = localFile("doc.txt", "bytes");
    // A hard link in staging, as a snapshot of an unfinished upload would be, made before any new
    // queue starts.
    std::filesystem::create_hard_link(replica->contentsPath(inode),
                                      replica->folder() / "staging" / "7-1");
    uploads.reset();
    // The callbacks are listed by position: applyUploaded first and the others left empty.
    // Building the queue is the start at which leftovers are expected to go.
    uploads = std::make_unique<UploadQueue>(
        extension, replica,
        UploadQueue::Callbacks{[](const fp::ItemProperties&, Inode) {}, {}, {}, {}});
    EXPECT_TRUE(stagingLeftovers().empty());
    // The leftover is removed as a link: the contents keep one link and their bytes.
    EXPECT_EQ(std::filesystem::hard_link_count(replica->contentsPath(inode)), 1u);
    EXPECT_EQ(readAll(replica->contentsPath(inode)), "bytes");
}

// While the first creation is held, a second schedule must not start another upload. After release
// the dirty flag clears, because nothing was noted since the snapshot.
TEST_F(UploadQueueTest, TheDirtyFlagIsClearedOnlyForTheWritesTheExtensionTook) {
    const Inode inode = localFile("doc.txt", "one");
    extension->hold("create");
    uploads->schedule(inode);
    ASSERT_TRUE(eventually([&] { return extension->waiting("create") == 1; }));
    EXPECT_TRUE(uploads->running(inode));
    // Scheduled again while running: no second upload at the same time.
    uploads->schedule(inode);
    EXPECT_EQ(extension->count("create"), 1u);
    extension->release("create");
    ASSERT_TRUE(settle());
    EXPECT_FALSE(replica->item(inode)->dirty);
    EXPECT_FALSE(uploads->running(inode));
    EXPECT_EQ(extension->count("modify"), 0u) << "nothing was written since the snapshot";
}

TEST_F(UploadQueueTest, AFailedUploadKeepsTheChangesForTheNextAttempt) {
    const Inode inode = localFile("doc.txt", "precious");
    extension->failNext("create", std::make_exception_ptr(fp::FileProviderError(
                                      fp::FileProviderErrorCode::serverUnreachable)));
    uploads->schedule(inode);
    ASSERT_TRUE(settle());
    // After the failure the item stays dirty and has no identifier, and its snapshot has still
    // been removed from staging.
    EXPECT_TRUE(replica->item(inode)->dirty);
    EXPECT_FALSE(replica->item(inode)->identifier);
    EXPECT_TRUE(stagingLeftovers().empty());
    EXPECT_EQ(replica->dirtyItems().size(), 1u);

    // scheduleLeftovers schedules the dirty items, and the second creation succeeds with the
    // original bytes.
    uploads->scheduleLeftovers();
    ASSERT_TRUE(settle());
    EXPECT_FALSE(replica->item(inode)->dirty);
    const auto id = extension->idOf(ScriptedExtension::root(), "doc.txt");
    ASSERT_TRUE(id);
    EXPECT_EQ(extension->remote(*id)->bytes, "precious");
    EXPECT_EQ(extension->count("create"), 2u);
}

TEST_F(UploadQueueTest, AFailedUploadIsTriedAgainWithAGrowingDelayUntilItGoesUp) {
    // A server that is down for a while: the upload must go once it is back, without a restart
    // of the process and without a new write to the file.
    waitInManualTime();
    const auto unreachable = std::make_exception_ptr(
        fp::FileProviderError(fp::FileProviderErrorCode::serverUnreachable));
    // The counter is atomic because the hook runs on an upload thread. The post-decrement is true
    // for eleven calls (from 11 down to 1), so creations 1 to 11 fail and the twelfth succeeds.
    std::atomic<int> failuresLeft = 11;
    extension->setOnCall([&](const ScriptedExtension::Call& call) {
        if (call.kind == "create" && failuresLeft-- > 0) {
            // Armed from inside the call, so that very creation fails.
            extension->failNext("create", unreachable);
        }
    });
    const Inode inode = localFile("doc.txt", "precious");
    uploads->schedule(inode);
    for (int attempt = 1; attempt <= 11; ++attempt) {
        SCOPED_TRACE(attempt);
        // Before each advance the test waits until the attempt's wait has been requested and is
        // asleep. Attempt n then finds n waits and n creations.
        ASSERT_TRUE(eventually([&] {
            return sleeper.requested().size() == static_cast<std::size_t>(attempt) &&
                   sleeper.sleeping() == 1;
        }));
        EXPECT_EQ(extension->count("create"), static_cast<std::size_t>(attempt));
        EXPECT_TRUE(replica->item(inode)->dirty);
        EXPECT_FALSE(uploads->running(inode)) << "a wait to try again holds up no rename";
        // Advancing by the longest retry delay ends whichever wait is under way.
        sleeper.advance(UploadQueue::kLastRetry);
    }
    ASSERT_TRUE(eventually([&] { return !replica->item(inode)->dirty; }));
    ASSERT_TRUE(settle());
    // The hook captures this test's locals by reference, so it is removed before they go out of
    // scope.
    extension->setOnCall(nullptr);
    const auto id = extension->idOf(ScriptedExtension::root(), "doc.txt");
    ASSERT_TRUE(id);
    EXPECT_EQ(extension->remote(*id)->bytes, "precious");
    using std::chrono::seconds;
    // The delays start at 1 s and double, capped at 300 s. After 256 s the next would be 512,
    // which gives 300, and then 300 again: eleven waits in all.
    const std::vector<std::chrono::nanoseconds> doubling{
        seconds(1),  seconds(2),   seconds(4),   seconds(8),   seconds(16), seconds(32),
        seconds(64), seconds(128), seconds(256), seconds(300), seconds(300)};
    EXPECT_EQ(sleeper.requested(), doubling);
}

// A close after new writes is news: its upload is tried again after the first delay, not after
// the one that the earlier failures grew to.
TEST_F(UploadQueueTest, AFreshCloseAfterAGrownDelayIsTriedAgainAfterTheFirstDelay) {
    waitInManualTime();
    // Every creation fails until the filter is cleared, so each attempt ends in a wait.
    extension->failWhere([](const ScriptedExtension::Call& call) {
        return call.kind == "create" ? std::make_exception_ptr(fp::FileProviderError(
                                           fp::FileProviderErrorCode::serverUnreachable))
                                     : nullptr;
    });
    const Inode inode = localFile("doc.txt", "one");
    uploads->schedule(inode);
    for (std::size_t attempt = 1; attempt <= 3; ++attempt) {
        SCOPED_TRACE(attempt);
        ASSERT_TRUE(eventually(
            [&] { return sleeper.requested().size() == attempt && sleeper.sleeping() == 1; }));
        // The third wait (4 s) is left running when the new close arrives.
        if (attempt < 3) {
            sleeper.advance(UploadQueue::kLastRetry);
        }
    }
    uploads->noteWritten(inode);
    // A noted write and a new close are expected to cut the 4 s wait short. The fourth creation
    // goes without any advance, and the wait after it is back at 1 s.
    uploads->schedule(inode);
    ASSERT_TRUE(eventually([&] {
        return extension->count("create") == 4 && sleeper.requested().size() == 4 &&
               sleeper.sleeping() == 1;
    }));
    using std::chrono::seconds;
    // 1, 2 and 4 s from the growing delay, then 1 s after the fresh close.
    const std::vector<std::chrono::nanoseconds> waits{seconds(1), seconds(2), seconds(4),
                                                      seconds(1)};
    EXPECT_EQ(sleeper.requested(), waits);
    // Cleared so the filter stops failing creations once the test's checks are done.
    extension->failWhere(nullptr);
}

TEST_F(UploadQueueTest, AWaitToTryAgainEndsWithANewCloseOrACancel) {
    waitInManualTime();
    const auto unreachable = std::make_exception_ptr(
        fp::FileProviderError(fp::FileProviderErrorCode::serverUnreachable));

    {
        SCOPED_TRACE("the file changed and closed: it goes at once");
        // The first creation fails, the file changes and closes during the wait, and the upload
        // goes without any advance. The retry wait then ends too.
        const Inode inode = localFile("changed.txt", "one");
        extension->failNext("create", unreachable);
        uploads->schedule(inode);
        ASSERT_TRUE(eventually([&] { return sleeper.sleeping() == 1; }));
        rewrite(replica->contentsPath(inode), "two");
        uploads->noteWritten(inode);
        uploads->schedule(inode);
        ASSERT_TRUE(eventually([&] { return !replica->item(inode)->dirty; }));
        const auto id = extension->idOf(ScriptedExtension::root(), "changed.txt");
        ASSERT_TRUE(id);
        EXPECT_EQ(extension->remote(*id)->bytes, "two");
        ASSERT_TRUE(eventually([&] { return sleeper.sleeping() == 0; }));
    }
    {
        SCOPED_TRACE("opened again: it waits for the last close");
        // The file is opened during the retry wait. When the wait ends, the test expects no
        // creation while the handle is open, only the earlier failed one. The upload goes after
        // the last close.
        const Inode inode = localFile("open.txt", "one");
        extension->failNext("create", unreachable);
        const std::size_t creates = extension->count("create");
        uploads->schedule(inode);
        ASSERT_TRUE(eventually([&] { return sleeper.sleeping() == 1; }));
        replica->addOpen(inode, 1);
        // Advancing by the longest delay ends the wait whatever length it had.
        sleeper.advance(UploadQueue::kLastRetry);
        ASSERT_TRUE(eventually([&] { return sleeper.sleeping() == 0; }));
        ASSERT_TRUE(settle());
        EXPECT_EQ(extension->count("create"), creates + 1);
        replica->addOpen(inode, -1);
        uploads->schedule(inode);
        ASSERT_TRUE(settle());
        EXPECT_FALSE(replica->item(inode)->dirty);
    }
    {
        SCOPED_TRACE("cancelled: it is not tried again");
        // cancelAndWait during the retry wait ends the wait. Moving time on afterwards must not
        // bring a second creation.
        const Inode inode = localFile("cancelled.txt", "one");
        extension->failNext("create", unreachable);
        const std::size_t creates = extension->count("create");
        uploads->schedule(inode);
        ASSERT_TRUE(eventually([&] { return sleeper.sleeping() == 1; }));
        uploads->cancelAndWait(inode);
        ASSERT_TRUE(eventually([&] { return sleeper.sleeping() == 0; }));
        sleeper.advance(UploadQueue::kLastRetry);
        ASSERT_TRUE(settle());
        EXPECT_EQ(extension->count("create"), creates + 1);
    }
}

TEST_F(UploadQueueTest, AFailedUploadThatAWriteOvertookGoesAgainWithTheWrite) {
    // A write during an upload can itself fail the upload (a multipart upload refuses a file
    // that changed); the write was closed meanwhile, so nothing else would send it.
    const Inode inode = localFile("doc.txt", "one");
    // The first creation fails as a file error, as a changed source would make it fail.
    extension->failNext("create", std::make_exception_ptr(platform::FileError(
                                      platform::FileErrorCode::noSuchFile, "changed")));
    extension->setOnCall([&](const ScriptedExtension::Call& call) {
        // The guard makes only the first creation perform the write, so the second creation does
        // not repeat it.
        if (call.kind == "create" && extension->count("create") == 1) {
            replica->addOpen(inode, 1);
            uploads->unshare(inode);
            rewrite(replica->contentsPath(inode), "two");
            uploads->noteWritten(inode);
            replica->addOpen(inode, -1);
            // The close is scheduled while the first creation still runs. The test expects the
            // write to go up in a second creation after that one fails.
            uploads->schedule(inode);  // the close, while the upload still runs
        }
    });
    uploads->schedule(inode);
    ASSERT_TRUE(settle());
    extension->setOnCall(nullptr);
    EXPECT_EQ(extension->count("create"), 2u);
    const auto id = extension->idOf(ScriptedExtension::root(), "doc.txt");
    ASSERT_TRUE(id);
    EXPECT_EQ(extension->remote(*id)->bytes, "two");
    EXPECT_FALSE(replica->item(inode)->dirty);
}

TEST_F(UploadQueueTest, WhatAKilledProcessLeftInStagingGoesAndItsChangesGoUp) {
    const Inode inode = localFile("doc.txt", "unsent");
    // No queue runs while staging is filled, as after a killed process.
    uploads.reset();
    // A snapshot of an upload that never ended, and a copy an unshare made but never moved.
    const auto contents = replica->contentsPath(inode);
    const auto staging = replica->folder() / "staging";
    // A hard link named from the inode number with a "-1" suffix, so that the contents file has
    // two links.
    ASSERT_EQ(::link(contents.c_str(), (staging / (std::to_string(inode) + "-1")).c_str()), 0);
    // A partial copy whose bytes are only a prefix of the real contents. It must be discarded, not
    // taken as the contents.
    rewrite(staging / ("unshared-" + std::to_string(inode)), "uns");

    UploadQueue::Callbacks callbacks;
    callbacks.applyUploaded = [this](const fp::ItemProperties& item, Inode uploaded) {
        replica->apply(item, uploaded, Replica::Source::upload);
    };
    uploads = std::make_unique<UploadQueue>(extension, replica, std::move(callbacks));
    // Building the queue is expected to clear both leftovers.
    EXPECT_TRUE(stagingLeftovers().empty());
    struct stat st {};
    ASSERT_EQ(::stat(contents.c_str(), &st), 0);
    // A link count of 1 shows the snapshot link went while the contents stayed.
    EXPECT_EQ(st.st_nlink, 1u) << "no leftover shares the contents any more";
    ASSERT_TRUE(replica->item(inode)->dirty);

    // The dirty flag survived the restart, so scheduleLeftovers uploads the full "unsent" bytes,
    // not the partial copy.
    uploads->scheduleLeftovers();
    ASSERT_TRUE(settle());
    const auto id = extension->idOf(ScriptedExtension::root(), "doc.txt");
    ASSERT_TRUE(id);
    EXPECT_EQ(extension->remote(*id)->bytes, "unsent");
    EXPECT_FALSE(replica->item(inode)->dirty);
}

// Folders the extension does not have (kept after a remote deletion) are created before the
// files in them, once however many files wait below them.
TEST_F(UploadQueueTest, FoldersThatDoNotExistRemotelyAreCreatedOnceBeforeTheFilesInThem) {
    // Two local folders with no remote identifier, and three files in the inner one. Only the
    // files are noted and scheduled.
    const Inode outer = *replica->insertLocal(kRootInode, "outer", true, platform::Date(1));
    const Inode inner = *replica->insertLocal(outer, "inner", true, platform::Date(1));
    std::vector<Inode> files;
    for (const char* name : {"a.txt", "b.txt", "c.txt"}) {
        const Inode inode = *replica->insertLocal(inner, name, false, platform::Date(1));
        rewrite(replica->contentsPath(inode), name);
        uploads->noteWritten(inode);
        files.push_back(inode);
    }
    for (const Inode inode : files) {
        uploads->schedule(inode);
    }
    ASSERT_TRUE(settle());
    const auto outerId = extension->idOf(ScriptedExtension::root(), "outer");
    ASSERT_TRUE(outerId);
    const auto innerId = extension->idOf(*outerId, "inner");
    ASSERT_TRUE(innerId);
    // Two folder creations plus three file creations: each folder is created once, not once per
    // file.
    EXPECT_EQ(extension->count("create"), 5u) << "each folder once, then each file";
    EXPECT_EQ(replica->item(outer)->identifier, outerId);
    EXPECT_EQ(replica->item(inner)->identifier, innerId);
    for (const Inode inode : files) {
        const auto item = replica->item(inode);
        EXPECT_FALSE(item->dirty);
        ASSERT_TRUE(item->identifier);
        // Each file lands under the inner folder's new remote identifier.
        EXPECT_EQ(extension->remote(*item->identifier)->parent, *innerId);
    }
}

// An upload answered "no such item" is handed to the callback; once that made the file local,
// it goes again at once as a creation, without waiting as a failed upload does.
TEST_F(UploadQueueTest, AnUploadOfAnItemGoneRemotelyGoesAgainAtOnceOnceItIsLocal) {
    // Manual time makes any retry wait show in requested(), which must stay empty here.
    waitInManualTime();
    const Inode inode = localFile("doc.txt", "one");
    uploads->schedule(inode);
    ASSERT_TRUE(settle());
    const std::string first = *replica->item(inode)->identifier;
    // The item is removed on the extension's side, so the next modification finds no such item.
    extension->deleteRemotely(first);
    std::vector<std::optional<std::string>> told;
    UploadQueue::Callbacks callbacks;
    callbacks.applyUploaded = [this](const fp::ItemProperties& item, Inode uploaded) {
        replica->apply(item, uploaded, Replica::Source::upload);
    };
    // The callback is given the inode and the identifier the upload used. It moves the item to a
    // local one while keeping its work, and returns true; the test then expects a new creation at
    // once.
    callbacks.itemGone = [&](Inode gone, const std::optional<std::string>& sent) {
        told.push_back(sent);
        replica->removeTreeKeepingLocalWork(gone);
        return true;
    };
    uploads.reset();
    // The queue is rebuilt to carry the itemGone callback. The earlier queue has already settled.
    uploads =
        std::make_unique<UploadQueue>(extension, replica, std::move(callbacks), &sleeper, &clock);
    rewrite(replica->contentsPath(inode), "two");
    uploads->noteWritten(inode);
    uploads->schedule(inode);
    ASSERT_TRUE(settle());
    // The callback ran once, with the first identifier.
    ASSERT_EQ(told, (std::vector<std::optional<std::string>>{first}));
    const auto item = replica->item(inode);
    ASSERT_TRUE(item->identifier);
    // The new creation gave a different identifier, which now holds "two".
    EXPECT_NE(*item->identifier, first);
    EXPECT_EQ(extension->remote(*item->identifier)->bytes, "two");
    EXPECT_FALSE(item->dirty);
    EXPECT_TRUE(sleeper.requested().empty());
}

TEST_F(UploadQueueTest, ThousandsOfWaitingFilesCostNoThreadsOfTheirOwn) {
    // Writing thousands of small files quickly once gave the process a thread for each.
    withTransferLimit(4);
    constexpr int kFiles = 2000;
    std::vector<Inode> inodes;
    for (int i = 0; i < kFiles; ++i) {
        inodes.push_back(localFile("f" + std::to_string(i), "x"));
    }
    // The thread count is taken after the queue exists and before any upload is scheduled. The
    // bound below therefore counts only threads the uploads add.
    const std::size_t before = testing::threadsOfThisProcess();
    extension->hold("create");
    for (const Inode inode : inodes) {
        uploads->schedule(inode);
    }
    // With creations held, exactly eight wait: one per worker. The remaining 1992 files stay
    // queued.
    ASSERT_TRUE(eventually([&] { return extension->waiting("create") == 8; }));
    EXPECT_LE(testing::threadsOfThisProcess(), before + 8)
        << "two workers per transfer slot, nothing more";
    EXPECT_EQ(extension->count("create"), 8u);
    // The last file is queued (pending) without running, and holds no thread of its own.
    EXPECT_TRUE(uploads->pending(inodes.back()));
    EXPECT_FALSE(uploads->running(inodes.back())) << "a queued upload does not run yet";

    extension->release("create");
    // A longer bound than settle's, for two thousand creations.
    ASSERT_TRUE(uploads->waitForAll(std::chrono::seconds(30)));
    EXPECT_EQ(extension->count("create"), static_cast<std::size_t>(kFiles));
    EXPECT_TRUE(replica->dirtyItems().empty());
    EXPECT_LE(testing::threadsOfThisProcess(), before + 8);
}

TEST_F(UploadQueueTest, SmallFilesPassBigOnesAndWaitingRetriesHoldNoWorker) {
    withTransferLimit(2);  // four workers, at most two of them for big files
    // One byte over the small-object threshold makes each of these files count as big.
    const std::string big(static_cast<std::size_t>(TransferBudget::smallObjectThreshold) + 1, 'b');
    std::vector<Inode> bigFiles;
    for (int i = 0; i < 4; ++i) {
        bigFiles.push_back(localFile("big" + std::to_string(i), big));
    }
    const Inode small = localFile("small.txt", "s");
    extension->hold("create");
    for (const Inode inode : bigFiles) {
        uploads->schedule(inode);
    }
    uploads->schedule(small);
    // Three waiting creations are expected: two big files in the two big slots, and the small file
    // passing the two big ones queued before it.
    ASSERT_TRUE(eventually([&] { return extension->waiting("create") == 3; }));
    const auto names = [&] {
        std::vector<std::string> out;
        // For creations, the call's identifier is the file's name, which the count below matches.
        for (const auto& call : extension->calls()) {
            out.push_back(call.identifier);
        }
        return out;
    }();
    EXPECT_EQ(std::count(names.begin(), names.end(), "small.txt"), 1);
    EXPECT_EQ(extension->count("create"), 3u) << "the other big files wait for a big slot";
    extension->release("create");
    ASSERT_TRUE(settle());
    EXPECT_EQ(extension->count("create"), 5u);

    // Failed uploads wait for their next attempt without a worker: a new file still goes.
    const auto unreachable = std::make_exception_ptr(
        fp::FileProviderError(fp::FileProviderErrorCode::serverUnreachable));
    // Only creations of files named "failing…" fail, so the fresh file later still succeeds.
    extension->failWhere([&](const ScriptedExtension::Call& call) -> std::exception_ptr {
        return call.kind == "create" && call.identifier.starts_with("failing") ? unreachable
                                                                               : nullptr;
    });
    // Taken after the workers for limit 2 exist, so the bound below allows only the retry timer.
    const std::size_t before = testing::threadsOfThisProcess();
    for (int i = 0; i < 20; ++i) {
        uploads->schedule(localFile("failing" + std::to_string(i), "f"));
    }
    // 25 is the five earlier creations plus one failed creation for each of the twenty files.
    ASSERT_TRUE(eventually([&] { return extension->count("create") == 25; }));
    ASSERT_TRUE(settle());
    ASSERT_TRUE(eventually([&] { return sleeper.sleeping() == 1; }));
    EXPECT_EQ(replica->dirtyItems().size(), 20u);
    // Twenty files waiting to be tried again share one sleep.
    EXPECT_LE(testing::threadsOfThisProcess(), before + 1) << "one timer waits for every retry";
    const Inode fresh = localFile("fresh.txt", "new");
    uploads->schedule(fresh);
    ASSERT_TRUE(eventually([&] { return !replica->item(fresh)->dirty; }));
    extension->failWhere(nullptr);
    // Each failing file failed once, so each waits the first delay; one advance by it releases
    // them all.
    sleeper.advance(UploadQueue::kFirstRetry);
    ASSERT_TRUE(eventually([&] { return replica->dirtyItems().empty(); }));
}

TEST_F(UploadQueueTest, AClosedFileSettlesBeforeItsUploadSoASafeSaveGoesUpOnce) {
    // A safe save: a temporary name written and closed, then dated and renamed into place, with
    // a second write while it settles. Each once found the creation under way and cost a
    // creation under the temporary name, a copy and a delete.
    settlingFor(std::chrono::seconds(1));
    const std::size_t before = testing::threadsOfThisProcess();
    const Inode inode = localFile(".doc.txt.tmp", "draft");
    uploads->schedule(inode);
    // Scheduling a closed file starts a settle wait, not an upload.
    ASSERT_TRUE(eventually([&] { return sleeper.sleeping() == 1; })) << "no wait to settle";
    EXPECT_TRUE(uploads->pending(inode));
    EXPECT_FALSE(uploads->running(inode));
    EXPECT_LE(testing::threadsOfThisProcess(), before + 1)
        << "one timer, no worker, while it settles";
    {
        // The upload has not started, so the hold returns at once. The rename and new date made
        // under it are taken by the later creation.
        const UploadQueue::Hold hold = uploads->hold(inode);  // not started: no wait
        replica->rename(inode, kRootInode, "doc.txt");
        replica->setModified(inode, platform::Date(42));
    }

    // A write and close during the delay starts it again.
    sleeper.advance(std::chrono::milliseconds(600));
    replica->addOpen(inode, 1);
    uploads->unshare(inode);
    rewrite(replica->contentsPath(inode), "final");
    uploads->noteWritten(inode);
    replica->addOpen(inode, -1);
    uploads->schedule(inode);
    // The new close starts a second one-second wait, so requested() holds two 1 s entries.
    ASSERT_TRUE(eventually([&] {
        const auto waits = sleeper.requested();
        return sleeper.sleeping() == 1 &&
               std::count(waits.begin(), waits.end(), std::chrono::seconds(1)) == 2;
    }));
    // The clock is now at 1.2 s. That passes the first wait's end (1.0 s) but not the second's
    // (0.6 + 1 = 1.6 s), so nothing is sent yet.
    sleeper.advance(std::chrono::milliseconds(600));  // past the first delay, not the second
    EXPECT_EQ(sleeper.sleeping(), 1);
    EXPECT_EQ(extension->count("create"), 0u);

    // At 1.6 s the second delay ends and the single creation goes.
    sleeper.advance(std::chrono::milliseconds(400));
    ASSERT_TRUE(eventually([&] { return !replica->item(inode)->dirty; }));
    ASSERT_TRUE(settle());
    const auto calls = extension->calls();
    ASSERT_EQ(extension->count("create"), 1u);
    const auto create = std::find_if(calls.begin(), calls.end(),
                                     [](const auto& call) { return call.kind == "create"; });
    // The creation carries the final name, date and bytes.
    EXPECT_EQ(create->identifier, "doc.txt");
    EXPECT_EQ(create->modified, platform::Date(42));
    EXPECT_EQ(create->contents, "final");
    EXPECT_EQ(calls.size(), 1u) << "no copy, no delete";
}

TEST_F(UploadQueueTest, AFileRemovedWhileItSettlesSendsNothingAndWaitsCountSettlingFiles) {
    // Both files settle with a one-second delay.
    settlingFor(std::chrono::seconds(1));
    const Inode journal = localFile("db-journal", "j");
    const Inode kept = localFile("db", "d");
    uploads->schedule(journal);
    uploads->schedule(kept);
    ASSERT_TRUE(eventually([&] { return sleeper.sleeping() == 1; }));
    // waitForAll is expected to return false while files are still settling.
    EXPECT_FALSE(uploads->waitForAll(std::chrono::milliseconds(10)))
        << "a settling file is work to wait for";
    // Cancelling the settling journal removes it from pending, so only "db" is created.
    uploads->cancelAndWait(journal);
    EXPECT_FALSE(uploads->pending(journal));
    sleeper.advance(std::chrono::seconds(1));
    ASSERT_TRUE(settle());
    ASSERT_EQ(extension->count("create"), 1u);
    EXPECT_EQ(extension->calls().front().identifier, "db");
}

// A file that goes up in parts: bytes past the size above which its upload starts early, which
// a sparse file gives without writing them.
void makeBig(const std::filesystem::path& path) {
    // Extending the file adds zero bytes up to one byte past the early-start size, without writing
    // them.
    std::filesystem::resize_file(path, UploadQueue::kEarlyStartAbove + 1);
}

// Issue: a big file's upload waited idle through the settle delay after its close, and only
// then sent its parts.
TEST_F(UploadQueueTest, ABigFileSendsItsPartsWhileItSettlesAndCommitsOnlyWhenTheDelayEnded) {
    settlingFor(std::chrono::seconds(1));
    // The big file's contents become "b" followed by zeros.
    const Inode big = localFile("big.bin", "b");
    makeBig(replica->contentsPath(big));
    const Inode small = localFile("small.txt", "s");
    uploads->schedule(big);
    uploads->schedule(small);
    // atGate counts requests that have sent their parts and wait for the settle delay before
    // committing.
    ASSERT_TRUE(eventually([&] { return extension->atGate() == 1; }))
        << "the big file's request goes before the delay ends";
    ASSERT_EQ(extension->count("create"), 1u) << "the small file still settles, as before";
    EXPECT_TRUE(extension->calls().front().gated);
    EXPECT_EQ(extension->calls().front().identifier, "big.bin");
    EXPECT_TRUE(uploads->running(big));
    // Before the gate opens, the queue reports no creation on its way and the replica records
    // nothing as sent.
    EXPECT_FALSE(uploads->creationOnItsWay(big)) << "nothing is committed before the gate";
    EXPECT_FALSE(replica->item(big)->creationSent);
    EXPECT_FALSE(replica->item(big)->identifier);

    // The delay ends: the big file commits and the small file's creation goes.
    sleeper.advance(std::chrono::seconds(1));
    ASSERT_TRUE(eventually([&] { return replica->dirtyItems().empty(); }));
    ASSERT_TRUE(settle());
    // The gated request was committed, not abandoned.
    EXPECT_EQ(extension->abandoned(), 0);
    ASSERT_EQ(extension->count("create"), 2u);
    EXPECT_FALSE(extension->calls().back().gated) << "a small file's upload has no gate";
    EXPECT_TRUE(replica->item(big)->identifier);
    // The remote bytes have the full sparse size.
    EXPECT_EQ(extension->remote(*replica->item(big)->identifier)->bytes.size(),
              static_cast<std::size_t>(UploadQueue::kEarlyStartAbove + 1));
}

TEST_F(UploadQueueTest, AChangeBeforeTheDelayEndsAbandonsTheEarlyUploadWithoutWaitingForIt) {
    struct Case {
        const char* name;
        std::function<void(UploadQueueTest&, Inode)> change;
        // An empty name marks the removal case.
        std::string nameAfter;  // empty: removed
        std::optional<platform::Date> dateAfter;
    };
    // Each case changes the big file while its early upload waits at the gate. The test expects
    // the change to abandon that upload without waiting for the server, and the file to go up
    // again reflecting the change, or not at all if removed.
    const Case cases[] = {
        {"a write and close",
         [](UploadQueueTest& t, Inode inode) {
             t.replica->addOpen(inode, 1);
             t.uploads->unshare(inode);
             std::ofstream(t.replica->contentsPath(inode), std::ios::binary | std::ios::app) << "+";
             t.uploads->noteWritten(inode);
             t.replica->addOpen(inode, -1);
             t.uploads->schedule(inode);
         },
         "write.bin", std::nullopt},
        {"an open that empties the file",
         [](UploadQueueTest& t, Inode inode) {
             t.replica->addOpen(inode, 1);
             // An open that empties the file: unshare with false, then the close.
             t.uploads->unshare(inode, false);
             t.uploads->noteWritten(inode);
             t.replica->addOpen(inode, -1);
             t.uploads->schedule(inode);
         },
         "emptied.bin", std::nullopt},
        {"a truncation",
         [](UploadQueueTest& t, Inode inode) {
             // The truncation is noted first, then made through writeUnshared, and then scheduled.
             t.uploads->noteWritten(inode);
             t.uploads->writeUnshared(
                 inode, [&] { std::filesystem::resize_file(t.replica->contentsPath(inode), 3); });
             t.uploads->schedule(inode);
         },
         "truncated.bin", std::nullopt},
        {"a rename",
         [](UploadQueueTest& t, Inode inode) {
             // A rename under a hold, as the host renames a file whose upload may run.
             const UploadQueue::Hold hold = t.uploads->hold(inode);
             t.replica->rename(inode, kRootInode, "renamed-to.bin");
         },
         "renamed-to.bin", std::nullopt},
        {"a new date",
         [](UploadQueueTest& t, Inode inode) {
             const UploadQueue::Hold hold = t.uploads->hold(inode);
             t.replica->setModified(inode, platform::Date(42));
         },
         "dated.bin", platform::Date(42)},
        {"a removal",
         [](UploadQueueTest& t, Inode inode) {
             // As FileOperations removes a file the extension does not know.
             EXPECT_FALSE(t.uploads->deferRemoval(inode)) << "its creation never left";
             {
                 const UploadQueue::Hold hold = t.uploads->hold(inode);
                 std::exception_ptr unsettled;
                 // settleFileCreation is expected to return true for a creation that never reached
                 // the server; its exception slot is passed in unset.
                 EXPECT_TRUE(t.uploads->settleFileCreation(inode, unsettled));
                 t.uploads->cancelAndWait(inode);
             }
             // The removal happens after the hold ends.
             t.replica->removeTree(inode);
         },
         "", std::nullopt},
    };
    settlingFor(std::chrono::seconds(1));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The name the file ends with, or "removed.bin" for the removal case.
        const std::string firstName = c.nameAfter.empty() ? "removed.bin" : c.nameAfter;
        // Only the rename case starts under a different name, "renamed.bin", from the one it ends
        // with.
        const std::string sentName = c.nameAfter == "renamed-to.bin" ? "renamed.bin" : firstName;
        const Inode inode = localFile(sentName, "b");
        makeBig(replica->contentsPath(inode));
        // Baselines taken here, so each case counts only its own creations and abandonments.
        const std::size_t creates = extension->count("create");
        const int abandoned = extension->abandoned();
        uploads->schedule(inode);
        // Waiting at the gate, the early upload has sent its parts but not committed.
        ASSERT_TRUE(eventually([&] { return extension->atGate() == 1; }));
        // The server hangs: the abandoned request's end is not answered until released.
        extension->hold("create");
        c.change(*this, inode);
        // The abandonment shows while the server still holds one creation. The change therefore
        // returned without waiting for the server.
        ASSERT_TRUE(eventually([&] { return extension->abandoned() == abandoned + 1; }));
        EXPECT_EQ(extension->waiting("create"), 1u) << "the change did not wait for the server";
        if (!c.nameAfter.empty()) {
            // An abandoned creation is not recorded as sent.
            EXPECT_FALSE(replica->item(inode)->creationSent)
                << "an abandoned creation never reached the server";
        }
        extension->release("create");

        // The abandoned request ends on an upload thread, which only then lets the file settle
        // again from the change: time moves on until it went, however late that thread runs.
        ASSERT_TRUE(eventually([&] {
            sleeper.advance(std::chrono::seconds(1));
            return !uploads->pending(inode);
        }));
        ASSERT_TRUE(settle());
        EXPECT_EQ(extension->abandoned(), abandoned + 1);
        if (c.nameAfter.empty()) {
            // Only the abandoned creation was counted, and nothing is left to remove remotely.
            EXPECT_EQ(extension->count("create"), creates + 1) << "nothing goes for it";
            EXPECT_TRUE(replica->pendingRemovals().empty());
            EXPECT_FALSE(extension->idOf(ScriptedExtension::root(), sentName));
            continue;
        }
        const auto item = replica->item(inode);
        ASSERT_TRUE(item && item->identifier);
        EXPECT_FALSE(item->dirty);
        const auto calls = extension->calls();
        // The abandoned creation plus the new one.
        ASSERT_EQ(extension->count("create"), creates + 2);
        EXPECT_EQ(calls.back().identifier, c.nameAfter) << "under its current name";
        if (c.dateAfter) {
            EXPECT_EQ(calls.back().modified, c.dateAfter);
        }
        // The remote bytes match the contents as they are now, so a truncation or append shows.
        EXPECT_EQ(extension->remote(*item->identifier)->bytes,
                  readAll(replica->contentsPath(inode)));
        if (sentName != c.nameAfter) {
            EXPECT_FALSE(extension->idOf(ScriptedExtension::root(), sentName))
                << "nothing under the old name";
        }
    }
}

TEST_F(UploadQueueTest, FilesLeftDirtyByAnEarlierProcessGoWithoutSettling) {
    // A one-second settle delay is set, which files left dirty by an earlier process must not wait
    // through.
    settlingFor(std::chrono::seconds(1));
    const Inode inode = localFile("left.txt", "left");
    uploads->scheduleLeftovers();
    ASSERT_TRUE(settle());
    EXPECT_FALSE(replica->item(inode)->dirty);
    // No wait was requested: the leftover went without settling.
    EXPECT_TRUE(sleeper.requested().empty());
}

// Issue: the daemon's log holds the lines of every domain process, and "Upload failed" and
// "Trying the failed upload again" did not say which account they were about.
TEST_F(UploadQueueTest, AFailedUploadsLinesNameTheAccount) {
    // The served domain gives an id and a display name. The log lines are expected to carry both,
    // as "name (id)".
    setServedDomain({"3F2504E0-4F89-41D3-9A0C-0305E82C3301", "Work"});
    platform::ScopedLogCapture capture;
    const Inode inode = localFile("doc.txt", "precious");
    extension->failNext("create", std::make_exception_ptr(fp::FileProviderError(
                                      fp::FileProviderErrorCode::serverUnreachable)));
    // One failure brings both an "Upload failed" line and a line about trying the failed upload
    // again.
    uploads->schedule(inode);
    ASSERT_TRUE(settle());
    std::vector<std::string> lines;
    for (const auto& record : capture.records()) {
        // Searching for "ailed upload" matches both "failed upload" and "Failed upload".
        if (record.message.find("ailed upload") != std::string::npos ||
            record.message.starts_with("Upload failed")) {
            lines.push_back(record.message);
        }
    }
    // Exactly the failure line and the retry line.
    ASSERT_EQ(lines.size(), 2u);
    for (const auto& line : lines) {
        EXPECT_NE(line.find("Work (3F2504E0-4F89-41D3-9A0C-0305E82C3301)"), std::string::npos)
            << line;
    }
}

}  // namespace
}  // namespace corvane::host
