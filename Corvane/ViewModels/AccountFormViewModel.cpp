/*
 * Presents an account editor to a form: each setter writes one field into the editor and calls
 * valuesChanged, and every change the editor announces is re-emitted as the form's own changed
 * signal. The read-only properties derive titles, placeholders and enabled states from the
 * editor's flavor, completeness, testing state and stored secret. Forms are made through create as
 * shared pointers, because save and cancel take shared_from_this before dismissing.
 */
#include "Corvane/ViewModels/AccountFormViewModel.hpp"

#include <utility>

#include "Corvane/ViewModels/Texts.hpp"

namespace corvane::viewmodels {

std::shared_ptr<AccountFormViewModel> AccountFormViewModel::create(Dependencies dependencies) {
    return std::shared_ptr<AccountFormViewModel>(new AccountFormViewModel(std::move(dependencies)));
}

AccountFormViewModel::AccountFormViewModel(Dependencies dependencies)
    : editor_(std::move(dependencies.editor)),
      isSheet_(dependencies.isSheet),
      dismiss_(std::move(dependencies.dismiss)) {
    // The lambda captures this; the destructor disconnects it, so the editor does not call into a
    // destroyed form.
    editorToken_ = editor_->changed.connect([this] { changed.emit(); });
}

AccountFormViewModel::~AccountFormViewModel() {
    // A connection test still running holds the editor only weakly; once the form goes, the
    // editor goes with it and the test's answer is dropped.
    editor_->changed.disconnect(editorToken_);
}

void AccountFormViewModel::edited() {
    editor_->valuesChanged();
}

void AccountFormViewModel::setDisplayName(std::string text) {
    editor_->displayName = std::move(text);
    edited();
}

void AccountFormViewModel::setEndpoint(std::string text) {
    editor_->endpoint = std::move(text);
    edited();
}

void AccountFormViewModel::setRegion(std::string text) {
    editor_->region = std::move(text);
    edited();
}

void AccountFormViewModel::setBucket(std::string text) {
    editor_->bucket = std::move(text);
    edited();
}

void AccountFormViewModel::setPrefix(std::string text) {
    editor_->prefix = std::move(text);
    edited();
}

void AccountFormViewModel::setCacheCapMB(std::string text) {
    editor_->cacheCapMB = std::move(text);
    edited();
}

void AccountFormViewModel::setAccessKeyID(std::string text) {
    editor_->accessKeyID = std::move(text);
    edited();
}

void AccountFormViewModel::setSecretKey(std::string text) {
    editor_->secretKey = std::move(text);
    edited();
}

void AccountFormViewModel::setUsePathStyle(bool on) {
    editor_->usePathStyle = on;
    edited();
}

const std::array<ProviderFlavor, 5>& AccountFormViewModel::pickerKinds() {
    return ProviderFlavors::allCases;
}

std::vector<std::string> AccountFormViewModel::pickerItems() const {
    std::vector<std::string> items;
    for (const auto name : text::kServiceNames) {
        items.emplace_back(name);
    }
    return items;
}

// The position of the current flavor in pickerKinds, the same index choosePickerIndex takes back.
std::size_t AccountFormViewModel::pickerIndex() const {
    const auto& kinds = pickerKinds();
    for (std::size_t index = 0; index < kinds.size(); ++index) {
        if (kinds[index] == flavor()) {
            return index;
        }
    }
    return kinds.size() - 1;  // unreachable: every kind is listed
}

void AccountFormViewModel::setFlavor(ProviderFlavor flavor) {
    editor_->setFlavor(flavor);
}

void AccountFormViewModel::choosePickerIndex(std::size_t index) {
    // An index out of range is ignored.
    if (index < pickerKinds().size()) {
        setFlavor(pickerKinds()[index]);
    }
}

std::string_view AccountFormViewModel::endpointTitle() const {
    return flavor() == ProviderFlavor::aws ? text::kEndpointOptional : text::kEndpoint;
}

std::string_view AccountFormViewModel::endpointPlaceholder() const {
    return endpointHint(flavor());
}

bool AccountFormViewModel::showAwsCaption() const {
    return flavor() == ProviderFlavor::aws;
}

// New account: the plain title; existing account: "missing" when the stored secret has a problem,
// otherwise "unchanged".
std::string_view AccountFormViewModel::secretPlaceholder() const {
    if (!editor_->existingID()) {
        return text::kSecretAccessKey;
    }
    // "Unchanged" would promise a secret the account's folder cannot work without.
    return editor_->storedSecretProblem() ? text::kSecretMissing : text::kSecretUnchanged;
}

bool AccountFormViewModel::isComplete() const {
    return editor_->isComplete();
}

std::string_view AccountFormViewModel::testButtonTitle() const {
    return testing() ? text::kTesting : text::kTestConnection;
}

// False while a test runs, so testConnection cannot start a second one.
bool AccountFormViewModel::testEnabled() const {
    return !testing() && isComplete();
}

std::optional<AccountFormViewModel::TestResult> AccountFormViewModel::testResult() const {
    const auto& result = editor_->testResult();
    if (!result) {
        return std::nullopt;
    }
    if (result->ok) {
        return TestResult{true, result->message, kTestOkSymbol, Tint::green};
    }
    return TestResult{false, result->message, kTestFailedSymbol, Tint::red};
}

void AccountFormViewModel::testConnection() {
    // Rechecked here, so a call from anywhere follows the same rule as the button.
    if (testEnabled()) {
        editor_->testConnection();
    }
}

bool AccountFormViewModel::save() {
    // Return reaches the default button's action even where the binding lags behind.
    if (!saveEnabled()) {
        return false;
    }
    // Closing the sheet may drop every other owner of this form.
    const auto keepAlive = shared_from_this();
    // Returns false both when saving fails and when the form is not a sheet; true only after a
    // sheet has saved and dismiss_, if set, has run.
    if (!editor_->save() || !isSheet_) {
        return false;
    }
    if (dismiss_) {
        dismiss_();
    }
    return true;
}

void AccountFormViewModel::cancel() {
    // Outside a sheet there is nothing to dismiss, so cancel does nothing.
    if (isSheet_ && dismiss_) {
        // As in save, dismissing may drop the last other owner.
        const auto keepAlive = shared_from_this();
        dismiss_();
    }
}

}  // namespace corvane::viewmodels
