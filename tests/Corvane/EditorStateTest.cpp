#include "Corvane/Core/EditorState.hpp"

#include <gtest/gtest.h>

#include "SharedModels/KeychainStore.hpp"
#include "support/FaultServer.hpp"
#include "support/InMemorySecretBackend.hpp"
#include "support/ManualClock.hpp"
#include "support/ManualMainQueue.hpp"
#include "support/TempDir.hpp"

namespace corvane::app {
namespace {

struct Saved {
    AccountConfig account;
    std::optional<std::string> secret;
};

// Records saves; throws the scripted errors first.
class RecordingSaver final : public AccountSaver {
  public:
    void saveAccount(const AccountConfig& account,
                     const std::optional<std::string>& secret) override {
        attempts.push_back({account, secret});
        if (!failures.empty()) {
            const auto message = failures.front();
            failures.erase(failures.begin());
            throw std::runtime_error(message);
        }
    }
    std::vector<Saved> attempts;
    std::vector<std::string> failures;
};

AccountConfig existingAccount() {
    AccountConfig account;
    account.id = platform::Uuid::random();
    account.displayName = "Work";
    account.endpoint = "https://s3.example.test";
    account.region = "eu-central-1";
    account.bucket = "work";
    account.prefix = "team/";
    account.accessKeyID = "AKID";
    account.usePathStyle = true;
    return account;
}

class EditorStateTest : public ::testing::Test {
  protected:
    std::shared_ptr<EditorState> makeEditor(const std::optional<AccountConfig>& account = {},
                                            EditorState::BucketProbe probe = {}) {
        return EditorState::create({queue, tasks, saver, secrets, container.path(), probe},
                                   account);
    }

    testing::TempDir container;
    testing::ManualClock clock;
    testing::ManualMainQueue queue{clock};
    TaskThreads tasks;
    RecordingSaver saver;
    testing::InMemorySecretBackend secrets;
};

TEST_F(EditorStateTest, ANewAccountStartsWithTheFormsDefaults) {
    auto editor = makeEditor();
    EXPECT_FALSE(editor->existingID());
    EXPECT_EQ(editor->endpoint, "https://");
    EXPECT_EQ(editor->region, "us-east-1");
    EXPECT_EQ(editor->cacheCapMB, "2048");
    EXPECT_FALSE(editor->usePathStyle);  // the kind's preference waits for a choice
    EXPECT_EQ(editor->flavor(), ProviderFlavor::other);
    EXPECT_NE(makeEditor()->id(), editor->id());
}

TEST_F(EditorStateTest, AnExistingAccountFillsTheValuesButNeverTheSecret) {
    const auto account = existingAccount();
    auto editor = makeEditor(account);
    EXPECT_EQ(editor->existingID(), account.id);
    EXPECT_NE(editor->id(), account.id);
    EXPECT_EQ(editor->endpoint, account.endpoint);
    EXPECT_EQ(editor->secretKey, "");
    EXPECT_EQ(editor->cacheCapMB, "2048");
    // Saved unchanged, it stores the default cap and the kind explicitly.
    auto config = editor->makeConfig();
    EXPECT_EQ(config.id, account.id);
    EXPECT_EQ(config.cacheCapMB, 2048);
    EXPECT_EQ(config.flavor, ProviderFlavor::other);
}

TEST_F(EditorStateTest, ChoosingAKindAppliesItsDefaults) {
    struct Step {
        ProviderFlavor kind;
        std::string endpoint;
        std::string region;
        bool pathStyle;
    };
    auto editor = makeEditor();
    const std::vector<Step> steps = {
        {ProviderFlavor::aws, "", "us-east-1", false},
        {ProviderFlavor::r2, "", "auto", false},
        {ProviderFlavor::b2, "", "us-east-1", false},
        {ProviderFlavor::minio, "", "us-east-1", true},
        {ProviderFlavor::minio, "", "us-east-1", true},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(std::string(rawValue(step.kind)));
        editor->setFlavor(step.kind);
        EXPECT_EQ(editor->endpoint, step.endpoint);
        EXPECT_EQ(editor->region, step.region);
        EXPECT_EQ(editor->usePathStyle, step.pathStyle);
    }
    // What the user typed survives every change of kind.
    auto typed = makeEditor(existingAccount());
    typed->setFlavor(ProviderFlavor::r2);
    EXPECT_EQ(typed->endpoint, "https://s3.example.test");
    EXPECT_EQ(typed->region, "eu-central-1");
    EXPECT_FALSE(typed->usePathStyle);
}

TEST_F(EditorStateTest, CompletenessFollowsTheRequiredValues) {
    auto editor = makeEditor();
    EXPECT_FALSE(editor->isComplete());
    editor->bucket = "b";
    editor->accessKeyID = "k";
    EXPECT_FALSE(editor->isComplete());
    editor->secretKey = "s";
    EXPECT_TRUE(editor->isComplete());  // a bare "https://" counts for the kind other
    editor->setFlavor(ProviderFlavor::aws);
    EXPECT_TRUE(editor->isComplete());  // the region gives aws its endpoint
    editor->setFlavor(ProviderFlavor::minio);
    EXPECT_FALSE(editor->isComplete());
    EXPECT_TRUE(makeEditor(existingAccount())->isComplete());  // stored secret
}

TEST_F(EditorStateTest, CacheCapTexts) {
    struct Case {
        const char* text;
        std::optional<std::int64_t> stored;
        bool refused;
    };
    const std::vector<Case> cases = {
        {"2048", 2048, false},
        {"0", 0, false},
        {"+5", 5, false},
        {"8796093022207", 8'796'093'022'207, false},
        {"", std::nullopt, false},
        {" 5", std::nullopt, false},
        {"5 MB", std::nullopt, false},
        {"1.5", std::nullopt, false},
        {"-5", std::nullopt, true},
        {"8796093022208", std::nullopt, true},
        {"99999999999999999999999", std::nullopt, true},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.text);
        saver.attempts.clear();
        auto editor = makeEditor(existingAccount());
        editor->cacheCapMB = testCase.text;
        EXPECT_EQ(editor->save(), !testCase.refused);
        if (testCase.refused) {
            EXPECT_TRUE(saver.attempts.empty());
            EXPECT_EQ(editor->saveError(), std::string(EditorState::kCacheCapMessage));
        } else {
            ASSERT_EQ(saver.attempts.size(), 1u);
            EXPECT_EQ(saver.attempts[0].account.cacheCapMB, testCase.stored);
        }
    }
}

TEST_F(EditorStateTest, ARetriedSaveOfANewAccountKeepsItsIdentifier) {
    auto editor = makeEditor();
    editor->bucket = "photos";
    editor->accessKeyID = "k";
    editor->secretKey = "s";
    saver.failures = {"Keychain error -25308: User interaction is not allowed."};
    EXPECT_FALSE(editor->save());
    EXPECT_EQ(editor->saveError(), "Keychain error -25308: User interaction is not allowed.");
    EXPECT_TRUE(editor->save());
    EXPECT_EQ(editor->saveError(), std::nullopt);
    ASSERT_EQ(saver.attempts.size(), 2u);
    EXPECT_EQ(saver.attempts[0].account.id, saver.attempts[1].account.id);
    EXPECT_EQ(saver.attempts[1].account.displayName, "photos");
    EXPECT_EQ(saver.attempts[1].secret, "s");
}

TEST_F(EditorStateTest, SavingAnExistingAccountWithoutASecretKeepsTheStoredOne) {
    auto editor = makeEditor(existingAccount());
    editor->displayName = "   ";
    EXPECT_TRUE(editor->save());
    EXPECT_EQ(saver.attempts[0].secret, std::nullopt);
    EXPECT_EQ(saver.attempts[0].account.displayName, "   ");
}

TEST_F(EditorStateTest, TheConnectionTestListsTheBucketRootOverTheS3Client) {
    testing::FaultServer server;
    server.enqueue(testing::FaultReply::respond(
        200,
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><ListBucketResult "
        "xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><Name>b</Name><Prefix></Prefix>"
        "<KeyCount>0</KeyCount><MaxKeys>1</MaxKeys><IsTruncated>false</IsTruncated>"
        "</ListBucketResult>"));
    server.enqueue(testing::FaultReply::errorDocument(403, "AccessDenied", "Access Denied"));
    auto editor = makeEditor();
    editor->endpoint = server.endpoint();
    editor->bucket = "b";
    editor->prefix = "deep/folder/";
    editor->accessKeyID = "k";
    editor->secretKey = "s";
    editor->usePathStyle = true;

    editor->testConnection();
    EXPECT_TRUE(editor->testing());
    ASSERT_TRUE(queue.waitAndRun());
    EXPECT_FALSE(editor->testing());
    EXPECT_EQ(editor->testResult(), (EditorState::TestResult{true, "Connected"}));
    const auto request = server.requests().at(0);
    EXPECT_NE(request.query().find("max-keys=1"), std::string::npos);
    EXPECT_EQ(request.query().find("deep"), std::string::npos);

    editor->testConnection();
    EXPECT_EQ(editor->testResult(), std::nullopt);
    ASSERT_TRUE(queue.waitAndRun());
    ASSERT_TRUE(editor->testResult());
    EXPECT_FALSE(editor->testResult()->ok);
    EXPECT_NE(editor->testResult()->message.find("Access Denied"), std::string::npos)
        << editor->testResult()->message;
}

TEST_F(EditorStateTest, AnExistingAccountTestsWithItsStoredSecret) {
    const auto account = existingAccount();
    std::vector<std::string> used;
    auto editor = makeEditor(account, [&used](const AccountConfig&, const std::string& secret,
                                              std::stop_token) { used.push_back(secret); });
    editor->testConnection();
    ASSERT_TRUE(queue.waitAndRun());
    ASSERT_TRUE(editor->testResult());
    EXPECT_FALSE(editor->testResult()->ok);  // nothing stored: the keychain's error
    EXPECT_NE(editor->testResult()->message.find("Keychain error"), std::string::npos);
    EXPECT_TRUE(used.empty());

    KeychainStore::setSecret(secrets, container.path(), "stored", account.id);
    editor->testConnection();
    ASSERT_TRUE(queue.waitAndRun());
    EXPECT_EQ(editor->testResult(), (EditorState::TestResult{true, "Connected"}));
    EXPECT_EQ(used, (std::vector<std::string>{"stored"}));
}

}  // namespace
}  // namespace corvane::app
