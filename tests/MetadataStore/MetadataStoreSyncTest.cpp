// How often the store waits for the disk. Every upload commits here several times, and the store
// is one serialised connection: a sync per commit held every other upload behind the disk. The
// write-ahead log without a sync per commit still keeps each commit once the call returns, also
// when the process is killed right after it.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <vector>

#include "StoreTestSupport.hpp"

namespace corvane {
namespace {

using testing::TempDir;

// A file system layer over the default one that counts the syncs asked of it; registered as the
// default while it lives, so the store's own connection goes through it.
class CountingVfs {
  public:
    CountingVfs() {
        base_ = sqlite3_vfs_find(nullptr);
        vfs_ = *base_;
        vfs_.zName = "corvane-counting";
        vfs_.szOsFile = static_cast<int>(sizeof(File)) + base_->szOsFile;
        vfs_.pAppData = this;
        vfs_.xOpen = &CountingVfs::open;
        sqlite3_vfs_register(&vfs_, 1);
    }
    ~CountingVfs() {
        sqlite3_vfs_unregister(&vfs_);
        sqlite3_vfs_register(base_, 1);
    }
    CountingVfs(const CountingVfs&) = delete;
    CountingVfs& operator=(const CountingVfs&) = delete;

    int syncs() const { return syncs_.load(); }

  private:
    struct File {
        sqlite3_file base;
        CountingVfs* owner;
        sqlite3_file* real() { return reinterpret_cast<sqlite3_file*>(this + 1); }
    };
    static sqlite3_file* real(sqlite3_file* f) { return reinterpret_cast<File*>(f)->real(); }

    static int open(sqlite3_vfs* vfs, const char* name, sqlite3_file* file, int flags,
                    int* outFlags) {
        auto* self = static_cast<CountingVfs*>(vfs->pAppData);
        auto* wrapper = reinterpret_cast<File*>(file);
        std::memset(wrapper, 0, sizeof(File));
        const int rc = self->base_->xOpen(self->base_, name, wrapper->real(), flags, outFlags);
        if (rc != SQLITE_OK || wrapper->real()->pMethods == nullptr) {
            return rc;
        }
        wrapper->owner = self;
        self->methods_ = *wrapper->real()->pMethods;
        self->methods_.xClose = [](sqlite3_file* f) {
            const int closed = real(f)->pMethods->xClose(real(f));
            f->pMethods = nullptr;
            return closed;
        };
        self->methods_.xSync = [](sqlite3_file* f, int syncFlags) {
            ++reinterpret_cast<File*>(f)->owner->syncs_;
            return real(f)->pMethods->xSync(real(f), syncFlags);
        };
        self->methods_.xRead = [](sqlite3_file* f, void* b, int n, sqlite3_int64 o) {
            return real(f)->pMethods->xRead(real(f), b, n, o);
        };
        self->methods_.xWrite = [](sqlite3_file* f, const void* b, int n, sqlite3_int64 o) {
            return real(f)->pMethods->xWrite(real(f), b, n, o);
        };
        self->methods_.xTruncate = [](sqlite3_file* f, sqlite3_int64 size) {
            return real(f)->pMethods->xTruncate(real(f), size);
        };
        self->methods_.xFileSize = [](sqlite3_file* f, sqlite3_int64* size) {
            return real(f)->pMethods->xFileSize(real(f), size);
        };
        self->methods_.xLock = [](sqlite3_file* f, int l) {
            return real(f)->pMethods->xLock(real(f), l);
        };
        self->methods_.xUnlock = [](sqlite3_file* f, int l) {
            return real(f)->pMethods->xUnlock(real(f), l);
        };
        self->methods_.xCheckReservedLock = [](sqlite3_file* f, int* out) {
            return real(f)->pMethods->xCheckReservedLock(real(f), out);
        };
        self->methods_.xFileControl = [](sqlite3_file* f, int op, void* arg) {
            return real(f)->pMethods->xFileControl(real(f), op, arg);
        };
        self->methods_.xSectorSize = [](sqlite3_file* f) {
            return real(f)->pMethods->xSectorSize(real(f));
        };
        self->methods_.xDeviceCharacteristics = [](sqlite3_file* f) {
            return real(f)->pMethods->xDeviceCharacteristics(real(f));
        };
        self->methods_.xShmMap = [](sqlite3_file* f, int region, int size, int extend,
                                    void volatile** out) {
            return real(f)->pMethods->xShmMap(real(f), region, size, extend, out);
        };
        self->methods_.xShmLock = [](sqlite3_file* f, int offset, int n, int flags) {
            return real(f)->pMethods->xShmLock(real(f), offset, n, flags);
        };
        self->methods_.xShmBarrier = [](sqlite3_file* f) {
            real(f)->pMethods->xShmBarrier(real(f));
        };
        self->methods_.xShmUnmap = [](sqlite3_file* f, int deleteFlag) {
            return real(f)->pMethods->xShmUnmap(real(f), deleteFlag);
        };
        // No memory-mapped reads: a mapping of the real file would bypass the counting.
        self->methods_.iVersion = 2;
        self->methods_.xFetch = nullptr;
        self->methods_.xUnfetch = nullptr;
        wrapper->base.pMethods = &self->methods_;
        return SQLITE_OK;
    }

    sqlite3_vfs* base_ = nullptr;
    sqlite3_vfs vfs_{};
    sqlite3_io_methods methods_{};
    std::atomic<int> syncs_{0};
};

PendingOp uploadOp(const platform::Clock& clock, int n) {
    return PendingOp::make(PendingOp::OpType::upload, std::nullopt, std::nullopt,
                           "folder/file-" + std::to_string(n), std::nullopt, std::nullopt, clock);
}

TEST(MetadataStoreSyncTest, CommitsDoNotEachWaitForTheDisk) {
    TempDir dir;
    testing::ManualClock clock;
    CountingVfs vfs;
    MetadataStore store(dir.path() / "metadata.sqlite", clock);
    constexpr int kOps = 20;
    const int before = vfs.syncs();
    for (int i = 0; i < kOps; ++i) {
        const std::int64_t id = *store.addPendingOp(uploadOp(clock, i)).id;
        store.removePendingOp(id);
    }
    const int commits = 2 * kOps;
    // Only a checkpoint of the log syncs, and 40 small commits do not fill it.
    EXPECT_LT(vfs.syncs() - before, commits / 4) << "syncs for " << commits << " commits";
}

TEST(MetadataStoreSyncTest, ACommitSurvivesTheProcessKilledRightAfterIt) {
    TempDir dir;
    testing::ManualClock clock;
    const auto path = dir.path() / "metadata.sqlite";
    MetadataStore(path, clock).addPendingOp(uploadOp(clock, 0));
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // No destructor, no close: what a kill leaves.
        MetadataStore* store = new MetadataStore(path, clock);
        store->addPendingOp(uploadOp(clock, 1));
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    MetadataStore reopened(path, clock);
    const std::vector<PendingOp> ops = reopened.allPendingOps();
    ASSERT_EQ(ops.size(), 2U);
    EXPECT_EQ(ops[1].dstKey, "folder/file-1");
}

}  // namespace
}  // namespace corvane
