/*
 * Turns the errno of a failed file call into a FileError that keeps the errno and a description
 * built from `what` and the system's message.
 */
#include "Platform/Errors.hpp"

#include <cerrno>
#include <cstring>

namespace corvane::platform {

FileError fileErrorFromErrno(int err, const std::string& what, const std::string& path,
                             bool writing) {
    FileErrorCode::Code code = writing ? FileErrorCode::writeUnknown : FileErrorCode::readUnknown;
    // Only these errnos get their own codes; any other keeps the generic read or write code.
    switch (err) {
        case ENOENT:
            code = FileErrorCode::noSuchFile;
            break;
        case ENAMETOOLONG:
        case EILSEQ:
            code = FileErrorCode::invalidFileName;
            break;
        case ENOTSUP:
            code = FileErrorCode::featureUnsupported;
            break;
        default:
            break;
    }
    return FileError(code, what + ": " + std::strerror(err), path, err);
}

}  // namespace corvane::platform
