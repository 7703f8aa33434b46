// Local changes made while a request about the same file is out: a rename, move or date change
// that comes while a creation or an upload is on its way. Each test holds that request (a held
// scripted request, or a pass point) until the change has been made or is waiting for it, so
// that the two really overlap, and then checks that the file ends where the person left it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "FileProviderHost/FileOperations.hpp"
#include "Platform/Errors.hpp"
#include "S3Client/TransferBudget.hpp"
#include "support/Eventually.hpp"
#include "support/ManualClock.hpp"
#include "support/TempDir.hpp"
#include "tests/FileProviderHost/ScriptedExtension.hpp"

namespace corvane::host {
namespace {

using testing::eventually;
using testing::ScriptedExtension;

constexpr const char* kHoldWaits = "hold: waiting for the request";
constexpr const char* kFolderWaits = "folder: waiting for its creation";

std::string readAll(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

int errnoOf(const std::function<void()>& work) {
    try {
        work();
    } catch (const FileSystemError& e) {
        return e.errnoValue();
    }
    return 0;
}

// Counts the pass points threads go by, and holds threads at one point while asked to; set
// once, before the first request.
class PassPoints {
  public:
    void pass(std::string_view point) {
        std::unique_lock lock(mutex_);
        ++passed_[std::string(point)];
        // Bounded: a failed test must not leave a thread held for good.
        changed_.wait_for(lock, std::chrono::seconds(30), [&] { return held_ != point; });
    }
    void holdAt(std::string point) {
        std::lock_guard lock(mutex_);
        held_ = std::move(point);
    }
    void letGo() {
        std::lock_guard lock(mutex_);
        held_.clear();
        changed_.notify_all();
    }
    int count(const std::string& point) const {
        std::lock_guard lock(mutex_);
        const auto found = passed_.find(point);
        return found == passed_.end() ? 0 : found->second;
    }

  private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::string, int> passed_;
    std::string held_;
};

class OverlappingRequestsTest : public ::testing::Test {
  public:
    void SetUp() override {
        replica = std::make_shared<Replica>(temp.path() / "replica");
        // A failed upload waits to be tried again until the test says.
        ops = std::make_unique<FileOperations>(extension, replica, &clock, &sleeper);
        ops->setPassHook([this](std::string_view point) { points.pass(point); });
        const std::size_t rounds = extension->count("changes");
        ops->start();
        ASSERT_TRUE(eventually([&] { return extension->count("changes") > rounds; }));
    }

    void TearDown() override {
        points.letGo();
        // A failed test may leave requests held: their uploads would wait for them forever.
        for (const char* kind : {"create", "modify", "delete", "fetch"}) {
            extension->release(kind);
        }
        EXPECT_TRUE(uploadsSettle());
    }

    Inode createFile(Inode parent, const std::string& name, const std::string& bytes) {
        auto [attributes, path] = ops->create(parent, name);
        std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
        ops->noteWritten(attributes.inode);
        ops->release(attributes.inode, true);
        return attributes.inode;
    }

    void writeFile(Inode inode, const std::string& bytes) {
        const auto path = ops->open(inode, true);
        std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
        ops->noteWritten(inode);
        ops->release(inode, true);
    }

    std::string contentsOf(Inode inode) {
        const std::string bytes = readAll(ops->open(inode, false));
        ops->release(inode, false);
        return bytes;
    }

    // The inode shown under `name`; 0 when none is.
    Inode shownAt(Inode parent, const std::string& name) {
        try {
            return ops->lookup(parent, name).inode;
        } catch (const FileSystemError&) {
            return 0;
        }
    }

    std::string identifierOf(Inode inode) {
        const auto item = replica->item(inode);
        return item && item->identifier ? *item->identifier : std::string();
    }

    bool uploadsSettle() { return ops->waitForUploads(std::chrono::seconds(5)); }

    // Ends the wait of the one failed upload waiting to be tried again, once the queue's timer
    // sleeps on it: a clock moved before would leave it asleep.
    void endRetryWait() {
        ASSERT_TRUE(eventually([&] { return sleeper.sleeping() == 1; }));
        sleeper.advance(UploadQueue::kFirstRetry);
    }

    // Runs `change` on a thread of its own while a creation the extension holds is out, and
    // lets the held creations answer only once `change` is done or waits for them: a change
    // that does not wait has then certainly been made before the answer came.
    void whileTheCreationIsOut(const std::function<void()>& change) {
        const int waitsBefore = points.count(kHoldWaits);
        std::atomic<bool> done = false;
        std::exception_ptr failure;
        std::thread changer([&] {
            try {
                change();
            } catch (...) {
                failure = std::current_exception();
            }
            done = true;
        });
        EXPECT_TRUE(eventually([&] { return done || points.count(kHoldWaits) > waitsBefore; }));
        extension->release("create");
        changer.join();
        if (failure) {
            std::rethrow_exception(failure);
        }
    }

    testing::TempDir temp;
    testing::ManualClock clock;
    testing::ManualSleeper sleeper{clock};
    PassPoints points;
    std::shared_ptr<ScriptedExtension> extension =
        std::make_shared<ScriptedExtension>(temp.path() / "tmp");
    std::shared_ptr<Replica> replica;
    std::unique_ptr<FileOperations> ops;
};

// A rename cannot be made beside a creation on its way: the answer names the item as it was
// sent. It waits for the answer, and then renames the item the extension now knows.
TEST_F(OverlappingRequestsTest, ARenameWhileTheFileIsBeingCreatedEndsUnderTheNewName) {
    const Inode known = createFile(kRootInode, "doc.txt", "old");
    ASSERT_TRUE(uploadsSettle());
    const std::string knownId = identifierOf(known);
    const struct {
        const char* name;
        const char* from;
        const char* to;
    } cases[] = {
        {"to a free name", "draft.txt", "final.txt"},
        // A safe save: the temporary file takes the place of the one it replaces.
        {"over a known file", ".doc.txt.swp", "doc.txt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        extension->hold("create");
        const Inode file = createFile(kRootInode, c.from, "new bytes");
        ASSERT_TRUE(eventually([&] { return extension->waiting("create") == 1; }));
        whileTheCreationIsOut([&] { ops->rename(kRootInode, c.from, kRootInode, c.to, false); });
        ASSERT_TRUE(uploadsSettle());

        EXPECT_EQ(shownAt(kRootInode, c.to), file);
        EXPECT_EQ(shownAt(kRootInode, c.from), 0u);
        const auto remote = extension->idOf(ScriptedExtension::root(), c.to);
        ASSERT_TRUE(remote);
        EXPECT_EQ(identifierOf(file), *remote);
        EXPECT_EQ(extension->remote(*remote)->bytes, "new bytes");
        EXPECT_FALSE(extension->idOf(ScriptedExtension::root(), c.from));
        EXPECT_EQ(contentsOf(file), "new bytes");
        EXPECT_TRUE(replica->dirtyItems().empty());
    }
    EXPECT_FALSE(extension->remote(knownId)) << "the replaced file is deleted";
}

// The file's upload read its folder, then waited for that folder's creation; the file moved
// meanwhile. It is created where it is now, not in the folder it was read in.
TEST_F(OverlappingRequestsTest, ANewFileMovedWhileItsUploadWaitsForItsFolderIsCreatedWhereItIs) {
    const struct {
        const char* name;
        bool intoAKnownFolder;  // else into a folder made here, its creation out as well
    } cases[] = {
        {"into a known folder", true},
        {"into a folder made here", false},
    };
    int row = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string suffix = std::to_string(++row);
        Inode there = 0;
        if (c.intoAKnownFolder) {
            there = ops->mkdir(kRootInode, "there" + suffix).inode;
            ASSERT_TRUE(uploadsSettle());
        }
        extension->hold("create");
        const Inode here = ops->mkdir(kRootInode, "here" + suffix).inode;
        ASSERT_TRUE(eventually([&] { return extension->waiting("create") == 1; }));
        if (!c.intoAKnownFolder) {
            there = ops->mkdir(kRootInode, "there" + suffix).inode;
            ASSERT_TRUE(eventually([&] { return extension->waiting("create") == 2; }));
        }
        const int waits = points.count(kFolderWaits);
        const Inode file = createFile(here, "f.txt", "f");
        ASSERT_TRUE(eventually([&] { return points.count(kFolderWaits) > waits; }));
        whileTheCreationIsOut([&] { ops->rename(here, "f.txt", there, "f.txt", false); });
        ASSERT_TRUE(uploadsSettle());

        EXPECT_EQ(shownAt(there, "f.txt"), file);
        EXPECT_EQ(shownAt(here, "f.txt"), 0u);
        const auto remote = extension->idOf(identifierOf(there), "f.txt");
        ASSERT_TRUE(remote);
        EXPECT_EQ(identifierOf(file), *remote);
        EXPECT_FALSE(extension->idOf(identifierOf(here), "f.txt"));
        EXPECT_TRUE(replica->dirtyItems().empty());
    }
}

// A folder made here is moved into another folder while its creation is out: the creation
// lands where it was sent, and the remote folder then follows it, with what it holds.
TEST_F(OverlappingRequestsTest, ANewFolderMovedWhileItsCreationIsOutStaysWhereItWent) {
    const struct {
        const char* name;
        const char* made;
        const char* movedTo;
        bool intoAKnownFolder;  // else into a folder made here, its creation out as well
    } cases[] = {
        {"same name", "docs", "docs", true},
        {"new name", "notes", "papers", true},
        {"into a folder made here", "drafts", "drafts", false},
    };
    int row = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string archiveName = "archive" + std::to_string(++row);
        Inode archive = 0;
        if (c.intoAKnownFolder) {
            archive = ops->mkdir(kRootInode, archiveName).inode;
            ASSERT_TRUE(uploadsSettle());
        }
        extension->hold("create");
        const Inode folder = ops->mkdir(kRootInode, c.made).inode;
        ASSERT_TRUE(eventually([&] { return extension->waiting("create") == 1; }));
        if (!c.intoAKnownFolder) {
            archive = ops->mkdir(kRootInode, archiveName).inode;
            ASSERT_TRUE(eventually([&] { return extension->waiting("create") == 2; }));
        }
        const Inode inside = createFile(folder, "inside.txt", "i");
        whileTheCreationIsOut([&] { ops->rename(kRootInode, c.made, archive, c.movedTo, false); });
        ASSERT_TRUE(uploadsSettle());

        EXPECT_EQ(shownAt(archive, c.movedTo), folder);
        EXPECT_EQ(shownAt(kRootInode, c.made), 0u);
        EXPECT_EQ(shownAt(folder, "inside.txt"), inside);
        const auto remote = extension->idOf(identifierOf(archive), c.movedTo);
        ASSERT_TRUE(remote);
        EXPECT_EQ(identifierOf(folder), *remote);
        EXPECT_FALSE(extension->idOf(ScriptedExtension::root(), c.made));
        const auto remoteInside = extension->idOf(*remote, "inside.txt");
        ASSERT_TRUE(remoteInside);
        EXPECT_EQ(identifierOf(inside), *remoteInside);
        EXPECT_TRUE(replica->dirtyItems().empty());
    }
}

// A date change holds its file's upload while its request is out. An upload whose turn comes
// then steps aside and leaves its worker to other files: were every worker to wait for such a
// hold, a slow server would stop all uploads behind the date changes.
TEST_F(OverlappingRequestsTest, UploadsHeldByDateChangesLeaveTheirWorkersToOtherFiles) {
    const auto workers = static_cast<std::size_t>(2 * TransferBudget::shared().currentLimit());
    std::vector<Inode> files;
    for (std::size_t i = 0; i < workers; ++i) {
        files.push_back(createFile(kRootInode, "dated" + std::to_string(i), "old"));
    }
    ASSERT_TRUE(uploadsSettle());
    extension->hold("modify");
    std::vector<std::thread> dating;
    for (const Inode file : files) {
        dating.emplace_back(
            [this, file] { ops->setModified(file, platform::Date(1600000000000000)); });
    }
    const bool allOut = eventually([&] { return extension->waiting("modify") == workers; });
    for (const Inode file : files) {
        writeFile(file, "new");  // its turn comes while the date change holds it
    }
    createFile(kRootInode, "other.txt", "o");
    EXPECT_TRUE(allOut);
    EXPECT_TRUE(eventually([&] {
        return extension->idOf(ScriptedExtension::root(), "other.txt").has_value();
    })) << "the other file waited for the date changes";
    extension->release("modify");
    for (auto& thread : dating) {
        thread.join();
    }
    ASSERT_TRUE(uploadsSettle());

    for (const Inode file : files) {
        EXPECT_EQ(extension->remote(identifierOf(file))->bytes, "new");
    }
    EXPECT_TRUE(replica->dirtyItems().empty());
}

// Another writer took the name first: the creation is answered with a conflicted copy, which
// the change feed showed before that answer, as a file of its own that a person then edited or
// opened. The file and the copy are one item: the copy stays that item with what was done to
// it, the file goes, and the other writer's file shows under the name.
TEST_F(OverlappingRequestsTest, AConflictedCopyShownAndUsedBeforeTheCreationWasAnsweredIsKept) {
    const struct {
        const char* name;
        const char* file;
        const char* copyName;
        bool edit;  // else the copy is open while the answer comes
    } cases[] = {
        {"copy edited", "a.txt", "a (copy).txt", true},
        {"copy open", "b.txt", "b (copy).txt", false},
    };
    ASSERT_TRUE(ops->readdir(kRootInode).empty());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        extension->addRemotely(ScriptedExtension::root(), c.file, "theirs");
        extension->createNextAs(c.copyName);
        extension->hold("create");
        const Inode mine = createFile(kRootInode, c.file, "mine");
        ASSERT_TRUE(eventually([&] { return extension->waiting("create") == 1; }));
        ops->syncChanges();  // the copy shows before the creation's answer
        const Inode copy = shownAt(kRootInode, c.copyName);
        ASSERT_NE(copy, 0u);
        ASSERT_NE(copy, mine);
        std::string expected = "mine";
        const std::size_t modifies = extension->count("modify");
        if (c.edit) {
            // The edit is here alone when the answer comes: its upload failed and waits.
            extension->failNext("modify", std::make_exception_ptr(fp::FileProviderError(
                                              fp::FileProviderErrorCode::serverUnreachable)));
            expected = "mine, edited";
            writeFile(copy, expected);
            ASSERT_TRUE(eventually([&] { return extension->count("modify") > modifies; }));
        } else {
            ASSERT_EQ(readAll(ops->open(copy, false)), "mine");
        }
        extension->release("create");
        ASSERT_TRUE(uploadsSettle());
        if (c.edit) {
            endRetryWait();  // the edit's upload is tried again
            EXPECT_TRUE(eventually([&] { return extension->count("modify") > modifies + 1; }));
        } else {
            ops->release(copy, false);
        }
        ASSERT_TRUE(uploadsSettle());

        EXPECT_EQ(shownAt(kRootInode, c.copyName), copy);
        EXPECT_FALSE(replica->item(mine)) << "one file, not two";
        const Inode theirs = shownAt(kRootInode, c.file);
        ASSERT_NE(theirs, 0u);
        EXPECT_EQ(contentsOf(theirs), "theirs");
        EXPECT_EQ(contentsOf(copy), expected);
        const auto remoteCopy = extension->idOf(ScriptedExtension::root(), c.copyName);
        ASSERT_TRUE(remoteCopy);
        EXPECT_EQ(extension->remote(*remoteCopy)->bytes, expected);
        EXPECT_EQ(identifierOf(copy), *remoteCopy);
        EXPECT_TRUE(replica->dirtyItems().empty());
    }
}

// The answer to a file's creation was lost on its way back (a time-out) after the file had
// landed, before a rename or while the rename waited for it. The rename moves what landed:
// renamed here alone, the file would be created again under its new name and the first one
// stay on the server under the old name.
TEST_F(OverlappingRequestsTest, ARenameAfterALostCreationAnswerMovesWhatLanded) {
    createFile(kRootInode, "doc.txt", "old");
    ASSERT_TRUE(uploadsSettle());
    extension->createsLandBeforeTheirAnswer();
    const auto timedOut = [] {
        return std::make_exception_ptr(
            fp::FileProviderError(fp::FileProviderErrorCode::serverUnreachable));
    };
    const struct {
        const char* name;
        const char* from;
        const char* to;
        bool whileTheRenameWaits;  // else the answer was lost before the rename came
        bool serverStillOut;       // the creation sent again fails as well
    } cases[] = {
        {"to a free name", "draft.txt", "final.txt", false, false},
        {"over a known file", ".doc.txt.swp", "doc.txt", false, false},
        {"to a free name, lost while it waits", "draft2.txt", "final2.txt", true, false},
        {"over a known file, lost while it waits", ".doc.txt.swx", "doc.txt", true, false},
        {"server still out", "later.txt", "renamed.txt", false, true},
        {"over a known file, server still out", ".doc.txt.swy", "doc.txt", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string before = identifierOf(shownAt(kRootInode, c.to));
        extension->loseNextLandedAnswer(timedOut());
        if (c.whileTheRenameWaits) {
            extension->hold("create");
        }
        const std::size_t creations = extension->count("create");
        const Inode file = createFile(kRootInode, c.from, "new bytes");
        if (c.whileTheRenameWaits) {
            ASSERT_TRUE(eventually([&] { return extension->waiting("create") == 1; }));
            whileTheCreationIsOut(
                [&] { ops->rename(kRootInode, c.from, kRootInode, c.to, false); });
        } else {
            ASSERT_TRUE(uploadsSettle());
            ASSERT_EQ(extension->count("create"), creations + 1);
            ASSERT_TRUE(extension->idOf(ScriptedExtension::root(), c.from)) << "it landed";
            ASSERT_EQ(identifierOf(file), "") << "its answer did not come";
            if (c.serverStillOut) {
                extension->failNext("create", timedOut());
                EXPECT_NE(
                    errnoOf([&] { ops->rename(kRootInode, c.from, kRootInode, c.to, false); }), 0);
                EXPECT_EQ(shownAt(kRootInode, c.from), file) << "nothing is renamed";
                EXPECT_EQ(identifierOf(shownAt(kRootInode, c.to)), before);
                EXPECT_EQ(extension->idOf(ScriptedExtension::root(), c.to).value_or(""), before);
                continue;
            }
            ops->rename(kRootInode, c.from, kRootInode, c.to, false);
        }
        endRetryWait();
        ASSERT_TRUE(eventually([&] { return replica->dirtyItems().empty(); }));
        ASSERT_TRUE(uploadsSettle());

        EXPECT_EQ(shownAt(kRootInode, c.to), file);
        EXPECT_EQ(shownAt(kRootInode, c.from), 0u);
        const auto remote = extension->idOf(ScriptedExtension::root(), c.to);
        ASSERT_TRUE(remote);
        EXPECT_EQ(identifierOf(file), *remote);
        EXPECT_EQ(extension->remote(*remote)->bytes, "new bytes");
        EXPECT_FALSE(extension->idOf(ScriptedExtension::root(), c.from)) << "left behind";
        if (!before.empty()) {
            EXPECT_FALSE(extension->remote(before)) << "the replaced file is deleted";
        }
    }
}

// As above with the server still out, over a file that exists only here (its upload waits for
// a worker): the rename fails before it takes anything away, and both files stay.
TEST_F(OverlappingRequestsTest, ARenameThatCannotSettleALostCreationLeavesTheFileItWouldReplace) {
    extension->createsLandBeforeTheirAnswer();
    const auto timedOut = [] {
        return std::make_exception_ptr(
            fp::FileProviderError(fp::FileProviderErrorCode::serverUnreachable));
    };
    extension->loseNextLandedAnswer(timedOut());
    const Inode file = createFile(kRootInode, "draft.txt", "new bytes");
    ASSERT_TRUE(uploadsSettle());
    ASSERT_EQ(identifierOf(file), "") << "its answer did not come";
    extension->hold("create");
    const auto workers = static_cast<std::size_t>(2 * TransferBudget::shared().currentLimit());
    for (std::size_t i = 0; i < workers; ++i) {
        createFile(kRootInode, "busy" + std::to_string(i), "b");
    }
    ASSERT_TRUE(eventually([&] { return extension->waiting("create") == workers; }));
    const Inode target = createFile(kRootInode, "doc.txt", "only here");
    extension->failNext("create", timedOut());
    EXPECT_NE(errnoOf([&] { ops->rename(kRootInode, "draft.txt", kRootInode, "doc.txt", false); }),
              0);

    EXPECT_EQ(shownAt(kRootInode, "draft.txt"), file);
    EXPECT_EQ(shownAt(kRootInode, "doc.txt"), target);
    EXPECT_EQ(contentsOf(target), "only here");
}

// A new file of a removed name gives way until that removal is settled; when the settlement
// came while its upload was giving way, the upload must go again at once, not wait for a retry
// that nothing here brings (the file stayed local until the retry's timer ran).
TEST_F(OverlappingRequestsTest, ANewFileOfARemovedNameGoesAsSoonAsTheRemovalIsSettled) {
    constexpr const char* kGivesWay = "upload: waits for a removal";
    extension->createsLandBeforeTheirAnswer();
    extension->hold("create");
    createFile(kRootInode, "notes.txt", "old");
    ASSERT_TRUE(eventually([&] { return extension->waiting("create") == 1; }));
    const auto first = extension->idOf(ScriptedExtension::root(), "notes.txt");
    ASSERT_TRUE(first);
    std::atomic<bool> returned = false;
    std::thread remover([&] {
        ops->unlink(kRootInode, "notes.txt");
        returned = true;
    });
    const bool answeredWhileHeld = eventually([&] { return returned.load(); });

    points.holdAt(kGivesWay);
    const Inode again = answeredWhileHeld ? createFile(kRootInode, "notes.txt", "new") : 0;
    const bool gaveWay = eventually([&] { return points.count(kGivesWay) == 1; });
    // The removal is settled while the new file's upload gives way.
    extension->release("create");
    remover.join();
    ASSERT_TRUE(answeredWhileHeld) << "the removal waited for the creation's answer";
    ASSERT_TRUE(gaveWay) << "the new file did not wait for the removal";
    EXPECT_TRUE(eventually([&] { return !extension->remote(*first); }));
    points.letGo();

    EXPECT_TRUE(eventually([&] {
        const auto made = extension->idOf(ScriptedExtension::root(), "notes.txt");
        return made && made != first && extension->remote(*made)->bytes == "new";
    })) << "the new file waits for a retry";
    ASSERT_TRUE(uploadsSettle());
    EXPECT_EQ(identifierOf(again), extension->idOf(ScriptedExtension::root(), "notes.txt"));
}

}  // namespace
}  // namespace corvane::host
