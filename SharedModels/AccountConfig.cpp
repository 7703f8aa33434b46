/*
 * Derives the values the program uses from an account's stored fields, and converts accounts to
 * and from the JSON of the accounts file. Decoding is strict: each key goes through requiredValue,
 * requiredString or optionalValue, and the first key that is missing or mistyped throws
 * CodingError, so a list decodes whole or not at all. Encoding uses ordered_json so that keys are
 * written in field order, while decoding accepts keys in any order.
 */
#include "SharedModels/AccountConfig.hpp"

#include <limits>

#include "Platform/Unicode.hpp"
#include "SharedModels/CorvaneConstants.hpp"
#include "SharedModels/detail/JsonChecks.hpp"

namespace corvane {
namespace {

using nlohmann::json;

// A key that is present with a null value is treated as missing.
const json& requiredValue(const json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) {
        throw CodingError(std::string("Account is missing the key \"") + key + "\".");
    }
    return *it;
}

std::string requiredString(const json& object, const char* key) {
    const json& value = requiredValue(object, key);
    if (!value.is_string()) {
        throw CodingError(std::string("Account key \"") + key + "\" is not a string.");
    }
    return value.get<std::string>();
}

// Missing and null both mean absent.
const json* optionalValue(const json& object, const char* key) {
    // The pointer refers into `object` and is valid only while `object` lives.
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) {
        return nullptr;
    }
    return &*it;
}

}  // namespace

std::string AccountConfig::effectiveEndpoint() const {
    const std::string_view trimmed = platform::trimSpaceSeparatorsAndTabs(endpoint);
    const bool bare = trimmed.empty() || trimmed == "https://" || trimmed == "http://";
    // An account with no flavor compares unequal to aws here, so only an explicit aws flavor gets
    // a derived endpoint.
    if (!bare || flavor != ProviderFlavor::aws) {
        return std::string(trimmed);
    }
    std::string_view regionName = platform::trimSpaceSeparatorsAndTabs(region);
    if (regionName.empty()) {
        regionName = "us-east-1";
    }
    std::string result = "https://s3.";
    result.append(regionName).append(".").append(ProviderFlavors::awsServiceDomain);
    return result;
}

std::string AccountConfig::normalizedPrefix() const {
    // Example: "//photos/raw//" keeps "photos/raw" and returns "photos/raw/". Slashes inside are
    // kept as typed, and both "" and "///" return "".
    const std::size_t first = prefix.find_first_not_of('/');
    if (first == std::string::npos) {
        return "";
    }
    const std::size_t last = prefix.find_last_not_of('/');
    return prefix.substr(first, last - first + 1) + "/";
}

std::int64_t AccountConfig::effectiveCacheCapBytes() const {
    const std::int64_t megabytes = cacheCapMB.value_or(CorvaneConstants::defaultCacheCapMB);
    if (megabytes <= 0) {
        return 0;
    }
    // The largest count whose shift by 20 still fits is INT64_MAX >> 20 = 8796093022207 MiB.
    // Anything above it would overflow the shift, so the result saturates instead.
    constexpr std::int64_t kMaxMegabytes = std::numeric_limits<std::int64_t>::max() >> 20;
    if (megabytes > kMaxMegabytes) {
        return std::numeric_limits<std::int64_t>::max();
    }
    // Example: the default 2048 MiB gives 2048 << 20 = 2147483648 bytes.
    return megabytes << 20;
}

nlohmann::ordered_json accountToJson(const AccountConfig& account) {
    nlohmann::ordered_json object = nlohmann::ordered_json::object();
    object["id"] = account.id.string();
    object["displayName"] = account.displayName;
    object["endpoint"] = account.endpoint;
    object["region"] = account.region;
    object["bucket"] = account.bucket;
    object["prefix"] = account.prefix;
    object["accessKeyID"] = account.accessKeyID;
    object["usePathStyle"] = account.usePathStyle;
    // An absent optional writes no key at all rather than null, and decoding reads a missing key
    // back as absent.
    if (account.cacheCapMB) {
        object["cacheCapMB"] = *account.cacheCapMB;
    }
    if (account.flavor) {
        object["flavor"] = std::string(rawValue(*account.flavor));
    }
    return object;
}

AccountConfig accountFromJson(const json& object) {
    if (!object.is_object()) {
        throw CodingError("An account is not a JSON object.");
    }
    AccountConfig account;
    // Keys are checked in field order and the first fault throws, so the message names only that
    // key.
    const auto id = platform::Uuid::parse(requiredString(object, "id"));
    if (!id) {
        throw CodingError("Account key \"id\" is not a UUID.");
    }
    account.id = *id;
    account.displayName = requiredString(object, "displayName");
    account.endpoint = requiredString(object, "endpoint");
    account.region = requiredString(object, "region");
    account.bucket = requiredString(object, "bucket");
    account.prefix = requiredString(object, "prefix");
    account.accessKeyID = requiredString(object, "accessKeyID");
    const json& pathStyle = requiredValue(object, "usePathStyle");
    if (!pathStyle.is_boolean()) {
        throw CodingError("Account key \"usePathStyle\" is not a Boolean.");
    }
    account.usePathStyle = pathStyle.get<bool>();
    if (const json* cap = optionalValue(object, "cacheCapMB")) {
        // strictInt64 yields nothing for a value it does not accept as a 64-bit integer, and that
        // leads to the throw below.
        account.cacheCapMB = detail::strictInt64(*cap);
        if (!account.cacheCapMB) {
            throw CodingError("Account key \"cacheCapMB\" is not a 64-bit integer.");
        }
    }
    if (const json* flavor = optionalValue(object, "flavor")) {
        // A flavor that is not a string leaves `flavor` empty, so it fails with the same error as
        // an unknown name.
        if (flavor->is_string()) {
            account.flavor = providerFlavorFromRaw(flavor->get<std::string>());
        }
        if (!account.flavor) {
            throw CodingError("Account key \"flavor\" is not a known provider kind.");
        }
    }
    return account;
}

std::string encodeAccountList(const std::vector<AccountConfig>& accounts) {
    nlohmann::ordered_json array = nlohmann::ordered_json::array();
    for (const AccountConfig& account : accounts) {
        array.push_back(accountToJson(account));
    }
    // nlohmann's dump throws type_error on text that is not valid UTF-8. It is reported as
    // CodingError, like every other coding failure here.
    try {
        return array.dump();
    } catch (const nlohmann::json::type_error&) {
        throw CodingError("An account holds text that is not valid UTF-8.");
    }
}

std::vector<AccountConfig> decodeAccountList(std::string_view text) {
    // With exceptions off, malformed text yields a discarded value instead of throwing, and the
    // next line checks for it.
    const json document = json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (document.is_discarded()) {
        throw CodingError("The accounts file is not valid JSON.");
    }
    if (!document.is_array()) {
        throw CodingError("The accounts file does not hold a list.");
    }
    std::vector<AccountConfig> accounts;
    accounts.reserve(document.size());
    // Any element that fails throws out of the loop, so no partial list is ever returned.
    for (const json& element : document) {
        accounts.push_back(accountFromJson(element));
    }
    return accounts;
}

}  // namespace corvane
