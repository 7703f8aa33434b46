// How current the mount's view of the bucket stays when the change feed does not bring a change:
// folders a person looks at are listed again once their listing is older than the poll interval
// (in the time of an injected clock), and an open that brings a newer version makes the kernel
// ask for the file's attributes again before it reads.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "FileProviderHost/FileOperations.hpp"
#include "FileProviderHost/KernelRequests.hpp"
#include "Platform/FileProvider/FileProviderError.hpp"
#include "support/Eventually.hpp"
#include "support/ManualClock.hpp"
#include "support/TempDir.hpp"
#include "tests/FileProviderHost/ScriptedExtension.hpp"

namespace corvane::host {
namespace {

using testing::ScriptedExtension;
using namespace std::chrono_literals;

class CountingNotifier final : public KernelNotifier {
  public:
    void invalidateInode(Inode inode) override {
        std::lock_guard lock(mutex_);
        told_.push_back("inode " + std::to_string(inode));
    }
    void invalidateEntry(Inode parent, const std::string& name) override {
        std::lock_guard lock(mutex_);
        told_.push_back("entry " + std::to_string(parent) + "/" + name);
    }
    std::vector<std::string> told() {
        std::lock_guard lock(mutex_);
        std::vector<std::string> out = told_;
        std::sort(out.begin(), out.end());
        return out;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        told_.clear();
    }

  private:
    std::mutex mutex_;
    std::vector<std::string> told_;
};

class BucketFreshnessTest : public ::testing::Test {
  protected:
    void SetUp() override {
        docs = extension->add(ScriptedExtension::root(), "docs", true);
        kept = extension->add(docs, "kept.txt", false, "x1\n");
        start();
    }

    // A test that failed half-way lets held creations go, so that the uploads can end.
    void TearDown() override {
        extension->release("create");
        ops.reset();
    }

    // A process of the domain over the replica kept in `temp`, which lists the root and docs.
    void start() {
        ops.reset();
        replica.reset();  // the replica's lock goes with it
        replica = std::make_shared<Replica>(temp.path() / "replica");
        ops = std::make_unique<FileOperations>(extension, replica);
        ops->setFolderClock(&clock);
        ops->setKernelNotifier(&notifier);
        ops->readdir(kRootInode);
        docsInode = ops->lookup(kRootInode, "docs").inode;
        ops->readdir(docsInode);
        notifier.clear();
    }

    std::size_t listingsOfDocs() const {
        const auto calls = extension->calls();
        return static_cast<std::size_t>(std::count_if(calls.begin(), calls.end(), [&](auto& c) {
            return c.kind == "list" && c.identifier == docs;
        }));
    }

    bool docsShows(const std::string& name) {
        const auto entries = ops->readdir(docsInode);
        return std::any_of(entries.begin(), entries.end(),
                           [&](const DirectoryEntry& e) { return e.name == name; });
    }

    testing::TempDir temp;
    std::shared_ptr<ScriptedExtension> extension =
        std::make_shared<ScriptedExtension>(temp.path() / "tmp");
    testing::ManualClock clock;
    CountingNotifier notifier;
    std::shared_ptr<Replica> replica;
    std::unique_ptr<FileOperations> ops;
    std::string docs;
    std::string kept;
    Inode docsInode = 0;
};

// Which looks at a folder list it again: only those at a folder listed longer than one poll
// interval ago, and of a lookup only one for a name the folder does not show. Each case starts
// from a fresh listing of docs and a file another writer added since, unseen by the feed.
TEST_F(BucketFreshnessTest, AFolderIsListedAgainWhenLookedAtAfterOnePollInterval) {
    enum class Look { readdir, lookupShown, lookupNew };
    struct Case {
        const char* what;
        std::chrono::seconds since;
        Look look;
        bool listsAgain;
    };
    const Case cases[] = {
        {"a listing of a fresh folder", 20s, Look::readdir, false},
        {"a listing after one interval", 31s, Look::readdir, true},
        {"a listing after the poll's window", 16min, Look::readdir, true},
        {"a lookup of a shown name", 31s, Look::lookupShown, false},
        {"a lookup of an unshown name in a fresh folder", 20s, Look::lookupNew, false},
        {"a lookup of an unshown name after one interval", 31s, Look::lookupNew, true},
    };
    int serial = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ops->readdir(docsInode);
        clock.advance(31s);
        ops->readdir(docsInode);  // listed now
        const std::string name = "new" + std::to_string(++serial) + ".txt";
        extension->add(docs, name, false, "theirs");
        clock.advance(c.since);
        const std::size_t before = listingsOfDocs();
        bool found = false;
        switch (c.look) {
            case Look::readdir:
                found = docsShows(name);
                break;
            case Look::lookupShown:
                ops->lookup(docsInode, "kept.txt");
                break;
            case Look::lookupNew:
                try {
                    found = ops->lookup(docsInode, name).inode != 0;
                } catch (const FileSystemError& e) {
                    EXPECT_EQ(e.errnoValue(), ENOENT);
                }
                break;
        }
        EXPECT_EQ(listingsOfDocs() - before, c.listsAgain ? 1u : 0u);
        if (c.look != Look::lookupShown) {
            EXPECT_EQ(found, c.listsAgain);
        }
        if (c.listsAgain) {
            // Listed again, it is fresh: the next look answers from the replica.
            const std::size_t after = listingsOfDocs();
            ops->readdir(docsInode);
            EXPECT_EQ(listingsOfDocs(), after);
        }
    }
}

// A restarted process knows nothing of when folders were listed: the first look lists again.
TEST_F(BucketFreshnessTest, AFolderIsListedAgainAtTheFirstLookAfterARestart) {
    extension->add(docs, "new.txt", false, "theirs");
    ASSERT_FALSE(docsShows("new.txt"));
    const std::size_t before = listingsOfDocs();
    start();  // lists docs only when it is looked at
    EXPECT_EQ(listingsOfDocs(), before + 1);
    EXPECT_TRUE(docsShows("new.txt"));
}

// The kernel hears of what a listing changed, and of nothing else: a listing again of an
// unchanged folder must not drop what the kernel holds of every file in it.
TEST_F(BucketFreshnessTest, ListingAgainTellsTheKernelOnlyWhatChanged) {
    const Inode keptInode = ops->lookup(docsInode, "kept.txt").inode;
    clock.advance(31s);
    ops->readdir(docsInode);
    EXPECT_EQ(notifier.told(), std::vector<std::string>{"inode " + std::to_string(docsInode)});

    notifier.clear();
    extension->changeRemotely(kept, "x2 is longer\n");
    extension->add(docs, "new.txt", false, "theirs");
    clock.advance(31s);
    ASSERT_TRUE(docsShows("new.txt"));
    const auto told = notifier.told();
    for (const std::string& wanted : {"inode " + std::to_string(keptInode),
                                      "entry " + std::to_string(docsInode) + "/new.txt"}) {
        EXPECT_NE(std::find(told.begin(), told.end(), wanted), told.end()) << wanted;
    }
    EXPECT_EQ(ops->getattr(keptInode).size, 13);
}

// What changed here while a listing was on its way stays: a file whose creation landed meanwhile
// is not taken for one deleted remotely, and a rename answered meanwhile is not undone.
TEST_F(BucketFreshnessTest, AListingDoesNotUndoWhatChangedHereWhileItCame) {
    const Inode keptInode = ops->lookup(docsInode, "kept.txt").inode;
    extension->hold("create");
    const auto [made, path] = ops->create(docsInode, "made.txt");
    const Inode madeInode = made.inode;
    std::ofstream(path) << "mine";
    ops->noteWritten(madeInode);
    ops->release(madeInode, true);
    ASSERT_TRUE(testing::eventually([&] { return extension->waiting("create") == 1; }));

    std::atomic<bool> once{false};
    ops->setPassHook([&](std::string_view point) {
        if (point != "list: answered" || once.exchange(true)) {
            return;
        }
        extension->release("create");
        EXPECT_TRUE(testing::eventually([&] {
            const auto item = replica->item(madeInode);
            return item && item->identifier;
        }));
        replica->rename(keptInode, docsInode, "renamed.txt");
    });
    clock.advance(31s);
    const auto entries = ops->readdir(docsInode);
    ASSERT_TRUE(once);
    std::vector<std::string> names;
    for (const auto& entry : entries) {
        names.push_back(entry.name);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"made.txt", "renamed.txt"}));
}

// A rename refused because another writer took the name: the name shows before the refusal
// returns, and the move tried again as one that replaces, as mv does once it sees the name, is
// refused as well for one interval; after that a replacing move is taken as meant.
TEST_F(BucketFreshnessTest, ANameARefusedRenameFoundTakenIsNotReplacedByItsRetry) {
    auto [mine, path] = ops->create(docsInode, "a.txt");
    std::ofstream(path) << "mine";
    ops->noteWritten(mine.inode);
    ops->release(mine.inode, true);
    ASSERT_TRUE(ops->waitForUploads(std::chrono::seconds(5)));
    extension->add(docs, "b.txt", false, "theirs");
    const auto errnoOfRename = [&](bool noReplace) {
        try {
            ops->rename(docsInode, "a.txt", docsInode, "b.txt", noReplace);
        } catch (const FileSystemError& e) {
            return e.errnoValue();
        }
        return 0;
    };
    extension->failNext("modify", std::make_exception_ptr(fp::FileProviderError(
                                      fp::FileProviderErrorCode::filenameCollision)));
    EXPECT_EQ(errnoOfRename(true), EEXIST);
    const auto told = notifier.told();
    EXPECT_NE(std::find(told.begin(), told.end(), "entry " + std::to_string(docsInode) + "/b.txt"),
              told.end());
    EXPECT_TRUE(docsShows("b.txt"));
    EXPECT_EQ(errnoOfRename(false), EEXIST);
    EXPECT_EQ(extension->count("delete"), 0u);
    clock.advance(31s);
    EXPECT_EQ(errnoOfRename(false), 0);
    EXPECT_EQ(extension->count("delete"), 1u);
}

// A server slow to answer: a look answers from the replica after a moment, and the listing, once
// it comes, tells the kernel what it changed.
TEST_F(BucketFreshnessTest, ALookWaitsOnlyAMomentForASlowListing) {
    extension->add(docs, "new.txt", false, "theirs");
    std::mutex mutex;
    std::condition_variable letGo;
    bool answered = false;
    std::atomic<bool> reached{false};
    ops->setPassHook([&](std::string_view point) {
        if (point != "list: answered") {
            return;
        }
        reached = true;
        std::unique_lock lock(mutex);
        letGo.wait_for(lock, 30s, [&] { return answered; });
    });
    clock.advance(31s);
    EXPECT_FALSE(docsShows("new.txt"));
    EXPECT_TRUE(reached);
    {
        std::lock_guard lock(mutex);
        answered = true;
    }
    letGo.notify_all();
    const std::string newEntry = "entry " + std::to_string(docsInode) + "/new.txt";
    EXPECT_TRUE(testing::eventually([&] {
        const auto told = notifier.told();
        return std::find(told.begin(), told.end(), newEntry) != told.end();
    }));
    EXPECT_TRUE(docsShows("new.txt"));
}

// A listing held on its way to the server, a first one or one of a folder listed before: a
// rename of another folder and a remote change the feed brings are done while it is held, and
// what the listing brings is applied once it comes.
TEST_F(BucketFreshnessTest, NothingWaitsBehindAListingOnItsWay) {
    const std::string fresh = extension->add(ScriptedExtension::root(), "fresh", true);
    extension->add(fresh, "in-fresh.txt", false, "f");
    extension->add(ScriptedExtension::root(), "other", true);
    start();
    ops->start();  // the change feed, from the anchor of now
    ASSERT_TRUE(testing::eventually([&] { return extension->count("changes") > 0; }));
    const Inode keptInode = ops->lookup(docsInode, "kept.txt").inode;
    const Inode freshInode = ops->lookup(kRootInode, "fresh").inode;

    struct Case {
        const char* what;
        Inode folder;
        std::string identifier;
        const char* brought;  // a name only the held listing brings
    };
    const Case cases[] = {
        {"a first listing", freshInode, fresh, "in-fresh.txt"},
        {"a listing again", docsInode, docs, "new-in-docs.txt"},
    };
    int serial = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ++serial;
        if (c.folder == docsInode) {
            extension->add(docs, c.brought, false, "n");
            clock.advance(31s);
        }
        std::mutex mutex;
        std::condition_variable changed;
        bool holding = false;
        bool letGo = false;
        extension->setOnCall([&](const ScriptedExtension::Call& call) {
            if (call.kind != "list" || call.identifier != c.identifier) {
                return;
            }
            std::unique_lock lock(mutex);
            holding = true;
            changed.notify_all();
            // Bounded, so that a build that waits behind it ends the test instead of hanging.
            changed.wait_for(lock, 10s, [&] { return letGo; });
            holding = false;
        });
        std::thread looker([&] { ops->readdir(c.folder); });
        {
            std::unique_lock lock(mutex);
            ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return holding; }));
        }

        const std::string from = serial == 1 ? "other" : "other-1";
        const std::string to = "other-" + std::to_string(serial);
        ops->rename(kRootInode, from, kRootInode, to, false);
        extension->changeRemotely(kept, "x" + std::to_string(serial + 1) + "\n");
        ops->syncChanges();
        {
            std::lock_guard lock(mutex);
            EXPECT_TRUE(holding) << "the rename and the change were done while it was held";
            letGo = true;
        }
        changed.notify_all();
        looker.join();
        extension->setOnCall(nullptr);
        EXPECT_EQ(ops->lookup(kRootInode, to).isFolder, true);
        EXPECT_EQ(fp::textOf(replica->item(keptInode)->version->contentVersion),
                  "v" + std::to_string(serial + 1));
        EXPECT_TRUE(testing::eventually([&] { return replica->child(c.folder, c.brought); }))
            << "what the listing brought shows";
    }
}

// A server that does not answer: the look is answered from the replica, and the next looks do
// not wait for another listing until one more interval has passed.
TEST_F(BucketFreshnessTest, AFailedListingAgainAnswersFromTheReplicaForAnInterval) {
    clock.advance(31s);
    extension->failNext("list", std::make_exception_ptr(fp::FileProviderError(
                                    fp::FileProviderErrorCode::serverUnreachable)));
    const std::size_t before = listingsOfDocs();
    EXPECT_TRUE(docsShows("kept.txt"));
    EXPECT_TRUE(docsShows("kept.txt"));
    EXPECT_EQ(listingsOfDocs(), before + 1);
    clock.advance(31s);
    EXPECT_TRUE(docsShows("kept.txt"));
    EXPECT_EQ(listingsOfDocs(), before + 2);
}

// An open that brings a version of another size than the replica (and so the kernel) held
// makes the kernel forget the attributes before the open returns; one that brings the same
// version, or an emptying open, does not.
TEST_F(BucketFreshnessTest, AnOpenThatBringsANewVersionMakesTheKernelAskAgain) {
    struct Case {
        const char* what;
        bool changedRemotely;
        bool truncate;
        bool forgets;
    };
    const Case cases[] = {
        {"a newer version", true, false, true},
        {"the version listed", false, false, false},
        {"an emptying open", true, true, false},
    };
    int serial = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name = "f" + std::to_string(++serial) + ".txt";
        const std::string id = extension->add(docs, name, false, "x1\n");
        clock.advance(31s);
        ASSERT_TRUE(docsShows(name));
        if (c.changedRemotely) {
            extension->changeRemotely(id, "A-save\n");
        }
        const Inode inode = ops->lookup(docsInode, name).inode;
        std::vector<Inode> forgotten;
        const auto contents = openForKernel(*ops, inode, c.truncate, false, nullptr, [&](Inode i) {
                                  forgotten.push_back(i);
                              }).contents;
        EXPECT_EQ(forgotten, c.forgets ? std::vector<Inode>{inode} : std::vector<Inode>{});
        if (!c.truncate) {
            std::ifstream in(contents, std::ios::binary);
            const std::string bytes(std::istreambuf_iterator<char>(in), {});
            EXPECT_EQ(bytes, c.changedRemotely ? "A-save\n" : "x1\n");
        }
        ops->release(inode, c.truncate);
    }
}

}  // namespace
}  // namespace corvane::host
