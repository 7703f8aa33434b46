// Error types of the platform stand-ins. Each carries the text a user may read in what();
// the cause (an errno, a CURLcode, a path) travels in fields for the log.
//
// Thread safety: values only.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace corvane::platform {

// Thrown by every cancellable operation whose stop token was triggered. Never a transport or
// file error: callers treat a cancelled request differently from a failed one.
class CancellationError : public std::exception {
  public:
    const char* what() const noexcept override { return "The operation was cancelled."; }
};

// The platform's file error codes that the system names.
namespace FileErrorCode {
inline constexpr int noSuchFile = 4;
inline constexpr int writeUnknown = 512;
inline constexpr int invalidFileName = 514;
inline constexpr int featureUnsupported = 3328;
}  // namespace FileErrorCode

// A file-system failure with the platform's file error code. `path` and `sysErrno` are for the
// log only; what() never holds more than the description given at construction.
class FileError : public std::runtime_error {
  public:
    // The error domain a FileError travels under between processes; the writer and the reader
    // of the control socket's replies both take it from here.
    static constexpr std::string_view domain = "NSCocoaErrorDomain";

    FileError(int code, std::string description, std::string path = {}, int sysErrno = 0)
        : std::runtime_error(std::move(description)),
          code_(code),
          path_(std::move(path)),
          sysErrno_(sysErrno) {}

    int code() const noexcept { return code_; }
    const std::string& path() const noexcept { return path_; }
    int sysErrno() const noexcept { return sysErrno_; }

  private:
    int code_;
    std::string path_;
    int sysErrno_;
};

// Maps an errno of a failed file operation to a FileError once, at the seam. `writing` picks the
// generic write error for causes that have no closer code.
FileError fileErrorFromErrno(int err, const std::string& what, const std::string& path,
                             bool writing);

// The platform's URL error codes (transport failures, never HTTP statuses).
namespace UrlErrorCode {
inline constexpr int unknown = -1;
inline constexpr int cancelled = -999;
inline constexpr int badURL = -1000;
inline constexpr int timedOut = -1001;
inline constexpr int unsupportedURL = -1002;
inline constexpr int cannotFindHost = -1003;
inline constexpr int cannotConnectToHost = -1004;
inline constexpr int networkConnectionLost = -1005;
inline constexpr int dnsLookupFailed = -1006;
inline constexpr int httpTooManyRedirects = -1007;
inline constexpr int resourceUnavailable = -1008;
inline constexpr int notConnectedToInternet = -1009;
inline constexpr int badServerResponse = -1011;
inline constexpr int cannotDecodeContentData = -1016;
inline constexpr int cannotParseResponse = -1017;
inline constexpr int dataLengthExceedsMaximum = -1103;
inline constexpr int secureConnectionFailed = -1200;
inline constexpr int serverCertificateUntrusted = -1202;
inline constexpr int cannotCreateFile = -3000;
inline constexpr int cannotWriteToFile = -3003;
}  // namespace UrlErrorCode

// A transport failure. `transportCode` keeps the underlying library's code and `detail` its
// message for the log; neither ever holds a header, a signature or a secret.
class UrlError : public std::runtime_error {
  public:
    UrlError(int code, std::string description, int transportCode = 0, std::string detail = {})
        : std::runtime_error(std::move(description)),
          code_(code),
          transportCode_(transportCode),
          detail_(std::move(detail)) {}

    int code() const noexcept { return code_; }
    int transportCode() const noexcept { return transportCode_; }
    const std::string& detail() const noexcept { return detail_; }

  private:
    int code_;
    int transportCode_;
    std::string detail_;
};

}  // namespace corvane::platform
