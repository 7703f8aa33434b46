#include "Platform/FileProvider/FileProviderError.hpp"

#include <exception>

namespace corvane::fp {
namespace {

std::string describe(int code) {
    return "The operation couldn't be completed. (" + std::string(FileProviderError::domain) +
           " error " + std::to_string(code) + ".)";
}

}  // namespace

FileProviderError::FileProviderError(int code) : std::runtime_error(describe(code)), code_(code) {}

bool isFileProviderError(const std::exception_ptr& error, int code) {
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
