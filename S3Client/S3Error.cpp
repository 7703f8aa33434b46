#include "S3Client/S3Error.hpp"

namespace corvane {

S3Error::S3Error(std::int64_t statusCode_, std::optional<std::string> code_,
                 std::optional<std::string> message_, std::optional<std::string> key_)
    : statusCode(statusCode_),
      code(std::move(code_)),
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
    return statusCode == 404 || code == "NoSuchKey";
}

}  // namespace corvane
