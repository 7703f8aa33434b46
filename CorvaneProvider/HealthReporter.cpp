/*
 * Turns failures into what the system and the user see. At the edge of a request,
 * `asFileProviderError` maps an exception to a file provider code. `recordFailure` keeps only the
 * failures `isRecordedFailure` accepts: it stores the `userFacingDescription` text (built by
 * `s3ErrorText` for S3 answers), stores the `lastErrorAtText` time, and posts the
 * transfers-changed notification. `clearOnSuccess` empties the stored text again and posts.
 */
#include "CorvaneProvider/HealthReporter.hpp"

#include <charconv>
#include <string>

#include "Platform/Errors.hpp"
#include "Platform/FileProvider/FileProviderError.hpp"
#include "S3Client/S3Error.hpp"
#include "SharedModels/CorvaneConstants.hpp"

namespace corvane {
namespace {

constexpr std::string_view kAuthenticationFailed =
    "Authentication failed \u2014 check the access key and secret.";
constexpr std::string_view kAccessDenied =
    "Access denied \u2014 the key lacks permission for this bucket.";
constexpr std::string_view kBucketNotFound = "Bucket not found.";
constexpr std::string_view kCannotReachServer = "Cannot reach the server.";
constexpr std::string_view kCannotReachEndpoint =
    "Cannot reach the server \u2014 check the endpoint and network.";

// A mistyped bucket or a bucket in another region fails every request, whatever status the
// service gives it; the user must see why.
bool isWrongBucketOrRegion(const S3Error& error) {
    // These codes count whatever the status: a 404 carrying NoSuchBucket is recorded through this
    // check even though 404 is below the 500 range `isRecordedFailure` otherwise needs.
    return error.code == "NoSuchBucket" || error.code == "PermanentRedirect" ||
           error.code == "AuthorizationHeaderMalformed";
}

// Carries no underlying error. Used only for not-found, where the S3 answer adds nothing.
std::exception_ptr fileProviderError(fp::FileProviderErrorCode::Code code) {
    return std::make_exception_ptr(fp::FileProviderError(code));
}

std::string s3ErrorText(const S3Error& error) {
    // Codes are checked before the service's message and before statuses. So a 403 with
    // AccessDenied always gives kAccessDenied, while a 403 with another code and no message falls
    // through to kAuthenticationFailed.
    if (error.code == "SignatureDoesNotMatch" || error.code == "InvalidAccessKeyId") {
        return std::string(kAuthenticationFailed);
    }
    if (error.code == "AccessDenied") {
        return std::string(kAccessDenied);
    }
    if (error.code == "NoSuchBucket") {
        return std::string(kBucketNotFound);
    }
    // Checked before the message, so any text carried with status 0 is never shown.
    if (error.statusCode == 0) {
        return std::string(kCannotReachServer);
    }
    // The application reads an empty text as "no error", so an empty message says nothing.
    if (error.message && !error.message->empty()) {
        return *error.message;
    }
    if (error.statusCode == 401 || error.statusCode == 403) {
        return std::string(kAuthenticationFailed);
    }
    // For example, status 503 without a message gives "The storage service reported an error
    // (503)."
    if (error.statusCode >= 500 && error.statusCode <= 599) {
        return "The storage service reported an error (" + std::to_string(error.statusCode) + ").";
    }
    // Statuses from 600 up, e.g. 700, give "S3 error 700".
    if (error.statusCode >= 600) {
        return "S3 error " + std::to_string(error.statusCode);
    }
    // A wrong-region answer without a message: its status and code still tell an expert.
    return error.errorDescription();
}

}  // namespace

std::exception_ptr asFileProviderError(std::exception_ptr error) {
    // Rethrowing is how the exception's dynamic type is inspected. Branches that do not return
    // fall through to handing back the original pointer.
    try {
        std::rethrow_exception(error);
    } catch (const S3Error& s3) {
        // Any 404 becomes noSuchItem whatever its code, since the status is tested first.
        if (s3.statusCode == 404 || s3.code == "NoSuchKey") {
            return fileProviderError(fp::FileProviderErrorCode::noSuchItem);
        }
        // The service's answer rides along: its text says what was refused (the key, the
        // signature) or why the server was not reached.
        if (s3.statusCode == 0) {
            return std::make_exception_ptr(
                fp::FileProviderError(fp::FileProviderErrorCode::serverUnreachable, error));
        }
        if (s3.statusCode == 401 || s3.statusCode == 403) {
            return std::make_exception_ptr(
                fp::FileProviderError(fp::FileProviderErrorCode::notAuthenticated, error));
        }
    } catch (const platform::UrlError&) {
        // The transport failure rides along: the host tells a request that never left from
        // one that may have reached the server.
        return std::make_exception_ptr(
            fp::FileProviderError(fp::FileProviderErrorCode::serverUnreachable, error));
    } catch (...) {
    }
    // Reached by S3 answers of other statuses (e.g. 500) and by every other exception type: the
    // caller gets back the very pointer it passed in.
    return error;
}

bool isCancellation(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const platform::CancellationError&) {
        return true;
    } catch (...) {
        return false;
    }
}

bool isRecordedFailure(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const S3Error& s3) {
        // Status > 499 takes in 5xx and anything above. A 404 NoSuchKey is not kept; a 404
        // NoSuchBucket is.
        return isWrongBucketOrRegion(s3) || s3.statusCode == 0 || s3.statusCode == 401 ||
               s3.statusCode == 403 || s3.statusCode > 499;
    } catch (const platform::UrlError&) {
        return true;
    } catch (...) {
        return false;
    }
}

std::string userFacingDescription(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const S3Error& s3) {
        return s3ErrorText(s3);
    } catch (const platform::UrlError&) {
        // Every transport failure gets the endpoint hint, whatever its cause.
        return std::string(kCannotReachEndpoint);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "Unknown error";
    }
}

std::string lastErrorAtText(platform::Date when) {
    char buffer[64];
    // Fixed format without a precision writes the shortest text that reads back exactly. For
    // example, 1700000000.25 stays "1700000000.25", but 1700000000.0 prints as "1700000000" and
    // gets ".0" appended below.
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, when.secondsSince1970(),
                                      std::chars_format::fixed);
    std::string text(buffer, result.ptr);
    if (text.find('.') == std::string::npos) {
        text += ".0";
    }
    return text;
}

HealthReporter::HealthReporter(std::shared_ptr<MetadataStore> store,
                               std::shared_ptr<platform::NotificationPoster> notifications,
                               const platform::Clock& clock)
    : store_(std::move(store)), notifications_(std::move(notifications)), clock_(clock) {}

void HealthReporter::recordFailure(std::exception_ptr error) const noexcept {
    // A null pointer returns here, before `isRecordedFailure` would rethrow it.
    if (!error || !isRecordedFailure(error)) {
        return;
    }
    try {
        store_->setStat(kLastErrorKey, userFacingDescription(error));
    } catch (...) {
        // the notification still tells the application to look
    }
    // A separate try, so a failed text write still lets the time be written and the post go out.
    try {
        store_->setStat(kLastErrorAtKey, lastErrorAtText(clock_.wallNow()));
    } catch (...) {
    }
    if (notifications_) {
        notifications_->post(CorvaneConstants::transfersChangedNotification);
    }
}

void HealthReporter::clearOnSuccess() const noexcept {
    std::optional<std::string> stored;
    try {
        stored = store_->stat(kLastErrorKey);
    } catch (...) {
        return;
    }
    // Only a key never written returns here. Once a clearing has stored the empty text, every
    // later success writes and posts again.
    if (!stored) {
        return;
    }
    try {
        store_->setStat(kLastErrorKey, "");
    } catch (...) {
    }
    if (notifications_) {
        notifications_->post(CorvaneConstants::transfersChangedNotification);
    }
}

}  // namespace corvane
