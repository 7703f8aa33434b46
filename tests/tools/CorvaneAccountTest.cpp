// corvane-account as scripts/run and a user meet it: run as a program in a shared folder of its
// own, with no Secret Service reachable, so the secret goes to the fallback file.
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

class CorvaneAccountTest : public ::testing::Test {
  protected:
    fs::path corvaneFolder() const { return data_.path() / kGroup / "Corvane"; }

    ProgramRun run(const std::vector<std::string>& args, const std::string& input = "") {
        return testing::runIsolatedProgram(CORVANE_ACCOUNT_PROGRAM, args, data_.path(), input);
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
    const std::string accounts = testing::readWholeFile(corvaneFolder() / "accounts.json");
    EXPECT_TRUE(contains(accounts, "\"id\":\"" + id + "\"")) << accounts;
    EXPECT_TRUE(contains(accounts, "\"usePathStyle\":true")) << accounts;
    EXPECT_FALSE(contains(accounts, "the-secret"));
    EXPECT_EQ(testing::readWholeFile(corvaneFolder() / "secrets" / id), "the-secret");
    EXPECT_EQ(run({"count"}).output, "1\n");
}

TEST_F(CorvaneAccountTest, BadInputChangesNothing) {
    ASSERT_EQ(run(addDemo(), "s\n").status, 0);
    const std::string before = testing::readWholeFile(corvaneFolder() / "accounts.json");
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
        EXPECT_EQ(testing::readWholeFile(corvaneFolder() / "accounts.json"), before);
    }
}

TEST_F(CorvaneAccountTest, AnUnreadableAccountsFileIsNeverReplaced) {
    fs::create_directories(corvaneFolder());
    std::ofstream(corvaneFolder() / "accounts.json") << "[{\"id\": broken";
    const ProgramRun count = run({"count"});
    EXPECT_EQ(count.status, 2) << count.output;
    const ProgramRun added = run(addDemo(), "s\n");
    EXPECT_EQ(added.status, 2) << added.output;
    EXPECT_EQ(testing::readWholeFile(corvaneFolder() / "accounts.json"), "[{\"id\": broken");
    EXPECT_FALSE(fs::exists(corvaneFolder() / "secrets") &&
                 !fs::is_empty(corvaneFolder() / "secrets"));
}

}  // namespace
}  // namespace corvane
