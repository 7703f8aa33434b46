// Ordinary shell tools on a real FUSE mount over a scripted extension: each step runs one
// command in the mounted folder and then checks what the extension's remote side holds, so the
// whole path from the kernel's requests to the extension's calls is covered. The mount is undone
// in teardown, also when a step fails.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <set>
#include <thread>

#include "FileProviderHost/FileOperations.hpp"
#include "FileProviderHost/FuseFileSystem.hpp"
#include "support/Eventually.hpp"
#include "support/TempDir.hpp"
#include "tests/FileProviderHost/ScriptedExtension.hpp"

extern char** environ;

namespace corvane::host {
namespace {

using testing::ScriptedExtension;

class FuseShellTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (::access("/dev/fuse", R_OK | W_OK) != 0) {
            GTEST_SKIP() << "no /dev/fuse on this machine";
        }
        replica = std::make_shared<Replica>(temp.path() / "replica");
        ops = std::make_unique<FileOperations>(extension, replica, temp.path() / "tmp");
        fileSystem = std::make_unique<FuseFileSystem>(*ops, "corvane-test");
        ops->setKernelNotifier(fileSystem.get());
        ops->start();
        auto mounted = std::make_shared<std::atomic<bool>>(false);
        server = std::jthread([this, mounted](std::stop_token stop) {
            fileSystem->serve(mountPoint(), stop, [mounted] { *mounted = true; });
        });
        ASSERT_TRUE(testing::eventually([&] { return mounted->load(); })) << "no mount";
    }

    void TearDown() override {
        if (server.joinable()) {
            server.request_stop();
            server.join();
        }
        if (ops) {
            ops->setKernelNotifier(nullptr);
        }
    }

    std::filesystem::path mountPoint() const { return temp.path() / "mount"; }

    // Runs `command` in the mounted folder, for at most 30 seconds; true when it exits 0.
    bool shell(const std::string& command) {
        const auto script = temp.path() / "step.sh";
        std::ofstream(script, std::ios::trunc)
            << "cd '" << mountPoint().string() << "' && " << command << "\n";
        const std::string line = "timeout 30 sh '" + script.string() + "'";
        return std::system(line.c_str()) == 0;
    }

    std::optional<ScriptedExtension::Remote> remoteAt(const std::string& path) {
        std::string parent = ScriptedExtension::root();
        std::optional<ScriptedExtension::Remote> found;
        for (const auto& part : std::filesystem::path(path)) {
            const auto id = extension->idOf(parent, part.string());
            if (!id) {
                return std::nullopt;
            }
            found = extension->remote(*id);
            parent = *id;
        }
        return found;
    }

    testing::TempDir temp;
    std::shared_ptr<ScriptedExtension> extension =
        std::make_shared<ScriptedExtension>(temp.path() / "tmp");
    std::shared_ptr<Replica> replica;
    std::unique_ptr<FileOperations> ops;
    std::unique_ptr<FuseFileSystem> fileSystem;
    std::jthread server;
};

TEST_F(FuseShellTest, ShellOperationsReachTheRemoteSide) {
    extension->add(ScriptedExtension::root(), "remote.txt", false, "from afar");
    const std::filesystem::path outside = temp.path() / "outside.txt";
    std::ofstream(outside) << "copied in";

    // Each check is a condition the remote side reaches: the kernel sends a file's release
    // after close() returned, so its upload may start after the command ended.
    auto bytesAre = [&](const std::string& path, const std::string& bytes) {
        return [&, path, bytes] {
            const auto found = remoteAt(path);
            return found && found->bytes == bytes;
        };
    };
    auto gone = [&](const std::string& path) { return [&, path] { return !remoteAt(path); }; };
    auto both = [](std::function<bool()> a, std::function<bool()> b) {
        return [a, b] { return a() && b(); };
    };
    const struct {
        const char* name;
        std::string command;
        std::function<bool()> reached;
    } steps[] = {
        {"cat of a remote file", "cat remote.txt > '" + (temp.path() / "out").string() + "'",
         [&] {
             std::ifstream in(temp.path() / "out");
             return std::string(std::istreambuf_iterator<char>(in), {}) == "from afar";
         }},
        {"cp in", "cp '" + outside.string() + "' copied.txt", bytesAre("copied.txt", "copied in")},
        {"cp out", "cp copied.txt '" + (temp.path() / "back.txt").string() + "'",
         [&] {
             std::ifstream in(temp.path() / "back.txt");
             return std::string(std::istreambuf_iterator<char>(in), {}) == "copied in";
         }},
        {"mkdir -p", "mkdir -p a/b/c",
         [&] {
             const auto folder = remoteAt("a/b/c");
             return folder && folder->isFolder;
         }},
        {"echo into a new file in a folder", "echo hello > a/b/c/note.txt",
         bytesAre("a/b/c/note.txt", "hello\n")},
        {"append", "echo more >> a/b/c/note.txt", bytesAre("a/b/c/note.txt", "hello\nmore\n")},
        {"mv within a folder", "mv copied.txt renamed.txt",
         both(gone("copied.txt"), bytesAre("renamed.txt", "copied in"))},
        {"mv across folders", "mv renamed.txt a/b/", bytesAre("a/b/renamed.txt", "copied in")},
        {"safe save: write a temporary, rename it over",
         "printf 'new text' > a/.note.swp && mv -f a/.note.swp a/b/c/note.txt",
         both(bytesAre("a/b/c/note.txt", "new text"), gone("a/.note.swp"))},
        {"touch -d", "touch -d '2020-01-02 03:04:05 UTC' remote.txt",
         [&] {
             struct stat st {};
             const auto calls = extension->calls();
             return ::stat((mountPoint() / "remote.txt").c_str(), &st) == 0 &&
                    st.st_mtim.tv_sec == 1577934245 && calls.back().kind == "modify" &&
                    calls.back().fields == fp::ItemFields::contentModificationDate;
         }},
        {"truncate", "truncate -s 4 remote.txt", bytesAre("remote.txt", "from")},
        {"rm", "rm remote.txt", gone("remote.txt")},
        {"rm -r", "rm -r a", both(gone("a"), gone("a/b/c/note.txt"))},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        ASSERT_TRUE(shell(step.command)) << step.command;
        ASSERT_TRUE(testing::eventually(step.reached));
        ASSERT_TRUE(ops->waitForUploads(std::chrono::seconds(5)));
    }
    for (const auto& call : extension->calls()) {
        if (call.withContents) {
            EXPECT_TRUE(call.contentsExisted) << call.kind << " " << call.identifier;
        }
    }
}

TEST_F(FuseShellTest, ARemoteChangeReachesTheKernelsCaches) {
    std::string id;
    extension->add(ScriptedExtension::root(), "seen.txt", false, "one");
    ASSERT_TRUE(shell("cat seen.txt > /dev/null && ls > /dev/null"));
    id = *extension->idOf(ScriptedExtension::root(), "seen.txt");
    extension->changeRemotely(id, "two, longer");
    extension->addRemotely(ScriptedExtension::root(), "fresh.txt", "new");
    ops->requestSync();
    const auto file = mountPoint() / "seen.txt";
    ASSERT_TRUE(testing::eventually([&] {
        std::ifstream in(file);
        return std::string(std::istreambuf_iterator<char>(in), {}) == "two, longer";
    }));
    EXPECT_TRUE(testing::eventually([&] {
        return std::filesystem::exists(mountPoint() / "fresh.txt");
    })) << "the feed's later round";
}

TEST_F(FuseShellTest, AnInterruptedReadCancelsTheFetch) {
    extension->add(ScriptedExtension::root(), "slow.bin", false, "eventually");
    ASSERT_TRUE(shell("ls > /dev/null"));
    extension->hold("fetch");
    // Ctrl-C of a reader waiting for the download. The reader is spawned directly: a shell's
    // background job would ignore SIGINT.
    const std::string target = (mountPoint() / "slow.bin").string();
    std::vector<char*> argv{const_cast<char*>("cat"), const_cast<char*>(target.c_str()), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    ASSERT_EQ(::posix_spawnp(&pid, "cat", &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    const bool waiting = testing::eventually([&] { return extension->waiting("fetch") == 1; });
    ::kill(pid, SIGINT);
    int status = 0;
    ::waitpid(pid, &status, 0);
    const bool readerSucceeded = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    ASSERT_TRUE(waiting);
    EXPECT_FALSE(readerSucceeded);
    EXPECT_TRUE(testing::eventually([&] { return extension->cancelledFetches.load() == 1; }));
    extension->release("fetch");
    EXPECT_TRUE(shell("cat slow.bin > /dev/null")) << "a later read fetches again";
    EXPECT_EQ(extension->count("fetch"), 2u);
}

TEST_F(FuseShellTest, AFolderHandleHeldAcrossRenamesBringsNoGoneNameBack) {
    // Enough names that the later ones come in a later reply than the first, after the changes.
    for (int i = 0; i < 200; ++i) {
        extension->add(ScriptedExtension::root(), "f" + std::to_string(1000 + i), false, "x");
    }
    extension->add(ScriptedExtension::root(), "saved", false, "old");
    std::ofstream(temp.path() / "draft") << "new";
    const int folder = ::open(mountPoint().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder, 0);
    std::set<std::string> names;
    // Reads entries with a small buffer, as a program walking the folder does; false at the end.
    auto readSome = [&] {
        alignas(8) char buffer[512];
        const long got = ::syscall(SYS_getdents64, folder, buffer, sizeof buffer);
        for (long at = 0; at < got;) {
            const auto* entry = reinterpret_cast<const struct dirent64*>(buffer + at);
            names.insert(entry->d_name);
            at += entry->d_reclen;
        }
        return got > 0;
    };
    ASSERT_TRUE(readSome());
    ASSERT_FALSE(names.contains("f1150"));
    ASSERT_TRUE(shell("mv f1150 moved && rm f1160 && cp '" + (temp.path() / "draft").string() +
                      "' saved.tmp && mv saved.tmp saved"));
    for (int i = 0; i < 1000 && readSome(); ++i) {
    }
    ::close(folder);

    const struct {
        std::string name;
        bool exists;
    } cases[] = {{"f1150", false}, {"f1160", false}, {"moved", true}, {"saved", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        struct stat st {};
        EXPECT_EQ(::stat((mountPoint() / c.name).c_str(), &st) == 0, c.exists);
    }
    std::ifstream saved(mountPoint() / "saved");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(saved), {}), "new");
    EXPECT_FALSE(names.contains("f1160")) << "a name removed before its reply is left out";
    EXPECT_TRUE(names.contains("saved"));
}

TEST_F(FuseShellTest, StoppingEndsTheMountEvenWhileSomethingHoldsIt) {
    std::ifstream mounts("/proc/self/mounts");
    const std::string table(std::istreambuf_iterator<char>(mounts), {});
    if (table.find(" fusectl ") == std::string::npos) {
        GTEST_SKIP() << "the FUSE control file system is not mounted at /sys/fs/fuse/connections";
    }
    // A shell whose working folder is in the mount holds it like this open folder does.
    const int held = ::open(mountPoint().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    std::atomic<bool> stopped = false;
    std::thread stopper([&] {
        server.request_stop();
        server.join();
        stopped = true;
    });
    const bool stoppedWhileHeld = testing::eventually([&] { return stopped.load(); });
    ::close(held);  // lets a server that did not stop end, so that the test never hangs
    stopper.join();
    EXPECT_TRUE(stoppedWhileHeld);
}

}  // namespace
}  // namespace corvane::host
