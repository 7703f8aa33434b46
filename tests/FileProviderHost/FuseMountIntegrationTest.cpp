// A real FUSE mount of a domain child over the real extension and moto: what a user sees with
// ordinary file calls. Every mount is undone in the fixture's teardown, also when a test fails;
// a mount left by a killed run is cleaned up by the next one.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "FileProviderHost/DomainChild.hpp"
#include "FileProviderHost/FuseFileSystem.hpp"
#include "FileProviderHost/KernelRequests.hpp"
#include "Platform/Uuid.hpp"
#include "SharedModels/AccountStore.hpp"
#include "SharedModels/KeychainStore.hpp"
#include "support/Eventually.hpp"
#include "support/InMemorySecretBackend.hpp"
#include "support/MotoServer.hpp"
#include "support/ProcessProbe.hpp"
#include "support/TempDir.hpp"

namespace corvane::host {
namespace {

using testing::isMounted;

const char* const kAccountId = "6F9619FF-8B86-D011-B42D-00C04FC964FF";

std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Writes `bytes` to a new file at `path`; 0, or the errno of the first call that failed.
int writeNewFile(const std::filesystem::path& path, const std::string& bytes) {
    const int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0644);
    if (fd < 0) {
        return errno;
    }
    int error = 0;
    for (std::size_t done = 0; done < bytes.size() && error == 0;) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            error = errno;
        } else {
            done += static_cast<std::size_t>(n);
        }
    }
    if (::close(fd) != 0 && error == 0) {
        error = errno;
    }
    return error;
}

std::set<std::string> namesIn(const std::filesystem::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

class FuseMountTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (::access("/dev/fuse", R_OK | W_OK) != 0) {
            GTEST_SKIP() << "no /dev/fuse on this machine";
        }
        moto = &testing::MotoServer::shared();
        moto->reset();
        moto->createBucket(bucket);
        AccountConfig account;
        account.id = *platform::Uuid::parse(kAccountId);
        account.displayName = "Work files";
        account.endpoint = moto->endpoint();
        account.region = testing::MotoServer::region();
        account.bucket = bucket;
        account.accessKeyID = testing::MotoServer::accessKeyId();
        account.usePathStyle = true;
        std::filesystem::create_directories(container());
        AccountStore::save(container(), {account});
        keychain->putItem(KeychainStore::baseQuery(account.id),
                          testing::MotoServer::secretAccessKey());
    }

    void TearDown() override {
        unmount();
        if (std::filesystem::exists(mountPoint()) && isMounted(mountPoint())) {
            detachMount(mountPoint());
        }
    }

    std::filesystem::path container() const { return temp.path() / "container"; }
    std::filesystem::path mountPoint() const { return temp.path() / "mount"; }

    // Starts the child and waits (bounded) until the mount answers.
    void mount() {
        DomainChildOptions options{kAccountId, "Work files", temp.path() / "state", mountPoint(),
                                   container()};
        ProviderEnvironment environment;
        environment.containerURL = [c = container()] { return c; };
        environment.secrets = keychain;
        mounted = std::make_shared<std::atomic<bool>>(false);
        child = std::jthread([this, options, environment, flag = mounted](std::stop_token stop) {
            status = runDomainChildWith(options, environment, stop, [flag] { *flag = true; });
        });
        ASSERT_TRUE(testing::eventually([&] { return mounted->load(); })) << "no mount";
    }

    void unmount() {
        if (child.joinable()) {
            child.request_stop();
            child.join();
        }
    }

    testing::TempDir temp;
    testing::MotoServer* moto = nullptr;
    const std::string bucket = "mounted-bucket";
    std::shared_ptr<testing::InMemorySecretBackend> keychain =
        std::make_shared<testing::InMemorySecretBackend>();
    std::shared_ptr<std::atomic<bool>> mounted;
    std::jthread child;
    int status = -1;
};

TEST_F(FuseMountTest, ABucketReadsAsAFolder) {
    moto->putObject(bucket, "readme.txt", "hello from the bucket");
    moto->putObject(bucket, "docs/a.txt", "alpha");
    moto->putObject(bucket, "docs/deeper/b.txt", "beta");
    mount();

    EXPECT_EQ(namesIn(mountPoint()), (std::set<std::string>{"docs", "readme.txt"}));
    EXPECT_EQ(namesIn(mountPoint() / "docs"), (std::set<std::string>{"a.txt", "deeper"}));
    struct stat st {};
    ASSERT_EQ(::stat((mountPoint() / "readme.txt").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_size, 21);
    // Programs copy in pieces of this size; each piece is a round trip through the kernel.
    EXPECT_GE(st.st_blksize, 1 << 20);
    ASSERT_EQ(::stat((mountPoint() / "docs").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(readFile(mountPoint() / "readme.txt"), "hello from the bucket");
    EXPECT_EQ(readFile(mountPoint() / "docs" / "deeper" / "b.txt"), "beta");
    EXPECT_FALSE(std::filesystem::exists(mountPoint() / "missing.txt"));

    unmount();
    EXPECT_EQ(status, 0);
    EXPECT_FALSE(isMounted(mountPoint()));
    EXPECT_TRUE(std::filesystem::is_empty(mountPoint())) << "nothing left under the mount";
}

// A listing hands the kernel every entry's attributes, and stat takes them from there without
// asking again: they must be the entry's own, not its neighbour's or a placeholder's.
TEST_F(FuseMountTest, AListingGivesEachEntryItsOwnAttributes) {
    struct Case {
        std::string name;
        std::string contents;  // empty with isFolder
        bool isFolder;
    };
    const std::vector<Case> cases{
        {"empty.txt", "", false},
        {"five.txt", "12345", false},
        {"inner", "", true},
        {"larger.bin", std::string(70000, 'x'), false},
    };
    for (const Case& c : cases) {
        moto->putObject(bucket, "listed/" + c.name + (c.isFolder ? "/kept.txt" : ""), c.contents);
    }
    mount();
    const auto folder = mountPoint() / "listed";
    std::set<std::string> expected;
    for (const Case& c : cases) {
        expected.insert(c.name);
    }
    ASSERT_EQ(namesIn(folder), expected);
    std::set<ino_t> inodes;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        struct stat st {};
        ASSERT_EQ(::stat((folder / c.name).c_str(), &st), 0);
        EXPECT_EQ(S_ISDIR(st.st_mode), c.isFolder);
        if (!c.isFolder) {
            EXPECT_EQ(st.st_size, static_cast<off_t>(c.contents.size()));
            EXPECT_GT(st.st_mtim.tv_sec, 0) << "the object's date, not none";
        }
        inodes.insert(st.st_ino);
    }
    EXPECT_EQ(inodes.size(), cases.size()) << "one inode per entry";
}

// A folder handle opened before a write must not hand the kernel the size from before it: the
// kernel would take it for the file's size and shorten what readers and appenders see.
TEST_F(FuseMountTest, AListingReadAfterAWriteGivesTheWrittenSize) {
    moto->putObject(bucket, "notes/other.txt", "x");
    mount();
    const auto folder = mountPoint() / "notes";
    const auto file = folder / "growing.txt";
    const int fd = ::open(file.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "abc", 3), 3);
    DIR* listing = ::opendir(folder.c_str());
    ASSERT_NE(listing, nullptr);
    const std::string more(1000, 'm');
    EXPECT_EQ(::write(fd, more.data(), more.size()), static_cast<ssize_t>(more.size()));
    std::set<std::string> names;
    while (const dirent* entry = ::readdir(listing)) {
        names.insert(entry->d_name);
    }
    ::closedir(listing);
    EXPECT_TRUE(names.contains("growing.txt"));
    struct stat st {};
    EXPECT_EQ(::fstat(fd, &st), 0);
    EXPECT_EQ(st.st_size, 1003);
    ::close(fd);
}

TEST_F(FuseMountTest, ContentsStayAfterARemountAndNeedNoSecondDownload) {
    moto->putObject(bucket, "kept.txt", "kept bytes");
    mount();
    EXPECT_EQ(readFile(mountPoint() / "kept.txt"), "kept bytes");
    unmount();
    // Another client replaces the bytes; no change was signalled to this domain, so the file is
    // still served from the contents the replica kept, not downloaded again.
    moto->putObject(bucket, "kept.txt", "other bytes");
    mount();
    EXPECT_EQ(readFile(mountPoint() / "kept.txt"), "kept bytes");
    EXPECT_EQ(namesIn(mountPoint()), std::set<std::string>{"kept.txt"})
        << "listed from the replica";
}

// Issue: with the state folder on a full file system the domain process ended on a database
// error no thread caught, and the mount went away under its writers.
TEST_F(FuseMountTest, AFullDiskGivesErrorsAndTheMountWorksAgainOnceSpaceIsBack) {
    const std::filesystem::path state = temp.path() / "state";
    std::filesystem::create_directories(state);
    ASSERT_EQ(::mount("corvane-full", state.c_str(), "tmpfs", 0, "size=20m"), 0)
        << std::strerror(errno);
    struct OnExit {
        std::function<void()> run;
        ~OnExit() { run(); }
    } smallDisk{[this, state] {
        unmount();
        ::umount2(state.c_str(), MNT_DETACH);
    }};
    // Most of the room goes to a file of the test's own, which it removes to give space back.
    const std::filesystem::path filler = state / "filler";
    { std::ofstream(filler, std::ios::binary) << std::string(16 << 20, 'f'); }
    mount();

    const std::string megabyte(1 << 20, 'm');
    int firstError = 0;
    int written = 0;
    for (int i = 0; i < 40 && firstError == 0; ++i) {
        firstError = writeNewFile(mountPoint() / ("big-" + std::to_string(i)), megabyte);
        written += firstError == 0 ? 1 : 0;
    }
    // What a program tells its user: no space left, not an input/output error.
    EXPECT_EQ(firstError, ENOSPC) << std::strerror(firstError);
    ASSERT_LT(written, 40) << "the disk never filled";
    for (int i = 0; i < 10; ++i) {
        const int error = writeNewFile(mountPoint() / ("more-" + std::to_string(i)), megabyte);
        EXPECT_EQ(error, ENOSPC) << i << ": " << std::strerror(error);
    }
    // The uploads of what fitted are given time to end while the disk is still full: recording
    // them is what ended the process.
    (void)testing::eventually(
        [&] { return static_cast<int>(moto->listKeys(bucket).size()) >= written; });
    ASSERT_TRUE(isMounted(mountPoint())) << "the mount went away";
    EXPECT_EQ(status, -1) << "the domain process ended";
    EXPECT_EQ(writeNewFile(mountPoint() / "still-full", megabyte), ENOSPC);

    std::filesystem::remove(filler);
    EXPECT_EQ(writeNewFile(mountPoint() / "after.txt", "room again"), 0);
    EXPECT_EQ(readFile(mountPoint() / "after.txt"), "room again");
    EXPECT_TRUE(testing::eventually([&] {
        const auto keys = moto->listKeys(bucket);
        return std::find(keys.begin(), keys.end(), "after.txt") != keys.end();
    })) << "uploaded once there is room";
    // Also what was closed while the disk was full, without a new start: every file the mount
    // shows ends on the server as it is here.
    EXPECT_TRUE(testing::eventually([&] {
        for (const std::string& name : namesIn(mountPoint())) {
            if (!moto->hasObject(bucket, name) ||
                moto->getObject(bucket, name) != readFile(mountPoint() / name)) {
                return false;
            }
        }
        return true;
    })) << "a file closed on the full disk waits for the next start";
}

// Issue: a file unlinked while open could no longer be read through its descriptor (fstat and
// pread gave ENOENT). Its bytes stay until the last close, and what is written through the
// descriptor does not bring the file back on the server.
TEST_F(FuseMountTest, AFileUnlinkedWhileOpenKeepsItsBytesUntilTheLastClose) {
    moto->putObject(bucket, "open.txt", "still here");
    mount();
    const auto file = mountPoint() / "open.txt";
    const int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::unlink(file.c_str()), 0);
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_TRUE(testing::eventually([&] { return moto->listKeys(bucket).empty(); }));

    struct stat st {};
    ASSERT_EQ(::fstat(fd, &st), 0) << std::strerror(errno);
    EXPECT_EQ(st.st_size, 10);
    EXPECT_EQ(st.st_nlink, 0u);
    char buffer[32] = {};
    EXPECT_EQ(::pread(fd, buffer, sizeof buffer, 0), 10) << std::strerror(errno);
    EXPECT_EQ(std::string(buffer), "still here");
    EXPECT_EQ(::pwrite(fd, " and more", 9, 10), 9);
    ASSERT_EQ(::fstat(fd, &st), 0);
    EXPECT_EQ(st.st_size, 19);
    EXPECT_EQ(::close(fd), 0);

    // An upload after it shows that the close was handled; the unlinked file stays gone. (Before
    // the first new file the mount may briefly hold a probe object that no mount shows.)
    EXPECT_EQ(writeNewFile(mountPoint() / "later.txt", "x"), 0);
    EXPECT_TRUE(testing::eventually([&] {
        const std::vector<std::string> keys = moto->listKeys(bucket);
        return std::find(keys.begin(), keys.end(), "later.txt") != keys.end();
    }));
    EXPECT_EQ(moto->listKeys(bucket), std::vector<std::string>{"later.txt"});
    EXPECT_FALSE(std::filesystem::exists(file));
}

// Issue: ftruncate and futimens through the descriptor of a file whose name went while it was
// open answered ENOENT; on a local file system they change the orphaned file.
TEST_F(FuseMountTest, AFileWhoseNameWentWhileOpenIsStillTruncatedAndDatedThroughItsHandle) {
    moto->putObject(bucket, "unlinked.txt", "0123456789");
    moto->putObject(bucket, "replaced.txt", "0123456789");
    moto->putObject(bucket, "newer.txt", "newer");
    mount();
    const struct {
        std::string name;
        std::function<int(const std::filesystem::path&)> takeName;
    } cases[] = {
        {"unlinked.txt", [](const std::filesystem::path& file) { return ::unlink(file.c_str()); }},
        {"replaced.txt",
         [this](const std::filesystem::path& file) {
             return ::rename((mountPoint() / "newer.txt").c_str(), file.c_str());
         }},
    };
    constexpr time_t kDate = 1500000000;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto file = mountPoint() / c.name;
        const int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        ASSERT_EQ(c.takeName(file), 0) << std::strerror(errno);

        EXPECT_EQ(::ftruncate(fd, 4), 0) << std::strerror(errno);
        const struct timespec times[2] = {{0, UTIME_OMIT}, {kDate, 0}};
        EXPECT_EQ(::futimens(fd, times), 0) << std::strerror(errno);
        struct stat st {};
        ASSERT_EQ(::fstat(fd, &st), 0) << std::strerror(errno);
        EXPECT_EQ(st.st_size, 4);
        EXPECT_EQ(st.st_mtim.tv_sec, kDate);
        char buffer[16] = {};
        EXPECT_EQ(::pread(fd, buffer, sizeof buffer, 0), 4) << std::strerror(errno);
        EXPECT_EQ(std::string(buffer), "0123");
        EXPECT_EQ(::close(fd), 0);
    }
    // Nothing of the orphans went up: the bucket holds only the file renamed over one of them.
    EXPECT_TRUE(testing::eventually(
        [&] { return moto->listKeys(bucket) == std::vector<std::string>{"replaced.txt"}; }));
    EXPECT_EQ(moto->getObject(bucket, "replaced.txt"), "newer");
    EXPECT_EQ(readFile(mountPoint() / "replaced.txt"), "newer");
}

// What a program syncs through the mount must reach the bytes it wrote: the local contents
// file, by the call it asked for.
TEST_F(FuseMountTest, FsyncAndFdatasyncReachTheContentsFile) {
    struct Synced {
        std::filesystem::path file;
        bool dataOnly;
    };
    std::mutex syncedMutex;
    std::vector<Synced> synced;
    setSyncCall([&](int fd, bool dataOnly) {
        std::error_code ignored;
        const auto file =
            std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ignored);
        std::lock_guard lock(syncedMutex);
        synced.push_back({file, dataOnly});
        return 0;
    });
    struct Restore {
        ~Restore() { setSyncCall({}); }
    } restore;
    mount();
    const int fd = ::open((mountPoint() / "f.txt").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::write(fd, "x", 1), 1);
    EXPECT_EQ(::fsync(fd), 0);
    EXPECT_EQ(::fdatasync(fd), 0);
    ::close(fd);

    std::lock_guard lock(syncedMutex);
    ASSERT_EQ(synced.size(), 2u);
    const auto contents = temp.path() / "state" / "replica" / "contents";
    for (const auto& each : synced) {
        EXPECT_EQ(each.file.parent_path(), contents) << each.file;
    }
    EXPECT_FALSE(synced[0].dataOnly);
    EXPECT_TRUE(synced[1].dataOnly);
}

TEST_F(FuseMountTest, ANonEmptyMountPointIsRefusedAndLeftAlone) {
    std::filesystem::create_directories(mountPoint());
    std::ofstream(mountPoint() / "mine.txt") << "not yours";
    DomainChildOptions options{kAccountId, "Work files", temp.path() / "state", mountPoint(),
                               container()};
    ProviderEnvironment environment;
    environment.containerURL = [c = container()] { return c; };
    environment.secrets = keychain;
    std::stop_source never;
    EXPECT_NE(runDomainChildWith(options, environment, never.get_token()), 0);
    EXPECT_EQ(readFile(mountPoint() / "mine.txt"), "not yours");
    EXPECT_FALSE(isMounted(mountPoint()));
}

}  // namespace
}  // namespace corvane::host
