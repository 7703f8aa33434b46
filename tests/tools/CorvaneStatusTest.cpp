// corvane-status as a user meets it: run as a program, in a shared folder of its own, with no
// Secret Service reachable (the child gets a bus address nobody listens on), so it never touches
// the user's keyring or container.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/TempDir.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;

constexpr const char* kGroup = "K2MW7QX4TB.com.pellmoorsoftware.corvane";

struct ProgramRun {
    int status = -1;
    std::string output;  // stdout and stderr
};

std::string quoted(const std::string& text) {
    std::string out = "'";
    for (const char c : text) {
        if (c == '\'') {
            out += "'\\''";
        } else {
            out.push_back(c);
        }
    }
    return out + "'";
}

class CorvaneStatusTest : public ::testing::Test {
  protected:
    fs::path corvaneFolder() const { return data_.path() / kGroup / "Corvane"; }

    void writeAccounts(const std::string& json) {
        fs::create_directories(corvaneFolder());
        std::ofstream(corvaneFolder() / "accounts.json") << json;
    }

    ProgramRun run(const std::vector<std::string>& args = {}) {
        std::string command =
            "env -i HOME=" + quoted(data_.path().string()) +
            " XDG_DATA_HOME=" + quoted(data_.path().string()) + " DBUS_SESSION_BUS_ADDRESS=" +
            quoted("unix:path=" + (data_.path() / "no-bus").string()) + " PATH=/usr/bin:/bin";
        for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
            if (const char* value = std::getenv(keep)) {
                command += std::string(" ") + keep + "=" + quoted(value);
            }
        }
        command += " " + quoted(CORVANE_STATUS_PROGRAM);
        for (const auto& arg : args) {
            command += " " + quoted(arg);
        }
        command += " 2>&1";
        ProgramRun result;
        FILE* pipe = ::popen(command.c_str(), "r");
        if (pipe == nullptr) {
            ADD_FAILURE() << "could not start corvane-status";
            return result;
        }
        char buffer[4096];
        while (const std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) {
            result.output.append(buffer, n);
        }
        const int status = ::pclose(pipe);
        result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return result;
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
