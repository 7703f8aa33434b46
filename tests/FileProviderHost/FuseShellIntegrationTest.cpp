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
#include <functional>
#include <optional>
#include <set>
#include <thread>
#include <vector>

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
        ops = std::make_unique<FileOperations>(extension, replica);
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

TEST_F(FuseShellTest, EmptyingOrWritingAFileMovesItsModificationTime) {
    const std::int64_t remoteSeconds = 1700000000;  // the scripted items' date
    const struct {
        const char* name;
        const char* file;
        const char* command;
    } cases[] = {
        {"an open that empties it, with no write", "emptied.txt", ": > emptied.txt"},
        {"a write through an open that keeps its bytes", "appended.txt",
         "printf more >> appended.txt"},
    };
    for (const auto& c : cases) {
        extension->addRemotely(ScriptedExtension::root(), c.file, "from afar");
    }
    ops->syncChanges();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = mountPoint() / c.file;
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        ASSERT_EQ(st.st_mtim.tv_sec, remoteSeconds);
        ASSERT_TRUE(shell(c.command));
        EXPECT_TRUE(testing::eventually([&] {
            return ::stat(path.c_str(), &st) == 0 && st.st_mtim.tv_sec > remoteSeconds;
        })) << "still "
            << st.st_mtim.tv_sec;
        ASSERT_TRUE(ops->waitForUploads(std::chrono::seconds(5)));
    }
}

// cp -p dates the copy through its descriptor before it closes it; the close used to date the
// file anew, so every preserved date was lost.
TEST_F(FuseShellTest, ADateSetThroughAnOpenFileOutlastsItsClose) {
    const std::int64_t preserved = 1000000000;  // 2001-09-09
    const auto source = std::filesystem::path(::testing::TempDir()) / "corvane-cp-p-source.txt";
    { std::ofstream(source) << "kept date"; }
    const timespec dates[2] = {{preserved, 0}, {preserved, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, source.c_str(), dates, 0), 0);
    ASSERT_TRUE(shell("cp -p '" + source.string() + "' copied.txt"));
    std::filesystem::remove(source);
    // The creation goes up at the release, which the kernel sends after close returns.
    std::optional<platform::Date> sent;
    ASSERT_TRUE(testing::eventually([&] {
        for (const auto& call : extension->calls()) {
            if (call.kind == "create" && call.identifier == "copied.txt") {
                sent = call.modified;
            }
        }
        return sent.has_value();
    }));
    EXPECT_EQ(sent->microsecondsSince1970(), preserved * 1'000'000);
    ASSERT_TRUE(ops->waitForUploads(std::chrono::seconds(5)));
    struct stat st {};
    ASSERT_EQ(::stat((mountPoint() / "copied.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, preserved);
    // A write after the date moves it again, as on a local file system.
    ASSERT_TRUE(shell("printf more >> copied.txt"));
    // The kernel sends the release after close returns.
    EXPECT_TRUE(testing::eventually([&] {
        return ::stat((mountPoint() / "copied.txt").c_str(), &st) == 0 &&
               st.st_mtim.tv_sec > preserved;
    }));
    ASSERT_TRUE(ops->waitForUploads(std::chrono::seconds(5)));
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

TEST_F(FuseShellTest, AListingReadOnAfterChangesShowsThemNotWhatWasThereAtOpen) {
    // Each case holds a folder handle open, reads the first entries, makes its change and then
    // reads the rest: those later replies must not give the kernel names or sizes that are gone.
    std::ofstream(temp.path() / "draft") << "new";
    const auto draft = temp.path() / "draft";
    const struct {
        const char* name;
        std::function<bool(const std::string& folder)> change;  // run in the mounted folder
        std::vector<std::pair<std::string, std::optional<std::string>>> after;  // none: gone
        std::vector<std::string> notListed;
    } cases[] = {
        {"renamed and deleted locally",
         [&](const std::string&) { return shell("cd 0 && mv f1150 moved && rm f1160"); },
         {{"f1150", std::nullopt}, {"f1160", std::nullopt}, {"moved", "x"}},
         {"f1160"}},
        {"saved over",
         [&](const std::string&) {
             return shell("cd 1 && cp '" + draft.string() + "' f1170.tmp && mv f1170.tmp f1170");
         },
         {{"f1170", "new"}},
         {}},
        {"changed remotely",
         [&](const std::string& folder) {
             const auto id = *extension->idOf(folder, "f1180");
             extension->changeRemotely(id, "two, longer");
             ops->requestSync();
             return testing::eventually(
                 [&] { return !replica->itemByIdentifier(id)->materialised; });
         },
         {{"f1180", "two, longer"}},
         {}},
    };
    // A folder for each case, made before the first listing. Enough names in each that the
    // later ones come in a later reply than the first.
    std::vector<std::string> folders;
    for (std::size_t n = 0; n < std::size(cases); ++n) {
        folders.push_back(extension->add(ScriptedExtension::root(), std::to_string(n), true));
        for (int i = 0; i < 200; ++i) {
            extension->add(folders.back(), "f" + std::to_string(1000 + i), false, "x");
        }
    }
    for (std::size_t n = 0; n < std::size(cases); ++n) {
        const auto& c = cases[n];
        SCOPED_TRACE(c.name);
        const std::string sub = std::to_string(n);
        const std::string& folder = folders[n];
        // Read once, so that the kernel and the replica hold the old contents and sizes.
        ASSERT_TRUE(shell("cat " + sub + "/* > /dev/null"));
        const int handle = ::open((mountPoint() / sub).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(handle, 0);
        std::set<std::string> listed;
        // Reads entries with a small buffer, as a program walking the folder does.
        auto readSome = [&] {
            alignas(8) char buffer[512];
            const long got = ::syscall(SYS_getdents64, handle, buffer, sizeof buffer);
            for (long at = 0; at < got;) {
                const auto* entry = reinterpret_cast<const struct dirent64*>(buffer + at);
                listed.insert(entry->d_name);
                at += entry->d_reclen;
            }
            return got > 0;
        };
        const bool first = readSome();
        const bool changed = c.change(folder);
        for (int i = 0; i < 1000 && readSome(); ++i) {
        }
        ::close(handle);
        ASSERT_TRUE(first && changed);
        for (const auto& [name, bytes] : c.after) {
            SCOPED_TRACE(name);
            const auto path = mountPoint() / sub / name;
            struct stat st {};
            EXPECT_EQ(::stat(path.c_str(), &st) == 0, bytes.has_value());
            if (bytes) {
                std::ifstream in(path);
                EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), *bytes);
            }
        }
        for (const auto& name : c.notListed) {
            EXPECT_FALSE(listed.contains(name)) << name << ": removed before its reply";
        }
    }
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
