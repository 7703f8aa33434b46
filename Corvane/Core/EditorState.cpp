#include "Corvane/Core/EditorState.hpp"

#include <limits>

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
    config.endpoint = endpoint;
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

std::string EditorState::resolveSecret() const {
    if (!secretKey.empty()) {
        return secretKey;
    }
    if (existingID_) {
        return KeychainStore::secret(deps_.secrets, deps_.container, *existingID_);
    }
    return "";
}

void EditorState::testConnection() {
    testing_ = true;
    testResult_.reset();
    changed.emit();
    const auto config = makeConfig();
    std::weak_ptr<EditorState> weak = weak_from_this();
    auto finish = [weak](TestResult result) {
        if (auto self = weak.lock()) {
            self->testResult_ = std::move(result);
            self->testing_ = false;
            self->changed.emit();
        }
    };
    std::string secret;
    try {
        secret = resolveSecret();
    } catch (const std::exception& error) {
        deps_.queue.post([finish, message = std::string(error.what())] {
            finish({false, message});
        });
        return;
    }
    auto probe = deps_.probe;
    auto& queue = deps_.queue;
    deps_.tasks.run([config, secret, probe, finish, &queue](std::stop_token stop) {
        TestResult result{true, "Connected"};
        try {
            if (probe) {
                probe(config, secret, stop);
            } else {
                S3HTTPClient client(config, secret);
                // The bucket's root, whatever the account's prefix: the test asks whether the
                // bucket can be listed at all.
                client.listObjects("", std::nullopt, std::nullopt, 1, stop);
            }
        } catch (const std::exception& error) {
            result = {false, error.what()};
        }
        queue.post([finish, result] { finish(result); });
    });
}

bool EditorState::save() {
    if (parseCap().outOfRange) {
        saveError_ = std::string(kCacheCapMessage);
        changed.emit();
        return false;
    }
    const auto config = makeConfig();
    const std::optional<std::string> secret =
        secretKey.empty() ? std::nullopt : std::optional(secretKey);
    try {
        deps_.saver.saveAccount(config, secret);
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
