#include "support/PeerProcess.hpp"

#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "support/MotoServer.hpp"
#include "support/TempDir.hpp"

namespace corvane::testing {
namespace {

using namespace std::chrono_literals;

// Alive and not a zombie: the grandchild's reaper is not ours and may be slow.
bool processAlive(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text)) {
        return false;
    }
    const auto close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

TEST(PeerProcessTest, CapturesOutputAndPassesEnvironment) {
    PeerProcess child({"sh", "-c", "echo \"PORT $PEER_VALUE\"; echo oops >&2; sleep 30"},
                      {{"PEER_VALUE", "4242"}});
    EXPECT_EQ(child.waitForStdoutLine("PORT ", 10s), "4242");
    EXPECT_TRUE(child.running());
    EXPECT_NE(child.outputTail().find("oops"), std::string::npos) << child.outputTail();
}

TEST(PeerProcessTest, StopEndsTheWholeProcessGroup) {
    PeerProcess child({"sh", "-c", "sleep 30 & echo \"CHILD $!\"; wait"});
    const auto grandchild = child.waitForStdoutLine("CHILD ", 10s);
    ASSERT_TRUE(grandchild.has_value()) << child.outputTail();
    const pid_t grandchildPid = std::stoi(*grandchild);
    ASSERT_TRUE(processAlive(grandchildPid));

    child.stop();
    EXPECT_FALSE(child.running());
    bool gone = false;
    for (int i = 0; i < 200 && !gone; ++i) {
        gone = !processAlive(grandchildPid);
        if (!gone) {
            std::this_thread::sleep_for(10ms);
        }
    }
    EXPECT_TRUE(gone);
}

TEST(PeerProcessTest, ReportsAChildThatExitsBeforeItsLine) {
    PeerProcess child({"sh", "-c", "echo starting; exit 3"});
    EXPECT_FALSE(child.waitForStdoutLine("PORT ", 10s).has_value());
    ASSERT_TRUE(child.waitStatus().has_value());
    EXPECT_EQ(WEXITSTATUS(*child.waitStatus()), 3);
}

TEST(PeerProcessTest, MissingProgramsGiveAClearMessage) {
    TempDir emptyDir;
    ScopedEnv path("PATH", emptyDir.path().string());
    try {
        MotoServer moto;
        FAIL() << "moto started without moto_server on PATH";
    } catch (const std::runtime_error& error) {
        const std::string message = error.what();
        EXPECT_NE(message.find("moto_server"), std::string::npos) << message;
        EXPECT_NE(message.find("No such file or directory"), std::string::npos) << message;
    }
}

}  // namespace
}  // namespace corvane::testing
