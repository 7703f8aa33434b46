/*
 * Exercises AccountFormViewModel over a real EditorState whose collaborators are test doubles: a
 * RecordingSaver that records saves and throws scripted errors, an in-memory secret backend, a
 * manual main queue, and a probe lambda that records the secret it was given and throws
 * `probeFailure` when that is non-empty. Each test builds a form through `makeForm`, which also
 * counts dismissals and `changed` signals in fixture fields. Connection tests run the probe on the
 * task threads, and their answers reach the form only when the manual queue is driven with
 * `runUntil`, `runPending` or `waitAndRun`. Together the tests cover the picker texts for each
 * provider kind, completeness gating, when kind defaults are applied, connection test states,
 * saving in the sheet and in the detail pane, cancel, and a late test answer.
 */
#include "Corvane/ViewModels/AccountFormViewModel.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "Corvane/ViewModels/Texts.hpp"
#include "SharedModels/KeychainStore.hpp"
#include "support/InMemorySecretBackend.hpp"
#include "support/ManualClock.hpp"
#include "support/ManualMainQueue.hpp"
#include "support/TempDir.hpp"

namespace corvane::viewmodels {
namespace {

using Tint = AccountFormViewModel::Tint;

// Records saves; throws the scripted errors first.
class RecordingSaver final : public app::AccountSaver {
  public:
    // The save is recorded before any scripted failure is thrown, so a refused save still appears
    // in `saved`. Failures are used up front first, one per call: with failures {A}, the first
    // call throws A and the second succeeds.
    void saveAccount(const AccountConfig& account,
                     const std::optional<std::string>& secret) override {
        saved.push_back({account, secret});
        if (!failures.empty()) {
            const auto message = failures.front();
            failures.erase(failures.begin());
            throw std::runtime_error(message);
        }
    }
    // One entry per save attempt, holding the account and the secret passed with it; the
    // existing-account test expects the secret to be nullopt.
    std::vector<std::pair<AccountConfig, std::optional<std::string>>> saved;
    std::vector<std::string> failures;
    // Saves of accounts stored before go through here: recorded as any save, and counted.
    void updateAccount(const AccountConfig& account,
                       const std::optional<std::string>& secret) override {
        // Counted, then routed through saveAccount, so scripted failures and recording apply to
        // updates as well.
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
    // The answer handed to every pendingChanges call; no test here changes it.
    host::PendingChanges pending{0, {}};
};

// A stored aws account with path style switched on, which the aws defaults switch off (see
// WritingFieldsNeverAppliesTheKindsDefaults), so a test can tell whether defaults were reapplied.
// Each call makes a fresh random id.
AccountConfig awsAccountWithPathStyle() {
    AccountConfig account;
    account.id = platform::Uuid::random();
    account.displayName = "Archive";
    account.endpoint = "https://s3.eu-central-1.example.test";
    account.region = "eu-central-1";
    account.bucket = "archive";
    account.accessKeyID = "AKID";
    account.usePathStyle = true;
    account.flavor = ProviderFlavor::aws;
    return account;
}

class AccountFormViewModelTest : public ::testing::Test {
  protected:
    // With no arguments this builds a new account in the sheet. The probe lambda reads
    // `probeFailure` when it runs, not when the form is made, so a test may set it either before
    // or after building the form.
    std::shared_ptr<AccountFormViewModel> makeForm(const std::optional<AccountConfig>& account = {},
                                                   bool isSheet = true) {
        auto editor = app::EditorState::create(
            {queue, tasks, saver, secrets, container.path(),
             [this](const AccountConfig&, const std::string& secret, std::stop_token) {
                 probed.push_back(secret);
                 if (!probeFailure.empty()) {
                     throw std::runtime_error(probeFailure);
                 }
             }},
            account);
        auto form =
            AccountFormViewModel::create({std::move(editor), isSheet, [this] { ++dismissals; }});
        form->changed.connect([this] { ++changes; });
        return form;
    }
    static void fillNewAccount(AccountFormViewModel& form) {
        form.setEndpoint("https://s3.example.test");
        form.setBucket("photos");
        form.setAccessKeyID("AKID");
        form.setSecretKey("secret");
    }

    testing::TempDir container;
    testing::ManualClock clock;
    testing::ManualMainQueue queue{clock};
    // Runs the connection probes off the main thread; their results come back through `queue`.
    app::TaskThreads tasks;
    RecordingSaver saver;
    testing::InMemorySecretBackend secrets;
    // Secrets handed to the probe, one per probe that actually ran.
    std::vector<std::string> probed;
    std::string probeFailure;
    int dismissals = 0;
    int changes = 0;
};

TEST_F(AccountFormViewModelTest, EachKindsTextsFollowThePicker) {
    struct Case {
        ProviderFlavor kind;
        std::size_t index;
        std::string_view pickerText;
        std::string_view endpointTitle;
        std::string_view placeholder;
        bool awsCaption;
    };
    // `index` is the kind's position in pickerItems; only aws uses an optional endpoint and shows
    // the AWS caption.
    const std::vector<Case> cases = {
        {ProviderFlavor::aws, 0, "Amazon S3", "Endpoint URL (optional)",
         "https://s3.us-east-1.amazonaws.com", true},
        {ProviderFlavor::r2, 1, "Cloudflare R2", "Endpoint URL",
         "https://<account-id>.r2.cloudflarestorage.com", false},
        {ProviderFlavor::b2, 2, "Backblaze B2", "Endpoint URL",
         "https://s3.us-west-004.backblazeb2.com", false},
        {ProviderFlavor::minio, 3, "MinIO / self-hosted", "Endpoint URL", "http://127.0.0.1:9000",
         false},
        {ProviderFlavor::other, 4, "Other S3-compatible", "Endpoint URL", "https://", false},
    };
    // One form is reused for all the cases, so each choice starts from the kind chosen by the
    // previous case.
    auto form = makeForm();
    const auto items = form->pickerItems();
    ASSERT_EQ(items.size(), cases.size());
    for (const auto& testCase : cases) {
        SCOPED_TRACE(std::string(testCase.pickerText));
        // The picker's text is the kind's own name, so the table and the kinds cannot drift.
        EXPECT_EQ(items[testCase.index], testCase.pickerText);
        EXPECT_EQ(displayName(testCase.kind), testCase.pickerText);
        form->choosePickerIndex(testCase.index);
        EXPECT_EQ(form->flavor(), testCase.kind);
        EXPECT_EQ(form->pickerIndex(), testCase.index);
        EXPECT_EQ(form->endpointTitle(), testCase.endpointTitle);
        EXPECT_EQ(form->endpointPlaceholder(), testCase.placeholder);
        EXPECT_EQ(form->showAwsCaption(), testCase.awsCaption);
    }
    // Index 5 is one past the five items, so the flavor stays `other`, the last kind chosen in the
    // table.
    form->choosePickerIndex(5);  // outside the picker: nothing changes
    EXPECT_EQ(form->flavor(), ProviderFlavor::other);
}

TEST_F(AccountFormViewModelTest, NewAndExistingAccountsInSheetAndDetail) {
    struct Case {
        const char* name;
        bool existing;
        bool isSheet;
        std::string_view secretPlaceholder;
        bool cancelVisible;
        bool completeAsOpened;
        bool secretStored = true;
    };
    // `completeAsOpened` covers isComplete, testEnabled and saveEnabled together: a new form opens
    // incomplete, while an existing account opens complete even when its stored secret cannot be
    // read.
    const std::vector<Case> cases = {
        {"new account in the sheet", false, true, "Secret Access Key", true, false},
        {"existing account in the detail pane", true, false,
         "\u2022\u2022\u2022\u2022\u2022\u2022 (unchanged)", false, true},
        // Its folder answered "Permission denied" while the field promised an unchanged secret.
        {"existing account whose secret cannot be read", true, false,
         "Cannot be read \u2014 type it again", false, true, false},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        const auto account = awsAccountWithPathStyle();
        // The backend and container are shared by all the cases, so each case sets or removes the
        // secret explicitly; otherwise the previous case's state would leak into it.
        if (testCase.secretStored) {
            KeychainStore::setSecret(secrets, container.path(), "stored", account.id);
        } else {
            KeychainStore::deleteSecret(secrets, container.path(), account.id);
        }
        auto form =
            makeForm(testCase.existing ? std::optional(account) : std::nullopt, testCase.isSheet);
        EXPECT_EQ(form->secretPlaceholder(), testCase.secretPlaceholder);
        EXPECT_EQ(form->cancelVisible(), testCase.cancelVisible);
        EXPECT_EQ(form->isComplete(), testCase.completeAsOpened);
        EXPECT_EQ(form->testEnabled(), testCase.completeAsOpened);
        EXPECT_EQ(form->saveEnabled(), testCase.completeAsOpened);
        EXPECT_EQ(form->testButtonTitle(), "Test Connection");
        EXPECT_EQ(form->testResult(), std::nullopt);
        EXPECT_EQ(form->saveError(), std::nullopt);
        EXPECT_EQ(form->secretKey(), "");  // a stored secret is never shown
    }
}

TEST_F(AccountFormViewModelTest, ANewAccountCompletesOnceBucketKeyAndSecretAreTyped) {
    auto form = makeForm();
    EXPECT_EQ(form->endpoint(), "https://");
    EXPECT_EQ(form->region(), "us-east-1");
    EXPECT_EQ(form->cacheCapMB(), "2048");
    EXPECT_FALSE(form->usePathStyle());
    EXPECT_EQ(form->flavor(), ProviderFlavor::other);
    // Steps run in order on one form, so each expected `complete` value depends on the fields set
    // by earlier steps. For example, clearing the endpoint makes the form incomplete, and typing a
    // real URL after that restores it.
    struct Step {
        void (AccountFormViewModel::*set)(std::string);
        const char* value;
        bool complete;
    };
    const std::vector<Step> steps = {
        {&AccountFormViewModel::setBucket, "photos", false},
        {&AccountFormViewModel::setAccessKeyID, "AKID", false},
        {&AccountFormViewModel::setSecretKey, "secret", true},  // "https://" counts for other
        {&AccountFormViewModel::setEndpoint, "", false},
        {&AccountFormViewModel::setEndpoint, "http://127.0.0.1:9000", true},
        {&AccountFormViewModel::setBucket, "", false},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.value);
        // Every setter must fire `changed` at least once, including one that makes the form
        // incomplete.
        const int before = changes;
        (form.get()->*step.set)(step.value);
        EXPECT_GT(changes, before);
        EXPECT_EQ(form->isComplete(), step.complete);
        EXPECT_EQ(form->testEnabled(), step.complete);
        EXPECT_EQ(form->saveEnabled(), step.complete);
    }
}

TEST_F(AccountFormViewModelTest, WritingFieldsNeverAppliesTheKindsDefaults) {
    // The stored aws account keeps path style on through every edit but a choice of kind.
    auto form = makeForm(awsAccountWithPathStyle(), false);
    EXPECT_TRUE(form->usePathStyle());
    EXPECT_EQ(form->pickerIndex(), 0u);
    form->setDisplayName("Archive 2");
    // An empty endpoint stays empty: no default URL is put back by the edit.
    form->setEndpoint("");
    form->setRegion("us-east-1");
    form->setCacheCapMB("100");
    EXPECT_TRUE(form->usePathStyle());
    EXPECT_EQ(form->endpoint(), "");
    form->setUsePathStyle(false);
    form->setUsePathStyle(true);
    EXPECT_TRUE(form->usePathStyle());

    // Choosing a kind always applies its defaults, also the kind already chosen.
    form->setFlavor(ProviderFlavor::aws);
    EXPECT_FALSE(form->usePathStyle());
    // r2's defaults set the region to "auto". The minio choice below turns path style on but keeps
    // the region typed afterwards, so its defaults do not touch the region.
    form->setFlavor(ProviderFlavor::r2);
    EXPECT_EQ(form->region(), "auto");
    form->setRegion("eu-central-1");
    form->setFlavor(ProviderFlavor::minio);
    EXPECT_TRUE(form->usePathStyle());
    EXPECT_EQ(form->region(), "eu-central-1");
}

TEST_F(AccountFormViewModelTest, ConnectionTestStates) {
    struct Case {
        const char* name;
        std::string probeFailure;
        std::optional<AccountFormViewModel::TestResult> result;
    };
    // The failure text is shown after the "The connection test failed: " prefix, with a red cross;
    // success shows "Connected" in green.
    const std::vector<Case> cases = {
        {"reachable", "",
         AccountFormViewModel::TestResult{true, "Connected", "checkmark.circle.fill", Tint::green}},
        {"refused", "S3 error 403 (AccessDenied): Access Denied",
         AccountFormViewModel::TestResult{
             false, "The connection test failed: S3 error 403 (AccessDenied): Access Denied",
             "xmark.circle.fill", Tint::red}},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        // A fresh form is built for each case, but `probed` accumulates across both cases.
        probeFailure = testCase.probeFailure;
        auto form = makeForm();
        fillNewAccount(*form);
        form->testConnection();
        // Running: the button waits, the save does not.
        EXPECT_TRUE(form->testing());
        EXPECT_EQ(form->testButtonTitle(), "Testing\u2026");
        EXPECT_FALSE(form->testEnabled());
        EXPECT_TRUE(form->saveEnabled());
        EXPECT_EQ(form->testResult(), std::nullopt);
        // If this second press started a probe, `probed` would end with more than two entries.
        form->testConnection();  // pressed again while disabled: no second request
        // Drives the manual queue until the probe's answer has been applied; the assertion fails
        // if the test never finishes.
        ASSERT_TRUE(queue.runUntil([&] { return !form->testing(); }));
        EXPECT_EQ(form->testButtonTitle(), "Test Connection");
        EXPECT_TRUE(form->testEnabled());
        EXPECT_EQ(form->testResult(), testCase.result);
    }
    // Exactly one probe per case, each given the typed secret.
    EXPECT_EQ(probed, (std::vector<std::string>{"secret", "secret"}));
}

TEST_F(AccountFormViewModelTest, AnIncompleteFormNeitherTestsNorSaves) {
    auto form = makeForm();
    // Only the bucket is typed, so the access key and secret are still missing.
    form->setBucket("photos");
    form->testConnection();
    EXPECT_FALSE(form->testing());
    EXPECT_FALSE(form->save());
    // Runs anything queued, so a probe or save that had been deferred would show up in the checks
    // below.
    queue.runPending();
    EXPECT_TRUE(probed.empty());
    EXPECT_TRUE(saver.saved.empty());
    EXPECT_EQ(dismissals, 0);
}

TEST_F(AccountFormViewModelTest, SavingInTheSheetAndInTheDetailPane) {
    struct Case {
        const char* name;
        bool isSheet;
        std::vector<std::string> failures;
        // What each press of "Save & Mount" returns, and the error shown after it.
        std::vector<bool> dismissed;
        std::vector<std::optional<std::string>> errors;
        int dismissals;
    };
    // Text thrown by RecordingSaver; the expected errors show the form displays it verbatim as
    // saveError.
    const std::string refused = "Keychain error -25308: User interaction is not allowed.";
    // In the sheet, a successful save returns true and dismisses, and after a refusal a second
    // press can still succeed. The detail pane returns false and never dismisses, whether the save
    // works or not.
    const std::vector<Case> cases = {
        {"sheet saves and closes", true, {}, {true}, {std::nullopt}, 1},
        {"sheet keeps the error open, then saves and closes",
         true,
         {refused},
         {false, true},
         {refused, std::nullopt},
         1},
        {"detail pane saves and stays", false, {}, {false, false}, {std::nullopt, std::nullopt}, 0},
        {"detail pane shows the error", false, {refused}, {false}, {refused}, 0},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        // The saver and dismissal count belong to the fixture and are shared across cases, so both
        // are reset first.
        saver.saved.clear();
        saver.failures = testCase.failures;
        dismissals = 0;
        auto form = makeForm(std::nullopt, testCase.isSheet);
        fillNewAccount(*form);
        for (std::size_t press = 0; press < testCase.dismissed.size(); ++press) {
            SCOPED_TRACE(press);
            EXPECT_EQ(form->save(), testCase.dismissed[press]);
            EXPECT_EQ(form->saveError(), testCase.errors[press]);
        }
        EXPECT_EQ(dismissals, testCase.dismissals);
        // Refused presses count too, because RecordingSaver records each save before throwing.
        ASSERT_EQ(saver.saved.size(), testCase.dismissed.size());
        // Every try of one new account is the same account, with the typed secret.
        EXPECT_EQ(saver.saved.front().first.id, saver.saved.back().first.id);
        EXPECT_EQ(saver.saved.back().second, "secret");
        EXPECT_EQ(form->secretKey(), "secret");  // the values stay as typed
    }
}

TEST_F(AccountFormViewModelTest, AnExistingAccountSavesWithoutASecretAndTestsWithTheStoredOne) {
    const auto account = awsAccountWithPathStyle();
    // No secret is stored for this account in this test.
    auto form = makeForm(account, false);
    // In the detail pane a successful save returns false, and the secret passed is nullopt because
    // none was typed.
    EXPECT_FALSE(form->save());
    ASSERT_EQ(saver.saved.size(), 1u);
    EXPECT_EQ(saver.saved[0].first.id, account.id);
    EXPECT_EQ(saver.saved[0].second, std::nullopt);
    EXPECT_TRUE(saver.saved[0].first.usePathStyle);

    form->testConnection();
    ASSERT_TRUE(queue.runUntil([&] { return !form->testing(); }));
    ASSERT_TRUE(form->testResult());
    // The test then uses the stored secret, which is absent, so it fails with the keychain's text
    // and the probe is never called.
    EXPECT_EQ(form->testResult()->tint, Tint::red);  // nothing stored: the keychain's error
    EXPECT_EQ(form->testResult()->message, app::connection_text::kStoredSecret);
    EXPECT_TRUE(probed.empty());
}

TEST_F(AccountFormViewModelTest, CancelClosesOnlyTheSheet) {
    // Only the sheet's cancel calls the dismiss callback; the detail form's cancel leaves the
    // count at 1.
    auto sheet = makeForm(std::nullopt, true);
    sheet->cancel();
    EXPECT_EQ(dismissals, 1);
    auto detail = makeForm(awsAccountWithPathStyle(), false);
    detail->cancel();
    EXPECT_EQ(dismissals, 1);
}

TEST_F(AccountFormViewModelTest, ATestAnsweringAfterTheFormIsGoneIsDropped) {
    auto form = makeForm();
    fillNewAccount(*form);
    form->testConnection();
    // The form is destroyed while its probe is in flight.
    form.reset();
    // The probe still runs on the task thread and posts its answer; running that answer with no
    // form left must not crash or touch anything.
    EXPECT_TRUE(queue.waitAndRun());  // the answer arrives and finds no form
    EXPECT_EQ(probed.size(), 1u);
}

}  // namespace
}  // namespace corvane::viewmodels
