#include "Corvane/ViewModels/AccountSettingsViewModel.hpp"

#include <utility>

#include "Corvane/Core/AccountsInEffect.hpp"
#include "Corvane/ViewModels/Texts.hpp"
#include "SharedModels/AccountStore.hpp"

namespace corvane::viewmodels {

AccountSettingsViewModel::AccountSettingsViewModel(Dependencies dependencies)
    : deps_(std::move(dependencies)), self_(std::make_shared<AccountSettingsViewModel*>(this)) {
    managerToken_ = deps_.domainManager.changed.connect([this] {
        updateDetail();
        // A save republishes the list: once the detail form describes what is stored, what it
        // holds is saved.
        if (const auto account = selectedAccount();
            detail_ && account && detail_->editor().makeConfig() == *account) {
            detailOpenedWith_ = typedValues(*detail_);
        }
        changed.emit();
    });
}

AccountSettingsViewModel::~AccountSettingsViewModel() {
    *self_ = nullptr;
    deps_.domainManager.changed.disconnect(managerToken_);
}

void AccountSettingsViewModel::appear() {
    // Announced through the domain manager's change, which brings the detail pane up to date.
    deps_.domainManager.reloadAccounts();
}

std::vector<AccountSettingsViewModel::Row> AccountSettingsViewModel::rows() const {
    std::vector<Row> rows;
    if (deps_.domainManager.accountsDamage() && deps_.domainManager.accounts().empty()) {
        // The file's list is empty then, yet these stay mounted: hiding them would suggest
        // they are gone.
        const auto registered = deps_.domainManager.registeredDomains();
        const auto inEffect = app::accountsInEffect(deps_.container, [&] { return registered; });
        if (inEffect.fromDomains) {
            for (const auto& account : inEffect.accounts) {
                rows.push_back(
                    {account.id, account.displayName, std::string(text::kReadOnlyAccount), true});
            }
            return rows;
        }
    }
    for (const auto& account : deps_.domainManager.accounts()) {
        // The prefix exactly as stored: one that starts with "/" shows two slashes in a row.
        auto subtitle =
            account.prefix.empty() ? account.bucket : account.bucket + "/" + account.prefix;
        rows.push_back({account.id, account.displayName, std::move(subtitle)});
    }
    return rows;
}

void AccountSettingsViewModel::select(std::optional<platform::Uuid> id) {
    selection_ = id;
    updateDetail();
    changed.emit();
}

void AccountSettingsViewModel::choose(std::optional<platform::Uuid> id) {
    if (id == selection_) {
        return;
    }
    if (!detail_ || typedValues(*detail_) == detailOpenedWith_) {
        select(id);
        return;
    }
    // The account as stored: its name may be what was changed.
    const auto shown = selectedAccount();
    askDiscard(std::string(text::kDiscardChangesPrefix) +
                   (shown ? shown->displayName : detail_->editor().makeConfig().displayName) +
                   std::string(text::kDiscardChangesSuffix),
               [id](AccountSettingsViewModel& model) { model.select(id); });
}

void AccountSettingsViewModel::requestCloseSheet() {
    if (!sheet_) {
        return;
    }
    if (typedValues(*sheet_) == sheetOpenedWith_) {
        closeSheet();
        return;
    }
    askDiscard(std::string(text::kDiscardNewAccountMessage),
               [number = sheetNumber_](AccountSettingsViewModel& model) {
                   // Not a newer sheet than the one asked about.
                   if (model.sheetNumber_ == number) {
                       model.closeSheet();
                   }
               });
}

void AccountSettingsViewModel::askDiscard(std::string message,
                                          std::function<void(AccountSettingsViewModel&)> discard) {
    if (askingDiscard_) {
        return;
    }
    askingDiscard_ = true;
    app::AlertContent alert;
    alert.message = std::move(message);
    alert.informative = std::string(text::kDiscardInformative);
    // The first button is the default (Return) and closing the alert answers it too: only a
    // deliberate choice loses the input.
    alert.buttons = {std::string(text::kKeepEditing), std::string(text::kDiscard)};
    alert.closeAnswer = 0;
    deps_.alerts.present(alert, [weakSelf = std::weak_ptr(self_), discard](int button) {
        const auto self = weakSelf.lock();
        if (!self || *self == nullptr) {
            return;
        }
        auto& model = **self;
        model.askingDiscard_ = false;
        if (button == 1) {
            discard(model);
        } else {
            // The view put its list selection on the other row: it is put back.
            model.changed.emit();
        }
    });
}

std::optional<AccountConfig> AccountSettingsViewModel::selectedAccount() const {
    if (!selection_) {
        return std::nullopt;
    }
    for (const auto& account : deps_.domainManager.accounts()) {
        if (account.id == *selection_) {
            return account;
        }
    }
    return std::nullopt;
}

std::string_view AccountSettingsViewModel::addTitle() const {
    return text::kAddAccount;
}

std::string_view AccountSettingsViewModel::removeTitle() const {
    return text::kRemove;
}

void AccountSettingsViewModel::remove() {
    const auto account = selectedAccount();
    if (!account || asking_) {
        return;
    }
    asking_ = true;
    changed.emit();
    // Removing the domain deletes its replica, and with it every change not yet uploaded.
    deps_.domainManager.pendingChanges(
        *account, [weakSelf = std::weak_ptr(self_), account = *account](host::PendingChanges c) {
            const auto self = weakSelf.lock();
            if (self && *self != nullptr) {
                (*self)->confirmRemoval(account, c);
            }
        });
}

void AccountSettingsViewModel::confirmRemoval(const AccountConfig& account,
                                              const host::PendingChanges& changes) {
    app::AlertContent alert;
    alert.message = std::string(text::kRemoveQuestionPrefix) + account.displayName +
                    std::string(text::kRemoveQuestionSuffix);
    if (!changes.files) {
        std::string reason = changes.reason;
        if (reason.empty() || reason.back() != '.') {
            reason += '.';
        }
        alert.informative = std::string(text::kRemovePendingUnknownPrefix) + reason +
                            std::string(text::kRemovePendingUnknownLost);
    } else if (*changes.files == 0) {
        alert.informative = std::string(text::kRemoveNothingPending);
    } else {
        alert.informative =
            (*changes.files == 1
                 ? std::string(text::kRemovePendingOne)
                 : std::to_string(*changes.files) + std::string(text::kRemovePendingManySuffix)) +
            std::string(text::kRemovePendingLost);
    }
    // The first button is the default one (Return), and closing the alert answers it too: only
    // a deliberate choice removes anything.
    alert.buttons = {std::string(text::kKeepAccount), std::string(text::kRemoveAccount)};
    alert.closeAnswer = 0;
    deps_.alerts.present(alert, [weakSelf = std::weak_ptr(self_), account](int button) {
        const auto self = weakSelf.lock();
        if (!self || *self == nullptr) {
            return;
        }
        auto& model = **self;
        model.asking_ = false;
        if (button == 1) {
            model.removeConfirmed(account);
        } else {
            model.changed.emit();
        }
    });
}

void AccountSettingsViewModel::removeConfirmed(const AccountConfig& account) {
    try {
        deps_.domainManager.deleteAccount(account);
    } catch (const std::exception&) {
        // The account stays listed; a damaged accounts file is already named in the
        // domain manager's status line.
    }
    select(std::nullopt);
}

std::shared_ptr<AccountFormViewModel> AccountSettingsViewModel::makeForm(
    const std::optional<AccountConfig>& account, bool isSheet) {
    auto editor = app::EditorState::create({deps_.queue, deps_.tasks, deps_.domainManager,
                                            deps_.secrets, deps_.container, deps_.probe},
                                           account);
    std::function<void()> dismiss;
    if (isSheet) {
        dismiss = [weakSelf = std::weak_ptr(self_), number = sheetNumber_] {
            const auto self = weakSelf.lock();
            if (self && *self != nullptr && (*self)->sheetNumber_ == number) {
                AccountSettingsViewModel& model = **self;
                // Saved or cancelled: only a saved account is listed under the sheet's id.
                const auto id = model.sheet_ ? std::optional(model.sheet_->editor().makeConfig().id)
                                             : std::nullopt;
                model.closeSheet();
                if (id) {
                    model.selectSaved(*id);
                }
            }
        };
    }
    return AccountFormViewModel::create({std::move(editor), isSheet, std::move(dismiss)});
}

void AccountSettingsViewModel::addAccount() {
    ++sheetNumber_;
    sheet_ = makeForm(std::nullopt, true);
    sheetOpenedWith_ = typedValues(*sheet_);
    changed.emit();
}

void AccountSettingsViewModel::closeSheet() {
    ++sheetNumber_;
    sheet_.reset();
    changed.emit();
}

std::string_view AccountSettingsViewModel::placeholderTitle() const {
    if (const auto row = selectedReadOnlyRow()) {
        readOnlyTitle_ = row->title;
        return readOnlyTitle_;
    }
    return text::kNoAccountSelected;
}

std::string_view AccountSettingsViewModel::placeholderDescription() const {
    if (selectedReadOnlyRow()) {
        return text::kReadOnlyAccountHint;
    }
    // "Add" is off while the file cannot be read: the hint must not point at it.
    return deps_.domainManager.accountsDamage() ? text::kNoAccountSelectedDamagedHint
                                                : text::kNoAccountSelectedHint;
}

std::optional<AccountSettingsViewModel::Row> AccountSettingsViewModel::selectedReadOnlyRow() const {
    if (!selection_ || !deps_.domainManager.accountsDamage()) {
        return std::nullopt;
    }
    for (auto& row : rows()) {
        if (row.id == *selection_ && row.readOnly) {
            return row;
        }
    }
    return std::nullopt;
}

void AccountSettingsViewModel::selectSaved(const platform::Uuid& id) {
    for (const auto& account : deps_.domainManager.accounts()) {
        if (account.id == id) {
            select(id);
            return;
        }
    }
}

void AccountSettingsViewModel::updateDetail() {
    const auto account = selectedAccount();
    if (!account) {
        if (detail_ && selection_ == detailID_ && typedValues(*detail_) != detailOpenedWith_) {
            // Removed elsewhere while edited here: the input stays, for the user to copy or
            // discard, and the form says why it cannot be saved (a save is refused too).
            detail_->accountRemovedElsewhere(app::DomainManager::kAccountGoneMessage);
            return;
        }
        detail_.reset();
        return;
    }
    if (detail_ && detailID_ == account->id) {
        return;
    }
    detail_ = makeForm(account, false);
    detailID_ = account->id;
    detailOpenedWith_ = typedValues(*detail_);
}

AccountSettingsViewModel::TypedValues AccountSettingsViewModel::typedValues(
    const AccountFormViewModel& form) {
    const auto& editor = form.editor();
    return {editor.displayName,  editor.endpoint,    editor.region,    editor.bucket,
            editor.prefix,       editor.accessKeyID, editor.secretKey, editor.cacheCapMB,
            editor.usePathStyle, editor.flavor()};
}

bool AccountSettingsViewModel::hasUnsavedInput() const {
    return (sheet_ && typedValues(*sheet_) != sheetOpenedWith_) ||
           (detail_ && typedValues(*detail_) != detailOpenedWith_);
}

}  // namespace corvane::viewmodels
