// The Secret Service backend against a real gnome-keyring. The test starts itself again under a
// private session bus (dbus-run-session) with a keyring daemon unlocked by an empty password, in
// a private home folder, so it never touches the user's own keyring and needs no display.
#include "Platform/LibsecretBackend.hpp"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "SharedModels/KeychainStore.hpp"
#include "support/TempDir.hpp"

extern char** environ;

namespace corvane {
namespace {

namespace fs = std::filesystem;
using namespace platform::SecStatus;
using platform::LibsecretBackend;
using platform::SecretItemQuery;

constexpr const char* kInsideMarker = "CORVANE_PRIVATE_KEYRING";

bool insidePrivateKeyring() {
    const char* marker = std::getenv(kInsideMarker);
    return marker != nullptr && std::string(marker) == "1";
}

std::optional<fs::path> findProgram(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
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

// Runs `argv` with `env` and returns its exit status (-1 when it did not exit normally).
int runProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : env)
        envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    pid_t pid = 0;
    if (::posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), envp.data()) != 0) {
        return -1;
    }
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) {
        return -1;
    }
    return WEXITSTATUS(status);
}

// Starts the keyring daemon on the private bus, unlocked with an empty password, then runs the
// test program again. The daemon ends with the bus when dbus-run-session returns.
constexpr const char* kSessionScript = R"(
set -eu
mkdir -p "$HOME" "$XDG_DATA_HOME"
mkdir -m 700 -p "$XDG_RUNTIME_DIR"
vars=$(echo | gnome-keyring-daemon --unlock --components=secrets)
for line in $vars; do
  case "$line" in
    GNOME_KEYRING_CONTROL=*|SSH_AUTH_SOCK=*|GNOME_KEYRING_PID=*) export "$line" ;;
  esac
done
exec "$@"
)";

// Runs the calling test again inside a private session bus and keyring.
void runInsidePrivateKeyring() {
    const auto dbusRunSession = findProgram("dbus-run-session");
    const auto keyringDaemon = findProgram("gnome-keyring-daemon");
    if (!dbusRunSession || !keyringDaemon) {
        GTEST_SKIP() << "dbus-run-session or gnome-keyring-daemon is not installed";
    }
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string filter =
        std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
    const std::string self = fs::read_symlink("/proc/self/exe").string();

    testing::TempDir root;
    const fs::path home = root.path() / "home";
    // The bus wants its runtime folder before the script runs.
    fs::create_directories(root.path() / "run");
    fs::permissions(root.path() / "run", fs::perms::owner_all);
    std::vector<std::string> env = {
        std::string(kInsideMarker) + "=1",
        "HOME=" + home.string(),
        "XDG_DATA_HOME=" + (home / "data").string(),
        "XDG_RUNTIME_DIR=" + (root.path() / "run").string(),
        "PATH=" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"),
    };
    for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TMPDIR"}) {
        if (const char* value = std::getenv(keep))
            env.push_back(std::string(keep) + "=" + value);
    }
    std::vector<std::string> argv;
    if (const auto timeout = findProgram("timeout")) {
        argv = {timeout->string(), "120"};
    }
    argv.insert(argv.end(), {dbusRunSession->string(), "--", "/bin/sh", "-c", kSessionScript, "sh",
                             self, filter});
    EXPECT_EQ(runProcess(argv, env), 0) << "the test failed inside the private keyring session";
}

SecretItemQuery queryFor(const std::string& account, const std::string& group = "group.one") {
    return {"com.pellmoorsoftware.corvane.test-service", account, group};
}

TEST(LibsecretBackendIntegrationTest, BehavesLikeTheKeychainOnARealSecretService) {
    if (!insidePrivateKeyring()) {
        runInsidePrivateKeyring();
        return;
    }
    LibsecretBackend backend;
    const std::string account = platform::Uuid::random().string();
    const SecretItemQuery query = queryFor(account);

    EXPECT_EQ(backend.copyMatching(query, true).status, itemNotFound);
    EXPECT_EQ(backend.update(query, "x"), itemNotFound);
    EXPECT_EQ(backend.remove(query), itemNotFound);

    const std::string binary("\xFF\x00\xFEsecret", 9);
    ASSERT_EQ(backend.add(query, binary), success);
    EXPECT_EQ(backend.add(query, "again"), duplicateItem);
    const auto found = backend.copyMatching(query, true);
    EXPECT_EQ(found.status, success);
    EXPECT_EQ(found.data, binary);
    const auto withoutData = backend.copyMatching(query, false);
    EXPECT_EQ(withoutData.status, success);
    EXPECT_FALSE(withoutData.data.has_value());

    // Every attribute takes part in the address.
    EXPECT_EQ(backend.copyMatching(queryFor(account, "group.two"), true).status, itemNotFound);
    EXPECT_EQ(backend.copyMatching(queryFor(account + "0"), true).status, itemNotFound);

    ASSERT_EQ(backend.update(query, "replaced"), success);
    EXPECT_EQ(backend.copyMatching(query, true).data, "replaced");

    EXPECT_EQ(backend.remove(query), success);
    EXPECT_EQ(backend.copyMatching(query, true).status, itemNotFound);

    // The keychain store over this backend keeps the secret in the keyring, not in a file.
    testing::ScopedContainer container;
    const platform::Uuid id = platform::Uuid::random();
    KeychainStore::setSecret(backend, "first", id);
    KeychainStore::setSecret(backend, "second", id);
    EXPECT_EQ(KeychainStore::secret(backend, id), "second");
    EXPECT_FALSE(fs::exists(KeychainStore::fallbackFileURL(id)));
    KeychainStore::deleteSecret(backend, id);
    EXPECT_THROW(KeychainStore::secret(backend, id), KeychainError);
}

// With no Secret Service reachable, every call reports the missing entitlement, which sends the
// keychain store to its fallback files.
TEST(LibsecretBackendIntegrationTest, UnreachableServiceGivesMissingEntitlement) {
    testing::TempDir root;
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // A bus address nobody listens on, and no display to launch one from.
        ::setenv("DBUS_SESSION_BUS_ADDRESS",
                 ("unix:path=" + (root.path() / "no-bus").string()).c_str(), 1);
        ::unsetenv("DISPLAY");
        ::unsetenv("WAYLAND_DISPLAY");
        LibsecretBackend backend;
        const SecretItemQuery query = queryFor("nobody");
        int wrong = 0;
        wrong += backend.copyMatching(query, true).status != missingEntitlement;
        wrong += backend.add(query, "x") != missingEntitlement;
        wrong += backend.update(query, "x") != missingEntitlement;
        wrong += backend.remove(query) != missingEntitlement;
        ::_exit(wrong);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << WEXITSTATUS(status) << " calls gave another status";
}

}  // namespace
}  // namespace corvane
