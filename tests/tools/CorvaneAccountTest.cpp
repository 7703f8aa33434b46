// corvane-account as scripts/run and a user meet it: run as a program in a shared folder of its
// own, with no Secret Service reachable, so the secret goes to the fallback file.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "Corvane/Core/AccountValidation.hpp"
#include "Corvane/Core/ConnectionFailure.hpp"
#include "FileProviderHost/ControlSocket.hpp"
#include "FileProviderHost/DomainRegistry.hpp"
#include "FileProviderHost/Replica.hpp"
#include "MetadataStore/MetadataStore.hpp"
#include "Platform/Date.hpp"
#include "Platform/FileProvider/FileProviderError.hpp"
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

    std::set<std::string> secretFiles() const {
        std::set<std::string> names;
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(corvaneFolder() / "secrets", error)) {
            names.insert(entry.path().filename().string());
        }
        return names;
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

// A mistyped option was once dropped and the account saved without it (a prefix typed as
// --perfix mounted the whole bucket), and an endpoint or bucket that can never be reached was
// saved and "mounted". Whatever is not understood or would be refused by the application's save
// is refused whole: the usage or the reason, exit 2, nothing saved.
TEST_F(CorvaneAccountTest, BadInputChangesNothing) {
    ASSERT_EQ(run(addDemo(), "s\n").status, 0);
    const std::string before = testing::readWholeFile(corvaneFolder() / "accounts.json");
    const auto secretsBefore = secretFiles();
    const auto with = [this](std::vector<std::string> more) {
        auto args = addDemo("Other");
        args.insert(args.end(), more.begin(), more.end());
        return args;
    };
    struct Case {
        std::string name;
        std::vector<std::string> args;
        std::string input;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"same name", addDemo(), "s\n", "already called \"Demo\""},
        {"empty secret", addDemo("Other"), "\n", "is empty"},
        {"secret not UTF-8", addDemo("Other"), "s\xE9\n", "is not valid UTF-8"},
        {"no bucket",
         {"add", "--display-name", "X", "--endpoint", "e", "--access-key", "k"},
         "s\n",
         "--bucket is required"},
        {"unknown flavor", with({"--flavor", "ftp"}), "s\n", "unknown --flavor"},
        {"unknown verb", {"rename"}, "", "Usage"},
        {"mistyped option", with({"--perfix", "team-a/"}), "s\n", "unknown option --perfix"},
        {"option without its value", with({"--prefix"}), "s\n", "--prefix needs a value"},
        {"option where its value goes", with({"--prefix", "--path-style"}), "s\n",
         "--prefix needs a value"},
        {"option given twice", with({"--bucket", "other"}), "s\n", "--bucket is given twice"},
        {"stray argument", with({"team-a/"}), "s\n", "unexpected argument \"team-a/\""},
        {"endpoint not a url",
         {"add", "--display-name", "X", "--endpoint", "not a url", "--bucket", "b", "--access-key",
          "k"},
         "s\n",
         "The endpoint is not a web address"},
        {"bad bucket name",
         {"add", "--display-name", "X", "--endpoint", "http://127.0.0.1:9000", "--bucket",
          "Bad_Bucket!!", "--access-key", "k", "--path-style"},
         "s\n",
         "The bucket name must be in lower case"},
        {"prefix going up", with({"--prefix", "team-a/../team-b"}), "s\n", "The prefix must"},
        {"prefix with an empty part", with({"--prefix", "team-a//x"}), "s\n", "The prefix must"},
        {"prefix with a line break", with({"--prefix", "a\nb"}), "s\n", "control characters"},
        {"display name with a slash",
         {"add", "--display-name", "a/b", "--endpoint", "http://127.0.0.1:9000", "--bucket", "b",
          "--access-key", "k", "--path-style"},
         "s\n",
         "The display name must not"},
        {"not UTF-8", with({"--prefix", "caf\xE9"}), "s\n",
         "--prefix is not UTF-8 text: byte 4 (0xE9)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ProgramRun result = run(c.args, c.input);
        EXPECT_EQ(result.status, 2) << result.output;
        EXPECT_TRUE(contains(result.output, c.message)) << result.output;
        EXPECT_EQ(testing::readWholeFile(corvaneFolder() / "accounts.json"), before);
        EXPECT_EQ(secretFiles(), secretsBefore);
    }
}

// Values that cannot work or must not be kept were saved with exit status 0, and some refusals
// were vague. Each is refused in the application's own words, which say what is at fault, and
// "Nothing was saved." without the usage: the input was understood.
TEST_F(CorvaneAccountTest, AddRefusesValuesThatCannotWorkInTheApplicationsWords) {
    namespace text = app::validation_text;
    const auto add = [](std::vector<std::pair<std::string, std::string>> changed,
                        bool pathStyle = true) {
        std::map<std::string, std::string> values = {{"--display-name", "Other"},
                                                     {"--endpoint", "http://127.0.0.1:9000"},
                                                     {"--bucket", "photos"},
                                                     {"--access-key", "k"}};
        for (auto& [option, value] : changed) {
            values[option] = value;
        }
        std::vector<std::string> args = {"add"};
        for (const auto& [option, value] : values) {
            args.push_back(option);
            args.push_back(value);
        }
        if (pathStyle) {
            args.push_back("--path-style");
        }
        return args;
    };
    struct Case {
        std::string name;
        std::vector<std::string> args;
        std::string_view message;
    };
    const std::vector<Case> cases = {
        {"a name of spaces", add({{"--display-name", "   "}}), text::kBlankDisplayName},
        {"ftp", add({{"--endpoint", "ftp://127.0.0.1:9000"}}), text::kEndpointScheme},
        {"a path", add({{"--endpoint", "http://127.0.0.1:9000/photos"}}), text::kEndpointPath},
        {"a query", add({{"--endpoint", "http://127.0.0.1:9000?a=b"}}), text::kEndpointQuery},
        {"a user and password", add({{"--endpoint", "http://user:hunter2@127.0.0.1:9000"}}),
         text::kEndpointUserInfo},
        {"port 99999", add({{"--endpoint", "http://127.0.0.1:99999"}}), text::kEndpointPort},
        {"bucket ab", add({{"--bucket", "ab"}}), text::kBucketLength},
        {"bucket bkt..x", add({{"--bucket", "bkt..x"}}), text::kBucketDots},
        {"bucket my bucket", add({{"--bucket", "my bucket"}}), text::kBucketBlank},
        {"bucket an IP address", add({{"--bucket", "10.0.0.1"}}), text::kBucketIpAddress},
        {"region us east", add({{"--region", "us east"}}), text::kRegionBlank},
        {"region with a slash", add({{"--region", "us/east"}}), text::kRegionCharacters},
        {"an IP endpoint without path style", add({}, false),
         app::connection_text::kAddressNeedsPathStyle},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ProgramRun result = run(c.args, "s\n");
        EXPECT_EQ(result.status, 2) << result.output;
        EXPECT_TRUE(contains(result.output, std::string(c.message) + " Nothing was saved."))
            << result.output;
        EXPECT_FALSE(contains(result.output, "Usage")) << result.output;
        EXPECT_FALSE(contains(result.output, "hunter2")) << result.output;
        EXPECT_FALSE(fs::exists(corvaneFolder() / "accounts.json"));
        EXPECT_TRUE(secretFiles().empty());
    }
    // Mended, the same account is saved; a "/" after the address names no path and goes.
    const ProgramRun added = run(add({{"--endpoint", "http://127.0.0.1:9000/"}}), "s\n");
    ASSERT_EQ(added.status, 0) << added.output;
    EXPECT_TRUE(contains(testing::readWholeFile(corvaneFolder() / "accounts.json"),
                         "\"endpoint\":\"http://127.0.0.1:9000\""));
}

TEST_F(CorvaneAccountTest, APrefixAndTheSwitchesAreSavedAsGiven) {
    const ProgramRun added =
        run({"add", "--display-name", "Team", "--endpoint", "http://127.0.0.1:9000", "--bucket",
             "shared", "--access-key", "k", "--prefix", "team-a/", "--path-style", "--region",
             "eu-west-1", "--flavor", "minio"},
            "s\n");
    ASSERT_EQ(added.status, 0) << added.output;
    const std::string accounts = testing::readWholeFile(corvaneFolder() / "accounts.json");
    for (const char* field : {"\"prefix\":\"team-a/\"", "\"region\":\"eu-west-1\"",
                              "\"usePathStyle\":true", "\"flavor\":\"minio\""}) {
        EXPECT_TRUE(contains(accounts, field)) << field << "\n" << accounts;
    }
    // Where the secret went is said once, in plain words, not in the log's terms.
    EXPECT_TRUE(contains(added.output, "no Secret Service")) << added.output;
    EXPECT_FALSE(contains(added.output, "unprovisioned")) << added.output;
}

TEST_F(CorvaneAccountTest, HelpListsTheCommandsAndChangesNothing) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--help"}, {"add", "--help"}, {"remove", "-h"}}) {
        SCOPED_TRACE(args.back());
        const ProgramRun result = run(args);
        EXPECT_EQ(result.status, 0) << result.output;
        EXPECT_TRUE(contains(result.output, "corvane-account remove [--force] NAME|ID"))
            << result.output;
    }
    EXPECT_FALSE(fs::exists(corvaneFolder() / "accounts.json"));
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

// The headless counterpart of the Accounts tab's Remove: the account, its secret and its domain
// go, unless files of the account hold changes not yet uploaded, which would be lost with the
// replica; then the count is said and nothing changes, unless --force.
class CorvaneAccountRemoveTest : public CorvaneAccountTest {
  protected:
    fs::path stateFolder() const { return data_.path() / ".local/state/corvane/fileprovider"; }
    fs::path socketPath() const { return data_.path() / "run/corvane/fileproviderd.sock"; }

    ProgramRun remove(const std::vector<std::string>& args) {
        std::vector<std::string> all = {"remove"};
        all.insert(all.end(), args.begin(), args.end());
        return testing::runIsolatedProgram(CORVANE_ACCOUNT_PROGRAM, all, data_.path(), "",
                                           {"XDG_RUNTIME_DIR=" + (data_.path() / "run").string()});
    }

    std::string addAccount(const std::string& name) {
        const ProgramRun added = run(addDemo(name), "the-secret\n");
        EXPECT_EQ(added.status, 0) << added.output;
        return added.output.substr(added.output.rfind('\n', added.output.size() - 2) + 1, 36);
    }

    // A registered domain whose replica holds `pending` files not yet uploaded, as a daemon that
    // is not running left it.
    void registerDomain(const std::string& id, const std::string& name, int pending) {
        host::DomainRegistry registry(stateFolder());
        registry.add({id, name});
        host::Replica replica(registry.replicaFolder(id) / "replica");
        for (int i = 0; i < pending; ++i) {
            ASSERT_TRUE(replica.insertLocal(host::kRootInode, "new-" + std::to_string(i), false,
                                            platform::Date::now()));
        }
    }

    bool registered(const std::string& id) {
        return host::DomainRegistry(stateFolder()).find(id).has_value();
    }

    // The account's metadata database as its domain process leaves it: file names, a transfer
    // row, the last error.
    fs::path writeMetadata(const std::string& id, const std::string& lastError = "") {
        const fs::path database = corvaneFolder() / "Domains" / id / "metadata.sqlite";
        MetadataStore store(database);
        store.setStat("lastError", lastError);
        return database.parent_path();
    }
};

TEST_F(CorvaneAccountRemoveTest, RemovesTheAccountItsSecretAndItsDomainByNameOrId) {
    struct Case {
        std::string name;
        bool byId;
    };
    for (const Case& c : {Case{"by name", false}, Case{"by id", true}}) {
        SCOPED_TRACE(c.name);
        const std::string id = addAccount("Work");
        registerDomain(id, "Work", 0);
        const fs::path metadata = writeMetadata(id);
        const ProgramRun removed = remove({c.byId ? id : "Work"});
        EXPECT_EQ(removed.status, 0) << removed.output;
        EXPECT_TRUE(contains(removed.output, "removed \"Work\"")) << removed.output;
        EXPECT_EQ(run({"count"}).output, "0\n");
        EXPECT_FALSE(fs::exists(corvaneFolder() / "secrets" / id));
        EXPECT_FALSE(registered(id));
        EXPECT_FALSE(fs::exists(stateFolder() / "domains" / id));
        // Removed for good: its file names and transfer rows went too.
        EXPECT_FALSE(fs::exists(metadata));
    }
}

TEST_F(CorvaneAccountRemoveTest, ChangesNotYetUploadedRefuseTheRemovalUnlessForced) {
    const std::string id = addAccount("Work");
    registerDomain(id, "Work", 2);
    const fs::path metadata = writeMetadata(id);
    const std::string before = testing::readWholeFile(corvaneFolder() / "accounts.json");

    const ProgramRun refused = remove({"Work"});
    EXPECT_EQ(refused.status, 3) << refused.output;
    EXPECT_TRUE(contains(refused.output, "2 files of \"Work\" hold changes not yet uploaded"))
        << refused.output;
    EXPECT_EQ(testing::readWholeFile(corvaneFolder() / "accounts.json"), before);
    EXPECT_TRUE(fs::exists(corvaneFolder() / "secrets" / id));
    EXPECT_TRUE(registered(id));
    EXPECT_TRUE(fs::exists(metadata));
    {
        host::Replica replica(stateFolder() / "domains" / id / "replica");
        EXPECT_EQ(replica.pendingFileCount(), 2);
    }

    const ProgramRun forced = remove({"--force", "Work"});
    EXPECT_EQ(forced.status, 0) << forced.output;
    EXPECT_EQ(run({"count"}).output, "0\n");
    EXPECT_FALSE(registered(id));
    EXPECT_FALSE(fs::exists(stateFolder() / "domains" / id));
    EXPECT_FALSE(fs::exists(metadata));
}

// While the daemon runs, it is asked for the count (its domain process knows it) and it removes
// the domain: a replica removed behind a running daemon's back would be served on.
TEST_F(CorvaneAccountRemoveTest, ARunningDaemonCountsAndRemovesTheDomain) {
    struct Case {
        std::string name;
        nlohmann::json count;  // the daemon's answer, or null for an unregistered domain
        bool force;
        int status;
        std::string message;
        bool removeAsked;
    };
    const std::vector<Case> cases = {
        {"one waits", {{"files", 1}, {"reason", ""}}, false, 3, "1 file of \"Work\" holds", false},
        {"count unknown",
         {{"files", nullptr}, {"reason", "the replica is busy"}},
         false,
         3,
         "could not be learned (the replica is busy)",
         false},
        {"forced",
         {{"files", 1}, {"reason", ""}},
         true,
         0,
         "changes not yet uploaded were lost",
         true},
        {"not registered", nullptr, false, 0, "removed \"Work\"", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = addAccount("Work");
        const fs::path metadata = writeMetadata(id);
        std::mutex mutex;
        std::vector<std::string> asked;
        {
            host::ControlServer daemon(
                {.socketPath = socketPath()},
                [&](const std::string& op, const nlohmann::json& request, std::stop_token) {
                    std::lock_guard lock(mutex);
                    asked.push_back(op + " " + request.value("identifier", ""));
                    if (c.count.is_null()) {
                        throw fp::FileProviderError(fp::FileProviderErrorCode::providerNotFound);
                    }
                    return op == "pendingChanges" ? c.count : nlohmann::json(nullptr);
                });
            std::vector<std::string> args = {"Work"};
            if (c.force) {
                args.insert(args.begin(), "--force");
            }
            const ProgramRun result = remove(args);
            EXPECT_EQ(result.status, c.status) << result.output;
            EXPECT_TRUE(contains(result.output, c.message)) << result.output;
        }
        std::vector<std::string> expected = {"pendingChanges " + id};
        if (c.removeAsked) {
            expected.push_back("remove " + id);
        }
        EXPECT_EQ(asked, expected);
        EXPECT_EQ(run({"count"}).output, c.removeAsked ? "0\n" : "1\n");
        EXPECT_EQ(fs::exists(metadata), !c.removeAsked);
        if (!c.removeAsked) {
            remove({"--force", id});  // the next case adds it afresh
        }
    }
}

TEST_F(CorvaneAccountRemoveTest, WhatCannotBeRemovedChangesNothing) {
    addAccount("Work");
    const std::string before = testing::readWholeFile(corvaneFolder() / "accounts.json");
    struct Case {
        std::string name;
        std::vector<std::string> args;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"no such account", {"Play"}, "no account is called or has the id \"Play\""},
        {"nothing named", {}, "needs the account's display name or id"},
        {"two named", {"Work", "Play"}, "unexpected argument \"Play\""},
        {"unknown option", {"--forse", "Work"}, "unknown option --forse"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ProgramRun result = remove(c.args);
        EXPECT_EQ(result.status, 2) << result.output;
        EXPECT_TRUE(contains(result.output, c.message)) << result.output;
        EXPECT_EQ(testing::readWholeFile(corvaneFolder() / "accounts.json"), before);
    }
}

// Without a desktop nothing said that files waited or why: `list` gives each account's state,
// from the daemon when it runs, else from the replicas, and the last error of its database.
TEST_F(CorvaneAccountRemoveTest, ListSaysEachAccountsMountWaitingFilesAndLastError) {
    const std::string work = addAccount("Work");
    const std::string play = addAccount("Play");
    registerDomain(work, "Work", 2);
    writeMetadata(work, "Could not connect to the server: Connection refused.");
    writeMetadata(play, "");  // the extension's way of clearing it
    const auto list = [&] {
        return testing::runIsolatedProgram(
            CORVANE_ACCOUNT_PROGRAM, {"list"}, data_.path(), "",
            {"XDG_RUNTIME_DIR=" + (data_.path() / "run").string(),
             "CORVANE_MOUNT_ROOT=" + (data_.path() / "mnt").string()});
    };

    const ProgramRun without = list();
    EXPECT_EQ(without.status, 0) << without.output;
    EXPECT_EQ(without.output,
              "Work (" + work +
                  "): not mounted (the file provider daemon is not running; scripts/run starts "
                  "it); 2 files waiting to upload; last error: Could not connect to the server: "
                  "Connection refused.\n"
                  "Play (" +
                  play +
                  "): not mounted (the file provider daemon is not running; scripts/run starts "
                  "it); nothing waiting to upload; no error\n");

    {
        std::vector<std::string> asked;
        std::mutex mutex;
        host::ControlServer daemon(
            {.socketPath = socketPath()},
            [&](const std::string& op, const nlohmann::json& request, std::stop_token) {
                std::lock_guard lock(mutex);
                asked.push_back(op);
                if (op == "domains") {
                    return nlohmann::json::array({{{"identifier", work},
                                                   {"displayName", "Work"},
                                                   {"connected", true},
                                                   {"disconnectReason", ""}},
                                                  {{"identifier", play},
                                                   {"displayName", "Play"},
                                                   {"connected", false},
                                                   {"disconnectReason", "paused"}}});
                }
                if (op == "pendingChanges") {
                    return nlohmann::json{
                        {"files", request.value("identifier", "") == work ? 1 : 0}, {"reason", ""}};
                }
                throw fp::FileProviderError(fp::FileProviderErrorCode::providerNotFound);
            });
        const ProgramRun with = list();
        EXPECT_EQ(with.status, 0) << with.output;
        EXPECT_EQ(with.output,
                  "Work (" + work +
                      "): not mounted yet (the daemon is starting it); 1 file waiting to upload; "
                      "last error: Could not connect to the server: Connection refused.\n"
                      "Play (" +
                      play +
                      "): not mounted (disconnected: paused); nothing waiting to upload; "
                      "no error\n");
        // Only looks: nothing is added, connected or started.
        EXPECT_EQ(asked, (std::vector<std::string>{"domains", "pendingChanges", "pendingChanges"}));
    }
    EXPECT_EQ(run({"list", "extra"}).status, 2);
}

}  // namespace
}  // namespace corvane
