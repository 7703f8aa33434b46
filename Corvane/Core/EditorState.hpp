// The state behind the account form: the editable values as typed, filled from an existing
// account or with a new account's defaults; the provider kind's defaults applied whenever the
// kind is chosen; the account those values describe; the connection test; and the save, handed
// to an AccountSaver (the domain manager).
//
// Any change of the values drops the last test answer, and the answer of a test still running,
// which spoke of other values. A test that has no answer after the test time-out gives up and
// says so. A save is refused, with the reason kept beside the field, when a value could not work
// or must not be kept (AccountValidation.hpp), as the test would find, and when the last test of
// these very values found no such bucket.
//
// A new account's identifier is chosen once per editor, so a save retried after a failure (the
// keychain refusing the secret after the account was written) replaces that account instead of
// adding a second one. A cache cap that is a number outside 0 to 8,796,093,022,207 MB, whose
// byte count would not fit in 64 bits, is refused with a message before anything is stored.
//
// Thread safety: main thread only. Build it with create(); the connection test holds it weakly
// and runs its request as a task of its own, so it never waits behind other work.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "Corvane/Core/AccountValidation.hpp"
#include "Corvane/Core/ConnectionFailure.hpp"
#include "Corvane/Core/MainQueue.hpp"
#include "Corvane/Core/Signal.hpp"
#include "Corvane/Core/TaskThreads.hpp"
#include "FileProviderHost/PendingChanges.hpp"
#include "Platform/SecretBackend.hpp"
#include "Platform/Uuid.hpp"
#include "SharedModels/AccountConfig.hpp"

namespace corvane::app {

// Stores an account and its secret (none keeps the stored one) and remounts its domain.
// Throws what the accounts file or the keychain throws; what() is shown to the user.
class AccountSaver {
  public:
    virtual ~AccountSaver() = default;
    virtual void saveAccount(const AccountConfig& account,
                             const std::optional<std::string>& secret) = 0;
    // As saveAccount() for an account that was stored before: refused (nothing written) when
    // it is no longer in the accounts file, since writing it back would bring a removed account
    // back, mounted and without its secret.
    virtual void updateAccount(const AccountConfig& account,
                               const std::optional<std::string>& secret) = 0;
    // How many files of the account's domain hold changes not yet uploaded. `answered` runs
    // once, later, on the main thread.
    virtual void pendingChanges(const AccountConfig& account,
                                std::function<void(host::PendingChanges)> answered) = 0;
};

class EditorState : public std::enable_shared_from_this<EditorState> {
  public:
    // The largest cap whose byte count (× 1,048,576) fits in a signed 64-bit integer.
    static constexpr std::int64_t kMaxCacheCapMB = 8'796'093'022'207;
    static constexpr std::string_view kCacheCapMessage =
        "The local cache cap must be a whole number from 0 to 8,796,093,022,207 MB.";
    // A move refused while files wait for their upload: the count, then the rest.
    static constexpr std::string_view kMoveRefusedOne =
        "1 file in this account's folder waits for its upload.";
    static constexpr std::string_view kMoveRefusedManySuffix =
        " files in this account's folder wait for their upload.";
    static constexpr std::string_view kMoveRefusedWhy =
        " The bucket, endpoint and prefix can change once they are uploaded; changed now, they "
        "would go into the other bucket.";
    static constexpr std::string_view kMoveUnknownPrefix =
        "The bucket, endpoint and prefix cannot change now: whether files in this account's "
        "folder wait for their upload could not be learned: ";

    // A save right after a test that found no such bucket.
    static constexpr std::string_view kSaveNoSuchBucket =
        "The connection test found no bucket of this name on the server, so it cannot be "
        "mounted. Check the bucket name, or create the bucket and test again.";

    static constexpr std::chrono::milliseconds kTestTimeout{15'000};

    // Sends one listing request for at most one key at the bucket's root; throws on failure.
    // Runs on the test's own thread. Empty: the S3 client built from the account and the secret.
    using BucketProbe = std::function<void(const AccountConfig& account, const std::string& secret,
                                           std::stop_token stop)>;

    struct Dependencies {
        MainQueue& queue;
        TaskThreads& tasks;
        AccountSaver& saver;
        platform::SecretBackend& secrets;
        std::filesystem::path container;
        BucketProbe probe;
        // How long a connection test waits for its answer before it gives up.
        std::chrono::milliseconds testTimeout{kTestTimeout};
    };

    struct TestResult {
        bool ok = false;
        std::string message;
        bool operator==(const TestResult&) const = default;
    };

    static std::shared_ptr<EditorState> create(Dependencies dependencies,
                                               const std::optional<AccountConfig>& account);
    EditorState(const EditorState&) = delete;
    EditorState& operator=(const EditorState&) = delete;

    // A fresh identifier for every editor, never the account's.
    const platform::Uuid& id() const { return id_; }
    const std::optional<platform::Uuid>& existingID() const { return existingID_; }
    // Why the edited account's stored secret cannot be read (its extension cannot start then);
    // none when it can, and for a new account. Read once, when first asked.
    const std::optional<std::string>& storedSecretProblem() const;

    // The values as typed, written by the form binding, which then calls valuesChanged().
    std::string displayName, endpoint, region, bucket, prefix, accessKeyID, secretKey, cacheCapMB;
    bool usePathStyle = false;
    ProviderFlavor flavor() const { return flavor_; }
    // Stores the kind and applies its defaults, also when it is the kind already held.
    void setFlavor(ProviderFlavor flavor);
    // Announces a change of the public values after the binding wrote them; drops the last test
    // answer and the reasons a save was refused.
    void valuesChanged();

    // The account the values describe; only the endpoint is trimmed, of blanks around it (a
    // pasted address often brings one) and of a lone "/" after the address (storedEndpoint()),
    // the other values are kept as typed.
    AccountConfig makeConfig() const;
    // Whether testing and saving are offered.
    bool isComplete() const;

    void testConnection();
    bool testing() const { return testing_; }
    const std::optional<TestResult>& testResult() const { return testResult_; }

    // True when the account was saved; otherwise saveError() says why, or, for an account that
    // moves to another bucket, endpoint or prefix, the save waits for the count of files with
    // changes not yet uploaded (savingMove()): with none it goes through, else it is refused,
    // since those changes would go into the new bucket, and bucketError() (a changed bucket or
    // prefix) or endpointError() (a changed endpoint) says why.
    bool save();
    bool savingMove() const { return savingMove_; }
    const std::optional<std::string>& saveError() const { return saveError_; }
    // Shows `message` as a failed save's error, until a save succeeds.
    void showSaveError(std::string message);
    // Why the last save refused the endpoint or the bucket; none once either changed.
    const std::optional<std::string>& endpointError() const { return endpointError_; }
    const std::optional<std::string>& bucketError() const { return bucketError_; }
    // Why the values need path-style addressing, found by the last save or test; none once
    // anything changed.
    const std::optional<std::string>& pathStyleError() const { return pathStyleError_; }

    Signal changed;

  private:
    EditorState(Dependencies dependencies, const std::optional<AccountConfig>& account);
    std::string resolveSecret() const;
    // The cap as a number when the text is one; an error for a number out of range.
    struct Cap {
        std::optional<std::int64_t> value;
        bool outOfRange = false;
    };
    Cap parseCap() const;
    // Drops the test answer, a running test's coming answer and the field errors.
    void forgetAnswers();
    // Shows `problem` beside its field.
    void showAddressProblem(const AddressProblem& problem);
    void finishTest(std::uint64_t number, TestResult result);
    bool store(const AccountConfig& config, const std::optional<std::string>& secret);
    void finishMove(const AccountConfig& config, const std::optional<std::string>& secret,
                    const host::PendingChanges& changes);

    Dependencies deps_;
    const platform::Uuid id_;
    const std::optional<platform::Uuid> existingID_;
    // storedSecretProblem() once read; the outer none: not yet read.
    mutable std::optional<std::optional<std::string>> storedSecretProblem_;
    // The account as last stored from this editor: where its domain's files come from.
    std::optional<AccountConfig> stored_;
    bool savingMove_ = false;
    // The identifier a new account gets, fixed for this editor's life.
    const platform::Uuid newAccountID_;
    ProviderFlavor flavor_ = ProviderFlavor::other;
    bool testing_ = false;
    std::optional<TestResult> testResult_;
    std::optional<std::string> saveError_;
    std::optional<std::string> endpointError_;
    std::optional<std::string> bucketError_;
    std::optional<std::string> pathStyleError_;
    // Counts tests started and answers dropped: only the answer of the latest test is shown.
    std::uint64_t testNumber_ = 0;
    std::optional<MainQueue::WorkId> testTimeout_;
    std::shared_ptr<std::stop_source> testStop_;
};

}  // namespace corvane::app
