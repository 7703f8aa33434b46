/*
 * Turns the exception of a failed connection test into one of the connection_text sentences,
 * chosen by exception type and then by the S3 error code, HTTP status or URL error code. Anything
 * not recognised gets a prefix followed by the raw description of the error.
 */
#include "Corvane/Core/ConnectionFailure.hpp"

#include "Platform/Errors.hpp"
#include "Platform/HttpMessage.hpp"
#include "S3Client/S3Error.hpp"
#include "SharedModels/KeychainStore.hpp"

namespace corvane::app {

namespace {

using namespace connection_text;

std::string s3Text(const S3Error& error) {
    // Client-side failures are checked before any server code, since there is no server answer
    // behind them.
    if (error.clientFailure == S3ClientFailure::badEndpoint) {
        // The client's own text says which of the two could not make a URL.
        return std::string(std::string_view(error.what()).find("bucket") != std::string_view::npos
                               ? kBadBucket
                               : kBadEndpoint);
    }
    if (error.clientFailure == S3ClientFailure::noResponse) {
        return std::string(kNoAnswer);
    }
    const std::string code = error.code.value_or("");
    if (code == "SignatureDoesNotMatch") {
        return std::string(kWrongSecret);
    }
    if (code == "InvalidAccessKeyId") {
        return std::string(kUnknownKey);
    }
    if (code == "NoSuchBucket") {
        return std::string(kNoSuchBucket);
    }
    // A 404 that carries "NoSuchBucket" was already caught above; only a 404 with no code lands
    // here.
    if (code.empty() && error.statusCode == 404) {
        // An S3 server names what it did not find; a web server answers a bare 404.
        return std::string(kNotS3);
    }
    // Order matters: a bare 301 means wrong region, a bare 403 means access denied, and a 403
    // carrying any other code falls through to the generic server-error text.
    if (code == "AuthorizationHeaderMalformed" || code == "PermanentRedirect" ||
        error.statusCode == 301) {
        return std::string(kWrongRegion);
    }
    if (code == "AccessDenied" || (code.empty() && error.statusCode == 403)) {
        return std::string(kAccessDenied);
    }
    return std::string(kServerErrorPrefix) + error.what();
}

std::string urlText(const platform::UrlError& error) {
    namespace codes = platform::UrlErrorCode;
    // A time-out gets the same text as an S3 request that received no response.
    switch (error.code()) {
        case codes::timedOut:
            return std::string(kNoAnswer);
        case codes::cannotFindHost:
        case codes::dnsLookupFailed:
            return std::string(kHostNotFound);
        case codes::cannotConnectToHost:
        case codes::notConnectedToInternet:
            return std::string(kCannotConnect);
        case codes::secureConnectionFailed:
        case codes::serverCertificateUntrusted:
            return std::string(kSecureConnection);
        case codes::badURL:
        case codes::unsupportedURL:
            return std::string(kBadEndpoint);
        default:
            return std::string(kUnreachablePrefix) + error.what();
    }
}

}  // namespace

std::string describeConnectionFailure(const std::exception_ptr& error) {
    // Rethrowing lets the catch clauses choose by type; the specific handlers come first so that
    // the std::exception handler cannot take one of them that derives from it.
    try {
        std::rethrow_exception(error);
    } catch (const S3Error& e) {
        return s3Text(e);
    } catch (const platform::UrlError& e) {
        return urlText(e);
    } catch (const KeychainError&) {
        return std::string(kStoredSecret);
    } catch (const std::exception& e) {
        return std::string(kFailedPrefix) + e.what();
    } catch (...) {
        return std::string(kFailedPrefix) + "unknown error";
    }
}

}  // namespace corvane::app
