// The translation of failures for the system and the health record for the application.
#include "CorvaneProvider/HealthReporter.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "Platform/Errors.hpp"
#include "Platform/FileProvider/FileProviderError.hpp"
#include "Platform/SqliteError.hpp"
#include "S3Client/S3Error.hpp"
#include "SharedModels/CorvaneConstants.hpp"
#include "support/CountingNotificationPoster.hpp"
#include "support/ManualClock.hpp"
#include "support/TempDir.hpp"

namespace corvane {
namespace {

using platform::CancellationError;
using platform::UrlError;
namespace code = fp::FileProviderErrorCode;

// Stands for "no translation". translatedCode returns it for any error that is not a
// FileProviderError, and a case uses it when asFileProviderError must hand back its input.
constexpr int kUnchanged = 0;

// Wraps an S3Error with the given status, optional code and optional message in an exception_ptr;
// every call passes the same fixed last argument.
std::exception_ptr s3(std::int64_t status, std::optional<std::string> errorCode,
                      std::optional<std::string> message = std::nullopt) {
    return std::make_exception_ptr(S3Error(status, std::move(errorCode), std::move(message), "k"));
}

// One row of the table: a failure to build, and what translation and recording must make of it.
struct Case {
    const char* name;
    // Called once per loop pass, so each case works on a fresh exception_ptr.
    std::function<std::exception_ptr()> make;
    int translated;                   // a FileProviderError code, or kUnchanged
    std::optional<std::string> text;  // the recorded text; none when not recorded
};

// Expected text for 403 NoSuchKey without a message, bare 401, 403 SignatureDoesNotMatch and a 403
// with an empty message.
const std::string kAuth = "Authentication failed \u2014 check the access key and secret.";

// A nullopt text means recordFailure stores nothing and posts nothing, as with bare 409. A given
// message replaces the stock text, except for AccessDenied, NoSuchBucket and transport failures,
// which record their own wording.
const Case kCases[] = {
    {"403 NoSuchKey without message", [] { return s3(403, "NoSuchKey"); }, code::noSuchItem, kAuth},
    {"403 NoSuchKey with message", [] { return s3(403, "NoSuchKey", "gone"); }, code::noSuchItem,
     "gone"},
    {"404 AccessDenied", [] { return s3(404, "AccessDenied"); }, code::noSuchItem, std::nullopt},
    {"403 AccessDenied", [] { return s3(403, "AccessDenied", "no"); }, code::notAuthenticated,
     "Access denied \u2014 the key lacks permission for this bucket."},
    {"401 bare", [] { return s3(401, std::nullopt); }, code::notAuthenticated, kAuth},
    {"403 SignatureDoesNotMatch", [] { return s3(403, "SignatureDoesNotMatch", "sig"); },
     code::notAuthenticated, kAuth},
    {"0 TruncatedBody with message", [] { return s3(0, "TruncatedBody", "short"); },
     code::serverUnreachable, "Cannot reach the server."},
    {"503 with message", [] { return s3(503, "SlowDown", "Please reduce"); }, kUnchanged,
     "Please reduce"},
    {"500 bare", [] { return s3(500, std::nullopt); }, kUnchanged,
     "The storage service reported an error (500)."},
    {"600 bare", [] { return s3(600, std::nullopt); }, kUnchanged, "S3 error 600"},
    {"409 bare", [] { return s3(409, std::nullopt); }, kUnchanged, std::nullopt},
    {"200 MalformedResponse", [] { return s3(200, "MalformedResponse"); }, kUnchanged,
     std::nullopt},
    {"transport failure",
     [] {
         // A transport failure with no HTTP status still translates to serverUnreachable.
         return std::make_exception_ptr(UrlError(platform::UrlErrorCode::cannotConnectToHost,
                                                 "Could not connect to the server."));
     },
     code::serverUnreachable, "Cannot reach the server \u2014 check the endpoint and network."},
    {"database error",
     [] { return std::make_exception_ptr(platform::DatabaseError(1, "no item x")); }, kUnchanged,
     std::nullopt},
    {"file provider error",
     [] { return std::make_exception_ptr(fp::FileProviderError(code::versionNoLongerAvailable)); },
     code::versionNoLongerAvailable, std::nullopt},
    // A cancelled request is the system's choice, not a failure of the server.
    {"cancellation", [] { return std::make_exception_ptr(CancellationError()); }, kUnchanged,
     std::nullopt},
    // A mistyped bucket answers 404; the user must still learn why nothing lists.
    {"404 NoSuchBucket", [] { return s3(404, "NoSuchBucket", "The bucket does not exist"); },
     code::noSuchItem, "Bucket not found."},
    // A bucket in another region: the service's own words say which endpoint to use.
    {"301 PermanentRedirect",
     [] { return s3(301, "PermanentRedirect", "Use the eu-west-1 endpoint."); }, kUnchanged,
     "Use the eu-west-1 endpoint."},
    {"400 AuthorizationHeaderMalformed",
     [] { return s3(400, "AuthorizationHeaderMalformed", "region 'us-east-1' is wrong"); },
     kUnchanged, "region 'us-east-1' is wrong"},
    {"301 PermanentRedirect without message", [] { return s3(301, "PermanentRedirect"); },
     kUnchanged, "S3 error 301 (PermanentRedirect)"},
    // An empty text reads as "no error" in the application.
    {"503 with empty message", [] { return s3(503, "ServiceUnavailable", ""); }, kUnchanged,
     "The storage service reported an error (503)."},
    {"403 with empty message", [] { return s3(403, std::nullopt, ""); }, code::notAuthenticated,
     kAuth},
};

// Rethrows the pointer to inspect its dynamic type: a FileProviderError yields its own code,
// anything else yields kUnchanged.
int translatedCode(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const fp::FileProviderError& e) {
        return e.code();
    } catch (...) {
        return kUnchanged;
    }
}

// Members build in declaration order: store needs dir and clock, and health needs store, poster
// and clock, so they must stay in this order.
class HealthReporterTest : public ::testing::Test {
  protected:
    testing::TempDir dir;
    testing::ManualClock clock;
    std::shared_ptr<MetadataStore> store =
        std::make_shared<MetadataStore>(dir.path() / "metadata.sqlite", clock);
    std::shared_ptr<testing::CountingNotificationPoster> poster =
        std::make_shared<testing::CountingNotificationPoster>();
    HealthReporter health{store, poster, clock};
};

TEST_F(HealthReporterTest, TranslatesRecordsAndDescribesEachFailure) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        // Seeding "before" lets a case that records nothing be checked: value_or("before") then
        // expects the row untouched.
        store->setStat(kLastErrorKey, "before");
        // The poster keeps counting across cases, so each case checks only its own increase.
        const int before = poster->total();
        const std::exception_ptr error = c.make();

        const std::exception_ptr translated = asFileProviderError(error);
        // An input that already is a FileProviderError must come back as the same pointer, even
        // though its case expects a real code.
        const bool wasFileProviderError = translatedCode(error) != kUnchanged;
        if (c.translated == kUnchanged || wasFileProviderError) {
            EXPECT_EQ(translated, error) << "an unchanged error is the same error";
        }
        // For the "file provider error" case, the code passes through unchanged as
        // versionNoLongerAvailable.
        EXPECT_EQ(translatedCode(translated), c.translated);

        health.recordFailure(error);
        // isRecordedFailure must agree with the table: it holds exactly for the cases that have a
        // text.
        EXPECT_EQ(isRecordedFailure(error), c.text.has_value());
        EXPECT_EQ(store->stat(kLastErrorKey), c.text.value_or("before"));
        // Exactly one transfers-changed notification per recorded failure, and none when nothing
        // is recorded.
        EXPECT_EQ(poster->count(CorvaneConstants::transfersChangedNotification) - before,
                  c.text ? 1 : 0);
    }
}

// The host tells a creation that never left from one that may have landed by the transport
// failure behind "server unreachable".
TEST_F(HealthReporterTest, ATransportFailureRidesAlongWithTheServerUnreachableError) {
    const std::exception_ptr translated = asFileProviderError(std::make_exception_ptr(
        UrlError(platform::UrlErrorCode::cannotConnectToHost, "Could not connect.")));
    // If the result is not a FileProviderError, the exception escapes this catch and gtest fails
    // the test.
    try {
        std::rethrow_exception(translated);
    } catch (const fp::FileProviderError& e) {
        EXPECT_EQ(e.code(), code::serverUnreachable);
        // underlying() carries the original exception_ptr, so it can be rethrown and matched as
        // the UrlError it was.
        ASSERT_TRUE(e.underlying());
        try {
            std::rethrow_exception(e.underlying());
        } catch (const UrlError& underlying) {
            EXPECT_EQ(underlying.code(), platform::UrlErrorCode::cannotConnectToHost);
        } catch (...) {
            ADD_FAILURE() << "no transport failure behind the error";
        }
    }
}

// A refused key or an unreachable server once read as the bare code; the service's own answer
// now follows it in the text.
TEST_F(HealthReporterTest, TheServicesAnswerIsSaidBesideTheCode) {
    // This local Case shadows the table's Case, and its failures are built once rather than on
    // each call.
    struct Case {
        const char* name;
        std::exception_ptr failure;
        fp::FileProviderErrorCode::Code code;
        std::string words;
    };
    const Case cases[] = {
        {"refused key", s3(403, "InvalidAccessKeyId", "The key is not known."),
         code::notAuthenticated, "S3 error 403 (InvalidAccessKeyId): The key is not known."},
        {"no response", s3(0, "NoResponse", "The server closed the connection."),
         code::serverUnreachable, "S3 error 0 (NoResponse): The server closed the connection."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            std::rethrow_exception(asFileProviderError(c.failure));
        } catch (const fp::FileProviderError& e) {
            EXPECT_EQ(e.code(), c.code);
            // what() must end with ") " followed by the words, so the code and description come
            // before "S3 error 403 (InvalidAccessKeyId): …".
            EXPECT_TRUE(std::string(e.what()).ends_with(") " + c.words)) << e.what();
        } catch (...) {
            ADD_FAILURE() << "not translated";
        }
    }
}

TEST_F(HealthReporterTest, StampsTheFailureTimeWithAFractionalPart) {
    // The Date counts microseconds: 1'700'000'000'000'000 is 1700000000 seconds, which is stamped
    // as "1700000000.0".
    clock.setWall(platform::Date(1'700'000'000'000'000));
    health.recordFailure(s3(500, std::nullopt));
    EXPECT_EQ(store->stat(kLastErrorAtKey), "1700000000.0");

    // Adding 250'000 microseconds gives 0.25 s, and the stamp keeps only the digits needed: ".25".
    clock.setWall(platform::Date(1'700'000'000'250'000));
    health.recordFailure(s3(500, std::nullopt));
    EXPECT_EQ(store->stat(kLastErrorAtKey), "1700000000.25");
}

TEST_F(HealthReporterTest, ClearsOnlyAStoredValueAndPostsEachTime) {
    // With no last-error row yet, a success neither writes a row nor posts.
    health.clearOnSuccess();
    EXPECT_EQ(store->stat(kLastErrorKey), std::nullopt) << "no row: nothing written";
    EXPECT_EQ(poster->total(), 0);

    // A recorded failure posts once, so the later totals count clears on top of it.
    health.recordFailure(s3(0, "NoResponse"));
    ASSERT_EQ(poster->total(), 1);
    const auto stamp = store->stat(kLastErrorAtKey);
    // A clear after a failure writes an empty string rather than removing the row, and leaves the
    // failure time as it was.
    health.clearOnSuccess();
    EXPECT_EQ(store->stat(kLastErrorKey), "");
    EXPECT_EQ(store->stat(kLastErrorAtKey), stamp) << "a success keeps the failure's time";
    EXPECT_EQ(poster->total(), 2);

    // The row now holds "", which still counts as stored, so a second clear posts again.
    health.clearOnSuccess();
    EXPECT_EQ(store->stat(kLastErrorKey), "");
    EXPECT_EQ(poster->total(), 3) << "an empty value is still a stored value";
}

}  // namespace
}  // namespace corvane
