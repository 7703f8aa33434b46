/*
 * Tests AccountConfig, the settings of one storage account, and the free functions around it.
 * effectiveEndpoint chooses an endpoint from the flavor, the endpoint and the region.
 * normalizedPrefix tidies the prefix, and effectiveCacheCapBytes turns the cache cap into bytes.
 * The ProviderFlavor functions map each flavor to raw and display text, a default region and a
 * path-style preference. The JSON functions encode and decode single accounts and whole lists, and
 * throw CodingError on bad input. Most tests run a table of cases, each on a fresh makeAccount
 * copy with one field changed.
 */
#include "SharedModels/AccountConfig.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "SharedModels/CorvaneConstants.hpp"

namespace corvane {
namespace {

using nlohmann::json;

// This fixed id's upper-case text is what the encoding tests expect to read back.
const platform::Uuid kId = *platform::Uuid::parse("3F2504E0-4F89-41D3-9A0C-0305E82C3301");

// Both optionals are absent here, which EncodesOptionalsOnlyWhenPresent relies on when it counts
// the keys.
AccountConfig makeAccount() {
    return AccountConfig{kId,         "Photos", "https://s3.example.com",
                         "eu-west-1", "bucket", "photos/",
                         "AKID",      true,     std::nullopt,
                         std::nullopt};
}

// This builds the expected regional AWS host from ProviderFlavors::awsServiceDomain, so the table
// does not repeat the domain.
std::string awsHost(std::string_view region) {
    return "https://s3." + std::string(region) + "." +
           std::string(ProviderFlavors::awsServiceDomain);
}

TEST(AccountConfigTest, EffectiveEndpoint) {
    struct Case {
        const char* name;
        std::optional<ProviderFlavor> flavor;
        std::string endpoint;
        std::string region;
        std::string expected;
    };
    const Case cases[] = {
        {"aws empty endpoint uses region", ProviderFlavor::aws, "", "eu-west-1",
         awsHost("eu-west-1")},
        {"aws bare https trims region", ProviderFlavor::aws, "https://", " eu-west-1\t",
         awsHost("eu-west-1")},
        {"aws bare http, empty region", ProviderFlavor::aws, "http://", "", awsHost("us-east-1")},
        {"aws blank region", ProviderFlavor::aws, "", " \t ", awsHost("us-east-1")},
        {"aws region trimmed of unicode spaces", ProviderFlavor::aws, "", "\u3000ap-south-1\u00A0",
         awsHost("ap-south-1")},
        {"explicit endpoint wins for aws", ProviderFlavor::aws, "  https://h.example:9000\t", "x",
         "https://h.example:9000"},
        {"capital scheme is not bare", ProviderFlavor::aws, "HTTPS://", "", "HTTPS://"},
        {"line break is kept", ProviderFlavor::aws, "\n", "", "\n"},
        {"no flavor, empty", std::nullopt, "", "eu-west-1", ""},
        {"no flavor, bare scheme", std::nullopt, " https:// ", "", "https://"},
        {"other keeps bare http", ProviderFlavor::other, "http://", "", "http://"},
        {"unicode spaces trimmed", ProviderFlavor::minio, "\u00A0http://h:9000\u3000", "",
         "http://h:9000"},
        {"r2 keeps trailing line break", ProviderFlavor::r2, "https://h\n", "", "https://h\n"},
        {"invalid bytes are not spaces", ProviderFlavor::b2, "\xFF https://h \xFE", "",
         "\xFF https://h \xFE"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AccountConfig account = makeAccount();
        account.flavor = c.flavor;
        account.endpoint = c.endpoint;
        account.region = c.region;
        EXPECT_EQ(account.effectiveEndpoint(), c.expected);
    }
}

TEST(AccountConfigTest, NormalizedPrefix) {
    // Leading slashes are dropped and one trailing slash is added to a non-empty result. Inner
    // double slashes and spaces stay, and an all-slash prefix becomes empty.
    const std::pair<std::string, std::string> cases[] = {
        {"/photos/2024/", "photos/2024/"},
        {"a", "a/"},
        {"///", ""},
        {"", ""},
        {"a//b", "a//b/"},
        {" a ", " a /"},
    };
    for (const auto& [prefix, expected] : cases) {
        SCOPED_TRACE(prefix);
        AccountConfig account = makeAccount();
        account.prefix = prefix;
        EXPECT_EQ(account.normalizedPrefix(), expected);
    }
}

TEST(AccountConfigTest, EffectiveCacheCapBytesSaturates) {
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    // The cap is megabytes times 2^20. For example, 100 gives 104,857,600, and an absent cap uses
    // 2048 MB, which is 2,147,483,648. Zero and negatives give 0. kMax >> 20 is the largest cap
    // that does not overflow, and anything above it saturates at kMax.
    const std::pair<std::optional<std::int64_t>, std::int64_t> cases[] = {
        {std::nullopt, 2'147'483'648},
        {100, 104'857'600},
        {0, 0},
        {-1, 0},
        {std::numeric_limits<std::int64_t>::min(), 0},
        {kMax >> 20, (kMax >> 20) << 20},
        {(kMax >> 20) + 1, kMax},
        {99'999'999'999'999, kMax},
        {kMax, kMax},
    };
    for (const auto& [cap, expected] : cases) {
        SCOPED_TRACE(cap ? std::to_string(*cap) : "absent");
        AccountConfig account = makeAccount();
        account.cacheCapMB = cap;
        EXPECT_EQ(account.effectiveCacheCapBytes(), expected);
    }
    // This ties the absent case's expected byte count above to the default constant.
    EXPECT_EQ(CorvaneConstants::defaultCacheCapMB, 2048);
}

TEST(AccountConfigTest, ProviderFlavorTable) {
    struct Row {
        ProviderFlavor flavor;
        const char* raw;
        const char* display;
        const char* region;
        bool pathStyle;
    };
    const Row rows[] = {
        {ProviderFlavor::aws, "aws", "Amazon S3", "us-east-1", false},
        {ProviderFlavor::r2, "r2", "Cloudflare R2", "auto", false},
        {ProviderFlavor::b2, "b2", "Backblaze B2", "us-east-1", false},
        {ProviderFlavor::minio, "minio", "MinIO / self-hosted", "us-east-1", true},
        {ProviderFlavor::other, "other", "Other S3-compatible", "us-east-1", true},
    };
    // The rows follow allCases in order, so the loop checks both the order and each flavor's
    // values.
    ASSERT_EQ(ProviderFlavors::allCases.size(), std::size(rows));
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        const Row& row = rows[i];
        SCOPED_TRACE(row.raw);
        EXPECT_EQ(ProviderFlavors::allCases[i], row.flavor);
        EXPECT_EQ(rawValue(row.flavor), row.raw);
        EXPECT_EQ(providerFlavorFromRaw(row.raw), row.flavor);
        EXPECT_EQ(displayName(row.flavor), row.display);
        EXPECT_EQ(defaultRegion(row.flavor), row.region);
        EXPECT_EQ(prefersPathStyle(row.flavor), row.pathStyle);
    }
    EXPECT_EQ(endpointHint(ProviderFlavor::minio), "http://127.0.0.1:9000");
    EXPECT_EQ(endpointHint(ProviderFlavor::other), "https://");
    EXPECT_TRUE(endpointHint(ProviderFlavor::r2).starts_with("https://<account-id>."));
    EXPECT_TRUE(endpointHint(ProviderFlavor::b2).find("us-west-004") != std::string_view::npos);
    // Raw values match only exactly: case, leading spaces and the empty string all fail.
    for (const char* unknown : {"AWS", "Aws", "", "s3", " aws"}) {
        EXPECT_FALSE(providerFlavorFromRaw(unknown).has_value()) << unknown;
    }
}

TEST(AccountConfigTest, EncodesOptionalsOnlyWhenPresent) {
    AccountConfig plain = makeAccount();
    // The dump and parse round trip makes the checks see the JSON as it would be written out.
    const json encoded = json::parse(accountToJson(plain).dump());
    EXPECT_FALSE(encoded.contains("cacheCapMB"));
    EXPECT_FALSE(encoded.contains("flavor"));
    EXPECT_EQ(encoded.at("id"), "3F2504E0-4F89-41D3-9A0C-0305E82C3301");
    // Eight keys with both optionals absent means absent optionals are left out, not written as
    // null.
    EXPECT_EQ(encoded.size(), 8u);

    AccountConfig full = makeAccount();
    full.cacheCapMB = 512;
    full.flavor = ProviderFlavor::r2;
    const json both = json::parse(accountToJson(full).dump());
    EXPECT_EQ(both.at("cacheCapMB"), 512);
    EXPECT_EQ(both.at("flavor"), "r2");

    for (const AccountConfig& account : {plain, full}) {
        // A one-account list survives encoding and decoding unchanged, with and without the
        // optionals.
        EXPECT_EQ(decodeAccountList(encodeAccountList({account})),
                  std::vector<AccountConfig>{account});
    }
}

TEST(AccountConfigTest, DecodingChecksTypes) {
    const json base = json::parse(accountToJson(makeAccount()).dump());
    struct Case {
        const char* name;
        const char* key;
        json value;  // null with remove=true means the key is removed
        bool remove;
        bool decodes;
    };
    // A null counts as absent for the optional keys, but a null usePathStyle fails. cacheCapMB
    // must be an integer that fits int64, and a negative value decodes. The id must be dashed but
    // may be lower case. Unknown keys are ignored.
    const Case cases[] = {
        {"flavor null is absent", "flavor", nullptr, false, true},
        {"cacheCapMB null is absent", "cacheCapMB", nullptr, false, true},
        {"flavor in capitals", "flavor", "AWS", false, false},
        {"flavor not a string", "flavor", 1, false, false},
        {"cacheCapMB true", "cacheCapMB", true, false, false},
        {"cacheCapMB 1.5", "cacheCapMB", 1.5, false, false},
        {"cacheCapMB as text", "cacheCapMB", "100", false, false},
        {"cacheCapMB beyond int64", "cacheCapMB", json(std::uint64_t{1} << 63), false, false},
        {"cacheCapMB negative", "cacheCapMB", -5, false, true},
        {"usePathStyle 1", "usePathStyle", 1, false, false},
        {"usePathStyle missing", "usePathStyle", nullptr, true, false},
        {"usePathStyle null", "usePathStyle", nullptr, false, false},
        {"bucket missing", "bucket", nullptr, true, false},
        {"prefix a number", "prefix", 3, false, false},
        {"id not a uuid", "id", "not-a-uuid", false, false},
        {"id without dashes", "id", "3F2504E04F8941D39A0C0305E82C3301", false, false},
        {"id lower case", "id", "3f2504e0-4f89-41d3-9a0c-0305e82c3301", false, true},
        {"extra key ignored", "extraKey", json::array({1, 2}), false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        json object = base;
        if (c.remove) {
            object.erase(c.key);
        } else {
            // operator[] replaces the key's value, or adds the key when it is missing.
            object[c.key] = c.value;
        }
        if (c.decodes) {
            EXPECT_NO_THROW(accountFromJson(object));
        } else {
            EXPECT_THROW(accountFromJson(object), CodingError);
        }
    }
}

TEST(AccountConfigTest, LowerCaseIdReencodesUpperCase) {
    json object = json::parse(accountToJson(makeAccount()).dump());
    object["id"] = "3f2504e0-4f89-41d3-9a0c-0305e82c3301";
    // The lower-case id decodes to the same Uuid as kId, and encoding writes it back in upper
    // case.
    const AccountConfig account = accountFromJson(object);
    EXPECT_EQ(account.id, kId);
    EXPECT_EQ(accountToJson(account).at("id"), "3F2504E0-4F89-41D3-9A0C-0305E82C3301");
}

TEST(AccountConfigTest, OneBadElementFailsTheWholeList) {
    AccountConfig good = makeAccount();
    json array = json::parse(encodeAccountList({good, good}));
    // An unknown flavor in the second element alone makes the whole list fail.
    array[1]["flavor"] = "wasabi";
    EXPECT_THROW(decodeAccountList(array.dump()), CodingError);
    // The top level must be an array of account objects, so an object, a bare number element or
    // non-JSON text all throw.
    EXPECT_THROW(decodeAccountList("{}"), CodingError);
    EXPECT_THROW(decodeAccountList("[1]"), CodingError);
    EXPECT_THROW(decodeAccountList("not json"), CodingError);
    // An empty array is a valid, empty list.
    EXPECT_TRUE(decodeAccountList("[]").empty());
}

TEST(AccountConfigTest, EncodingRefusesInvalidUtf8) {
    AccountConfig account = makeAccount();
    // "\xC3" starts a two-byte UTF-8 sequence with nothing after it, and encoding throws rather
    // than write it.
    account.displayName = "bad \xC3";
    EXPECT_THROW(encodeAccountList({account}), CodingError);
}

TEST(AccountConfigTest, EqualityComparesEveryField) {
    const AccountConfig a = makeAccount();
    AccountConfig b = a;
    EXPECT_EQ(a, b);
    b.cacheCapMB = 2048;  // present differs from absent, even when it equals the default
    EXPECT_NE(a, b);
    b = a;
    // An absent flavor and aws are different values, even where they may act the same.
    b.flavor = ProviderFlavor::aws;
    EXPECT_NE(a, b);
}

}  // namespace
}  // namespace corvane
