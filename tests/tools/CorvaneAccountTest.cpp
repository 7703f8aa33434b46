// corvane-account as scripts/run and a user meet it: run as a program in a shared folder of its
// own, with no Secret Service reachable, so the secret goes to the fallback file.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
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

std::string readFile(const fs::path& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

class CorvaneAccountTest : public ::testing::Test {
  protected:
    fs::path corvaneFolder() const { return data_.path() / kGroup / "Corvane"; }

    ProgramRun run(const std::vector<std::string>& args, const std::string& input = "") {
        const fs::path inputFile = data_.path() / "stdin";
        std::ofstream(inputFile) << input;
        std::string command =
            "env -i HOME=" + quoted(data_.path().string()) +
            " XDG_DATA_HOME=" + quoted(data_.path().string()) + " DBUS_SESSION_BUS_ADDRESS=" +
            quoted("unix:path=" + (data_.path() / "no-bus").string()) + " PATH=/usr/bin:/bin";
        for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
            if (const char* value = std::getenv(keep)) {
                command += std::string(" ") + keep + "=" + quoted(value);
            }
        }
        command += " " + quoted(CORVANE_ACCOUNT_PROGRAM);
        for (const auto& arg : args) {
            command += " " + quoted(arg);
        }
        command += " <" + quoted(inputFile.string()) + " 2>&1";
        ProgramRun result;
        FILE* pipe = ::popen(command.c_str(), "r");
        if (pipe == nullptr) {
            ADD_FAILURE() << "could not start corvane-account";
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

    std::vector<std::string> addDemo(const std::string& name = "Demo") {
        return {"add",      "--display-name", name,           "--endpoint", "http://127.0.0.1:4568",
                "--bucket", "demo",           "--access-key", "S3RVER",     "--path-style"};
    }

    testing::TempDir data_;
};

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

TEST_F(CorvaneAccountTest, AddSavesTheAccountAndItsSecretApart) {
    EXPECT_EQ(run({"count"}).output, "0\n");
    const ProgramRun added = run(addDemo(), "the-secret\n");
    ASSERT_EQ(added.status, 0) << added.output;
    const std::string id =
        added.output.substr(added.output.rfind('\n', added.output.size() - 2) + 1, 36);
    const std::string accounts = readFile(corvaneFolder() / "accounts.json");
    EXPECT_TRUE(contains(accounts, "\"id\":\"" + id + "\"")) << accounts;
    EXPECT_TRUE(contains(accounts, "\"usePathStyle\":true")) << accounts;
    EXPECT_FALSE(contains(accounts, "the-secret"));
    EXPECT_EQ(readFile(corvaneFolder() / "secrets" / id), "the-secret");
    EXPECT_EQ(run({"count"}).output, "1\n");
}

TEST_F(CorvaneAccountTest, BadInputChangesNothing) {
    ASSERT_EQ(run(addDemo(), "s\n").status, 0);
    const std::string before = readFile(corvaneFolder() / "accounts.json");
    struct Case {
        std::string name;
        std::vector<std::string> args;
        std::string input;
        int status;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"same name", addDemo(), "s\n", 1, "already called"},
        {"empty secret", addDemo("Other"), "\n", 64, "is empty"},
        {"no bucket",
         {"add", "--display-name", "X", "--endpoint", "e", "--access-key", "k"},
         "s\n",
         64,
         "--bucket is required"},
        {"unknown flavor",
         {"add", "--display-name", "X", "--endpoint", "e", "--bucket", "b", "--access-key", "k",
          "--flavor", "ftp"},
         "s\n",
         64,
         "unknown --flavor"},
        {"unknown verb", {"remove"}, "", 64, "Usage"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ProgramRun result = run(c.args, c.input);
        EXPECT_EQ(result.status, c.status) << result.output;
        EXPECT_TRUE(contains(result.output, c.message)) << result.output;
        EXPECT_EQ(readFile(corvaneFolder() / "accounts.json"), before);
    }
}

TEST_F(CorvaneAccountTest, AnUnreadableAccountsFileIsNeverReplaced) {
    fs::create_directories(corvaneFolder());
    std::ofstream(corvaneFolder() / "accounts.json") << "[{\"id\": broken";
    const ProgramRun count = run({"count"});
    EXPECT_EQ(count.status, 2) << count.output;
    const ProgramRun added = run(addDemo(), "s\n");
    EXPECT_EQ(added.status, 2) << added.output;
    EXPECT_EQ(readFile(corvaneFolder() / "accounts.json"), "[{\"id\": broken");
    EXPECT_FALSE(fs::exists(corvaneFolder() / "secrets") &&
                 !fs::is_empty(corvaneFolder() / "secrets"));
}

}  // namespace
}  // namespace corvane
