/*
 * Maps the errors the extension or the replica's database answer with to one errno each, so the
 * FUSE front end can fail a request with it. The exception's type picks the branch, and its code
 * picks the errno within that branch.
 */
#include "FileProviderHost/FileSystemError.hpp"

#include <cerrno>

#include "Platform/Errors.hpp"
#include "Platform/FileProvider/FileProviderError.hpp"

namespace corvane::host {
namespace {

namespace code = fp::FileProviderErrorCode;

}  // namespace

int errnoForExtensionError(const std::exception_ptr& error) {
    try {
        if (error) {
            // Rethrowing inside the try lets the catch clauses inspect the stored exception's
            // type. A null pointer means no error and yields 0.
            std::rethrow_exception(error);
        }
        return 0;
    } catch (const fp::FileProviderError& e) {
        switch (e.code()) {
            case code::noSuchItem:
                return ENOENT;
            case code::filenameCollision:
                return EEXIST;
            case code::notAuthenticated:
                return EACCES;
            case code::directoryNotEmpty:
                return ENOTEMPTY;
            case code::insufficientQuota:
                return EDQUOT;
            case code::serverUnreachable:
                return EHOSTUNREACH;
            // Codes with no close errno fall back to EIO, as do unknown exception types below.
            default:
                return EIO;
        }
    } catch (const platform::CancellationError&) {
        return EINTR;
    } catch (const platform::FileError& e) {
        switch (e.code()) {
            case platform::FileErrorCode::noSuchFile:
                return ENOENT;
            case platform::FileErrorCode::invalidFileName:
                return EINVAL;
            case platform::FileErrorCode::featureUnsupported:
                return ENOTSUP;
            default:
                return EIO;
        }
    } catch (...) {
        return EIO;
    }
}

int errnoForDatabaseCode(int code) {
    constexpr int kSqliteFull = 13;  // SQLITE_FULL; extended codes keep it in the low byte
    // Masking keeps the primary result code only: an extended code of 269 (256 plus 13) masks to
    // 13 and so gives ENOSPC.
    return (code & 0xff) == kSqliteFull ? ENOSPC : EIO;
}

}  // namespace corvane::host
