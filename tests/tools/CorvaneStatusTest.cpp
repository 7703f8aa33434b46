// corvane-status as a user meets it: run as a program, in a shared folder of its own, with no
// Secret Service reachable (the child gets a bus address nobody listens on), so it never touches
// the user's keyring or container.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/IsolatedProgram.hpp"
#include "support/TempDir.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using testing::ProgramRun;

constexpr const char* kGroup = "K2MW7QX4TB.com.pellmoorsoftware.corvane";

class CorvaneStatusTest : public ::testing::Test {
  protected:
    fs::path corvaneFolder() const { return data_.path() / kGroup / "Corvane"; }

    void writeAccounts(const std::string& json) {
        fs::create_directories(corvaneFolder());
        std::ofstream(corvaneFolder() / "accounts.json") << json;
    }

    ProgramRun run(const std::vector<std::string>& args = {}) {
        return testing::runIsolatedProgram(CORVANE_STATUS_PROGRAM, args, data_.path());
    }

    testing::TempDir data_;
};

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

TEST_F(CorvaneStatusTest, WithoutAccountsItSaysWhereTheFileGoesAndWhatToDo) {
    const ProgramRun result = run();
    EXPECT_EQ(result.status, 0) << result.output;
    EXPECT_TRUE(contains(result.output, "No accounts yet")) << result.output;
    EXPECT_TRUE(contains(result.output, (corvaneFolder() / "accounts.json").string()))
        << result.output;
    EXPECT_TRUE(contains(result.output, "\"accessKeyID\"")) << result.output;
}

TEST_F(CorvaneStatusTest, EndpointsAreShownWithoutUserInformation) {
    writeAccounts(R"([{"id":"0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D","displayName":"Photos",
        "endpoint":"https://AKIDEXAMPLE:wJalr/XUtnFEMI@ bad host","region":"us-east-1",
        "bucket":"photos","prefix":"","accessKeyID":"AKIDEXAMPLE","usePathStyle":true}])");
    const ProgramRun result = run();
    EXPECT_EQ(result.status, 0) << result.output;
    EXPECT_TRUE(contains(result.output, "endpoint: https://<private>@ bad host")) << result.output;
    EXPECT_FALSE(contains(result.output, "wJalr")) << result.output;
    EXPECT_FALSE(contains(result.output, "AKIDEXAMPLE:")) << result.output;
    EXPECT_TRUE(contains(result.output, "secret:   missing")) << result.output;
    EXPECT_FALSE(contains(result.output, "No accounts yet")) << result.output;
}

TEST_F(CorvaneStatusTest, AnUnreadableAccountsFileIsNamed) {
    writeAccounts("{not json");
    const ProgramRun result = run();
    EXPECT_EQ(result.status, 0) << result.output;
    EXPECT_TRUE(contains(result.output, "UNREADABLE")) << result.output;
    EXPECT_TRUE(contains(result.output, (corvaneFolder() / "accounts.json").string()))
        << result.output;
    EXPECT_FALSE(contains(result.output, "No accounts yet")) << result.output;
}

TEST_F(CorvaneStatusTest, HelpAndUnknownArguments) {
    const ProgramRun help = run({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_TRUE(contains(help.output, "Usage: corvane-status")) << help.output;
    EXPECT_FALSE(fs::exists(data_.path() / kGroup));  // help reads nothing

    const ProgramRun unknown = run({"--frobnicate"});
    EXPECT_EQ(unknown.status, 2);
    EXPECT_TRUE(contains(unknown.output, "unknown argument")) << unknown.output;
}

}  // namespace
}  // namespace corvane
