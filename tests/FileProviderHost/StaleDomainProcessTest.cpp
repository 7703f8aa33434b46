#include "FileProviderHost/StaleDomainProcess.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "support/Eventually.hpp"
#include "support/ProcessProbe.hpp"
#include "support/TempDir.hpp"

namespace corvane::host {
namespace {

// The start time /proc gives `pid` (field 22 of its stat file).
std::string startTimeOf(pid_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(file, line);
    std::istringstream fields(line.substr(line.rfind(')') + 2));
    std::string field;
    for (int number = 3; number <= 22; ++number) {
        fields >> field;
    }
    return field;
}

void record(const std::filesystem::path& lock, pid_t pid, const std::string& startTime) {
    std::ofstream(lock, std::ios::trunc) << pid << " " << startTime << "\n";
}

// Only a domain process of this very program that no daemon of this process started is ever
// ended; whatever else holds a replica is left alone, and the replica counts as held.
TEST(StaleDomainProcessTest, OnlyARecordedProcessOfThisProgramIsEnded) {
    testing::TempDir folder;
    const auto lock = folder.path() / "lock";
    std::ofstream(lock) << "";
    EXPECT_TRUE(endStaleReplicaServer(folder.path(), std::chrono::milliseconds(10)));  // free

    // Another program holds the lock (flock(1) keeps it while its child sleeps).
    const pid_t other = ::fork();
    ASSERT_GE(other, 0);
    if (other == 0) {
        ::setpgid(0, 0);  // its sleep goes with it
        ::execlp("flock", "flock", "-x", lock.c_str(), "sleep", "30", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ASSERT_TRUE(testing::eventually([&] {
        const int fd = ::open(lock.c_str(), O_RDONLY);
        const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
        ::close(fd);
        return held;
    }));
    struct Case {
        const char* name;
        pid_t pid;
        std::string startTime;
    };
    const Case cases[] = {
        {"another program", other, startTimeOf(other)},
        {"an id used again", other, "1"},
        {"this process", ::getpid(), startTimeOf(::getpid())},
        {"nothing recorded", 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        record(lock, c.pid, c.startTime);
        EXPECT_FALSE(endStaleReplicaServer(folder.path(), std::chrono::milliseconds(10)));
        EXPECT_TRUE(testing::isAlive(other));
    }
    ::kill(-other, SIGKILL);
    ::waitpid(other, nullptr, 0);
}

}  // namespace
}  // namespace corvane::host
