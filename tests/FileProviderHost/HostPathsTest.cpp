/*
 * Checks how the host builds its control socket, daemon state folder and mount root from a
 * HostEnvironment, and how it names a domain's mount point. A variable is used only when it is a
 * non-empty absolute path. Otherwise the socket falls back to the temporary folder, and the state
 * folder and mount root fall back to folders under home. With no usable home, the last two are
 * refused.
 */
#include "FileProviderHost/HostPaths.hpp"

#include <gtest/gtest.h>

#include "HostTestSupport.hpp"

namespace corvane::testing {
namespace {

using host::HostEnvironment;
namespace HostErrorCode = host::HostErrorCode;

// Sets the four variables under test as given and fixes tmpdir and uid, so every fallback socket
// in the cases is /tmp/t/corvane-4000000000/fileproviderd.sock.
HostEnvironment environment(std::optional<std::string> runtime, std::optional<std::string> state,
                            std::optional<std::string> home, std::optional<std::string> mounts) {
    HostEnvironment env;
    env.xdgRuntimeDir = std::move(runtime);
    env.xdgStateHome = std::move(state);
    env.home = std::move(home);
    env.mountRoot = std::move(mounts);
    env.tmpdir = "/tmp/t";
    // No /run/user folder exists for this uid, so the fallback is the temporary folder.
    env.uid = 4'000'000'000u;
    return env;
}

TEST(HostPathsTest, LocationsFollowTheEnvironment) {
    struct Case {
        std::string name;
        HostEnvironment env;
        std::string socket;
        std::string state;
        std::string mounts;
    };
    const std::vector<Case> cases = {
        {"all set", environment("/run/user/7", "/s", "/h", "/m"),
         "/run/user/7/corvane/fileproviderd.sock", "/s/corvane/fileprovider", "/m"},
        {"only home", environment(std::nullopt, std::nullopt, "/h", std::nullopt),
         "/tmp/t/corvane-4000000000/fileproviderd.sock", "/h/.local/state/corvane/fileprovider",
         "/h/CloudStorage"},
        {"relative values count as unset", environment("run", "state", "/h", "mnt"),
         "/tmp/t/corvane-4000000000/fileproviderd.sock", "/h/.local/state/corvane/fileprovider",
         "/h/CloudStorage"},
        {"empty values count as unset", environment("", "", "/h", ""),
         "/tmp/t/corvane-4000000000/fileproviderd.sock", "/h/.local/state/corvane/fileprovider",
         "/h/CloudStorage"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(host::controlSocketPath(c.env), c.socket);
        EXPECT_EQ(host::daemonStateFolder(c.env), c.state);
        EXPECT_EQ(host::mountRoot(c.env), c.mounts);
    }
}

TEST(HostPathsTest, NoHomeAndNoOverrideIsAClearError) {
    // A relative home counts as unset, like the empty and relative values above. With no state or
    // mount override there is nothing to build on, so both calls fail with invalidArgument.
    const auto env = environment(std::nullopt, std::nullopt, "relative", std::nullopt);
    EXPECT_EQ(hostCodeOf([&] { host::daemonStateFolder(env); }), HostErrorCode::invalidArgument);
    EXPECT_EQ(hostCodeOf([&] { host::mountRoot(env); }), HostErrorCode::invalidArgument);
    // The name is kept as it stands, spaces and digits included, after a Corvane- prefix under the
    // given root.
    EXPECT_EQ(host::mountPointFor("/m", "Photos 2024"), "/m/Corvane-Photos 2024");
}

}  // namespace
}  // namespace corvane::testing
