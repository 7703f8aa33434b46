/*
 * Checks that a daemon program which is missing, lacks the execute bit or is a folder shows up on
 * the client's first request as a HostError naming it as not started, instead of as a daemon that
 * does not answer. Each case builds its own client on the same socket path.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "Corvane/Core/DomainService.hpp"
#include "FileProviderHost/HostError.hpp"
#include "FileProviderHost/ManagerClient.hpp"
#include "Platform/Clock.hpp"
#include "support/TempDir.hpp"

namespace corvane::app {
namespace {

using namespace std::chrono_literals;

// Started without the daemon beside it, the application said the daemon "was started but does
// not answer": the detached start hid that the program could not run at all.
TEST(DaemonStarterTest, AProgramThatCannotRunIsNamedAsNotStarted) {
    testing::TempDir dir;
    const auto notExecutable = dir.path() / "plain-file";
    std::ofstream(notExecutable) << "#!/bin/sh\n";
    ::chmod(notExecutable.c_str(), 0644);
    std::filesystem::create_directory(dir.path() / "folder");
    struct Case {
        const char* name;
        std::filesystem::path program;
    };
    const std::vector<Case> cases = {
        {"missing", dir.path() / "corvane-fileproviderd"},
        {"not executable", notExecutable},
        {"a folder", dir.path() / "folder"},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        host::ManagerClientOptions options;
        options.socketPath = dir.path() / "fileproviderd.sock";
        options.startDaemon = daemonStarterFor(testCase.program, {"serve"}, {});
        options.startTimeout = 200ms;
        host::ManagerClient client(options, platform::Clock::system(), platform::Sleeper::real());
        try {
            (void)client.domains();
            // Reached only if domains() returned instead of throwing.
            ADD_FAILURE() << "no error";
        } catch (const host::HostError& error) {
            const std::string text = error.what();
            // rfind from position 0 returning 0 means the text begins with the prefix; the reason
            // after the path's ": " is left unchecked.
            EXPECT_EQ(text.rfind("The file provider daemon could not be started: " +
                                     testCase.program.string() + ": ",
                                 0),
                      0u)
                << text;
        }
    }
}

}  // namespace
}  // namespace corvane::app
