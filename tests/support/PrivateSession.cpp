/*
 * Runs the current GoogleTest test again in a child process that has a private home and runtime
 * folder and a chosen session bus setup. The child's environment is built from nothing but a
 * marker, HOME, the XDG folders and PATH, plus the sanitizer options and TMPDIR when set. Its
 * command line starts with "timeout 120" when that program exists. Then comes dbus-run-session
 * with the keyring script or a bare bus config, or, for noBus, the executable itself with a bus
 * address where nothing listens. The call spawns the command, waits for it and fails the calling
 * test unless it exits with 0. A missing program adds a failure and returns without running
 * anything.
 */
#include "support/PrivateSession.hpp"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "support/TempDir.hpp"

extern char** environ;

namespace corvane::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* kInsideMarker = "CORVANE_PRIVATE_SESSION";
constexpr const char* kInstallHint =
    "is not installed; run scripts/deps (Debian packages dbus, dbus-x11 and gnome-keyring)";

// Splits PATH on ':' and returns the first executable candidate; with PATH "/a:/b" it tries
// /a/name, then /b/name, and the loop ends once start passes the end. An empty entry gives just
// the name, tried relative to the working folder. An unset PATH falls back to "/usr/bin:/bin".
std::optional<fs::path> findProgram(const std::string& name) {
    const char* path = std::getenv("PATH");
    const std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
    std::size_t start = 0;
    while (start <= dirs.size()) {
        const std::size_t end = std::min(dirs.find(':', start), dirs.size());
        const fs::path candidate = fs::path(dirs.substr(start, end - start)) / name;
        if (::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
        start = end + 1;
    }
    return std::nullopt;
}

// Runs `argv` with exactly `env` and returns its exit status (-1 when it did not exit normally).
int runProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
    // The pointers borrow the strings' buffers, so argv and env must stay alive until the spawn
    // returns; posix_spawn takes char* arrays, hence the const_cast.
    std::vector<char*> args;
    for (const auto& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : env) {
        envp.push_back(const_cast<char*>(e.c_str()));
    }
    envp.push_back(nullptr);
    pid_t pid = 0;
    // posix_spawn does no PATH lookup, so args[0] must be a usable path: a findProgram result or
    // the absolute path of this executable; envp replaces environ entirely.
    if (::posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), envp.data()) != 0) {
        return -1;
    }
    int status = 0;
    // A failed wait or a death by signal also gives -1, so the caller's check for 0 fails on those
    // too.
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) {
        return -1;
    }
    return WEXITSTATUS(status);
}

// Starts the keyring daemon on the private bus, unlocked with an empty password, then runs the
// test program. The daemon ends with the bus when dbus-run-session returns.
constexpr const char* kKeyringScript = R"(
set -eu
mkdir -p "$HOME"
vars=$(echo | gnome-keyring-daemon --unlock --components=secrets)
for line in $vars; do
  case "$line" in
    GNOME_KEYRING_CONTROL=*|SSH_AUTH_SOCK=*|GNOME_KEYRING_PID=*) export "$line" ;;
  esac
done
exec "$@"
)";

// A session bus that loads no service files: nothing can be started on it.
constexpr const char* kBareBusConfig = R"(<!DOCTYPE busconfig PUBLIC
 "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=/tmp</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";

// Records a non-fatal failure with the install hint instead of skipping, so the calling test fails
// when a program is missing.
std::optional<fs::path> requireProgram(const std::string& name) {
    auto found = findProgram(name);
    if (!found) {
        ADD_FAILURE() << name << " " << kInstallHint;
    }
    return found;
}

}  // namespace

// Only the exact value "1" counts as inside; the child gets it from the environment built below.
bool insidePrivateSession() {
    const char* marker = std::getenv(kInsideMarker);
    return marker != nullptr && std::string(marker) == "1";
}

void rerunInPrivateSession(PrivateSession session) {
    // GoogleTest returns null when no test is running, so this must be called from inside a test
    // body; the filter then selects just that test, e.g. "--gtest_filter=X.Y".
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string filter =
        std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
    const std::string self = fs::read_symlink("/proc/self/exe").string();

    // The root folder is removed when this function returns, after the child has been waited for,
    // so the home, runtime folder and bus config outlive the child.
    TempDir root;
    const fs::path home = root.path() / "home";
    const fs::path runtime = root.path() / "run";
    fs::create_directories(home);
    fs::create_directories(runtime);
    // XDG_RUNTIME_DIR is limited to the owner (0700).
    fs::permissions(runtime, fs::perms::owner_all);
    const char* path = std::getenv("PATH");
    // The child sees only these variables, so the user's bus address, display and keyring
    // variables never reach it.
    std::vector<std::string> env = {
        std::string(kInsideMarker) + "=1",
        "HOME=" + home.string(),
        "XDG_DATA_HOME=" + (home / "data").string(),
        "XDG_RUNTIME_DIR=" + runtime.string(),
        "PATH=" + std::string(path != nullptr ? path : "/usr/bin:/bin"),
    };
    // Carried over only when set, so sanitizer settings and the temporary folder stay the same in
    // the child.
    for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TMPDIR"}) {
        if (const char* value = std::getenv(keep)) {
            env.push_back(std::string(keep) + "=" + value);
        }
    }

    std::vector<std::string> argv;
    // A wedged bus or daemon must not hang the run.
    if (const auto timeout = findProgram("timeout")) {
        // When timeout is not found, the child runs with no time limit.
        argv = {timeout->string(), "120"};
    }
    switch (session) {
        case PrivateSession::keyring: {
            const auto dbusRunSession = requireProgram("dbus-run-session");
            const auto keyringDaemon = requireProgram("gnome-keyring-daemon");
            if (!dbusRunSession || !keyringDaemon) {
                return;
            }
            // sh -c runs the script with "sh" as $0 and self and the filter as "$@", which the
            // script execs after exporting the keyring daemon's variables.
            argv.insert(argv.end(), {dbusRunSession->string(), "--", "/bin/sh", "-c",
                                     kKeyringScript, "sh", self, filter});
            break;
        }
        case PrivateSession::busWithoutSecretService: {
            const auto dbusRunSession = requireProgram("dbus-run-session");
            if (!dbusRunSession) {
                return;
            }
            const fs::path config = root.path() / "bus.conf";
            // The config is written before the spawn; it stays in the root folder until this
            // function returns.
            std::ofstream(config) << kBareBusConfig;
            argv.insert(argv.end(), {dbusRunSession->string(), "--config-file=" + config.string(),
                                     "--", self, filter});
            break;
        }
        case PrivateSession::noBus:
            // The address names a path in the private runtime folder that no bus ever creates.
            env.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + (runtime / "no-bus").string());
            argv.insert(argv.end(), {self, filter});
            break;
    }
    // A nonzero code covers both a failed test in the child and the -1 returned for a failed spawn
    // or a death by signal.
    EXPECT_EQ(runProcess(argv, env), 0) << "the test failed inside its private session";
}

}  // namespace corvane::testing
