// scripts/run --stop as a user meets it, over a copy of the script beside the built daemon, with
// the user's folders (runtime, state, data, mount root) in a folder of the test's own. Every
// process the test starts is its child, reaped as soon as it ends and killed in teardown.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "support/Eventually.hpp"
#include "support/IsolatedProgram.hpp"
#include "support/ProcessProbe.hpp"
#include "support/TempDir.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;

const fs::path kProgram = CORVANE_FILEPROVIDERD_PROGRAM;
const fs::path kScript = fs::path(CORVANE_TEST_SUPPORT_DIR) / ".." / ".." / "scripts" / "run";

class RunScriptIntegrationTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The script finds the daemon's program in build/ beside it.
        fs::create_directories(repo() / "scripts");
        fs::copy_file(kScript, repo() / "scripts" / "run");
        fs::create_directories(repo() / "build" / "FileProviderHost");
        fs::create_symlink(kProgram, repo() / "build" / "FileProviderHost" / kProgram.filename());
        for (const char* folder : {"run", "state", "data", "mnt", "home", "bin"}) {
            fs::create_directories(temp_.path() / folder);
            fs::permissions(temp_.path() / folder, fs::perms::owner_all);
        }
        // Something named corvane, as the application is.
        fs::copy_file("/bin/sleep", temp_.path() / "bin" / "corvane");
    }

    void TearDown() override {
        for (const pid_t pid : started_) {
            ::kill(pid, SIGKILL);
        }
        for (std::thread& reaper : reapers_) {
            reaper.join();
        }
    }

    fs::path repo() const { return temp_.path() / "repo"; }
    fs::path stateHome() const { return temp_.path() / "state"; }
    fs::path socket() const { return temp_.path() / "run" / "corvane" / "fileproviderd.sock"; }

    std::vector<std::string> environment() const {
        return {"PATH=/usr/bin:/bin",
                "HOME=" + (temp_.path() / "home").string(),
                "XDG_RUNTIME_DIR=" + (temp_.path() / "run").string(),
                "XDG_STATE_HOME=" + stateHome().string(),
                "XDG_DATA_HOME=" + (temp_.path() / "data").string(),
                "CORVANE_MOUNT_ROOT=" + (temp_.path() / "mnt").string(),
                "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (temp_.path() / "no-bus").string()};
    }

    // Starts `arguments` as a child of the test, reaped by a thread of its own when it ends.
    pid_t start(std::vector<std::string> arguments) {
        std::vector<char*> argv;
        for (auto& argument : arguments) {
            argv.push_back(argument.data());
        }
        argv.push_back(nullptr);
        std::vector<std::string> variables = environment();
        std::vector<char*> envp;
        for (auto& variable : variables) {
            envp.push_back(variable.data());
        }
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO,
                                         (temp_.path() / "children.log").c_str(),
                                         O_WRONLY | O_CREAT | O_APPEND, 0600);
        pid_t pid = -1;
        const int failed =
            ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        if (failed != 0) {
            ADD_FAILURE() << "cannot start " << arguments[0];
            return -1;
        }
        started_.push_back(pid);
        reapers_.emplace_back([pid] { ::waitpid(pid, nullptr, 0); });
        return pid;
    }

    // scripts/run with `argument`, its output and exit status; at most a minute.
    std::pair<int, std::string> runScript(const std::string& argument) {
        std::string line = "cd '" + temp_.path().string() + "' && env -i";
        for (const auto& variable : environment()) {
            line += " '" + variable + "'";
        }
        line += " timeout 60 bash '" + (repo() / "scripts" / "run").string() + "' " + argument +
                " 2>&1";
        FILE* pipe = ::popen(line.c_str(), "r");
        std::string output;
        if (pipe == nullptr) {
            return {-1, output};
        }
        char buffer[512];
        while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) {
            output += buffer;
        }
        return {WEXITSTATUS(::pclose(pipe)), output};
    }

    static void writePid(const fs::path& file, pid_t pid) {
        fs::create_directories(file.parent_path());
        std::ofstream(file) << pid << "\n";
    }

    testing::TempDir temp_;
    std::vector<pid_t> started_;
    std::vector<std::thread> reapers_;
};

// Issue: nothing said how to stop everything: a SIGTERM to the daemon was undone within 2 s by
// the running application, and the demo server's process id sat in a state file.
TEST_F(RunScriptIntegrationTest, StopEndsWhatItStartedAndNothingElse) {
    const fs::path corvane = temp_.path() / "bin" / "corvane";
    const pid_t application = start({corvane.string(), "300"});
    writePid(stateHome() / "corvane" / "app" / "corvane.pid", application);
    // As the application starts the daemon.
    const pid_t daemon = start({kProgram.string(), "serve", "--socket", socket().string()});
    ASSERT_TRUE(testing::eventually([&] { return fs::exists(socket()); }))
        << testing::readWholeFile(temp_.path() / "children.log");
    const pid_t demo = start({"/bin/bash", "-c", "sleep 300; :", "s3rver-peer.js"});
    writePid(stateHome() / "corvane" / "demo" / "s3rver.pid", demo);

    // Not started by scripts/run: another daemon on a socket of its own, another corvane.
    const fs::path otherSocket = temp_.path() / "other" / "fpd.sock";
    const pid_t otherDaemon = start({kProgram.string(), "serve", "--socket", otherSocket.string(),
                                     "--state", (temp_.path() / "other-state").string()});
    const pid_t otherApplication = start({corvane.string(), "300"});
    ASSERT_TRUE(testing::eventually([&] { return fs::exists(otherSocket); }));

    const auto [status, output] = runScript("--stop");
    EXPECT_EQ(status, 0) << output;
    const std::map<std::string, pid_t> stopped = {
        {"application", application}, {"daemon", daemon}, {"demo server", demo}};
    for (const auto& [name, pid] : stopped) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(testing::eventually([pid = pid] { return !testing::isAlive(pid); })) << output;
    }
    EXPECT_FALSE(fs::exists(socket())) << "the daemon did not end in order";
    EXPECT_FALSE(fs::exists(stateHome() / "corvane" / "demo" / "s3rver.pid"));
    EXPECT_FALSE(fs::exists(stateHome() / "corvane" / "app" / "corvane.pid"));
    EXPECT_TRUE(testing::isAlive(otherDaemon));
    EXPECT_TRUE(testing::isAlive(otherApplication));

    // Nothing left to stop is no error.
    const auto [again, secondOutput] = runScript("--stop");
    EXPECT_EQ(again, 0) << secondOutput;
}

TEST_F(RunScriptIntegrationTest, HelpSaysHowToStopAndWhatRestartsWhat) {
    const auto [status, output] = runScript("--help");
    EXPECT_EQ(status, 0) << output;
    for (const char* part :
         {"--stop", "What restarts what", "while corvane runs, it starts the daemon again"}) {
        EXPECT_NE(output.find(part), std::string::npos) << part << "\n" << output;
    }
}

}  // namespace
}  // namespace corvane
