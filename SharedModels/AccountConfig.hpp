// One account: one bucket at one S3-compatible service, mounted as one domain. A plain value
// record with derived values and its form in the accounts file "accounts.json".
//
// The canonical upper-case text of `id` names the account's domain, its metadata folder, its
// keychain item and its fallback secret file. The secret access key is never part of this record.
//
// Thread safety: values and pure functions; any thread may build, read, compare and code them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "Platform/Uuid.hpp"
#include "SharedModels/CodingError.hpp"
#include "SharedModels/ProviderFlavor.hpp"

namespace corvane {

struct AccountConfig {
    // Keychain service under which every account's secret is stored.
    static constexpr std::string_view keychainService = "com.pellmoorsoftware.corvane.secret-key";

    // Fields in the order of the accounts file. Stored as given: no trimming, no validation.
    platform::Uuid id;
    std::string displayName;
    std::string endpoint;  // as typed; may be empty or a bare scheme
    std::string region;
    std::string bucket;
    std::string prefix;  // as typed; may be empty
    std::string accessKeyID;
    bool usePathStyle = false;
    std::optional<std::int64_t>
        cacheCapMB;  // MiB; absent means CorvaneConstants::defaultCacheCapMB
    std::optional<ProviderFlavor> flavor;

    bool operator==(const AccountConfig&) const = default;

    // The endpoint the S3 client is built with: `endpoint` without space separators and tabs at
    // either end; for an aws account whose endpoint is empty or a bare "https://" / "http://",
    // the regional endpoint of the trimmed `region` ("us-east-1" when empty). Never fails; the
    // client rejects what is not a URL.
    std::string effectiveEndpoint() const;

    // The key prefix of the account's tree: `prefix` without "/" at either end, plus one "/"
    // when anything remains; "" otherwise.
    std::string normalizedPrefix() const;

    // The cache cap in bytes: cacheCapMB × 1 MiB, 2 GiB when absent. A cap too large for 64 bits
    // gives INT64_MAX and a negative cap gives 0, so a typo can never make the cap negative.
    std::int64_t effectiveCacheCapBytes() const;
};

// The account object of the accounts file: keys named like the fields, "id" as upper-case UUID
// text, "cacheCapMB" and "flavor" left out when absent, keys in field order.
nlohmann::ordered_json accountToJson(const AccountConfig& account);

// Reads one account object. Throws CodingError when a required key is missing or null, a value
// has the wrong JSON type (2.5 or true is not an integer, 1 is not a Boolean), "id" is not UUID
// text or "flavor" is not one of the five raw values. Unknown keys are ignored.
AccountConfig accountFromJson(const nlohmann::json& object);

// The whole accounts file as compact JSON text. Throws CodingError when a text field is not
// valid UTF-8 (JSON cannot carry it and replacing it would silently change the account).
std::string encodeAccountList(const std::vector<AccountConfig>& accounts);

// Reads a whole accounts file, in file order. One bad element fails the whole list: throws
// CodingError.
std::vector<AccountConfig> decodeAccountList(std::string_view text);

}  // namespace corvane
