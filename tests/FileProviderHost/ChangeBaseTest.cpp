// Which version a change made in the mount goes up from: the one a process here last opened or
// read, or where none did the one the mount showed first, never one that a listing of the folder
// or the change feed learned since. The extension decides conflicts from that version, so a
// newer one would let a save or a removal here silently replace another writer's save.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>

#include "FileProviderHost/FileOperations.hpp"
#include "support/Eventually.hpp"
#include "support/ManualClock.hpp"
#include "support/TempDir.hpp"
#include "tests/FileProviderHost/ScriptedExtension.hpp"

namespace corvane::host {
namespace {

using namespace std::chrono_literals;
using testing::ScriptedExtension;

class ChangeBaseTest : public ::testing::Test {
  protected:
    void SetUp() override {
        replica = std::make_shared<Replica>(temp.path() / "replica");
        ops = std::make_unique<FileOperations>(extension, replica);
        ops->setFolderClock(&clock);
        ops->start();
        // The round asked for at start, so that it cannot apply what a case does later.
        ASSERT_TRUE(testing::eventually([&] { return extension->count("changes") > 0; }));
        ops->readdir(kRootInode);
    }

    // What a command such as cat does.
    void read(Inode inode) {
        ops->open(inode, false);
        ops->release(inode, false);
    }

    // What printf > file does.
    void saveInPlace(Inode inode, const std::string& bytes) {
        std::ofstream(ops->open(inode, true), std::ios::binary | std::ios::trunc) << bytes;
        ops->noteWritten(inode);
        ops->release(inode, true);
    }

    bool uploadsSettle() { return ops->waitForUploads(5s); }

    std::string contentVersionOf(Inode inode) {
        return fp::textOf(replica->item(inode)->version->contentVersion);
    }

    testing::TempDir temp;
    testing::ManualClock clock;
    std::shared_ptr<ScriptedExtension> extension =
        std::make_shared<ScriptedExtension>(temp.path() / "tmp");
    std::shared_ptr<Replica> replica;
    std::unique_ptr<FileOperations> ops;
};

TEST_F(ChangeBaseTest, AChangeGoesUpFromTheVersionReadHereNotOneLearnedSince) {
    enum class Learn { listing, changeFeed };
    enum class Change { inPlace, truncated, renamedOver, removed };
    struct Case {
        const char* name;
        bool readBefore;  // read before the other save
        bool openAcross;  // held open while the other save was learned
        bool readAfter;   // read again once it was learned
        Change change;
        std::string base;  // the version the change goes up from
    };
    const Case cases[] = {
        {"read, then saved in place", true, false, false, Change::inPlace, "v1"},
        {"read, then emptied and written", true, false, false, Change::truncated, "v1"},
        {"read, then a temporary renamed over it", true, false, false, Change::renamedOver, "v1"},
        {"read, then removed", true, false, false, Change::removed, "v1"},
        {"open while learned, then saved in place", true, true, false, Change::inPlace, "v1"},
        {"never read, then saved in place", false, false, false, Change::inPlace, "v1"},
        {"read again once learned, then saved in place", true, false, true, Change::inPlace, "v2"},
        {"read again once learned, then removed", true, false, true, Change::removed, "v2"},
    };
    int serial = 0;
    for (const Learn learn : {Learn::listing, Learn::changeFeed}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) +
                         (learn == Learn::listing ? ", learned by a listing" : ", by the feed"));
            const std::string name = "f" + std::to_string(++serial) + ".txt";
            std::string id;
            extension->addRemotely(ScriptedExtension::root(), name, "v1 bytes", &id);
            ops->syncChanges();
            const Inode inode = ops->lookup(kRootInode, name).inode;
            if (c.readBefore) {
                read(inode);
            }
            if (c.openAcross) {
                ops->open(inode, false);
            }
            extension->changeRemotely(id, "their v2 bytes");
            if (learn == Learn::listing) {
                clock.advance(FolderFreshness::kMaxAge + 1s);
                ops->readdir(kRootInode);
            } else {
                ops->syncChanges();
            }
            ASSERT_EQ(contentVersionOf(inode), "v2") << "learned without an open";
            if (c.openAcross) {
                ops->release(inode, false);
            }
            if (c.readAfter) {
                read(inode);
            }

            const std::size_t modifies = extension->baseVersions().size();
            const std::size_t deletes = extension->deleteBaseVersions().size();
            switch (c.change) {
                case Change::inPlace:
                    saveInPlace(inode, "mine");
                    break;
                case Change::truncated:
                    ops->truncate(inode, 0);
                    break;
                case Change::renamedOver: {
                    // Held open until renamed, so that it is not uploaded on its own first.
                    auto [made, path] = ops->create(kRootInode, "." + name + ".tmp");
                    std::ofstream(path, std::ios::binary) << "mine";
                    ops->noteWritten(made.inode);
                    ops->rename(kRootInode, "." + name + ".tmp", kRootInode, name, false);
                    ops->release(made.inode, true);
                    break;
                }
                case Change::removed:
                    ops->unlink(kRootInode, name);
                    break;
            }
            ASSERT_TRUE(uploadsSettle());
            if (c.change == Change::removed) {
                ASSERT_EQ(extension->deleteBaseVersions().size(), deletes + 1);
                EXPECT_EQ(extension->deleteBaseVersions().back(), c.base);
            } else {
                ASSERT_EQ(extension->baseVersions().size(), modifies + 1);
                EXPECT_EQ(extension->baseVersions().back(), c.base);
            }
        }
    }
}

// Once its change went up, the answer is what the next one goes up from, as after a read.
TEST_F(ChangeBaseTest, TheAnswerToAnUploadIsTheNextBase) {
    std::string id;
    extension->addRemotely(ScriptedExtension::root(), "a.txt", "v1 bytes", &id);
    ops->syncChanges();
    const Inode inode = ops->lookup(kRootInode, "a.txt").inode;
    extension->changeRemotely(id, "their v2 bytes");
    ops->syncChanges();
    saveInPlace(inode, "mine");
    ASSERT_TRUE(uploadsSettle());
    saveInPlace(inode, "mine again");
    ASSERT_TRUE(uploadsSettle());
    EXPECT_EQ(extension->baseVersions(), (std::vector<std::string>{"v1", "v3"}));
}

}  // namespace
}  // namespace corvane::host
