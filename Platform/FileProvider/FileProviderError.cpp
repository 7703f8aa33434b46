#include "Platform/FileProvider/FileProviderError.hpp"

#include <exception>

namespace corvane::fp {
namespace {

std::string describe(int code) {
    return "The operation couldn't be completed. (" + std::string(FileProviderError::domain) +
           " error " + std::to_string(code) + ".)";
}

}  // namespace

FileProviderError::FileProviderError(FileProviderErrorCode::Code code)
    : std::runtime_error(describe(code)), code_(code) {}

FileProviderError::FileProviderError(FileProviderErrorCode::Code code,
                                     std::exception_ptr underlying)
    : std::runtime_error(describe(code)), code_(code), underlying_(std::move(underlying)) {}

std::string localizedDescription(const std::exception_ptr& error) {
    if (!error) {
        return {};
    }
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "An unknown error occurred.";
    }
}

bool isFileProviderError(const std::exception_ptr& error, FileProviderErrorCode::Code code) {
    if (!error) {
        return false;
    }
    try {
        std::rethrow_exception(error);
    } catch (const FileProviderError& e) {
        return e.code() == code;
    } catch (...) {
        return false;
    }
}

}  // namespace corvane::fp
