// The file operations of a mounted domain against a scripted extension: which extension calls
// each operation makes and in which order, what the replica then holds, and the safety rules
// (names, the rename order, eviction refusals, uploads from snapshots, interrupts).
#include "FileProviderHost/FileOperations.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "FileProviderHost/KernelRequests.hpp"
#include "FileProviderHost/ReplicaManager.hpp"
#include "FileProviderHost/UploadQueue.hpp"
#include "Platform/Errors.hpp"
#include "Platform/Logger.hpp"
#include "Platform/SqliteError.hpp"
#include "S3Client/TransferBudget.hpp"
#include "support/Eventually.hpp"
#include "support/ManualClock.hpp"
#include "support/TempDir.hpp"
#include "tests/FileProviderHost/ScriptedExtension.hpp"

namespace corvane::host {
namespace {

using testing::eventually;
using testing::ScriptedExtension;
namespace code = fp::FileProviderErrorCode;

class RecordingNotifier final : public KernelNotifier {
  public:
    void invalidateInode(Inode inode) override {
        std::lock_guard lock(mutex_);
        inodes_.push_back(inode);
    }
    void invalidateEntry(Inode parent, const std::string& name) override {
        std::lock_guard lock(mutex_);
        entries_.emplace_back(parent, name);
    }
    bool sawInode(Inode inode) const {
        std::lock_guard lock(mutex_);
        return std::find(inodes_.begin(), inodes_.end(), inode) != inodes_.end();
    }
    bool sawEntry(Inode parent, const std::string& name) const {
        std::lock_guard lock(mutex_);
        return std::find(entries_.begin(), entries_.end(), std::pair(parent, name)) !=
               entries_.end();
    }
    // Every invalidation since the last clear, as "inode 5" or "entry 1/a.txt", sorted: what
    // the kernel is told matters, not in which order.
    std::vector<std::string> told() const {
        std::lock_guard lock(mutex_);
        std::vector<std::string> out;
        for (const Inode inode : inodes_) {
            out.push_back("inode " + std::to_string(inode));
        }
        for (const auto& [parent, name] : entries_) {
            out.push_back("entry " + std::to_string(parent) + "/" + name);
        }
        std::sort(out.begin(), out.end());
        return out;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        inodes_.clear();
        entries_.clear();
    }

  private:
    mutable std::mutex mutex_;
    std::vector<Inode> inodes_;
    std::vector<std::pair<Inode, std::string>> entries_;
};

std::string inodeTold(Inode inode) {
    return "inode " + std::to_string(inode);
}

std::string entryTold(Inode parent, const std::string& name) {
    return "entry " + std::to_string(parent) + "/" + name;
}

int errnoOf(const std::function<void()>& work) {
    try {
        work();
    } catch (const FileSystemError& e) {
        return e.errnoValue();
    }
    return 0;
}

int fileProviderCode(const std::exception_ptr& error) {
    try {
        if (error) {
            std::rethrow_exception(error);
        }
    } catch (const fp::FileProviderError& e) {
        return e.code();
    } catch (...) {
    }
    return 0;
}

std::string readAll(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeAll(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

class FileOperationsTest : public ::testing::Test {
  public:
    void SetUp() override { startOperations(); }

    void startOperations(platform::Sleeper* retrySleeper = &platform::Sleeper::real(),
                         std::chrono::milliseconds settleDelay = {}) {
        replica = std::make_shared<Replica>(temp.path() / "replica");
        // Manual retries wait in the manual clock's time.
        const platform::Clock* clock = retrySleeper == &sleeper
                                           ? static_cast<const platform::Clock*>(&retryClock)
                                           : &platform::Clock::system();
        ops =
            std::make_unique<FileOperations>(extension, replica, clock, retrySleeper, settleDelay);
        ops->setKernelNotifier(&notifier);
        const std::size_t rounds = extension->count("changes");
        ops->start();
        // The round asked for at start, so that tests count only their own.
        ASSERT_TRUE(eventually([&] { return extension->count("changes") > rounds; }));
    }

    // Ends the operations as a process end would, keeping the replica's files.
    void restart() {
        ASSERT_TRUE(ops->waitForUploads(std::chrono::seconds(5)));
        ops.reset();
        replica.reset();
        startOperations();
    }

    // Opens, writes `bytes` over the file and closes it, as `echo > file` does.
    void writeFile(Inode inode, const std::string& bytes) {
        const auto path = ops->open(inode, true);
        writeAll(path, bytes);
        ops->noteWritten(inode);
        ops->release(inode, true);
    }

    Inode createFile(Inode parent, const std::string& name, const std::string& bytes) {
        auto [attributes, path] = ops->create(parent, name);
        writeAll(path, bytes);
        ops->noteWritten(attributes.inode);
        ops->release(attributes.inode, true);
        return attributes.inode;
    }

    bool uploadsSettle() { return ops->waitForUploads(std::chrono::seconds(5)); }

    // Every upload worker busy with a creation the extension holds, so that what is scheduled
    // next waits in the queue. Returns the number of creations asked for so far.
    std::size_t occupyEveryWorker() {
        extension->hold("create");
        const auto workers = static_cast<std::size_t>(2 * TransferBudget::shared().currentLimit());
        for (std::size_t i = 0; i < workers; ++i) {
            createFile(kRootInode, "busy" + std::to_string(i), "b");
        }
        EXPECT_TRUE(eventually([&] { return extension->waiting("create") == workers; }));
        return extension->count("create");
    }

    // Runs `steps` while occupyEveryWorker() holds the workers, then lets them go and waits for
    // the uploads. True when the steps were done without waiting for the extension: a build that
    // waits is let go after eventually()'s bound and shows what it sent.
    bool doneWithoutTheExtension(const std::function<void()>& steps) {
        std::atomic<bool> done = false;
        std::thread local([&] {
            steps();
            done = true;
        });
        eventually([&] { return done.load(); });
        const bool doneHere = done;
        extension->release("create");
        local.join();
        EXPECT_TRUE(uploadsSettle());
        return doneHere;
    }

    // The creations, changes and deletions sent to the extension, in order.
    std::vector<ScriptedExtension::Call> writesSent() const {
        std::vector<ScriptedExtension::Call> sent;
        for (const auto& call : extension->calls()) {
            if (call.kind == "create" || call.kind == "modify" || call.kind == "delete") {
                sent.push_back(call);
            }
        }
        return sent;
    }

    // Failed uploads wait in `sleeper`, which records each wait and ends none by itself.
    void useManualRetries() {
        ASSERT_TRUE(uploadsSettle());
        ops.reset();
        replica.reset();
        startOperations(&sleeper);
    }

    testing::TempDir temp;
    testing::ManualClock retryClock;
    testing::ManualSleeper sleeper{retryClock};
    std::shared_ptr<ScriptedExtension> extension =
        std::make_shared<ScriptedExtension>(temp.path() / "tmp");
    RecordingNotifier notifier;
    std::shared_ptr<Replica> replica;
    std::unique_ptr<FileOperations> ops;
};

TEST(ExtensionErrorsTest, EachErrorReachesTheKernelAsTheNearestErrno) {
    const struct {
        const char* name;
        std::exception_ptr error;
        int expected;
    } cases[] = {
        {"none", nullptr, 0},
        {"no such item", std::make_exception_ptr(fp::FileProviderError(code::noSuchItem)), ENOENT},
        {"name taken", std::make_exception_ptr(fp::FileProviderError(code::filenameCollision)),
         EEXIST},
        {"not signed in", std::make_exception_ptr(fp::FileProviderError(code::notAuthenticated)),
         EACCES},
        {"folder not empty",
         std::make_exception_ptr(fp::FileProviderError(code::directoryNotEmpty)), ENOTEMPTY},
        {"server unreachable",
         std::make_exception_ptr(fp::FileProviderError(code::serverUnreachable)), EHOSTUNREACH},
        {"quota", std::make_exception_ptr(fp::FileProviderError(code::insufficientQuota)), EDQUOT},
        {"other framework code",
         std::make_exception_ptr(fp::FileProviderError(code::cannotSynchronize)), EIO},
        {"cancelled", std::make_exception_ptr(platform::CancellationError()), EINTR},
        {"unsupported",
         std::make_exception_ptr(
             platform::FileError(platform::FileErrorCode::featureUnsupported, "no")),
         ENOTSUP},
        {"invalid name",
         std::make_exception_ptr(
             platform::FileError(platform::FileErrorCode::invalidFileName, "n")),
         EINVAL},
        {"anything else", std::make_exception_ptr(std::runtime_error("boom")), EIO},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(errnoForExtensionError(c.error), c.expected);
    }
}

// ---- reading ----

TEST_F(FileOperationsTest, AFolderIsListedOnceThenAnsweredFromTheReplica) {
    const std::string docs = extension->add(ScriptedExtension::root(), "docs", true);
    extension->add(docs, "a.txt", false, "alpha");
    extension->add(ScriptedExtension::root(), "top.txt", false, "top");

    const auto rootEntries = ops->readdir(kRootInode);
    ASSERT_EQ(rootEntries.size(), 2u);
    const Attributes folder = ops->lookup(kRootInode, "docs");
    EXPECT_TRUE(folder.isFolder);
    const Attributes file = ops->lookup(folder.inode, "a.txt");
    EXPECT_EQ(file.size, 5);
    EXPECT_EQ(ops->readdir(folder.inode).size(), 1u);
    ops->readdir(kRootInode);
    EXPECT_EQ(extension->count("list"), 2u) << "root and docs, each once";
    EXPECT_EQ(errnoOf([&] { ops->lookup(kRootInode, "missing"); }), ENOENT);
}

TEST_F(FileOperationsTest, RemoteNamesThatCannotBeLocalNamesAreNotShownAndLoggedOnce) {
    extension->add(ScriptedExtension::root(), "..", false, "x");
    extension->add(ScriptedExtension::root(), std::string(256, 'n'), false, "x");
    extension->add(ScriptedExtension::root(), "fine", false, "x");
    platform::ScopedLogCapture capture;
    const auto entries = ops->readdir(kRootInode);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].name, "fine");
    // A second listing of the same items logs nothing new.
    replica->setListed(kRootInode, false);
    ops->readdir(kRootInode);
    std::size_t refusals = 0;
    for (const auto& record : capture.records()) {
        refusals += record.message.find("is not shown") != std::string::npos;
    }
    EXPECT_EQ(refusals, 2u);
    for (const auto& record : capture.records()) {
        EXPECT_EQ(record.message.find(".."), std::string::npos) << "names are private";
    }
}

TEST_F(FileOperationsTest, OpenFetchesContentsOnceAndTakesTheFileOver) {
    extension->add(ScriptedExtension::root(), "a.txt", false, "alpha");
    const Inode inode = ops->lookup(kRootInode, "a.txt").inode;
    const auto path = ops->open(inode, false);
    EXPECT_EQ(readAll(path), "alpha");
    ops->release(inode, false);
    ops->open(inode, false);
    ops->release(inode, false);
    EXPECT_EQ(extension->count("fetch"), 1u);
    EXPECT_TRUE(std::filesystem::is_empty(temp.path() / "tmp")) << "renamed into place";
    EXPECT_TRUE(replica->item(inode)->lastUsed);
}

TEST_F(FileOperationsTest, AnInterruptCancelsTheFetch) {
    extension->add(ScriptedExtension::root(), "big.bin", false, "bytes");
    const Inode inode = ops->lookup(kRootInode, "big.bin").inode;
    extension->hold("fetch");
    Interruption interruption;
    int error = 0;
    std::thread opener([&] { error = errnoOf([&] { ops->open(inode, false, &interruption); }); });
    ASSERT_TRUE(eventually([&] { return extension->waiting("fetch") == 1; }));
    interruption.interrupt();
    opener.join();
    EXPECT_EQ(error, EINTR);
    EXPECT_FALSE(replica->item(inode)->materialised);
    EXPECT_EQ(replica->item(inode)->openCount, 0) << "a failed open holds nothing";
    extension->release("fetch");
}

TEST_F(FileOperationsTest, OpensDuringADownloadShareItAndItsContentsFile) {
    // Two programs open a file while it downloads: a second download would rename its file
    // over the one the first open was handed, and the first program's writes would go nowhere.
    extension->add(ScriptedExtension::root(), "a.txt", false, "alpha");
    const Inode inode = ops->lookup(kRootInode, "a.txt").inode;
    extension->hold("fetch");
    std::filesystem::path first;
    std::filesystem::path second;
    std::thread a([&] { first = ops->open(inode, false); });
    ASSERT_TRUE(eventually([&] { return extension->waiting("fetch") == 1; }));
    Interruption interruptSecond;
    std::thread b([&] { second = ops->open(inode, false, &interruptSecond); });
    // The second open either joins the download (nothing to see) or starts its own, which
    // shows within this bound; the bound only lets a broken build show itself.
    for (int i = 0; i < 100 && extension->waiting("fetch") < 2; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    extension->release("fetch");
    a.join();
    b.join();
    EXPECT_EQ(extension->count("fetch"), 1u);
    ASSERT_EQ(first, second);
    EXPECT_EQ(readAll(first), "alpha");
    writeAll(first, "written through the first handle");
    ops->noteWritten(inode);
    ops->release(inode, true);
    ops->release(inode, false);
    ASSERT_TRUE(uploadsSettle());
    EXPECT_EQ(extension->remote(*replica->item(inode)->identifier)->bytes,
              "written through the first handle");
}

// A program empties a file (O_TRUNC, or truncate to zero) while another one's open downloads
// it: the download landing afterwards replaced what the first program wrote, whose close had
// been answered.
TEST_F(FileOperationsTest, AFileEmptiedWhileItDownloadsKeepsWhatWasWrittenAfter) {
    const struct {
        const char* name;
        bool byPath;  // truncate(2) to zero, then open without O_TRUNC
    } cases[] = {{"O_TRUNC", false}, {"truncate by path", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = std::string(c.name) + ".txt";
        extension->add(ScriptedExtension::root(), name, false, "theirs");
        replica->setListed(kRootInode, false);
        const Inode inode = ops->lookup(kRootInode, name).inode;
        extension->hold("fetch");
        std::filesystem::path reader;
        std::thread a([&] { reader = ops->open(inode, false); });
        ASSERT_TRUE(eventually([&] { return extension->waiting("fetch") == 1; }));
        if (c.byPath) {
            ops->truncate(inode, 0);
        }
        const auto writer = ops->open(inode, !c.byPath);
        writeAll(writer, "mine");
        ops->noteWritten(inode);
        ops->release(inode, true);
        extension->release("fetch");
        a.join();
        EXPECT_EQ(readAll(reader), "mine");
        ops->release(inode, false);
        ASSERT_TRUE(uploadsSettle());
        EXPECT_EQ(readAll(replica->contentsPath(inode)), "mine");
        EXPECT_EQ(extension->remote(*replica->item(inode)->identifier)->bytes, "mine");
    }
}

// A fetch that lands between an emptying open's truncation and its mark that the contents are
// here would put the old bytes under the writer, who writes from the start of the file.
TEST_F(FileOperationsTest, AFetchLandingWhileAnOpenEmptiesTheFileLeavesOnlyTheWritersBytes) {
    extension->add(ScriptedExtension::root(), "doc.txt", false, "the remote bytes");
    ops->readdir(kRootInode);
    const Inode inode = ops->lookup(kRootInode, "doc.txt").inode;
    extension->hold("fetch");
    std::atomic<bool> readerDone = false;
    std::thread reader([&] {
        ops->open(inode, false);
        ops->release(inode, false);
        readerDone = true;
    });
    ASSERT_TRUE(eventually([&] { return extension->waiting("fetch") == 1; }));
    std::thread lander;
    ops->setPassHook([&](std::string_view point) {
        if (point != "open: emptied") {
            return;
        }
        lander = std::thread([&] { extension->release("fetch"); });
        // A fetch that is not kept out lands within this bound, which only lets a broken build
        // show itself.
        for (int i = 0; i < 40 && !readerDone; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    const auto path = ops->open(inode, true);
    {
        // As the kernel's handle does: opened after the open answered, written from the start.
        std::ofstream out(path, std::ios::binary | std::ios::in | std::ios::out);
        out << "mine";
    }
    ops->noteWritten(inode);
    ops->release(inode, true);
    lander.join();
    reader.join();
    EXPECT_EQ(readAll(replica->contentsPath(inode)), "mine");
    ASSERT_TRUE(uploadsSettle());
}

TEST_F(FileOperationsTest, AnInterruptEndsOnlyItsOwnWaitForASharedDownload) {
    extension->add(ScriptedExtension::root(), "a.txt", false, "alpha");
    const Inode inode = ops->lookup(kRootInode, "a.txt").inode;
    extension->hold("fetch");
    Interruption interruptFirst;
    int firstError = 0;
    std::filesystem::path second;
    std::thread a([&] { firstError = errnoOf([&] { ops->open(inode, false, &interruptFirst); }); });
    ASSERT_TRUE(eventually([&] { return extension->waiting("fetch") == 1; }));
    std::thread b([&] { second = ops->open(inode, false); });
    interruptFirst.interrupt();
    a.join();
    EXPECT_EQ(firstError, EINTR);
    extension->release("fetch");
    b.join();
    EXPECT_EQ(readAll(second), "alpha");
    ops->release(inode, false);
    EXPECT_EQ(replica->item(inode)->openCount, 0);
}

// ---- writing ----

TEST_F(FileOperationsTest, ANewFileGoesUpAtReleaseAndLaterChangesModifyItFromItsVersion) {
    const Inode inode = createFile(kRootInode, "new.txt", "first");
    ASSERT_TRUE(uploadsSettle());
    const auto id = extension->idOf(ScriptedExtension::root(), "new.txt");
    ASSERT_TRUE(id);
    EXPECT_EQ(extension->remote(*id)->bytes, "first");
    EXPECT_EQ(replica->item(inode)->identifier, id);
    EXPECT_FALSE(replica->item(inode)->dirty);

    writeFile(inode, "second");
    ASSERT_TRUE(uploadsSettle());
    EXPECT_EQ(extension->remote(*id)->bytes, "second");
    std::vector<std::string> writes;
    for (const auto& kind : extension->kinds()) {
        if (kind != "anchor" && kind != "changes") {
            writes.push_back(kind);
        }
    }
    EXPECT_EQ(writes, (std::vector<std::string>{"list", "create", "modify"}));
    EXPECT_EQ(extension->baseVersions(), std::vector<std::string>{"v1"});
}

TEST_F(FileOperationsTest, WritesDuringAnUploadAreNotLost) {
    const Inode inode = createFile(kRootInode, "doc.txt", "one");
    ASSERT_TRUE(uploadsSettle());
    extension->hold("modify");
    writeFile(inode, "two");
    ASSERT_TRUE(eventually([&] { return extension->waiting("modify") == 1; }));
    writeFile(inode, "three");
    extension->release("modify");
    ASSERT_TRUE(uploadsSettle());
    const auto calls = extension->calls();
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(calls[calls.size() - 2].contents, "two") << "the first upload kept its snapshot";
    EXPECT_EQ(calls.back().contents, "three");
    EXPECT_EQ(extension->remote(*replica->item(inode)->identifier)->bytes, "three");
    EXPECT_FALSE(replica->item(inode)->dirty);
}

TEST_F(FileOperationsTest, AnUploadDoesNotGoAgainWhileTheFileIsStillOpen) {
    // Writes made during an upload by a handle still open are half a save: others must not see
    // them until that handle closes.
    const Inode inode = createFile(kRootInode, "doc.txt", "one");
    ASSERT_TRUE(uploadsSettle());
    extension->hold("modify");
    writeFile(inode, "two");
    ASSERT_TRUE(eventually([&] { return extension->waiting("modify") == 1; }));
    const auto path = ops->open(inode, false);
    writeAll(path, "thr");
    ops->noteWritten(inode);
    extension->release("modify");
    ASSERT_TRUE(uploadsSettle());
    EXPECT_EQ(extension->count("modify"), 1u) << "nothing goes up while the writer holds it";
    EXPECT_TRUE(replica->item(inode)->dirty);
    std::ofstream(path, std::ios::binary | std::ios::app) << "ee";
    ops->noteWritten(inode);
    ops->release(inode, true);
    ASSERT_TRUE(uploadsSettle());
    EXPECT_EQ(extension->count("modify"), 2u);
    EXPECT_EQ(extension->calls().back().contents, "three");
    EXPECT_FALSE(replica->item(inode)->dirty);
}

TEST_F(FileOperationsTest, ATruncationByPathWithNoHandleOpenGoesUp) {
    const Inode inode = createFile(kRootInode, "doc.txt", "longer text");
    ASSERT_TRUE(uploadsSettle());
    ops->truncate(inode, 6);
    ASSERT_TRUE(eventually([&] { return !replica->item(inode)->dirty; }));
    ASSERT_TRUE(uploadsSettle());
    EXPECT_EQ(extension->remote(*replica->item(inode)->identifier)->bytes, "longer");
}

TEST_F(FileOperationsTest, WritesThroughEveryEntryPointMissTheRunningUploadsSnapshot) {
    const struct {
        const char* name;
        std::function<void(FileOperations&, Inode)> write;
        std::string after;
    } cases[] = {
        {"opened for writing, written in place",
         [](FileOperations& ops, Inode inode) {
             const auto path = ops.open(inode, false);
             std::ofstream(path, std::ios::binary | std::ios::in | std::ios::out) << "X";
             ops.noteWritten(inode);
             ops.release(inode, true);
         },
         "Xwo"},
        {"opened emptied",
         [](FileOperations& ops, Inode inode) {
             const auto path = ops.open(inode, true);
             writeAll(path, "new");
             ops.noteWritten(inode);
             ops.release(inode, true);
         },
         "new"},
        {"truncated", [](FileOperations& ops, Inode inode) { ops.truncate(inode, 1); }, "t"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Inode inode = createFile(kRootInode, std::string(c.name) + ".txt", "one");
        ASSERT_TRUE(uploadsSettle());
        extension->hold("modify");
        writeFile(inode, "two");
        ASSERT_TRUE(eventually([&] { return extension->waiting("modify") == 1; }));
        const auto snapshot = extension->calls().back().contentsPath;
        ASSERT_TRUE(snapshot);
        c.write(*ops, inode);
        EXPECT_EQ(readAll(*snapshot), "two");
        extension->release("modify");
        ASSERT_TRUE(uploadsSettle());
        EXPECT_EQ(extension->remote(*replica->item(inode)->identifier)->bytes, c.after);
        EXPECT_FALSE(replica->item(inode)->dirty);
    }
}

TEST_F(FileOperationsTest, AReaderSeesWritesOfAnotherHandleWhileAnUploadRuns) {
    // The reader opens while the running upload's snapshot still shares the contents file; a
    // writer then gives the contents a file of their own. The reader must read that one.
    const Inode inode = createFile(kRootInode, "shared.txt", "one");
    ASSERT_TRUE(uploadsSettle());
    extension->hold("modify");
    writeFile(inode, "two");
    ASSERT_TRUE(eventually([&] { return extension->waiting("modify") == 1; }));
    const int reader = ::open(ops->open(inode, false).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    const auto path = ops->open(inode, false);
    std::ofstream(path, std::ios::binary | std::ios::in | std::ios::out) << "X";
    ops->noteWritten(inode);
    char bytes[8] = {};
    const ssize_t got = ::pread(reader, bytes, sizeof bytes, 0);
    ::close(reader);
    EXPECT_EQ(std::string(bytes, got > 0 ? static_cast<std::size_t>(got) : 0), "Xwo");
    ops->release(inode, true);
    ops->release(inode, false);
    extension->release("modify");
    ASSERT_TRUE(uploadsSettle());
    EXPECT_EQ(extension->remote(*replica->item(inode)->identifier)->bytes, "Xwo");
}

TEST_F(FileOperationsTest, BytesAnUploadWasSettledWithReplaceTheLocalOnesOnceNothingHasThemOpen) {
    // The extension settled the upload with other bytes than the ones sent. A file nobody has
    // open is fetched again at its next open; one still open keeps its bytes until the last
    // handle closes, and is fetched again after that.
    for (const bool openMeanwhile : {false, true}) {
        SCOPED_TRACE(openMeanwhile ? "open while the answer came" : "closed");
        const Inode inode =
            createFile(kRootInode, openMeanwhile ? "open.txt" : "closed.txt", "one");
        ASSERT_TRUE(uploadsSettle());
        extension->hold("modify");
        extension->resolveNextUploadTo("settled");
        writeFile(inode, "two");
        ASSERT_TRUE(eventually([&] { return extension->waiting("modify") == 1; }));
        if (openMeanwhile) {
            ops->open(inode, false);
        }
        extension->release("modify");
        ASSERT_TRUE(uploadsSettle());
        if (openMeanwhile) {
            EXPECT_EQ(readAll(replica->contentsPath(inode)), "two") << "kept while open";
            ops->release(inode, false);
        }
        EXPECT_EQ(readAll(ops->open(inode, false)), "settled");
        ops->release(inode, false);
        EXPECT_FALSE(replica->item(inode)->dirty);
    }
}

TEST_F(FileOperationsTest, TheContentsFlagAlwaysComesWithAContentsFile) {
    const Attributes folder = ops->mkdir(kRootInode, "folder");
    const Inode file = createFile(folder.inode, "f.txt", "bytes");
    ASSERT_TRUE(uploadsSettle());
    ops->rename(folder.inode, "f.txt", kRootInode, "g.txt", false);
    ops->setModified(file, platform::Date(1600000000000000));
    writeFile(file, "more");
    ASSERT_TRUE(uploadsSettle());
    for (const auto& call : extension->calls()) {
        SCOPED_TRACE(call.kind + " " + call.identifier);
        if (call.withContents) {
            EXPECT_TRUE(call.contentsExisted);
        }
    }
    EXPECT_EQ(extension->count("create"), 2u);
    EXPECT_EQ(extension->count("modify"), 3u);
}

TEST_F(FileOperationsTest, ARenameOntoATakenNameWaitsForTheDeletionToBeAcknowledged) {
    // An editor's safe save: write a temporary, rename it over the document.
    const Inode document = createFile(kRootInode, "doc.txt", "old");
    const Inode temporary = createFile(kRootInode, ".doc.txt.swp", "new");
    ASSERT_TRUE(uploadsSettle());
    const std::string documentId = *replica->item(document)->identifier;
    const std::string temporaryId = *replica->item(temporary)->identifier;

    extension->hold("delete");
    std::thread saver(
        [&] { ops->rename(kRootInode, ".doc.txt.swp", kRootInode, "doc.txt", false); });
    ASSERT_TRUE(eventually([&] { return extension->waiting("delete") == 1; }));
    EXPECT_EQ(extension->count("modify"), 0u) << "no rename before the name is free";
    extension->release("delete");
    saver.join();

    const auto kinds = extension->kinds();
    ASSERT_GE(kinds.size(), 2u);
    EXPECT_EQ(kinds[kinds.size() - 2], "delete");
    EXPECT_EQ(kinds.back(), "modify");
    EXPECT_FALSE(extension->remote(documentId));
    EXPECT_EQ(extension->remote(temporaryId)->name, "doc.txt");
    EXPECT_EQ(ops->lookup(kRootInode, "doc.txt").inode, temporary);
    EXPECT_EQ(errnoOf([&] { ops->lookup(kRootInode, ".doc.txt.swp"); }), ENOENT);
}

// The same save with a temporary not uploaded yet, as editors make it (written, closed and
// renamed at once): the document's new contents, sent from the version this mount holds, so that
// a save made elsewhere meanwhile meets the conflict rule instead of a deletion.
TEST_F(FileOperationsTest, AFileRenamedOverAKnownFileBeforeItsUploadBecomesItsNewContents) {
    const Inode document = createFile(kRootInode, "doc.txt", "old");
    ASSERT_TRUE(uploadsSettle());
    const std::string documentId = *replica->item(document)->identifier;
    const std::size_t creations = occupyEveryWorker();
    const Inode temporary = createFile(kRootInode, ".doc.txt.swp", "new");
    EXPECT_TRUE(doneWithoutTheExtension(
        [&] { ops->rename(kRootInode, ".doc.txt.swp", kRootInode, "doc.txt", false); }));

    EXPECT_EQ(extension->count("delete"), 0u) << "nothing of the server's is deleted";
    EXPECT_EQ(extension->count("create"), creations) << "the temporary is never created";
    EXPECT_EQ(extension->remote(documentId)->bytes, "new");
    EXPECT_EQ(extension->baseVersions().back(), "v1") << "the version this mount held";
    EXPECT_EQ(ops->lookup(kRootInode, "doc.txt").inode, temporary);
    EXPECT_EQ(errnoOf([&] { ops->lookup(kRootInode, ".doc.txt.swp"); }), ENOENT);
    EXPECT_EQ(readAll(ops->open(temporary, false)), "new");
    ops->release(temporary, false);
}

// The same save with a temporary uploaded already, over a document saved elsewhere since the
// version held here (the extension refuses its deletion): the rename succeeds, the temporary's
// bytes go up as the document's new contents from that version, and what the temporary's
// creation made is deleted, also by the next process when this one ended first.
TEST_F(FileOperationsTest, AnUploadedFileRenamedOverAFileChangedElsewhereBecomesItsNewContents) {
    const Inode document = createFile(kRootInode, "doc.txt", "old");
    const Inode temporary = createFile(kRootInode, ".doc.txt.swp", "new");
    ASSERT_TRUE(uploadsSettle());
    const std::string documentId = *replica->item(document)->identifier;
    const std::string temporaryId = *replica->item(temporary)->identifier;
    const std::string held = fp::textOf(replica->item(document)->version->contentVersion);
    const std::string made = fp::textOf(replica->item(temporary)->version->contentVersion);
    std::atomic<bool> reachable = false;
    extension->setOnCall([&](const ScriptedExtension::Call& call) {
        if (call.kind == "delete" && call.identifier == documentId) {
            extension->failNext(
                "delete", std::make_exception_ptr(fp::FileProviderError(code::deletionRejected)));
        } else if (call.kind == "delete" && !reachable) {
            extension->failNext(
                "delete", std::make_exception_ptr(fp::FileProviderError(code::serverUnreachable)));
        }
    });

    EXPECT_EQ(
        errnoOf([&] { ops->rename(kRootInode, ".doc.txt.swp", kRootInode, "doc.txt", false); }), 0);
    EXPECT_EQ(ops->lookup(kRootInode, "doc.txt").inode, temporary);
    EXPECT_EQ(errnoOf([&] { ops->lookup(kRootInode, ".doc.txt.swp"); }), ENOENT);
    ASSERT_TRUE(uploadsSettle());
    EXPECT_EQ(extension->remote(documentId)->bytes, "new");
    EXPECT_EQ(extension->baseVersions().back(), held) << "the version this mount held";
    EXPECT_TRUE(extension->remote(temporaryId)) << "its deletion waits for the server";
    reachable = true;
    ops.reset();
    replica.reset();
    startOperations();

    ASSERT_TRUE(uploadsSettle());
    EXPECT_FALSE(extension->remote(temporaryId));
    EXPECT_EQ(extension->deleteBaseVersions().back(), made);
    EXPECT_TRUE(replica->pendingRemovals().empty());
    EXPECT_EQ(ops->lookup(kRootInode, "doc.txt").inode, temporary);
    EXPECT_EQ(readAll(ops->open(temporary, false)), "new");
    ops->release(temporary, false);
    extension->setOnCall(nullptr);
}

// Another writer created the name first: the extension answers the creation with a conflicted
// copy, which the changes may show before that answer comes. The file becomes that copy (one
// file, not two), and the other writer's file, kept out while this one held its name, shows.
TEST_F(FileOperationsTest, AFileCreatedUnderAnotherNameBecomesThatItemAndFreesItsName) {
    ASSERT_TRUE(ops->readdir(kRootInode).empty());
    extension->addRemotely(ScriptedExtension::root(), "doc.txt", "theirs");
    extension->createNextAs("doc (copy).txt");
    extension->hold("create");
    const Inode mine = createFile(kRootInode, "doc.txt", "mine");
    ASSERT_TRUE(eventually([&] { return extension->waiting("create") == 1; }));
    ops->syncChanges();  // the other file and the copy, before the answer
    extension->release("create");
    ASSERT_TRUE(uploadsSettle());

    std::map<std::string, Inode> shown;
    for (const auto& entry : ops->readdir(kRootInode)) {
        shown[entry.name] = entry.inode;
    }
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown["doc (copy).txt"], mine);
    ASSERT_TRUE(shown.contains("doc.txt"));
    EXPECT_EQ(readAll(ops->open(shown["doc.txt"], false)), "theirs");
    ops->release(shown["doc.txt"], false);
    EXPECT_EQ(readAll(ops->open(mine, false)), "mine");
    ops->release(mine, false);
}

TEST_F(FileOperationsTest, RenamesThatCannotBeMadeAreRefusedBeforeAnythingIsSent) {
    const Attributes folder = ops->mkdir(kRootInode, "folder");
    const Attributes inner = ops->mkdir(folder.inode, "inner");
    createFile(kRootInode, "a", "a");
    createFile(kRootInode, "b", "b");
    createFile(inner.inode, "c", "c");
    ASSERT_TRUE(uploadsSettle());
    const std::size_t before = extension->calls().size();
    const struct {
        const char* name;
        std::function<void()> rename;
        int expected;
    } cases[] = {
        {"no replace onto a taken name",
         [&] { ops->rename(kRootInode, "a", kRootInode, "b", true); }, EEXIST},
        {"a folder into itself",
         [&] { ops->rename(kRootInode, "folder", inner.inode, "x", false); }, EINVAL},
        {"a file over a folder", [&] { ops->rename(kRootInode, "a", kRootInode, "folder", false); },
         EISDIR},
        {"a folder over a non-empty folder",
         [&] {
             ops->mkdir(kRootInode, "other");
             ops->rename(kRootInode, "other", folder.inode, "inner", false);
         },
         ENOTEMPTY},
        {"a missing source", [&] { ops->rename(kRootInode, "nope", kRootInode, "x", false); },
         ENOENT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(errnoOf(c.rename), c.expected);
    }
    ASSERT_TRUE(uploadsSettle());
    for (const auto& call : extension->calls()) {
        EXPECT_NE(call.kind, "delete");
        EXPECT_NE(call.kind, "modify");
    }
    EXPECT_EQ(extension->calls().size(), before + 1) << "only the mkdir of the fourth case";
}

// A name longer than 255 bytes went up and was then hidden by every mount's replica: a new
// name that no mount could list again, or that would reach the bucket changed, is refused
// before anything reaches the extension. Control characters are names like any other.
TEST_F(FileOperationsTest, NewNamesNoMountCouldShowAreRefusedBeforeAnythingIsSent) {
    createFile(kRootInode, "a", "a");
    ASSERT_TRUE(uploadsSettle());
    const std::size_t before = extension->calls().size();
    const std::string tooLong(256, 'n');
    const struct {
        const char* name;
        std::function<void()> make;
        int expected;
    } cases[] = {
        {"create, 256 bytes", [&] { ops->create(kRootInode, tooLong); }, ENAMETOOLONG},
        {"mkdir, 256 bytes", [&] { ops->mkdir(kRootInode, tooLong); }, ENAMETOOLONG},
        {"rename, 256 bytes", [&] { ops->rename(kRootInode, "a", kRootInode, tooLong, false); },
         ENAMETOOLONG},
        {"create, empty", [&] { ops->create(kRootInode, ""); }, EINVAL},
        {"mkdir, a slash", [&] { ops->mkdir(kRootInode, "x/y"); }, EINVAL},
        {"rename, dot dot", [&] { ops->rename(kRootInode, "a", kRootInode, "..", false); }, EINVAL},
        // These reached the bucket as replacement characters, under another name.
        {"create, not UTF-8", [&] { ops->create(kRootInode, "bad\xff\xfe"); }, EILSEQ},
        {"mkdir, not UTF-8", [&] { ops->mkdir(kRootInode, "bad\xc3"); }, EILSEQ},
        {"rename, not UTF-8", [&] { ops->rename(kRootInode, "a", kRootInode, "\xe9t\xe9", false); },
         EILSEQ},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(errnoOf(c.make), c.expected);
    }
    EXPECT_EQ(extension->calls().size(), before);
    EXPECT_EQ(ops->readdir(kRootInode).size(), 1u);

    // 255 bytes is a name like any other.
    const std::string longest(255, 'm');
    createFile(kRootInode, longest, "m");
    EXPECT_NO_THROW(ops->mkdir(kRootInode, std::string(255, 'd')));
    createFile(kRootInode, "tab\tand\x01", "c");
    ASSERT_TRUE(uploadsSettle());
    EXPECT_EQ(ops->readdir(kRootInode).size(), 4u);
}

// The kernel turns a RENAME_NOREPLACE onto a name it knows away itself; onto a name it has not
// looked up yet, the flag reaches the handler, which must keep its meaning.
TEST_F(FileOperationsTest, TheRenameHandlerKeepsTheMeaningOfItsFlags) {
    createFile(kRootInode, "a.txt", "a");
    createFile(kRootInode, "b.txt", "b");
    ASSERT_TRUE(uploadsSettle());
    const struct {
        const char* name;
        unsigned int flags;
        int expected;
    } cases[] = {
        {"no replace", RENAME_NOREPLACE, EEXIST},
        {"exchange", RENAME_EXCHANGE, EINVAL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(errnoOf([&] {
                      renameWithFlags(*ops, kRootInode, "a.txt", kRootInode, "b.txt", c.flags);
                  }),
                  c.expected);
        const auto b = extension->idOf(ScriptedExtension::root(), "b.txt");
        ASSERT_TRUE(b);
        EXPECT_EQ(extension->remote(*b)->bytes, "b");
        EXPECT_TRUE(extension->idOf(ScriptedExtension::root(), "a.txt"));
    }
    EXPECT_EQ(errnoOf([&] { renameWithFlags(*ops, kRootInode, "a.txt", kRootInode, "c.txt", 0); }),
              0);
    EXPECT_TRUE(extension->idOf(ScriptedExtension::root(), "c.txt"));
}

TEST_F(FileOperationsTest, DeletionsGoThroughTheExtension) {
    const Attributes folder = ops->mkdir(kRootInode, "folder");
    const Inode file = createFile(folder.inode, "f", "x");
    ASSERT_TRUE(uploadsSettle());
    const std::string fileId = *replica->item(file)->identifier;
    EXPECT_EQ(errnoOf([&] { ops->rmdir(kRootInode, "folder"); }), ENOTEMPTY);
    EXPECT_EQ(errnoOf([&] { ops->unlink(kRootInode, "folder"); }), EISDIR);
    ops->unlink(folder.inode, "f");
    EXPECT_FALSE(extension->remote(fileId));
    ops->rmdir(kRootInode, "folder");
    EXPECT_TRUE(ops->readdir(kRootInode).empty());
    EXPECT_EQ(extension->count("delete"), 2u);
}

// A folder listing held open (the kernel's readdir handle) answers from what it read at
// opendir, and checks each name again only when the listing version moved since: every way a
// name goes away or moves must move it, or the name comes back in `ls -l`.
TEST_F(FileOperationsTest, EveryRemovalOrMoveOfANameMovesTheListingVersion) {
    const Attributes folder = ops->mkdir(kRootInode, "folder");
    ops->mkdir(kRootInode, "empty");
    for (const char* name : {"unlinked", "renamed", "moved", "replacing", "replaced"}) {
        createFile(kRootInode, name, name);
    }
    const std::string remoteGone =
        extension->add(ScriptedExtension::root(), "gone remotely", false, "x");
    const std::string remoteMoved =
        extension->add(ScriptedExtension::root(), "moved remotely", false, "x");
    ASSERT_TRUE(uploadsSettle());
    // Its creation fails for now: it has no identifier, and a rename stays local.
    extension->failNext("create",
                        std::make_exception_ptr(fp::FileProviderError(code::serverUnreachable)));
    createFile(kRootInode, "unsent", "u");
    ASSERT_TRUE(eventually([&] { return extension->count("create") == 8; }));
    ASSERT_TRUE(uploadsSettle());
    replica->setListed(kRootInode, false);
    ops->readdir(kRootInode);
    const auto inodeOf = [&](const std::string& name) {
        return ops->lookup(kRootInode, name).inode;
    };
    const struct {
        const char* name;  // the name in the root that goes away or moves
        std::function<void()> change;
        std::optional<std::pair<Inode, std::string>> nowAt;  // where its item is now
    } cases[] = {
        {"unlinked", [&] { ops->unlink(kRootInode, "unlinked"); }, std::nullopt},
        {"empty", [&] { ops->rmdir(kRootInode, "empty"); }, std::nullopt},
        {"renamed", [&] { ops->rename(kRootInode, "renamed", kRootInode, "new name", false); },
         std::pair(kRootInode, "new name")},
        {"moved", [&] { ops->rename(kRootInode, "moved", folder.inode, "moved", false); },
         std::pair(folder.inode, "moved")},
        {"replacing", [&] { ops->rename(kRootInode, "replacing", kRootInode, "replaced", false); },
         std::pair(kRootInode, "replaced")},
        {"unsent", [&] { ops->rename(kRootInode, "unsent", kRootInode, "unsent, renamed", false); },
         std::pair(kRootInode, "unsent, renamed")},
        {"gone remotely",
         [&] {
             extension->deleteRemotely(remoteGone);
             ops->syncChanges();
         },
         std::nullopt},
        {"moved remotely",
         [&] {
             extension->moveRemotely(remoteMoved, ScriptedExtension::root(), "moved away");
             ops->syncChanges();
         },
         std::pair(kRootInode, "moved away")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Inode inode = inodeOf(c.name);
        const std::uint64_t before = ops->listingVersion();
        c.change();
        EXPECT_NE(ops->listingVersion(), before) << "a listing taken before would show it";
        EXPECT_FALSE(ops->currentEntry(kRootInode, c.name));
        if (c.nowAt) {
            const auto now = ops->currentEntry(c.nowAt->first, c.nowAt->second);
            ASSERT_TRUE(now);
            EXPECT_EQ(now->inode, inode);
        }
    }
    ASSERT_TRUE(uploadsSettle());
}

TEST_F(FileOperationsTest, ARemovalDuringTheFirstUploadRemovesWhatTheUploadLeftRemotely) {
    // The creation's bytes may already be on the server when the removal comes: cancelling it
    // would leave them there, and a fresh mount would show the removed file again. Waiting for
    // its answer would hang `rm` for as long as the server does: the removal answers at once,
    // and what the answer names is deleted after it.
    extension->createsLandBeforeTheirAnswer();
    extension->hold("create");
    const Inode inode = createFile(kRootInode, "journal", "rows");
    ASSERT_TRUE(eventually([&] { return extension->waiting("create") == 1; }));
    ASSERT_TRUE(extension->idOf(ScriptedExtension::root(), "journal"));
    std::atomic<bool> returned = false;
    std::thread remover([&] {
        ops->unlink(kRootInode, "journal");
        returned = true;
    });
    const bool answeredWhileHeld = eventually([&] { return returned.load(); });
    EXPECT_FALSE(replica->child(kRootInode, "journal"));
    extension->release("create");
    remover.join();
    EXPECT_TRUE(answeredWhileHeld) << "the removal waited for the creation's answer";
    ASSERT_TRUE(uploadsSettle());
    EXPECT_FALSE(extension->idOf(ScriptedExtension::root(), "journal"))
        << "the removed file stays on the remote side";
    EXPECT_FALSE(replica->item(inode));
    EXPECT_FALSE(replica->child(kRootInode, "journal")) << "back with the creation's answer";
}

// A removal settled after its creation's answer meets what the server holds now: an item
// already gone (another writer deleted it) or changed elsewhere (it stays) is settled; one out
// of reach is tried again until the server answers.
TEST_F(FileOperationsTest, ARemovalWhoseItemIsGoneOrChangedIsSettledAndOneOutOfReachWaits) {
    useManualRetries();
    extension->createsLandBeforeTheirAnswer();
    const struct {
        const char* name;
        fp::FileProviderErrorCode::Code error;
        bool settled;
    } cases[] = {
        // Last: a removal not settled holds up the ones recorded after it.
        {"gone already", code::noSuchItem, true},
        {"changed elsewhere", code::deletionRejected, true},
        {"out of reach", code::serverUnreachable, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        extension->hold("create");
        createFile(kRootInode, c.name, "rows");
        ASSERT_TRUE(eventually([&] { return extension->waiting("create") == 1; }));
        std::atomic<bool> returned = false;
        std::thread remover([&] {
            ops->unlink(kRootInode, c.name);
            returned = true;
        });
        const bool answeredWhileHeld = eventually([&] { return returned.load(); });
        const std::size_t deletions = extension->count("delete");
        // Every deletion meets the same answer: a wake that came during a pass sends the
        // removal again at once, and a server out of reach stays so until told otherwise.
        extension->failWhere([&c](const auto& call) {
            return call.kind == "delete" ? std::make_exception_ptr(fp::FileProviderError(c.error))
                                         : nullptr;
        });
        extension->release("create");
        remover.join();
        ASSERT_TRUE(answeredWhileHeld) << "the removal waited for the creation's answer";
        ASSERT_TRUE(uploadsSettle());
        if (c.settled) {
            EXPECT_EQ(extension->count("delete"), deletions + 1);
        } else {
            EXPECT_GE(extension->count("delete"), deletions + 1);
        }
        EXPECT_EQ(replica->pendingRemovals().empty(), c.settled);
    }
    // Once the server answers, the one left goes.
    extension->failWhere(nullptr);
    ASSERT_TRUE(eventually([&] {
        sleeper.advance(RemovalSettler::kLastRetry);
        return replica->pendingRemovals().empty();
    }));
    EXPECT_FALSE(extension->idOf(ScriptedExtension::root(), "out of reach"));
}

// A file or folder made again under a name whose removal waits for its creation's answer: the
// new item is created only after what the first creation made was deleted, so that neither is
// taken for the other (a folder of the name would be).
TEST_F(FileOperationsTest, AnItemMadeAgainUnderANameRemovedDuringItsCreationSurvives) {
    extension->createsLandBeforeTheirAnswer();
    for (const bool isFolder : {false, true}) {
        const std::string name = isFolder ? "tmpdir" : "notes.txt";
        SCOPED_TRACE(name);
        const auto make = [&](const std::string& bytes) {
            return isFolder ? ops->mkdir(kRootInode, name).inode
                            : createFile(kRootInode, name, bytes);
        };
        extension->hold("create");
        make("old");
        ASSERT_TRUE(eventually([&] { return extension->waiting("create") == 1; }));
        const auto first = extension->idOf(ScriptedExtension::root(), name);
        ASSERT_TRUE(first);
        std::atomic<bool> returned = false;
        std::thread remover([&] {
            if (isFolder) {
                ops->rmdir(kRootInode, name);
            } else {
                ops->unlink(kRootInode, name);
            }
            returned = true;
        });
        const bool answeredWhileHeld = eventually([&] { return returned.load(); });
        const Inode again = answeredWhileHeld ? make("new") : 0;
        extension->release("create");
        remover.join();
        ASSERT_TRUE(answeredWhileHeld) << "the removal waited for the creation's answer";
        ASSERT_TRUE(uploadsSettle());

        EXPECT_FALSE(extension->remote(*first)) << "what the first creation made stays";
        const auto kept = extension->idOf(ScriptedExtension::root(), name);
        ASSERT_TRUE(kept) << "the new item was deleted";
        EXPECT_EQ(replica->item(again)->identifier, kept);
        if (!isFolder) {
            EXPECT_EQ(extension->remote(*kept)->bytes, "new");
        }
    }
}

// What the creation made reaches the changes before the removal deleted it: it stays out of
// the folder, and a folder made again under its name is not taken for it, also when the
// creation's answer was lost and nothing says yet which remote item it made.
TEST_F(FileOperationsTest, AnItemWhoseRemovalWaitsDoesNotComeBackWithTheChanges) {
    useManualRetries();
    extension->createsLandBeforeTheirAnswer();
    const struct {
        const char* name;
        bool isFolder;
        bool answerLost;
    } cases[] = {
        {"journal", false, false},
        {"tmpdir", true, false},
        {"lostdir", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        extension->hold("create");
        if (c.isFolder) {
            ops->mkdir(kRootInode, c.name);
        } else {
            createFile(kRootInode, c.name, "rows");
        }
        ASSERT_TRUE(eventually([&] { return extension->waiting("create") == 1; }));
        const auto made = extension->idOf(ScriptedExtension::root(), c.name);
        ASSERT_TRUE(made);
        std::atomic<bool> returned = false;
        std::thread remover([&] {
            if (c.isFolder) {
                ops->rmdir(kRootInode, c.name);
            } else {
                ops->unlink(kRootInode, c.name);
            }
            returned = true;
        });
        const bool answeredWhileHeld = eventually([&] { return returned.load(); });
        extension->hold("delete");
        if (c.answerLost) {
            // Lost, and the server out of reach when the removal sends the creation again.
            extension->loseNextLandedAnswer(
                std::make_exception_ptr(fp::FileProviderError(code::serverUnreachable)));
            extension->failWhere([](const ScriptedExtension::Call& call) {
                return call.kind == "create"
                           ? std::make_exception_ptr(fp::FileProviderError(code::serverUnreachable))
                           : nullptr;
            });
        }
        extension->release("create");
        remover.join();
        ASSERT_TRUE(answeredWhileHeld) << "the removal waited for the creation's answer";
        if (c.answerLost) {
            ASSERT_TRUE(uploadsSettle());  // its removal waits to be tried again
        } else {
            ASSERT_TRUE(eventually([&] { return extension->waiting("delete") == 1; }));
        }
        const Inode again = c.isFolder ? ops->mkdir(kRootInode, c.name).inode : 0;
        extension->moveRemotely(*made, ScriptedExtension::root(), c.name);  // in the changes

        ops->syncChanges();
        const auto shown = replica->child(kRootInode, c.name);
        EXPECT_EQ(shown.has_value(), c.isFolder) << "back in the folder";
        if (shown) {
            EXPECT_EQ(shown->inode, again);
            EXPECT_FALSE(shown->identifier) << "taken for the removed folder";
        }
        if (c.answerLost) {
            extension->failWhere(nullptr);
            // The settler may not sleep on its retry yet: time moves on until it has tried.
            ASSERT_TRUE(eventually([&] {
                sleeper.advance(RemovalSettler::kLastRetry);
                return extension->waiting("delete") == 1;
            }));
        }
        extension->release("delete");
        ASSERT_TRUE(uploadsSettle());
        EXPECT_FALSE(extension->remote(*made)) << "what the removal was to delete stays";
    }
}

// The record of a removal outlives the process: one killed before the creation's answer came
// (the answer is lost with it) sends the creation again after the restart and deletes what it
// made.
TEST_F(FileOperationsTest, ARemovalLeftByAnEndedProcessIsSettledAfterItsRestart) {
    extension->createsLandBeforeTheirAnswer();
    extension->hold("create");
    createFile(kRootInode, "journal", "rows");
    ASSERT_TRUE(eventually([&] { return extension->waiting("create") == 1; }));
    std::atomic<bool> returned = false;
    std::thread remover([&] {
        ops->unlink(kRootInode, "journal");
        returned = true;
    });
    const bool answeredWhileHeld = eventually([&] { return returned.load(); });
    if (answeredWhileHeld) {
        ops.reset();  // its upload is cancelled, and the answer lost with it
        replica.reset();
    } else {
        extension->release("create");
    }
    remover.join();
    ASSERT_TRUE(answeredWhileHeld) << "the removal waited for the creation's answer";
    ASSERT_TRUE(extension->idOf(ScriptedExtension::root(), "journal"));
    extension->release("create");
    startOperations();

    ASSERT_TRUE(uploadsSettle());
    EXPECT_FALSE(extension->idOf(ScriptedExtension::root(), "journal"))
        << "the removed file stays on the remote side";
    EXPECT_FALSE(replica->child(kRootInode, "journal"));
    EXPECT_TRUE(replica->pendingRemovals().empty());
}

TEST_F(FileOperationsTest, ChangesToAFileNotYetUploadedSettleHereAndGoUpOnce) {
    const std::size_t creates = occupyEveryWorker();
    const Inode draft = createFile(kRootInode, "draft.txt", "words");
    createFile(kRootInode, "scratch.txt", "gone soon");
    const platform::Date date(1'600'000'000'000'000);
    // Settled here, none of them waits for the extension.
    EXPECT_TRUE(doneWithoutTheExtension([&] {
        ops->rename(kRootInode, "draft.txt", kRootInode, "final.txt", false);
        ops->setModified(draft, date);
        ops->unlink(kRootInode, "scratch.txt");
    }));

    const auto sent = writesSent();
    ASSERT_EQ(sent.size(), creates + 1) << "one creation, under the last name, and nothing else";
    EXPECT_EQ(sent.back().kind, "create");
    EXPECT_EQ(sent.back().identifier, "final.txt");
    EXPECT_EQ(sent.back().contents, "words");
    EXPECT_EQ(sent.back().modified, date);
    EXPECT_FALSE(extension->idOf(ScriptedExtension::root(), "scratch.txt"));
    EXPECT_FALSE(extension->idOf(ScriptedExtension::root(), "draft.txt"));
    EXPECT_TRUE(replica->item(draft)->identifier);
    EXPECT_TRUE(replica->dirtyItems().empty());
}

// An untar or a clone makes folders by the dozen: each waited for the server before.
TEST_F(FileOperationsTest, FoldersMadeHereGoUpInTheirTurnOnceUnderTheirLastName) {
    const Inode known = createFile(kRootInode, "known.txt", "k");
    ASSERT_TRUE(uploadsSettle());
    const std::size_t creates = occupyEveryWorker();
    Inode file = 0;
    // Made here, none of them waits for the extension.
    EXPECT_TRUE(doneWithoutTheExtension([&] {
        const Inode made = ops->mkdir(kRootInode, "tmp").inode;
        ops->mkdir(made, "inner");
        ops->rename(kRootInode, "tmp", kRootInode, "final", false);
        ops->mkdir(kRootInode, "gone");
        ops->rmdir(kRootInode, "gone");
        ops->mkdir(kRootInode, "empty");
        ops->rename(kRootInode, "empty", made, "empty", false);
        file = createFile(ops->lookup(made, "inner").inode, "f.txt", "words");
    }));

    std::vector<std::string> sent;
    for (const auto& call : writesSent()) {
        sent.push_back(call.kind + " " + call.identifier);
    }
    std::sort(sent.begin(), sent.end());
    EXPECT_EQ(sent.size(), creates + 4) << ::testing::PrintToString(sent);
    const std::vector<std::string> expected{"create empty", "create f.txt", "create final",
                                            "create inner"};
    for (const auto& each : expected) {
        EXPECT_EQ(std::count(sent.begin(), sent.end(), each), 1) << each;
    }
    const auto final = extension->idOf(ScriptedExtension::root(), "final");
    ASSERT_TRUE(final);
    const auto inner = extension->idOf(*final, "inner");
    ASSERT_TRUE(inner);
    EXPECT_TRUE(extension->idOf(*final, "empty"));
    EXPECT_EQ(extension->remote(*extension->idOf(*inner, "f.txt"))->bytes, "words");
    EXPECT_FALSE(extension->idOf(ScriptedExtension::root(), "gone"));
    EXPECT_TRUE(replica->dirtyItems().empty());
    EXPECT_TRUE(replica->item(file)->identifier);

    // An item the extension knows moves into a new folder only once that folder exists.
    const Inode fresh = ops->mkdir(kRootInode, "fresh").inode;
    ops->rename(kRootInode, "known.txt", fresh, "known.txt", false);
    const auto freshId = extension->idOf(ScriptedExtension::root(), "fresh");
    ASSERT_TRUE(freshId);
    EXPECT_EQ(extension->remote(*replica->item(known)->identifier)->parent, *freshId);
    ASSERT_TRUE(uploadsSettle());
    EXPECT_EQ(extension->count("create"), creates + 5) << "fresh, once";
}

// A folder kept after its remote deletion is created again by the upload below it: a rename
// meanwhile must not be undone by that creation's answer, which carries the old name.
TEST_F(FileOperationsTest, AFolderRenamedWhileAnUploadBelowItCreatesItKeepsItsNewName) {
    const Inode folder = ops->mkdir(kRootInode, "a").inode;
    const Inode file = createFile(folder, "f.txt", "one");
    ASSERT_TRUE(uploadsSettle());
    const std::string folderId = *replica->item(folder)->identifier;
    const auto path = ops->open(file, false);
    writeAll(path, "two");
    ops->noteWritten(file);
    extension->deleteRemotely(folderId);
    ops->syncChanges();
    ASSERT_FALSE(replica->item(folder)->identifier) << "kept as a local folder";
    extension->hold("create");
    // Work goes on in a kept folder as in any other.
    EXPECT_NO_THROW(ops->mkdir(folder, "new"));
    ops->release(file, true);
    ASSERT_TRUE(eventually([&] { return extension->waiting("create") == 1; }));
    std::thread renamer([&] { ops->rename(kRootInode, "a", kRootInode, "b", false); });
    // Let a rename that does not wait for the creation finish first.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    extension->release("create");
    renamer.join();
    ASSERT_TRUE(uploadsSettle());

    EXPECT_EQ(ops->lookup(kRootInode, "b").inode, folder);
    EXPECT_EQ(errnoOf([&] { ops->lookup(kRootInode, "a"); }), ENOENT);
    const auto remoteFolder = extension->idOf(ScriptedExtension::root(), "b");
    ASSERT_TRUE(remoteFolder);
    EXPECT_FALSE(extension->idOf(ScriptedExtension::root(), "a"));
    const auto remoteFile = extension->idOf(*remoteFolder, "f.txt");
    ASSERT_TRUE(remoteFile);
    EXPECT_EQ(extension->remote(*remoteFile)->bytes, "two");
    EXPECT_TRUE(extension->idOf(*remoteFolder, "new"));
}

// Issue: with the server out of reach, `mv` of a folder made here and `rm` of a file in it
// waited for the folder's creation, for as long as the outage lasted: what exists only here is
// renamed or removed here, and the creation that was on its way follows the new name.
TEST_F(FileOperationsTest, WhatExistsOnlyHereIsRenamedOrRemovedWithoutWaitingForTheServer) {
    extension->hold("create");
    const Inode folder = ops->mkdir(kRootInode, "docs").inode;
    createFile(folder, "draft.txt", "d");
    const Inode kept = createFile(folder, "kept.txt", "k");
    ASSERT_TRUE(eventually([&] { return extension->waiting("create") >= 1; }));
    std::atomic<bool> done = false;
    std::thread local([&] {
        ops->unlink(folder, "draft.txt");
        ops->rename(kRootInode, "docs", kRootInode, "papers", false);
        ops->rename(folder, "kept.txt", folder, "final.txt", false);
        done = true;
    });
    // A build that waits is let go after this bound and shows what it sent.
    const bool doneHere = eventually([&] { return done.load(); });
    extension->release("create");
    local.join();
    EXPECT_TRUE(doneHere) << "waited for the server";
    ASSERT_TRUE(uploadsSettle());

    const auto papers = extension->idOf(ScriptedExtension::root(), "papers");
    ASSERT_TRUE(papers);
    EXPECT_FALSE(extension->idOf(ScriptedExtension::root(), "docs"));
    EXPECT_EQ(replica->item(folder)->identifier, papers);
    EXPECT_EQ(ops->lookup(kRootInode, "papers").inode, folder);
    const auto final = extension->idOf(*papers, "final.txt");
    ASSERT_TRUE(final);
    EXPECT_EQ(replica->item(kept)->identifier, final);
    EXPECT_FALSE(extension->idOf(*papers, "kept.txt"));
    EXPECT_FALSE(extension->idOf(*papers, "draft.txt"));
    EXPECT_TRUE(replica->dirtyItems().empty());
}

// Issue: `rmdir` of a folder whose creation was on its way to a paused server answered once
// the creation timed out here and deleted nothing; the request had reached the server, and the
// folder came back when it resumed. Then it waited for the server instead, as long as it hung.
TEST_F(FileOperationsTest, AFolderRemovedWhileItsCreationMayHaveLandedIsNotLeftRemotely) {
    useManualRetries();
    const struct {
        const char* name;
        bool serverBack;  // when the removal settles the creation
    } cases[] = {
        {"the server is back", true},
        {"the server is still out of reach", false},
    };
    extension->createsLandBeforeTheirAnswer();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = std::string("tmp-") + (c.serverBack ? "back" : "out");
        extension->hold("create");
        const Inode folder = ops->mkdir(kRootInode, name).inode;
        ASSERT_TRUE(eventually([&] { return extension->waiting("create") == 1; }));
        ASSERT_TRUE(extension->idOf(ScriptedExtension::root(), name));
        extension->loseNextLandedAnswer(
            std::make_exception_ptr(fp::FileProviderError(code::serverUnreachable)));
        extension->failWhere([&](const ScriptedExtension::Call& call) {
            return !c.serverBack && call.kind == "create"
                       ? std::make_exception_ptr(fp::FileProviderError(code::serverUnreachable))
                       : nullptr;
        });
        std::atomic<int> result = -1;
        std::thread remover([&] { result = errnoOf([&] { ops->rmdir(kRootInode, name); }); });
        const bool answeredWhileHeld = eventually([&] { return result != -1; });
        extension->release("create");
        remover.join();
        EXPECT_TRUE(answeredWhileHeld) << "the removal waited for the creation's answer";
        EXPECT_EQ(result, 0);
        EXPECT_FALSE(replica->item(folder));
        ASSERT_TRUE(uploadsSettle());
        if (!c.serverBack) {
            EXPECT_TRUE(extension->idOf(ScriptedExtension::root(), name))
                << "deleted without the server";
            extension->failWhere(nullptr);
        }
        // The settler may not sleep on its retry yet: time moves on until it has tried.
        EXPECT_TRUE(eventually([&] {
            sleeper.advance(RemovalSettler::kLastRetry);
            return !extension->idOf(ScriptedExtension::root(), name);
        })) << "back in the bucket when the server resumes";
        EXPECT_FALSE(replica->child(kRootInode, name));
    }
}

// Issue: a folder or file whose creation reached the server while its answer was lost was
// removed here alone once the process had restarted, and came back from the bucket: the record
// of a creation that may have landed did not outlive the process. After the restart the item
// waits in the queue behind files that hold every worker.
TEST_F(FileOperationsTest,
       AnItemRemovedAfterARestartIsNotLeftRemotelyByACreationThatMayHaveLanded) {
    useManualRetries();
    extension->createsLandBeforeTheirAnswer();
    const auto workers = static_cast<std::size_t>(2 * TransferBudget::shared().currentLimit());
    std::atomic<bool> busyRefused = false;
    std::atomic<bool> serverOut = false;
    const struct {
        const char* name;
        bool isFolder;
        bool serverBack;  // when the removal settles the creation
    } cases[] = {
        {"folder, server still out of reach", true, false},
        {"folder, server back", true, true},
        {"file, server still out of reach", false, false},
        {"file, server back", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name =
            std::string(c.isFolder ? "dir-" : "file-") + (c.serverBack ? "back" : "out");
        extension->failWhere([&, name](const ScriptedExtension::Call& call) {
            const bool refused =
                call.kind == "create" && ((busyRefused && call.identifier.starts_with("busy")) ||
                                          (serverOut && call.identifier == name));
            return refused ? std::make_exception_ptr(fp::FileProviderError(code::serverUnreachable))
                           : nullptr;
        });
        const auto remove = [&] {
            return errnoOf([&] {
                if (c.isFolder) {
                    ops->rmdir(kRootInode, name);
                } else {
                    ops->unlink(kRootInode, name);
                }
            });
        };
        // Files that wait to be tried again, and take every worker after the restart.
        busyRefused = true;
        const std::size_t before = extension->count("create");
        for (std::size_t i = 0; i < workers; ++i) {
            createFile(kRootInode, "busy-" + name + "-" + std::to_string(i), "b");
        }
        ASSERT_TRUE(eventually([&] { return extension->count("create") == before + workers; }));
        ASSERT_TRUE(uploadsSettle());
        busyRefused = false;

        extension->hold("create");
        const Inode made =
            c.isFolder ? ops->mkdir(kRootInode, name).inode : createFile(kRootInode, name, "bytes");
        ASSERT_TRUE(eventually([&] { return extension->waiting("create") == 1; }));
        ASSERT_TRUE(extension->idOf(ScriptedExtension::root(), name));
        extension->loseNextLandedAnswer(
            std::make_exception_ptr(fp::FileProviderError(code::serverUnreachable)));
        extension->release("create");
        ASSERT_TRUE(uploadsSettle());
        ASSERT_FALSE(replica->item(made)->identifier);

        extension->hold("create");
        useManualRetries();  // the restart
        ASSERT_TRUE(eventually([&] { return extension->waiting("create") == workers; }));
        serverOut = !c.serverBack;
        std::atomic<int> result = -1;
        std::thread remover([&] { result = remove(); });
        const bool answeredWhileHeld = eventually([&] { return result != -1; });
        extension->release("create");
        remover.join();
        EXPECT_TRUE(answeredWhileHeld) << "the removal waited for the server";
        EXPECT_EQ(result, 0);
        EXPECT_FALSE(replica->item(made));
        ASSERT_TRUE(uploadsSettle());

        if (!c.serverBack) {
            EXPECT_TRUE(extension->idOf(ScriptedExtension::root(), name))
                << "deleted without the server";
            serverOut = false;
        }
        // The settler may not sleep on its retry yet: time moves on until it has tried.
        EXPECT_TRUE(eventually([&] {
            sleeper.advance(RemovalSettler::kLastRetry);
            return !extension->idOf(ScriptedExtension::root(), name);
        })) << "back in the bucket when the server resumes";
        EXPECT_FALSE(replica->child(kRootInode, name));
    }
}

// Issue: during an outage every file and folder made here had its creation tried and refused,
// and then could not be removed until the server came back. A creation whose request never left
// (no connection could be made) cannot have landed; one that timed out may have, and is
// settled once the server answers, while the removal answers at once.
TEST_F(FileOperationsTest, WhatWasMadeDuringAnOutageIsRemovedAtOnceUnlessItsCreationMayHaveLanded) {
    useManualRetries();
    std::atomic<platform::UrlErrorCode::Code> failure = platform::UrlErrorCode::cannotConnectToHost;
    extension->failWhere([&](const ScriptedExtension::Call& call) {
        return call.kind == "create"
                   ? std::make_exception_ptr(fp::FileProviderError(
                         code::serverUnreachable,
                         std::make_exception_ptr(platform::UrlError(failure.load(), "offline"))))
                   : nullptr;
    });
    const struct {
        const char* name;
        bool isFolder;
        platform::UrlErrorCode::Code failure;
        bool settledLater;  // the server is asked once it answers again
    } cases[] = {
        {"refused-dir", true, platform::UrlErrorCode::cannotConnectToHost, false},
        {"refused-file", false, platform::UrlErrorCode::cannotConnectToHost, false},
        {"no-host-file", false, platform::UrlErrorCode::cannotFindHost, false},
        {"timed-out-dir", true, platform::UrlErrorCode::timedOut, true},
        {"timed-out-file", false, platform::UrlErrorCode::timedOut, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        failure = c.failure;
        const std::size_t before = extension->count("create");
        if (c.isFolder) {
            ops->mkdir(kRootInode, c.name);
        } else {
            createFile(kRootInode, c.name, "bytes");
        }
        ASSERT_TRUE(eventually([&] { return extension->count("create") > before; }));
        ASSERT_TRUE(uploadsSettle());
        const int removal = errnoOf([&] {
            if (c.isFolder) {
                ops->rmdir(kRootInode, c.name);
            } else {
                ops->unlink(kRootInode, c.name);
            }
        });
        EXPECT_EQ(removal, 0);
        EXPECT_FALSE(replica->child(kRootInode, c.name));
        EXPECT_EQ(replica->removalPendingAt(kRootInode, c.name), c.settledLater);
    }
}

// Made here while the server was out of reach, and by someone else meanwhile: the remote
// folder's contents came with the changes before this folder was created, and were turned away
// for want of a known parent. Nothing below either side may go missing.
TEST_F(FileOperationsTest, AFolderMadeHereAndRemotelyUnderOneNameShowsWhatBothPutInIt) {
    useManualRetries();
    std::atomic<bool> offline = true;
    extension->failWhere([&](const ScriptedExtension::Call& call) {
        return offline && call.kind == "create"
                   ? std::make_exception_ptr(fp::FileProviderError(code::serverUnreachable))
                   : nullptr;
    });
    const auto creationsOfDocs = [&] {
        std::size_t n = 0;
        for (const auto& call : extension->calls()) {
            n += call.kind == "create" && call.identifier == "docs";
        }
        return n;
    };
    const Inode folder = ops->mkdir(kRootInode, "docs").inode;
    createFile(folder, "mine.txt", "mine");
    // The folder's own creation and the one its file's upload needs both failed, and wait.
    ASSERT_TRUE(eventually([&] { return creationsOfDocs() == 2; }));
    std::string theirs;
    extension->addRemotely(ScriptedExtension::root(), "docs", "", &theirs, true);
    extension->addRemotely(theirs, "theirs.txt", "theirs");
    ops->syncChanges();
    offline = false;
    ops->syncChanges();  // a round after the server is back
    ASSERT_TRUE(eventually([&] {
        sleeper.advance(UploadQueue::kFirstRetry);  // the failed creations go again
        return replica->dirtyItems().empty();
    }));
    ASSERT_TRUE(uploadsSettle());

    std::set<std::string> names;
    for (const auto& entry : ops->readdir(folder)) {
        names.insert(entry.name);
    }
    EXPECT_EQ(names, (std::set<std::string>{"mine.txt", "theirs.txt"}));
    EXPECT_EQ(readAll(ops->open(ops->lookup(folder, "theirs.txt").inode, false)), "theirs");
    EXPECT_EQ(extension->remote(*extension->idOf(theirs, "mine.txt"))->bytes, "mine");
    EXPECT_EQ(creationsOfDocs(), 2u) << "taken over, it is not created again";
}

// A folder made here that the remote folder of its name took over holds what that one holds:
// the next look inside lists it, also what came in a change round before the take-over and
// was turned away then for want of a known folder.
TEST_F(FileOperationsTest, AFolderTakenOverIsListedAtTheNextLookInside) {
    useManualRetries();
    extension->failWhere([](const ScriptedExtension::Call& call) {
        return call.kind == "create"
                   ? std::make_exception_ptr(fp::FileProviderError(code::serverUnreachable))
                   : nullptr;
    });
    const Inode folder = ops->mkdir(kRootInode, "docs").inode;
    ASSERT_TRUE(eventually([&] { return extension->count("create") >= 1; }));
    const std::string theirs = extension->add(ScriptedExtension::root(), "docs", true);
    extension->addRemotely(theirs, "early.txt", "early");
    extension->moveRemotely(theirs, ScriptedExtension::root(), "docs");  // its change, after
    ops->syncChanges();
    ASSERT_EQ(replica->item(folder)->identifier, theirs);

    std::set<std::string> names;
    for (const auto& entry : ops->readdir(folder)) {
        names.insert(entry.name);
    }
    EXPECT_EQ(names, (std::set<std::string>{"early.txt"}));
    extension->failWhere(nullptr);
}

// The remote folder takes the local one over in the instant its rename reads it: renamed here
// alone, it would keep the remote name in the bucket and take it back at the next change.
TEST_F(FileOperationsTest, ARenameOfAFolderTakenOverMeanwhileMovesTheRemoteFolder) {
    useManualRetries();
    std::atomic<bool> armed = false;
    ops->setPassHook([&](std::string_view point) {
        if (point == "rename: read" && armed.exchange(false)) {
            ops->syncChanges();
        }
    });
    extension->failWhere([](const ScriptedExtension::Call& call) {
        return call.kind == "create"
                   ? std::make_exception_ptr(fp::FileProviderError(code::serverUnreachable))
                   : nullptr;
    });
    const Inode folder = ops->mkdir(kRootInode, "docs").inode;
    ASSERT_TRUE(eventually([&] { return extension->count("create") >= 1; }));
    std::string theirs;
    extension->addRemotely(ScriptedExtension::root(), "docs", "", &theirs, true);
    armed = true;
    ops->rename(kRootInode, "docs", kRootInode, "papers", false);

    EXPECT_EQ(ops->lookup(kRootInode, "papers").inode, folder);
    EXPECT_EQ(replica->item(folder)->identifier, theirs);
    EXPECT_EQ(extension->remote(theirs)->name, "papers");
    ops->syncChanges();
    EXPECT_EQ(ops->lookup(kRootInode, "papers").inode, folder) << "kept at the next change";
}

// mkdir returns once the folder is in the replica; what a killed process leaves goes at start.
TEST_F(FileOperationsTest, AFolderMadeBeforeAStopIsCreatedAtTheNextStart) {
    extension->failWhere([](const ScriptedExtension::Call& call) {
        return call.kind == "create"
                   ? std::make_exception_ptr(fp::FileProviderError(code::serverUnreachable))
                   : nullptr;
    });
    const Inode folder = ops->mkdir(kRootInode, "later").inode;
    ops->mkdir(folder, "inside");
    ASSERT_TRUE(eventually([&] { return extension->count("create") >= 1; }));
    ops.reset();
    extension->failWhere(nullptr);
    EXPECT_FALSE(extension->idOf(ScriptedExtension::root(), "later"));
    replica.reset();
    startOperations();
    ASSERT_TRUE(uploadsSettle());
    const auto later = extension->idOf(ScriptedExtension::root(), "later");
    ASSERT_TRUE(later);
    EXPECT_TRUE(extension->idOf(*later, "inside"));
    EXPECT_TRUE(replica->dirtyItems().empty());
}

TEST_F(FileOperationsTest, EveryWriteThroughTheExtensionNeedsTheItemItAnswersWith) {
    const Inode file = createFile(kRootInode, "doc.txt", "x");
    ASSERT_TRUE(uploadsSettle());
    const struct {
        const char* name;
        const char* kind;
        std::function<void()> operation;
    } cases[] = {
        {"rename", "modify",
         [&] { ops->rename(kRootInode, "doc.txt", kRootInode, "other.txt", false); }},
        {"utimens", "modify", [&] { ops->setModified(file, platform::Date(5)); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        extension->answerNextWithoutItem(c.kind);
        EXPECT_EQ(errnoOf(c.operation), EIO);
    }
    EXPECT_TRUE(replica->child(kRootInode, "doc.txt"));
}

TEST_F(FileOperationsTest, ALocalFileWithoutContentsIsNeverFetched) {
    // The extension never created it: there is nothing to ask it for.
    const Inode file = *replica->insertLocal(kRootInode, "lost.txt", false, platform::Date(1));
    replica->setMaterialised(file, false);
    EXPECT_EQ(errnoOf([&] { ops->open(file, false); }), EIO);
    EXPECT_EQ(errnoOf([&] { ops->truncate(file, 5); }), EIO);
    EXPECT_EQ(extension->count("fetch"), 0u);
}

TEST_F(FileOperationsTest, AFailedWriteReachesTheCallerAndChangesNothingHere) {
    createFile(kRootInode, "doc.txt", "x");
    ASSERT_TRUE(uploadsSettle());
    extension->failNext("modify", std::make_exception_ptr(platform::FileError(
                                      platform::FileErrorCode::featureUnsupported, "nope")));
    EXPECT_EQ(errnoOf([&] { ops->rename(kRootInode, "doc.txt", kRootInode, "new.txt", false); }),
              ENOTSUP);
    const auto entries = ops->readdir(kRootInode);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].name, "doc.txt");
}

// The extension refuses a rename onto a name another writer took unseen: the file keeps its
// name, and the folder is listed again before the refusal returns, so that the other file shows
// at once and the kernel forgets that the name was free.
TEST_F(FileOperationsTest, ARenameOntoANameTakenElsewhereFailsAndBringsThatName) {
    createFile(kRootInode, "doc.txt", "x");
    ASSERT_TRUE(uploadsSettle());
    extension->add(ScriptedExtension::root(), "new.txt", false, "theirs");
    notifier.clear();
    extension->failNext("modify", std::make_exception_ptr(fp::FileProviderError(
                                      fp::FileProviderErrorCode::filenameCollision)));
    EXPECT_EQ(errnoOf([&] { ops->rename(kRootInode, "doc.txt", kRootInode, "new.txt", false); }),
              EEXIST);
    EXPECT_TRUE(notifier.sawEntry(kRootInode, "new.txt"));
    const auto entries = ops->readdir(kRootInode);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].name, "doc.txt");
    EXPECT_EQ(entries[1].name, "new.txt");
}

TEST_F(FileOperationsTest, ChangesLeftByAnEarlierProcessAreUploadedAtStart) {
    const Inode existing = createFile(kRootInode, "known.txt", "v1");
    ASSERT_TRUE(uploadsSettle());
    ops.reset();
    // What a process killed before the extension acknowledged its uploads leaves behind: a new
    // file and a changed one, both dirty.
    const Inode fresh = *replica->insertLocal(kRootInode, "unsent.txt", false, platform::Date(1));
    writeAll(replica->contentsPath(fresh), "precious");
    replica->setDirty(fresh, true);
    writeAll(replica->contentsPath(existing), "v2");
    replica->setDirty(existing, true);
    replica.reset();

    startOperations();
    ASSERT_TRUE(uploadsSettle());
    const auto freshId = extension->idOf(ScriptedExtension::root(), "unsent.txt");
    ASSERT_TRUE(freshId);
    EXPECT_EQ(extension->remote(*freshId)->bytes, "precious");
    EXPECT_EQ(extension->remote(*replica->item(existing)->identifier)->bytes, "v2");
    EXPECT_TRUE(replica->dirtyItems().empty());
}

TEST_F(FileOperationsTest, ChangesMadeWhileNoProcessRanArriveAtStart) {
    extension->add(ScriptedExtension::root(), "a.txt", false, "a");
    ops->readdir(kRootInode);
    ops.reset();
    extension->addRemotely(ScriptedExtension::root(), "b.txt", "b");
    replica.reset();
    startOperations();
    EXPECT_TRUE(eventually([&] { return replica->child(kRootInode, "b.txt").has_value(); }));
}

TEST_F(FileOperationsTest, InodeNumbersAreNeverReused) {
    const Inode first = createFile(kRootInode, "a", "a");
    ASSERT_TRUE(uploadsSettle());
    ops->unlink(kRootInode, "a");
    const Inode second = createFile(kRootInode, "b", "b");
    EXPECT_NE(first, second);
    ASSERT_TRUE(uploadsSettle());
}

// ---- eviction ----

TEST_F(FileOperationsTest, EvictionIsRefusedWhileOpenOrHoldingChanges) {
    extension->add(ScriptedExtension::root(), "a.txt", false, "alpha");
    const Inode inode = ops->lookup(kRootInode, "a.txt").inode;
    const std::string id = *replica->item(inode)->identifier;

    ops->open(inode, false);
    EXPECT_EQ(fileProviderCode(ops->evict(id)), code::nonEvictable);
    ops->release(inode, false);

    extension->hold("modify");
    writeFile(inode, "changed");
    ASSERT_TRUE(eventually([&] { return extension->waiting("modify") == 1; }));
    EXPECT_EQ(fileProviderCode(ops->evict(id)), code::unsyncedEdits);
    extension->release("modify");
    ASSERT_TRUE(uploadsSettle());

    EXPECT_EQ(ops->evict(id), nullptr);
    EXPECT_FALSE(replica->item(inode)->materialised);
    EXPECT_FALSE(std::filesystem::exists(replica->contentsPath(inode)));
    EXPECT_TRUE(notifier.sawInode(inode));
    EXPECT_EQ(readAll(ops->open(inode, false)), "changed") << "fetched again";
    ops->release(inode, false);
    EXPECT_EQ(fileProviderCode(ops->evict("no-such-id")), code::noSuchItem);
}

// Eviction would throw away changes the extension has not taken, also while their upload
// only waits for its turn and none runs.
TEST_F(FileOperationsTest, AFileWithUnsentChangesIsNotEvictedWhileItsUploadWaits) {
    const auto refusedKeepingBytes = [&](Inode inode) {
        EXPECT_EQ(fileProviderCode(ops->evict(*replica->item(inode)->identifier)),
                  code::unsyncedEdits);
        EXPECT_TRUE(replica->item(inode)->materialised);
        EXPECT_EQ(readAll(replica->contentsPath(inode)), "two");
    };
    {
        SCOPED_TRACE("queued");
        const Inode inode = createFile(kRootInode, "queued.txt", "one");
        ASSERT_TRUE(uploadsSettle());
        occupyEveryWorker();
        writeFile(inode, "two");
        refusedKeepingBytes(inode);
        extension->release("create");
        ASSERT_TRUE(uploadsSettle());
    }
    {
        SCOPED_TRACE("waiting to be tried again");
        useManualRetries();
        const Inode inode = createFile(kRootInode, "retried.txt", "one");
        ASSERT_TRUE(uploadsSettle());
        extension->failNext(
            "modify", std::make_exception_ptr(fp::FileProviderError(code::serverUnreachable)));
        writeFile(inode, "two");
        ASSERT_TRUE(eventually([&] { return !sleeper.requested().empty(); }));
        refusedKeepingBytes(inode);
    }
    {
        SCOPED_TRACE("settling");
        ASSERT_TRUE(uploadsSettle());
        ops.reset();
        replica.reset();
        const auto settle = std::chrono::milliseconds(250);
        startOperations(&sleeper, settle);
        const std::size_t waits = sleeper.requested().size();
        const Inode inode = createFile(kRootInode, "settling.txt", "one");
        ASSERT_TRUE(eventually([&] { return sleeper.requested().size() > waits; }));
        sleeper.advance(settle);
        ASSERT_TRUE(eventually([&] { return !replica->item(inode)->dirty; }));
        ASSERT_TRUE(uploadsSettle());
        writeFile(inode, "two");
        refusedKeepingBytes(inode);
    }
}

// The bytes of a file unlinked while open live only as long as its handles.
TEST_F(FileOperationsTest, AFileUnlinkedWhileOpenIsGoneAtItsLastClose) {
    const Inode inode = createFile(kRootInode, "open.txt", "bytes");
    ASSERT_TRUE(uploadsSettle());
    const auto path = ops->open(inode, false);
    const auto descriptorsOnIt = [&] {
        int n = 0;
        for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
            std::error_code ignored;
            const auto target = std::filesystem::read_symlink(entry.path(), ignored).string();
            n += target.starts_with(path.string());
        }
        return n;
    };
    ops->unlink(kRootInode, "open.txt");
    EXPECT_TRUE(ops->getattr(inode).unlinked);
    EXPECT_EQ(descriptorsOnIt(), 1) << "the kept bytes";
    ops->release(inode, false);
    EXPECT_EQ(errnoOf([&] { ops->getattr(inode); }), ENOENT);
    EXPECT_EQ(descriptorsOnIt(), 0) << "the descriptor of the kept bytes was not released";
}

// A big file's upload starts at its close and waits at its commit gate while the file settles:
// a change then gives it up without waiting for the server, and the file goes up as changed.
TEST_F(FileOperationsTest, AChangeToABigFileWhoseUploadWaitsAtItsGateDoesNotWaitForTheServer) {
    ops.reset();
    replica.reset();
    const auto settle = std::chrono::milliseconds(250);
    startOperations(&sleeper, settle);
    struct Case {
        const char* name;
        std::function<void(FileOperationsTest&, Inode)> change;
        std::optional<std::string> nameAfter;  // none: removed
    };
    const Case cases[] = {
        {"rename",
         [](FileOperationsTest& t, Inode) {
             t.ops->rename(kRootInode, "rename.bin", kRootInode, "renamed.bin", false);
         },
         "renamed.bin"},
        {"date",
         [](FileOperationsTest& t, Inode inode) { t.ops->setModified(inode, platform::Date(42)); },
         "date.bin"},
        {"truncation", [](FileOperationsTest& t, Inode inode) { t.ops->truncate(inode, 1); },
         "truncation.bin"},
        {"unlink", [](FileOperationsTest& t, Inode) { t.ops->unlink(kRootInode, "unlink.bin"); },
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = std::string(c.name) + ".bin";
        const auto created = ops->create(kRootInode, name);
        const Inode inode = created.first.inode;
        std::filesystem::resize_file(created.second, UploadQueue::kEarlyStartAbove + 1);
        ops->noteWritten(inode);
        ops->release(inode, true);
        ASSERT_TRUE(eventually([&] { return extension->atGate() == 1; }));
        const std::size_t creates = extension->count("create");
        extension->hold("create");  // the server hangs
        std::atomic<bool> done = false;
        std::thread changer([&] {
            c.change(*this, inode);
            done = true;
        });
        EXPECT_TRUE(eventually([&] { return done.load(); })) << "it waited for the server";
        extension->release("create");
        changer.join();
        // The abandoned request ends on an upload thread, which only then lets the file settle
        // again from the change: time moves on until it went, however late that thread runs.
        ASSERT_TRUE(eventually([&] {
            sleeper.advance(settle);
            return ops->waitForUploads(std::chrono::milliseconds(50));
        }));
        if (!c.nameAfter) {
            EXPECT_EQ(extension->count("create"), creates);
            EXPECT_FALSE(extension->idOf(ScriptedExtension::root(), name));
            continue;
        }
        ASSERT_TRUE(eventually([&] { return !replica->item(inode)->dirty; }));
        EXPECT_EQ(extension->count("create"), creates + 1);
        EXPECT_TRUE(extension->idOf(ScriptedExtension::root(), *c.nameAfter));
        if (name != *c.nameAfter) {
            EXPECT_FALSE(extension->idOf(ScriptedExtension::root(), name));
        }
    }
}

// A rename of a file whose first upload is on its way waits for it and then moves what it
// made; one whose upload's turn comes while the rename reads the item goes once, renamed.
TEST_F(FileOperationsTest, ARenameDuringOrBeforeTheFirstUploadEndsUnderTheNewName) {
    {
        SCOPED_TRACE("upload held");
        extension->hold("create");
        const Inode inode = createFile(kRootInode, "held.txt", "h");
        ASSERT_TRUE(eventually([&] { return extension->waiting("create") == 1; }));
        std::thread renamer(
            [&] { ops->rename(kRootInode, "held.txt", kRootInode, "moved.txt", false); });
        extension->release("create");
        renamer.join();
        ASSERT_TRUE(uploadsSettle());
        EXPECT_EQ(ops->lookup(kRootInode, "moved.txt").inode, inode);
        const auto moved = extension->idOf(ScriptedExtension::root(), "moved.txt");
        ASSERT_TRUE(moved);
        EXPECT_EQ(replica->item(inode)->identifier, moved);
        EXPECT_FALSE(extension->idOf(ScriptedExtension::root(), "held.txt"));
    }
    {
        SCOPED_TRACE("turn comes during the rename");
        const std::size_t creates = occupyEveryWorker();
        const Inode inode = createFile(kRootInode, "queued.txt", "q");
        std::mutex gateMutex;
        std::condition_variable gateChanged;
        bool reached = false;
        bool open = false;
        ops->setPassHook([&](std::string_view point) {
            if (point != "rename: read") {
                return;
            }
            std::unique_lock lock(gateMutex);
            reached = true;
            gateChanged.notify_all();
            gateChanged.wait_for(lock, std::chrono::seconds(5), [&] { return open; });
        });
        std::thread renamer(
            [&] { ops->rename(kRootInode, "queued.txt", kRootInode, "renamed.txt", false); });
        {
            std::unique_lock lock(gateMutex);
            ASSERT_TRUE(
                gateChanged.wait_for(lock, std::chrono::seconds(5), [&] { return reached; }));
        }
        extension->release("create");  // the workers are free: the queued upload's turn comes
        // An upload that does not wait for the rename sends the old name within this bound,
        // which only lets a broken build show itself.
        for (int i = 0; i < 40 && extension->count("create") == creates; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        {
            std::lock_guard lock(gateMutex);
            open = true;
            gateChanged.notify_all();
        }
        renamer.join();
        ASSERT_TRUE(uploadsSettle());
        std::vector<std::string> created;
        for (const auto& call : writesSent()) {
            if (call.kind == "create" && !call.identifier.starts_with("busy")) {
                created.push_back(call.identifier);
            }
        }
        EXPECT_EQ(created, (std::vector<std::string>{"held.txt", "renamed.txt"}));
        EXPECT_EQ(replica->item(inode)->identifier,
                  extension->idOf(ScriptedExtension::root(), "renamed.txt"));
    }
}

// A remote item under the name of an item made here that has no identifier yet: only two
// folders are one folder in a bucket. Anything else is turned away, and the local item still
// goes up.
TEST_F(FileOperationsTest, ARemoteItemTakesOverALocalNameOnlyWhenBothAreFolders) {
    useManualRetries();
    std::atomic<bool> offline = true;
    extension->failWhere([&](const ScriptedExtension::Call& call) {
        return offline && call.kind == "create"
                   ? std::make_exception_ptr(fp::FileProviderError(code::serverUnreachable))
                   : nullptr;
    });
    const struct {
        const char* name;
        bool localFolder;
        bool remoteFolder;
    } cases[] = {
        {"file-folder", false, true},
        {"folder-file", true, false},
        {"file-file", false, false},
        {"folder-folder", true, true},
    };
    std::map<std::string, std::pair<Inode, std::string>> made;  // name: local inode, remote id
    for (const auto& c : cases) {
        const Inode inode = c.localFolder ? ops->mkdir(kRootInode, c.name).inode
                                          : createFile(kRootInode, c.name, "local");
        std::string theirs;
        extension->addRemotely(ScriptedExtension::root(), c.name, "remote", &theirs,
                               c.remoteFolder);
        made[c.name] = {inode, theirs};
    }
    ASSERT_TRUE(eventually([&] { return extension->count("create") >= std::size(cases); }));
    ops->syncChanges();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto [inode, theirs] = made[c.name];
        const bool takenOver = c.localFolder && c.remoteFolder;
        EXPECT_EQ(ops->lookup(kRootInode, c.name).inode, inode);
        EXPECT_EQ(replica->item(inode)->identifier,
                  takenOver ? std::optional(theirs) : std::nullopt);
        EXPECT_FALSE(replica->itemByIdentifier(theirs) && !takenOver) << "shown beside it";
    }
    offline = false;
    ASSERT_TRUE(eventually([&] {
        sleeper.advance(UploadQueue::kFirstRetry);
        return replica->dirtyItems().empty();
    }));
    ASSERT_TRUE(uploadsSettle());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto [inode, theirs] = made[c.name];
        const auto identifier = replica->item(inode)->identifier;
        ASSERT_TRUE(identifier) << "never went up";
        if (!c.localFolder) {
            EXPECT_EQ(extension->remote(*identifier)->bytes, "local");
        }
    }
}

TEST_F(FileOperationsTest, TheManagerAnswersThroughTheAttachedOperations) {
    ReplicaManager manager(temp.path() / "manager-tmp");
    std::exception_ptr before;
    manager.evictItem(fp::ItemIdentifier("x"), [&](std::exception_ptr e) { before = e; });
    EXPECT_EQ(fileProviderCode(before), code::noSuchItem);
    int signals = 0;
    manager.signalEnumerator(fp::ItemIdentifier::workingSet(), [&](std::exception_ptr e) {
        EXPECT_EQ(e, nullptr);
        ++signals;
    });
    EXPECT_EQ(signals, 1);
    const auto folder = manager.temporaryDirectoryURL();
    EXPECT_EQ(std::filesystem::status(folder).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all);

    // The signal that came before the operations existed runs once they are attached.
    ops->readdir(kRootInode);
    extension->addRemotely(ScriptedExtension::root(), "late.txt", "x");
    manager.attach(ops.get());
    EXPECT_TRUE(eventually([&] { return replica->child(kRootInode, "late.txt").has_value(); }));
    manager.detach();
}

// ---- changes ----

TEST_F(FileOperationsTest, TheChangeFeedIsFollowedUntilNothingMoreComes) {
    const std::string a = extension->add(ScriptedExtension::root(), "a.txt", false, "alpha");
    const std::string b = extension->add(ScriptedExtension::root(), "b.txt", false, "beta");
    ops->readdir(kRootInode);
    const Inode aInode = ops->lookup(kRootInode, "a.txt").inode;
    const Inode bInode = ops->lookup(kRootInode, "b.txt").inode;
    ops->open(aInode, false);
    ops->release(aInode, false);

    const std::size_t rounds = extension->count("changes");
    extension->changeRemotely(a, "ALPHA");
    extension->deleteRemotely(b);
    extension->addRemotely(ScriptedExtension::root(), "c.txt", "gamma");
    ops->syncChanges();

    EXPECT_EQ(extension->count("changes"), rounds + 3) << "one change a round";
    EXPECT_FALSE(replica->item(aInode)->materialised) << "stale contents dropped";
    EXPECT_TRUE(notifier.sawInode(aInode));
    EXPECT_FALSE(replica->item(bInode));
    EXPECT_TRUE(notifier.sawEntry(kRootInode, "b.txt"));
    EXPECT_TRUE(replica->child(kRootInode, "c.txt"));
    EXPECT_TRUE(notifier.sawEntry(kRootInode, "c.txt"));
    EXPECT_EQ(readAll(ops->open(aInode, false)), "ALPHA");
    ops->release(aInode, false);

    // Nothing new: one round, no further changes.
    ops->syncChanges();
    EXPECT_EQ(extension->count("changes"), rounds + 4);
}

// The kernel keeps names, attributes and pages for a while; after a remote change it is told to
// forget exactly what changed, or it shows the old state until its cache times out: the item
// itself (inode) and the name it had and has (entry of the old and the new folder).
TEST_F(FileOperationsTest, EachKindOfRemoteChangeTellsTheKernelExactlyWhatToForget) {
    const struct {
        const char* name;
        // Makes the change in a listed folder `folder` (the extension's id, the local inode)
        // holding the listed, downloaded file "file" and the listed folder "sub" with the file
        // "inner" in it; `other` is a second listed folder. Returns what the kernel must be told.
        std::function<std::vector<std::string>(const std::string& folder, Inode folderInode,
                                               const std::string& other, Inode otherInode)>
            change;
    } cases[] = {
        {"new bytes",
         [&](const std::string& folder, Inode f, const std::string&, Inode) {
             extension->changeRemotely(*extension->idOf(folder, "file"), "new bytes");
             return std::vector{inodeTold(ops->lookup(f, "file").inode)};
         }},
        {"renamed",
         [&](const std::string& folder, Inode f, const std::string&, Inode) {
             extension->moveRemotely(*extension->idOf(folder, "file"), folder, "renamed");
             return std::vector{entryTold(f, "file"), entryTold(f, "renamed"),
                                inodeTold(ops->lookup(f, "file").inode)};
         }},
        {"moved to another folder",
         [&](const std::string& folder, Inode f, const std::string& other, Inode o) {
             extension->moveRemotely(*extension->idOf(folder, "file"), other, "moved");
             return std::vector{entryTold(f, "file"), entryTold(o, "moved"),
                                inodeTold(ops->lookup(f, "file").inode)};
         }},
        {"deleted",
         [&](const std::string& folder, Inode f, const std::string&, Inode) {
             extension->deleteRemotely(*extension->idOf(folder, "file"));
             return std::vector{entryTold(f, "file"), inodeTold(ops->lookup(f, "file").inode)};
         }},
        {"new",
         [&](const std::string& folder, Inode f, const std::string&, Inode) {
             extension->addRemotely(folder, "new", "fresh");
             return std::vector{entryTold(f, "new")};
         }},
        {"a folder deleted with what it holds",
         [&](const std::string& folder, Inode f, const std::string&, Inode) {
             const Inode sub = ops->lookup(f, "sub").inode;
             extension->deleteRemotely(*extension->idOf(folder, "sub"));
             return std::vector{entryTold(f, "sub"), inodeTold(sub), entryTold(sub, "inner"),
                                inodeTold(ops->lookup(sub, "inner").inode)};
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string folder = extension->add(ScriptedExtension::root(), c.name, true);
        const std::string sub = extension->add(folder, "sub", true);
        extension->add(folder, "file", false, "old");
        extension->add(sub, "inner", false, "i");
        const std::string other =
            extension->add(ScriptedExtension::root(), std::string(c.name) + " (other)", true);
        replica->setListed(kRootInode, false);
        const Inode folderInode = ops->lookup(kRootInode, c.name).inode;
        const Inode otherInode = ops->lookup(kRootInode, std::string(c.name) + " (other)").inode;
        ops->readdir(otherInode);
        ops->readdir(ops->lookup(folderInode, "sub").inode);
        const Inode file = ops->lookup(folderInode, "file").inode;
        ops->open(file, false);
        ops->release(file, false);
        // Whatever earlier rounds left in the feed is applied before the change is made.
        ops->syncChanges();

        std::vector<std::string> expected = c.change(folder, folderInode, other, otherInode);
        std::sort(expected.begin(), expected.end());
        notifier.clear();
        ops->syncChanges();
        EXPECT_EQ(notifier.told(), expected);
    }
}

TEST_F(FileOperationsTest, ARemoteChangeToAnOpenFileIsFetchedAfterItCloses) {
    const std::string a = extension->add(ScriptedExtension::root(), "a.txt", false, "old");
    const Inode inode = ops->lookup(kRootInode, "a.txt").inode;
    EXPECT_EQ(readAll(ops->open(inode, false)), "old");
    extension->changeRemotely(a, "new");
    ops->syncChanges();
    EXPECT_TRUE(replica->item(inode)->materialised) << "a reader keeps its bytes";
    ops->release(inode, false);
    EXPECT_FALSE(replica->item(inode)->materialised);
    EXPECT_EQ(readAll(ops->open(inode, false)), "new");
    ops->release(inode, false);
}

TEST_F(FileOperationsTest, LocalChangesGoUpFromTheVersionTheyWereMadeOn) {
    // Another client saves the file while it is open here; the upload must name the version the
    // local bytes came from, or the extension sees no conflict and the other save is lost.
    const struct {
        const char* name;
        bool writeBeforeRemoteChange;
    } cases[] = {
        {"written, then changed remotely", true},
        {"changed remotely, then written to the bytes kept open", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = std::string(c.writeBeforeRemoteChange ? "a" : "b") + ".txt";
        std::string id;
        extension->addRemotely(ScriptedExtension::root(), name, "old", &id);
        ops->syncChanges();
        const Inode inode = ops->lookup(kRootInode, name).inode;
        const auto path = ops->open(inode, false);
        const auto write = [&] {
            writeAll(path, "mine");
            ops->noteWritten(inode);
        };
        if (c.writeBeforeRemoteChange) {
            write();
        }
        extension->changeRemotely(id, "theirs");
        ops->syncChanges();
        if (!c.writeBeforeRemoteChange) {
            write();
        }
        const std::size_t bases = extension->baseVersions().size();
        ops->release(inode, true);
        ASSERT_TRUE(uploadsSettle());
        const auto sent = extension->baseVersions();
        ASSERT_EQ(sent.size(), bases + 1);
        EXPECT_EQ(sent.back(), "v1") << "the version the edit was made on";
        EXPECT_FALSE(replica->item(inode)->baseVersion) << "the answer is the new base";

        // The next edit starts from what the extension answered.
        writeFile(inode, "again");
        ASSERT_TRUE(uploadsSettle());
        EXPECT_EQ(extension->baseVersions().back(), "v3");
    }
}

TEST_F(FileOperationsTest, AnExpiredAnchorListsEveryKnownFolderAgain) {
    const std::string docs = extension->add(ScriptedExtension::root(), "docs", true);
    const std::string old = extension->add(docs, "old.txt", false, "x");
    const Inode docsInode = ops->lookup(kRootInode, "docs").inode;
    ops->readdir(docsInode);
    // Changes the feed no longer remembers.
    extension->deleteRemotely(old);
    extension->addRemotely(docs, "new.txt", "y");
    extension->expireAnchors();
    extension->addRemotely(docs, "newer.txt", "z");
    ops->syncChanges();
    std::vector<std::string> names;
    for (const auto& entry : ops->readdir(docsInode)) {
        names.push_back(entry.name);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"new.txt", "newer.txt"}));
    EXPECT_TRUE(notifier.sawEntry(docsInode, "old.txt"));
    EXPECT_EQ(replica->anchor()->bytes, fp::bytesOf("3")) << "the current anchor after listing";
}

TEST_F(FileOperationsTest, ARemoteDeletionKeepsAFileWithLocalChanges) {
    const std::string a = extension->add(ScriptedExtension::root(), "a.txt", false, "alpha");
    const Inode inode = ops->lookup(kRootInode, "a.txt").inode;
    extension->hold("modify");
    writeFile(inode, "mine");
    ASSERT_TRUE(eventually([&] { return extension->waiting("modify") == 1; }));
    extension->deleteRemotely(a);
    ops->syncChanges();
    EXPECT_TRUE(replica->item(inode)) << "an unacknowledged change is never thrown away";
    extension->release("modify");
    ASSERT_TRUE(uploadsSettle());
}

// A remote deletion of a folder used to check only the folder itself for local work, and then
// threw away everything below it: unuploaded edits and the files of open handles included.
void expectLocalWorkSurvivesAFolderDeletion(FileOperationsTest& t, bool expiredAnchor) {
    auto& extension = t.extension;
    auto& ops = t.ops;
    auto& replica = t.replica;
    const std::string docs = extension->add(ScriptedExtension::root(), "docs", true);
    const std::string sub = extension->add(docs, "sub", true);
    extension->add(sub, "edited.txt", false, "alpha");
    extension->add(docs, "open.txt", false, "opened");
    extension->add(docs, "plain.txt", false, "plain");
    const std::string other = extension->add(docs, "other", true);
    extension->add(other, "x.txt", false, "x");
    const Inode docsInode = ops->lookup(kRootInode, "docs").inode;
    const Inode subInode = ops->lookup(docsInode, "sub").inode;
    const Inode edited = ops->lookup(subInode, "edited.txt").inode;
    const Inode opened = ops->lookup(docsInode, "open.txt").inode;
    const Inode plain = ops->lookup(docsInode, "plain.txt").inode;
    const Inode otherInode = ops->lookup(docsInode, "other").inode;
    ops->readdir(otherInode);

    extension->hold("modify");
    t.writeFile(edited, "mine");
    ASSERT_TRUE(eventually([&] { return extension->waiting("modify") == 1; }));
    const std::filesystem::path openPath = ops->open(opened, false);
    extension->deleteRemotely(docs);
    if (expiredAnchor) {
        extension->expireAnchors();
    }
    ops->syncChanges();
    const auto editedAfter = replica->item(edited);
    const std::string editedBytes = readAll(replica->contentsPath(edited));
    const auto subAfter = replica->item(subInode);
    const bool openedKept = replica->item(opened).has_value();
    const std::string openedBytes = readAll(openPath);
    // Let the held upload go before anything can end the test: the operations wait for it.
    ops->release(opened, false);
    extension->release("modify");
    EXPECT_TRUE(t.uploadsSettle());

    EXPECT_FALSE(replica->item(plain)) << "what holds nothing local goes";
    EXPECT_FALSE(replica->item(otherInode));
    EXPECT_TRUE(t.notifier.sawEntry(docsInode, "plain.txt"));
    ASSERT_TRUE(editedAfter) << "an unacknowledged change is never thrown away";
    EXPECT_EQ(editedBytes, "mine");
    EXPECT_EQ(editedAfter->parent, subInode) << "its folders keep a place for it";
    ASSERT_TRUE(subAfter);
    EXPECT_EQ(subAfter->parent, docsInode);
    EXPECT_TRUE(openedKept) << "an open file stays";
    EXPECT_EQ(openedBytes, "opened");
}

TEST_F(FileOperationsTest, LocalWorkSurvivesAFolderDeletionFromTheChangeFeed) {
    expectLocalWorkSurvivesAFolderDeletion(*this, false);
}

TEST_F(FileOperationsTest, LocalWorkSurvivesAFolderDeletionFoundByAListingAfterAnExpiredAnchor) {
    expectLocalWorkSurvivesAFolderDeletion(*this, true);
}

// A file deleted remotely while it is open here or holds an edit not yet acknowledged stays,
// whether the change feed names it or a listing after an expired anchor no longer holds it.
TEST_F(FileOperationsTest, AnOpenOrEditedFileGoneRemotelyStays) {
    const struct {
        const char* name;
        bool edited;  // else only open
        bool expiredAnchor;
    } cases[] = {
        {"open, named by the feed", false, false},
        {"open, missing from a listing after an expired anchor", false, true},
        {"edited, named by the feed", true, false},
        {"edited, missing from a listing after an expired anchor", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = std::string(c.name) + ".txt";
        const std::string id = extension->add(ScriptedExtension::root(), name, false, "theirs");
        const std::string plainId =
            extension->add(ScriptedExtension::root(), std::string(c.name) + ".plain", false, "p");
        replica->setListed(kRootInode, false);
        const Inode inode = ops->lookup(kRootInode, name).inode;
        const Inode plain = ops->lookup(kRootInode, std::string(c.name) + ".plain").inode;
        std::filesystem::path openPath;
        if (c.edited) {
            extension->hold("modify");
            writeFile(inode, "mine");
            ASSERT_TRUE(eventually([&] { return extension->waiting("modify") == 1; }));
        } else {
            openPath = ops->open(inode, false);
        }
        extension->deleteRemotely(id);
        extension->deleteRemotely(plainId);
        if (c.expiredAnchor) {
            extension->expireAnchors();
        }
        ops->syncChanges();

        const auto after = replica->item(inode);
        const std::string bytes = readAll(replica->contentsPath(inode));
        bool listed = false;
        for (const auto& entry : ops->readdir(kRootInode)) {
            listed = listed || entry.inode == inode;
        }
        if (c.edited) {
            extension->release("modify");
        } else {
            ops->release(inode, false);
        }
        ASSERT_TRUE(uploadsSettle());

        EXPECT_FALSE(replica->item(plain)) << "the control: what holds nothing local goes";
        ASSERT_TRUE(after) << "local work is never thrown away";
        EXPECT_TRUE(listed);
        EXPECT_EQ(bytes, c.edited ? "mine" : "theirs");
        if (c.edited) {
            EXPECT_TRUE(after->dirty);
        } else {
            EXPECT_FALSE(replica->item(inode)) << "kept only while open: gone at its last close";
            EXPECT_TRUE(notifier.sawEntry(kRootInode, name));
        }
    }
}

// An edit of a file deleted remotely, or below a folder deleted remotely, used to go up as a
// change of an item the extension no longer had, fail and be tried again forever: it now turns
// the file (and the folders on its way) into local items, which are created again where they
// were, with the local bytes.
TEST_F(FileOperationsTest, AnEditOfAnItemDeletedRemotelyIsCreatedAgainWhereItWas) {
    useManualRetries();
    enum class Gone { file, folder, folderAbove };
    const struct {
        const char* name;  // also the name of the case's top folder
        Gone gone;
        bool feedFirst;  // the change feed tells of the deletion before the upload's answer
        // Open while the deletion is told and edited after it, else its upload runs then.
        bool editAfter;
    } cases[] = {
        {"file, told while its upload runs", Gone::file, true, false},
        {"file, found by its upload", Gone::file, false, false},
        {"file, open when told and edited after", Gone::file, true, true},
        {"folder above, told while its upload runs", Gone::folderAbove, true, false},
        {"folder, found by its upload", Gone::folder, false, false},
        {"folder above, found by its upload", Gone::folderAbove, false, false},
        {"folder above, open when told and edited after", Gone::folderAbove, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string root = ScriptedExtension::root();
        const std::string top = extension->add(root, c.name, true);
        const std::string sub = extension->add(top, "sub", true);
        const std::string file = extension->add(sub, "edited.txt", false, "theirs");
        replica->setListed(kRootInode, false);
        const Inode topInode = ops->lookup(kRootInode, c.name).inode;
        const Inode subInode = ops->lookup(topInode, "sub").inode;
        const Inode inode = ops->lookup(subInode, "edited.txt").inode;
        const std::size_t modifies = extension->count("modify");
        std::filesystem::path openPath;
        if (c.editAfter) {
            openPath = ops->open(inode, false);
        } else {
            extension->hold("modify");
            writeFile(inode, "mine");
            ASSERT_TRUE(eventually([&] { return extension->waiting("modify") == 1; }));
        }
        extension->deleteRemotely(c.gone == Gone::file ? file : c.gone == Gone::folder ? sub : top);
        if (c.feedFirst) {
            ops->syncChanges();
        }
        if (c.editAfter) {
            writeAll(openPath, "mine");
            ops->noteWritten(inode);
            ops->release(inode, true);
        } else {
            extension->release("modify");
        }
        ASSERT_TRUE(uploadsSettle());

        const auto topNow = extension->idOf(root, c.name);
        ASSERT_TRUE(topNow) << "its folders are made again";
        const auto subNow = extension->idOf(*topNow, "sub");
        ASSERT_TRUE(subNow);
        const auto fileNow = extension->idOf(*subNow, "edited.txt");
        ASSERT_TRUE(fileNow) << "the edit reaches the server";
        EXPECT_EQ(extension->remote(*fileNow)->bytes, "mine");
        const auto item = replica->item(inode);
        ASSERT_TRUE(item);
        EXPECT_EQ(item->identifier, fileNow);
        EXPECT_EQ(item->parent, subInode);
        EXPECT_FALSE(item->dirty);
        EXPECT_EQ(replica->item(subInode)->identifier, subNow);
        EXPECT_EQ(replica->item(topInode)->identifier, topNow);
        EXPECT_LE(extension->count("modify"), modifies + 1) << "no change of the deleted item";
        EXPECT_TRUE(sleeper.requested().empty()) << "nothing waits to be tried again";
    }
}

// A file kept after a remote deletion only because it was open has nothing to send: it goes at
// its last close, and so do the folders kept only for it.
TEST_F(FileOperationsTest, AFileKeptOnlyWhileOpenGoesAtItsLastCloseWithTheFoldersKeptForIt) {
    const struct {
        const char* name;
        bool folderDeleted;  // else the file itself
    } cases[] = {
        {"the file deleted", false},
        {"its folder deleted", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string top = extension->add(ScriptedExtension::root(), c.name, true);
        const std::string file = extension->add(top, "open.txt", false, "theirs");
        replica->setListed(kRootInode, false);
        const Inode topInode = ops->lookup(kRootInode, c.name).inode;
        const Inode inode = ops->lookup(topInode, "open.txt").inode;
        ops->open(inode, false);
        ops->open(inode, false);
        extension->deleteRemotely(c.folderDeleted ? top : file);
        ops->syncChanges();
        const std::size_t creates = extension->count("create");
        notifier.clear();

        ops->release(inode, false);
        EXPECT_TRUE(replica->item(inode)) << "another handle still has it open";
        ops->release(inode, false);
        ASSERT_TRUE(uploadsSettle());
        EXPECT_FALSE(replica->item(inode));
        EXPECT_FALSE(std::filesystem::exists(replica->contentsPath(inode)));
        EXPECT_TRUE(notifier.sawEntry(topInode, "open.txt"));
        EXPECT_EQ(replica->item(topInode).has_value(), !c.folderDeleted);
        EXPECT_EQ(notifier.sawEntry(kRootInode, c.name), c.folderDeleted);
        EXPECT_EQ(extension->count("create"), creates) << "nothing to send";
    }
}

// ---- two threads at once ----

// Holds the first thread that reaches it until let go; every later one passes.
class Gate {
  public:
    // For setOnCall: holds the first call of `kind`.
    std::function<void(const ScriptedExtension::Call&)> holdFirst(std::string kind) {
        return [this, kind](const ScriptedExtension::Call& call) {
            if (call.kind == kind) {
                pass();
            }
        };
    }
    // For setPassHook: holds the first thread passing `point`.
    std::function<void(std::string_view)> holdFirstAt(std::string point) {
        return [this, point](std::string_view passed) {
            if (passed == point) {
                pass();
            }
        };
    }
    void pass() {
        std::unique_lock lock(mutex_);
        if (used_) {
            return;
        }
        used_ = true;
        held_ = true;
        changed_.notify_all();
        changed_.wait_for(lock, std::chrono::seconds(10), [this] { return open_; });
    }
    bool waitHeld() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(5), [this] { return held_; });
    }
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool used_ = false;
    bool held_ = false;
    bool open_ = false;
};

// Two runs from one stored anchor would apply the same rounds twice, and the one ending last
// would store an older anchor over a newer one.
// The last close of a file kept only while open sweeps the empty folders kept for it, never an
// empty folder made here whose creation is still to come.
TEST_F(FileOperationsTest, TheSweepAfterAKeptFilesLastCloseKeepsAFolderMadeHere) {
    useManualRetries();
    const Inode folder = ops->mkdir(kRootInode, "a").inode;
    const Inode file = createFile(folder, "f.txt", "x");
    ASSERT_TRUE(uploadsSettle());
    ops->open(file, false);
    extension->deleteRemotely(*replica->item(folder)->identifier);
    ops->syncChanges();
    ASSERT_FALSE(replica->item(file)->identifier) << "not kept while open";
    extension->failWhere([](const ScriptedExtension::Call& call) {
        return call.kind == "create"
                   ? std::make_exception_ptr(fp::FileProviderError(code::serverUnreachable))
                   : nullptr;
    });
    const std::size_t creates = extension->count("create");
    const Inode made = ops->mkdir(kRootInode, "b").inode;
    ASSERT_TRUE(eventually([&] { return extension->count("create") > creates; }));
    ops->rename(folder, "f.txt", made, "f.txt", false);

    ops->release(file, false);
    EXPECT_FALSE(replica->item(file)) << "the kept file stays after its last close";
    ASSERT_TRUE(replica->item(made)) << "swept with the file";
    EXPECT_TRUE(replica->item(made)->dirty);
    extension->failWhere(nullptr);
}

TEST_F(FileOperationsTest, AChangeEnumerationAskedForWhileOneRunsWaitsForIt) {
    ops->readdir(kRootInode);
    std::string id;
    extension->addRemotely(ScriptedExtension::root(), "a.txt", "one", &id);
    extension->changeRemotely(id, "two");
    extension->moveRemotely(id, ScriptedExtension::root(), "b.txt");
    const std::size_t before = extension->calls().size();
    const std::size_t rounds = extension->count("changes");
    Gate gate;
    extension->setOnCall(gate.holdFirst("changes"));
    std::thread first([&] { ops->syncChanges(); });
    ASSERT_TRUE(gate.waitHeld());
    ops->requestSync();
    // A second run that does not wait asks for the same anchor within this bound; the bound
    // only lets a broken build show itself.
    for (int i = 0; i < 40 && extension->count("changes") < rounds + 2; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    gate.open();
    first.join();
    // Three rounds, then the requested run's one round from where they ended.
    ASSERT_TRUE(eventually([&] { return extension->count("changes") >= rounds + 4; }));
    extension->setOnCall(nullptr);
    std::vector<std::string> anchors;
    const auto calls = extension->calls();
    for (std::size_t i = before; i < calls.size(); ++i) {
        if (calls[i].kind == "changes") {
            anchors.push_back(calls[i].identifier);
        }
    }
    ASSERT_EQ(anchors.size(), 4u);
    for (std::size_t i = 1; i < anchors.size(); ++i) {
        EXPECT_EQ(std::stoul(anchors[i]), std::stoul(anchors[i - 1]) + 1) << "each round once";
    }
    EXPECT_EQ(replica->anchor()->bytes, fp::bytesOf(anchors.back()));
    EXPECT_FALSE(replica->child(kRootInode, "a.txt"));
    EXPECT_TRUE(replica->child(kRootInode, "b.txt"));
}

// Eviction decides under the lock that opens count under: an open either counts before the
// decision (and eviction is refused) or finds the contents gone and fetches them again, never
// a path whose file eviction then removes.
TEST_F(FileOperationsTest, AnOpenDuringAnEvictionGetsContentsItCanRead) {
    const std::string id = extension->add(ScriptedExtension::root(), "a.txt", false, "alpha");
    const Inode inode = ops->lookup(kRootInode, "a.txt").inode;
    ops->open(inode, false);
    ops->release(inode, false);
    Gate gate;
    ops->setPassHook(gate.holdFirstAt("evict: decided"));
    std::exception_ptr evicted;
    std::thread evictor([&] { evicted = ops->evict(id); });
    ASSERT_TRUE(gate.waitHeld());
    std::atomic<bool> opened = false;
    std::filesystem::path path;
    std::thread opener([&] {
        path = ops->open(inode, false);
        opened = true;
    });
    // An open that does not wait for the eviction is over within this bound; the bound only
    // lets a broken build show itself.
    for (int i = 0; i < 40 && !opened; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    gate.open();
    evictor.join();
    opener.join();
    EXPECT_EQ(evicted, nullptr);
    EXPECT_TRUE(replica->item(inode)->materialised);
    EXPECT_EQ(readAll(path), "alpha");
    EXPECT_EQ(extension->count("fetch"), 2u) << "fetched again after the eviction";
    ops->release(inode, false);
}

// A snapshot is linked to the contents only while no handle has the file open, decided under
// the lock that an open's unsharing takes: an open that comes while the upload decides gets a
// file of its own, and its writes never reach the bytes being uploaded.
TEST_F(FileOperationsTest, AnOpenWhileAnUploadTakesItsSnapshotWritesBesideIt) {
    const Inode inode = createFile(kRootInode, "doc.txt", "one");
    ASSERT_TRUE(uploadsSettle());
    Gate gate;
    ops->setPassHook(gate.holdFirstAt("snapshot: decided"));
    extension->hold("modify");
    writeFile(inode, "two");
    ASSERT_TRUE(gate.waitHeld());
    std::atomic<bool> opened = false;
    std::filesystem::path path;
    std::thread opener([&] {
        path = ops->open(inode, false);
        opened = true;
    });
    // An open that does not wait for the snapshot is over within this bound; the bound only
    // lets a broken build show itself.
    for (int i = 0; i < 40 && !opened; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    gate.open();
    opener.join();
    std::ofstream(path, std::ios::binary | std::ios::in | std::ios::out) << "XYZ";
    ASSERT_TRUE(eventually([&] { return extension->waiting("modify") == 1; }));
    const auto sent = extension->calls().back();
    ASSERT_TRUE(sent.contentsPath);
    EXPECT_EQ(readAll(*sent.contentsPath), "two") << "the writer wrote into the snapshot";
    ops->noteWritten(inode);
    ops->release(inode, true);
    extension->release("modify");
    ASSERT_TRUE(uploadsSettle());
    EXPECT_EQ(extension->remote(*replica->item(inode)->identifier)->bytes, "XYZ");
}

// ---- a full disk under the replica ----

// A replica on a small file system of its own, which a test fills with a file and empties again.
class FullDiskTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::filesystem::create_directories(disk());
        if (::mount("corvane-full", disk().c_str(), "tmpfs", 0, "size=4m") != 0) {
            GTEST_SKIP() << "a small file system needs root: " << std::strerror(errno);
        }
        mounted = true;
        replica = std::make_shared<Replica>(disk() / "replica");
        ops = std::make_unique<FileOperations>(extension, replica);
        ops->start();
    }

    void TearDown() override {
        ops.reset();
        replica.reset();
        if (mounted) {
            ::umount2(disk().c_str(), MNT_DETACH);
        }
    }

    std::filesystem::path disk() const { return temp.path() / "disk"; }

    // True once not one more byte fits.
    bool fill() {
        const int fd = ::open((disk() / "filler").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
        const std::string chunk(64 << 10, 'f');
        bool full = false;
        for (int i = 0; i < 1024 && fd >= 0 && !full; ++i) {
            full = ::write(fd, chunk.data(), chunk.size()) < static_cast<ssize_t>(chunk.size());
        }
        ::close(fd);
        return full;
    }

    testing::TempDir temp;
    // For tests that stop time: then only the replica's news sends what waits.
    testing::ManualClock clock;
    testing::ManualSleeper sleeper{clock};
    bool mounted = false;
    std::shared_ptr<ScriptedExtension> extension =
        std::make_shared<ScriptedExtension>(temp.path() / "tmp");
    std::shared_ptr<Replica> replica;
    std::unique_ptr<FileOperations> ops;
};

// Issue: a file closed while the replica's disk was full could not record its close. It counted
// as open from then on, so it could not be evicted, and its upload waited for the next start.
TEST_F(FullDiskTest, AFileClosedOnAFullDiskGoesUpOnceSpaceIsBackAndCanThenBeEvicted) {
    auto [attributes, path] = ops->create(kRootInode, "report.txt");
    const Inode inode = attributes.inode;
    writeAll(path, "written before the disk filled");
    ops->noteWritten(inode);
    ASSERT_TRUE(fill());
    ASSERT_THROW(replica->setLastUsed(inode, platform::Date(1)), platform::DatabaseError)
        << "the replica still stores";
    // As the extension answers while its own records cannot be stored either.
    extension->failNext("create",
                        std::make_exception_ptr(fp::FileProviderError(code::serverUnreachable)));

    EXPECT_NO_THROW(ops->release(inode, true));
    EXPECT_EQ(replica->item(inode)->openCount, 0) << "the close was not counted";
    ASSERT_TRUE(eventually([&] { return extension->count("create") == 1; }));
    ASSERT_TRUE(ops->waitForUploads(std::chrono::seconds(5)));

    std::filesystem::remove(disk() / "filler");
    // Any write stored again, here another file's creation, sends what waited for space.
    auto [other, otherPath] = ops->create(kRootInode, "after.txt");
    ops->release(other.inode, true);
    ASSERT_TRUE(eventually([&] {
        const auto id = extension->idOf(ScriptedExtension::root(), "report.txt");
        return id && extension->remote(*id)->bytes == "written before the disk filled";
    })) << "not uploaded once there was room";
    ASSERT_TRUE(ops->waitForUploads(std::chrono::seconds(5)));
    const auto item = replica->item(inode);
    ASSERT_TRUE(item->identifier);
    EXPECT_FALSE(item->dirty);
    EXPECT_EQ(ops->evict(*item->identifier), nullptr);
    EXPECT_FALSE(replica->item(inode)->materialised);
}

// With time stopped no retry comes by the clock: an upload that failed on a full disk goes
// because the replica stores writes again.
TEST_F(FullDiskTest, AnUploadThatFailedOnAFullDiskGoesOnceTheReplicaStoresAgain) {
    ops.reset();
    ops = std::make_unique<FileOperations>(extension, replica, &clock, &sleeper);
    ops->start();
    auto [attributes, path] = ops->create(kRootInode, "report.txt");
    writeAll(path, "written before the disk filled");
    ops->noteWritten(attributes.inode);
    ASSERT_TRUE(fill());
    extension->failNext("create",
                        std::make_exception_ptr(fp::FileProviderError(code::serverUnreachable)));
    ops->release(attributes.inode, true);
    ASSERT_TRUE(eventually([&] { return sleeper.sleeping() == 1; })) << "no wait to try again";

    std::filesystem::remove(disk() / "filler");
    auto [other, otherPath] = ops->create(kRootInode, "after.txt");
    ops->release(other.inode, true);
    EXPECT_TRUE(eventually([&] {
        const auto id = extension->idOf(ScriptedExtension::root(), "report.txt");
        return id && extension->remote(*id)->bytes == "written before the disk filled";
    })) << "waited for the clock";
    ASSERT_TRUE(ops->waitForUploads(std::chrono::seconds(5)));
}

// Issue: the disk filled within seconds of an upload, and its eviction afterwards let the
// database's error escape the eviction's thread, which ended the domain process.
TEST_F(FullDiskTest, AnEvictionOnAFullDiskAnswersNoSpaceAndWorksOnceSpaceIsBack) {
    auto [attributes, path] = ops->create(kRootInode, "report.txt");
    writeAll(path, "uploaded");
    ops->noteWritten(attributes.inode);
    ops->release(attributes.inode, true);
    ASSERT_TRUE(ops->waitForUploads(std::chrono::seconds(5)));
    const std::string identifier = *replica->item(attributes.inode)->identifier;
    ReplicaManager manager(temp.path() / "manager-tmp");
    manager.attach(ops.get());
    ASSERT_TRUE(fill());

    const auto evict = [&] {
        std::exception_ptr answer = std::make_exception_ptr(std::runtime_error("no answer"));
        manager.evictItem(fp::ItemIdentifier(identifier),
                          [&](std::exception_ptr error) { answer = error; });
        return answer;
    };
    std::exception_ptr full;
    ASSERT_NO_THROW(full = evict());
    ASSERT_TRUE(full);
    try {
        std::rethrow_exception(full);
    } catch (const FileSystemError& e) {
        EXPECT_EQ(e.errnoValue(), ENOSPC);
    } catch (...) {
        ADD_FAILURE() << "not answered as a full disk";
    }
    EXPECT_TRUE(replica->item(attributes.inode)->materialised);

    std::filesystem::remove(disk() / "filler");
    EXPECT_EQ(evict(), nullptr);
    EXPECT_FALSE(replica->item(attributes.inode)->materialised);
    manager.detach();
}

// The mount's file system is destroyed once the mount ends, while an upload's answer may still be
// telling it of the item: once the notifier is taken away, no call into it may still be running.
TEST_F(FileOperationsTest, ANotifierTakenAwayIsNoLongerInUseOnceThatReturns) {
    // Holds its first call until it is taken away, or for a bounded time if taking it away
    // waits for that call, as it should.
    class GatedNotifier final : public KernelNotifier {
      public:
        void invalidateInode(Inode) override {
            std::unique_lock lock(mutex_);
            if (entered_) {
                return;
            }
            entered_ = true;
            changed_.notify_all();
            changed_.wait_for(lock, std::chrono::milliseconds(200), [&] { return detached_; });
            detachedWhileInside_ = detached_;
        }
        void invalidateEntry(Inode, const std::string&) override {}
        bool entered() {
            std::lock_guard lock(mutex_);
            return entered_;
        }
        void markDetached() {
            std::lock_guard lock(mutex_);
            detached_ = true;
            changed_.notify_all();
        }
        bool detachedWhileInside() {
            std::lock_guard lock(mutex_);
            return detachedWhileInside_;
        }

      private:
        std::mutex mutex_;
        std::condition_variable changed_;
        bool entered_ = false;
        bool detached_ = false;
        bool detachedWhileInside_ = false;
    };
    GatedNotifier gated;
    ops->setKernelNotifier(&gated);
    createFile(kRootInode, "a.txt", "a");
    ASSERT_TRUE(eventually([&] { return gated.entered(); })) << "the upload's answer tells of it";
    std::thread detacher([&] {
        ops->setKernelNotifier(nullptr);
        gated.markDetached();
    });
    detacher.join();
    EXPECT_FALSE(gated.detachedWhileInside());
    EXPECT_TRUE(uploadsSettle());
}

}  // namespace
}  // namespace corvane::host
