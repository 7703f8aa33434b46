#include "Corvane/Core/AccountValidation.hpp"

#include <gtest/gtest.h>

#include "Corvane/Core/ConnectionFailure.hpp"

namespace corvane::app {
namespace {

using namespace validation_text;

std::optional<std::string> none() {
    return std::nullopt;
}
std::optional<std::string> says(std::string_view message) {
    return std::string(message);
}

// Addresses people type for real servers pass; each refusal names what is wrong.
TEST(AccountValidationTest, Endpoints) {
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"https://s3.eu-central-1.example.com", none()},
        {"http://127.0.0.1:9000", none()},
        {"http://127.0.0.1:9000/", none()},
        {"HTTPS://S3.Example.com", none()},
        {"http://[::1]:9000", none()},
        {"http://localhost:65535", none()},
        {"s3.example.com", says(connection_text::kBadEndpoint)},
        {"https://", says(connection_text::kBadEndpoint)},
        {"http://:9000", says(connection_text::kBadEndpoint)},
        {"ftp://s3.example.com", says(kEndpointScheme)},
        {"file:///tmp", says(kEndpointScheme)},
        {"http://user:secret@s3.example.com", says(kEndpointUserInfo)},
        {"http://user@s3.example.com", says(kEndpointUserInfo)},
        {"http://s3.example.com:99999", says(kEndpointPort)},
        {"http://s3.example.com:0", says(kEndpointPort)},
        {"http://s3.example.com:", says(kEndpointPort)},
        {"http://s3.example.com:http", says(kEndpointPort)},
        {"http://[::1]:70000", says(kEndpointPort)},
        {"http://[::1", says(kEndpointHost)},
        {"http://[zz]:9000", says(kEndpointHost)},
        {"http://s3_bucket.example.com", says(kEndpointHost)},
        {"http://s3.exämple.com", says(kEndpointHost)},
        {"http://s3 .example.com", says(kEndpointBlank)},
        {"https://s3.example.com/bucket", says(kEndpointPath)},
        {"https://s3.example.com//", says(kEndpointPath)},
        {"https://s3.example.com?list", says(kEndpointQuery)},
        {"https://s3.example.com#top", says(kEndpointQuery)},
    };
    for (const auto& [endpoint, problem] : cases) {
        SCOPED_TRACE(endpoint);
        EXPECT_EQ(endpointProblem(endpoint), problem);
    }
}

TEST(AccountValidationTest, BucketNames) {
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"abc", none()},
        {std::string(63, 'a'), none()},
        {"my.photos-2024", none()},
        {"1bucket9", none()},
        {"ab", says(kBucketLength)},
        {std::string(64, 'a'), says(kBucketLength)},
        {"bkt..x", says(kBucketDots)},
        {"my bucket", says(kBucketBlank)},
        {"MyBucket", says(kBucketCapitals)},
        {"my_bucket", says(kBucketCharacters)},
        {"a/b", says(kBucketCharacters)},
        {"-bucket", says(kBucketEnds)},
        {"bucket.", says(kBucketEnds)},
        {"192.168.5.4", says(kBucketIpAddress)},
    };
    for (const auto& [bucket, problem] : cases) {
        SCOPED_TRACE(bucket);
        EXPECT_EQ(bucketProblem(bucket), problem);
    }
}

TEST(AccountValidationTest, RegionsAndDisplayNames) {
    EXPECT_EQ(regionProblem("us-east-1"), none());
    EXPECT_EQ(regionProblem("auto"), none());
    EXPECT_EQ(regionProblem("eu_de.2"), none());
    EXPECT_EQ(regionProblem("us east"), says(kRegionBlank));
    EXPECT_EQ(regionProblem("us-east-1\n"), says(kRegionBlank));
    EXPECT_EQ(regionProblem("us/east"), says(kRegionCharacters));
    EXPECT_EQ(regionProblem(""), says(kRegionEmpty));
    EXPECT_EQ(displayNameProblem("My Photos"), none());
    EXPECT_EQ(displayNameProblem(" Photos"), none());
    EXPECT_EQ(displayNameProblem("   "), says(kBlankDisplayName));
    EXPECT_EQ(displayNameProblem("\t\u3000"), says(kBlankDisplayName));
}

// For aws an empty endpoint is made from the region: a region with a space is said to be the
// region's fault, not the made endpoint's.
TEST(AccountValidationTest, AnAwsRegionWithASpaceIsTheRegionsFault) {
    AccountConfig account;
    account.displayName = "Work";
    account.flavor = ProviderFlavor::aws;
    account.region = "us east";
    account.bucket = "work";
    const auto problem = accountProblem(account);
    ASSERT_TRUE(problem);
    EXPECT_EQ(problem->field, AccountProblem::Field::region);
    EXPECT_EQ(problem->message, kRegionBlank);
}

TEST(AccountValidationTest, TheStoredEndpointLosesBlanksAndALoneSlash) {
    EXPECT_EQ(storedEndpoint(" https://s3.example.com/ \n"), "https://s3.example.com");
    EXPECT_EQ(storedEndpoint("https://s3.example.com/a/"), "https://s3.example.com/a/");
    EXPECT_EQ(storedEndpoint("https://"), "https://");
    EXPECT_EQ(storedEndpoint(" "), "");
}

}  // namespace
}  // namespace corvane::app
