// The account form over one EditorState: the values the fields show and write back, the texts
// that follow the provider kind, the connection test's button and result, and the save. Shown
// in the Accounts tab's detail pane for the selected account and in the add-account sheet.
//
// Writing a field never applies a kind's defaults; only setFlavor() does, and it always does,
// also for the kind already chosen. A binding must therefore not call setFlavor() while it
// fills its picker from flavor().
//
// Thread safety: main thread only. Build it with create(): save() may close the sheet that
// owns the form, and the form keeps itself alive until save() returns.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Corvane/Core/EditorState.hpp"
#include "Corvane/Core/Signal.hpp"
#include "SharedModels/ProviderFlavor.hpp"

namespace corvane::viewmodels {

class AccountFormViewModel : public std::enable_shared_from_this<AccountFormViewModel> {
  public:
    static constexpr std::string_view kTestOkSymbol = "checkmark.circle.fill";
    static constexpr std::string_view kTestFailedSymbol = "xmark.circle.fill";

    struct Dependencies {
        std::shared_ptr<app::EditorState> editor;
        // True in the add-account sheet: "Cancel" shows, and a successful save closes it.
        bool isSheet = false;
        // Closes the sheet; called only when isSheet holds. May drop the last other owner of
        // this form.
        std::function<void()> dismiss;
    };

    enum class Tint { green, red };

    struct TestResult {
        bool ok = false;
        std::string message;  // shown verbatim and in full
        std::string_view symbol;
        Tint tint = Tint::red;
        bool operator==(const TestResult&) const = default;
    };

    static std::shared_ptr<AccountFormViewModel> create(Dependencies dependencies);
    ~AccountFormViewModel();
    AccountFormViewModel(const AccountFormViewModel&) = delete;
    AccountFormViewModel& operator=(const AccountFormViewModel&) = delete;

    const app::EditorState& editor() const { return *editor_; }
    bool isSheet() const { return isSheet_; }

    // The values as typed.
    const std::string& displayName() const { return editor_->displayName; }
    const std::string& endpoint() const { return editor_->endpoint; }
    const std::string& region() const { return editor_->region; }
    const std::string& bucket() const { return editor_->bucket; }
    const std::string& prefix() const { return editor_->prefix; }
    const std::string& cacheCapMB() const { return editor_->cacheCapMB; }
    const std::string& accessKeyID() const { return editor_->accessKeyID; }
    const std::string& secretKey() const { return editor_->secretKey; }
    bool usePathStyle() const { return editor_->usePathStyle; }
    ProviderFlavor flavor() const { return editor_->flavor(); }

    // Each stores the text as typed, nothing trimmed, and announces the change.
    void setDisplayName(std::string text);
    void setEndpoint(std::string text);
    void setRegion(std::string text);
    void setBucket(std::string text);
    void setPrefix(std::string text);
    void setCacheCapMB(std::string text);
    void setAccessKeyID(std::string text);
    void setSecretKey(std::string text);
    void setUsePathStyle(bool on);

    // The picker: every kind in its order, and the chosen one's place in it.
    static const std::array<ProviderFlavor, 5>& pickerKinds();
    std::vector<std::string> pickerItems() const;
    std::size_t pickerIndex() const;
    // Chooses the kind and applies its defaults (path style, an empty endpoint, the region).
    void setFlavor(ProviderFlavor flavor);
    // As setFlavor() for the picker's row; a row outside the picker changes nothing.
    void choosePickerIndex(std::size_t index);

    std::string_view endpointTitle() const;
    std::string_view endpointPlaceholder() const;
    // The caption under the endpoint, for aws only.
    bool showAwsCaption() const;
    std::string_view secretPlaceholder() const;

    bool isComplete() const;

    std::string_view testButtonTitle() const;
    bool testEnabled() const;
    bool testing() const { return editor_->testing(); }
    std::optional<TestResult> testResult() const;

    // A running test does not hold back a save.
    bool saveEnabled() const { return isComplete() && !editor_->savingMove(); }
    bool cancelVisible() const { return isSheet_; }
    const std::optional<std::string>& saveError() const { return editor_->saveError(); }
    // Shown beside their fields: why the last save refused the endpoint or the bucket.
    const std::optional<std::string>& endpointError() const { return editor_->endpointError(); }
    const std::optional<std::string>& bucketError() const { return editor_->bucketError(); }
    // Shown beside the path-style switch: why these values need it.
    const std::optional<std::string>& pathStyleError() const { return editor_->pathStyleError(); }

    // Does nothing while the button is disabled.
    void testConnection();
    // Saves when the form is complete. True when the sheet was closed: a successful save in the
    // sheet. In the detail pane the form stays with its values, typed secret included.
    bool save();
    // Closes the sheet; nothing in the detail pane.
    void cancel();
    // The account was removed from the accounts file by another program while this form held
    // unsaved input: `reason` shows as a failed save's error (and a save is refused).
    void accountRemovedElsewhere(std::string_view reason) {
        editor_->showSaveError(std::string(reason));
    }

    // Emitted whenever anything above may have changed.
    app::Signal changed;

  private:
    explicit AccountFormViewModel(Dependencies dependencies);
    void edited();

    // Constant after construction.
    const std::shared_ptr<app::EditorState> editor_;
    const bool isSheet_;
    const std::function<void()> dismiss_;
    app::Signal::Token editorToken_ = 0;
};

}  // namespace corvane::viewmodels
