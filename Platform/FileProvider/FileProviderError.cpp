/*
 * Builds the text that FileProviderError carries and reads codes and texts back out of a
 * std::exception_ptr. Each helper learns what the pointer holds by rethrowing it inside a try and
 * catching by type. An empty pointer is answered before any rethrow.
 */
#include "Platform/FileProvider/FileProviderError.hpp"

#include <exception>

namespace corvane::fp {
namespace {

std::string describe(FileProviderErrorCode::Code code, const std::exception_ptr& underlying) {
    std::string text = FileProviderError::codeText(code);
    if (!underlying) {
        return text;
    }
    try {
        std::rethrow_exception(underlying);
    } catch (const std::exception& e) {
        // An underlying std::exception with an empty what() adds no trailing space. A failure that
        // is not a std::exception leaves the code text alone.
        if (*e.what() != '\0') {
            text.append(" ").append(e.what());
        }
    } catch (...) {
    }
    return text;
}

}  // namespace

std::string FileProviderError::codeText(FileProviderErrorCode::Code code) {
    // For serverUnreachable, std::to_string keeps the sign, giving "The operation couldn't be
    // completed. (NSFileProviderErrorDomain error -1004.)".
    return "The operation couldn't be completed. (" + std::string(FileProviderError::domain) +
           " error " + std::to_string(code) + ".)";
}

FileProviderError::FileProviderError(FileProviderErrorCode::Code code)
    : std::runtime_error(codeText(code)), code_(code) {}

FileProviderError::FileProviderError(FileProviderErrorCode::Code code,
                                     std::exception_ptr underlying)
    : std::runtime_error(describe(code, underlying)),
      code_(code),
      underlying_(std::move(underlying)) {}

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
