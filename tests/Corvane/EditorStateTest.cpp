#include "Corvane/Core/EditorState.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "Platform/Errors.hpp"
#include "S3Client/S3Error.hpp"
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
    // Saves of accounts stored before go through here: recorded as any save, and counted.
    void updateAccount(const AccountConfig& account,
                       const std::optional<std::string>& secret) override {
        ++updates;
        saveAccount(account, secret);
    }
    int updates = 0;
    // Answers with `pending` at once, on the caller's thread: the editor must not rely on a
    // later answer.
    void pendingChanges(const AccountConfig& account,
                        std::function<void(host::PendingChanges)> answered) override {
        asked.push_back(account);
        answered(pending);
    }
    std::vector<AccountConfig> asked;
    host::PendingChanges pending{0, {}};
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
    editor->endpoint = "https://s3.example.test";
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
    editor->displayName = "Renamed";
    EXPECT_TRUE(editor->save());
    EXPECT_EQ(saver.attempts[0].secret, std::nullopt);
    EXPECT_EQ(saver.attempts[0].account.displayName, "Renamed");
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
    editor->bucket = "bkt";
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
    EXPECT_EQ(editor->testResult()->message, connection_text::kAccessDenied);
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
    EXPECT_EQ(editor->testResult()->message, connection_text::kStoredSecret);
    EXPECT_TRUE(used.empty());

    KeychainStore::setSecret(secrets, container.path(), "stored", account.id);
    editor->testConnection();
    ASSERT_TRUE(queue.waitAndRun());
    EXPECT_EQ(editor->testResult(), (EditorState::TestResult{true, "Connected"}));
    EXPECT_EQ(used, (std::vector<std::string>{"stored"}));
}

TEST_F(EditorStateTest, SavingRefusesWhatTheConnectionTestWouldRefuseBesideTheField) {
    struct Case {
        const char* name;
        std::string endpoint;
        std::string bucket;
        std::optional<std::string> endpointError;
        std::optional<std::string> bucketError;
    };
    const std::string badEndpoint(connection_text::kBadEndpoint);
    const std::string badBucket(validation_text::kBucketCharacters);
    const std::vector<Case> cases = {
        {"no scheme", "127.0.0.1:24010", "photos", badEndpoint, std::nullopt},
        {"no host", "http://", "photos", badEndpoint, std::nullopt},
        {"bucket with a slash", "http://127.0.0.1:24010", "a/b", std::nullopt, badBucket},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        saver.attempts.clear();
        auto editor = makeEditor(existingAccount());
        editor->secretKey = "s";
        editor->endpoint = testCase.endpoint;
        editor->bucket = testCase.bucket;
        editor->valuesChanged();
        EXPECT_FALSE(editor->save());
        EXPECT_TRUE(saver.attempts.empty());
        EXPECT_EQ(editor->endpointError(), testCase.endpointError);
        EXPECT_EQ(editor->bucketError(), testCase.bucketError);
        EXPECT_EQ(editor->saveError(), std::nullopt);

        // The test refuses the same values in the same words.
        editor->testConnection();
        ASSERT_TRUE(queue.runUntil([&] { return !editor->testing(); }));
        ASSERT_TRUE(editor->testResult());
        EXPECT_EQ(editor->testResult()->message,
                  testCase.endpointError.value_or(testCase.bucketError.value_or("")));

        // Mended, it saves; an edit already took the reason away.
        editor->endpoint = "http://127.0.0.1:24010";
        editor->bucket = "photos";
        editor->valuesChanged();
        EXPECT_EQ(editor->endpointError(), std::nullopt);
        EXPECT_EQ(editor->bucketError(), std::nullopt);
        editor->save();  // another bucket: it goes once no upload is found waiting
        ASSERT_EQ(saver.attempts.size(), 1u);
        EXPECT_EQ(saver.attempts[0].account.endpoint, "http://127.0.0.1:24010");
    }
}

// Without path style the bucket becomes part of the host name: an endpoint that is an IP
// address cannot carry it. Bucket names follow the naming rules of S3 in either style. Both are
// refused by the save and by the test alike, beside the field that mends it, before any request
// goes out.
TEST_F(EditorStateTest, VirtualHostAddressingRefusesWhatAHostNameCannotCarry) {
    struct Case {
        const char* name;
        std::string endpoint;
        std::string bucket;
        bool pathStyle;
        std::optional<std::string> bucketError;
        std::optional<std::string> pathStyleError;
    };
    const std::string capitals(validation_text::kBucketCapitals);
    const std::string needsPathStyle(connection_text::kAddressNeedsPathStyle);
    const std::vector<Case> cases = {
        {"capitals", "https://s3.example.test", "MyBucket", false, capitals, std::nullopt},
        {"an underscore", "https://s3.example.test", "my_bucket", false,
         std::string(validation_text::kBucketCharacters), std::nullopt},
        {"an empty label", "https://s3.example.test", "my..bucket", false,
         std::string(validation_text::kBucketDots), std::nullopt},
        {"an IPv4 endpoint", "http://127.0.0.1:9000", "photos", false, std::nullopt,
         needsPathStyle},
        {"an IPv6 endpoint", "http://[::1]:9000", "photos", false, std::nullopt, needsPathStyle},
        {"a host name", "https://s3.example.test", "my.photos-2", false, std::nullopt,
         std::nullopt},
        {"capitals in the path", "https://s3.example.test", "MyBucket", true, capitals,
         std::nullopt},
        {"an IPv4 endpoint in the path", "http://127.0.0.1:9000", "photos", true, std::nullopt,
         std::nullopt},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        saver.attempts.clear();
        int probes = 0;
        auto editor = makeEditor(std::nullopt, [&probes](const AccountConfig&, const std::string&,
                                                         std::stop_token) { ++probes; });
        editor->endpoint = testCase.endpoint;
        editor->bucket = testCase.bucket;
        editor->accessKeyID = "k";
        editor->secretKey = "s";
        editor->usePathStyle = testCase.pathStyle;
        editor->valuesChanged();

        const bool refused = testCase.bucketError || testCase.pathStyleError;
        EXPECT_EQ(editor->save(), !refused);
        EXPECT_EQ(saver.attempts.size(), refused ? 0u : 1u);
        EXPECT_EQ(editor->bucketError(), testCase.bucketError);
        EXPECT_EQ(editor->pathStyleError(), testCase.pathStyleError);
        EXPECT_EQ(editor->endpointError(), std::nullopt);

        editor->testConnection();
        ASSERT_TRUE(queue.runUntil([&] { return !editor->testing(); }));
        ASSERT_TRUE(editor->testResult());
        EXPECT_EQ(editor->testResult()->ok, !refused);
        EXPECT_EQ(probes, refused ? 0 : 1);
        if (refused) {
            EXPECT_EQ(editor->testResult()->message,
                      testCase.bucketError.value_or(testCase.pathStyleError.value_or("")));
            EXPECT_EQ(editor->pathStyleError(), testCase.pathStyleError);
        }
    }
}

TEST_F(EditorStateTest, TheEndpointIsStoredWithoutTheBlanksAroundItOrALoneSlash) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {" \thttps://s3.example.test \n", "https://s3.example.test"},
        {"http://127.0.0.1:9000/", "http://127.0.0.1:9000"},
    };
    for (const auto& [typed, stored] : cases) {
        SCOPED_TRACE(typed);
        saver.attempts.clear();
        auto editor = makeEditor();
        editor->endpoint = typed;
        editor->bucket = "photos";
        editor->accessKeyID = "k";
        editor->secretKey = "s";
        editor->usePathStyle = true;
        editor->valuesChanged();
        ASSERT_TRUE(editor->save());
        ASSERT_EQ(saver.attempts.size(), 1u);
        EXPECT_EQ(saver.attempts[0].account.endpoint, stored);
    }
}

// Values that cannot work, or must not be kept, never reach the accounts file: each refusal says
// which value is at fault and why, beside its field where the form has a place for it.
TEST_F(EditorStateTest, SavingRefusesValuesThatCannotWorkOrMustNotBeKept) {
    enum class Place { endpoint, bucket, save };
    struct Case {
        const char* name;
        std::function<void(EditorState&)> edit;
        Place place;
        std::string_view message;
    };
    using namespace validation_text;
    const auto endpoint = [](std::string text) {
        return [text](EditorState& e) { e.endpoint = text; };
    };
    const auto bucket = [](std::string text) {
        return [text](EditorState& e) { e.bucket = text; };
    };
    const auto region = [](std::string text) {
        return [text](EditorState& e) { e.region = text; };
    };
    const std::vector<Case> cases = {
        {"a name of spaces", [](EditorState& e) { e.displayName = "   "; }, Place::save,
         kBlankDisplayName},
        {"a name of a no-break space", [](EditorState& e) { e.displayName = "\u00a0"; },
         Place::save, kBlankDisplayName},
        {"ftp", endpoint("ftp://s3.example.test"), Place::endpoint, kEndpointScheme},
        {"a path", endpoint("https://s3.example.test/work"), Place::endpoint, kEndpointPath},
        {"a query", endpoint("https://s3.example.test?x=1"), Place::endpoint, kEndpointQuery},
        {"a query after a slash", endpoint("https://s3.example.test/?x=1"), Place::endpoint,
         kEndpointQuery},
        {"a user and password", endpoint("http://user:hunter2@s3.example.test"), Place::endpoint,
         kEndpointUserInfo},
        {"port 99999", endpoint("http://s3.example.test:99999"), Place::endpoint, kEndpointPort},
        {"port 0", endpoint("http://s3.example.test:0"), Place::endpoint, kEndpointPort},
        {"a space in the host", endpoint("https://s3 example.test"), Place::endpoint,
         kEndpointBlank},
        {"an underscore in the host", endpoint("https://s3_x.example.test"), Place::endpoint,
         kEndpointHost},
        {"bucket ab", bucket("ab"), Place::bucket, kBucketLength},
        {"bucket of 64", bucket(std::string(64, 'a')), Place::bucket, kBucketLength},
        {"bucket bkt..x", bucket("bkt..x"), Place::bucket, kBucketDots},
        {"bucket my bucket", bucket("my bucket"), Place::bucket, kBucketBlank},
        {"bucket with capitals", bucket("Photos"), Place::bucket, kBucketCapitals},
        {"bucket ending in a hyphen", bucket("photos-"), Place::bucket, kBucketEnds},
        {"bucket an IP address", bucket("192.168.1.10"), Place::bucket, kBucketIpAddress},
        {"region us east", region("us east"), Place::save, kRegionBlank},
        {"region with a slash", region("us/east"), Place::save, kRegionCharacters},
        {"region empty", region(""), Place::save, kRegionEmpty},
        {"prefix with ..", [](EditorState& e) { e.prefix = "a/../b"; }, Place::bucket,
         kPrefixParts},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        saver.attempts.clear();
        auto editor = makeEditor(existingAccount());
        testCase.edit(*editor);
        editor->valuesChanged();
        EXPECT_FALSE(editor->save());
        EXPECT_TRUE(saver.attempts.empty());
        EXPECT_TRUE(saver.asked.empty());
        const auto shown = [&](Place place) -> std::optional<std::string> {
            if (place != testCase.place) {
                return std::nullopt;
            }
            return std::string(testCase.message);
        };
        EXPECT_EQ(editor->endpointError(), shown(Place::endpoint));
        EXPECT_EQ(editor->bucketError(), shown(Place::bucket));
        EXPECT_EQ(editor->saveError(), shown(Place::save));
    }
}

// The test has just said that the server holds no such bucket: saving the same values would
// mount a folder that can only fail. Any edit drops the test's answer, and with it the refusal.
TEST_F(EditorStateTest, ASaveRightAfterATestThatFoundNoSuchBucketIsRefused) {
    bool missing = true;
    auto editor = makeEditor(existingAccount(),
                             [&missing](const AccountConfig&, const std::string&, std::stop_token) {
                                 if (missing) {
                                     throw S3Error(404, "NoSuchBucket", "no such bucket", {});
                                 }
                             });
    editor->secretKey = "s";
    editor->valuesChanged();
    editor->testConnection();
    ASSERT_TRUE(queue.runUntil([&] { return !editor->testing(); }));
    ASSERT_TRUE(editor->testResult());
    EXPECT_FALSE(editor->save());
    EXPECT_TRUE(saver.attempts.empty());
    EXPECT_EQ(editor->bucketError(), std::string(EditorState::kSaveNoSuchBucket));

    // Created meanwhile: tested again, it saves.
    missing = false;
    editor->testConnection();
    ASSERT_TRUE(queue.runUntil([&] { return !editor->testing(); }));
    EXPECT_EQ(editor->bucketError(), std::nullopt);
    EXPECT_TRUE(editor->save());
    EXPECT_EQ(saver.attempts.size(), 1u);
}

TEST_F(EditorStateTest, AnExistingAccountIsSavedAsAnUpdateANewOneAsANewAccount) {
    auto existing = makeEditor(existingAccount());
    existing->secretKey = "s";
    existing->valuesChanged();
    ASSERT_TRUE(existing->save());
    EXPECT_EQ(saver.updates, 1);
    auto fresh = makeEditor();
    fresh->endpoint = "https://s3.example.test";
    fresh->bucket = "photos";
    fresh->accessKeyID = "k";
    fresh->secretKey = "s";
    fresh->valuesChanged();
    ASSERT_TRUE(fresh->save());
    EXPECT_EQ(saver.updates, 1);
    EXPECT_EQ(saver.attempts.size(), 2u);
}

TEST_F(EditorStateTest, AFailedTestSaysInPlainWordsWhatToCheck) {
    struct Case {
        const char* name;
        std::function<void()> failure;
        std::string message;
    };
    using namespace connection_text;
    using platform::UrlError;
    namespace codes = platform::UrlErrorCode;
    const std::vector<Case> cases = {
        {"wrong secret",
         [] {
             throw S3Error(403, "SignatureDoesNotMatch",
                           "The request signature we calculated "
                           "does not match the signature you provided.",
                           std::nullopt);
         },
         std::string(kWrongSecret)},
        {"unknown key", [] { throw S3Error(403, "InvalidAccessKeyId", "unknown", std::nullopt); },
         std::string(kUnknownKey)},
        {"no such bucket",
         [] { throw S3Error(404, "NoSuchBucket", "The specified bucket does not exist", {}); },
         std::string(kNoSuchBucket)},
        {"a web server's bare 404",
         [] { throw S3Error(404, std::nullopt, "Not Found", std::nullopt); }, std::string(kNotS3)},
        {"access denied", [] { throw S3Error(403, "AccessDenied", "Access Denied", std::nullopt); },
         std::string(kAccessDenied)},
        {"wrong region",
         [] { throw S3Error(400, "AuthorizationHeaderMalformed", "region", std::nullopt); },
         std::string(kWrongRegion)},
        {"other server error",
         [] { throw S3Error(500, "InternalError", "try again", std::nullopt); },
         std::string(kServerErrorPrefix) + "S3 error 500 (InternalError): try again"},
        {"nothing listens",
         [] { throw UrlError(codes::cannotConnectToHost, "Could not connect to the server."); },
         std::string(kCannotConnect)},
        {"no such host",
         [] {
             throw UrlError(codes::cannotFindHost,
                            "A server with the specified hostname "
                            "could not be found.");
         },
         std::string(kHostNotFound)},
        {"timed out", [] { throw UrlError(codes::timedOut, "The request timed out."); },
         std::string(kNoAnswer)},
        {"tls", [] { throw UrlError(codes::secureConnectionFailed, "TLS failed."); },
         std::string(kSecureConnection)},
        {"anything else", [] { throw std::runtime_error("odd"); },
         std::string(kFailedPrefix) + "odd"},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        auto editor =
            makeEditor(existingAccount(), [&testCase](const AccountConfig&, const std::string&,
                                                      std::stop_token) { testCase.failure(); });
        editor->secretKey = "s";
        editor->testConnection();
        ASSERT_TRUE(queue.runUntil([&] { return !editor->testing(); }));
        ASSERT_TRUE(editor->testResult());
        EXPECT_FALSE(editor->testResult()->ok);
        EXPECT_EQ(editor->testResult()->message, testCase.message);
    }
}

TEST_F(EditorStateTest, ATestWithoutAnAnswerGivesUpAfterItsTimeOut) {
    std::mutex mutex;
    std::condition_variable_any woken;
    bool stopped = false;
    auto editor = makeEditor(
        existingAccount(), [&](const AccountConfig&, const std::string&, std::stop_token stop) {
            // A server that never answers: the request ends only when the test gives up.
            std::unique_lock lock(mutex);
            woken.wait_for(lock, stop, std::chrono::seconds(5), [] { return false; });
            stopped = stop.stop_requested();
            throw platform::CancellationError();
        });
    editor->secretKey = "s";
    editor->testConnection();
    EXPECT_EQ(queue.pendingDelays(), (std::vector<MainQueue::Duration>{EditorState::kTestTimeout}));
    queue.advance(EditorState::kTestTimeout - std::chrono::milliseconds(1));
    EXPECT_TRUE(editor->testing());
    queue.advance(std::chrono::milliseconds(1));
    EXPECT_FALSE(editor->testing());
    EXPECT_EQ(editor->testResult(),
              (EditorState::TestResult{false, std::string(connection_text::kNoAnswer)}));
    // The request was ended; its late answer changes nothing.
    ASSERT_TRUE(queue.waitAndRun());
    {
        std::lock_guard lock(mutex);
        EXPECT_TRUE(stopped);
    }
    EXPECT_EQ(editor->testResult(),
              (EditorState::TestResult{false, std::string(connection_text::kNoAnswer)}));
}

TEST_F(EditorStateTest, AnyEditDropsTheLastAnswer) {
    struct Case {
        const char* name;
        std::function<void(EditorState&)> edit;
    };
    const std::vector<Case> cases = {
        {"a field", [](EditorState& editor) { editor.valuesChanged(); }},
        {"the kind", [](EditorState& editor) { editor.setFlavor(ProviderFlavor::minio); }},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        auto editor = makeEditor(existingAccount(),
                                 [](const AccountConfig&, const std::string&, std::stop_token) {});
        editor->secretKey = "s";
        editor->testConnection();
        ASSERT_TRUE(queue.runUntil([&] { return !editor->testing(); }));
        EXPECT_EQ(editor->testResult(), (EditorState::TestResult{true, "Connected"}));
        testCase.edit(*editor);
        EXPECT_EQ(editor->testResult(), std::nullopt);

        // An edit while the test runs: its answer speaks of the old values and is dropped.
        editor->testConnection();
        testCase.edit(*editor);
        EXPECT_FALSE(editor->testing());
        ASSERT_TRUE(queue.waitAndRun());
        EXPECT_EQ(editor->testResult(), std::nullopt);
        EXPECT_FALSE(editor->testing());
    }
}

// Changing the bucket while a file waited for its upload sent that file into the new bucket.
TEST_F(EditorStateTest, MovingToAnotherBucketWaitsForNoPendingUploads) {
    struct Case {
        const char* name;
        std::function<void(EditorState&)> edit;
        host::PendingChanges pending;
        bool asks;
        std::optional<std::string> error;
    };
    const std::string why(EditorState::kMoveRefusedWhy);
    const auto bucket = [](EditorState& e) { e.bucket = "other"; };
    const std::vector<Case> cases = {
        {"bucket, nothing pending", bucket, {0, {}}, true, std::nullopt},
        {"bucket, one pending",
         bucket,
         {1, {}},
         true,
         "1 file in this account's folder waits for its upload." + why},
        {"prefix, three pending",
         [](EditorState& e) { e.prefix = "elsewhere/"; },
         {3, {}},
         true,
         "3 files in this account's folder wait for their upload." + why},
        {"endpoint, count unknown",
         [](EditorState& e) { e.endpoint = "https://s3.other.test"; },
         {std::nullopt, "no answer"},
         true,
         std::string(EditorState::kMoveUnknownPrefix) + "no answer"},
        {"endpoint with a slash added, one pending",
         [](EditorState& e) { e.endpoint = "https://s3.example.test/"; },
         {1, {}},
         false,
         std::nullopt},
        {"name only, one pending",
         [](EditorState& e) { e.displayName = "Renamed"; },
         {1, {}},
         false,
         std::nullopt},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        saver.attempts.clear();
        saver.asked.clear();
        saver.pending = testCase.pending;
        const auto account = existingAccount();
        auto editor = makeEditor(account);
        testCase.edit(*editor);
        editor->valuesChanged();
        editor->save();
        EXPECT_EQ(saver.asked.size(), testCase.asks ? 1u : 0u);
        if (testCase.asks) {
            EXPECT_EQ(saver.asked.at(0).bucket, account.bucket);  // the stored account's domain
        }
        // Beside the field whose change is refused, not far below the form.
        const bool endpointChanged = std::string_view(testCase.name).starts_with("endpoint");
        EXPECT_EQ(editor->bucketError(), endpointChanged ? std::nullopt : testCase.error);
        EXPECT_EQ(editor->endpointError(), endpointChanged ? testCase.error : std::nullopt);
        EXPECT_EQ(editor->saveError(), std::nullopt);
        EXPECT_EQ(saver.attempts.size(), testCase.error ? 0u : 1u);
        EXPECT_FALSE(editor->savingMove());
    }
}

TEST_F(EditorStateTest, OnceMovedTheNewBucketIsWhereTheAccountIs) {
    auto editor = makeEditor(existingAccount());
    editor->bucket = "other";
    editor->valuesChanged();
    editor->save();
    ASSERT_EQ(saver.attempts.size(), 1u);
    saver.pending = {2, {}};
    editor->displayName = "Renamed";
    editor->valuesChanged();
    EXPECT_TRUE(editor->save());  // no move any more: nothing to ask
    EXPECT_EQ(saver.asked.size(), 1u);
    EXPECT_EQ(saver.attempts.size(), 2u);
}

}  // namespace
}  // namespace corvane::app
