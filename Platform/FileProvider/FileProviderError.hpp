// The framework's own error kind: a code the system acts on (ask for credentials again, list
// everything anew, retry later, give up on a version). Built from a code alone; there is no
// further information, as the system reads nothing but the code.
//
// Thread safety: values only.
#pragma once

#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>

namespace corvane::fp {

// The platform's codes (an enum in a namespace, as platform::FileErrorCode).
namespace FileProviderErrorCode {
enum Code : int {
    notAuthenticated = -1000,
    filenameCollision = -1001,
    syncAnchorExpired = -1002,
    pageExpired = -1002,  // the same code, for listings
    insufficientQuota = -1003,
    serverUnreachable = -1004,
    noSuchItem = -1005,
    deletionRejected = -1006,
    directoryNotEmpty = -1007,
    providerNotFound = -2001,
    providerTranslocated = -2002,
    olderExtensionVersionRunning = -2003,
    newerExtensionVersionFound = -2004,
    cannotSynchronize = -2005,
    nonEvictableChildren = -2006,
    unsyncedEdits = -2007,
    nonEvictable = -2008,
    versionNoLongerAvailable = -2009,
};
}  // namespace FileProviderErrorCode

class FileProviderError : public std::runtime_error {
  public:
    // The error domain, as shown in descriptions.
    static constexpr std::string_view domain = "NSFileProviderErrorDomain";

    // what() is "The operation couldn't be completed. (NSFileProviderErrorDomain error <code>.)",
    // the platform's description of an error that carries no text of its own.
    explicit FileProviderError(FileProviderErrorCode::Code code);
    // `underlying`: the failure this error stands for (a transport error, say), as the
    // platform's errors carry it; may be null. what() is the text above followed by the
    // underlying failure's own text, so that a log line or a failed transfer says in words what
    // failed ("Could not connect to the server: Connection refused."), not only its code.
    FileProviderError(FileProviderErrorCode::Code code, std::exception_ptr underlying);

    // The text of an error with `code` alone, which what() starts with.
    static std::string codeText(FileProviderErrorCode::Code code);

    FileProviderErrorCode::Code code() const noexcept { return code_; }
    const std::exception_ptr& underlying() const noexcept { return underlying_; }

  private:
    FileProviderErrorCode::Code code_;
    std::exception_ptr underlying_;
};

// The description of an error carried by a completion: what() of a std::exception, a fixed text
// for anything else, the empty text for none.
std::string localizedDescription(const std::exception_ptr& error);

// True when `error` holds a FileProviderError with `code`.
bool isFileProviderError(const std::exception_ptr& error, FileProviderErrorCode::Code code);

}  // namespace corvane::fp
