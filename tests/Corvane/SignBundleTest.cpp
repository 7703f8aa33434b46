// The maintainer's signing command, run as built: a bundle it signs verifies under the public key
// it prints, and it refuses what it cannot sign without leaving a signature behind.
#include <gtest/gtest.h>

#include <cstdio>

#include "Corvane/Core/BundleSignature.hpp"
#include "Corvane/Core/ProcessRunner.hpp"
#include "Platform/FileIO.hpp"
#include "support/TempDir.hpp"
#include "support/UpdateFixtures.hpp"

namespace corvane::app {
namespace {

// The exit code and everything the tool printed, with standard output and standard error together.
struct Run {
    int status;
    std::string output;
};

// Builds one shell command line from the tool's path and each argument in single quotes, and runs
// it through popen. It reads the pipe to its end and turns pclose's wait status into an exit code
// with WEXITSTATUS.
Run runTool(const std::vector<std::string>& arguments) {
    std::string command = CORVANE_SIGN_BUNDLE_PROGRAM;
    for (const auto& argument : arguments) {
        command += " '" + argument + "'";  // test-made paths without quotes
    }
    // Standard error joins the captured text, so a failed assertion can print the tool's own
    // message.
    command += " 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    std::string output;
    char buffer[256];
    // fgets reads at most 255 characters at a time, so a longer line arrives in pieces and is
    // joined back together.
    while (std::fgets(buffer, sizeof buffer, pipe)) {
        output += buffer;
    }
    const int status = ::pclose(pipe);
    return {WEXITSTATUS(status), output};
}

// The private key is written owner-only (0600) before the tool reads it. The bundle is then signed
// and checked under the key the tool printed.
TEST(SignBundleTest, SignsWithTheGivenKeyAndPrintsItsPublicHalf) {
    testing::TempDir dir;
    const auto key = testing::TestSigningKey::generate();
    const auto keyFile = dir.path() / "release.pem";
    platform::writeFileAtomically(keyFile, key.privateKeyPem, 0600);
    const auto bundle = dir.path() / "Corvane.app";
    testing::makeBundle(bundle, "program");

    const auto run = runTool({"--key", keyFile.string(), "--print-public-key", bundle.string()});
    ASSERT_EQ(run.status, 0) << run.output;
    // 64 hex characters of the public key plus one more character, so the tool prints nothing
    // else.
    ASSERT_EQ(run.output.size(), 65u);
    EXPECT_EQ(publicKeyFromHex(run.output.substr(0, 64)), key.publicKey);
    // Verification under the printed key gives back the signed identifier lines, which shows the
    // signature was made with the given key.
    EXPECT_EQ(verifyBundle(bundle, key.publicKey),
              (std::vector<std::string>{"Identifier=com.pellmoorsoftware.corvane",
                                        "TeamIdentifier=K2MW7QX4TB"}));
}

// Usage errors (no key, unknown option) exit with 2. A key file that exists but holds no key, or
// is missing, exits with 1.
TEST(SignBundleTest, RefusesWhatItCannotSign) {
    testing::TempDir dir;
    const auto keyFile = dir.path() / "not-a-key.pem";
    platform::writeFileAtomically(keyFile, "hello", 0600);
    const auto bundle = dir.path() / "Corvane.app";
    testing::makeBundle(bundle, "program");
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        int status;
    };
    const std::vector<Case> cases = {
        {"no key", {bundle.string()}, 2},
        {"unknown option", {"--key", keyFile.string(), "--force", bundle.string()}, 2},
        {"not a key", {"--key", keyFile.string(), bundle.string()}, 1},
        {"missing key file", {"--key", (dir.path() / "nope").string(), bundle.string()}, 1},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        EXPECT_EQ(runTool(testCase.arguments).status, testCase.status);
        // All cases share one bundle, so the check after each run shows that no refused run left a
        // _CodeSignature directory behind.
        EXPECT_FALSE(std::filesystem::exists(bundle / "_CodeSignature"));
    }
}

}  // namespace
}  // namespace corvane::app
