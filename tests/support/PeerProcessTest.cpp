/*
 * Tests PeerProcess by starting small shell and Python children: one checks captured stdout and
 * stderr and the extra environment, one checks that stop() reaches a grandchild in the same
 * process group, one checks that listensOn() counts only the child's own socket, and one checks
 * that a child exiting early is reaped with its status. Two tests cover start failures: a missing
 * program must give a message that names it and the install script, and a shared peer that fails
 * in a suite's setup must fail that suite's tests. The last test proves this by running this same
 * executable again with an environment flag and a test filter.
 */
#include "support/PeerProcess.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "support/LoopbackListener.hpp"
#include "support/MotoServer.hpp"
#include "support/ProcessProbe.hpp"
#include "support/SharedPeer.hpp"
#include "support/TempDir.hpp"

namespace corvane::testing {
namespace {

using namespace std::chrono_literals;

TEST(PeerProcessTest, CapturesOutputAndPassesEnvironment) {
    // The child prints the value it got from the extra environment, writes a line to stderr, then
    // sleeps, so it is still running when checked; the destructor ends it.
    PeerProcess child({"sh", "-c", "echo \"PORT $PEER_VALUE\"; echo oops >&2; sleep 30"},
                      {{"PEER_VALUE", "4242"}});
    EXPECT_EQ(child.waitForStdoutLine("PORT ", 10s), "4242");
    EXPECT_TRUE(child.running());
    EXPECT_NE(child.outputTail().find("oops"), std::string::npos) << child.outputTail();
}

TEST(PeerProcessTest, StopEndsTheWholeProcessGroup) {
    // The shell puts a sleep in the background, prints its pid ($!) and waits; the sleep shares
    // the shell's process group, so only a signal sent to the whole group reaches it.
    PeerProcess child({"sh", "-c", "sleep 30 & echo \"CHILD $!\"; wait"});
    const auto grandchild = child.waitForStdoutLine("CHILD ", 10s);
    ASSERT_TRUE(grandchild.has_value()) << child.outputTail();
    const pid_t grandchildPid = std::stoi(*grandchild);
    ASSERT_TRUE(isAlive(grandchildPid));

    child.stop();
    EXPECT_FALSE(child.running());
    bool gone = false;
    // The grandchild is not this process's child and cannot be waited for, so poll up to 200 times
    // at 10 ms (about 2 s); isAlive counts a zombie as gone.
    for (int i = 0; i < 200 && !gone; ++i) {
        gone = !isAlive(grandchildPid);
        if (!gone) {
            std::this_thread::sleep_for(10ms);
        }
    }
    EXPECT_TRUE(gone);
}

// A peer started on a port another server took first must not take that server's answers for
// its own: only the child's own listening socket counts.
TEST(PeerProcessTest, KnowsWhetherTheChildItselfListensOnAPort) {
    // A listener held by this process on another loopback port: listensOn() must not count a
    // socket just because something listens on that port.
    const LoopbackListener ours = listenOnLoopback("PeerProcessTest");
    PeerProcess child({"python3", "-c",
                       "import socket, time\n"
                       "s = socket.socket()\n"
                       "s.bind(('127.0.0.1', 0))\n"
                       "s.listen()\n"
                       "print('PORT', s.getsockname()[1], flush=True)\n"
                       "time.sleep(30)\n"});
    const auto port = child.waitForStdoutLine("PORT ", 10s);
    ASSERT_TRUE(port.has_value()) << child.outputTail();
    EXPECT_TRUE(child.listensOn(std::stoi(*port)));
    EXPECT_FALSE(child.listensOn(ours.port)) << "another process's listener";
    ::close(ours.fd);
}

TEST(PeerProcessTest, ReportsAChildThatExitsBeforeItsLine) {
    // The child exits with status 3 before any "PORT " line; waitForStdoutLine sees the exit and
    // reaps it, so waitStatus() is set afterwards.
    PeerProcess child({"sh", "-c", "echo starting; exit 3"});
    EXPECT_FALSE(child.waitForStdoutLine("PORT ", 10s).has_value());
    ASSERT_TRUE(child.waitStatus().has_value());
    EXPECT_EQ(WEXITSTATUS(*child.waitStatus()), 3);
}

TEST(PeerProcessTest, MissingProgramsGiveAClearMessage) {
    TempDir emptyDir;
    try {
        // The program path points into an empty temporary folder, so the start fails as if the
        // program were not installed; the message must hold the program name, the system's reason
        // and the install hint.
        MotoServer moto({}, (emptyDir.path() / "moto_server").string());
        FAIL() << "moto started without moto_server";
    } catch (const std::runtime_error& error) {
        const std::string message = error.what();
        EXPECT_NE(message.find("moto_server"), std::string::npos) << message;
        EXPECT_NE(message.find("No such file or directory"), std::string::npos) << message;
        EXPECT_NE(message.find("scripts/deps"), std::string::npos) << message;
    }
}

// A peer that cannot start fails the tests that need it, also when a fixture asks for it
// before any test runs; GoogleTest would otherwise report those tests as skipped.
TEST(PeerProcessTest, AMissingSharedPeerFailsInsteadOfSkipping) {
    // Runs this executable again with the flag set and a filter on MissingPeerSuite; 2>&1 merges
    // stderr into the pipe, so the output holds GoogleTest's whole report.
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    const std::string command =
        "CORVANE_MISSING_PEER_CHILD=1 '" + self + "' --gtest_filter='MissingPeerSuite.*' 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char buffer[4096];
    while (const std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) {
        output.append(buffer, n);
    }
    // pclose returns the shell's wait status; it must be a normal exit, with a nonzero code
    // because the suite's test failed.
    const int status = ::pclose(pipe);
    ASSERT_TRUE(WIFEXITED(status)) << output;
    EXPECT_NE(WEXITSTATUS(status), 0) << output;
    // A skip marker here would mean the failed fixture turned the suite's tests into skips instead
    // of failures.
    EXPECT_EQ(output.find("[  SKIPPED ]"), std::string::npos) << output;
    EXPECT_NE(output.find("cannot be started"), std::string::npos) << output;
}

// Asks for a peer that never starts, in the child process of the test above only; elsewhere it
// has nothing to do.
struct NeverStarts {
    NeverStarts() { throw std::runtime_error("NeverStarts: the peer cannot be started"); }
};

class MissingPeerSuite : public ::testing::Test {
  protected:
    // The flag exists only in the child run above, so in an ordinary run this suite starts nothing
    // and its empty test passes.
    static void SetUpTestSuite() {
        if (std::getenv("CORVANE_MISSING_PEER_CHILD") != nullptr) {
            sharedPeer<NeverStarts>();
        }
    }
};

TEST_F(MissingPeerSuite, NeedsThePeer) {}

}  // namespace
}  // namespace corvane::testing
