#include "Corvane/Core/EditorState.hpp"

#include <limits>

#include "Corvane/Core/AccountValidation.hpp"
#include "FileProviderHost/ReplicaLocation.hpp"
#include "S3Client/S3HTTPClient.hpp"
#include "SharedModels/CorvaneConstants.hpp"
#include "SharedModels/KeychainStore.hpp"

namespace corvane::app {

std::shared_ptr<EditorState> EditorState::create(Dependencies dependencies,
                                                 const std::optional<AccountConfig>& account) {
    return std::shared_ptr<EditorState>(new EditorState(std::move(dependencies), account));
}

EditorState::EditorState(Dependencies dependencies, const std::optional<AccountConfig>& account)
    : deps_(std::move(dependencies)),
      id_(platform::Uuid::random()),
      existingID_(account ? std::optional(account->id) : std::nullopt),
      stored_(account),
      newAccountID_(platform::Uuid::random()) {
    // The kind's defaults are not applied here: an existing account keeps what it has.
    if (!account) {
        endpoint = "https://";
        region = "us-east-1";
        cacheCapMB = std::to_string(CorvaneConstants::defaultCacheCapMB);
        return;
    }
    displayName = account->displayName;
    endpoint = account->endpoint;
    region = account->region;
    bucket = account->bucket;
    prefix = account->prefix;
    accessKeyID = account->accessKeyID;
    usePathStyle = account->usePathStyle;
    cacheCapMB = std::to_string(account->cacheCapMB.value_or(CorvaneConstants::defaultCacheCapMB));
    flavor_ = account->flavor.value_or(ProviderFlavor::other);
}

void EditorState::setFlavor(ProviderFlavor flavor) {
    flavor_ = flavor;
    usePathStyle = prefersPathStyle(flavor);
    if (endpoint.empty() || endpoint == "https://") {
        endpoint.clear();
    }
    if (region.empty() || region == "us-east-1" || region == "auto") {
        region = std::string(defaultRegion(flavor));
    }
    forgetAnswers();
    changed.emit();
}

EditorState::Cap EditorState::parseCap() const {
    const auto& text = cacheCapMB;
    std::size_t index = 0;
    bool negative = false;
    if (index < text.size() && (text[index] == '+' || text[index] == '-')) {
        negative = text[index] == '-';
        ++index;
    }
    if (index == text.size()) {
        return {};
    }
    std::int64_t value = 0;
    bool overflow = false;
    for (; index < text.size(); ++index) {
        const char c = text[index];
        if (c < '0' || c > '9') {
            return {};  // not a number: the account keeps the default cap
        }
        if (value > (kMaxCacheCapMB + 1) * 10) {
            overflow = true;  // far beyond the range; stop growing
            continue;
        }
        value = value * 10 + (c - '0');
    }
    if (negative && value != 0) {
        return {std::nullopt, true};
    }
    if (overflow || value > kMaxCacheCapMB) {
        return {std::nullopt, true};
    }
    return {value, false};
}

AccountConfig EditorState::makeConfig() const {
    AccountConfig config;
    config.id = existingID_.value_or(newAccountID_);
    config.displayName = displayName.empty() ? bucket : displayName;
    config.endpoint = storedEndpoint(endpoint);
    config.region = region;
    config.bucket = bucket;
    config.prefix = prefix;
    config.accessKeyID = accessKeyID;
    config.usePathStyle = usePathStyle;
    config.cacheCapMB = parseCap().value;
    config.flavor = flavor_;
    return config;
}

bool EditorState::isComplete() const {
    return !makeConfig().effectiveEndpoint().empty() && !bucket.empty() && !accessKeyID.empty() &&
           (existingID_.has_value() || !secretKey.empty());
}

const std::optional<std::string>& EditorState::storedSecretProblem() const {
    if (!storedSecretProblem_) {
        storedSecretProblem_.emplace();
        if (existingID_) {
            try {
                KeychainStore::secret(deps_.secrets, deps_.container, *existingID_);
            } catch (const std::exception& e) {
                *storedSecretProblem_ = e.what();
            }
        }
    }
    return *storedSecretProblem_;
}

std::string EditorState::resolveSecret() const {
    if (!secretKey.empty()) {
        return secretKey;
    }
    if (existingID_) {
        return KeychainStore::secret(deps_.secrets, deps_.container, *existingID_);
    }
    return "";
}

void EditorState::showSaveError(std::string message) {
    if (saveError_ == message) {
        return;
    }
    saveError_ = std::move(message);
    changed.emit();
}

void EditorState::valuesChanged() {
    forgetAnswers();
    changed.emit();
}

void EditorState::forgetAnswers() {
    testResult_.reset();
    endpointError_.reset();
    bucketError_.reset();
    pathStyleError_.reset();
    if (testing_) {
        // The running test asked about other values: its answer would mislead.
        ++testNumber_;
        testing_ = false;
        if (testStop_) {
            testStop_->request_stop();
        }
        if (testTimeout_) {
            deps_.queue.cancel(*testTimeout_);
            testTimeout_.reset();
        }
    }
}

void EditorState::finishTest(std::uint64_t number, TestResult result) {
    if (number != testNumber_ || !testing_) {
        return;
    }
    if (testTimeout_) {
        deps_.queue.cancel(*testTimeout_);
        testTimeout_.reset();
    }
    testStop_.reset();
    testResult_ = std::move(result);
    testing_ = false;
    changed.emit();
}

void EditorState::showAddressProblem(const AddressProblem& problem) {
    endpointError_.reset();
    bucketError_.reset();
    pathStyleError_.reset();
    saveError_.reset();
    switch (problem.field) {
        case AddressProblem::Field::endpoint:
            endpointError_ = problem.message;
            break;
        case AddressProblem::Field::bucket:
        case AddressProblem::Field::prefix:  // the bucket's section holds the prefix
            bucketError_ = problem.message;
            break;
        case AddressProblem::Field::pathStyle:
            pathStyleError_ = problem.message;
            break;
        case AddressProblem::Field::displayName:
        case AddressProblem::Field::region:
            // Fields without a place of their own for an answer: the message names them.
            saveError_ = problem.message;
            break;
    }
}

void EditorState::testConnection() {
    testResult_.reset();
    if (bucketError_ == kSaveNoSuchBucket) {
        bucketError_.reset();  // it spoke of the last test's answer, which goes now
    }
    testing_ = true;
    const std::uint64_t number = ++testNumber_;
    changed.emit();
    const auto config = makeConfig();
    std::weak_ptr<EditorState> weak = weak_from_this();
    auto finish = [weak, number](TestResult result) {
        if (auto self = weak.lock()) {
            self->finishTest(number, std::move(result));
        }
    };
    if (const auto problem = addressProblem(config)) {
        // Nothing is sent: a bucket in an IP address's host name would fail as an unknown host,
        // and one with capitals as another bucket. The answer says what the save would say,
        // beside the field as well.
        showAddressProblem(*problem);
        deps_.queue.post([finish, message = problem->message] { finish({false, message}); });
        return;
    }
    std::string secret;
    try {
        secret = resolveSecret();
    } catch (...) {
        deps_.queue.post([finish, message = describeConnectionFailure(std::current_exception())] {
            finish({false, message});
        });
        return;
    }
    auto stop = std::make_shared<std::stop_source>();
    testStop_ = stop;
    // A server that never answers would otherwise hold "Testing…" for as long as the client
    // waits for a silent connection.
    testTimeout_ = deps_.queue.postAfter(deps_.testTimeout, [finish, stop] {
        stop->request_stop();
        finish({false, std::string(connection_text::kNoAnswer)});
    });
    auto probe = deps_.probe;
    auto& queue = deps_.queue;
    deps_.tasks.run([config, secret, probe, finish, stop, &queue](std::stop_token ending) {
        // Ends the request when the test gives up, is dropped, or the application ends.
        std::stop_callback onEnding(ending, [stop] { stop->request_stop(); });
        TestResult result{true, "Connected"};
        try {
            if (probe) {
                probe(config, secret, stop->get_token());
            } else {
                S3HTTPClient client(config, secret);
                // The bucket's root, whatever the account's prefix: the test asks whether the
                // bucket can be listed at all.
                client.listObjects("", std::nullopt, std::nullopt, 1, stop->get_token());
            }
        } catch (...) {
            result = {false, describeConnectionFailure(std::current_exception())};
        }
        queue.post([finish, result] { finish(result); });
    });
}

bool EditorState::save() {
    if (const auto problem = accountProblem(makeConfig())) {
        // Stored, the account would mount a folder that can never reach its bucket, or keep
        // what must not be kept.
        showAddressProblem(*problem);
        changed.emit();
        return false;
    }
    if (testResult_ && !testResult_->ok && testResult_->message == connection_text::kNoSuchBucket) {
        // The test spoke of these very values (any edit drops its answer): mounted, the folder
        // could only ever fail.
        bucketError_ = std::string(kSaveNoSuchBucket);
        saveError_.reset();
        changed.emit();
        return false;
    }
    if (parseCap().outOfRange) {
        saveError_ = std::string(kCacheCapMessage);
        changed.emit();
        return false;
    }
    const auto config = makeConfig();
    const std::optional<std::string> secret =
        secretKey.empty() ? std::nullopt : std::optional(secretKey);
    if (stored_ && !host::sameBucketLocation(*stored_, config)) {
        if (savingMove_) {
            return false;
        }
        // Changes not yet uploaded would otherwise go up into the other bucket.
        savingMove_ = true;
        saveError_.reset();
        changed.emit();
        std::weak_ptr<EditorState> weak = weak_from_this();
        deps_.saver.pendingChanges(*stored_, [weak, config, secret](host::PendingChanges c) {
            if (auto self = weak.lock()) {
                self->finishMove(config, secret, c);
            }
        });
        return false;
    }
    return store(config, secret);
}

void EditorState::finishMove(const AccountConfig& config, const std::optional<std::string>& secret,
                             const host::PendingChanges& changes) {
    savingMove_ = false;
    if (changes.files && *changes.files == 0) {
        store(config, secret);
        return;
    }
    const std::string refusal =
        !changes.files
            ? std::string(kMoveUnknownPrefix) + changes.reason
            : (*changes.files == 1
                   ? std::string(kMoveRefusedOne)
                   : std::to_string(*changes.files) + std::string(kMoveRefusedManySuffix)) +
                  std::string(kMoveRefusedWhy);
    // Beside the value whose change is refused, where the user just typed: the bucket's
    // section holds the prefix too.
    const bool bucketSection =
        !stored_ || stored_->bucket != config.bucket || stored_->prefix != config.prefix;
    (bucketSection ? bucketError_ : endpointError_) = refusal;
    saveError_.reset();
    changed.emit();
}

bool EditorState::store(const AccountConfig& config, const std::optional<std::string>& secret) {
    try {
        if (existingID_) {
            deps_.saver.updateAccount(config, secret);
        } else {
            deps_.saver.saveAccount(config, secret);
        }
        stored_ = config;
        saveError_.reset();
        changed.emit();
        return true;
    } catch (const std::exception& error) {
        saveError_ = error.what();
        changed.emit();
        return false;
    }
}

}  // namespace corvane::app
