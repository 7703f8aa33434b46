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

// The platform's codes.
namespace FileProviderErrorCode {
inline constexpr int notAuthenticated = -1000;
inline constexpr int filenameCollision = -1001;
inline constexpr int syncAnchorExpired = -1002;
inline constexpr int pageExpired = -1002;  // the same code, for listings
inline constexpr int insufficientQuota = -1003;
inline constexpr int serverUnreachable = -1004;
inline constexpr int noSuchItem = -1005;
inline constexpr int deletionRejected = -1006;
inline constexpr int directoryNotEmpty = -1007;
inline constexpr int providerNotFound = -2001;
inline constexpr int providerTranslocated = -2002;
inline constexpr int olderExtensionVersionRunning = -2003;
inline constexpr int newerExtensionVersionFound = -2004;
inline constexpr int cannotSynchronize = -2005;
inline constexpr int nonEvictableChildren = -2006;
inline constexpr int unsyncedEdits = -2007;
inline constexpr int nonEvictable = -2008;
inline constexpr int versionNoLongerAvailable = -2009;
}  // namespace FileProviderErrorCode

class FileProviderError : public std::runtime_error {
  public:
    // The error domain, as shown in descriptions.
    static constexpr std::string_view domain = "NSFileProviderErrorDomain";

    // what() is "The operation couldn't be completed. (NSFileProviderErrorDomain error <code>.)",
    // the platform's description of an error that carries no text of its own.
    explicit FileProviderError(int code);

    int code() const noexcept { return code_; }

  private:
    int code_;
};

// The description of an error carried by a completion: what() of a std::exception, a fixed text
// for anything else, the empty text for none.
std::string localizedDescription(const std::exception_ptr& error);

// True when `error` holds a FileProviderError with `code`.
bool isFileProviderError(const std::exception_ptr& error, int code);

}  // namespace corvane::fp
