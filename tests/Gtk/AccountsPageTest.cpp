/*
 * Tests the accounts settings page by driving an AccountsPage widget inside a real GTK window, the
 * way a user would. The page is backed by an AccountSettingsViewModel wired to a DomainManager, a
 * scripted domain service, an in-memory secret backend and a temporary container folder. Each test
 * finds widgets by name and emits GTK signals for clicks, typing, row activation and focus moves.
 * It runs the main context until asynchronous answers arrive, then checks the widgets and what
 * AccountStore and KeychainStore hold. Questions appear through GtkAlertPresenter, and tests
 * answer them with "activate-default" or by clicking the numbered alert buttons.
 */
#include "Corvane/Gtk/AccountsPage.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "Corvane/Core/AccountsFileWatch.hpp"
#include "Corvane/Core/DomainManager.hpp"
#include "Corvane/Core/GLibMainQueue.hpp"
#include "Corvane/Core/WorkerThread.hpp"
#include "Corvane/Gtk/GtkAlertPresenter.hpp"
#include "Corvane/Gtk/SettingsWindow.hpp"
#include "Corvane/ViewModels/AccountSettingsViewModel.hpp"
#include "Platform/ContainerLayout.hpp"
#include "SharedModels/AccountStore.hpp"
#include "SharedModels/KeychainStore.hpp"
#include "support/GtkTestSupport.hpp"
#include "support/InMemorySecretBackend.hpp"
#include "support/MotoServer.hpp"
#include "support/ScriptedDomainService.hpp"
#include "support/TempDir.hpp"

namespace corvane {
namespace {

using test::findWidget;
using test::runMainContextUntil;
using test::widgetText;

// Each call gets a fresh random id, so two accounts built here never share an id. The fixed
// endpoint and region are the values OpeningAFormShowsTheValuesAsStored expects to see in the
// form. No secret is stored here; tests that need one set it through KeychainStore. Flavor, path
// style, prefix and cache cap keep their AccountConfig defaults.
AccountConfig storedAccount(const std::string& name, const std::string& bucket) {
    AccountConfig account;
    account.id = platform::Uuid::random();
    account.displayName = name;
    account.endpoint = "https://s3.eu-central-1.example.test";
    account.region = "eu-central-1";
    account.bucket = bucket;
    account.accessKeyID = "AKID";
    return account;
}

bool hasClass(GtkWidget* widget, const char* name) {
    return gtk_widget_has_css_class(widget, name);
}

// An ASSERT inside a void helper returns only from the helper: the failure is recorded and the
// calling test carries on. The sensitivity check makes a click on a disabled button fail, naming
// the widget, instead of emitting "clicked" on it anyway.
void click(GtkWidget* button) {
    ASSERT_NE(button, nullptr);
    ASSERT_TRUE(gtk_widget_is_sensitive(button)) << gtk_widget_get_name(button);
    g_signal_emit_by_name(button, "clicked");
}

// Replaces the whole text rather than appending, so the entry's change handlers see the final
// value in a single step.
void type(GtkWidget* entry, const std::string& text) {
    ASSERT_NE(entry, nullptr);
    gtk_editable_set_text(GTK_EDITABLE(entry), text.c_str());
}

// g_object_get copies string properties into a new allocation that the caller must g_free. An
// unset placeholder comes back as null and is returned as "".
std::string placeholderOf(GtkWidget* entry) {
    gchar* text = nullptr;
    g_object_get(entry, "placeholder-text", &text, nullptr);
    std::string result = text != nullptr ? text : "";
    g_free(text);
    return result;
}

class AccountsPageTest : public ::testing::Test {
  protected:
    // gtk_init_check fails without a display, and the message points at the wrapper script. The
    // temp container is handed to AccountStore before the page is built. appear() is called only
    // after the page widget is mapped inside the presented window.
    void SetUp() override {
        ASSERT_TRUE(gtk_init_check()) << "no display: run under tests/support/run-ui-test.sh";
        AccountStore::corvaneFolderURL(container.path());
        page = std::make_unique<gtk::AccountsPage>(model);
        window = GTK_WINDOW(gtk_window_new());
        gtk_window_set_default_size(window, 760, 620);
        gtk_window_set_child(window, page->widget());
        gtk_window_present(window);
        ASSERT_TRUE(runMainContextUntil([&] { return gtk_widget_get_mapped(page->widget()); }));
        page->appear();
    }
    // The page is dropped while the window still holds its widgets, and only then is the window
    // destroyed. Releasing every held service request and draining the main context lets queued
    // callbacks run before the fixture's members are destroyed.
    void TearDown() override {
        page.reset();
        if (window != nullptr) {
            gtk_window_destroy(window);
        }
        service.releaseAll();
        test::drainMainContext();
    }

    GtkWidget* pageWidget(const char* name) { return findWidget(page->widget(), name); }
    // Returns null when no sheet is open, so tests can check that a sheet widget is gone without a
    // separate sheetWindow() test.
    GtkWidget* sheetWidget(const char* name) {
        return page->sheetWindow() != nullptr ? findWidget(page->sheetWindow(), name) : nullptr;
    }
    GtkListBox* list() { return GTK_LIST_BOX(pageWidget("accounts-list")); }
    // Counts rows by walking indices until gtk_list_box_get_row_at_index returns null. list() is
    // looked up again on each step, so the count reflects the page's current list.
    int rowCount() {
        int count = 0;
        while (gtk_list_box_get_row_at_index(list(), count) != nullptr) {
            ++count;
        }
        return count;
    }
    // Looks up the named part inside the row at that index, for example the title or the subtitle
    // label.
    std::string rowText(int index, const char* part) {
        return widgetText(
            findWidget(GTK_WIDGET(gtk_list_box_get_row_at_index(list(), index)), part));
    }
    // As a click, Return or Space on the row.
    void selectRow(int index) {
        GtkListBoxRow* row = gtk_list_box_get_row_at_index(list(), index);
        ASSERT_NE(row, nullptr);
        g_signal_emit_by_name(row, "activate");
    }
    // Writes the accounts file and then calls appear() again, so the page reloads the list from
    // what was just stored.
    void storeAndShow(const std::vector<AccountConfig>& accounts) {
        AccountStore::save(container.path(), accounts);
        page->appear();
    }
    std::vector<AccountConfig> stored() const { return AccountStore::load(container.path()); }
    // The removal's question, once the domain's count of files not yet uploaded is answered.
    GtkWindow* removalQuestion(std::int64_t pendingFiles) {
        // Removal first asks the scripted service for the domain's pending changes. This waits for
        // that request, answers it with the given count and no error, then waits for the alert.
        // EXPECT is used because the helper returns a value; callers ASSERT that the result is not
        // null.
        EXPECT_TRUE(runMainContextUntil([&] { return !service.pending().empty(); }));
        EXPECT_TRUE(service.releasePending({}, {pendingFiles, {}}));
        EXPECT_TRUE(runMainContextUntil([&] { return alerts.currentWindow() != nullptr; }));
        return alerts.currentWindow();
    }
    // What Tab and Shift+Tab do in the window.
    void moveFocus(GtkDirectionType direction) {
        // Draining after the signal lets focus handlers queued by the move run before the caller
        // inspects focus or selection.
        g_signal_emit_by_name(window, "move-focus", direction);
        test::drainMainContext();
    }
    // A null ancestor, such as a form that is not built, gives false instead of matching whatever
    // has focus.
    bool focusWithin(GtkWidget* ancestor) {
        GtkWidget* focus = gtk_root_get_focus(GTK_ROOT(window));
        return focus != nullptr && ancestor != nullptr &&
               (focus == ancestor || gtk_widget_is_ancestor(focus, ancestor));
    }

    // Members initialize in declaration order. The container path exists before the manager and
    // model take it, and the manager exists before the model holds *manager. They are destroyed in
    // reverse, so the model goes before the manager it refers to.
    testing::TempDir container;
    app::GLibMainQueue queue;
    app::TaskThreads tasks;
    testing::ScriptedDomainService service;
    testing::InMemorySecretBackend secrets;
    std::shared_ptr<app::DomainManager> manager =
        app::DomainManager::create({queue, service, secrets, container.path()});
    gtk::GtkAlertPresenter alerts;
    viewmodels::AccountSettingsViewModel model{
        {*manager, queue, tasks, secrets, container.path(), {}, alerts}};
    std::unique_ptr<gtk::AccountsPage> page;
    GtkWindow* window = nullptr;
};

// A fresh fixture has an empty container: no rows, the placeholder shown, and no form until an
// account is selected.
TEST_F(AccountsPageTest, WithoutAccountsThePlaceholderShowsAndRemoveIsOff) {
    EXPECT_EQ(rowCount(), 0);
    EXPECT_TRUE(gtk_widget_get_visible(pageWidget("account-placeholder")));
    EXPECT_EQ(widgetText(pageWidget("placeholder-title")), "No Account Selected");
    EXPECT_EQ(widgetText(pageWidget("placeholder-description")),
              "Add an S3 account to mount it in the file manager.");
    EXPECT_EQ(widgetText(pageWidget("add-account-label")), "Add Account");
    EXPECT_EQ(widgetText(pageWidget("remove-account-label")), "Remove");
    EXPECT_TRUE(gtk_widget_is_sensitive(pageWidget("add-account")));
    EXPECT_FALSE(gtk_widget_is_sensitive(pageWidget("remove-account")));
    EXPECT_EQ(pageWidget("account-form"), nullptr);
}

TEST_F(AccountsPageTest, AddsAnAccountThroughTheSheetAfterTestingItAgainstAServer) {
    // The shared server is reset so buckets from other tests do not leak in. Only "photos" exists,
    // so the first connection test against "no-such-bucket" must fail.
    auto& moto = testing::MotoServer::shared();
    moto.reset();
    moto.createBucket("photos");

    click(pageWidget("add-account"));
    ASSERT_NE(page->sheetWindow(), nullptr);
    // The sheet is modal and transient for the fixture window. Its default widget is Save, so
    // Return saves. Test and Save stay disabled while the required fields are empty.
    EXPECT_TRUE(gtk_window_get_modal(page->sheetWindow()));
    EXPECT_EQ(gtk_window_get_transient_for(page->sheetWindow()), window);
    EXPECT_EQ(gtk_window_get_default_widget(page->sheetWindow()), sheetWidget("save-button"));
    EXPECT_TRUE(gtk_widget_get_visible(sheetWidget("cancel-button")));
    EXPECT_FALSE(gtk_widget_is_sensitive(sheetWidget("test-button")));
    EXPECT_FALSE(gtk_widget_is_sensitive(sheetWidget("save-button")));
    EXPECT_EQ(placeholderOf(sheetWidget("secret-entry")), "Secret Access Key");

    // Choosing the self-hosted kind applies its defaults.
    gtk_drop_down_set_selected(GTK_DROP_DOWN(sheetWidget("service-picker")), 3);
    // Picker index 3 turns path style on and leaves the endpoint empty with a local placeholder;
    // the saved account later comes back with the minio flavor.
    EXPECT_TRUE(gtk_switch_get_active(GTK_SWITCH(sheetWidget("path-style-switch"))));
    EXPECT_EQ(widgetText(sheetWidget("endpoint-entry")), "");
    EXPECT_EQ(widgetText(sheetWidget("endpoint-title")), "Endpoint URL");
    EXPECT_EQ(placeholderOf(sheetWidget("endpoint-entry")), "http://127.0.0.1:9000");
    EXPECT_FALSE(gtk_widget_get_visible(sheetWidget("aws-caption")));

    // Markup characters in the name check that the text is kept and shown literally: the row title
    // is later compared equal to this raw string.
    type(sheetWidget("display-name-entry"), "Holiday <i>photos &amp; more");
    type(sheetWidget("endpoint-entry"), moto.endpoint());
    type(sheetWidget("bucket-entry"), "no-such-bucket");
    type(sheetWidget("access-key-entry"), testing::MotoServer::accessKeyId());
    type(sheetWidget("secret-entry"), testing::MotoServer::secretAccessKey());
    ASSERT_TRUE(gtk_widget_is_sensitive(sheetWidget("save-button")));

    // A bucket the server does not have: what failed and what to check, in red and in full.
    click(sheetWidget("test-button"));
    // While a test runs, the button reads "Testing…" and is disabled, but Save stays enabled.
    EXPECT_EQ(widgetText(sheetWidget("test-button")), "Testing\u2026");
    EXPECT_FALSE(gtk_widget_is_sensitive(sheetWidget("test-button")));
    EXPECT_TRUE(gtk_widget_is_sensitive(sheetWidget("save-button")));
    // Waits for the form's own testing flag to drop rather than a fixed delay, since the check
    // runs against the server.
    ASSERT_TRUE(runMainContextUntil([&] { return !model.sheetForm()->testing(); }));
    EXPECT_TRUE(gtk_widget_get_visible(sheetWidget("test-result")));
    EXPECT_EQ(widgetText(sheetWidget("test-result-label")), app::connection_text::kNoSuchBucket);
    EXPECT_TRUE(hasClass(sheetWidget("test-result-label"), "error"));
    EXPECT_EQ(gtk_label_get_ellipsize(GTK_LABEL(sheetWidget("test-result-label"))),
              PANGO_ELLIPSIZE_NONE);
    EXPECT_EQ(gtk_label_get_lines(GTK_LABEL(sheetWidget("test-result-label"))), -1);

    type(sheetWidget("bucket-entry"), "photos");
    click(sheetWidget("test-button"));
    EXPECT_FALSE(gtk_widget_get_visible(sheetWidget("test-result")));  // cleared for the new test
    ASSERT_TRUE(runMainContextUntil([&] { return !model.sheetForm()->testing(); }));
    EXPECT_EQ(widgetText(sheetWidget("test-result-label")), "Connected");
    EXPECT_TRUE(hasClass(sheetWidget("test-result-label"), "success"));
    EXPECT_FALSE(hasClass(sheetWidget("test-result-label"), "error"));
    EXPECT_EQ(widgetText(sheetWidget("test-button")), "Test Connection");

    // A name no mount folder can carry is refused in the sheet, which keeps what was typed.
    type(sheetWidget("display-name-entry"), "Holiday/photos");
    // The sheet stays open after the refused save and nothing is stored; the error names the
    // offending "/" in quotes.
    click(sheetWidget("save-button"));
    ASSERT_NE(page->sheetWindow(), nullptr);
    EXPECT_TRUE(gtk_widget_get_visible(sheetWidget("save-error")));
    EXPECT_NE(widgetText(sheetWidget("save-error")).find("\"/\""), std::string::npos);
    EXPECT_TRUE(stored().empty());
    type(sheetWidget("display-name-entry"), "Holiday <i>photos &amp; more");

    click(sheetWidget("save-button"));
    // A successful save closes the sheet at once: sheetWindow() is null right after the click
    // returns.
    EXPECT_EQ(page->sheetWindow(), nullptr);
    test::drainMainContext();  // the closed sheet's widgets go on the next turn

    const auto accounts = stored();
    ASSERT_EQ(accounts.size(), 1u);
    EXPECT_EQ(accounts[0].displayName, "Holiday <i>photos &amp; more");
    EXPECT_EQ(accounts[0].endpoint, moto.endpoint());
    EXPECT_EQ(accounts[0].bucket, "photos");
    // Path style and the minio flavor come from the picker's defaults, not from anything typed.
    EXPECT_TRUE(accounts[0].usePathStyle);
    EXPECT_EQ(accounts[0].flavor, ProviderFlavor::minio);
    // The secret is read back through KeychainStore under the new account's id.
    EXPECT_EQ(KeychainStore::secret(secrets, container.path(), accounts[0].id),
              testing::MotoServer::secretAccessKey());

    // Listed, shown as typed, and selected with its form.
    ASSERT_EQ(rowCount(), 1);
    EXPECT_EQ(rowText(0, "account-row-title"), "Holiday <i>photos &amp; more");
    EXPECT_EQ(rowText(0, "account-row-subtitle"), "photos");
    // The new account is selected after the save and its form fills the detail pane.
    EXPECT_EQ(gtk_list_box_get_selected_row(list()), gtk_list_box_get_row_at_index(list(), 0));
    EXPECT_NE(pageWidget("account-form"), nullptr);

    // The domain manager registers the new account's domain.
    ASSERT_TRUE(runMainContextUntil([&] {
        service.releaseAll();
        test::drainMainContext();
        return !service.calls("add").empty();
    }));
    EXPECT_EQ(service.calls("add")[0].identifier, accounts[0].id.string());
}

// An endpoint without its scheme was stored although the test had just refused it; the folder
// then answered "Permission denied". And an old answer stayed after the fields changed.
TEST_F(AccountsPageTest, SaveRefusesAnEndpointBesideItsFieldAndEditsClearTheLastAnswer) {
    click(pageWidget("add-account"));
    ASSERT_NE(page->sheetWindow(), nullptr);
    // An endpoint with no scheme is the case under test. The connection test reports it in the
    // result area, and the field error appears only after Save.
    type(sheetWidget("endpoint-entry"), "127.0.0.1:24010");
    type(sheetWidget("bucket-entry"), "photos");
    type(sheetWidget("access-key-entry"), "AKID");
    type(sheetWidget("secret-entry"), "secret");
    EXPECT_FALSE(gtk_widget_get_visible(sheetWidget("endpoint-error")));

    click(sheetWidget("test-button"));
    ASSERT_TRUE(runMainContextUntil([&] { return !model.sheetForm()->testing(); }));
    EXPECT_EQ(widgetText(sheetWidget("test-result-label")), app::connection_text::kBadEndpoint);

    click(sheetWidget("save-button"));
    ASSERT_NE(page->sheetWindow(), nullptr);
    EXPECT_TRUE(stored().empty());
    EXPECT_TRUE(gtk_widget_get_visible(sheetWidget("endpoint-error")));
    EXPECT_EQ(widgetText(sheetWidget("endpoint-error")), app::connection_text::kBadEndpoint);
    EXPECT_FALSE(gtk_widget_get_visible(sheetWidget("bucket-error")));

    // Adding the scheme hides the field error and the stale test result together.
    type(sheetWidget("endpoint-entry"), "http://127.0.0.1:24010");
    EXPECT_FALSE(gtk_widget_get_visible(sheetWidget("endpoint-error")));
    EXPECT_FALSE(gtk_widget_get_visible(sheetWidget("test-result")));  // it spoke of old values
}

TEST_F(AccountsPageTest, ADamagedAccountsFileIsNamedAtTheTopAndTheMountedAccountsListed) {
    EXPECT_FALSE(gtk_widget_get_visible(pageWidget("accounts-damage")));
    AccountConfig work;
    work.id = platform::Uuid::random();
    work.displayName = "Work";
    work.bucket = "work";
    // The manager learns of one registered domain, "Work", through the scripted service. Only the
    // domain id and name reach it here.
    manager->applyDomains();
    ASSERT_TRUE(service.releaseDomains({{work.id.string(), "Work"}}));
    ASSERT_TRUE(runMainContextUntil([&] {
        test::drainMainContext();
        return !manager->registeredDomains().empty();
    }));
    // The temporary ofstream is flushed and closed at the end of the full expression, so the
    // broken file is complete before appear() reads it.
    std::ofstream(platform::ContainerLayout(container.path()).accountsFile()) << "[{ broken";

    page->appear();
    GtkWidget* damage = pageWidget("accounts-damage");
    EXPECT_TRUE(gtk_widget_get_visible(damage));
    EXPECT_TRUE(widgetText(damage).starts_with("The accounts file is damaged"))
        << widgetText(damage);
    // With the file unreadable, the list comes from the registered domains and marks each as
    // mounted and read-only.
    ASSERT_EQ(rowCount(), 1);
    EXPECT_EQ(rowText(0, "account-row-title"), "Work");
    EXPECT_EQ(rowText(0, "account-row-subtitle"), "Mounted \u2014 read-only");
    // Nothing could be saved: the form is not offered.
    EXPECT_FALSE(gtk_widget_is_sensitive(pageWidget("add-account")));
    selectRow(0);
    EXPECT_EQ(pageWidget("account-form"), nullptr);
    EXPECT_EQ(widgetText(pageWidget("placeholder-title")), "Work");
    EXPECT_FALSE(gtk_widget_is_sensitive(pageWidget("remove-account")));
}

TEST_F(AccountsPageTest, TheSheetClosesWithoutSavingOnCancelOrWhenClosed) {
    // Each case closes the sheet one way; every case but Cancel must first ask before discarding
    // typed text.
    struct Case {
        const char* name;
        std::function<void(gtk::AccountsPage&)> close;
    };
    const std::vector<Case> cases = {
        {"Cancel",
         [](gtk::AccountsPage& page) { click(findWidget(page.sheetWindow(), "cancel-button")); }},
        {"the window closed",
         [](gtk::AccountsPage& page) { gtk_window_close(page.sheetWindow()); }},
        {"Escape",
         [](gtk::AccountsPage& page) {
             EXPECT_TRUE(test::pressShortcut(page.sheetWindow(), "Escape"));
         }},
        {"Ctrl+W",
         [](gtk::AccountsPage& page) {
             EXPECT_TRUE(test::pressShortcut(page.sheetWindow(), "<Control>w"));
         }},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        click(pageWidget("add-account"));
        ASSERT_NE(page->sheetWindow(), nullptr);
        type(sheetWidget("bucket-entry"), "typed");
        testCase.close(*page);
        // Cancel discards at once. The other three ways raise the question, whose default answer
        // keeps the sheet.
        if (std::string_view(testCase.name) != "Cancel") {
            // Typed input is not lost to a stray key: the question's default keeps it.
            ASSERT_TRUE(runMainContextUntil([&] {
                return alerts.currentWindow() != nullptr &&
                       gtk_widget_get_mapped(GTK_WIDGET(alerts.currentWindow()));
            }));
            EXPECT_EQ(widgetText(findWidget(alerts.currentWindow(), "alert-message")),
                      "Discard the new account?");
            // "activate-default" answers with the question's default button, as Return would. Then
            // the same close is repeated, and alert-button-1 confirms the discard.
            g_signal_emit_by_name(alerts.currentWindow(), "activate-default");
            EXPECT_TRUE(runMainContextUntil([&] { return alerts.currentWindow() == nullptr; }));
            ASSERT_NE(page->sheetWindow(), nullptr);
            EXPECT_EQ(widgetText(sheetWidget("bucket-entry")), "typed");
            testCase.close(*page);
            ASSERT_TRUE(runMainContextUntil([&] { return alerts.currentWindow() != nullptr; }));
            g_signal_emit_by_name(findWidget(alerts.currentWindow(), "alert-button-1"), "clicked");
            test::drainMainContext();
        }
        // Both the sheet window and the model's sheet form must be gone, not just hidden.
        EXPECT_EQ(page->sheetWindow(), nullptr);
        EXPECT_EQ(model.sheetForm(), nullptr);
        test::drainMainContext();
        // The next sheet starts empty.
        click(pageWidget("add-account"));
        EXPECT_EQ(widgetText(sheetWidget("bucket-entry")), "");
        model.closeSheet();
        test::drainMainContext();
    }
    // None of the four ways of closing wrote an account.
    EXPECT_TRUE(stored().empty());
}

// The add-account window is modal to the settings window it belongs to, never to the panel: Quit
// and About stay in reach while it is open.
TEST_F(AccountsPageTest, TheSheetBlocksOnlyTheSettingsWindow) {
    // The page moves from the fixture's window into a real settings window.
    gtk_window_set_child(window, nullptr);
    // The settings view model needs its own defaults file, kept in a separate temp directory.
    testing::TempDir config;
    app::UserDefaults defaults{config.path() / "defaults.json"};
    viewmodels::GeneralSettingsViewModel general(
        {container.path(), defaults, "1.0", [](bool) {}, nullptr});
    // The settings window takes the page's widget, so the sheet's transient parent becomes the
    // settings window.
    gtk::SettingsWindow settings(nullptr, general, page->widget());
    settings.showTab(gtk::SettingsWindow::kAccountsTab);
    settings.present();
    // The panel stands apart, as the application's other windows do.
    GtkWindow* panel = GTK_WINDOW(gtk_window_new());
    gtk_window_present(panel);
    ASSERT_TRUE(runMainContextUntil([&] {
        return gtk_widget_get_mapped(GTK_WIDGET(settings.window())) &&
               gtk_widget_get_mapped(GTK_WIDGET(panel));
    }));

    click(pageWidget("add-account"));
    ASSERT_NE(page->sheetWindow(), nullptr);
    EXPECT_TRUE(gtk_window_get_modal(page->sheetWindow()));
    // Only the settings window is blocked by the modal sheet; the separate panel window stays
    // usable.
    EXPECT_TRUE(test::blockedByAModalWindow(settings.window()));
    EXPECT_FALSE(test::blockedByAModalWindow(panel));
    model.closeSheet();
    test::drainMainContext();
    // The panel is destroyed here because TearDown destroys only the fixture's own window.
    gtk_window_destroy(panel);
}

// Filling the widgets must not run their change handlers: the picker's first selection would
// otherwise choose the kind again and apply its defaults over the stored values.
TEST_F(AccountsPageTest, OpeningAFormShowsTheValuesAsStored) {
    auto aws = storedAccount("Archive", "archive");
    // An aws account with path style on is a combination the aws defaults would not produce, so
    // any defaults applied while filling the form would show up as a changed switch.
    aws.flavor = ProviderFlavor::aws;
    aws.usePathStyle = true;
    // With a secret stored, the secret entry stays empty and its placeholder says the value is
    // unchanged.
    KeychainStore::setSecret(secrets, container.path(), "stored", aws.id);
    storeAndShow({aws});

    // Each case supplies a finder for the widgets of the form it opens: the selected row's detail
    // pane or the add sheet, which it opens only once.
    struct Case {
        const char* name;
        std::function<GtkWidget*(const char*)> open;
        guint picker;
        bool pathStyle;
        std::string endpoint;
        std::string region;
        std::string secretPlaceholder;
        bool awsCaption;
    };
    const std::vector<Case> cases = {
        {"an aws account with path style on",
         [&](const char* name) {
             selectRow(0);
             return pageWidget(name);
         },
         0, true, "https://s3.eu-central-1.example.test", "eu-central-1",
         "\u2022\u2022\u2022\u2022\u2022\u2022 (unchanged)", true},
        {"a new account",
         [&](const char* name) {
             if (page->sheetWindow() == nullptr) {
                 click(pageWidget("add-account"));
             }
             return sheetWidget(name);
         },
         4, false, "https://", "us-east-1", "Secret Access Key", false},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        auto widget = testCase.open;
        ASSERT_NE(widget("account-form"), nullptr);
        EXPECT_EQ(gtk_drop_down_get_selected(GTK_DROP_DOWN(widget("service-picker"))),
                  testCase.picker);
        EXPECT_EQ(bool(gtk_switch_get_active(GTK_SWITCH(widget("path-style-switch")))),
                  testCase.pathStyle);
        EXPECT_EQ(widgetText(widget("endpoint-entry")), testCase.endpoint);
        EXPECT_EQ(widgetText(widget("region-entry")), testCase.region);
        // Neither account sets a cache cap, so both forms show 2048.
        EXPECT_EQ(widgetText(widget("cache-cap-entry")), "2048");
        EXPECT_EQ(widgetText(widget("secret-entry")), "");
        EXPECT_EQ(placeholderOf(widget("secret-entry")), testCase.secretPlaceholder);
        EXPECT_EQ(gtk_widget_get_visible(widget("aws-caption")), testCase.awsCaption);
    }
    // The sheet is closed before saving the detail form, so the Save button found next is the
    // pane's, not the sheet's.
    model.closeSheet();

    // Saved as opened, the account keeps path style.
    ASSERT_NE(model.detailForm(), nullptr);
    EXPECT_TRUE(model.detailForm()->usePathStyle());
    click(pageWidget("save-button"));
    ASSERT_EQ(stored().size(), 1u);
    EXPECT_TRUE(stored()[0].usePathStyle);
    EXPECT_EQ(stored()[0].flavor, ProviderFlavor::aws);
}

TEST_F(AccountsPageTest, EditsTheSelectedAccountInTheDetailPane) {
    const auto work = storedAccount("Work", "work");
    auto team = storedAccount("Team", "shared");
    team.prefix = "team/2024";
    storeAndShow({work, team});
    ASSERT_EQ(rowCount(), 2);
    // A prefix is shown after the bucket in the subtitle, joined by "/".
    EXPECT_EQ(rowText(1, "account-row-subtitle"), "shared/team/2024");

    selectRow(1);
    EXPECT_FALSE(gtk_widget_get_visible(pageWidget("account-placeholder")));
    EXPECT_TRUE(gtk_widget_is_sensitive(pageWidget("remove-account")));
    // The detail pane shows no Cancel button; the sheet does.
    EXPECT_FALSE(gtk_widget_get_visible(pageWidget("cancel-button")));
    EXPECT_EQ(widgetText(pageWidget("display-name-entry")), "Team");
    EXPECT_EQ(widgetText(pageWidget("prefix-entry")), "team/2024");

    // The form pointer is kept to check that saving reuses the same form instead of rebuilding it.
    GtkWidget* form = pageWidget("account-form");
    type(pageWidget("display-name-entry"), "Team (archive)");
    type(pageWidget("cache-cap-entry"), "512");
    click(pageWidget("save-button"));

    const auto accounts = stored();
    ASSERT_EQ(accounts.size(), 2u);
    EXPECT_EQ(accounts[1].id, team.id);
    EXPECT_EQ(accounts[1].displayName, "Team (archive)");
    EXPECT_EQ(accounts[1].cacheCapMB, 512);
    // The untouched account must come back equal field by field, not just by id.
    EXPECT_EQ(accounts[0], work);
    // The pane keeps its form and values; the row follows the saved name.
    EXPECT_EQ(pageWidget("account-form"), form);
    EXPECT_EQ(widgetText(pageWidget("display-name-entry")), "Team (archive)");
    EXPECT_EQ(rowText(1, "account-row-title"), "Team (archive)");
    EXPECT_EQ(gtk_list_box_get_selected_row(list()), gtk_list_box_get_row_at_index(list(), 1));

    // Unsaved edits go when another account is chosen, once the user says to discard them;
    // the question's default answer keeps them and the row they belong to.
    type(pageWidget("display-name-entry"), "unsaved");
    selectRow(0);
    ASSERT_TRUE(runMainContextUntil([&] {
        return alerts.currentWindow() != nullptr &&
               gtk_widget_get_mapped(GTK_WIDGET(alerts.currentWindow()));
    }));
    // The default answer keeps the edits, and the selection returns to row 1, the row they belong
    // to.
    g_signal_emit_by_name(alerts.currentWindow(), "activate-default");
    EXPECT_TRUE(runMainContextUntil([&] { return alerts.currentWindow() == nullptr; }));
    EXPECT_EQ(widgetText(pageWidget("display-name-entry")), "unsaved");
    EXPECT_EQ(gtk_list_box_get_selected_row(list()), gtk_list_box_get_row_at_index(list(), 1));
    // The second attempt confirms with alert-button-1. The pane then shows Work as stored, and
    // going back to row 1 shows the saved name, not "unsaved".
    selectRow(0);
    ASSERT_TRUE(runMainContextUntil([&] { return alerts.currentWindow() != nullptr; }));
    g_signal_emit_by_name(findWidget(alerts.currentWindow(), "alert-button-1"), "clicked");
    test::drainMainContext();
    EXPECT_EQ(widgetText(pageWidget("display-name-entry")), "Work");
    selectRow(1);
    EXPECT_EQ(widgetText(pageWidget("display-name-entry")), "Team (archive)");

    // A refused save shows its error under the buttons.
    type(pageWidget("cache-cap-entry"), "-1");
    click(pageWidget("save-button"));
    EXPECT_TRUE(gtk_widget_get_visible(pageWidget("save-error")));
    EXPECT_EQ(widgetText(pageWidget("save-error")), app::EditorState::kCacheCapMessage);
    EXPECT_TRUE(hasClass(pageWidget("save-error"), "error"));

    // Return in a field saves, as "Save & Mount" does, and a success clears the error.
    type(pageWidget("cache-cap-entry"), "1024");
    // "activate" on an entry, as Return sends it, saves directly, and the saved cap of 1024 clears
    // the earlier error.
    g_signal_emit_by_name(pageWidget("secret-entry"), "activate");
    EXPECT_EQ(stored()[1].cacheCapMB, 1024);
    EXPECT_FALSE(gtk_widget_get_visible(pageWidget("save-error")));
}

TEST_F(AccountsPageTest, RemovesTheSelectedAccountOnceConfirmed) {
    const auto work = storedAccount("Work", "work");
    const auto home = storedAccount("Home", "home");
    storeAndShow({work, home});
    selectRow(0);
    click(pageWidget("remove-account"));
    // With zero pending files, the question offers "Remove Account" as alert-button-1.
    GtkWindow* question = removalQuestion(0);
    ASSERT_NE(question, nullptr);
    EXPECT_EQ(widgetText(findWidget(question, "alert-button-1")), "Remove Account");
    g_signal_emit_by_name(findWidget(question, "alert-button-1"), "clicked");
    test::drainMainContext();

    ASSERT_EQ(stored().size(), 1u);
    EXPECT_EQ(stored()[0].id, home.id);
    ASSERT_EQ(rowCount(), 1);
    EXPECT_EQ(rowText(0, "account-row-title"), "Home");
    // After the removal nothing is selected, so the placeholder returns and Remove is disabled.
    EXPECT_EQ(gtk_list_box_get_selected_row(list()), nullptr);
    EXPECT_TRUE(gtk_widget_get_visible(pageWidget("account-placeholder")));
    EXPECT_EQ(pageWidget("account-form"), nullptr);
    EXPECT_FALSE(gtk_widget_is_sensitive(pageWidget("remove-account")));
}

// With two accounts, Tab into the second one's details, Shift+Tab back to "Remove" and Enter:
// the focus passing the first row selected it, and the first account went without a word.
TEST_F(AccountsPageTest, TheFocusPassingThroughTheListLeavesTheSelectionAndRemovalAsksByName) {
    const auto first = storedAccount("First", "first");
    const auto second = storedAccount("Second", "second");
    storeAndShow({first, second});
    selectRow(1);
    gtk_widget_grab_focus(GTK_WIDGET(gtk_list_box_get_row_at_index(list(), 1)));
    // Bounds both focus walks, so a focus chain that never reaches its target fails instead of
    // looping forever.
    constexpr int kMaxSteps = 40;
    for (int step = 0; step < kMaxSteps && !focusWithin(pageWidget("account-form")); ++step) {
        moveFocus(GTK_DIR_TAB_FORWARD);
    }
    ASSERT_TRUE(focusWithin(pageWidget("account-form")));
    GtkWidget* remove = pageWidget("remove-account");
    for (int step = 0; step < kMaxSteps && !focusWithin(remove); ++step) {
        moveFocus(GTK_DIR_TAB_BACKWARD);
        // The selection is checked after every backward step: focus passing over row 0 must not
        // select it.
        ASSERT_EQ(model.selection(), second.id) << "after " << step + 1 << " Shift+Tab";
    }
    ASSERT_TRUE(focusWithin(remove));
    // gtk_widget_activate stands in for Enter on the focused Remove button.
    gtk_widget_activate(remove);  // Enter

    GtkWindow* question = removalQuestion(0);
    ASSERT_NE(question, nullptr);
    // The question names the account being removed in curly quotes, here "Second".
    EXPECT_NE(widgetText(findWidget(question, "alert-message")).find("\u201cSecond\u201d"),
              std::string::npos);
    // Return answers the default button, which keeps the account.
    ASSERT_TRUE(runMainContextUntil([&] { return gtk_widget_get_mapped(GTK_WIDGET(question)); }));
    g_signal_emit_by_name(question, "activate-default");
    EXPECT_TRUE(runMainContextUntil([&] { return alerts.currentWindow() == nullptr; }));
    EXPECT_EQ(stored().size(), 2u);
    EXPECT_EQ(model.selection(), second.id);
}

// With the server out of reach, a file written into the folder waits for its upload: removing
// the account deleted it with the replica, without a word.
TEST_F(AccountsPageTest, RemovingAnAccountWithChangesNotYetUploadedSaysHowManyAreLost) {
    // PendingChanges carries either a count or no count with the reason it is unknown. The texts
    // check singular and plural wording and that the reason is quoted into the message.
    struct Case {
        const char* name;
        host::PendingChanges changes;
        std::string informative;
    };
    const std::vector<Case> cases = {
        {"one",
         {1, {}},
         "1 file in its folder holds changes not yet uploaded to the bucket. Removing the account "
         "deletes them, and they exist nowhere else."},
        {"three",
         {3, {}},
         "3 files in its folder hold changes not yet uploaded to the bucket. Removing the account "
         "deletes them, and they exist nowhere else."},
        {"unknown",
         {std::nullopt, "The file provider daemon does not answer."},
         "Whether files in its folder wait for their upload could not be learned: The file "
         "provider daemon does not answer. Removing the account would delete any such changes."},
    };
    const auto work = storedAccount("Work", "work");
    storeAndShow({work});
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        selectRow(0);
        click(pageWidget("remove-account"));
        // Remove is disabled while the pending-changes request is unanswered.
        EXPECT_FALSE(gtk_widget_is_sensitive(pageWidget("remove-account")));  // asking
        ASSERT_TRUE(runMainContextUntil([&] { return !service.pending().empty(); }));
        ASSERT_TRUE(service.releasePending({}, testCase.changes));
        ASSERT_TRUE(runMainContextUntil([&] { return alerts.currentWindow() != nullptr; }));
        GtkWindow* question = alerts.currentWindow();
        EXPECT_EQ(widgetText(findWidget(question, "alert-informative")), testCase.informative);
        EXPECT_EQ(widgetText(findWidget(question, "alert-button-0")), "Keep Account");
        // Closing the question loses nothing either.
        gtk_window_close(question);
        test::drainMainContext();
        EXPECT_EQ(alerts.currentWindow(), nullptr);
        EXPECT_EQ(stored().size(), 1u);
        EXPECT_TRUE(gtk_widget_is_sensitive(pageWidget("remove-account")));
    }
    // No case let a removal reach the domain service.
    EXPECT_TRUE(service.calls("remove").empty());
}

// corvane-account remove while the tab is open: the removed account leaves the list; its form,
// holding what was typed, stays, says why it cannot be saved, and Return writes nothing back.
TEST_F(AccountsPageTest, AnAccountRemovedByAnotherProgramLeavesTheListAndIsNotWrittenBack) {
    const auto home = storedAccount("Home", "home");
    const auto work = storedAccount("Work", "work");
    storeAndShow({home, work});
    // The watch calls accountsFileChanged on the manager through the queue when the accounts file
    // changes, as another program's write would.
    manager->applyDomains();
    app::AccountsFileWatch watch(container.path(), queue,
                                 [this] { manager->accountsFileChanged(); });
    selectRow(1);
    ASSERT_NE(pageWidget("account-form"), nullptr);
    type(pageWidget("display-name-entry"), "Work, renamed");

    // Rewriting the file without Work, outside the page, must take its row away once the watch
    // reacts.
    AccountStore::save(container.path(), {home});
    ASSERT_TRUE(runMainContextUntil([&] { return rowCount() == 1; }));
    EXPECT_EQ(rowText(0, "account-row-title"), "Home");
    ASSERT_NE(pageWidget("account-form"), nullptr);
    EXPECT_EQ(widgetText(pageWidget("display-name-entry")), "Work, renamed");
    EXPECT_TRUE(gtk_widget_get_visible(pageWidget("save-error")));
    EXPECT_EQ(widgetText(pageWidget("save-error")), app::DomainManager::kAccountGoneMessage);
    // Emitting "clicked" directly bypasses click()'s sensitivity check, so even a forced save must
    // leave the file holding only Home.
    g_signal_emit_by_name(pageWidget("save-button"), "clicked");
    test::drainMainContext();
    EXPECT_EQ(stored(), std::vector<AccountConfig>{home});
}

TEST_F(AccountsPageTest, WidgetsOutlivingThePageNoLongerReachIt) {
    const auto work = storedAccount("Work", "work");
    storeAndShow({work});
    selectRow(0);
    GtkWidget* add = pageWidget("add-account");
    GtkListBox* accounts = list();
    GtkWidget* displayName = pageWidget("display-name-entry");
    ASSERT_NE(displayName, nullptr);
    // The extra reference keeps the entry alive after the page is destroyed, so typing into it
    // afterwards is still possible.
    g_object_ref(displayName);
    page.reset();  // the window still holds the sidebar
    // Clicking Add, clearing the list selection and typing into the old entry all happen after
    // page.reset(). The model must show none of them: no sheet, the same selection, and the stored
    // name.
    g_signal_emit_by_name(add, "clicked");
    gtk_list_box_unselect_all(accounts);
    type(displayName, "after the page");
    g_object_unref(displayName);
    EXPECT_EQ(model.sheetForm(), nullptr);
    EXPECT_EQ(model.selection(), work.id);
    ASSERT_NE(model.detailForm(), nullptr);
    EXPECT_EQ(model.detailForm()->displayName(), "Work");
}

}  // namespace
}  // namespace corvane
