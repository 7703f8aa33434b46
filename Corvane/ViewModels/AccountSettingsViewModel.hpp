// The Accounts tab: the list of accounts as the domain manager publishes it, the selection, the
// add-account sheet and the detail pane, which shows the selected account's form or, with no
// account selected, a placeholder. It owns no account data: the list is reloaded from the
// accounts file each time the tab comes up, forms save through the domain manager, and removal
// goes through it too.
//
// The detail form lives as long as the same account stays selected and listed: saving in it, or
// the list being published again, keeps its values, last test result and save error; choosing
// another account starts a fresh form over the stored values. The list follows the accounts file
// as other programs change it: an account removed there leaves the list, and its form with it,
// unless the form holds unsaved input, which then stays with the reason it cannot be saved.
//
// Thread safety: main thread only. The domain manager must outlive the model.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Corvane/Core/AppShell.hpp"
#include "Corvane/Core/DomainManager.hpp"
#include "Corvane/Core/EditorState.hpp"
#include "Corvane/Core/MainQueue.hpp"
#include "Corvane/Core/Signal.hpp"
#include "Corvane/Core/WorkerThread.hpp"
#include "Corvane/ViewModels/AccountFormViewModel.hpp"
#include "Platform/SecretBackend.hpp"
#include "Platform/Uuid.hpp"
#include "SharedModels/AccountConfig.hpp"

namespace corvane::viewmodels {

class AccountSettingsViewModel {
  public:
    static constexpr std::string_view kAddSymbol = "plus";
    static constexpr std::string_view kRemoveSymbol = "minus";
    static constexpr std::string_view kPlaceholderSymbol = "externaldrive.badge.icloud";

    struct Dependencies {
        app::DomainManager& domainManager;
        // What every form's editor needs: the connection test's queue and task threads, and the
        // keychain and shared container, where an existing account's stored secret is read.
        app::MainQueue& queue;
        app::TaskThreads& tasks;
        platform::SecretBackend& secrets;
        std::filesystem::path container;
        // The connection test's request; empty for the S3 client.
        app::EditorState::BucketProbe probe;
        // Asks before an account is removed.
        app::AlertPresenter& alerts;
    };

    struct Row {
        platform::Uuid id;
        std::string title;     // the display name, verbatim
        std::string subtitle;  // the bucket, then "/" and the prefix as stored when it has one
        // A registered account shown while the accounts file cannot be read: it has no form.
        bool readOnly = false;
        bool operator==(const Row&) const = default;
    };

    explicit AccountSettingsViewModel(Dependencies dependencies);
    ~AccountSettingsViewModel();
    AccountSettingsViewModel(const AccountSettingsViewModel&) = delete;
    AccountSettingsViewModel& operator=(const AccountSettingsViewModel&) = delete;

    // The tab came up: the list becomes the accounts file's contents (empty when the file is
    // missing or cannot be read). Registers and removes no domain.
    void appear();

    // The accounts file's accounts; while it cannot be read, the registered (mounted) accounts,
    // read-only.
    std::vector<Row> rows() const;
    // While the accounts file cannot be read (as of its last load): why, for the top of the
    // tab. Nothing can be added, edited or removed then.
    const std::optional<std::string>& damageMessage() const {
        return deps_.domainManager.accountsDamage();
    }
    bool addEnabled() const { return !damageMessage().has_value(); }

    const std::optional<platform::Uuid>& selection() const { return selection_; }
    void select(std::optional<platform::Uuid> id);
    // The user chose another account: while the detail form holds unsaved input, asks first
    // whether to discard it (the default answer keeps editing, and the selection then stays).
    void choose(std::optional<platform::Uuid> id);
    // The first listed account with the selected id; none when it is not (or no longer) listed.
    std::optional<AccountConfig> selectedAccount() const;

    std::string_view addTitle() const;
    std::string_view removeTitle() const;
    // Off while the removal of an account is being asked about.
    bool removeEnabled() const { return selectedAccount().has_value() && !asking_; }
    // Asks whether to remove the selected account, naming it and how many of its files hold
    // changes not yet uploaded (lost with it); the default answer keeps it. Once confirmed, the
    // account is deleted and the selection cleared; a refusal is dropped, and the account then
    // stays listed. Kept, the account stays selected.
    void remove();

    // Opens the sheet with a fresh form for a new account, replacing any sheet open before.
    void addAccount();
    // The sheet's form while the sheet is open.
    const std::shared_ptr<AccountFormViewModel>& sheetForm() const { return sheet_; }
    void closeSheet();
    // The user closed the sheet's window (Escape, the window's close button): while the sheet
    // holds unsaved input, asks first whether to discard it; the default answer keeps it open.
    void requestCloseSheet();

    // The detail pane: the placeholder when no listed account is selected, else detailForm().
    bool showsPlaceholder() const { return detail_ == nullptr; }
    std::string_view placeholderTitle() const;
    std::string_view placeholderSymbol() const { return kPlaceholderSymbol; }
    std::string_view placeholderDescription() const;
    const std::shared_ptr<AccountFormViewModel>& detailForm() const { return detail_; }

    // Whether a form holds input that is not saved: the add-account sheet anything typed into
    // it, the detail form anything changed since it came up. Quitting would lose it.
    bool hasUnsavedInput() const;

    // Emitted whenever anything above may have changed.
    app::Signal changed;

  private:
    std::shared_ptr<AccountFormViewModel> makeForm(const std::optional<AccountConfig>& account,
                                                   bool isSheet);
    // Keeps the detail form when the same account is still selected and listed, else replaces
    // or drops it.
    void updateDetail();
    void confirmRemoval(const AccountConfig& account, const host::PendingChanges& changes);
    void removeConfirmed(const AccountConfig& account);

    // Constant after construction.
    Dependencies deps_;
    app::Signal::Token managerToken_ = 0;
    // A sheet's form may outlive the model (the view holds it until its window is gone): its
    // dismissal then finds no model and does nothing.
    std::shared_ptr<AccountSettingsViewModel*> self_;

    // A listed read-only row with the selected id; none when there is none.
    std::optional<Row> selectedReadOnlyRow() const;
    // Selects a newly saved account once its sheet has closed.
    void selectSaved(const platform::Uuid& id);

    // A form's values as typed, to tell whether they changed since the form came up.
    struct TypedValues {
        std::string displayName, endpoint, region, bucket, prefix, accessKeyID, secretKey,
            cacheCapMB;
        bool usePathStyle = false;
        ProviderFlavor flavor = ProviderFlavor::other;
        bool operator==(const TypedValues&) const = default;
    };
    static TypedValues typedValues(const AccountFormViewModel& form);

    TypedValues sheetOpenedWith_;
    TypedValues detailOpenedWith_;
    // Backs placeholderTitle()'s view for a read-only selection.
    mutable std::string readOnlyTitle_;
    std::optional<platform::Uuid> selection_;
    bool asking_ = false;         // a removal waits for its count or its answer
    bool askingDiscard_ = false;  // a discard question waits for its answer
    // Asks whether to discard unsaved input; `discard` runs when the user chooses to.
    void askDiscard(std::string message, std::function<void(AccountSettingsViewModel&)> discard);
    std::shared_ptr<AccountFormViewModel> sheet_;
    // Counts sheets opened, so that a closed sheet's late dismissal cannot close a newer one.
    std::uint64_t sheetNumber_ = 0;
    std::shared_ptr<AccountFormViewModel> detail_;
    platform::Uuid detailID_;
};

}  // namespace corvane::viewmodels
