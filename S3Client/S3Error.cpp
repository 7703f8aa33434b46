/*
 * Maps client-found failures to their code text and builds S3Error, whose description is composed
 * once in the constructor from the fields already set. codeText supplies the code for the second
 * constructor, so a client failure carries both its enum and its text.
 */
#include "S3Client/S3Error.hpp"

namespace corvane {

std::string_view codeText(S3ClientFailure failure) {
    switch (failure) {
        case S3ClientFailure::badEndpoint:
            return "BadEndpoint";
        case S3ClientFailure::invalidObjectKey:
            return "InvalidObjectKey";
        case S3ClientFailure::invalidRequestHeader:
            return "InvalidRequestHeader";
        case S3ClientFailure::invalidArgument:
            return "InvalidArgument";
        case S3ClientFailure::digestFailed:
            return "DigestFailed";
        case S3ClientFailure::noResponse:
            return "NoResponse";
        case S3ClientFailure::truncatedBody:
            return "TruncatedBody";
        case S3ClientFailure::stalled:
            return "Stalled";
        case S3ClientFailure::malformedResponse:
            return "MalformedResponse";
        case S3ClientFailure::malformedListResult:
            return "MalformedListResult";
        case S3ClientFailure::verificationFailed:
            return "VerificationFailed";
    }
    // This is reached only for a value outside the enumerators, such as one cast from an integer.
    return "Unknown";
}

S3Error::S3Error(std::int64_t statusCode_, std::optional<std::string> code_,
                 std::optional<std::string> message_, std::optional<std::string> key_)
    : statusCode(statusCode_),
      code(std::move(code_)),
      clientFailure(std::nullopt),
      message(std::move(message_)),
      key(std::move(key_)),
      description_(errorDescription()) {}

S3Error::S3Error(std::int64_t statusCode_, S3ClientFailure failure,
                 std::optional<std::string> message_, std::optional<std::string> key_)
    : statusCode(statusCode_),
      code(std::string(codeText(failure))),
      clientFailure(failure),
      message(std::move(message_)),
      key(std::move(key_)),
      description_(errorDescription()) {}

std::string S3Error::errorDescription() const {
    std::string text = "S3 error " + std::to_string(statusCode);
    if (code) {
        text += " (" + *code + ")";
    }
    if (message) {
        text += ": " + *message;
    }
    return text;
}

bool S3Error::isNotFound() const {
    // An absent code compares unequal to "NoSuchKey", so in that case only a 404 counts.
    return statusCode == 404 || code == "NoSuchKey";
}

}  // namespace corvane
