#include "Corvane/ViewModels/AccountSettingsViewModel.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "Corvane/Core/AccountsFileWatch.hpp"
#include "Corvane/ViewModels/Texts.hpp"
#include "Platform/ContainerLayout.hpp"
#include "SharedModels/AccountStore.hpp"
#include "SharedModels/KeychainStore.hpp"
#include "support/InMemorySecretBackend.hpp"
#include "support/ManualClock.hpp"
#include "support/ManualMainQueue.hpp"
#include "support/ScriptedDomainService.hpp"
#include "support/TempDir.hpp"
#include "support/UpdateFixtures.hpp"

namespace corvane::viewmodels {
namespace {

using Row = AccountSettingsViewModel::Row;

AccountConfig makeAccount(const std::string& name, const std::string& bucket,
                          const std::string& prefix = {}) {
    AccountConfig account;
    account.id = platform::Uuid::random();
    account.displayName = name;
    account.endpoint = "https://s3.example.test";
    account.region = "us-east-1";
    account.bucket = bucket;
    account.prefix = prefix;
    account.accessKeyID = "AKID";
    return account;
}

class AccountSettingsViewModelTest : public ::testing::Test {
  protected:
    void SetUp() override {
        AccountStore::corvaneFolderURL(dir.path());
        model.changed.connect([this] { ++changes; });
    }
    void store(const std::vector<AccountConfig>& accounts) {
        AccountStore::save(dir.path(), accounts);
    }
    void damageAccountsFile() {
        std::ofstream(platform::ContainerLayout(dir.path()).accountsFile()) << "[{ broken";
    }
    std::vector<AccountConfig> stored() const { return AccountStore::load(dir.path()); }
    // Presses "Remove" and answers the count of files not yet uploaded; the question is then
    // shown and answered with `button` (1 removes).
    void removeAnswering(host::PendingChanges changes, int button) {
        alerts.scriptedButtons.push_back(button);
        model.remove();
        EXPECT_FALSE(model.removeEnabled());  // while it asks
        ASSERT_TRUE(service.releasePending({}, std::move(changes)));
        queue.runPending();
    }
    static void fillNewAccount(AccountFormViewModel& form, const std::string& bucket) {
        form.setEndpoint("https://s3.example.test");
        form.setBucket(bucket);
        form.setAccessKeyID("AKID");
        form.setSecretKey("secret");
    }

    testing::TempDir dir;
    testing::ManualClock clock;
    testing::ManualMainQueue queue{clock};
    app::TaskThreads tasks;
    testing::ScriptedDomainService service;
    testing::InMemorySecretBackend secrets;
    std::shared_ptr<app::DomainManager> manager =
        app::DomainManager::create({queue, service, secrets, dir.path()});
    testing::ScriptedAlertPresenter alerts;
    AccountSettingsViewModel model{
        {*manager, queue, tasks, secrets, dir.path(),
         [](const AccountConfig&, const std::string&, std::stop_token) {}, alerts}};
    int changes = 0;
};

TEST_F(AccountSettingsViewModelTest, RowsShowTheNameAndTheBucketWithItsPrefix) {
    struct Case {
        const char* name;
        AccountConfig account;
        std::string title;
        std::string subtitle;
    };
    const std::vector<Case> cases = {
        {"no prefix", makeAccount("Photos", "photos"), "Photos", "photos"},
        {"a prefix", makeAccount("Team", "shared", "team/2024"), "Team", "shared/team/2024"},
        {"a prefix with a leading slash", makeAccount("Odd", "b", "/lead/"), "Odd", "b//lead/"},
        {"a name shown as typed", makeAccount("<b>Mine</b> & co ", "b"), "<b>Mine</b> & co ", "b"},
    };
    std::vector<AccountConfig> accounts;
    for (const auto& testCase : cases) {
        accounts.push_back(testCase.account);
    }
    store(accounts);
    model.appear();
    const auto rows = model.rows();
    ASSERT_EQ(rows.size(), cases.size());
    for (std::size_t index = 0; index < cases.size(); ++index) {
        SCOPED_TRACE(cases[index].name);
        EXPECT_EQ(rows[index],
                  (Row{cases[index].account.id, cases[index].title, cases[index].subtitle}));
    }
}

// corvane-account adds and removes accounts while the application runs: the list, the detail
// form and the domains follow the accounts file, as the file's own watch reports it.
TEST_F(AccountSettingsViewModelTest, TheListFollowsTheAccountsFileAsAnotherProgramChangesIt) {
    const auto home = makeAccount("Home", "home");
    const auto work = makeAccount("Work", "work");
    store({home, work});
    manager->applyDomains();
    ASSERT_TRUE(service.releaseDomains({}));
    queue.runPending();
    service.releaseAll();
    queue.runPending();
    app::AccountsFileWatch watch(dir.path(), queue, [this] { manager->accountsFileChanged(); });
    model.appear();
    model.select(work.id);
    ASSERT_FALSE(model.showsPlaceholder());

    store({home});  // corvane-account remove Work
    ASSERT_TRUE(queue.runUntil([&] { return model.rows().size() == 1; }));
    EXPECT_EQ(model.rows().at(0).id, home.id);
    EXPECT_TRUE(model.showsPlaceholder());
    EXPECT_FALSE(model.removeEnabled());
    // Reconciled: the removed account's domain goes, if the tool left it registered.
    ASSERT_TRUE(service.releaseDomains(
        {app::DomainManager::domainFor(home), app::DomainManager::domainFor(work)}));
    queue.runPending();
    const auto removals = service.calls("remove");
    ASSERT_EQ(removals.size(), 1u);
    EXPECT_EQ(removals[0].identifier, work.id.string());
    service.releaseAll();
    queue.runPending();

    const auto photos = makeAccount("Photos", "photos");
    store({home, photos});  // corvane-account add
    ASSERT_TRUE(queue.runUntil([&] { return model.rows().size() == 2; }));
    EXPECT_EQ(model.rows().at(1).id, photos.id);
    ASSERT_TRUE(service.releaseDomains({app::DomainManager::domainFor(home)}));
    queue.runPending();
    bool added = false;
    for (const auto& call : service.calls("add")) {
        added = added || call.identifier == photos.id.string();
    }
    EXPECT_TRUE(added);
}

// An account removed elsewhere while its form is open here: pressing Return wrote it back,
// mounted and without its secret. The save is refused and says why; typed input stays on screen.
TEST_F(AccountSettingsViewModelTest, AnEditOfAnAccountRemovedElsewhereIsNeverWrittenBack) {
    const auto home = makeAccount("Home", "home");
    const auto work = makeAccount("Work", "work");
    store({home, work});
    manager->applyDomains();
    model.appear();
    model.select(work.id);
    const auto form = model.detailForm();
    ASSERT_TRUE(form);
    form->setDisplayName("Work 2");

    store({home});  // removed underneath; the application has not seen it yet
    const auto callsBefore = service.calls().size();
    EXPECT_FALSE(form->save());
    EXPECT_EQ(stored(), std::vector<AccountConfig>{home});
    EXPECT_EQ(form->saveError(), std::string(app::DomainManager::kAccountGoneMessage));
    EXPECT_EQ(service.calls().size(), callsBefore);

    // Once the list follows the file, the form with its input stays, saying why.
    manager->accountsFileChanged();
    EXPECT_EQ(model.rows().size(), 1u);
    ASSERT_EQ(model.detailForm(), form);
    EXPECT_EQ(form->displayName(), "Work 2");
    EXPECT_EQ(form->saveError(), std::string(app::DomainManager::kAccountGoneMessage));
    EXPECT_TRUE(model.hasUnsavedInput());
    EXPECT_FALSE(form->save());
    EXPECT_EQ(stored(), std::vector<AccountConfig>{home});
}

TEST_F(AccountSettingsViewModelTest, TheTabComesUpWithTheAccountsFileAndNothingElse) {
    struct Case {
        const char* name;
        std::function<void()> prepare;
        std::size_t rows;
    };
    const auto work = makeAccount("Work", "work");
    const std::vector<Case> cases = {
        {"no accounts file", [] {}, 0},
        {"two accounts",
         [&] {
             store({work, makeAccount("Home", "home")});
         },
         2},
        // No domain was ever listed: none to show read-only either.
        {"a damaged accounts file", [&] { damageAccountsFile(); }, 0},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        testCase.prepare();
        model.select(work.id);
        const int before = changes;
        model.appear();
        EXPECT_GT(changes, before);
        EXPECT_EQ(model.rows().size(), testCase.rows);
        EXPECT_EQ(model.showsPlaceholder(), testCase.rows == 0);
        EXPECT_EQ(model.removeEnabled(), testCase.rows != 0);
    }
    // Showing the tab registers and removes no domain and sets no status line.
    EXPECT_TRUE(service.calls().empty());
    EXPECT_EQ(manager->statusMessage(), std::nullopt);
}

TEST_F(AccountSettingsViewModelTest, WithNothingSelectedThePlaceholderShows) {
    model.appear();
    EXPECT_TRUE(model.rows().empty());
    EXPECT_TRUE(model.showsPlaceholder());
    EXPECT_EQ(model.detailForm(), nullptr);
    EXPECT_EQ(model.placeholderTitle(), "No Account Selected");
    EXPECT_EQ(model.placeholderSymbol(), "externaldrive.badge.icloud");
    EXPECT_EQ(model.placeholderDescription(), "Add an S3 account to mount it in the file manager.");
    EXPECT_EQ(model.addTitle(), "Add Account");
    EXPECT_EQ(model.removeTitle(), "Remove");
    EXPECT_FALSE(model.removeEnabled());
    EXPECT_EQ(model.sheetForm(), nullptr);
}

TEST_F(AccountSettingsViewModelTest, TheDetailFormLivesWhileItsAccountStaysSelected) {
    const auto work = makeAccount("Work", "work");
    const auto home = makeAccount("Home", "home");
    store({work, home});
    model.appear();

    model.select(work.id);
    const auto form = model.detailForm();
    ASSERT_NE(form, nullptr);
    EXPECT_FALSE(form->isSheet());
    EXPECT_EQ(form->editor().existingID(), work.id);
    form->setDisplayName("Work (edited)");

    // Published again, saved in the pane, or selected again: the same form with its values.
    model.appear();
    EXPECT_EQ(model.detailForm(), form);
    EXPECT_FALSE(form->save());
    EXPECT_EQ(model.detailForm(), form);
    EXPECT_EQ(model.rows()[0].title, "Work (edited)");
    model.select(work.id);
    EXPECT_EQ(model.detailForm(), form);
    form->setDisplayName("unsaved");

    // Another account: a fresh form; coming back shows the stored values, not the edit.
    model.select(home.id);
    ASSERT_NE(model.detailForm(), nullptr);
    EXPECT_EQ(model.detailForm()->displayName(), "Home");
    model.select(work.id);
    ASSERT_NE(model.detailForm(), nullptr);
    EXPECT_NE(model.detailForm(), form);
    EXPECT_EQ(model.detailForm()->displayName(), "Work (edited)");

    // The account leaves the file: the placeholder, although the selection stays.
    store({home});
    model.appear();
    EXPECT_TRUE(model.showsPlaceholder());
    EXPECT_FALSE(model.removeEnabled());
    EXPECT_EQ(model.selection(), work.id);
}

TEST_F(AccountSettingsViewModelTest, RemoveDeletesTheSelectedAccountOnceConfirmed) {
    const auto work = makeAccount("Work", "work");
    const auto home = makeAccount("Home", "home");
    store({work, home});
    KeychainStore::setSecret(secrets, dir.path(), "s", work.id);
    model.appear();
    model.select(work.id);
    ASSERT_TRUE(model.removeEnabled());
    removeAnswering({0, {}}, 1);
    ASSERT_EQ(alerts.shown.size(), 1u);
    EXPECT_EQ(alerts.shown[0].message, "Remove the account \u201cWork\u201d?");
    EXPECT_EQ(alerts.shown[0].informative, std::string(text::kRemoveNothingPending));
    EXPECT_EQ(service.calls("pendingChanges").at(0).identifier,
              app::DomainManager::domainFor(work).identifier);
    EXPECT_EQ(model.selection(), std::nullopt);
    EXPECT_TRUE(model.showsPlaceholder());
    ASSERT_EQ(stored().size(), 1u);
    EXPECT_EQ(stored()[0].id, home.id);
    ASSERT_EQ(model.rows().size(), 1u);
    EXPECT_EQ(model.rows()[0].id, home.id);
    EXPECT_EQ(secrets.item(KeychainStore::baseQuery(work.id)), std::nullopt);
}

// Removing deleted the domain's replica with every file not yet uploaded, without a word.
TEST_F(AccountSettingsViewModelTest, RemovalAsksFirstAndItsDefaultAnswerLosesNothing) {
    struct Case {
        const char* name;
        host::PendingChanges changes;
        std::string informative;
    };
    const std::vector<Case> cases = {
        {"two files wait",
         {2, {}},
         "2 files in its folder hold changes not yet uploaded to the bucket. Removing the account "
         "deletes them, and they exist nowhere else."},
        {"count unknown",
         {std::nullopt, "no answer"},
         "Whether files in its folder wait for their upload could not be learned: no answer. "
         "Removing the account would delete any such changes."},
    };
    const auto work = makeAccount("Work", "work");
    store({work});
    model.appear();
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        alerts.shown.clear();
        model.select(work.id);
        removeAnswering(testCase.changes, 0);
        ASSERT_EQ(alerts.shown.size(), 1u);
        EXPECT_EQ(alerts.shown[0].informative, testCase.informative);
        EXPECT_EQ(alerts.shown[0].buttons,
                  (std::vector<std::string>{"Keep Account", "Remove Account"}));
        EXPECT_EQ(alerts.shown[0].closeAnswer, 0);  // closing the question keeps it too
        EXPECT_EQ(stored().size(), 1u);
        EXPECT_EQ(model.selection(), work.id);
        EXPECT_TRUE(model.removeEnabled());
    }
    EXPECT_TRUE(service.calls("remove").empty());
}

TEST_F(AccountSettingsViewModelTest, ARefusedRemovalKeepsTheAccountAndClearsTheSelection) {
    const auto work = makeAccount("Work", "work");
    store({work});
    model.appear();
    model.select(work.id);
    damageAccountsFile();  // the domain manager refuses to write over it
    removeAnswering({0, {}}, 1);
    EXPECT_EQ(model.selection(), std::nullopt);
    ASSERT_EQ(model.rows().size(), 1u);
    EXPECT_EQ(model.rows()[0].id, work.id);
    EXPECT_TRUE(model.showsPlaceholder());
}

TEST_F(AccountSettingsViewModelTest, EachAddStartsAnEmptySheet) {
    model.addAccount();
    auto first = model.sheetForm();
    ASSERT_NE(first, nullptr);
    EXPECT_TRUE(first->isSheet());
    EXPECT_TRUE(first->cancelVisible());
    first->setBucket("typed");
    first->cancel();
    EXPECT_EQ(model.sheetForm(), nullptr);

    model.addAccount();
    ASSERT_NE(model.sheetForm(), nullptr);
    EXPECT_NE(model.sheetForm(), first);
    EXPECT_EQ(model.sheetForm()->bucket(), "");
    // A form of a sheet closed before cannot close the sheet open now.
    first->cancel();
    EXPECT_NE(model.sheetForm(), nullptr);
    model.closeSheet();
    EXPECT_EQ(model.sheetForm(), nullptr);
}

TEST_F(AccountSettingsViewModelTest, ASavedNewAccountIsListedSelectedAndItsSheetCloses) {
    const auto home = makeAccount("Home", "home");
    store({home});
    model.appear();
    model.addAccount();
    fillNewAccount(*model.sheetForm(), "photos");
    // Nothing but the model holds the form while it closes its own sheet.
    EXPECT_TRUE(model.sheetForm()->save());
    EXPECT_EQ(model.sheetForm(), nullptr);
    ASSERT_EQ(model.rows().size(), 2u);
    EXPECT_EQ(model.rows()[1].title, "photos");
    ASSERT_EQ(stored().size(), 2u);
    const auto saved = stored()[1];
    // The new account is the one to look at next: it is selected, with its form.
    EXPECT_EQ(model.selection(), saved.id);
    EXPECT_FALSE(model.showsPlaceholder());
    ASSERT_NE(model.detailForm(), nullptr);
    EXPECT_EQ(model.detailForm()->bucket(), "photos");
    EXPECT_EQ(secrets.item(KeychainStore::baseQuery(saved.id)), "secret");
    service.releaseAll();
    queue.runPending();
    EXPECT_EQ(service.calls("add").size(), 2u);
    EXPECT_EQ(service.calls("add")[1].identifier, saved.id.string());

    // A cancelled sheet selects nothing and keeps the selection.
    model.addAccount();
    fillNewAccount(*model.sheetForm(), "typed");
    model.sheetForm()->cancel();
    EXPECT_EQ(model.selection(), saved.id);
}

TEST_F(AccountSettingsViewModelTest, ADamagedAccountsFileShowsTheMountedAccountsReadOnly) {
    const auto work = makeAccount("Work", "work");
    const auto home = makeAccount("Home", "home");
    store({work, home});
    // The domains were registered while the file could still be read.
    manager->applyDomains();
    service.releaseDomains({{work.id.string(), "Work"}, {home.id.string(), "Home"}});
    queue.runPending();
    service.releaseAll();
    queue.runPending();
    damageAccountsFile();

    model.appear();
    ASSERT_TRUE(model.damageMessage());
    EXPECT_TRUE(model.damageMessage()->starts_with("The accounts file is damaged"))
        << *model.damageMessage();
    EXPECT_EQ(model.rows(),
              (std::vector<Row>{{work.id, "Work", "Mounted \u2014 read-only", true},
                                {home.id, "Home", "Mounted \u2014 read-only", true}}));
    // Nothing can be stored now, so nothing offers to, the placeholder's hint included.
    EXPECT_FALSE(model.addEnabled());
    EXPECT_TRUE(model.showsPlaceholder());
    EXPECT_EQ(model.placeholderTitle(), "No Account Selected");
    EXPECT_EQ(model.placeholderDescription(),
              "Accounts can be added and edited again once the accounts file is repaired.");
    model.select(home.id);
    EXPECT_FALSE(model.removeEnabled());
    EXPECT_TRUE(model.showsPlaceholder());
    EXPECT_EQ(model.placeholderTitle(), "Home");
    EXPECT_EQ(model.placeholderDescription(),
              "This account stays mounted, but it cannot be edited until the accounts file is "
              "repaired.");

    // Repaired, the tab lists the file's accounts again, editable.
    store({work, home});
    model.appear();
    EXPECT_EQ(model.damageMessage(), std::nullopt);
    EXPECT_TRUE(model.addEnabled());
    EXPECT_EQ(model.rows(),
              (std::vector<Row>{{work.id, "Work", "work"}, {home.id, "Home", "home"}}));
    EXPECT_FALSE(model.showsPlaceholder());
}

TEST_F(AccountSettingsViewModelTest, InputNotYetSavedIsKnownUntilItIsSavedOrDropped) {
    const auto work = makeAccount("Work", "work");
    store({work});
    model.appear();
    EXPECT_FALSE(model.hasUnsavedInput());

    model.addAccount();
    EXPECT_FALSE(model.hasUnsavedInput());  // an untouched sheet loses nothing
    model.sheetForm()->setBucket("typed");
    EXPECT_TRUE(model.hasUnsavedInput());
    model.sheetForm()->cancel();
    EXPECT_FALSE(model.hasUnsavedInput());

    model.select(work.id);
    ASSERT_NE(model.detailForm(), nullptr);
    EXPECT_FALSE(model.hasUnsavedInput());
    model.detailForm()->setRegion("eu-west-1");
    EXPECT_TRUE(model.hasUnsavedInput());
    model.detailForm()->save();
    EXPECT_FALSE(model.hasUnsavedInput());
}

// Every way of leaving a form with unsaved input asks first, and the default answer (Return, or
// closing the question) keeps the input.
TEST_F(AccountSettingsViewModelTest, LeavingUnsavedInputAsksAndTheDefaultKeepsIt) {
    const auto work = makeAccount("Work", "work");
    const auto home = makeAccount("Home", "home");
    store({work, home});
    model.appear();
    struct Case {
        const char* name;
        bool typed;
        std::optional<int> answer;  // none: nothing is asked
        bool left;
    };
    const std::vector<Case> cases = {
        {"nothing typed leaves at once", false, std::nullopt, true},
        {"typed, the default answer keeps it", true, 0, false},
        {"typed, discarded on purpose", true, 1, true},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        {
            SCOPED_TRACE("closing the add-account window");
            alerts.shown.clear();
            alerts.holdAnswers = true;
            model.addAccount();
            const auto sheet = model.sheetForm();
            if (testCase.typed) {
                sheet->setBucket("typed");
            }
            model.requestCloseSheet();
            if (testCase.answer) {
                ASSERT_EQ(alerts.shown.size(), 1u);
                EXPECT_EQ(alerts.shown[0].message, "Discard the new account?");
                EXPECT_EQ(alerts.shown[0].buttons,
                          (std::vector<std::string>{"Keep Editing", "Discard"}));
                EXPECT_EQ(alerts.shown[0].closeAnswer, 0);
                EXPECT_EQ(model.sheetForm(), sheet);  // not before the answer
                alerts.answer(*testCase.answer);
            } else {
                EXPECT_TRUE(alerts.shown.empty());
            }
            EXPECT_EQ(model.sheetForm() == nullptr, testCase.left);
            if (!testCase.left) {
                EXPECT_EQ(model.sheetForm()->bucket(), "typed");
            }
            model.closeSheet();
        }
        {
            SCOPED_TRACE("choosing another account");
            alerts.shown.clear();
            model.select(work.id);
            if (testCase.typed) {
                model.detailForm()->setDisplayName("Renamed");
            }
            model.choose(home.id);
            if (testCase.answer) {
                ASSERT_EQ(alerts.shown.size(), 1u);
                EXPECT_EQ(alerts.shown[0].message, "Discard the changes to \u201cWork\u201d?");
                EXPECT_EQ(alerts.shown[0].closeAnswer, 0);
                EXPECT_EQ(model.selection(), work.id);
                alerts.answer(*testCase.answer);
            } else {
                EXPECT_TRUE(alerts.shown.empty());
            }
            EXPECT_EQ(model.selection(), testCase.left ? home.id : work.id);
            if (!testCase.left) {
                EXPECT_EQ(model.detailForm()->displayName(), "Renamed");
            }
            model.select(std::nullopt);
        }
    }
}

TEST_F(AccountSettingsViewModelTest, AFailedSaveKeepsTheSheetOpenWithItsError) {
    model.appear();
    damageAccountsFile();
    model.addAccount();
    const auto form = model.sheetForm();
    fillNewAccount(*form, "photos");
    EXPECT_FALSE(form->save());
    EXPECT_EQ(model.sheetForm(), form);
    ASSERT_TRUE(form->saveError());
    EXPECT_NE(form->saveError()->find("damaged"), std::string::npos) << *form->saveError();
    EXPECT_EQ(form->bucket(), "photos");
}

TEST_F(AccountSettingsViewModelTest, ASheetOutlivingItsModelClosesNothing) {
    std::shared_ptr<AccountFormViewModel> form;
    {
        AccountSettingsViewModel shortLived{
            {*manager, queue, tasks, secrets, dir.path(), {}, alerts}};
        shortLived.addAccount();
        form = shortLived.sheetForm();
    }
    form->cancel();
    fillNewAccount(*form, "late");
    EXPECT_TRUE(form->save());
    EXPECT_EQ(stored().size(), 1u);
}

}  // namespace
}  // namespace corvane::viewmodels
