// The uploads of a mounted domain against a scripted extension: each upload reads a snapshot
// that later writes cannot reach, the dirty flag follows what the extension acknowledged, and a
// failed upload keeps the changes for the next attempt.
#include "FileProviderHost/UploadQueue.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "support/Eventually.hpp"
#include "support/TempDir.hpp"
#include "tests/FileProviderHost/ScriptedExtension.hpp"

namespace corvane::host {
namespace {

using testing::eventually;
using testing::ScriptedExtension;

std::string readAll(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Rewrites the file in place, as a write through an open handle does.
void rewrite(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

class UploadQueueTest : public ::testing::Test {
  protected:
    UploadQueueTest() {
        UploadQueue::Callbacks callbacks;
        callbacks.applyUploaded = [this](const fp::ItemProperties& item, Inode inode) {
            replica->apply(item, inode);
        };
        uploads = std::make_unique<UploadQueue>(extension, replica, std::move(callbacks));
    }

    // A local file with `bytes`, written and closed, not yet uploaded.
    Inode localFile(const std::string& name, const std::string& bytes) {
        const Inode inode = *replica->insertLocal(kRootInode, name, false, platform::Date(1));
        rewrite(replica->contentsPath(inode), bytes);
        replica->setMaterialised(inode, true);
        uploads->noteWritten(inode);
        return inode;
    }

    std::vector<std::string> stagingLeftovers() const {
        std::vector<std::string> names;
        for (const auto& entry :
             std::filesystem::directory_iterator(replica->folder() / "staging")) {
            names.push_back(entry.path().filename().string());
        }
        return names;
    }

    bool settle() { return uploads->waitForAll(std::chrono::seconds(5)); }

    testing::TempDir temp;
    std::shared_ptr<ScriptedExtension> extension =
        std::make_shared<ScriptedExtension>(temp.path() / "tmp");
    std::shared_ptr<Replica> replica = std::make_shared<Replica>(temp.path() / "replica");
    std::unique_ptr<UploadQueue> uploads;
};

TEST_F(UploadQueueTest, AnUploadReadsASnapshotThatLaterWritesCannotReach) {
    const Inode inode = localFile("doc.txt", "one");
    uploads->schedule(inode);
    ASSERT_TRUE(settle());
    extension->hold("modify");
    rewrite(replica->contentsPath(inode), "two");
    uploads->noteWritten(inode);
    uploads->schedule(inode);
    ASSERT_TRUE(eventually([&] { return extension->waiting("modify") == 1; }));
    const auto snapshot = extension->calls().back().contentsPath;
    ASSERT_TRUE(snapshot);
    EXPECT_NE(*snapshot, replica->contentsPath(inode));

    // Written while the upload runs, in place and by a new file renamed over the contents.
    rewrite(replica->contentsPath(inode), "three, longer");
    EXPECT_EQ(readAll(*snapshot), "two");
    const auto replacement = temp.path() / "replacement";
    rewrite(replacement, "four");
    std::filesystem::rename(replacement, replica->contentsPath(inode));
    EXPECT_EQ(readAll(*snapshot), "two");
    uploads->noteWritten(inode);

    extension->release("modify");
    ASSERT_TRUE(settle());
    EXPECT_EQ(extension->remote(*replica->item(inode)->identifier)->bytes, "four");
    EXPECT_TRUE(stagingLeftovers().empty()) << "every snapshot goes once its upload ended";
}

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
    EXPECT_TRUE(replica->item(inode)->dirty);
    EXPECT_FALSE(replica->item(inode)->identifier);
    EXPECT_TRUE(stagingLeftovers().empty());
    EXPECT_EQ(replica->dirtyItems().size(), 1u);

    uploads->scheduleLeftovers();
    ASSERT_TRUE(settle());
    EXPECT_FALSE(replica->item(inode)->dirty);
    const auto id = extension->idOf(ScriptedExtension::root(), "doc.txt");
    ASSERT_TRUE(id);
    EXPECT_EQ(extension->remote(*id)->bytes, "precious");
    EXPECT_EQ(extension->count("create"), 2u);
}

TEST_F(UploadQueueTest, AFileWaitsForItsFolderToExistRemotely) {
    const Inode folder = *replica->insertLocal(kRootInode, "new folder", true, platform::Date(1));
    const Inode inode = *replica->insertLocal(folder, "inside.txt", false, platform::Date(1));
    rewrite(replica->contentsPath(inode), "bytes");
    uploads->noteWritten(inode);
    uploads->schedule(inode);
    ASSERT_TRUE(settle());
    EXPECT_EQ(extension->count("create"), 0u);
    EXPECT_TRUE(replica->item(inode)->dirty);
}

}  // namespace
}  // namespace corvane::host
